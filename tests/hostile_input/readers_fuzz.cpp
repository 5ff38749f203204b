// A time-boxed mutation run over every reader of outside bytes, started from the corpus committed
// next to this file (one folder per target). Each mutated input must end in a record or an error
// within a second, with an error text of bounded size, and never crash. A failing input is
// written to the working directory and its name printed, so it can join the corpus.
//
//   readers_fuzz <corpus dir> [seconds per target] [target ...]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/hostile_input/cpu_time.hpp"
#include "tests/hostile_input/readers.hpp"

namespace {

namespace fs = std::filesystem;
using hostile_input::NamedReader;

// Pieces that make mutations reach the readers' edges.
const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "-", "0", "1e999", "1e2", "123456789012345678901234567890",
    "18446744073709551616", "-9223372036854775809", "4294967296", "0.50", "\"\\u0000\"", "\"\\ud800\"", "\xff",
    std::string("\0", 1), "\xc3(", "[[[[[[[[[[[[[[[[", "]]]]]]]]", "{\"a\":{\"a\":{\"a\":", "{\"a\":1,\"a\":2}",
    "\"result\"", "\"error\"", "\"err\"", "\"value\"", "\"data\"", "\"base64+zstd\"", "\"base58\"", " ", "\n", "\"\"",
    "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "(\xb5/\xfd", "P*M\x18",
};

std::string mutate(const std::string& input, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
    std::string text = input;
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const std::size_t rounds = 1 + pick(6);
    for (std::size_t i = 0; i < rounds; ++i) {
        const std::size_t at = pick(text.size() + 1);
        switch (pick(8)) {
            case 0:
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng());
                break;
            case 1:
                text.insert(at, kPieces[pick(kPieces.size())]);
                break;
            case 2:
                text.erase(at, 1 + pick(32));
                break;
            case 3:  // repeat a span many times: long texts, deep or wide bodies
                if (at < text.size()) {
                    const auto span = text.substr(at, 1 + pick(8));
                    std::string repeated;
                    for (std::size_t n = 1 + pick(2000); n > 0; --n) repeated += span;
                    text.insert(at, repeated);
                }
                break;
            case 4:
                text.resize(at);
                break;
            case 5: {  // splice in a piece of another corpus entry
                const auto& other = corpus[pick(corpus.size())];
                text.insert(at, other.substr(pick(other.size() + 1), 1 + pick(96)));
                break;
            }
            case 6:  // a digit becomes an extreme number
                if (auto digit = text.find_first_of("0123456789", at); digit != std::string::npos) {
                    text.replace(digit, 1, kPieces[12 + pick(6)]);
                }
                break;
            default:  // a byte of a little-endian length or size field grows
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(0xff);
                break;
        }
    }
    return text;
}

std::vector<std::string> read_corpus(const fs::path& folder) {
    std::vector<std::string> entries;
    if (!fs::is_directory(folder)) return entries;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // the same order, so the same run, everywhere
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        entries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return entries;
}

bool run_target(const NamedReader& target, const fs::path& corpus_root, std::chrono::seconds budget) {
    const auto corpus = read_corpus(corpus_root / target.name);
    if (corpus.empty()) {
        std::fprintf(stderr, "%s: no corpus in %s\n", std::string(target.name).c_str(), (corpus_root / target.name).c_str());
        return false;
    }
    std::mt19937_64 rng(0x5eed);
    const auto end = std::chrono::steady_clock::now() + budget;
    std::size_t runs = 0;
    for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i, ++runs) {
        // The corpus itself first, then mutations of it.
        const std::string input = i < corpus.size() ? corpus[i] : mutate(corpus[rng() % corpus.size()], corpus, rng);
        const auto start = hostile_input::thread_cpu_time();
        const auto outcome = target.run(input);
        auto problem = hostile_input::judge(outcome);
        if (problem.empty()) problem = hostile_input::judge_time(hostile_input::thread_cpu_time() - start);
        if (!problem.empty()) {
            const std::string name = "readers_fuzz_" + std::string(target.name) + "_failure.bin";
            std::ofstream(name, std::ios::binary) << input;
            std::fprintf(stderr, "%s: %s; input written to %s\n", std::string(target.name).c_str(), problem.c_str(),
                         name.c_str());
            return false;
        }
    }
    std::printf("%s: %zu inputs in %lld s, corpus of %zu\n", std::string(target.name).c_str(), runs,
                static_cast<long long>(budget.count()), corpus.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: readers_fuzz <corpus dir> [seconds per target] [target ...]\n");
        return 2;
    }
    const fs::path corpus_root = argv[1];
    const std::chrono::seconds budget(argc > 2 ? std::stoi(argv[2]) : 2);
    const std::vector<std::string> chosen(argv + std::min(argc, 3), argv + argc);
    bool ok = true;
    for (const auto& target : hostile_input::readers()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), target.name) == chosen.end()) continue;
        ok = run_target(target, corpus_root, budget) && ok;
    }
    return ok ? 0 : 1;
}

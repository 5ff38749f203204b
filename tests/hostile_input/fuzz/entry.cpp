// libFuzzer entry of one reader (QUILLON_FUZZ_READER names it): every input goes through the
// reader the mutation runner of the normal build drives. A broken invariant or an oversized
// error text aborts, so libFuzzer keeps the input as a crash; sanitizers, time-outs and memory
// limits are libFuzzer's own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/hostile_input/readers.hpp"

namespace {

const hostile_input::NamedReader& reader() {
    static const hostile_input::NamedReader* const found = [] {
        const auto* named = hostile_input::find_reader(QUILLON_FUZZ_READER);
        if (named == nullptr) {
            std::fprintf(stderr, "no reader named %s\n", QUILLON_FUZZ_READER);
            std::abort();
        }
        return named;
    }();
    return *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto problem = hostile_input::judge(reader().run(input));
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", QUILLON_FUZZ_READER, problem.c_str());
        std::abort();
    }
    return 0;
}

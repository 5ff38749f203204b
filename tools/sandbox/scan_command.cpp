// quillon_sandbox scan --keeper FILE [--url-file FILE] [--secret NAME=FILE]... PATH...
//
// Scans every file under each PATH (a file or a directory, searched recursively) for every
// spelling of the run's secrets: the keeper keypair in FILE (base58 of its 64 bytes), the
// password of the URL in --url-file, and each named secret (the whole content of its file,
// trailing line break removed). The secrets are read from files, never from the command line,
// which every user of the machine can read; the secret files themselves are not scanned.
//
// Prints one line per secret spelling found per file (by name, never the secret) and then
//   secrets: files=<n> bytes=<n> found=<n>
// Exit status 0 when nothing was found, 1 when something was, 2 when the scan could not be made
// (a missing path, an unreadable secret, nothing to scan): a scan that looked at nothing must not
// pass for a clean one.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/codec.hpp"
#include "tools/sandbox/secret_scan.hpp"

namespace sandbox {

namespace {

namespace fs = std::filesystem;

struct ScanInputs {
    std::vector<SecretNeedle> needles;
    std::set<fs::path> secret_files;
    std::vector<fs::path> paths;
};

// Reports why the scan cannot be made; false, for the parse steps to return.
bool refused(const std::string& why) {
    std::fprintf(stderr, "scan: %s\n", why.c_str());
    return false;
}

bool read_whole(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

std::string without_line_break(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Reads a secret's file; the error names the file and the secret, not the content.
bool read_secret(const std::string& name, const fs::path& file, ScanInputs& inputs, std::string& secret) {
    if (!read_whole(file, secret)) return refused(fmt::format("cannot read the {} from {}", name, file.string()));
    secret = without_line_break(secret);
    inputs.secret_files.insert(fs::weakly_canonical(file));
    return true;
}

bool add_keeper(const fs::path& file, ScanInputs& inputs) {
    std::string text;
    if (!read_secret("keeper keypair", file, inputs, text)) return false;
    auto keypair = platform::base58_decode(text, 64);
    if (!keypair || keypair->size() != 64) return refused("the keeper keypair file does not hold 64 bytes in base58");
    auto needles = keypair_needles(*keypair);
    inputs.needles.insert(inputs.needles.end(), needles.begin(), needles.end());
    return true;
}

bool add_text_secret(const std::string& name, const std::string& secret, ScanInputs& inputs) {
    if (secret.size() < kShortestSecret) {
        return refused(fmt::format("the {} is shorter than {} characters: a scan for it would prove nothing", name,
                                  kShortestSecret));
    }
    auto needles = text_needles(name, secret);
    inputs.needles.insert(inputs.needles.end(), needles.begin(), needles.end());
    return true;
}

bool parse(int argc, char** argv, ScanInputs& inputs) {
    bool keeper_given = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--keeper" && has_value) {
            if (!add_keeper(argv[++i], inputs)) return false;
            keeper_given = true;
        } else if (arg == "--url-file" && has_value) {
            std::string url;
            if (!read_secret("broker URL", argv[++i], inputs, url)) return false;
            if (!add_text_secret("broker password", url_password(url), inputs)) return false;
        } else if (arg == "--secret" && has_value) {
            const std::string spec = argv[++i];
            const auto equals = spec.find('=');
            if (equals == std::string::npos || equals == 0) return refused("--secret takes NAME=FILE");
            std::string secret;
            const std::string name = spec.substr(0, equals);
            if (!read_secret(name, spec.substr(equals + 1), inputs, secret)) return false;
            if (!add_text_secret(name, secret, inputs)) return false;
        } else if (arg.starts_with("--")) {
            return refused("usage: quillon_sandbox scan --keeper FILE [--url-file FILE] [--secret NAME=FILE]... PATH...");
        } else {
            inputs.paths.emplace_back(arg);
        }
    }
    if (!keeper_given) return refused("--keeper FILE is required");
    if (inputs.paths.empty()) return refused("no path to scan");
    return true;
}

// Every regular file under the paths, the secret files left out.
bool files_to_scan(const ScanInputs& inputs, std::vector<fs::path>& files) {
    for (const auto& path : inputs.paths) {
        std::error_code error;
        if (fs::is_regular_file(path, error)) {
            files.push_back(path);
        } else if (fs::is_directory(path, error)) {
            for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error)) {
                if (it->is_regular_file(error)) files.push_back(it->path());
            }
            if (error) return refused(fmt::format("cannot list {}: {}", path.string(), error.message()));
        } else {
            return refused(fmt::format("{} does not exist", path.string()));
        }
    }
    std::erase_if(files, [&](const fs::path& file) { return inputs.secret_files.contains(fs::weakly_canonical(file)); });
    return true;
}

}  // namespace

int scan_command(int argc, char** argv) {
    ScanInputs inputs;
    if (!parse(argc, argv, inputs)) return 2;
    std::vector<fs::path> files;
    if (!files_to_scan(inputs, files)) return 2;
    if (files.empty()) {
        refused("no file to scan under the given paths");
        return 2;
    }

    std::size_t bytes = 0;
    std::size_t found = 0;
    for (const auto& file : files) {
        std::string text;
        if (!read_whole(file, text)) {
            refused(fmt::format("cannot read {}", file.string()));
            return 2;
        }
        bytes += text.size();
        for (const auto& label : find_secrets(text, inputs.needles)) {
            std::printf("secret found: %s in %s\n", label.c_str(), file.string().c_str());
            ++found;
        }
    }
    std::printf("secrets: files=%zu bytes=%zu found=%zu\n", files.size(), bytes, found);
    return found == 0 ? 0 : 1;
}

}  // namespace sandbox

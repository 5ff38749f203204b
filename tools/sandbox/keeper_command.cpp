// quillon_sandbox keeper FILE: a fresh keeper keypair, base58, in FILE (mode 0600). The keypair
// goes only to its file, never to standard output or error.

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"
#include "tools/sandbox/command_line.hpp"
#include "tools/sandbox/commands.hpp"

namespace sandbox {

namespace {

int make_keeper(const std::string& path) {
    platform::Bytes seed(32);
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        std::fputs("No random bytes for a keeper keypair\n", stderr);
        return 1;
    }
    auto keypair = solana::Keypair::from_seed(seed);
    if (!keypair) {
        std::fputs("Cannot make a keeper keypair\n", stderr);
        return 1;
    }
    platform::Bytes both = seed;
    both.insert(both.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
    if (!write_private_file(path, platform::base58_encode(both))) {
        std::fputs("Cannot write the keeper keypair file\n", stderr);
        return 1;
    }
    std::fill(seed.begin(), seed.end(), 0);
    std::fill(both.begin(), both.end(), 0);
    return 0;
}

}  // namespace

int keeper_command(int argc, char** argv) {
    if (argc != 3) return usage();
    return make_keeper(argv[2]);
}

}  // namespace sandbox

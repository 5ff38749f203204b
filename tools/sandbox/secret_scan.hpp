#pragma once

// Looks for the run's secrets in everything a run produced. A secret can leave the process in
// many spellings (the keeper keypair as base58, hex, base64 or a JSON byte array, of the whole
// 64 bytes or of the seed alone; a password percent-encoded inside a URL), so each secret is
// turned into every spelling first and each spelling is searched for as bytes.
//
// Nothing here ever prints a secret: a hit is reported by the name of the secret and spelling.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"

namespace sandbox {

// One spelling of one secret.
struct SecretNeedle {
    std::string label;  // e.g. "keeper seed: base64 (alignment 1)"; never the secret itself
    std::string text;
};

// Every spelling of the keeper keypair (64 bytes: the seed, then the public key) and of its
// seed. The public key alone is no secret: it is the keeper's address and appears in every
// transaction on purpose, so no needle is made of it.
std::vector<SecretNeedle> keypair_needles(platform::ByteView keypair);

// A secret text as itself and percent-encoded as it would stand in a URL.
std::vector<SecretNeedle> text_needles(std::string_view name, std::string_view secret);

// The password in a URL's user-info, percent-decoded (empty when the URL has none).
std::string url_password(std::string_view url);

// The labels of the needles found in `haystack`, each once, in the needles' order.
std::vector<std::string> find_secrets(std::string_view haystack, const std::vector<SecretNeedle>& needles);

// A secret shorter than this would match by chance in megabytes of output: the scan refuses it
// rather than report a meaningless result.
inline constexpr std::size_t kShortestSecret = 8;

// `quillon_sandbox scan`: see the usage text in its source.
int scan_command(int argc, char** argv);

}  // namespace sandbox

/*
 * Turns a secret into the texts it could appear as, then searches output for each of them. Binary
 * keys go through keypair_needles and text secrets through text_needles; url_password first
 * extracts a password from a URL so that it can be handed on as text. find_secrets takes the
 * resulting needles and returns labels, so the secret itself stays out of the report. Needles do
 * hold the secret in the clear and must not be printed.
 */
#include "tools/sandbox/secret_scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "platform/codec.hpp"

namespace sandbox {

namespace {

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// base64url differs from base64 in these two characters and in optional padding, and base64_core
// has already cut the padding off.
std::string url_safe(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// The base64 characters that stand for `bytes` alone when they sit `offset` bytes (0, 1 or 2)
// into a longer base64 text: a secret inside a bigger blob (a serialized transaction, a dumped
// buffer) encodes differently at each alignment, and only the characters that carry no bit of
// a neighbour are certain.
std::string base64_core(platform::ByteView bytes, std::size_t offset) {
    // Zero bytes stand in for the unknown neighbours in front. The characters they influence are
    // cut away below.
    platform::Bytes shifted(offset, 0);
    shifted.insert(shifted.end(), bytes.begin(), bytes.end());
    const std::string text = platform::base64_encode(shifted);
    // Rounds up to the first character free of neighbour bits: offsets 0, 1 and 2 give 0, 2 and 3.
    // The end rounds down in the same way: 32 bytes at offset 1 make 33 * 8 / 6 = 44, so
    // characters 2 to 43 are kept.
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t last = 8 * shifted.size() / 6;
    return text.substr(first, last - first);
}

std::string json_array(platform::ByteView bytes, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += separator;
        text += std::to_string(bytes[i]);
    }
    return text;
}

// Must be called separately for the keypair and the seed: base58 converts the bytes as one big
// number, so the seed's base58 text is not simply a piece of the keypair's.
void add_byte_spellings(std::vector<SecretNeedle>& needles, std::string_view what, platform::ByteView bytes) {
    needles.push_back({fmt::format("{}: base58", what), platform::base58_encode(bytes)});
    const std::string hex = platform::hex_encode(bytes);
    needles.push_back({fmt::format("{}: hex", what), hex});
    needles.push_back({fmt::format("{}: hex (upper case)", what), upper(hex)});
    // Three alignments are enough, since base64 turns 3 bytes into 4 characters and offset 3
    // repeats offset 0.
    for (std::size_t offset = 0; offset < 3; ++offset) {
        const std::string core = base64_core(bytes, offset);
        needles.push_back({fmt::format("{}: base64 (alignment {})", what, offset), core});
        needles.push_back({fmt::format("{}: base64url (alignment {})", what, offset), url_safe(core)});
    }
    // The JSON byte-array form ("[12,34,...]"), with and without blanks after the commas. The
    // brackets are left out: the seed's array then also matches the head of the keypair's.
    needles.push_back({fmt::format("{}: JSON byte array", what), json_array(bytes, ",")});
    needles.push_back({fmt::format("{}: JSON byte array (spaced)", what), json_array(bytes, ", ")});
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percent_encoded(std::string_view text, bool lower_case) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash
            // gives %2f or %2F, depending on lower_case.
            out += lower_case ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the percent sign is copied as it
        // is, as in "%zz" or a trailing "%4". "%40" gives 4 * 16 + 0 = 64, the at sign.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<SecretNeedle> keypair_needles(platform::ByteView keypair) {
    std::vector<SecretNeedle> needles;
    add_byte_spellings(needles, "keeper keypair", keypair);
    // The minimum keeps subspan within bounds when fewer than 32 bytes are given, which would
    // otherwise be undefined.
    add_byte_spellings(needles, "keeper seed", keypair.subspan(0, std::min<std::size_t>(32, keypair.size())));
    return needles;
}

std::vector<SecretNeedle> text_needles(std::string_view name, std::string_view secret) {
    std::vector<SecretNeedle> needles{{std::string(name), std::string(secret)}};
    const std::string upper_encoded = percent_encoded(secret, false);
    const std::string lower_encoded = percent_encoded(secret, true);
    // Spellings that change nothing are left out, to avoid double reports: "abc" gives one needle,
    // "a@b" two (%40 has no letter to vary) and "a/b" three.
    if (upper_encoded != secret) needles.push_back({fmt::format("{} (percent-encoded)", name), upper_encoded});
    if (lower_encoded != upper_encoded) {
        needles.push_back({fmt::format("{} (percent-encoded, lower case)", name), lower_encoded});
    }
    return needles;
}

std::string url_password(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "";
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // The last at sign ends the user-info and the first colon ends the user name, so a password
    // may contain either: "u:a:b" yields "a:b".
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return "";
    const std::string_view user_info = authority.substr(0, at);
    const auto colon = user_info.find(':');
    if (colon == std::string_view::npos) return "";
    return percent_decoded(user_info.substr(colon + 1));
}

std::vector<std::string> find_secrets(std::string_view haystack, const std::vector<SecretNeedle>& needles) {
    std::vector<std::string> found;
    for (const auto& needle : needles) {
        // An empty text would be found in any haystack, and url_password returns one when there is
        // no password.
        if (needle.text.empty()) continue;
        // The searcher keeps iterators into needle.text, so the needle must outlive it. A secret
        // split between two haystacks is not found: pass each output in one piece.
        const std::boyer_moore_horspool_searcher searcher(needle.text.begin(), needle.text.end());
        if (std::search(haystack.begin(), haystack.end(), searcher) != haystack.end()) found.push_back(needle.label);
    }
    return found;
}

}  // namespace sandbox

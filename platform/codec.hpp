#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace platform {

// Base58 with the Bitcoin/Solana alphabet.
std::string base58_encode(ByteView bytes);

// The longest base58 text that `size` bytes can give: log(256)/log(58) < 1.3658 characters per
// byte (32 bytes: 44 characters, 64 bytes: 88).
constexpr std::size_t base58_max_text_size(std::size_t size) { return (size * 13658 + 9999) / 10000; }

// Decoding takes time quadratic in the length, so a text is refused before decoding when it is
// longer than any value the caller can use: the general decoder takes at most kMaxBase58Text
// characters (above a whole transaction), the sized one what `max_size` bytes allow.
// A text longer than the size allows necessarily stands for a value of the wrong size: its error
// carries the code too_large so that callers can report it as such.
inline constexpr std::size_t kMaxBase58Text = 4096;
Result<Bytes> base58_decode(std::string_view text);
Result<Bytes> base58_decode(std::string_view text, std::size_t max_size);

// Decodes into exactly N bytes. A text that is not base58 and a text that decodes to another
// length fail with different messages ("invalid base58 ..." / "wrong size ...").
// The messages never quote the input, since keypairs pass through here.
Result<void> base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> base58_decode_array(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (auto r = base58_decode_into(text, out); !r) return std::unexpected(r.error());
    return out;
}

// Standard base64 (RFC 4648 alphabet, '=' padding). The decoder is strict: it refuses
// characters outside the alphabet, missing or extra padding and non-zero trailing bits.
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

std::string hex_encode(ByteView bytes);
Result<Bytes> hex_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView bytes);

// Incremental SHA-256 for digests over several pieces (program-derived addresses).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(ByteView bytes);
    Sha256& update(std::string_view text) { return update(as_bytes(text)); }
    Sha256Digest finish();

private:
    void* ctx_;
};

}  // namespace platform

/*
 * Converts 256-bit amounts between raw little-endian bytes and 64-bit limbs, and turns padded text
 * areas into strings. Both integer types go through read_le_u64, which assembles values byte by
 * byte, so neither host byte order nor alignment matters.
 */
#include "onchain/account_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace onchain {

namespace {

std::uint64_t read_le_u64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    // Starts at the most significant byte, p[7], so the bytes 01 02 followed by six zeros give
    // 0x0201, or 513.
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

U256 U256::from(const AlignedU256& value) {
    U256 out;
    for (std::size_t limb = 0; limb < out.limbs.size(); ++limb) out.limbs[limb] = read_le_u64(&value.bytes[limb * 8]);
    return out;
}

std::array<std::uint8_t, 32> U256::to_le_bytes() const {
    std::array<std::uint8_t, 32> out{};
    // Byte 9, for example, comes from limb 1 shifted right by 8.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
    return out;
}

AlignedU256 AlignedU256::read(platform::ByteView at) {
    AlignedU256 out;
    std::copy_n(at.begin(), out.bytes.size(), out.bytes.begin());
    return out;
}

std::uint64_t AlignedU256::low_u64() const { return read_le_u64(bytes.data()); }

platform::Result<std::string> decode_nul_padded_text(platform::ByteView area) {
    std::string text;
    text.reserve(area.size());
    const std::string_view bytes(reinterpret_cast<const char*>(area.data()), area.size());
    for (std::size_t i = 0; i < area.size();) {
        const std::size_t length = platform::text::utf8_sequence_length(bytes, i);
        if (length == 0) return platform::fail_internal(fmt::format("invalid UTF-8 sequence at byte {}", i));
        // In UTF-8 a zero byte occurs only as the whole NUL character, so testing the first byte
        // of a sequence is enough.
        if (area[i] != 0) text.append(reinterpret_cast<const char*>(&area[i]), length);
        i += length;
    }
    return text;
}

}  // namespace onchain

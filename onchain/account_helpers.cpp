#include "onchain/account_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace onchain {

namespace {

std::uint64_t read_le_u64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when it is not one
// (overlong forms, surrogates, code points above U+10FFFF and cut-off sequences all count as
// malformed, as in RFC 3629).
std::size_t utf8_sequence_length(platform::ByteView bytes, std::size_t i) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t second_min = 0x80, second_max = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) second_min = 0xa0;  // overlong
        if (lead == 0xed) second_max = 0x9f;  // UTF-16 surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) second_min = 0x90;  // overlong
        if (lead == 0xf4) second_max = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > bytes.size()) return 0;
    if (bytes[i + 1] < second_min || bytes[i + 1] > second_max) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return 0;
    }
    return length;
}

}  // namespace

U256 U256::from(const AlignedU256& value) {
    U256 out;
    for (std::size_t limb = 0; limb < out.limbs.size(); ++limb) out.limbs[limb] = read_le_u64(&value.bytes[limb * 8]);
    return out;
}

std::array<std::uint8_t, 32> U256::to_le_bytes() const {
    std::array<std::uint8_t, 32> out{};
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
    for (std::size_t i = 0; i < area.size();) {
        const std::size_t length = utf8_sequence_length(area, i);
        if (length == 0) return platform::fail(fmt::format("invalid UTF-8 sequence at byte {}", i));
        if (area[i] != 0) text.append(reinterpret_cast<const char*>(&area[i]), length);
        i += length;
    }
    return text;
}

}  // namespace onchain

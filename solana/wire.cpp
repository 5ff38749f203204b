/*
 * Encodes compact-u16 lengths and reads little-endian binary data in sequence. The fixed-width
 * readers go through take, which checks the length and advances the shared position, so reads must
 * follow the layout's order. Errors quote that position.
 */
#include "solana/wire.hpp"

namespace solana {

// 300 (0x12C) is written as 0xAC 0x02: the low 7 bits with the continuation bit, then the
// remaining 2. Zero still takes one byte.
void append_compact_u16(platform::Bytes& out, std::uint16_t value) {
    unsigned rest = value;
    while (rest >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((rest & 0x7f) | 0x80));
        rest >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(rest));
}

platform::Error WireReader::error(std::string_view what, std::string_view problem) const {
    std::string text(problem);
    text.append(" reading ").append(what).append(" at byte ").append(std::to_string(pos_));
    return platform::Error(std::move(text), platform::ErrorCode::internal);
}

platform::Result<platform::ByteView> WireReader::take(std::size_t count, std::string_view what) {
    // Compared with what remains, not by adding to pos_, so a huge count cannot overflow. A
    // refused take leaves the position unchanged.
    if (count > remaining()) return std::unexpected(error(what, "unexpected end of data"));
    auto out = data_.subspan(pos_, count);
    pos_ += count;
    return out;
}

platform::Result<std::uint8_t> WireReader::u8(std::string_view what) {
    auto b = take(1, what);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}

namespace {
std::uint64_t read_le(platform::ByteView bytes) {
    std::uint64_t value = 0;
    // Runs from the last byte, the most significant: 0x2C 0x01 gives 1, then 0x12C. The result
    // does not depend on the host's byte order.
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}
}  // namespace

platform::Result<std::uint16_t> WireReader::u16_le(std::string_view what) {
    auto b = take(2, what);
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint16_t>(read_le(*b));
}

platform::Result<std::uint32_t> WireReader::u32_le(std::string_view what) {
    auto b = take(4, what);
    if (!b) return std::unexpected(b.error());
    return static_cast<std::uint32_t>(read_le(*b));
}

platform::Result<std::uint64_t> WireReader::u64_le(std::string_view what) {
    auto b = take(8, what);
    if (!b) return std::unexpected(b.error());
    return read_le(*b);
}

platform::Result<std::uint16_t> WireReader::compact_u16(std::string_view what) {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    for (int i = 0; i < 3; ++i) {
        auto b = u8(what);
        if (!b) return std::unexpected(b.error());
        const std::uint32_t byte = *b;
        // The third byte carries only the top 2 bits of a 16-bit value.
        if (i == 2 && byte > 0x03) {
            // Rewinds so that the error names the number's first byte. The bound also catches a
            // third byte with its continuation bit set.
            pos_ = start;
            return std::unexpected(error(what, "compact-u16 value too large"));
        }
        value |= (byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            // A final zero byte adds no bits, so a shorter encoding exists. A lone zero byte is
            // the proper form of 0.
            if (i > 0 && byte == 0) {
                pos_ = start;
                return std::unexpected(error(what, "non-canonical compact-u16"));
            }
            return static_cast<std::uint16_t>(value);
        }
    }
    pos_ = start;
    return std::unexpected(error(what, "compact-u16 value too large"));
}

}  // namespace solana

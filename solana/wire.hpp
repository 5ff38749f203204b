#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace solana {

// compact-u16 ("short vec" length): 7 bits per byte, low bits first, at most 3 bytes.
void append_compact_u16(platform::Bytes& out, std::uint16_t value);
constexpr std::size_t compact_u16_size(std::size_t value) { return value < 0x80 ? 1 : value < 0x4000 ? 2 : 3; }

// Sequential reader of Solana binary layouts. Every read checks the remaining length; failures
// name what was being read and where.
class WireReader {
public:
    explicit WireReader(platform::ByteView data) : data_(data) {}

    platform::Result<std::uint8_t> u8(std::string_view what);
    platform::Result<std::uint16_t> u16_le(std::string_view what);
    platform::Result<std::uint32_t> u32_le(std::string_view what);
    platform::Result<std::uint64_t> u64_le(std::string_view what);
    // Refuses the longer aliases of a value (e.g. 0x80 0x00 for 0) and values above 65535.
    platform::Result<std::uint16_t> compact_u16(std::string_view what);
    platform::Result<platform::ByteView> take(std::size_t count, std::string_view what);

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    platform::ByteView rest() const { return data_.subspan(pos_); }

private:
    platform::Error error(std::string_view what, std::string_view problem) const;

    platform::ByteView data_;
    std::size_t pos_ = 0;
};

}  // namespace solana

#pragma once

// Byte-level encoding of Halvora program instruction data: an 8-byte discriminator followed by
// the arguments, fields back to back, integers little-endian, fixed arrays raw, lists as a u32
// count and their items, optionals as a tag byte (0 absent, 1 present) and the value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace onchain {

using Discriminator = std::array<std::uint8_t, 8>;
using Hash32 = std::array<std::uint8_t, 32>;
using BlsPublicKey = std::array<std::uint8_t, 64>;
using BlsSignature = std::array<std::uint8_t, 32>;

// The first 8 bytes of SHA-256("global:" + instruction_name).
Discriminator discriminator(std::string_view instruction_name);

// A fresh instruction-data buffer holding the discriminator of `instruction_name`.
platform::Bytes start_instruction_data(std::string_view instruction_name);

namespace wire {

// Text of the only encoding failure: a list whose count does not fit a u32.
inline constexpr std::string_view kInvalidInput = "invalid input";

void write_u8(platform::Bytes& out, std::uint8_t value);
void write_u32(platform::Bytes& out, std::uint32_t value);
void write_u64(platform::Bytes& out, std::uint64_t value);
void write_fixed(platform::Bytes& out, platform::ByteView raw);

// The u32 element count in front of a list.
platform::Status write_length(platform::Bytes& out, std::size_t count);

platform::Status write_byte_list(platform::Bytes& out, platform::ByteView bytes);

template <std::size_t N>
platform::Status write_array_list(platform::Bytes& out, std::span<const std::array<std::uint8_t, N>> items) {
    if (auto counted = write_length(out, items.size()); !counted) return counted;
    for (const auto& item : items) write_fixed(out, item);
    return {};
}

template <std::size_t N>
platform::Status write_array_list(platform::Bytes& out, const std::vector<std::array<std::uint8_t, N>>& items) {
    return write_array_list(out, std::span<const std::array<std::uint8_t, N>>(items));
}

// Optional value: tag 0 alone, or tag 1 followed by what `write_value` appends.
template <class T, class WriteValue>
platform::Status write_option(platform::Bytes& out, const std::optional<T>& value, WriteValue write_value) {
    if (!value) {
        write_u8(out, 0);
        return {};
    }
    write_u8(out, 1);
    if constexpr (std::is_void_v<decltype(write_value(out, *value))>) {
        write_value(out, *value);
        return {};
    } else {
        return write_value(out, *value);
    }
}

}  // namespace wire
}  // namespace onchain

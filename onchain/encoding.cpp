/*
 * Builds instruction data by appending to a byte buffer that starts with a hashed name prefix. The
 * writers add no padding or field names, so the order of calls alone defines the layout. Lists go
 * through write_length, the one writer here that can fail by its own check.
 */
#include "onchain/encoding.hpp"

#include <algorithm>
#include <limits>

#include "platform/codec.hpp"

namespace onchain {

Discriminator discriminator(std::string_view instruction_name) {
    platform::Sha256 hasher;
    const auto digest = hasher.update(std::string_view("global:")).update(instruction_name).finish();
    Discriminator out{};
    // Keeps 8 of the digest's 32 bytes.
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

platform::Bytes start_instruction_data(std::string_view instruction_name) {
    const auto prefix = discriminator(instruction_name);
    return platform::Bytes(prefix.begin(), prefix.end());
}

namespace wire {

void write_u8(platform::Bytes& out, std::uint8_t value) { out.push_back(value); }

void write_u32(platform::Bytes& out, std::uint32_t value) {
    // Shifting yields the low byte first on any host: 258 is appended as 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_u64(platform::Bytes& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void write_fixed(platform::Bytes& out, platform::ByteView raw) { out.insert(out.end(), raw.begin(), raw.end()); }

platform::Status write_length(platform::Bytes& out, std::size_t count) {
    // The check comes before the cast, which would silently drop high bits, and before any write,
    // so a refused count leaves the buffer unchanged.
    if (count > std::numeric_limits<std::uint32_t>::max()) return platform::fail_internal(std::string(kInvalidInput));
    write_u32(out, static_cast<std::uint32_t>(count));
    return {};
}

platform::Status write_byte_list(platform::Bytes& out, platform::ByteView bytes) {
    if (auto counted = write_length(out, bytes.size()); !counted) return counted;
    write_fixed(out, bytes);
    return {};
}

}  // namespace wire
}  // namespace onchain

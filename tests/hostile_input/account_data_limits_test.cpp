// Compressed account data whose frames claim what they do not hold.

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/rpc_client.hpp"
#include "solana/zstd.hpp"
#include "tests/hostile_input/bounds.hpp"

namespace hostile_input {
namespace {

platform::Bytes compress(const platform::Bytes& plain) {
    // The buffer starts at the worst-case size so that compression cannot run out of room, then
    // shrinks to the length the call returned.
    platform::Bytes out(ZSTD_compressBound(plain.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
    return out;
}

// A frame header declaring `declared` bytes (4-byte size field, single segment) and then one
// last raw block of the given bytes.
platform::Bytes frame_declaring(std::uint32_t declared, const platform::Bytes& content) {
    platform::Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0};
    // The size goes out lowest byte first: 200000 is 0x00030D40 and becomes 40 0D 03 00.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    // Bit 0 marks the last block, the two zero bits above it mean raw, and the length starts at
    // bit 3. Five bytes give 1 | 40 = 41, written as 29 00 00; empty content gives 01 00 00.
    const std::uint32_t block = 1u | (static_cast<std::uint32_t>(content.size()) << 3);
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(block >> (8 * i)));
    frame.insert(frame.end(), content.begin(), content.end());
    return frame;
}

// A skippable frame declaring `size` bytes of skipped content, all present.
platform::Bytes skippable(std::uint32_t size) {
    platform::Bytes frame = {0x50, 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    // The zeros make the frame complete at 8 + size bytes, so a refusal is due to the kind of
    // frame and not to missing input.
    frame.resize(frame.size() + size, 0);
    return frame;
}

platform::Bytes concat(platform::Bytes a, const platform::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case is decoded directly and again as a reply field, which must give the same error behind
// its own prefix. The offset in a skippable-frame error is where that frame starts, so after
// ordinary data it equals the length of that data.
TEST(AccountDataLimits, FramesMustHoldWhatTheyDeclare) {
    const platform::Bytes plain = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        platform::Bytes compressed;
        std::string error;  // empty: decodes to `plain`
    };
    const std::vector<Case> cases = {
        {"ordinary frame", compress(plain), ""},
        {"raw block matching its declared size", frame_declaring(5, plain), ""},
        {"declares 200000 bytes, holds none", frame_declaring(200'000, {}),
         "Failed to decompress zstd data due to: "},
        {"declares 200000 bytes, holds five", frame_declaring(200'000, plain), "Failed to decompress zstd data due to: "},
        {"skippable frame declaring 200000 bytes", skippable(200'000),
         "Failed to decompress zstd data due to: skippable frame at byte 0"},
        {"data followed by a skippable frame", concat(compress(plain), skippable(16)),
         "Failed to decompress zstd data due to: skippable frame at byte " + std::to_string(compress(plain).size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the reply reader too: account data arrives as base64 of the frames.
        const nlohmann::json data = {platform::base64_encode(c.compressed), "base64+zstd"};
        platform::Result<platform::Bytes> direct;
        platform::Result<platform::Bytes> through_reply;
        const auto cost = measure([&] {
            direct = solana::zstd_decompress(c.compressed);
            through_reply = solana::decode_account_data(data);
        });
        // The bound is given the bytes supplied, not the size declared, so a header's claim earns
        // the decoder no extra allowance.
        EXPECT_TRUE(within_bounds(cost, c.compressed.size())) << describe(cost);
        if (c.error.empty()) {
            // This has to stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(direct) << direct.error().message;
            EXPECT_EQ(*direct, plain);
            ASSERT_TRUE(through_reply);
            continue;
        }
        ASSERT_FALSE(direct);
        // Only the start is compared, since the expected text for the frames declaring 200000
        // bytes ends before the decoder's own reason.
        EXPECT_TRUE(direct.error().message.starts_with(c.error)) << direct.error().message;
        ASSERT_FALSE(through_reply);
        EXPECT_TRUE(through_reply.error().message.starts_with("Failed to decode account data due to: " + c.error))
            << through_reply.error().message;
    }
}

}  // namespace
}  // namespace hostile_input

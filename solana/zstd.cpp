#include "solana/zstd.hpp"

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace solana {
namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// What the frames of an input declare, read from their headers before anything is decoded.
struct Declared {
    std::optional<std::string> refusal;  // why the input cannot be account data
    std::optional<std::size_t> size;     // total content size, when every frame states its own
};

// Account data never comes in a skippable frame: such a frame declares a size and yields no data,
// so it would turn into empty or shortened account data. Frames the library cannot measure are
// left to the decoder, which reports them.
Declared read_frame_headers(platform::ByteView compressed) {
    Declared declared{.refusal = std::nullopt, .size = std::size_t{0}};
    std::size_t at = 0;
    while (at < compressed.size()) {
        const auto* frame = compressed.data() + at;
        const std::size_t rest = compressed.size() - at;
        if (rest >= 4) {
            const std::uint32_t magic =
                frame[0] | (frame[1] << 8) | (frame[2] << 16) | (static_cast<std::uint32_t>(frame[3]) << 24);
            if ((magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
                declared.refusal = "skippable frame at byte " + std::to_string(at);
                return declared;
            }
        }
        const auto content = ZSTD_getFrameContentSize(frame, rest);
        const std::size_t length = ZSTD_findFrameCompressedSize(frame, rest);
        if (ZSTD_isError(length) || content == ZSTD_CONTENTSIZE_ERROR) {
            declared.size.reset();
            return declared;
        }
        if (content == ZSTD_CONTENTSIZE_UNKNOWN) {
            declared.size.reset();
        } else if (declared.size) {
            *declared.size += static_cast<std::size_t>(content);
        }
        at += length;
    }
    return declared;
}

}  // namespace

platform::Result<platform::Bytes> zstd_decompress(platform::ByteView compressed, std::size_t max_output) {
    constexpr std::string_view kWhat = "Failed to decompress zstd data";
    std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return platform::fail_due_to(kWhat, "out of memory", platform::ErrorCode::internal);

    const Declared declared = read_frame_headers(compressed);
    if (declared.refusal) return platform::fail_due_to(kWhat, *declared.refusal, platform::ErrorCode::internal);

    platform::Bytes out;
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    const std::size_t chunk = ZSTD_DStreamOutSize();
    std::size_t last = 1;  // 0 once a frame is complete
    while (in.pos < in.size || last != 0) {
        const std::size_t used = out.size();
        // Never grow past the cap (+1 byte to notice going over it).
        const std::size_t room = std::min(chunk, max_output + 1 - used);
        out.resize(used + room);
        ZSTD_outBuffer buffer{out.data() + used, room, 0};
        const std::size_t before = in.pos;
        last = ZSTD_decompressStream(ctx.get(), &buffer, &in);
        out.resize(used + buffer.pos);
        if (ZSTD_isError(last)) return platform::fail_due_to(kWhat, ZSTD_getErrorName(last), platform::ErrorCode::internal);
        if (out.size() > max_output) {
            return platform::fail_due_to(kWhat, "output larger than " + std::to_string(max_output) + " bytes", platform::ErrorCode::internal);
        }
        // No input consumed and no output made: the input ended inside a frame.
        if (in.pos == in.size && buffer.pos == 0 && before == in.pos && last != 0) {
            return platform::fail_due_to(kWhat, "truncated input", platform::ErrorCode::internal);
        }
    }
    // A frame that claims more or less data than it holds is not the account's data.
    if (declared.size && *declared.size != out.size()) {
        return platform::fail_due_to(kWhat, "content of " + std::to_string(out.size()) +
                                                " bytes does not match the declared " + std::to_string(*declared.size), platform::ErrorCode::internal);
    }
    return out;
}

}  // namespace solana

#include "solana/zstd.hpp"

#include <zstd.h>

#include <memory>
#include <string>

namespace solana {
namespace {

struct DctxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

platform::Result<platform::Bytes> zstd_decompress(platform::ByteView compressed, std::size_t max_output) {
    constexpr std::string_view kWhat = "Failed to decompress zstd data";
    std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return platform::fail_due_to(kWhat, "out of memory");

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
        if (ZSTD_isError(last)) return platform::fail_due_to(kWhat, ZSTD_getErrorName(last));
        if (out.size() > max_output) {
            return platform::fail_due_to(kWhat, "output larger than " + std::to_string(max_output) + " bytes");
        }
        // No input consumed and no output made: the input ended inside a frame.
        if (in.pos == in.size && buffer.pos == 0 && before == in.pos && last != 0) {
            return platform::fail_due_to(kWhat, "truncated input");
        }
    }
    return out;
}

}  // namespace solana

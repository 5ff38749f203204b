#pragma once

#include <cstddef>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace solana {

// The largest data an account can hold (10 MiB): the cap for decompressed account data.
inline constexpr std::size_t kMaxAccountDataSize = 10 * 1024 * 1024;

// Decompresses zstd data (one or more frames), failing as soon as the output would exceed
// `max_output` bytes, so a small hostile input cannot claim unbounded memory.
platform::Result<platform::Bytes> zstd_decompress(platform::ByteView compressed,
                                                  std::size_t max_output = kMaxAccountDataSize);

}  // namespace solana

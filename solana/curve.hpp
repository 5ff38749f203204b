#pragma once

#include <array>
#include <cstdint>

namespace solana {

// True when the 32 bytes are the compressed form of an Ed25519 point, i.e. they decompress:
// y (the low 255 bits, little-endian) is below p = 2^255 - 19, (y^2 - 1) / (d*y^2 + 1) is a
// square mod p, and the sign bit is not set for x = 0. Small-order and mixed-order points
// count as points: program-derived addresses are defined against decompression alone, and a
// stricter test (prime-order subgroup) would accept addresses the chain refuses.
bool is_on_curve(const std::array<std::uint8_t, 32>& compressed);

}  // namespace solana

/*
 * Builds instructions for the system and compute-budget programs by appending a tag and then the
 * little-endian arguments to the data bytes.
 */
#include "solana/programs.hpp"

namespace solana {
namespace {

// Appends the low `width` bytes, lowest first: 258 with width 4 becomes 2, 1, 0, 0. Higher bytes
// are dropped.
void put_le(platform::Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Instruction system_transfer(const Pubkey& from, const Pubkey& to, std::uint64_t lamports) {
    constexpr std::uint32_t kTransfer = 2;  // index of Transfer in the system instruction enum
    Instruction ix{kSystemProgramId, {AccountMeta::writable(from, true), AccountMeta::writable(to)}, {}};
    ix.data.reserve(12);
    put_le(ix.data, kTransfer, 4);
    put_le(ix.data, lamports, 8);
    return ix;
}

Instruction set_compute_unit_limit(std::uint32_t units) {
    // The tag is one byte here, against four in system_transfer.
    Instruction ix{kComputeBudgetProgramId, {}, {2}};  // tag 2: SetComputeUnitLimit(u32)
    put_le(ix.data, units, 4);
    return ix;
}

Instruction set_compute_unit_price(std::uint64_t micro_lamports) {
    Instruction ix{kComputeBudgetProgramId, {}, {3}};  // tag 3: SetComputeUnitPrice(u64)
    put_le(ix.data, micro_lamports, 8);
    return ix;
}

}  // namespace solana

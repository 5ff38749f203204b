/*
 * Maps the bank program's custom error numbers to enum members and their names. Both functions
 * rest on one table that starts at number 6000, so its length alone sets the accepted range.
 */
#include "quillon/models/solana_program_error_code.hpp"

#include <array>

namespace quillon::models::solana_program_error_code {

namespace {

constexpr std::uint32_t kFirstCode = 6000;

// Position is meaning here: the entry at index i names the member numbered 6000 + i, so a new code
// goes at the same place in the enum and in this table.
constexpr std::array<std::string_view, 23> kNames = {
    "ArithmeticOverflow",
    "Unauthorized",
    "ExpiredRequest",
    "InvalidSignature",
    "InvalidMerkleProof",
    "InvalidEpoch",
    "MerkleRootNotFound",
    "BankDisabled",
    "InvalidAccount",
    "NoReturnData",
    "InvalidReturnData",
    "UniqueRequestAlreadyExists",
    "UnexpiredRequest",
    "InvalidAccountData",
    "InvalidAccountDiscriminator",
    "InvalidPDA",
    "CpiNotAllowed",
    "InvalidAddress",
    "UninitializedMerkleRootState",
    "MerkleProofHashesRequired",
    "InvalidMerkleProofBuffer",
    "UnauthorizedBufferAccess",
    "SelfCpiNotAllowed",
};

}  // namespace

std::optional<SolanaBankProgramErrorCode> from_u32(std::uint32_t value) {
    // Unsigned arithmetic: values below 6000 wrap to large numbers and fail the same test.
    if (value - kFirstCode < kNames.size()) return static_cast<SolanaBankProgramErrorCode>(value);
    return std::nullopt;
}

// Expects a member as from_u32 yields it, since the index is not checked: 6015 gives index 15,
// "InvalidPDA".
std::string_view as_str(SolanaBankProgramErrorCode code) {
    return kNames[static_cast<std::uint32_t>(code) - kFirstCode];
}

}  // namespace quillon::models::solana_program_error_code

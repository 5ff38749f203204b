#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::models::solana_program_error_code {

// The bank program's own "custom program error" numbers; each member's value is the number.
enum class SolanaBankProgramErrorCode : std::uint32_t {
    ArithmeticOverflow = 6000,
    Unauthorized = 6001,
    ExpiredRequest = 6002,
    InvalidSignature = 6003,
    InvalidMerkleProof = 6004,
    InvalidEpoch = 6005,
    MerkleRootNotFound = 6006,
    BankDisabled = 6007,
    InvalidAccount = 6008,
    NoReturnData = 6009,
    InvalidReturnData = 6010,
    UniqueRequestAlreadyExists = 6011,
    UnexpiredRequest = 6012,
    InvalidAccountData = 6013,
    InvalidAccountDiscriminator = 6014,
    InvalidPDA = 6015,
    CpiNotAllowed = 6016,
    InvalidAddress = 6017,
    UninitializedMerkleRootState = 6018,
    MerkleProofHashesRequired = 6019,
    InvalidMerkleProofBuffer = 6020,
    UnauthorizedBufferAccess = 6021,
    SelfCpiNotAllowed = 6022,
};

// The member whose number is `value`, none outside 6000..6022.
std::optional<SolanaBankProgramErrorCode> from_u32(std::uint32_t value);
// The member's name, e.g. "InvalidPDA".
std::string_view as_str(SolanaBankProgramErrorCode code);

}  // namespace quillon::models::solana_program_error_code

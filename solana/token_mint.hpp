#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"

namespace solana {

inline constexpr std::size_t kMintSize = 82;            // the SPL Token mint layout
inline constexpr std::size_t kTokenAccountSize = 165;   // Token-2022 extensions start after this size
inline constexpr std::size_t kMultisigSize = 355;       // never a mint
inline constexpr std::uint8_t kAccountTypeMint = 1;

// Token-2022 extension types this service reads.
inline constexpr std::uint16_t kExtensionUninitialized = 0;
inline constexpr std::uint16_t kExtensionTransferFeeConfig = 1;
inline constexpr std::size_t kTransferFeeConfigSize = 108;

struct Mint {
    std::optional<Pubkey> mint_authority;
    std::uint64_t supply = 0;
    std::uint8_t decimals = 0;
    bool is_initialized = false;
    std::optional<Pubkey> freeze_authority;

    bool operator==(const Mint&) const = default;
};

struct TransferFee {
    std::uint64_t epoch = 0;
    std::uint64_t maximum_fee = 0;
    std::uint16_t transfer_fee_basis_points = 0;

    bool operator==(const TransferFee&) const = default;
};

struct TransferFeeConfig {
    std::optional<Pubkey> transfer_fee_config_authority;  // all-zero key on chain means none
    std::optional<Pubkey> withdraw_withheld_authority;
    std::uint64_t withheld_amount = 0;
    TransferFee older_transfer_fee;
    TransferFee newer_transfer_fee;

    bool operator==(const TransferFeeConfig&) const = default;
};

// A Token-2022 mint: the base mint and its extension list (type u16, length u16, value), kept
// raw and walked on demand.
struct Token2022Mint {
    Mint base;
    platform::Bytes tlv_data;

    // The value of the first extension of `type`; none when it is absent or the list is broken
    // before it (an entry running past the end, or an uninitialized entry, which ends the list).
    std::optional<platform::ByteView> find_extension(std::uint16_t type) const;
    // The transfer-fee configuration; none when absent or not exactly 108 bytes.
    std::optional<TransferFeeConfig> transfer_fee_config() const;
};

// An SPL Token mint: exactly 82 bytes, initialized, with valid option tags.
platform::Result<Mint> decode_token_mint(platform::ByteView data);

// A Token-2022 mint: the 82-byte base mint, and when longer, zero padding up to 165 bytes, the
// account-type byte (1, mint) and the extension list.
platform::Result<Token2022Mint> decode_token_2022_mint(platform::ByteView data);

}  // namespace solana

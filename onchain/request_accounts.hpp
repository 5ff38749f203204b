#pragma once

// The request accounts of the bridge program as the service reads them from an intake
// request's account data: fixed size, a kind byte at offset 0, integers little-endian.
// Only the fields the service uses are decoded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "onchain/account_helpers.hpp"
#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace onchain {

// Name of every decode failure of the three layouts (wrong size, wrong kind byte, or a status
// byte that is not one of the four statuses).
inline constexpr std::string_view kInvalidAccountData = "InvalidAccountData";

// Highest status value of a request or deposit account; a larger byte is not a status.
inline constexpr std::uint8_t kMaxRequestStatus = 3;

using TextArea = std::array<std::uint8_t, 128>;

struct SwapRequest {
    static constexpr std::size_t kSize = 592;
    static constexpr std::uint8_t kKind = 1;

    std::uint8_t status = 0;        // offset 8; 1 swapped, 2 claimed
    std::int64_t valid_till = 0;    // offset 176, Unix seconds
    AlignedU256 amount;             // offset 320, amount of the sold asset
    TextArea token_mint{};          // offset 416, base58 mint text, NUL-padded
    std::uint8_t direction = 0;     // offset 544; 0: token sold for USDC, else USDC sold for token
    AlignedU256 second_amount;      // offset 552

    static platform::Result<SwapRequest> decode(platform::ByteView account_data);

    // The same 8 bytes as an unsigned value: how seeds and instruction arguments carry them.
    std::uint64_t valid_till_u64() const { return static_cast<std::uint64_t>(valid_till); }
};

struct WithdrawalRequest {
    static constexpr std::size_t kSize = 672;
    static constexpr std::uint8_t kKind = 2;

    std::uint8_t status = 0;             // offset 8; 1 withdrawn, 2 claimed
    std::int64_t valid_till = 0;         // offset 176, Unix seconds
    TextArea external_token_address{};   // offset 320, base58 mint text, NUL-padded
    TextArea recipient_address{};        // offset 448, base58 wallet text, NUL-padded
    AlignedU256 amount;                  // offset 640

    static platform::Result<WithdrawalRequest> decode(platform::ByteView account_data);

    std::uint64_t valid_till_u64() const { return static_cast<std::uint64_t>(valid_till); }

    // The token mint text with its NUL padding removed; an error when the area is not UTF-8.
    platform::Result<std::string> external_token_address_as_string() const;
};

struct BridgeDepositRequestAccount {
    static constexpr std::size_t kSize = 504;
    static constexpr std::uint8_t kKind = 0;

    std::uint8_t sweep_status = 0;  // offset 236; 1: the sweep is already completed

    static platform::Result<BridgeDepositRequestAccount> decode(platform::ByteView account_data);
};

}  // namespace onchain

/*
 * Decodes raw account data into mints, with an exact-size path for the plain mint and a longer one
 * for Token-2022, both reading the first 82 bytes through read_base. Size checks come first, which
 * lets the fixed-layout reads dereference their results unchecked. The Token-2022 path keeps a
 * copy of the extension list, which find_extension walks later and transfer_fee_config decodes
 * from. Refusals while decoding carry an error, whereas an absent or malformed extension gives
 * just an empty optional.
 */
#include "solana/token_mint.hpp"

#include <algorithm>
#include <string>

#include "solana/wire.hpp"

namespace solana {
namespace {

// COption<Pubkey>: a u32 tag (0 none, 1 some) and 32 bytes that are there either way.
platform::Result<std::optional<Pubkey>> read_coption_key(WireReader& in, std::string_view what) {
    const std::uint32_t tag = *in.u32_le(what);
    // Taken before the tag is judged, so that the reader stands at the next field even when the
    // key is none.
    const auto key = *in.take(32, what);
    if (tag == 0) return std::nullopt;
    if (tag == 1) return Pubkey::from_bytes(key);
    return platform::fail_internal("invalid option tag " + std::to_string(tag) + " of " + std::string(what));
}

// Needs at least 82 bytes, which both callers check first. The reads use them exactly: 36 + 8 + 1
// + 1 + 36 = 82, so none of the unchecked dereferences can fail.
platform::Result<Mint> read_base(platform::ByteView data) {
    WireReader in(data.first(kMintSize));
    Mint mint;
    auto authority = read_coption_key(in, "mint authority");
    if (!authority) return std::unexpected(authority.error());
    mint.mint_authority = *authority;
    mint.supply = *in.u64_le("supply");
    mint.decimals = *in.u8("decimals");
    const std::uint8_t initialized = *in.u8("is_initialized");
    if (initialized > 1) return platform::fail_internal("invalid is_initialized byte " + std::to_string(initialized));
    if (initialized == 0) return platform::fail_internal("the mint is not initialized");
    mint.is_initialized = true;
    auto freeze = read_coption_key(in, "freeze authority");
    if (!freeze) return std::unexpected(freeze.error());
    mint.freeze_authority = *freeze;
    return mint;
}

std::optional<Pubkey> optional_nonzero_key(platform::ByteView bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return Pubkey::from_bytes(bytes);
}

// Consumes 18 bytes (8 + 8 + 2); the caller must have made sure they are there.
TransferFee read_fee(WireReader& in) {
    TransferFee fee;
    fee.epoch = *in.u64_le("transfer fee epoch");
    fee.maximum_fee = *in.u64_le("maximum fee");
    fee.transfer_fee_basis_points = *in.u16_le("transfer fee basis points");
    return fee;
}

}  // namespace

platform::Result<Mint> decode_token_mint(platform::ByteView data) {
    if (data.size() != kMintSize) {
        return platform::fail_due_to("Failed to decode token mint", std::to_string(data.size()) + " bytes, a mint has 82", platform::ErrorCode::internal);
    }
    auto mint = read_base(data);
    if (!mint) return platform::fail_due_to("Failed to decode token mint", mint.error());
    return mint;
}

platform::Result<Token2022Mint> decode_token_2022_mint(platform::ByteView data) {
    constexpr std::string_view kWhat = "Failed to decode Token-2022 mint";
    if (data.size() < kMintSize) return platform::fail_due_to(kWhat, std::to_string(data.size()) + " bytes, fewer than 82", platform::ErrorCode::internal);
    // This size is above 165, so without this check the data would go on to be parsed as a mint
    // with extensions.
    if (data.size() == kMultisigSize) return platform::fail_due_to(kWhat, "the account is a multisig", platform::ErrorCode::internal);
    auto base = read_base(data);
    if (!base) return platform::fail_due_to(kWhat, base.error());
    Token2022Mint mint{*base, {}};
    if (data.size() == kMintSize) return mint;

    // Extensions begin where a token account's fields end, so mints and accounts share one
    // layout from there: padding, then the account type byte.
    const std::size_t type_offset = kTokenAccountSize;
    // Refuses 83 to 165 bytes. At 166 the type byte at index 165 is present and the extension list
    // is empty.
    if (data.size() <= type_offset) return platform::fail_due_to(kWhat, "extension data without an account type", platform::ErrorCode::internal);
    const auto padding = data.subspan(kMintSize, type_offset - kMintSize);
    if (!std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; })) {
        return platform::fail_due_to(kWhat, "non-zero padding before the account type", platform::ErrorCode::internal);
    }
    if (data[type_offset] != kAccountTypeMint) {
        return platform::fail_due_to(kWhat, "account type " + std::to_string(data[type_offset]) + " is not a mint", platform::ErrorCode::internal);
    }
    const auto tlv = data.subspan(type_offset + 1);
    // Copied, so the result does not depend on the caller's buffer.
    mint.tlv_data.assign(tlv.begin(), tlv.end());
    return mint;
}

// The returned view points into tlv_data, so it is good only while this mint lives and its list is
// unchanged. Each step moves past a 4-byte header and the value: a 108-byte entry takes 112 bytes.
std::optional<platform::ByteView> Token2022Mint::find_extension(std::uint16_t type) const {
    WireReader in(tlv_data);
    while (in.remaining() > 0) {
        auto entry_type = in.u16_le("extension type");
        auto length = in.u16_le("extension length");
        if (!entry_type || !length) return std::nullopt;
        if (*entry_type == kExtensionUninitialized) return std::nullopt;  // nothing is written after it
        auto value = in.take(*length, "extension value");
        if (!value) return std::nullopt;
        if (*entry_type == type) return *value;
    }
    return std::nullopt;
}

std::optional<TransferFeeConfig> Token2022Mint::transfer_fee_config() const {
    const auto value = find_extension(kExtensionTransferFeeConfig);
    // The exact size is what permits the unchecked reads below: 32 + 32 + 8 + 18 + 18 = 108.
    if (!value || value->size() != kTransferFeeConfigSize) return std::nullopt;
    WireReader in(*value);
    TransferFeeConfig config;
    config.transfer_fee_config_authority = optional_nonzero_key(*in.take(32, "fee config authority"));
    config.withdraw_withheld_authority = optional_nonzero_key(*in.take(32, "withdraw withheld authority"));
    config.withheld_amount = *in.u64_le("withheld amount");
    config.older_transfer_fee = read_fee(in);
    config.newer_transfer_fee = read_fee(in);
    return config;
}

}  // namespace solana

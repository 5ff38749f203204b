/*
 * Turns the raw bytes of three account layouts into plain structs. Each decoder first runs the
 * shared layout check and returns its error unchanged; only then does it copy fields from fixed
 * offsets into a fresh struct. That order matters because the field reads have no bounds checks of
 * their own.
 */
#include "onchain/request_accounts.hpp"

#include <algorithm>

namespace onchain {

namespace {

constexpr std::size_t kStatusOffset = 8;
constexpr std::size_t kValidTillOffset = 176;

// The size comparison must come first: it short-circuits, so an empty or short view fails before
// either byte is indexed. `status_offset` has to lie below `size`.
platform::Status check_layout(platform::ByteView data, std::size_t size, std::uint8_t kind, std::size_t status_offset) {
    if (data.size() != size || data[0] != kind || data[status_offset] > kMaxRequestStatus) {
        return platform::fail_internal(std::string(kInvalidAccountData));
    }
    return {};
}

// Walks from the highest byte down, so the first byte ends up lowest: 2C 01 followed by six zeros
// gives 0x012C = 300. Assembling in unsigned form keeps the shifts well defined for negative
// values.
std::int64_t read_i64(platform::ByteView data, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | data[offset + i];
    return static_cast<std::int64_t>(value);
}

TextArea read_text_area(platform::ByteView data, std::size_t offset) {
    TextArea area{};
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), area.size(), area.begin());
    return area;
}

}  // namespace

platform::Result<SwapRequest> SwapRequest::decode(platform::ByteView data) {
    if (auto ok = check_layout(data, kSize, kKind, kStatusOffset); !ok) return std::unexpected(ok.error());
    SwapRequest request;
    request.status = data[kStatusOffset];
    request.valid_till = read_i64(data, kValidTillOffset);
    request.amount = AlignedU256::read(data.subspan(320));
    request.token_mint = read_text_area(data, 416);
    request.direction = data[544];
    request.second_amount = AlignedU256::read(data.subspan(552));
    return request;
}

platform::Result<WithdrawalRequest> WithdrawalRequest::decode(platform::ByteView data) {
    if (auto ok = check_layout(data, kSize, kKind, kStatusOffset); !ok) return std::unexpected(ok.error());
    WithdrawalRequest request;
    request.status = data[kStatusOffset];
    request.valid_till = read_i64(data, kValidTillOffset);
    request.external_token_address = read_text_area(data, 320);
    request.recipient_address = read_text_area(data, 448);
    request.amount = AlignedU256::read(data.subspan(640));
    return request;
}

platform::Result<std::string> WithdrawalRequest::external_token_address_as_string() const {
    return decode_nul_padded_text(external_token_address);
}

platform::Result<BridgeDepositRequestAccount> BridgeDepositRequestAccount::decode(platform::ByteView data) {
    // This layout keeps its checked status at another offset than the two request layouts, hence
    // the local constant.
    constexpr std::size_t kSweepStatusOffset = 236;
    if (auto ok = check_layout(data, kSize, kKind, kSweepStatusOffset); !ok) return std::unexpected(ok.error());
    BridgeDepositRequestAccount account;
    account.sweep_status = data[kSweepStatusOffset];
    return account;
}

}  // namespace onchain

#pragma once

// Client of the Zorvex swap aggregator's HTTP API: quotes for swap requests and the Solana
// instructions of a quoted swap.

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/shared_structs/quote.hpp"
#include "onchain/request_accounts.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "solana/keeper_signer.hpp"
#include "solana/pubkey.hpp"

namespace common::clients {

namespace quote = common::shared_structs::quote;

// The body of a reply as text: the charset of its Content-Type ("utf-8", "utf-16le",
// "utf-16be", the latin-1 family), UTF-8 when absent or unknown; a byte-order mark overrides
// the charset and is dropped; bytes that do not decode become U+FFFD.
std::string decode_body_text(const platform::HttpResponse& reply);

// Succeeds when the reply's status is 2xx; otherwise RequestFailed with the status and the
// body as text.
std::expected<void, quote::ClientError> check_is_success(const platform::HttpResponse& reply);

// check_is_success, then the body parsed by `read` (e.g. quote::read_quote_response); a parse
// failure is a DeserializationError carrying the reader's error.
template <class Read>
auto check_status_code_and_deserialize(const platform::HttpResponse& reply, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read, std::string_view>::value_type, quote::ClientError> {
    if (auto checked = check_is_success(reply); !checked) return std::unexpected(std::move(checked.error()));
    auto record = read(std::string_view(reply.body));
    if (!record) return std::unexpected(quote::ClientError::deserialization_error(std::move(record.error())));
    return std::move(*record);
}

// Each aggregator request gets this long. A silent aggregator then costs the swap loop one
// failed attempt instead of holding the request, and its intake slot, for ever.
inline constexpr std::chrono::milliseconds kAggregatorRequestTimeout{30000};

struct ZorvexQuoteClientOptions {
    std::string quote_url;
    std::string internal_key;
    std::uint64_t max_accounts = 0;
    // Signs nothing here: names the user of the swap instructions. A default signer fails every
    // swap-instructions call with its decode error.
    solana::KeeperSigner keeper;
    std::vector<std::string> exclude_dexes;
    // Deadline of each aggregator request; none only when a caller asks for none.
    std::optional<std::chrono::milliseconds> request_timeout = kAggregatorRequestTimeout;
    platform::HttpClient http{};
};

class ZorvexQuoteClient {
public:
    // Cannot fail; no network traffic.
    static ZorvexQuoteClient create(ZorvexQuoteClientOptions options);

    // Quote trading the request's token against USDC in the request's direction. The three
    // arguments after the user's slippage are the state of the caller's attempt loop. The account
    // limit asked for starts at the client's max accounts or `account_budget` (the room the
    // caller's transaction leaves a route), whichever is lower, less the reduction. A "too large"
    // reply lowers the limit by 5 and asks again within the call while the limit is at least 5.
    platform::Result<quote::ZorvexQuoteResponse> get_solana_quote_for_strategy_service(
        const onchain::SwapRequest& swap_request, std::int16_t user_slippage_bps, std::uint16_t max_slippage_bps,
        bool use_fixed_slippage, std::uint64_t max_accounts_reduction,
        std::uint64_t account_budget = std::numeric_limits<std::uint64_t>::max()) const;

    // The aggregator's instructions for `quote_response`. For a delegate fill (transfer-fee
    // token sold for USDC) the swap is made on the vault's accounts: the vault is the user and
    // its entries in the swap instruction are handed to the keeper, who signs.
    platform::Result<quote::SwapInstructionsResponse> get_solana_swap_instructions(
        const quote::ZorvexQuoteResponse& quote_response, const onchain::SwapRequest& swap_request,
        bool has_transfer_fee_extension, const solana::Pubkey& destination_token_account) const;

    const solana::Pubkey& vault_pda() const { return vault_pda_; }

private:
    // The error text with every occurrence of the internal key replaced, for texts that carry
    // what the aggregator sent back (it may echo the request).
    std::string conceal_key(std::string text) const;
    quote::ClientError conceal_key(quote::ClientError error) const;
    platform::Error conceal_key(platform::Error error) const;

    explicit ZorvexQuoteClient(ZorvexQuoteClientOptions options);

    std::string quote_url_;
    std::string internal_key_;
    solana::KeeperSigner keeper_;
    std::vector<std::string> exclude_dexes_;
    platform::HttpClient http_client_;
    solana::Pubkey vault_pda_;
    std::uint64_t max_accounts_;
    std::optional<std::chrono::milliseconds> request_timeout_;
};

}  // namespace common::clients

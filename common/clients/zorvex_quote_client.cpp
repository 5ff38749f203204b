/*
 * Asks the aggregator for a route and then for the instructions that carry it out, and turns each
 * HTTP reply into a record or an error. The quote comes first: the caller hands its response back
 * to get the instructions, where its slippage becomes the upper bound. Both requests carry the
 * internal key in their query, so error text passes through conceal_key before it is logged or
 * returned. A route that is too large is retried with fewer accounts inside the quote call, while
 * the instructions call reports too_large and leaves the retry to its caller. The client's members
 * are set at construction and only read afterwards.
 */
#include "common/clients/zorvex_quote_client.hpp"

#include "platform/service_metrics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/helpers/serde_helpers.hpp"
#include "onchain/account_helpers.hpp"
#include "onchain/bank_addresses.hpp"
#include "onchain/known_addresses.hpp"
#include "solana/keypair.hpp"
#include "platform/text.hpp"

namespace common::clients {

namespace {

using helpers::serde_helpers::FormQuery;

// Sent in place of a fixed slippage of 0 basis points, which the aggregator would take as
// "no slippage at all" and quote routes that never land.
constexpr std::uint16_t kMinimumFixedSlippageBps = 10;
// Accounts given up per reply saying the route's transaction is too large.
constexpr std::uint64_t kMaxAccountsStep = 5;

// Both fragments are matched case-sensitively anywhere in the error text. The quote call looks for
// either, the swap-instructions call for this one alone.
constexpr std::string_view kVersionedTransactionTooLarge = "VersionedTransaction too large";
constexpr std::string_view kDecodedMessageTooLarge = "decoded message is too large";

// ---- reply body as text -------------------------------------------------------------------------

// ---- quote ----------------------------------------------------------------------------------------

// Decimal text of a 256-bit little-endian amount.
std::string decimal_text(const onchain::AlignedU256& amount) {
    // A copy, because the long division below overwrites the number with its own quotient on each
    // pass.
    std::array<std::uint8_t, 32> value = amount.bytes;
    std::string digits;
    bool is_zero = false;
    // Starting from false makes the loop run at least once, so an amount of zero gives "0" and not
    // an empty text.
    while (!is_zero) {
        unsigned remainder = 0;
        is_zero = true;
        // The last byte is the most significant, so the division runs from the end down. For 300,
        // bytes 44 and 1, the first pass leaves 30 with remainder 0, the next 3 with remainder 0,
        // the last 0 with remainder 3.
        for (std::size_t i = value.size(); i-- > 0;) {
            // The remainder is at most 9, so this is at most 2559 and its tenth, at most 255, fits
            // back into the byte.
            const unsigned current = remainder * 256 + value[i];
            value[i] = static_cast<std::uint8_t>(current / 10);
            remainder = current % 10;
            if (value[i] != 0) is_zero = false;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    // Digits come out lowest first: 300 was collected as "003".
    std::ranges::reverse(digits);
    return digits;
}

// The user's slippage capped by the maximum, with a negative one counted as 0. User 50 and maximum
// 30 give 30; user -5 gives 0, which is sent as 10. Only 0 is replaced, so a result of 1 to 9 goes
// out as it is.
std::uint16_t fixed_slippage_bps(std::int16_t user_slippage_bps, std::uint16_t max_slippage_bps) {
    const std::uint16_t user = user_slippage_bps < 0 ? 0 : static_cast<std::uint16_t>(user_slippage_bps);
    const std::uint16_t slippage = std::min(max_slippage_bps, user);
    return slippage == 0 ? kMinimumFixedSlippageBps : slippage;
}

// The text is built on the first call and lives until the program ends, so callers may hold the
// reference.
const std::string& usdc_mint_text() {
    static const std::string text = onchain::kUsdcMint.to_base58();
    return text;
}

// Direction 0 sells the token for USDC and any other value buys it with USDC. The account limit is
// left unset here, since the caller's loop sets it before each attempt.
quote::ZorvexQuoteRequest build_quote_request(const onchain::SwapRequest& swap_request, std::string token_mint,
                                              std::int16_t user_slippage_bps, std::uint16_t max_slippage_bps,
                                              bool use_fixed_slippage, std::vector<std::string> exclude_dexes) {
    quote::ZorvexQuoteRequest request;
    const bool sells_usdc = swap_request.direction != 0;
    request.input_mint = sells_usdc ? usdc_mint_text() : token_mint;
    request.output_mint = sells_usdc ? std::move(token_mint) : usdc_mint_text();
    request.amount = swap_request.amount.low_u64();
    // One slippage mode is chosen per request: a fixed number, or the aggregator's dynamic choice
    // with no number set here.
    if (use_fixed_slippage) {
        request.slippage_bps = fixed_slippage_bps(user_slippage_bps, max_slippage_bps);
    } else {
        request.dynamic_slippage = true;
    }
    request.exclude_dexes = std::move(exclude_dexes);
    return request;
}

// The warning for a reply saying the route is too large, or none for any other error text.
std::optional<std::string_view> too_large_warning(std::string_view error_text) {
    // Each text returned is a format string with one placeholder, which the caller fills with the
    // limit just refused. The 5 is written out in both, so it has to change together with
    // kMaxAccountsStep.
    if (error_text.find(kVersionedTransactionTooLarge) != std::string_view::npos) {
        return "VersionedTransaction for quote is too large, reducing max accounts by 5, current "
               "current_max_accounts: {}";
    }
    if (error_text.find(kDecodedMessageTooLarge) != std::string_view::npos) {
        return "Decoded message is too large, reducing max accounts by 5, current current_max_accounts: {}";
    }
    return std::nullopt;
}

// ---- swap instructions ----------------------------------------------------------------------------

quote::TransactionConfig swap_transaction_config(const solana::Pubkey& destination_token_account,
                                                 std::uint16_t slippage_bps) {
    quote::TransactionConfig config;
    config.wrap_and_unwrap_sol = false;
    config.allow_optimized_wrapped_sol_token_account = false;
    config.destination_token_account = destination_token_account;
    config.dynamic_compute_unit_limit = true;
    config.as_legacy_transaction = false;
    config.use_token_ledger = false;
    config.skip_user_accounts_rpc_calls = true;
    // Only the upper bound is given: the slippage the quote came back with.
    config.dynamic_slippage = zorvex_swap_api_client::transaction_config::DynamicSlippageBounds{
        .min_bps = std::nullopt, .max_bps = slippage_bps};
    config.correct_last_valid_block_height = false;
    return config;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, and as each replacement lengthens the text the
    // loop would never end.
    if (from.empty()) return;
    // The search resumes behind the inserted text. Otherwise a pattern such as "red" would be
    // found again inside "<redacted>" without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string decode_body_text(const platform::HttpResponse& reply) {
    return platform::text::decode_text(reply.body,
                                       platform::text::charset_parameter(reply.header("Content-Type").value_or("")));
}

// The body is decoded before the excerpt is taken, so the excerpt is cut from text and not from
// the raw bytes of another charset.
std::expected<void, quote::ClientError> check_is_success(const platform::HttpResponse& reply) {
    if (reply.is_success()) return {};
    return std::unexpected(quote::ClientError::request_failed(reply.status, platform::excerpt(decode_body_text(reply))));
}

ZorvexQuoteClient ZorvexQuoteClient::create(ZorvexQuoteClientOptions options) {
    return ZorvexQuoteClient(std::move(options));
}

// Each move empties a different field of the options, so the numbers read last are unaffected. The
// vault address is derived once here and serves every later call.
ZorvexQuoteClient::ZorvexQuoteClient(ZorvexQuoteClientOptions options)
    : quote_url_(std::move(options.quote_url)),
      internal_key_(std::move(options.internal_key)),
      keeper_(std::move(options.keeper)),
      exclude_dexes_(std::move(options.exclude_dexes)),
      http_client_(std::move(options.http)),
      vault_pda_(onchain::halvora_bank::vault_address()),
      max_accounts_(options.max_accounts),
      request_timeout_(options.request_timeout) {}

// Each pass of the loop sends one request and either returns or lowers the account limit and goes
// round again. A mint that does not decode fails before anything is sent.
platform::Result<quote::ZorvexQuoteResponse> ZorvexQuoteClient::get_solana_quote_for_strategy_service(
    const onchain::SwapRequest& swap_request, std::int16_t user_slippage_bps, std::uint16_t max_slippage_bps,
    bool use_fixed_slippage, std::uint64_t max_accounts_reduction, std::uint64_t account_budget) const {
    spdlog::info("Starting to get solana quote for amount: {}", decimal_text(swap_request.amount));
    auto token_mint = onchain::decode_nul_padded_text(swap_request.token_mint);
    if (!token_mint) return std::unexpected(token_mint.error());

    auto request = build_quote_request(swap_request, std::move(*token_mint), user_slippage_bps, max_slippage_bps,
                                       use_fixed_slippage, exclude_dexes_);
    const std::uint64_t start = std::min(max_accounts_, account_budget);
    // The comparison keeps the unsigned subtraction from wrapping round. With a client maximum of
    // 64, a budget of 40 and a reduction of 15 the limit starts at 25; a reduction of 40 or more
    // starts it at 0.
    std::uint64_t current_max_accounts = max_accounts_reduction < start ? start - max_accounts_reduction : 0;
    for (;;) {
        request.max_accounts = current_max_accounts;
        // Built anew on each pass, because appending to the previous query would repeat its pairs
        // with the old account limit.
        FormQuery query;
        quote::append_query(request, query);
        query.append_pair("internal", internal_key_);

        auto reply = http_client_.labelled(platform::metrics::service::aggregator).get(quote_url_ + "/quote?" + query.str(), request_timeout_, {}, quote_url_.size());
        // A request that got no reply is not repeated here; the caller's attempt loop decides what
        // follows.
        if (!reply) {
            auto error = conceal_key(std::move(reply.error()));
            spdlog::error("Failed to send quote request to Zorvex quote API: {}", error.message);
            return std::unexpected(std::move(error));
        }
        auto quote = check_status_code_and_deserialize(*reply, quote::read_quote_response);
        if (quote) return std::move(*quote);

        // The key is hidden before the display text is made, so the search, the log line and the
        // returned error all use the concealed form.
        const auto error = conceal_key(std::move(quote.error()));
        const std::string text = error.display();
        // The lower bound keeps the subtraction from wrapping and ends the loop: from 12 the limit
        // goes to 7, then 2, and a further "too large" reply is returned as the error.
        if (const auto warning = too_large_warning(text); warning && current_max_accounts >= kMaxAccountsStep) {
            spdlog::warn(fmt::runtime(*warning), current_max_accounts);
            current_max_accounts -= kMaxAccountsStep;
            continue;
        }
        spdlog::error("Failed to deserialize quote response: {}", text);
        return std::unexpected(error.to_error());
    }
}

// Makes a single attempt. A keeper whose key does not decode fails the call before any request
// goes out.
platform::Result<quote::SwapInstructionsResponse> ZorvexQuoteClient::get_solana_swap_instructions(
    const quote::ZorvexQuoteResponse& quote_response, const onchain::SwapRequest& swap_request,
    bool has_transfer_fee_extension, const solana::Pubkey& destination_token_account) const {
    spdlog::info("Starting to get swap instructions");
    const auto& keeper = keeper_.keypair();
    if (!keeper) return std::unexpected(keeper.error());

    // Direction 0 sells the token, so this holds just for a transfer-fee token sold for USDC.
    const bool swaps_on_vault = has_transfer_fee_extension && swap_request.direction == 0;
    const quote::ZorvexSwapRequest request{
        .user_public_key = swaps_on_vault ? vault_pda_ : keeper->pubkey(),
        .quote_response = quote_response,
        .config = swap_transaction_config(destination_token_account, quote_response.slippage_bps),
    };
    FormQuery query;
    query.append_pair("internal", internal_key_);
    auto reply = http_client_.labelled(platform::metrics::service::aggregator).post_json(quote_url_ + "/swap-instructions?" + query.str(), quote::write_json(request),
                                        request_timeout_, {}, quote_url_.size());
    if (!reply) return std::unexpected(conceal_key(std::move(reply.error())));

    auto internal = check_status_code_and_deserialize(*reply, quote::read_swap_instructions_response);
    if (!internal) {
        const auto error = conceal_key(std::move(internal.error()));
        const std::string text = error.display();
        spdlog::error("Failed to deserialize swap-instructions response due to: {}", text);
        // The aggregator's refusal of a route too large for one transaction is its answer to this
        // route alone: the caller asks for a route over fewer accounts.
        const bool too_large = text.find(kVersionedTransactionTooLarge) != std::string::npos;
        return platform::fail("Failed to deserialize swap-instructions response: " + text,
                              too_large ? platform::ErrorCode::too_large : error.to_error().code);
    }
    auto response = quote::SwapInstructionsResponse::from(std::move(*internal));
    if (swaps_on_vault) {
        // The vault cannot sign; the keeper acts for it in the swap instruction.
        for (auto& account : response.swap_instruction.accounts) {
            // Only the key is replaced; the entry's other fields and its place in the list stay as
            // the aggregator gave them.
            if (account.pubkey == vault_pda_) account.pubkey = keeper->pubkey();
        }
    }
    return response;
}

// The key is sought as it is, form-encoded as FormQuery sends it, and percent-encoded, since an
// echoed URL may hold any of these. A key "a+b", for example, travels as "a%2Bb", which the first
// pass would miss.
std::string ZorvexQuoteClient::conceal_key(std::string text) const {
    if (internal_key_.empty()) return text;
    replace_all(text, internal_key_, "<redacted>");
    replace_all(text, helpers::serde_helpers::form_urlencode(internal_key_), "<redacted>");
    replace_all(text, platform::percent_encode(internal_key_), "<redacted>");
    return text;
}

// Both the reply's body and the cause's message can quote what was sent, so both are rewritten;
// the other fields are kept.
quote::ClientError ZorvexQuoteClient::conceal_key(quote::ClientError error) const {
    error.body = conceal_key(std::move(error.body));
    error.cause.message = conceal_key(std::move(error.cause.message));
    return error;
}

platform::Error ZorvexQuoteClient::conceal_key(platform::Error error) const {
    error.message = conceal_key(std::move(error.message));
    return error;
}

}  // namespace common::clients

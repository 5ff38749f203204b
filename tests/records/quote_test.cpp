/*
 * Tests the JSON and query forms exchanged with the swap API: the quote query, the quote reply and
 * its echo, the swap request that embeds that quote, and the swap-instructions reply. Most cases
 * start from a valid reply held in a constant and change one piece of it with replace, so an error
 * can be traced to that piece. A reply is first read into a record and then written back or
 * converted, and the expected texts fix key order, defaults and the treatment of null. The last
 * test covers how client errors are displayed and converted.
 */
#include "common/shared_structs/quote.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = platform::json;
using namespace common::shared_structs::quote;

constexpr std::string_view kSol = "So11111111111111111111111111111111111111112";
constexpr std::string_view kUsdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr std::string_view kSystem = "11111111111111111111111111111111";

// A reply in the canonical form: every key in declaration order, as the echo writes it.
const std::string kCanonicalQuote =
    std::string(R"({"inputMint":")") + std::string(kSol) + R"(","inAmount":"1000000","outputMint":")" +
    std::string(kUsdc) +
    R"(","outAmount":"150000","otherAmountThreshold":"149250","swapMode":"ExactIn","slippageBps":50,)"
    R"("computedAutoSlippage":30,"usesQuoteMinimizingSlippage":false,"platformFee":{"amount":"18446744073709551615","feeBps":20},)"
    R"("priceImpactPct":"0.0100","routePlan":[{"swapInfo":{"ammKey":")" +
    std::string(kSystem) + R"(","label":"Pool \"A\"","inputMint":")" + std::string(kSol) + R"(","outputMint":")" +
    std::string(kUsdc) + R"(","inAmount":"1000000","outAmount":"150000","feeAmount":"25","feeMint":")" +
    std::string(kSol) + R"("},"percent":100}],"contextSlot":123456789,"timeTaken":0.012})";

// A minimal reply: only the required keys, in another order, with an extra key.
const std::string kMinimalQuote =
    std::string(R"({"routePlan":[{"percent":100,"swapInfo":{"ammKey":")") + std::string(kSystem) +
    R"(","label":"L","inputMint":")" + std::string(kSol) + R"(","outputMint":")" + std::string(kUsdc) +
    R"(","inAmount":"1","outAmount":"2","feeAmount":null}}],"swapMode":"ExactOut","priceImpactPct":0.5,)"
    R"("slippageBps":0,"otherAmountThreshold":"3","outAmount":"2","inAmount":"1","futureKey":{"x":[1]},)"
    R"("computedAutoSlippage":null,"outputMint":")" + std::string(kUsdc) + R"(","inputMint":")" + std::string(kSol) + R"("})";

std::string replace(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    // A pattern that is not found would leave the body unchanged and the case testing nothing, so
    // it fails the test. The guard on the next step keeps npos out of string replace, which would
    // throw. Only the first match is changed, so a pattern must include enough of its surroundings
    // to pick the right one.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ZorvexQuoteRequest, QueryPairsInOrderWithOptionalsOnlyWhenSet) {
    ZorvexQuoteRequest request;
    request.input_mint = std::string(kUsdc);
    request.output_mint = "mint text";
    request.amount = 7;
    request.max_accounts = 54;
    {
        common::helpers::serde_helpers::FormQuery query;
        append_query(request, query);
        // Spaces are written as plus signs. The slippage options are unset and leave no trace, but
        // excludeDexes is written even for an empty list, with nothing after the equals sign.
        EXPECT_EQ(query.str(), "inputMint=" + std::string(kUsdc) + "&outputMint=mint+text&amount=7&maxAccounts=54&excludeDexes=");
    }
    request.dynamic_slippage = true;
    request.exclude_dexes = {"a", "b"};
    common::helpers::serde_helpers::FormQuery with_dynamic;
    append_query(request, with_dynamic);
    // The pattern spans several neighbouring pairs, so it checks their order as well as their
    // presence. The comma joining the two names is escaped as %2C and does not split the value.
    EXPECT_NE(with_dynamic.str().find("&amount=7&dynamicSlippage=true&maxAccounts=54&excludeDexes=a%2Cb"),
              std::string::npos)
        << with_dynamic.str();
    // The dynamic option is cleared before the fixed one is set, so this query carries one kind of
    // slippage. slippageBps then stands where dynamicSlippage stood, between amount and
    // maxAccounts.
    request.dynamic_slippage.reset();
    request.slippage_bps = 30;
    common::helpers::serde_helpers::FormQuery with_fixed;
    append_query(request, with_fixed);
    EXPECT_NE(with_fixed.str().find("&amount=7&slippageBps=30&maxAccounts=54&"), std::string::npos) << with_fixed.str();
    EXPECT_EQ(with_fixed.str().find("dynamicSlippage"), std::string::npos);
}

TEST(ZorvexQuoteResponse, CanonicalReplyEchoesByteForByte) {
    auto quote = read_quote_response(kCanonicalQuote);
    ASSERT_TRUE(quote) << quote.error().message;
    EXPECT_EQ(quote->in_amount, 1000000u);
    EXPECT_EQ(quote->slippage_bps, 50);
    // The trailing zeros survive because the value is kept as a decimal with its scale. As a
    // double it would come back as 0.01 and the echo would differ.
    EXPECT_EQ(quote->price_impact_pct.to_string(), "0.0100");
    ASSERT_TRUE(quote->platform_fee);
    // The amount travels as a string and is read as an integer. A double could not hold
    // 18446744073709551615 exactly.
    EXPECT_EQ(quote->platform_fee->amount, UINT64_MAX);
    ASSERT_EQ(quote->route_plan.size(), 1u);
    EXPECT_EQ(quote->route_plan[0].swap_info.fee_amount, 25u);
    // The echo equals the input only because the constant has its keys in the writer's order and
    // sets each optional value. The next test shows what happens to a reply without these
    // properties.
    EXPECT_EQ(json::dump(to_json(*quote)), kCanonicalQuote);
}

TEST(ZorvexQuoteResponse, MinimalReplyReadsWithDefaultsAndEchoesTheWriterForm) {
    auto quote = read_quote_response(kMinimalQuote);
    ASSERT_TRUE(quote) << quote.error().message;
    EXPECT_EQ(quote->swap_mode, SwapMode::ExactOut);
    // Keys missing from the reply fall back to zero or to an unset option. computedAutoSlippage
    // and feeAmount are present but null, which reads the same as absent.
    EXPECT_EQ(quote->context_slot, 0u);
    EXPECT_EQ(quote->time_taken, 0.0);
    EXPECT_FALSE(quote->computed_auto_slippage || quote->uses_quote_minimizing_slippage || quote->platform_fee);
    EXPECT_FALSE(quote->route_plan[0].swap_info.fee_amount || quote->route_plan[0].swap_info.fee_mint);
    // The echo follows the writer's rules, not the input: keys come in declaration order,
    // futureKey is gone, and the numeric price impact becomes a string. Unset slippage details and
    // fee members are left out, while an unset platformFee is written as null. The defaulted
    // contextSlot and timeTaken appear as 0 and 0.0.
    EXPECT_EQ(json::dump(to_json(*quote)),
              std::string(R"({"inputMint":")") + std::string(kSol) + R"(","inAmount":"1","outputMint":")" +
                  std::string(kUsdc) +
                  R"(","outAmount":"2","otherAmountThreshold":"3","swapMode":"ExactOut","slippageBps":0,)"
                  R"("platformFee":null,"priceImpactPct":"0.5","routePlan":[{"swapInfo":{"ammKey":")" +
                  std::string(kSystem) + R"(","label":"L","inputMint":")" + std::string(kSol) + R"(","outputMint":")" +
                  std::string(kUsdc) + R"(","inAmount":"1","outAmount":"2"},"percent":100}],"contextSlot":0,"timeTaken":0.0})");
}

TEST(ZorvexQuoteResponse, PriceImpactAsNumberOrStringGivesTheSameDecimal) {
    auto as_number = read_quote_response(kMinimalQuote);
    auto as_string = read_quote_response(replace(kMinimalQuote, R"("priceImpactPct":0.5)", R"("priceImpactPct":"0.5")"));
    // The exponent form has digit 5 and scale 1, which is the same decimal as 0.5.
    auto as_exponent = read_quote_response(replace(kMinimalQuote, R"("priceImpactPct":0.5)", R"("priceImpactPct":5e-1)"));
    ASSERT_TRUE(as_number && as_string && as_exponent);
    EXPECT_EQ(as_number->price_impact_pct, as_string->price_impact_pct);
    EXPECT_EQ(as_exponent->price_impact_pct, as_string->price_impact_pct);
}

TEST(ZorvexQuoteResponse, ArrayFormOfFourteenValues) {
    auto object = read_quote_response(kCanonicalQuote);
    ASSERT_TRUE(object);
    // The same values, positionally.
    json::Value values = json::Value::array();
    const auto parsed = json::parse(kCanonicalQuote);
    ASSERT_TRUE(parsed);
    // Iteration follows the order of the keys in the text, because the parsed value keeps it. The
    // canonical reply lists them in declaration order, so pushing the values one after another
    // gives the positional form. Nested records such as platformFee stay objects inside the array.
    for (const auto& [key, value] : parsed->items()) values.push_back(value);
    auto positional = read_quote_response(json::dump(values));
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(*positional, *object);
    // The removed value is timeTaken, which has a default when its key is missing from an object.
    // The array form makes no such allowance and asks for all 14 values.
    values.erase(values.size() - 1);
    EXPECT_TRUE(read_quote_response(json::dump(values))
                    .error()
                    .message.starts_with("invalid length 13, expected struct ZorvexQuoteResponse with 14 elements"));
}

TEST(ZorvexQuoteResponse, RefusesBadReplies) {
    struct Case {
        std::string body;
        std::string error_prefix;
    };
    // Limits are tested one step outside: 256 for a u8 and 65536 for a u16. The pattern for
    // inAmount includes futureKey because swapInfo holds an equal inAmount earlier in the text,
    // and replace would change that one. An explicit null for contextSlot is refused although
    // leaving the key out is fine. In the case with feeBps 256 swapMode is missing too, but the
    // bad value is met first, before the end of the object reveals the missing key.
    const std::vector<Case> cases = {
        {replace(kMinimalQuote, R"("swapMode":"ExactOut")", R"("swapMode":"exactIn")"),
         "unknown variant `exactIn`, expected `ExactIn` or `ExactOut`"},
        {replace(kMinimalQuote, R"("percent":100)", R"("percent":256)"), "invalid value: integer `256`, expected u8"},
        {replace(kMinimalQuote, R"("slippageBps":0)", R"("slippageBps":65536)"), "invalid value: integer `65536`, expected u16"},
        {replace(kMinimalQuote, R"("slippageBps":0)", R"("slippageBps":0,"slippageBps":0)"), "duplicate field `slippageBps`"},
        {replace(kMinimalQuote, R"("inAmount":"1","futureKey")", R"("inAmount":1,"futureKey")"),
         "invalid type: integer `1`, expected a string"},
        {replace(kMinimalQuote, R"("otherAmountThreshold":"3",)", ""), "missing field `otherAmountThreshold`"},
        {replace(kMinimalQuote, R"("priceImpactPct":0.5,)", ""), "missing field `priceImpactPct`"},
        {replace(kMinimalQuote, R"("priceImpactPct":0.5)", R"("priceImpactPct":"abc")"), "invalid decimal"},
        {replace(kMinimalQuote, R"("priceImpactPct":0.5)", R"("priceImpactPct":0.5,"contextSlot":null)"),
         "invalid type: null, expected u64"},
        {replace(kMinimalQuote, R"("inAmount":"1","outAmount":"2","feeAmount":null)",
                 R"("inAmount":"1","outAmount":"2","feeAmount":"")"),
         "Parse error: "},
        {replace(kMinimalQuote, R"("label":"L",)", ""), "missing field `label`"},
        {replace(kMinimalQuote, "\"swapMode\":\"ExactOut\",", "\"platformFee\":{\"amount\":\"1\",\"feeBps\":256},"),
         "invalid value: integer `256`, expected u8"},
        {"[]", "invalid length 0, expected struct ZorvexQuoteResponse with 14 elements"},
        {"true", "invalid type: boolean `true`, expected struct ZorvexQuoteResponse"},
        {kMinimalQuote + "{}", "syntax error"},
    };
    for (const auto& c : cases) {
        auto r = read_quote_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.body << "\n  got: " << r.error().message;
        // Errors raised while converting a value, such as a bad decimal or address, must carry a
        // position too, not just those from the parser.
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    // A variant without a payload may also be given as an object with one key and a null value.
    EXPECT_TRUE(read_quote_response(replace(kMinimalQuote, R"("swapMode":"ExactOut")", R"("swapMode":{"ExactIn":null})")));
}

TEST(ZorvexSwapRequest, QuoteThenFlattenedConfigWithNullsForAbsentOptions) {
    ZorvexSwapRequest request;
    request.user_public_key = *common::helpers::serde_helpers::parse_address_text(kUsdc);
    // The results are dereferenced without a check, which relies on the constants being valid. The
    // minimal quote is asserted to read in its own test above.
    request.quote_response = *read_quote_response(kMinimalQuote);
    request.config.dynamic_compute_unit_limit = true;
    request.config.skip_user_accounts_rpc_calls = true;
    request.config.destination_token_account = *common::helpers::serde_helpers::parse_address_text(kSol);
    // The bounds are written as one nested object in which the unset lower bound shows as null, so
    // the key minBps does not vanish.
    request.config.dynamic_slippage = zorvex_swap_api_client::transaction_config::DynamicSlippageBounds{std::nullopt, 50};
    // The quote part is produced by the writer tested earlier, so this test concerns only how the
    // request is put together around it.
    const std::string quote = json::dump(to_json(request.quote_response));
    // The config has no key of its own: its 17 members follow quoteResponse at the top level. Here
    // unset options are written as null, unlike the optional members of a quote that its echo
    // leaves out. Addresses appear as base58 text, and the flags left alone show their default of
    // false.
    EXPECT_EQ(write_json(request),
              R"({"userPublicKey":")" + std::string(kUsdc) + R"(","quoteResponse":)" + quote +
                  R"(,"wrapAndUnwrapSol":false,"allowOptimizedWrappedSolTokenAccount":false,"feeAccount":null,)"
                  R"("destinationTokenAccount":")" + std::string(kSol) +
                  R"(","trackingAccount":null,"computeUnitPriceMicroLamports":null,"prioritizationFeeLamports":null,)"
                  R"("dynamicComputeUnitLimit":true,"asLegacyTransaction":false,"useSharedAccounts":null,)"
                  R"("useTokenLedger":false,"skipUserAccountsRpcCalls":true,"keyedUiAccounts":null,)"
                  R"("programAuthorityId":null,"dynamicSlippage":{"minBps":null,"maxBps":50},)"
                  R"("blockhashSlotsToExpiry":null,"correctLastValidBlockHeight":false})");
}

TEST(TransactionConfig, PriorityFeeAndComputeUnitPriceForms) {
    using namespace zorvex_swap_api_client::transaction_config;
    // Three shapes occur. An alternative with named data becomes an object with a single key, a
    // plain lamports fee is the bare number, and the automatic and disabled choices are bare
    // strings. The double braces build the inner alternative first and then the setting around it.
    const std::vector<std::pair<PriorityFeeSetting, std::string>> fees = {
        {{AutoMultiplierFee{3}}, R"({"autoMultiplier":3})"},
        {{JitoTipLamportsFee{1000}}, R"({"jitoTipLamports":1000})"},
        {{PriorityLevelWithMaxLamportsFee{PriorityLevel::VeryHigh, 5, true}},
         R"({"priorityLevelWithMaxLamports":{"priorityLevel":"veryHigh","maxLamports":5,"global":true}})"},
        {{AutoFee{}}, R"("auto")"},
        {{LamportsFee{77}}, "77"},
        {{DisabledFee{}}, R"("disabled")"},
    };
    for (const auto& [fee, text] : fees) EXPECT_EQ(json::dump(to_json(fee)), text);

    TransactionConfig config;
    config.compute_unit_price_micro_lamports = ComputeUnitPriceMicroLamports{std::uint64_t{9}};
    config.use_shared_accounts = true;
    config.program_authority_id = 255;
    // append_json adds members to an object that already exists, which is how the config can be
    // flattened into a request. The caller has to supply the object.
    json::Value object = json::Value::object();
    append_json(config, object);
    EXPECT_EQ(object["computeUnitPriceMicroLamports"], 9);
    EXPECT_EQ(object["useSharedAccounts"], true);
    EXPECT_EQ(object["programAuthorityId"], 255);
    // An automatic price is expected to read as null, the same as an unset price in the request
    // test above; an explicit price such as 9 is written as a number.
    config.compute_unit_price_micro_lamports = ComputeUnitPriceMicroLamports{AutoComputeUnitPrice{}};
    // A fresh object is needed so that the price of 9 from the first pass cannot remain under the
    // same key.
    object = json::Value::object();
    append_json(config, object);
    EXPECT_TRUE(object["computeUnitPriceMicroLamports"].is_null());
    EXPECT_EQ(object.size(), 17u);
}

// ---- swap-instructions reply --------------------------------------------------------------------

std::string instruction(std::string_view program, std::string_view data) {
    // The two accounts have opposite flags, so a reader that swaps isSigner and isWritable, or the
    // order of the accounts, is caught.
    return std::string(R"({"programId":")") + std::string(program) + R"(","accounts":[{"pubkey":")" +
           std::string(kUsdc) + R"(","isSigner":false,"isWritable":true},{"pubkey":")" + std::string(kSol) +
           R"(","isSigner":true,"isWritable":false}],"data":")" + std::string(data) + R"("})";
}

// The setup and swap instructions differ in program and data, so mixing them up would show. The
// optional records are left out, and the unknown key at the end doubles as the place where later
// cases insert their own members.
const std::string kMinimalInstructions =
    R"({"computeBudgetInstructions":[],"setupInstructions":[)" + instruction(kSystem, "AQID") +
    R"(],"swapInstruction":)" + instruction(kUsdc, "") +
    R"(,"otherInstructions":[],"addressLookupTableAddresses":[")" + std::string(kSol) +
    R"("],"prioritizationFeeLamports":5000,"computeUnitLimit":1400000,"unknown":[{"a":1}]})";

TEST(SwapInstructionsResponse, MinimalReplyReadsAndConverts) {
    auto internal = read_swap_instructions_response(kMinimalInstructions);
    ASSERT_TRUE(internal) << internal.error().message;
    EXPECT_FALSE(internal->token_ledger_instruction || internal->cleanup_instruction ||
                 internal->prioritization_type || internal->dynamic_slippage_report || internal->simulation_error);
    // The converted response takes over the contents of the first record, so internal must not be
    // read after this.
    const auto response = SwapInstructionsResponse::from(std::move(*internal));
    ASSERT_EQ(response.setup_instructions.size(), 1u);
    // Four base64 characters carry 24 bits, so AQID decodes to the three bytes 1, 2 and 3. An
    // empty data string is valid as well and gives no bytes.
    EXPECT_EQ(response.setup_instructions[0].data, (platform::Bytes{1, 2, 3}));
    EXPECT_TRUE(response.swap_instruction.data.empty());
    ASSERT_EQ(response.swap_instruction.accounts.size(), 2u);
    EXPECT_EQ(common::helpers::serde_helpers::address_text(response.swap_instruction.accounts[0].pubkey), kUsdc);
    EXPECT_TRUE(response.swap_instruction.accounts[0].is_writable);
    EXPECT_FALSE(response.swap_instruction.accounts[0].is_signer);
    EXPECT_TRUE(response.swap_instruction.accounts[1].is_signer);
    EXPECT_EQ(common::helpers::serde_helpers::address_text(response.swap_instruction.program_id), kUsdc);
    EXPECT_EQ(response.address_lookup_table_addresses.size(), 1u);
    EXPECT_EQ(response.prioritization_fee_lamports, 5000u);
    EXPECT_EQ(response.compute_unit_limit, 1400000u);
}

TEST(SwapInstructionsResponse, OptionalRecordsAndVariants) {
    const auto with = [](std::string_view extra) {
        // The new members go in front of the unknown key, and the comma is added here, so extra
        // must not end in one. Several members can be passed at once if they are separated by
        // commas.
        return replace(kMinimalInstructions, R"("unknown")", std::string(extra) + R"(,"unknown")");
    };
    auto budget = read_swap_instructions_response(with(R"("prioritizationType":{"computeBudget":{"microLamports":10}})"));
    ASSERT_TRUE(budget) << budget.error().message;
    // The second member of this variant is absent from the object and reads as unset.
    EXPECT_EQ(budget->prioritization_type,
              (PrioritizationType{PrioritizationType::ComputeBudget{10, std::nullopt}}));
    // The payload of a variant also has an array form, in which the lone value 7 is taken by
    // position.
    auto jito = read_swap_instructions_response(with(R"("prioritizationType":{"jito":[7]})"));
    ASSERT_TRUE(jito) << jito.error().message;
    EXPECT_EQ(jito->prioritization_type, (PrioritizationType{PrioritizationType::Jito{7}}));
    // The simulated slippage can be negative, so -3 has to survive. The amplification ratio is a
    // decimal in a string and keeps its trailing zero. A null tokenLedgerInstruction is accepted
    // like a missing one.
    auto report = read_swap_instructions_response(
        with(R"("dynamicSlippageReport":{"slippageBps":12,"simulatedIncurredSlippageBps":-3,"amplificationRatio":"1.50"},)"
             R"("simulationError":{"errorCode":"E","error":"boom"},"tokenLedgerInstruction":null)"));
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->dynamic_slippage_report->simulated_incurred_slippage_bps, -3);
    EXPECT_EQ(report->dynamic_slippage_report->amplification_ratio->to_string(), "1.50");
    EXPECT_EQ(report->simulation_error->error, "boom");

    struct Case {
        std::string body;
        std::string error_prefix;
    };
    // Both variants need a payload, so the bare string "jito" is refused although its name is
    // known. The array form of computeBudget wants both values, even though the object form may
    // leave one out. 4294967296 is 2 to the power of 32, one more than a u32 can hold. AQI is
    // refused because it has three characters where base64 needs a group of four, and 0 is not
    // accepted as a boolean.
    const std::vector<Case> cases = {
        {with(R"("prioritizationType":"jito")"), "invalid type: unit variant, expected enum PrioritizationType"},
        {with(R"("prioritizationType":{"other":{}})"), "unknown variant `other`, expected `jito` or `computeBudget`"},
        {with(R"("prioritizationType":{"jito":{}})"), "missing field `lamports`"},
        {with(R"("prioritizationType":{"jito":[]})"), "invalid length 0, expected struct variant PrioritizationType::Jito with 1 element"},
        {with(R"("prioritizationType":{"computeBudget":[]})"),
         "invalid length 0, expected struct variant PrioritizationType::ComputeBudget with 2 elements"},
        {with(R"("simulationError":{"errorCode":"E"})"), "missing field `error`"},
        {replace(kMinimalInstructions, R"("computeUnitLimit":1400000)", R"("computeUnitLimit":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {replace(kMinimalInstructions, R"(,"computeUnitLimit":1400000)", ""), "missing field `computeUnitLimit`"},
        {replace(kMinimalInstructions, R"("prioritizationFeeLamports":5000,)", ""), "missing field `prioritizationFeeLamports`"},
        {replace(kMinimalInstructions, R"("prioritizationFeeLamports":5000)", R"("prioritizationFeeLamports":-1)"),
         "invalid value: integer `-1`, expected u64"},
        {replace(kMinimalInstructions, R"("data":"AQID")", R"("data":"AQI")"), "base64 decoding error: "},
        {replace(kMinimalInstructions, R"("isSigner":false)", R"("isSigner":0)"), "invalid type: integer `0`, expected a boolean"},
        {replace(kMinimalInstructions, "[\"" + std::string(kSol) + "\"]", R"(["abc"])"), "Parse error: "},
    };
    for (const auto& c : cases) {
        auto r = read_swap_instructions_response(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << c.body << "\n  got: " << r.error().message;
    }
    // The list may be empty, but its key is required. The pattern includes the closing bracket and
    // comma, so what remains is still valid JSON and the error is about the missing key.
    auto no_tables = read_swap_instructions_response(
        replace(kMinimalInstructions, std::string(R"("addressLookupTableAddresses":[")") + std::string(kSol) + "\"],", ""));
    ASSERT_FALSE(no_tables);
    EXPECT_TRUE(no_tables.error().message.starts_with("missing field `addressLookupTableAddresses`"));
}

TEST(ClientError, DisplayAndDiagnosticForms) {
    // The display text joins the status number, its standard phrase and the body. A failed request
    // wraps no other error, so source is null.
    const auto not_found = ClientError::request_failed(404, "abc");
    EXPECT_EQ(not_found.display(), "Request failed with status 404 Not Found: abc");
    EXPECT_EQ(not_found.source(), nullptr);
    EXPECT_NE(not_found.debug().find("RequestFailed"), std::string::npos);
    // 599 has no registered phrase, so a placeholder takes its place and the number is still
    // shown.
    EXPECT_EQ(ClientError::request_failed(599, "x").display(), "Request failed with status 599 <unknown status code>: x");
    // The wrapped error appears in the display text after a fixed prefix and stays reachable
    // through source.
    const auto bad = ClientError::deserialization_error(platform::Error("missing field `inAmount` at line 1 column 2", platform::ErrorCode::internal));
    EXPECT_EQ(bad.display(), "Failed to deserialize response: missing field `inAmount` at line 1 column 2");
    ASSERT_NE(bad.source(), nullptr);
    EXPECT_NE(bad.debug().find("DeserializationError"), std::string::npos);
    // The code comes from the kind of client error, not from the wrapped one, which was created as
    // internal. Callers can therefore tell an unreadable reply from other failures.
    EXPECT_EQ(bad.to_error().code, platform::ErrorCode::undecodable_reply);
}

}  // namespace

/*
 * Feeds arbitrary text or bytes to the program's request readers, service clients and binary
 * decoders, and turns each run into one string: empty, an error text, or a text starting with
 * kBroken when an invariant failed. readers() pairs names with these functions, find_reader()
 * looks one up, and judge() decides whether the string is a problem; judge_time() does the same
 * for CPU time. Clients get their input through answering(), an HTTP client that returns it as the
 * body of each reply. The fixture holds the valid values they are driven with, built once and
 * shared by the runs.
 */
#include "tests/hostile_input/readers.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/amqp.hpp"
#include "common/clients/amqp_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "common/shared_structs/bridge_program_pda.hpp"
#include "common/shared_structs/quote.hpp"
#include "common/transaction_execution_struct.hpp"
#include "onchain/request_accounts.hpp"
#include "platform/codec.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "quillon/background/jito_floor_and_solana_blockhash_poller.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "solana/keeper_signer.hpp"
#include "solana/keypair.hpp"
#include "solana/lookup_table.hpp"
#include "solana/message.hpp"
#include "solana/programs.hpp"
#include "solana/pubkey.hpp"
#include "solana/rpc_client.hpp"
#include "solana/token_mint.hpp"
#include "solana/transaction.hpp"
#include "solana/zstd.hpp"

namespace hostile_input {

namespace {

namespace ter = common::transaction_execution_struct;
namespace quote = common::shared_structs::quote;
namespace events = common::shared_structs::checkpoint_event_struct;
using common::clients::HalvoraStrategyServicesHelper;

// Success gives an empty string, so callers can add each result to a Longest without checking it
// first.
template <class T>
std::string error_of(const platform::Result<T>& r) {
    return r ? std::string() : r.error().message;
}

// The longest of the error texts a target's calls gave: each is bounded on its own.
class Longest {
public:
    // Keeps one text instead of joining them: several texts, each within its bound, could together
    // pass the limit in judge(). An empty text replaces nothing.
    Longest& operator+=(std::string text) {
        if (text.size() > longest_.size()) longest_ = std::move(text);
        return *this;
    }
    // Implicit on purpose of use: it lets readers end with "return errors" although they return
    // std::string.
    operator std::string() const { return longest_; }

private:
    std::string longest_;
};

// Readers return this at once and do not add it to a Longest, where a longer ordinary error would
// hide it.
std::string broken(std::string_view what) { return std::string(kBroken) + std::string(what); }

// An HTTP client whose every request is answered with status 200 and `body`.
platform::HttpClient answering(const std::string& body) {
    // The body is captured by value, so the client stays usable after the caller's string is gone.
    return platform::HttpClient([body](const platform::HttpRequest&) -> platform::Result<platform::HttpResponse> {
        platform::HttpResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = body;
        return response;
    });
}

// Pauses of retry loops are skipped: the input answers every attempt the same way.
bool no_pause(std::chrono::nanoseconds, std::stop_token stop) { return !stop.stop_requested(); }

// ---- fixed values the clients are driven with

struct Fixture {
    solana::Keypair keeper;
    solana::VersionedTransaction transaction;  // one aggregator instruction, signed by the keeper
    onchain::SwapRequest swap_request;
    quote::ZorvexQuoteResponse quote;
};

Fixture make_fixture() {
    // A fixed seed gives the same keeper key in every run, so an input that fails once meets the
    // same key again.
    const platform::Bytes seed(32, 7);
    auto keeper = solana::Keypair::from_seed(seed);
    const solana::Instruction instruction{
        quillon::clients::kAggregatorProgramId,
        {solana::AccountMeta::writable(keeper->pubkey(), true), solana::AccountMeta::readonly(solana::kTokenProgramId)},
        {1, 2, 3}};
    // No lookup tables and a default blockhash are enough: the transaction has to be signed and
    // serialized, and the replies to it come from the input.
    auto message = solana::compile_v0_message(keeper->pubkey(), std::span(&instruction, 1), {}, solana::Hash{});
    auto transaction = solana::VersionedTransaction::sign(std::move(*message), *keeper);

    onchain::SwapRequest swap;
    swap.valid_till = 4'000'000'000;
    swap.amount.bytes[0] = 0x40;
    const std::string_view mint = "So11111111111111111111111111111111111111112";
    // Copies the base58 characters themselves, not the 32-byte key they encode, so the field needs
    // room for all 43.
    std::copy(mint.begin(), mint.end(), swap.token_mint.begin());

    auto quote = quote::read_quote_response(std::string_view(
        R"({"inputMint":"So11111111111111111111111111111111111111112","inAmount":"1000000",)"
        R"("outputMint":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","outAmount":"150000",)"
        R"("otherAmountThreshold":"149250","swapMode":"ExactIn","slippageBps":50,"priceImpactPct":"0.01",)"
        R"("routePlan":[],"contextSlot":123,"timeTaken":0.012})"));
    if (!keeper || !transaction || !quote) std::abort();  // the fixture itself is wrong
    return Fixture{std::move(*keeper), std::move(*transaction), swap, std::move(*quote)};
}

const Fixture& fixture() {
    // Built on the first call and kept, so the signing and parsing are not repeated for each
    // input. It is const because the runs share it; readers copy what they need to hand over.
    static const Fixture value = make_fixture();
    return value;
}

// ---- intake

std::string intake(const std::string& body) {
    auto request = ter::read_transaction_execution_request(body);
    if (!request) return request.error().message;
    // A request read and written again must read back to the same text.
    const auto written = ter::write_json(*request);
    // The two written forms are compared, not the input with its copy: the input may differ in
    // spacing or field order and still be valid.
    auto again = ter::read_transaction_execution_request(written);
    if (!again) return broken("a written request does not read back: " + again.error().message);
    if (ter::write_json(*again) != written) return broken("a written request changed on its way back");
    // Optional part of the request. The result is dropped, since an error here is an acceptable
    // outcome; the call is made to see that it ends normally.
    if (request->deserialized_execution_data) {
        (void)common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(
            *request->deserialized_execution_data);
    }
    return {};
}

// ---- service replies, through the clients

std::string signature_service(const std::string& body) {
    const HalvoraStrategyServicesHelper helper("http://127.0.0.1:1", HalvoraStrategyServicesHelper::kDefaultTimeout,
                                               answering(body));
    // One body serves as the reply to both requests. Each extraction step runs only if its reply
    // was accepted, so an input has to pass the first reader to reach the second.
    Longest errors;
    auto signature = helper.get_signature(HalvoraStrategyServicesHelper::create_swap_signature_query_param("Req1"));
    errors += error_of(signature);
    if (signature) errors += error_of(HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(*signature));
    auto root = helper.get_merkle_root();
    errors += error_of(root);
    if (root) errors += error_of(HalvoraStrategyServicesHelper::extract_merkle_root_signature_arguments_from_response(*root));
    // The tree the helper read, written again, must read back the same.
    if (auto tree = platform::json::parse(body)) {
        const auto written = platform::json::dump(*tree);
        auto again = platform::json::parse(written);
        // Text that is not JSON skips this check; text that parsed once has to parse again and
        // give the same dump.
        if (!again || platform::json::dump(*again) != written) return broken("a tree written again does not read back the same");
    }
    return errors;
}

quillon::clients::SolanaRpcClientOptions rpc_options(const std::string& body) {
    quillon::clients::SolanaRpcClientOptions options;
    options.rpc_url = "http://127.0.0.1:1/rpc";
    options.lookup_tables = quillon::LookupTableAddresses::parse(solana::kSystemProgramId.to_base58());
    // The clocks are the real ones and only the pause is replaced, so retries follow each other
    // without waiting.
    options.time = platform::TimeSource(&platform::now_ms, &platform::MonotonicClock::now, &no_pause);
    options.http = answering(body);
    return options;
}

std::string solana_rpc(const std::string& body) {
    const auto& fix = fixture();
    const solana::RpcClient rpc("http://127.0.0.1:1/rpc", solana::Commitment::finalized,
                                solana::RpcClient::kDefaultTimeout, answering(body));
    // Every call below gets the same body, so an input gets furthest in the calls whose reply
    // shape it matches. A refusal by one call does not stop the others.
    Longest errors;
    auto account = rpc.get_account_info(solana::kTokenProgramId);
    errors += error_of(account);
    errors += error_of(rpc.get_latest_blockhash());
    auto simulation = rpc.simulate_transaction(fix.transaction, {});
    errors += error_of(simulation);
    // A simulation can be read without error and still report a failed transaction; that text
    // comes from the input too and is held to the same bound.
    if (simulation && simulation->err) errors += simulation->err->to_string();
    const solana::Signature signatures[] = {fix.transaction.signatures[0]};
    auto statuses = rpc.get_signature_statuses(signatures);
    errors += error_of(statuses);
    if (statuses) {
        for (const auto& status : *statuses) {
            // An entry may be empty, so it is tested before use. The commitment answer itself is
            // dropped.
            if (status) (void)status->satisfies_commitment(solana::Commitment::confirmed);
            if (status && status->err) errors += status->err->to_string();
        }
    }
    errors += error_of(rpc.send_transaction(fix.transaction, {}));
    // A node's error status quotes the body.
    platform::HttpResponse failed;
    failed.status = 503;
    failed.body = body;
    errors += error_of(solana::read_rpc_reply("getAccountInfo", failed));

    // The service's chain reads on top: decoders of the bank state, mints and lookup tables.
    auto chain = quillon::clients::SolanaRpcClient::create(rpc_options(body));
    // The settings do not depend on the input, so a refusal here is reported as broken and not as
    // an ordinary error text.
    if (!chain) return broken("the chain client refused its fixed settings: " + chain.error().message);
    (void)chain->get_merkle_root_state_epoch();
    // The program ids only serve as addresses to ask for; what the accounts hold is decoded from
    // the input.
    errors += error_of(chain->token_has_transfer_fee_extension(solana::kTokenProgramId));
    errors += error_of(chain->get_solana_token_mint_program(solana::kTokenProgramId));
    errors += error_of(chain->get_address_lookup_table_accounts({solana::kSystemProgramId}));
    return errors;
}

// The block engines and the bundle simulation on the main RPC node: a whole Jito landing driven
// by the input, then the tip-account fetch.
std::string block_engine(const std::string& body) {
    const auto& fix = fixture();
    auto chain = quillon::clients::SolanaRpcClient::create(rpc_options(body));
    // Nothing listens on port 1: the completion message's publication fails at once.
    auto connection = common::amqp::AmqpConnection::create("amqp://u:p@127.0.0.1:1/%2f", "completion", std::nullopt);
    if (!chain || !connection) return broken("the sending client's parts refused their fixed settings");

    quillon::clients::TransactionSendingClientOptions options;
    options.jito_rpcs = {"http://127.0.0.1:1"};
    options.tx_rpcs = {"http://127.0.0.1:1"};
    options.lookup_tables = quillon::LookupTableAddresses::parse(solana::kSystemProgramId.to_base58());
    options.jito_api_key = "key";
    options.timings.bundle_status_checks = 3;
    options.timings.bundle_status_pause = std::chrono::milliseconds(0);
    options.timings.jito_submission_limit = std::chrono::milliseconds(1000);
    // The confirmation wait runs on a clock that moves a second per pause: three polls in all.
    // Every pause of the client ends at once; fan-out sends pause on their own threads.
    struct SteppingClock {
        // Guards the time, which is read by the clock function and moved by the pause function,
        // possibly on different threads.
        std::mutex mutex;
        platform::MonotonicClock::time_point now{};
    };
    // Shared ownership, because both functions below need the same clock and are moved into the
    // client with the options.
    auto clock = std::make_shared<SteppingClock>();
    options.timings.confirmation_limit = std::chrono::milliseconds(3000);
    options.time = platform::TimeSource(
        &platform::now_ms,
        [clock] {
            std::lock_guard lock(clock->mutex);
            return clock->now;
        },
        [clock](std::chrono::nanoseconds, std::stop_token stop) {
            std::lock_guard lock(clock->mutex);
            clock->now += std::chrono::seconds(1);
            // Same contract as no_pause: false tells the waiting loop that a stop was requested.
            return !stop.stop_requested();
        });
    options.http = answering(body);
    // events_rx is not read, but holding it keeps the receiving end alive while the client runs.
    // The variable events shares its name with the namespace alias; a lookup before "::" ignores
    // variables, so events::GenericOtelEventPayload below still finds the namespace.
    auto [events, events_rx] = platform::Channel<std::vector<events::GenericOtelEventPayload>>::create();
    // Takes over options, chain and connection; none of them may be used after this call.
    auto sending = quillon::clients::TransactionSendingClient::create(
        std::move(options), std::move(*chain), events,
        std::make_shared<common::clients::AmqpPublisher>(
            common::clients::AmqpPublisher::on_declared_exchange(std::move(*connection))));
    if (!sending) return broken("the sending client refused its fixed settings: " + sending.error().message);

    Longest errors;
    errors += error_of(sending->simulate_jito_bundle({"AQ=="}));
    events::GenericOtelEventPayload step;
    step.parent_span_id = "span";
    common::shared_struct::PollerMessage poller;
    // The hash is the signature of the very transaction sent below, so the poller message and the
    // landing speak of the same one.
    poller.transaction_hash = fix.transaction.signatures[0].to_base58();
    auto landing = sending->send_solana_tx_with_jito_only({fix.transaction}, step, {}, poller);
    errors += error_of(landing);

    // The tip-account fetch repeats until it reads a list; the first answer ends it here.
    std::stop_source stop;
    // The stop is requested before the reply is handed back, so the first answer is still read,
    // and the loop finds the stop when it would try again. stop is captured by reference and has
    // to outlive this client.
    const platform::HttpClient once([&stop, inner = answering(body)](const platform::HttpRequest& request) {
        stop.request_stop();
        return inner.send(request);
    });
    errors += error_of(quillon::clients::TransactionCraftingClient::get_all_jito_tip_accounts(
        "http://127.0.0.1:1", std::chrono::milliseconds(0), stop.get_token(), once));
    return errors;
}

std::string aggregator(const std::string& body) {
    const auto& fix = fixture();
    common::clients::ZorvexQuoteClientOptions options;
    options.quote_url = "http://127.0.0.1:1";
    options.internal_key = "internal";
    options.max_accounts = 20;
    options.keeper = solana::KeeperSigner::from_keypair(fix.keeper);
    options.http = answering(body);
    const auto client = common::clients::ZorvexQuoteClient::create(std::move(options));
    Longest errors;
    errors += error_of(client.get_solana_quote_for_strategy_service(fix.swap_request, 50, 300, false, 0));
    // The two calls differ only in the flag, so both of its settings meet the input.
    errors += error_of(client.get_solana_swap_instructions(fix.quote, fix.swap_request, false, solana::kTokenProgramId));
    errors += error_of(client.get_solana_swap_instructions(fix.quote, fix.swap_request, true, solana::kTokenProgramId));
    // An error reply's body is quoted as text in the charset the reply names.
    for (const char* charset : {"utf-8", "utf-16le", "utf-16be", "iso-8859-1"}) {
        platform::HttpResponse reply;
        reply.status = 500;
        reply.headers = {{"Content-Type", std::string("text/plain; charset=") + charset}};
        reply.body = body;
        if (auto checked = common::clients::check_is_success(reply); !checked) errors += checked.error().display();
    }
    return errors;
}

std::string tip_floor(const std::string& body) {
    // Starts at 123, below the cap handed over in the next call. Whatever the body says, the value
    // afterwards may be at most 1000000; the cap itself passes, and so does an unchanged 123.
    std::atomic<std::uint64_t> floor{123};
    quillon::background::refresh_jito_floor(answering(body), "http://127.0.0.1:1/jito-floor", floor, 1'000'000);
    if (floor.load() > 1'000'000) return broken("the tip floor passed its cap");
    return {};
}

// ---- binary decoders

std::string transaction(const std::string& bytes) {
    const auto wire = platform::as_bytes(bytes);
    Longest errors;
    // The message reader gets the same bytes from the start, although in a transaction the
    // signatures come first; refusing them is an ordinary outcome.
    errors += error_of(solana::deserialize_message(wire));
    auto tx = solana::VersionedTransaction::deserialize(wire);
    if (!tx) return errors += tx.error().message;
    // A transaction read and written again must read back the same.
    auto again = solana::VersionedTransaction::deserialize(tx->serialize());
    if (!again || !(*again == *tx)) return broken("a written transaction does not read back the same");
    // wire_size() has to agree with the length serialize() really gives, or callers that check a
    // size before sending would go by a wrong number.
    if (tx->wire_size() != tx->serialize().size()) return broken("wire size differs from the written size");
    (void)tx->verify_signatures();
    return errors += error_of(solana::decompile_message(tx->message, {}));
}

std::string accounts(const std::string& bytes) {
    const auto data = platform::as_bytes(bytes);
    // Each decoder gets the full data whatever the others made of it, so one input tries every
    // account layout.
    Longest errors;
    errors += error_of(onchain::SwapRequest::decode(data));
    // The token address is a second step that can fail after the account itself has decoded.
    if (auto withdrawal = onchain::WithdrawalRequest::decode(data)) {
        errors += error_of(withdrawal->external_token_address_as_string());
    } else {
        errors += withdrawal.error().message;
    }
    errors += error_of(onchain::BridgeDepositRequestAccount::decode(data));
    errors += error_of(solana::decode_address_lookup_table(data));
    errors += error_of(solana::decode_token_mint(data));
    if (auto mint = solana::decode_token_2022_mint(data)) {
        (void)mint->transfer_fee_config();
    } else {
        errors += mint.error().message;
    }
    (void)quillon::clients::decode_merkle_root_state_epoch(data);
    return errors;
}

std::string base58(const std::string& text) {
    Longest errors;
    // The same text is tried as base58 of free length, as a 32-byte key and as a 64-byte
    // signature, so the length checks are reached too.
    errors += error_of(platform::base58_decode(text));
    errors += error_of(solana::Pubkey::from_base58(text));
    errors += error_of(solana::Signature::from_base58(text));
    return errors;
}

std::string zstd(const std::string& bytes) {
    // Only the error text is returned; decompressed output is dropped.
    return error_of(solana::zstd_decompress(platform::as_bytes(bytes), 1u << 20));
}

}  // namespace

const std::vector<NamedReader>& readers() {
    // The initializer runs once, on the first call. The log level it sets is process-wide and is
    // not put back here.
    static const std::vector<NamedReader> all = [] {
        // The clients log every failed reply; a run reads millions of them.
        spdlog::set_level(spdlog::level::off);
        return std::vector<NamedReader>{
            {"intake", intake},         {"signature_service", signature_service},
            {"solana_rpc", solana_rpc}, {"block_engine", block_engine},
            {"aggregator", aggregator}, {"tip_floor", tip_floor},
            {"transaction", transaction}, {"accounts", accounts},
            {"base58", base58},         {"zstd", zstd},
        };
    }();
    return all;
}

const NamedReader* find_reader(std::string_view name) {
    const auto& all = readers();
    const auto it = std::find_if(all.begin(), all.end(), [&](const NamedReader& r) { return r.name == name; });
    // The pointer leads into the static vector, so it stays valid and must not be freed. An
    // unknown name gives null, which callers have to check.
    return it == all.end() ? nullptr : &*it;
}

std::string judge(const std::string& outcome) {
    // Comes before the size check, so that a broken invariant is reported in its own words even
    // when its text is long.
    if (outcome.starts_with(kBroken)) return outcome;
    // Every reader's text quotes a bounded part of its input: a text may hold a quote or two of
    // platform::kMaxQuoted bytes, never the whole of a longer input.
    if (outcome.size() > 4 * platform::kMaxQuoted) return "error text of " + std::to_string(outcome.size()) + " bytes";
    return {};
}

std::string judge_time(std::chrono::nanoseconds cpu) {
    // Exactly one second still passes. This limit is separate from kTimeBound, the looser one
    // within_bounds() uses.
    return cpu > std::chrono::seconds(1) ? "took more than a second" : std::string();
}

}  // namespace hostile_input

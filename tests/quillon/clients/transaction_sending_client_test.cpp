/*
 * Drives the transaction sending client against local fake servers and checks what it sends,
 * returns, logs and reports. The fixture turns lists of fake URLs into settings and a client. A
 * test sets the fakes' answers, makes one or more calls, then reads the requests the fakes
 * recorded, the captured log lines, the steps in the checkpoint channel and the messages at the
 * recording publisher. Answers must be in place before the call that needs them, and reading the
 * steps drains the channel. The last tests need no client and check how simulation failures map to
 * terminal bank errors.
 */
#include "quillon/clients/transaction_sending_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "platform/codec.hpp"
#include "quillon/helpers/diagnostic_event_helper.hpp"
#include "quillon/helpers/terminal_bank_error.hpp"
#include "solana/keypair.hpp"
#include "solana/message.hpp"
#include "solana/programs.hpp"
#include "fakes/recording_publisher.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_network.hpp"
#include "tests/support/log_capture.hpp"
#include "fakes/virtual_pauses.hpp"

namespace {

using namespace std::chrono_literals;
using common::shared_structs::checkpoint_event_struct::EventIntent;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using common::shared_structs::checkpoint_event_struct::MinimalIntentEngineEventAttributes;
using nlohmann::json;
// Expected bodies keep their keys in the order written.
using ordered = nlohmann::ordered_json;
using quillon::clients::BundleLandingOutcome;
using quillon::clients::LatestBlockhashHolder;
using quillon::clients::SendingTimings;
using quillon::clients::TransactionSendingClient;
using fakes::Act;
using fakes::FakeEndpoint;
using fakes::FakeHttpServer;
using fakes::FakeNetwork;
using fakes::FakeReply;
using test_support::LogCapture;
using fakes::RecordedRequest;
using testing::HasSubstr;
using testing::StartsWith;

using Clock = std::chrono::steady_clock;
using EventList = std::vector<GenericOtelEventPayload>;

// Holds characters that have a meaning of their own in a query string, so a client that pasted the
// key in unencoded would fail the `uuid=` comparisons. Its ending, shared with the provider key,
// is letters and digits that percent-encoding leaves alone, so one search finds the raw and the
// encoded form.
constexpr std::string_view kJitoKey = "jito&key=s3cr3t";
constexpr std::string_view kProviderKey = "provider-s3cr3t";
// Goes in through step_payload() and is expected back in expect_step(), which shows that a step
// hangs under the caller's span.
constexpr std::string_view kParentSpan = "job-span-id";
constexpr std::string_view kBundlesPath = "/api/v1/bundles";
// A path of its own, so that a test can script and count status calls apart from submissions on
// the same fake engine.
constexpr std::string_view kStatusesPath = "/api/v1/getBundleStatuses";

// ---- transactions -------------------------------------------------------------------------------

const solana::Keypair& keeper() {
    // Built at the first call and kept for the whole run. The seed is fixed and Ed25519 signing is
    // deterministic, so equal instructions give equal signatures, and two Bundle objects hold the
    // same transactions.
    static const solana::Keypair keypair = [] {
        platform::Bytes seed(32, 7);
        return *solana::Keypair::from_seed(seed);
    }();
    return keypair;
}

// The tag is the whole instruction data. The keeper is the sole account, writable and signing, so
// the program is what tells the instructions of a bundle apart for the error mapping.
solana::Instruction call(const solana::Pubkey& program, std::uint8_t tag) {
    return solana::Instruction{program, {solana::AccountMeta::writable(keeper().pubkey(), true)}, {tag}};
}

// Compiles a v0 message with the keeper as payer and signs it. The keeper is the sole signer, so
// the front signature is the one that names the transaction on chain.
solana::VersionedTransaction signed_transaction(std::vector<solana::Instruction> instructions) {
    solana::Hash blockhash;
    // A fixed value, not a hash any node handed out. A fake that checks blockhashes has to be told
    // to accept it first, as the test against the fake network's own answers does.
    blockhash.bytes.fill(9);
    auto message = solana::compile_v0_message(keeper().pubkey(), instructions, {}, blockhash);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_TRUE(message) << message.error().message;
    auto transaction = solana::VersionedTransaction::sign(std::move(*message), keeper());
    EXPECT_TRUE(transaction) << transaction.error().message;
    return *transaction;
}

// A bundle as the roads build it: a buffer write, the main transaction, the tip.
struct Bundle {
    // Instruction 0 calls the bank program.
    solana::VersionedTransaction buffer = signed_transaction({call(onchain::halvora_bank::ID, 1)});
    // Instructions: 0 compute budget, 1 bank program, 2 aggregator, 3 implementation program.
    solana::VersionedTransaction main = signed_transaction({call(solana::kComputeBudgetProgramId, 2),
                                                            call(onchain::halvora_bank::ID, 3),
                                                            call(quillon::clients::kAggregatorProgramId, 4),
                                                            call(onchain::halvora_implementation_1::ID, 5)});
    // One instruction of the system program: a bank code reported for it must not count as a bank
    // error, which the terminal error table checks.
    solana::VersionedTransaction tip = signed_transaction({call(solana::kSystemProgramId, 6)});

    // The order matters: it is the order of submission, and index 1 is the main transaction, which
    // the base58 check in the submission test relies on.
    std::vector<solana::VersionedTransaction> all() const { return {buffer, main, tip}; }
    // The signature that a landing has to confirm and that a simulation failure has to name to be
    // traced to the main transaction's instructions.
    std::string main_signature() const { return main.signatures.front().to_base58(); }
    std::string buffer_signature() const { return buffer.signatures.front().to_base58(); }
};

// ---- JSON-RPC fakes -----------------------------------------------------------------------------

std::string rpc_result(json result) {
    // nlohmann reads a brace list of pairs that start with a string as an object, so this gives
    // one object with three members and not an array of pairs.
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}}.dump();
}
// The shape of answers that carry a context: the payload sits under `result.value`. Passing null
// gives a present but null value, which is not the same as a reply without `result`.
std::string rpc_value(json value) { return rpc_result(json{{"context", {{"slot", 5}}}, {"value", std::move(value)}}); }
std::string rpc_error(std::string message) {
    // Has `error` and no `result`. The bundle simulation therefore fails while decoding, whereas
    // the signature and send calls quote the code and message, as in "RPC response error -32000:
    // node unhealthy".
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}, {"message", std::move(message)}}}}.dump();
}

// Success is a plain string in `summary`; failed_simulation() puts an object there instead. The
// reader has to tell the two apart by shape.
json clean_simulation() {
    return {{"summary", "succeeded"},
            {"transactionResults", json::array({{{"err", nullptr}, {"logs", json::array()}, {"unitsConsumed", 1000}}})}};
}

// The failure is found through two values: `tx_signature` picks the transaction of the bundle, and
// `message` holds the instruction's index and perhaps a code as text. For example, "Instruction 1:
// custom program error: 0x1772" means instruction 1 of the named transaction failed with 6002.
json failed_simulation(const std::string& tx_signature, const std::string& message) {
    return {{"summary",
             {{"failed", {{"error", {{"TransactionFailure", json::array({json::array({1, 2}), message})}}},
                          {"tx_signature", tx_signature}}}}},
            {"transactionResults", json::array()}};
}

// One entry of a signature status list. Without a level the member is left out and not set to
// null, so the client has to judge by `confirmations`, where null stands for a rooted transaction.
json status(std::optional<std::string> level, json confirmations = nullptr, json err = nullptr) {
    json entry = {{"slot", 10}, {"confirmations", std::move(confirmations)}, {"err", std::move(err)}};
    if (level) entry["confirmationStatus"] = *level;
    return entry;
}

// A standing answer computed anew for every call.
Act answered_by(std::function<FakeReply()> answer) {
    // The function runs again for each call the fake gets, on a thread of the fake. State it
    // shares with the test therefore needs to be atomic or otherwise synchronised, like the
    // `asked` counters below.
    return Act::decided_by([answer = std::move(answer)](const fakes::Call&) { return Act::reply(answer()); });
}

// The JSON-RPC bodies of the calls of `method`, keys in the order sent.
std::vector<ordered> bodies(const FakeEndpoint& node, const std::string& method) {
    // Parsing into the ordered type keeps the sender's key order, so a later dump() comparison
    // also checks that order. A body that is not JSON makes parse throw and fails the test.
    std::vector<ordered> out;
    for (const auto& call : node.calls(method)) out.push_back(ordered::parse(call.request.body));
    return out;
}

// ---- broker -------------------------------------------------------------------------------------

std::size_t thread_count() {
    // Linux keeps one directory per live thread of the process there, so the number of entries is
    // the number of threads, the calling one included.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The thread count once every fake has its worker pool: a fake creates its pool when it starts
// listening, so one answered request per fake means the pool is complete.
std::size_t thread_count_with_fakes_running(FakeNetwork& net, std::size_t rpc_nodes) {
    std::vector<FakeEndpoint*> endpoints = {&net.signature_service(), &net.jito(), &net.aggregator(), &net.tip_floor()};
    // The caller passes how many RPC nodes the network was made with; a node left out could start
    // its pool later and spoil the comparison with this baseline.
    for (std::size_t i = 0; i < rpc_nodes; ++i) endpoints.push_back(&net.rpc(i));
    const platform::HttpClient http;
    for (auto* endpoint : endpoints) EXPECT_TRUE(http.get(endpoint->url() + "/warm-up"));
    return thread_count();
}

// ---- fixture ------------------------------------------------------------------------------------

SendingTimings fast_timings() {
    // Starts from the service's defaults and shortens the waits. What is not set here keeps its
    // default, the number of send attempts among them.
    SendingTimings timings;
    // Only the test of the per-engine limit runs with the service's 2 s; elsewhere a slow
    // machine must not turn a submission into a time-out.
    timings.jito_submission_limit = 10s;
    timings.bundle_status_pause = 10ms;
    // The time-out text gives whole seconds, so the verified send that is never confirmed expects
    // "1 secs" because of this value. With 300 ms the same text says "0 secs".
    timings.confirmation_limit = 1000ms;
    timings.confirmation_pause = 10ms;
    timings.send_pause = 10ms;
    return timings;
}

// googletest makes a new fixture for each test, so log, network, channel and publisher start empty
// and nothing carries over. Clients are locals of the test body and are gone before the members
// they report to.
class SendingClientTest : public testing::Test {
protected:
    // Goes through AppConfig and Settings::from, so the lists are joined to comma-separated text
    // here and split again there. A URL with a comma in it would come out as two entries.
    quillon::Settings config(std::vector<std::string> jito_urls, std::vector<std::string> tx_urls) const {
        quillon::AppConfig config;
        // The key sits in the URL itself, so an error text or log line that quoted the main node's
        // URL in full would be caught by expect_no_secrets().
        config.solana_rpc_url = rpc_.url() + "/?api-key=" + std::string(kProviderKey);
        config.solana_address_lookup_table_addresses = solana::kSystemProgramId.to_base58();
        config.jito_api_key = std::string(kJitoKey);
        config.jito_rpcs = fmt::format("{}", fmt::join(jito_urls, ","));
        config.tx_rpcs = fmt::format("{}", fmt::join(tx_urls, ","));
        return quillon::Settings::from(std::move(config));
    }

    // The values are given by position and must follow the order of the options struct. Holder,
    // pacing and time source are set by name afterwards in the tests that need them.
    static quillon::clients::TransactionSendingClientOptions options(const quillon::Settings& settings,
                                                                     SendingTimings timings = fast_timings()) {
        return {settings.jito_rpcs, settings.tx_rpcs, settings.lookup_tables, settings.jito_api_key, nullptr, nullptr,
                timings};
    }

    // Returns the Result as it is and leaves the check to client(). The RPC client is made from
    // the same settings and moved in; steps go to the fixture's channel and completion messages to
    // its publisher, where the tests read them.
    platform::Result<TransactionSendingClient> try_client(const quillon::Settings& settings,
                                                          SendingTimings timings = fast_timings(),
                                                          std::shared_ptr<LatestBlockhashHolder> holder = nullptr,
                                                          platform::TimeSource time = {}) {
        auto rpc = quillon::clients::SolanaRpcClient::create({settings.solana_rpc_url, settings.lookup_tables});
        EXPECT_TRUE(rpc) << rpc.error().message;
        auto made = options(settings, timings);
        made.latest_blockhash = std::move(holder);
        made.time = std::move(time);
        return TransactionSendingClient::create(std::move(made), std::move(*rpc), events_tx_, publisher_);
    }

    // The sender URL defaults to a placeholder that the tests using it do not contact. It cannot
    // be left empty, because construction refuses a list without an entry.
    TransactionSendingClient client(std::vector<std::string> jito_urls, std::vector<std::string> tx_urls = {"http://unused"},
                                    SendingTimings timings = fast_timings(),
                                    std::shared_ptr<LatestBlockhashHolder> holder = nullptr, platform::TimeSource time = {}) {
        auto made = try_client(config(std::move(jito_urls), std::move(tx_urls)), timings, std::move(holder),
                               std::move(time));
        // A refused construction is printed here; a test that expects a refusal has to call
        // TransactionSendingClient::create itself, as the construction test does.
        EXPECT_TRUE(made) << made.error().message;
        return std::move(*made);
    }

    // The name given here differs from the names the tests expect, so a step that passed the
    // caller's payload on unchanged would fail expect_step(). Of this payload the parent span is
    // what has to survive.
    static GenericOtelEventPayload step_payload() {
        return quillon::helpers::diagnostic_event_helper::get_micro_step_otel_event_payload(
            kParentSpan, platform::now_ms(), platform::now_ms(), "Send transaction", std::nullopt);
    }
    // These values are written out again in expect_step(), so a change here needs the same change
    // there. The external hash is left unset, and a step that has one got it from the client.
    static MinimalIntentEngineEventAttributes attributes() {
        return quillon::helpers::diagnostic_event_helper::get_minimal_intent_engine_attributes(
            "RequestAccount111", EventIntent::Withdrawal, std::string("halvora-hash"), std::nullopt);
    }

    // Takes what is in the channel now, without waiting, so it has to come after the call whose
    // steps it checks. A second call returns just what was sent since the first.
    EventList events() {
        EventList out;
        for (auto& list : events_rx_.try_recv_many(1000)) {
            EXPECT_EQ(list.size(), 1u) << "every step goes alone";
            for (auto& event : list) out.push_back(std::move(event));
        }
        return out;
    }

    // Every step of the sending client: under the caller's parent, with the caller's attributes.
    static void expect_step(const GenericOtelEventPayload& event, std::string_view name,
                            std::optional<std::string> error, std::optional<std::string> external_hash = std::nullopt) {
        EXPECT_EQ(event.name, name);
        EXPECT_EQ(event.error, error) << name;
        EXPECT_EQ(event.parent_span_id, std::string(kParentSpan));
        EXPECT_GT(event.ended_at_ms, 0);
        EXPECT_LE(event.started_at_ms, event.ended_at_ms);
        // ASSERT leaves just this helper and not the test, so the checks after the helper's call
        // still run. It is needed because the lines below dereference the attributes.
        ASSERT_TRUE(event.attributes);
        EXPECT_EQ((*event.attributes)["request_account_address"], "RequestAccount111");
        EXPECT_EQ((*event.attributes)["intent"], "Withdrawal");
        EXPECT_EQ((*event.attributes)["halvora_tx_hash"], "halvora-hash");
        // The fan-out's step is the one tested with a hash, the main transaction's signature. The
        // simulation and bundle steps are sent without one, and then the attribute has to be null.
        if (external_hash) {
            EXPECT_EQ((*event.attributes)["external_chain_tx_hash"], *external_hash);
        } else {
            EXPECT_TRUE((*event.attributes)["external_chain_tx_hash"].is_null());
        }
    }

    // Neither the Jito key nor the RPC provider's key may show in a log line or an error text.
    void expect_no_secrets(const std::vector<std::string>& texts = {}) const {
        // Reads the lines captured so far, so it belongs at the end of a test. Errors are not
        // logged in every case, so their texts are passed in separately.
        auto all = logs_.lines();
        all.insert(all.end(), texts.begin(), texts.end());
        for (const auto& text : all) {
            EXPECT_THAT(text, testing::Not(HasSubstr("s3cr3t"))) << text;
        }
    }

    // Declared first, so it is built before the network and destroyed after it: lines logged while
    // the fakes start or stop still find the capture alive.
    LogCapture logs_;
    // The main node, and three more for the fan-out.
    FakeNetwork net_{fakes::FakeNetworkOptions{.rpc_endpoints = 4}};
    // Refers into `net_` and so must be declared after it. Node 0 answers simulations and
    // signature statuses; tests of the fan-out take nodes 1 to 3, which keeps sends and
    // confirmations apart in the recorded requests.
    FakeEndpoint& rpc_ = net_.rpc(0);
    // Where completion messages go.
    std::shared_ptr<fakes::RecordingPublisher> publisher_ = std::make_shared<fakes::RecordingPublisher>();
    // Must stay above the two references below, which are bound to its halves while the fixture is
    // built.
    std::pair<platform::Channel<EventList>::Sender, platform::Channel<EventList>::Receiver> channel_ =
        platform::Channel<EventList>::create();
    platform::Channel<EventList>::Sender& events_tx_ = channel_.first;
    platform::Channel<EventList>::Receiver& events_rx_ = channel_.second;
};

// ---- construction -------------------------------------------------------------------------------

TEST_F(SendingClientTest, ConstructionSplitsListsAndRefusesListsWithoutAnEntry) {
    struct Case {
        std::string jito, tx, tables;
        std::string error;  // empty: accepted
    };
    const std::string table = solana::kSystemProgramId.to_base58();
    // An entry that is blank is tolerated, a list of nothing but blanks is not: "," is refused,
    // while the last row keeps its blanks, giving three Jito entries and two sender entries. The
    // third row has both lists empty and shows that the Jito list is checked first.
    const Case cases[] = {
        {"", "http://tx", table, "Jito RPC URLs are empty"},
        {",", "http://tx", table, "Jito RPC URLs are empty"},
        {"", "", table, "Jito RPC URLs are empty"},
        {"http://jito", ",,", table, "Tx sender RPC URLs are empty"},
        {"http://jito", "http://tx", ",", "Solana address lookup table addresses are empty"},
        {"http://a,,http://b", "http://tx,", table, ""},
    };
    for (const auto& c : cases) {
        // The lists are replaced just below by splitting the raw text of the case, so the strings
        // with stray commas reach the splitter exactly as written.
        auto settings = config({}, {});
        settings.jito_rpcs = quillon::split_setting_list(c.jito);
        settings.tx_rpcs = quillon::split_setting_list(c.tx);
        // Made while the settings still hold a good table list. That way the refusal in the ","
        // row is shown to come from the sending client and not from the RPC client.
        auto rpc = quillon::clients::SolanaRpcClient::create({settings.solana_rpc_url, settings.lookup_tables});
        ASSERT_TRUE(rpc);
        settings.lookup_tables = quillon::LookupTableAddresses::parse(c.tables);
        auto made = TransactionSendingClient::create(options(settings), std::move(*rpc), events_tx_, publisher_);
        if (c.error.empty()) {
            ASSERT_TRUE(made) << made.error().message;
            // The empty string between the two URLs has to stay: the splitter does not drop
            // blanks, and construction does not either.
            EXPECT_EQ(made->jito_urls(), (std::vector<std::string>{"http://a", "", "http://b"}));
            EXPECT_EQ(made->tx_rpc_urls(), (std::vector<std::string>{"http://tx", ""}));
            EXPECT_EQ(made->jito_api_key(), kJitoKey);
        } else {
            ASSERT_FALSE(made) << c.jito << " / " << c.tx;
            EXPECT_EQ(made.error().message, c.error);
        }
    }
}

TEST_F(SendingClientTest, CopiesShareTheLatestBlockhashHolder) {
    const auto holder = std::make_shared<LatestBlockhashHolder>();
    auto original = client({"http://jito"}, {"http://unused"}, fast_timings(), holder);
    // Before the first store the holder reads as zeros and a zero hash, not as an error, so a
    // caller has to cope with a height and slot of 0.
    EXPECT_EQ(original.latest_blockhash().last_valid_block_height(), 0u);
    EXPECT_EQ(original.latest_blockhash().min_context_slot(), 0u);
    EXPECT_EQ(original.latest_blockhash().blockhash(), solana::Hash{});
    const auto copy = original;  // made before the poller's first write
    solana::Hash hash;
    hash.bytes.fill(3);
    // Height and slot are given different numbers, 777 and 1777, so that mixing them up would show
    // in the checks below. The copy sees them because it holds the same holder and not a snapshot
    // of its contents.
    holder->store(hash, 777, 1777);  // as the blockhash poller does
    EXPECT_EQ(copy.latest_blockhash().last_valid_block_height(), 777u);
    EXPECT_EQ(copy.latest_blockhash().min_context_slot(), 1777u);
    EXPECT_EQ(copy.latest_blockhash().blockhash(), hash);
}

// ---- bundle simulation --------------------------------------------------------------------------

TEST_F(SendingClientTest, SimulateBundlePostsTheBundleAsBase64AndTakesAnyStatus) {
    const Bundle bundle;
    const auto transactions = bundle.all();
    // Sent with status 500 on purpose: for a simulation the client goes by the body, so a readable
    // result counts even under an error status.
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_value(clean_simulation()), 500)));
    auto sending = client({"http://jito"});

    const auto encoded = quillon::clients::build_base64_encoded_transactions(transactions);
    auto reply = sending.simulate_jito_bundle(encoded);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(reply->result.value);
    EXPECT_EQ((*reply->result.value)["summary"], "succeeded");

    const auto requests = rpc_.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/?api-key=" + std::string(kProviderKey));  // the URL as configured
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const json body = json::parse(requests[0].body);
    // Compares the text and not the parsed value, so the order of the keys is part of the check.
    // The transactions sit in one object inside `params`, not directly in the list.
    EXPECT_EQ(requests[0].body, ordered({{"method", "simulateBundle"},
                                      {"id", 1},
                                      {"jsonrpc", "2.0"},
                                      {"params", ordered::array({{{"encodedTransactions", encoded}}})}})
                                    .dump());
    // What went out decodes to the bundle's transactions, in bundle order.
    const auto sent = body["params"][0]["encodedTransactions"];
    // ASSERT, because the loop indexes three entries in `sent` and `transactions` alike.
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        auto wire = platform::base64_decode(sent[i].get<std::string>());
        ASSERT_TRUE(wire);
        auto decoded = solana::VersionedTransaction::deserialize(*wire);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, transactions[i]);
        // Decoding to an equal transaction is not the whole check: the signatures must still fit
        // the message bytes after the trip through base64.
        EXPECT_TRUE(decoded->verify_signatures());
    }

    // An empty list goes as an empty array; a null value is a success without value.
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_value(nullptr))));
    auto empty = sending.simulate_jito_bundle({});
    ASSERT_TRUE(empty) << empty.error().message;
    // `value` being null is for this method no failure. The landing call is stricter and turns a
    // missing value into an error of its own.
    EXPECT_FALSE(empty->result.value);
    EXPECT_EQ(json::parse(rpc_.server().requests().back().body)["params"][0]["encodedTransactions"], json::array());
}

TEST_F(SendingClientTest, SimulateBundleFailures) {
    auto sending = client({"http://jito"});
    // An RPC error has no `result` member, so it surfaces as a decoding error that names the
    // missing field; the node's own message is not what the caller gets to see first.
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_error("bundle too large"))));
    auto error_reply = sending.simulate_jito_bundle({"AAAA"});
    ASSERT_FALSE(error_reply);
    EXPECT_THAT(error_reply.error().message, StartsWith("error decoding response body due to: "));
    EXPECT_THAT(error_reply.error().message, HasSubstr("result"));

    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::text(200, "<html>gateway</html>")));
    auto not_json = sending.simulate_jito_bundle({"AAAA"});
    ASSERT_FALSE(not_json);
    EXPECT_THAT(not_json.error().message, StartsWith("error decoding response body due to: "));

    rpc_.server().stop();
    // With the server stopped there is no reply to decode, so the text has another start than the
    // two cases above. That difference tells a failed request from an unreadable answer.
    auto unreachable = sending.simulate_jito_bundle({"AAAA"});
    ASSERT_FALSE(unreachable);
    EXPECT_THAT(unreachable.error().message, StartsWith("Failed to simulate jito bundled transactions due to: "));
    expect_no_secrets({error_reply.error().message, not_json.error().message, unreachable.error().message});
}

// ---- bundle submission and status ---------------------------------------------------------------

std::string bundle_id_reply(const std::string& id) { return json{{"jsonrpc", "2.0"}, {"result", id}, {"id", 1}}.dump(); }
// Bundle statuses have the same context and value wrapping as the node's answers, though they come
// from an engine.
std::string statuses_reply(json value) { return rpc_value(std::move(value)); }
// Level "processed" is enough for a bundle to count as landed. Signature confirmation is stricter
// and goes on polling at that level.
json landed_status(const std::string& id) {
    return json::array({{{"bundle_id", id}, {"transactions", json::array()}, {"slot", 7}, {"confirmation_status", "processed"}}});
}

TEST_F(SendingClientTest, BundleGoesToEveryEngineAndItsStatusToTheFirst) {
    // Three engines cover the three cases at once: a refusal, a slow success and a quick success.
    // The call has to succeed as long as one of them returns an id.
    FakeHttpServer first, second, third;
    first.set_default("POST", std::string(kBundlesPath), FakeReply::json(json{{"error", "rate limited"}}.dump(), 429));
    // The second engine answers last, yet its id is the one polled: ids count in the order of the
    // setting, not of arrival.
    second.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-2")).after(300ms));
    third.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-3")));
    // The first check gets a null entry, meaning the bundle is not known yet, and the second finds
    // it landed. Hence two status requests below. They go to the first engine even though it
    // refused the submission.
    first.script("POST", std::string(kStatusesPath),
                 {FakeReply::json(statuses_reply(json::array({nullptr}))), FakeReply::json(statuses_reply(landed_status("bundle-2")))});
    auto sending = client({first.url(), second.url(), third.url()});
    const Bundle bundle;

    const auto sent = sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_TRUE(sent) << sent.error().message;

    // Submission uses base58 while simulation uses base64, so the two encodings are built by
    // separate helpers.
    const auto base58 = quillon::clients::build_base58_encoded_transactions(bundle.all());
    const std::string encoded_key = platform::percent_encode(kJitoKey);
    for (auto* engine : {&first, &second, &third}) {
        const auto sends = engine->requests("POST", kBundlesPath);
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].query, "uuid=" + encoded_key);
        EXPECT_EQ(sends[0].header("Content-Type"), "application/json");
        EXPECT_EQ(sends[0].body,
                  ordered({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "sendBundle"}, {"params", ordered::array({base58})}}).dump());
    }
    // Ties the encoded text back to the transaction, so the body comparison above does not rest on
    // the encoding helper alone.
    EXPECT_EQ(platform::base58_decode(base58[1]), bundle.main.serialize());

    const auto statuses = first.requests("POST", kStatusesPath);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].query, "uuid=" + encoded_key);
    // The id polled is that of the second engine, the first in the order of the setting that
    // returned one. `params` is a list holding a list of ids.
    EXPECT_EQ(statuses[0].body, R"({"jsonrpc":"2.0","id":1,"method":"getBundleStatuses","params":[["bundle-2"]]})");
    EXPECT_TRUE(second.requests("POST", kStatusesPath).empty());
    EXPECT_TRUE(third.requests("POST", kStatusesPath).empty());

    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Jito tx sent to url: " + third.url() + " with bundle id: \"bundle-3\""));
    // The refusal is noticed by its body, which has no string `result`. It costs a warning and the
    // engine's id, not the whole call.
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "Failed to send jito tip! No 'result' field found or 'result' is not a string, jito "
                               "responded with: {\"error\":\"rate limited\"}"));
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Jito bundle statuses: " + statuses_reply(landed_status("bundle-2"))));
    const auto steps = events();
    ASSERT_EQ(steps.size(), 2u);
    expect_step(steps[0], "Fanned out jito bundle submission", std::nullopt);
    expect_step(steps[1], "Jito bundle id submission verification", std::nullopt);
    // Verification starts after the fan-out has ended, so the two steps may touch but not overlap.
    EXPECT_LE(steps[0].ended_at_ms, steps[1].started_at_ms);
    expect_no_secrets();
}

TEST_F(SendingClientTest, SilentEngineIsCutOffAfterTwoSecondsWithoutDelayingTheOthers) {
    FakeHttpServer silent, answering;
    silent.set_default("POST", std::string(kBundlesPath), FakeReply::never_answer());
    answering.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-2")));
    // The engine is silent for submissions alone. As first in the list it still gets the status
    // calls, and without this answer the bundle would never be seen to land.
    silent.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(landed_status("bundle-2"))));
    SendingTimings timings = fast_timings();
    // The 10 s of fast_timings() would let the silent engine hold the call for longer than the
    // upper bound checked below.
    timings.jito_submission_limit = SendingTimings{}.jito_submission_limit;  // the service's own 2 s
    auto sending = client({silent.url(), answering.url()}, {"http://unused"}, timings);
    const Bundle bundle;

    const auto start = Clock::now();
    ASSERT_TRUE(sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes()));
    const auto elapsed = Clock::now() - start;

    // The call waits until each submission has ended, even though the answering engine gave its id
    // long before. The bound lies 50 ms under the limit, which leaves room for timer inaccuracy.
    EXPECT_GE(elapsed, 1950ms);
    // Far below the 30 s of a status request: the submission's own limit cut the silent engine
    // off. The rest of the margin is for a loaded machine.
    EXPECT_LT(elapsed, 10s);
    ASSERT_EQ(answering.requests().size(), 1u);
    const auto silent_submissions = silent.requests("POST", kBundlesPath);
    ASSERT_EQ(silent_submissions.size(), 1u);
    // Both submissions go out at once: after the silent one the answering one would come only
    // when its 2 s were up.
    EXPECT_LT(answering.requests()[0].arrived - silent_submissions[0].arrived, 1500ms)
        << "the answering engine was held up";
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Timeout occurred while sending Jito bundle to url: " + silent.url()));
    // The status still goes to the first engine, with the id from the second.
    const auto statuses = silent.requests("POST", kStatusesPath);
    // One check is enough, because the first status answer already says the bundle landed.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_THAT(statuses[0].body, HasSubstr("[\"bundle-2\"]"));
    expect_no_secrets();
}

// With a request budget, calls to an engine wait their turn; a submission whose turn would come
// after its limit is that engine's failure, and never reaches it.
TEST_F(SendingClientTest, EngineCallsWaitTheirTurnAndASubmissionPastItsLimitFails) {
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-1")));
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(landed_status("bundle-1"))));
    // The service's 2 s per submission: an exchange on a loaded machine fits in it.
    SendingTimings timings = fast_timings();
    timings.jito_submission_limit = 2000ms;
    // The client is put together by hand here, because the fixture's helpers have no parameter for
    // the pacing.
    auto settings = config({engine.url()}, {"http://unused"});
    auto rpc = quillon::clients::SolanaRpcClient::create({settings.solana_rpc_url, settings.lookup_tables});
    ASSERT_TRUE(rpc);
    auto made = options(settings, timings);
    // Kept in a variable of the test as well as in the options, so that the test can hold the
    // engine off later through the same object the client uses.
    const auto pacing = std::make_shared<quillon::clients::JitoPacing>(1, 1, platform::TimeSource{});  // one a second
    made.pacing = pacing;
    auto sending = TransactionSendingClient::create(std::move(made), std::move(*rpc), events_tx_, publisher_);
    ASSERT_TRUE(sending) << sending.error().message;
    const Bundle bundle;

    const auto start = Clock::now();
    const auto first = sending->build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    // Prints the log on failure, since the error alone does not tell whether the turn or the
    // exchange itself ran out of time.
    ASSERT_TRUE(first) << first.error().message << "\n" << ::testing::PrintToString(logs_.lines());
    const auto submission = engine.requests("POST", kBundlesPath);
    const auto statuses = engine.requests("POST", kStatusesPath);
    ASSERT_EQ(submission.size(), 1u);
    // Submission and status call draw on the same budget of one call a second. The first turn
    // comes at about 0 s and the second at about 1 s.
    ASSERT_EQ(statuses.size(), 1u);
    // The submission's turn came at once, the status call's a second after it.
    EXPECT_GE(statuses[0].arrived - start, 999ms) << "the status call waited its turn";

    // The engine asked to be left alone for 5 s (as a 429's Retry-After does): the next
    // submission's turn would come after its 2 s limit.
    pacing->engine(0).hold_off(5s);
    // The hold-off of 5 s is longer than the 2 s limit, so the client can tell that the turn would
    // come too late. With one engine in the list no id is left, and the call fails as if the
    // engine had refused.
    auto late = sending->build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "No bundle ids received from fanned out jito bundle submissions");
    EXPECT_EQ(engine.requests("POST", kBundlesPath).size(), 1u) << "the late submission was not sent";
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "No turn at the Jito request budget within the submission limit for url: " + engine.url()));
    expect_no_secrets();
}

TEST_F(SendingClientTest, NoBundleIdEndsTheCallBeforeAnyStatusRequest) {
    FakeHttpServer engine;
    // A proper reply whose `result` is a number. An id has to be a string, so 42 counts as no id
    // and is not converted.
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(R"({"jsonrpc":"2.0","result":42,"id":1})"));
    auto sending = client({engine.url()});
    const Bundle bundle;

    auto sent = sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "No bundle ids received from fanned out jito bundle submissions");
    EXPECT_TRUE(engine.requests("POST", kStatusesPath).empty());
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "jito responded with: {\"jsonrpc\":\"2.0\",\"result\":42,\"id\":1}"));
    const auto steps = events();
    // One step and not two: without an id there is nothing to verify, so the verification step
    // must not appear.
    ASSERT_EQ(steps.size(), 1u);
    expect_step(steps[0], "Fanned out jito bundle submission", "No bundle ids received from fanned out jito bundle submissions");

    // With the checkpoint channel gone the step's loss is logged and the result is the same.
    events_rx_.close();
    // Steps are a side channel: losing one must not change what the caller gets, so the error has
    // to be the same as in the first call.
    auto again = sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, sent.error().message);
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "[Event] Failed to broadcast event to checkpoint events publisher due to: channel closed"));
}

TEST_F(SendingClientTest, StatusIsCheckedTwentyTimesThenTheCallGivesUp) {
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-1")));
    // A null entry is an answer and not a failure: the bundle is just not known yet. The client
    // keeps asking until its checks are used up.
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(json::array({nullptr}))));
    // The service's own 500 ms pause, taken on a clock of the test's own.
    SendingTimings timings = fast_timings();
    // Takes the default instead of the 10 ms of fast_timings(), so the pauses recorded below are
    // those the service makes.
    timings.bundle_status_pause = SendingTimings{}.bundle_status_pause;
    // Pauses are recorded and pass on this clock, so the 20 × 500 ms = 10 s of waiting do not slow
    // the test down.
    fakes::VirtualPauses time(1h);
    // The pauses are the status poller's, on a thread of its own: the landing's own clock stands
    // at its start.
    auto sending = client({engine.url()}, {"http://unused"}, timings, nullptr, time.time_source(platform::now_ms()));
    const Bundle bundle;

    auto sent = sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Jito bundle submitted but transactions did not land on chain");

    // The number of checks is the limit here, not the time: 20 requests, then the call gives up
    // with an error.
    ASSERT_EQ(engine.requests("POST", kStatusesPath).size(), 20u);
    EXPECT_EQ(time.asked(), std::vector<std::chrono::nanoseconds>(20, 500ms))
        << "every check, the last too, is followed by the pause";
    EXPECT_EQ(logs_.count("Max retries reached for jito bundle status check"), 1u);
    const auto steps = events();
    // The submission itself went well, so the first step has no error; the failure to land belongs
    // to the second.
    ASSERT_EQ(steps.size(), 2u);
    expect_step(steps[1], "Jito bundle id submission verification", "Jito bundle submitted but transactions did not land on chain");
}

// A status call that fails in any way is one check of the bundle, logged once, and the checks go
// on: the bundle that lands meanwhile is found landed.
TEST_F(SendingClientTest, FailedStatusCallsAreChecksAndTheLandingGoesOn) {
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-1")));
    engine.script("POST", std::string(kStatusesPath),
                  {FakeReply::json(rpc_error("bundle not found")), FakeReply::text(503, "upstream unavailable"),
                   FakeReply::json(R"({"jsonrpc":"2.0","error":{"code":-32097,"message":"Rate limit exceeded"}})", 429),
                   FakeReply::text(200, "<html>bad gateway</html>"), FakeReply::json(statuses_reply(landed_status("bundle-1")))});
    auto sending = client({engine.url()});
    const Bundle bundle;

    auto sent = sending.build_and_send_jito_bundle(bundle.all(), step_payload(), attributes());
    ASSERT_TRUE(sent) << sent.error().message;
    // Four failing replies and then the landed one. None of the four ends the polling, not even
    // the error statuses.
    EXPECT_EQ(engine.requests("POST", kStatusesPath).size(), 5u);
    // The RPC error is readable JSON of the wrong shape and gets this text once. The other three,
    // 503, 429 and the HTML page, are logged as failed calls, which makes the count of 3 below.
    EXPECT_EQ(logs_.count("Failed to deserialize bundle verification's response body: "), 1u);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "Failed to get jito bundle statuses due to: 503 Service Unavailable: upstream unavailable. Retrying..."));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "Failed to get jito bundle statuses due to: 429 Too Many Requests: "));
    EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                               "Failed to get jito bundle statuses due to: error decoding response body due to: "));
    EXPECT_EQ(logs_.count("Failed to get jito bundle statuses due to: "), 3u);
    const auto steps = events();
    ASSERT_EQ(steps.size(), 2u);
    expect_step(steps[1], "Jito bundle id submission verification", std::nullopt);
    expect_no_secrets();
}

// ---- signature confirmation ---------------------------------------------------------------------

TEST_F(SendingClientTest, ConfirmationNeedsTheConfirmedCommitment) {
    struct Case {
        std::string name;
        json value;
        bool confirmed;
    };
    // With a level given, the level decides: "processed" fails even with 5 confirmations. Without
    // one the count decides: 2 is enough, 1 is not, and null means rooted and passes. A null entry
    // or an empty list says the node does not know the signature, which is a reason to poll on and
    // not an error.
    const Case cases[] = {
        {"confirmed", json::array({status("confirmed")}), true},
        {"finalized", json::array({status("finalized")}), true},
        {"processed", json::array({status("processed", 5)}), false},
        {"no level, 2 confirmations", json::array({status(std::nullopt, 2)}), true},
        {"no level, rooted", json::array({status(std::nullopt, nullptr)}), true},
        {"no level, 1 confirmation", json::array({status(std::nullopt, 1)}), false},
        {"unknown signature", json::array({nullptr}), false},
        {"empty list", json::array(), false},
    };
    SendingTimings timings = fast_timings();
    // Each of the four unconfirmed cases runs for the full limit, so a short one keeps the test
    // near a second. Cut to whole seconds, 300 ms reads as 0 in the error text.
    timings.confirmation_limit = 300ms;
    auto sending = client({"http://jito"}, {"http://unused"}, timings);
    const Bundle bundle;
    for (const auto& c : cases) {
        // Replaces the answer of the previous case; the client is kept, as it carries no state
        // from one confirmation to the next that matters here.
        rpc_.set_standing("getSignatureStatuses", Act::reply(FakeReply::json(rpc_value(c.value))));
        auto confirmed = sending.get_transaction_signature_status(bundle.main.signatures.front());
        EXPECT_EQ(confirmed.has_value(), c.confirmed) << c.name;
        if (!c.confirmed) {
            EXPECT_EQ(confirmed.error().message, "Polling for tx signature status timed out after 0 secs") << c.name;
        }
    }
    // Only the signature itself is asked for: no options, so the node does not search its history.
    const auto calls = bodies(rpc_, "getSignatureStatuses");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front()["params"], json::array({json::array({bundle.main_signature()})}));
}

TEST_F(SendingClientTest, FailedTransactionIsReportedAtTheFirstConfirmedStatus) {
    // The confirmation's limit on a clock of the test's own: three slow polls on a busy machine
    // must not reach it.
    fakes::VirtualPauses time(1h);
    auto sending = client({"http://jito"}, {"http://unused"}, fast_timings(), nullptr, time.time_source());
    const Bundle bundle;
    std::atomic<int> asked{0};
    rpc_.set_standing("getSignatureStatuses", answered_by([&] {
        // The first two calls, with the counter at 0 and 1, get an RPC error and the third the
        // status. This is why exactly two warnings are expected below.
        if (asked++ < 2) return FakeReply::json(rpc_error("node is behind"));
        // The status is at the confirmed level and has `err` set: the transaction is on chain but
        // failed. It must come back as an error at once and not be taken for a confirmation or
        // polled again.
        return FakeReply::json(rpc_value(json::array({status("confirmed", 1, {{"InstructionError", json::array({1, {{"Custom", 6004}}})}})})));
    }));

    auto confirmed = sending.get_transaction_signature_status(bundle.main.signatures.front());
    ASSERT_FALSE(confirmed);
    const auto signature = bundle.main_signature();
    // The JSON error is rendered as nested names, so {"InstructionError": [1, {"Custom": 6004}]}
    // reads InstructionError(1, Custom(6004)). The link after it is plain text within the message.
    EXPECT_EQ(confirmed.error().message, "TX " + signature + " fail due to: InstructionError(1, Custom(6004)) " +
                                             "[on-chain transaction](https://explorer.solana.com/tx/" + signature + ")");
    EXPECT_EQ(logs_.count("Failed to get Solana transaction signature status from RPC due to: RPC response error -32000: node is behind"), 2u);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Transaction failed due to: InstructionError(1, Custom(6004))"));
}

TEST_F(SendingClientTest, ConfirmationGivesUpAfterFiveSeconds) {
    rpc_.set_standing("getSignatureStatuses", Act::reply(FakeReply::text(500, "down")));
    // The service's timings, on a clock of the test's own: the RPC calls take no time on it.
    fakes::VirtualPauses time(1h);
    // Default timings, a limit of 5 s and pauses of 100 ms, so the numbers checked below are the
    // service's own.
    auto sending = client({"http://jito"}, {"http://unused"}, SendingTimings{}, nullptr, time.time_source());
    const Bundle bundle;

    auto confirmed = sending.get_transaction_signature_status(bundle.main.signatures.front());
    ASSERT_FALSE(confirmed);
    EXPECT_EQ(confirmed.error().message, "Polling for tx signature status timed out after 5 secs");
    // Reads at 0, 100, ..., 4900 ms; at 5000 ms the limit is reached before a 51st.
    EXPECT_EQ(rpc_.calls("getSignatureStatuses").size(), 50u);
    // The 50 pauses of 100 ms add up to exactly the 5000 ms limit, and there is one pause after
    // each read, the last included.
    EXPECT_EQ(time.asked(), std::vector<std::chrono::nanoseconds>(50, 100ms));
    const auto warnings = logs_.count("Failed to get Solana transaction signature status from RPC due to: ");
    // One warning per failed read, and the time-out text once at the end: a node that is down does
    // not stop the polling early.
    EXPECT_EQ(warnings, 50u);
    EXPECT_EQ(logs_.count("Polling for tx signature status timed out"), 1u);
    expect_no_secrets({confirmed.error().message});
}

// ---- RPC fan-out --------------------------------------------------------------------------------

std::string signature_reply(const std::string& signature) { return rpc_result(signature); }

TEST_F(SendingClientTest, AnEndpointThatAlwaysFailsIsTriedElevenTimes) {
    auto& node = net_.rpc(1);
    node.set_standing("sendTransaction", Act::reply(FakeReply::json(rpc_error("node unhealthy"))));
    // Default timings instead of the fast ones, as both the number of attempts and the pause
    // between them are under test.
    auto sending = client({"http://jito"}, {node.url()}, SendingTimings{});
    const Bundle bundle;

    const auto start = Clock::now();
    auto sent = sending.send_solana_transaction_with_retry(node.url(), bundle.main, 12).wait();
    const auto elapsed = Clock::now() - start;
    // Two layers: the outer value says that the task finished, the inner one is the outcome of the
    // send. Here the task finished and the send failed.
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message, "Failed to submit transaction last error found is: RPC response error -32000: node unhealthy");
    const auto requests = node.server().requests();
    ASSERT_EQ(requests.size(), 11u);
    // Arrival times at the server are compared, not the client's own clock. 95 ms instead of 100
    // allows for a request that was a little slower to arrive than the next one.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 95ms);
    // Eleven attempts have ten pauses of 100 ms between them; no pause is needed after the last.
    EXPECT_GE(elapsed, 1000ms);
    // Ten pauses of a second, say, would take at least 10 s; the margin above the 1 s of pauses
    // is for a loaded machine.
    EXPECT_LT(elapsed, 8s);
    // One fewer than the attempts: the last failure is not logged with this text but returned in
    // the error.
    EXPECT_EQ(logs_.count("Failed to submit transaction last error found is: "), 10u);
}

TEST_F(SendingClientTest, AMismatchedSignatureCountsAsAFailedAttempt) {
    auto& node = net_.rpc(1);
    const Bundle bundle;
    std::atomic<int> asked{0};
    node.set_standing("sendTransaction", answered_by([&] {
        // The first reply is a well-formed signature, but of the tip transaction. Format alone
        // must not be enough; the node has to return the signature of the transaction it was sent.
        return FakeReply::json(signature_reply(asked++ == 0 ? bundle.tip.signatures.front().to_base58() : bundle.main_signature()));
    }));
    auto sending = client({"http://jito"}, {node.url()});

    auto sent = sending.send_solana_transaction_with_retry(node.url(), bundle.main, 0).wait();
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, bundle.main.signatures.front());
    // One attempt with the wrong signature and one with the right one; the first acceptance ends
    // the retries.
    EXPECT_EQ(bodies(node, "sendTransaction").size(), 2u);
    EXPECT_TRUE(logs_.contains(spdlog::level::warn, "RPC node returned mismatched signature " +
                                                        bundle.tip.signatures.front().to_base58() + ", expected " +
                                                        bundle.main_signature()));
}

TEST_F(SendingClientTest, VerifiedSendFansOutUntilConfirmedAndThenStops) {
    auto& failing_a = net_.rpc(1);
    auto& failing_b = net_.rpc(2);
    auto& accepting = net_.rpc(3);
    const Bundle bundle;
    failing_a.set_standing("sendTransaction", Act::reply(FakeReply::json(rpc_error("blockhash not found"))));
    failing_b.set_standing("sendTransaction", Act::reply(FakeReply::text(500, "down")));
    accepting.set_standing("sendTransaction", Act::reply(FakeReply::json(signature_reply(bundle.main_signature()))));
    // The signature shows confirmed once every node got the transaction and the first failing one
    // has been asked three times: a fan-out that stopped at the first acceptance would never see it
    // confirmed.
    rpc_.set_standing("getSignatureStatuses", answered_by([&] {
        if (accepting.server().requests().empty() || failing_b.calls("sendTransaction").empty() ||
            failing_a.calls("sendTransaction").size() < 3) {
            return FakeReply::json(rpc_value(json::array({nullptr})));
        }
        return FakeReply::json(rpc_value(json::array({status("confirmed")})));
    }));
    // The URL of a node that fails and is retried carries the provider's key, so each warning
    // about it is a chance for the key to slip into the log, which the test checks at the end.
    const std::string provider_url = failing_b.url() + "/?api-key=" + std::string(kProviderKey);
    // Taken before the client exists and with the fakes' pools complete, so a thread above this
    // number at the end could only have come with the client. The 4 has to match the node count of
    // the fixture's network.
    const auto baseline_threads = thread_count_with_fakes_running(net_, 4);
    SendingTimings timings = fast_timings();
    // With 100 ms between attempts the failing endpoints are still retrying when the confirmation
    // arrives, and there is something left to be stopped.
    timings.send_pause = SendingTimings{}.send_pause;  // the failing endpoints would go on for about a second
    timings.confirmation_limit = 30s;  // the confirmation comes when the retries have been seen, however slowly
    const auto holder = std::make_shared<LatestBlockhashHolder>();
    // Held in an optional so that the test can destroy the client before its end and count the
    // threads afterwards.
    std::optional<TransactionSendingClient> sending =
        client({"http://jito"}, {failing_a.url(), provider_url, accepting.url()}, timings, holder);
    // Stored after the client was made, so the 4242 found in the requests also shows that the slot
    // is read when sending and not at construction.
    holder->store(solana::Hash{}, 4141, 4242);  // the slot, not the height, is the minimum
    auto payload = step_payload();
    auto attrs = attributes();
    // A value already present has to be overwritten: the step is expected to carry the main
    // transaction's signature instead.
    attrs.external_chain_tx_hash = "something else";

    auto sent = sending->send_solana_tx_with_verification(bundle.main, payload, attrs);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, bundle.main.signatures.front());

    // Every endpoint got the transaction with the same options and the holder's slot.
    const ordered expected_params = ordered::array({platform::base64_encode(bundle.main.serialize()),
                                              {{"skipPreflight", true},
                                               {"preflightCommitment", "confirmed"},
                                               {"encoding", "base64"},
                                               {"maxRetries", nullptr},
                                               {"minContextSlot", 4242}}});
    for (auto* node : {&failing_a, &failing_b, &accepting}) {
        const auto calls = bodies(*node, "sendTransaction");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front()["params"].dump(), expected_params.dump());
    }
    // An endpoint that has accepted the transaction is not asked again, while the failing ones go
    // on.
    EXPECT_EQ(bodies(accepting, "sendTransaction").size(), 1u);
    EXPECT_GE(bodies(failing_a, "sendTransaction").size(), 3u) << "the failing endpoint kept retrying meanwhile";

    // Once confirmed, nothing more is sent anywhere: each failing endpoint may still get the one
    // attempt under way at the confirmation, and none after it within the next 300 ms, in which
    // its retries would have gone on.
    const auto sends_after = failing_a.server().request_count() + failing_b.server().request_count();
    // Real time has to pass here: at 100 ms per pause, endpoints that were still retrying would
    // get about three more attempts each in this window.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(failing_a.server().request_count() + failing_b.server().request_count(), sends_after + 2);
    // That line belongs to a fan-out that ran out of attempts. This one was stopped by the
    // confirmation, so the line must be absent.
    EXPECT_FALSE(logs_.contains("Fanned out Solana transactions did not land"));

    const auto steps = events();
    ASSERT_EQ(steps.size(), 1u);
    expect_step(steps[0], "Fanned out solana transaction submission", std::nullopt, bundle.main_signature());
    expect_no_secrets();

    // Destroying the client has to end the tasks it started. The count is taken right afterwards,
    // so a thread still running then would show.
    sending.reset();
    EXPECT_EQ(thread_count(), baseline_threads) << "no task outlives the client";
}

TEST_F(SendingClientTest, VerifiedSendFailsWhenTheSignatureIsNotConfirmedInTime) {
    auto& accepting = net_.rpc(1);
    const Bundle bundle;
    accepting.set_standing("sendTransaction", Act::reply(FakeReply::json(rpc_error("try later"))));
    // The signature is known but stays at "processed", so the polling runs to its limit even
    // though the node answers each time.
    rpc_.set_standing("getSignatureStatuses", Act::reply(FakeReply::json(rpc_value(json::array({status("processed")})))));
    SendingTimings timings = fast_timings();
    // Eleven attempts have ten pauses, 10 × 200 ms = 2 s, twice the confirmation limit. The sends
    // are therefore still going on when the wait ends.
    timings.send_pause = 200ms;  // eleven attempts would outlast the one-second wait
    auto sending = client({"http://jito"}, {accepting.url()}, timings);

    auto sent = sending.send_solana_tx_with_verification(bundle.main, step_payload(), attributes());
    ASSERT_FALSE(sent);
    // The returned error, the log line and the step have to carry the same text, so it is written
    // once.
    const std::string text = "Failed to confirm solana transaction status due to: Polling for tx signature status timed out after 1 secs";
    EXPECT_EQ(sent.error().message, text);
    EXPECT_TRUE(logs_.contains(spdlog::level::err, text));
    const auto steps = events();
    ASSERT_EQ(steps.size(), 1u);
    // The step names the signature on failure too, which lets a reader of the event look the
    // transaction up.
    expect_step(steps[0], "Fanned out solana transaction submission", text, bundle.main_signature());

    // The sends stop with the wait: the attempt under way when it ended may still arrive, none
    // after it within the next 450 ms, in which two more 200 ms retries would have gone out.
    const auto sends_after = accepting.server().request_count();
    // In one second at 200 ms apart about five or six sends go out. Reaching 11 would mean that
    // the retries ran to their end despite the time-out.
    EXPECT_LT(sends_after, 11u);
    std::this_thread::sleep_for(450ms);
    EXPECT_LE(accepting.server().request_count(), sends_after + 1);
}

TEST_F(SendingClientTest, OnlyTheConfirmationDecidesAVerifiedSend) {
    auto& failing_a = net_.rpc(1);
    auto& failing_b = net_.rpc(2);
    const Bundle bundle;
    failing_a.set_standing("sendTransaction", Act::reply(FakeReply::json(rpc_error("rejected"))));
    failing_b.set_standing("sendTransaction", Act::reply(FakeReply::json(rpc_error("rejected"))));
    rpc_.set_standing("getSignatureStatuses", answered_by([&] {
        // Confirmed only after the fan-out gave up: the transaction reached the chain another way.
        if (!logs_.contains("Fanned out Solana transactions did not land")) return FakeReply::json(rpc_value(json::array({nullptr})));
        return FakeReply::json(rpc_value(json::array({status("confirmed")})));
    }));
    SendingTimings timings = fast_timings();
    // Two attempts per endpoint make the fan-out give up quickly; the counts of 2 below follow
    // from this number.
    timings.send_attempts = 2;
    timings.confirmation_limit = 5000ms;
    auto sending = client({"http://jito"}, {failing_a.url(), failing_b.url()}, timings);

    auto sent = sending.send_solana_tx_with_verification(bundle.main, step_payload(), attributes());
    // Both endpoints rejected the transaction for good, yet the call succeeds: a failed fan-out is
    // logged and the confirmation goes on polling.
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(failing_a.server().request_count(), 2u);
    EXPECT_EQ(failing_b.server().request_count(), 2u);
    // One line for the fan-out as a whole, not one per endpoint: it appears once although two
    // endpoints failed.
    EXPECT_EQ(logs_.count("Fanned out Solana transactions did not land due to: Failed to fanout transactions "
                          "through all rpc nodes. Retrying..."),
              1u);
}

// ---- Jito-only landing --------------------------------------------------------------------------

common::shared_struct::PollerMessage poller_message(const Bundle& bundle) {
    // Fixed values, so that the published body can be compared in full with the JSON of this same
    // message. The account and the hash match those in attributes().
    common::shared_struct::PollerMessage message;
    message.transaction_hash = bundle.main_signature();
    message.halvora_transaction_hash = "halvora-hash";
    message.type = common::transaction_execution_struct::TransactionExecutionRequestType::Withdrawal;
    message.request_account_address = "RequestAccount111";
    // Contains the lowest and the highest byte value, so a writer that mishandled 0 or 255 would
    // have something to trip over.
    message.request_account_data = {1, 0, 255};
    message.absolute_start_time_ms = 1700000000000;
    return message;
}

TEST_F(SendingClientTest, JitoOnlyLandingPublishesAfterTheSimulationAndConfirmsTheMainSignature) {
    const Bundle bundle;
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_value(clean_simulation()))));
    rpc_.set_standing("getSignatureStatuses", Act::reply(FakeReply::json(rpc_value(json::array({status("confirmed")})))));
    FakeHttpServer engine;
    // Atomic because the handler below writes it on the server's thread while the test reads it on
    // its own.
    std::atomic<bool> published_before_submission{false};
    engine.handle("POST", std::string(kBundlesPath), [&](const RecordedRequest&) {
        // Looks at the publisher at the moment the bundle arrives. Counting after the call would
        // show that a message was published, but not that it came before the submission.
        published_before_submission = publisher_->publications().size() == 1;
        return FakeReply::json(bundle_id_reply("bundle-9"));
    });
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(landed_status("bundle-9"))));
    auto sending = client({engine.url()});
    const auto message = poller_message(bundle);

    auto landed = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), message);
    ASSERT_TRUE(landed) << landed.error().message;
    // The outcome carries the signature of the main transaction, the one the caller follows, and
    // not the engine's bundle id.
    EXPECT_EQ(*landed, BundleLandingOutcome{BundleLandingOutcome::Landed{bundle.main.signatures.front()}});

    EXPECT_TRUE(published_before_submission);
    const auto published = publisher_->publications();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].routing_key, "900");
    // The landing does not wait for the broker to confirm the message; the submission goes on
    // meanwhile.
    EXPECT_EQ(published[0].confirmation, common::clients::Confirmation::not_awaited);
    EXPECT_EQ(published[0].body, common::shared_struct::write_json(message));
    // The main transaction is the one confirmed, not the buffer write at the bundle's head.
    const auto asked = bodies(rpc_, "getSignatureStatuses");
    // The first answer is already at the confirmed level, so one poll is enough.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["params"], json::array({json::array({bundle.main_signature()})}));
    EXPECT_EQ(bodies(rpc_, "simulateBundle").size(), 1u);

    const auto steps = events();
    // Simulation, submission and bundle verification each report a step. The confirmation of the
    // signature after them reports none.
    ASSERT_EQ(steps.size(), 3u);
    expect_step(steps[0], "Simulate Jito bundle", std::nullopt);
    expect_step(steps[1], "Fanned out jito bundle submission", std::nullopt);
    expect_step(steps[2], "Jito bundle id submission verification", std::nullopt);
    const auto encoded = quillon::clients::build_base64_encoded_transactions(bundle.all());
    EXPECT_TRUE(logs_.contains(spdlog::level::info, "Simulating jito bundle with base64 transactions: [\"" + encoded[0] +
                                                        "\", \"" + encoded[1] + "\", \"" + encoded[2] + "\"]"));
    expect_no_secrets();
}

TEST_F(SendingClientTest, FailedSimulationsEndTheLandingBeforeAnythingIsPublished) {
    const Bundle bundle;
    const std::string main = bundle.main_signature();
    const std::string aggregator = quillon::clients::kAggregatorProgramId.to_base58();
    const std::string bank = onchain::halvora_bank::ID.to_base58();
    // `expected` holds an outcome where the landing ends in a known way and the start of a text
    // where it ends in an error. The loop picks its checks by which of the two is present.
    struct Case {
        std::string name;
        std::string reply;
        std::variant<BundleLandingOutcome, std::string> expected;  // outcome, or the error's start
        std::optional<std::string> step_error;                      // none: no step; "" a step without error
        std::optional<std::string> error_line;
    };
    const auto failed = [](const std::string& tx, const std::string& message) {
        return rpc_value(failed_simulation(tx, message));
    };
    // Names an instruction but has no number after it, so the program can be found and the code
    // cannot.
    const std::string no_code_failure = "Transaction results: Instruction 1: invalid account data for instruction";
    // Codes come in hex or decimal: 0x1771 is 6001, 0x1772 is 6002. The instruction's index gives
    // the program: in the main transaction index 2 is the aggregator, so 6001 there is slippage,
    // while 6001 at index 3 is the implementation program's and a plain error. Index 1, or index 0
    // of the buffer write, is the bank, which makes the code terminal. Index 9 does not exist
    // among four instructions, so the raw message is quoted. Known outcomes send no step; errors
    // do.
    const Case cases[] = {
        {"aggregator slippage in the main transaction",
         failed(main, "Instruction 2: custom program error: 0x1771"),
         BundleLandingOutcome{BundleLandingOutcome::AggregatorSlippageExceeded{}}, std::nullopt,
         "Request tx hash transaction simulation error. Program ID: " + aggregator + " has errored out with error code: 6001"},
        {"bank error in the main transaction's bank instruction",
         failed(main, "Instruction 1: custom program error: 0x1772"),
         BundleLandingOutcome{BundleLandingOutcome::TerminalBankError{"Halvora bank program error: ExpiredRequest (code: 6002)"}},
         std::nullopt,
         "Terminal bank program error detected during bundle simulation: Halvora bank program error: ExpiredRequest (code: 6002)"},
        {"bank error in the buffer write",
         failed(bundle.buffer_signature(), "Instruction 0: custom program error: 6021"),
         BundleLandingOutcome{BundleLandingOutcome::TerminalBankError{"Halvora bank program error: UnauthorizedBufferAccess (code: 6021)"}},
         std::nullopt, std::nullopt},
        {"slippage code from another program",
         failed(main, "Instruction 3: custom program error: 0x1771"),
         "Request tx hash transaction simulation error. Program ID: " + onchain::halvora_implementation_1::ID.to_base58() +
             " has errored out with error code: 6001",
         "Request tx hash transaction simulation error. Program ID: " + onchain::halvora_implementation_1::ID.to_base58() +
             " has errored out with error code: 6001",
         std::nullopt},
        {"failure without a code",
         failed(main, no_code_failure),
         "Request tx hash transaction simulation error. Program ID: " + bank + " has errored out. Simulated error message: " +
             no_code_failure + ". Full simulation logs: {\"summary\":{\"failed\"",
         "", std::nullopt},
        {"instruction the failing transaction does not have",
         failed(main, "Instruction 9: custom program error: 0x1"),
         "Jito bundle simulation resulted in an error: Instruction 9: custom program error: 0x1",
         "Jito bundle simulation resulted in an error: Instruction 9: custom program error: 0x1", std::nullopt},
        {"no value", rpc_value(nullptr), "Bundle simulation result's value is None", "Bundle simulation result's value is None",
         std::nullopt},
        {"unreadable value", rpc_value(json{{"summary", 5}, {"transactionResults", json::array()}}),
         "Failed to deserialize jito bundle simulation response due to: data did not match any variant of untagged enum "
         "Summary",
         "Failed to deserialize jito bundle simulation response due to: ", std::nullopt},
        // The texts below go into a checkpoint event: a long reply is quoted in part only.
        {"unreadable value of 100 kB",
         rpc_value(json{{"summary", 5}, {"transactionResults", json::array()}, {"padding", std::string(100'000, 'x')}}),
         "Failed to deserialize jito bundle simulation response due to: data did not match any variant of untagged enum "
         "Summary",
         "Failed to deserialize jito bundle simulation response due to: ", std::nullopt},
        {"failure without a code of 100 kB",
         failed(main, no_code_failure + std::string(100'000, 'y')),
         "Request tx hash transaction simulation error. Program ID: " + bank + " has errored out. Simulated error message: " +
             no_code_failure,
         "", std::nullopt},
    };
    // Has no answers set, because no case may reach it; it is there to show at the end that it
    // received nothing.
    FakeHttpServer engine;
    auto sending = client({engine.url()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this an error line from an earlier case could satisfy the check for the present
        // one.
        logs_.clear();
        rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(c.reply)));
        auto landed = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));
        if (const auto* outcome = std::get_if<BundleLandingOutcome>(&c.expected)) {
            ASSERT_TRUE(landed) << landed.error().message;
            EXPECT_EQ(*landed, *outcome);
        } else {
            ASSERT_FALSE(landed);
            EXPECT_THAT(landed.error().message, StartsWith(std::get<std::string>(c.expected)));
            // Holds for the short texts anyway; it matters for the two 100 kB replies, whose
            // padding would otherwise travel in full into the error and the step.
            EXPECT_LT(landed.error().message.size(), 3 * platform::kMaxQuoted);
        }
        // Drains the channel for each case, so the steps counted belong to this landing alone.
        const auto steps = events();
        if (!c.step_error) {
            EXPECT_TRUE(steps.empty());
        } else {
            ASSERT_EQ(steps.size(), 1u);
            EXPECT_EQ(steps[0].name, "Simulate Jito bundle");
            ASSERT_TRUE(steps[0].error);
            // An empty `step_error` matches any text here. The comparison further down then ties
            // the step's error to the one the caller got.
            EXPECT_THAT(*steps[0].error, StartsWith(*c.step_error));
            if (landed) continue;
            EXPECT_EQ(*steps[0].error, landed.error().message);
        }
        if (c.error_line) {
            EXPECT_TRUE(logs_.contains(spdlog::level::err, *c.error_line));
        }
    }
    // A request that never reached the simulation endpoint: the step goes without an error text.
    rpc_.server().stop();
    auto unreachable = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));
    ASSERT_FALSE(unreachable);
    // The start of the text appears twice because simulate_jito_bundle() puts it before the cause
    // and the landing call puts it before that error again.
    EXPECT_THAT(unreachable.error().message, StartsWith("Failed to simulate jito bundled transactions due to: Failed to "
                                                        "simulate jito bundled transactions due to: "));
    const auto steps = events();
    ASSERT_EQ(steps.size(), 1u);
    expect_step(steps[0], "Simulate Jito bundle", std::nullopt);

    // Checked once after the loop and so covers all the cases together: whatever way a simulation
    // fails, neither the engine nor the publisher may have been touched.
    EXPECT_TRUE(engine.requests().empty()) << "no bundle was submitted";
    EXPECT_TRUE(publisher_->publications().empty()) << "nothing was published";
    expect_no_secrets({unreachable.error().message});
}

// The same landing against the fake network's own answers: it decodes and verifies the bundle,
// simulates it transaction by transaction, lands it and reports its statuses poll by poll.
TEST_F(SendingClientTest, JitoOnlyLandingAgainstTheFakeNetworksOwnAnswers) {
    const Bundle bundle;
    // The transactions are signed over a fixed blockhash that the network did not issue, so it has
    // to be told to accept it before it will simulate or land them.
    net_.accept_blockhash(bundle.main.message.recent_blockhash);
    // These two numbers give the counts at the end: two pending polls and the one that shows the
    // bundle make 3 status calls, and one "processed" answer plus the confirmed one makes 2.
    net_.set_pace({.bundle_pending_polls = 2, .signature_processed_polls = 1});
    auto sending = client({net_.jito().url()});

    // The bank program refuses the main transaction in simulation: terminal, nothing submitted.
    net_.script_execution(fakes::with_signature(bundle.main_signature()),
                          {fakes::Execution{.failure = fakes::ProgramFailure{onchain::halvora_bank::ID, 6002}}});
    auto refused = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));
    // A terminal bank error is a successful result with its own outcome, not a failed Result, so a
    // caller has to look at the outcome and not just at success.
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(*refused, BundleLandingOutcome{BundleLandingOutcome::TerminalBankError{
                            "Halvora bank program error: ExpiredRequest (code: 6002)"}});
    EXPECT_TRUE(net_.submitted_bundles().empty());

    // The very same bundle goes through this time: the script held a single failing execution, and
    // the first simulation used it up.
    auto landed = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));
    ASSERT_TRUE(landed) << landed.error().message;
    EXPECT_EQ(*landed, BundleLandingOutcome{BundleLandingOutcome::Landed{bundle.main.signatures.front()}});
    const auto bundles = net_.landed_bundles();
    ASSERT_EQ(bundles.size(), 1u);
    const auto sent = bundle.all();
    ASSERT_EQ(bundles[0].size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Compares position by position, since a bundle that landed with its transactions in
        // another order would still have the right size.
        EXPECT_EQ(bundles[0][i].signature(), sent[i].signatures.front().to_base58()) << "bundle order, at " << i;
        EXPECT_TRUE(bundles[0][i].signatures_verified);
    }
    EXPECT_EQ(net_.jito().calls("getBundleStatuses").size(), 3u) << "two polls before the bundle showed";
    EXPECT_EQ(rpc_.calls("getSignatureStatuses").size(), 2u) << "processed, then confirmed";
}

TEST_F(SendingClientTest, BundleThatDoesNotLandIsAnErrorAfterItWasAnnounced) {
    const Bundle bundle;
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_value(clean_simulation()))));
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-5")));
    // An empty list, in contrast to the null entry used elsewhere; both mean that the bundle has
    // not been seen, and the checks go on to their limit.
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(json::array())));
    auto sending = client({engine.url()});

    auto landed = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));
    ASSERT_FALSE(landed);
    // The landing puts its own text before the error of the submission call; the log line below
    // uses a different start for the same cause.
    EXPECT_EQ(landed.error().message, "Jito bundle submission failed due to: Jito bundle submitted but transactions did not land on chain");
    EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to build and send jito bundled transactions due to: Jito bundle submitted but transactions did not land on chain"));
    // The bundle's failure ends the landing before the signature is looked at, so the main node
    // must not have been asked.
    EXPECT_TRUE(bodies(rpc_, "getSignatureStatuses").empty());
    EXPECT_EQ(publisher_->publications().size(), 1u) << "the completion message went out before the submission";
}

// A completion message that cannot be published is logged and changes nothing: the bundle is
// still submitted and confirmed.
TEST_F(SendingClientTest, FailedPublicationStillLands) {
    const Bundle bundle;
    rpc_.set_standing("simulateBundle", Act::reply(FakeReply::json(rpc_value(clean_simulation()))));
    rpc_.set_standing("getSignatureStatuses", Act::reply(FakeReply::json(rpc_value(json::array({status("confirmed")})))));
    FakeHttpServer engine;
    engine.set_default("POST", std::string(kBundlesPath), FakeReply::json(bundle_id_reply("bundle-7")));
    engine.set_default("POST", std::string(kStatusesPath), FakeReply::json(statuses_reply(landed_status("bundle-7"))));
    auto sending = client({engine.url()});
    // Set after the client was made, which works because client and fixture share the one
    // publisher.
    publisher_->fail_with("the broker is gone");

    auto landed = sending.send_solana_tx_with_jito_only(bundle.all(), step_payload(), attributes(), poller_message(bundle));

    ASSERT_TRUE(landed) << landed.error().message;
    EXPECT_EQ(*landed, BundleLandingOutcome{BundleLandingOutcome::Landed{bundle.main.signatures.front()}});
    EXPECT_TRUE(logs_.contains(spdlog::level::err,
                               "Failed to publish crafted swap transaction signature to poller queue: the broker is gone"));
    EXPECT_FALSE(engine.requests().empty()) << "the bundle was submitted";
    // A failed publication leaves no record at the fake, so the list is empty although the client
    // tried.
    EXPECT_TRUE(publisher_->publications().empty());
}

// ---- terminal bank-program errors ---------------------------------------------------------------

namespace helpers = quillon::helpers::solana_helpers;

// Goes through text because the production reader takes the platform's own JSON type and not
// nlohmann's. The tests can thus build a value with the helpers above and still use the real
// parser.
quillon::models::rpc_response::JitoBundleSimulationResponse simulation_of(const json& value) {
    auto read = quillon::models::rpc_response::read_jito_bundle_simulation_response(platform::json::Value::parse(value.dump()));
    EXPECT_TRUE(read) << read.error().message;
    return *read;
}

TEST(TerminalBankError, OnlyABankCodeInTheBankInstructionOfTheNamedTransactionIsTerminal) {
    const Bundle bundle;
    const auto transactions = bundle.all();
    struct Case {
        std::string tx_signature;
        std::string message;
        std::optional<std::string> expected;
    };
    const std::string main = bundle.main_signature();
    // The bank's codes run from 6000 to 6022, and both ends are tested together with their
    // neighbours 5999 and 6023. A code alone is not enough: the index is looked up in the
    // transaction the simulation names, so index 1 counts in the main transaction but not in the
    // buffer write, which has just index 0. An empty signature names no transaction, and index 0
    // of the tip is the system program.
    const Case cases[] = {
        {main, "Error processing Instruction 1: custom program error: 0x1771", "Halvora bank program error: Unauthorized (code: 6001)"},
        {main, "Instruction 1: custom program error: 6000", "Halvora bank program error: ArithmeticOverflow (code: 6000)"},
        {main, "Instruction 1: custom program error: 0x1770", "Halvora bank program error: ArithmeticOverflow (code: 6000)"},
        {main, "Instruction 1: custom program error: 6022", "Halvora bank program error: SelfCpiNotAllowed (code: 6022)"},
        {bundle.buffer_signature(), "Instruction 0: custom program error: 6020",
         "Halvora bank program error: InvalidMerkleProofBuffer (code: 6020)"},
        {main, "Instruction 1: custom program error: 6023", std::nullopt},             // not a bank code
        {main, "Instruction 1: custom program error: 5999", std::nullopt},
        {main, "Instruction 3: custom program error: 6001", std::nullopt},             // implementation program
        {main, "Instruction 2: custom program error: 6001", std::nullopt},             // aggregator program
        {main, "Instruction 1: invalid account data for instruction", std::nullopt},  // no code
        {bundle.buffer_signature(), "Instruction 1: custom program error: 6001", std::nullopt},  // no such instruction
        {"", "Instruction 1: custom program error: 6001", std::nullopt},                        // names no transaction
        {bundle.tip.signatures.front().to_base58(), "Instruction 0: custom program error: 6001", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto simulation = simulation_of(failed_simulation(c.tx_signature, c.message));
        EXPECT_EQ(helpers::check_for_terminal_bank_program_error(simulation, transactions), c.expected) << c.message;
    }
    // A successful simulation has no failure to examine, so the check yields nothing and does not
    // fail.
    EXPECT_EQ(helpers::check_for_terminal_bank_program_error(simulation_of(clean_simulation()), transactions), std::nullopt);
}

TEST(TerminalBankError, ProgramsLoadedFromTablesAndLegacyMessagesMapToNothing) {
    // These tests do not use the fixture, so the log capture has to be set up here, before the
    // call whose message is counted.
    LogCapture logs;
    solana::VersionedTransaction with_table;
    // The transaction is put together by hand and not signed. The signature is a mere label by
    // which the simulated failure finds it; nothing here verifies it.
    with_table.signatures.resize(1);
    with_table.signatures[0].bytes.fill(4);
    with_table.message.account_keys = {keeper().pubkey(), onchain::halvora_bank::ID};
    // The first number is an index into the account keys. Key 1 is the bank; there are just two
    // static keys, 0 and 1, so index 2 points past them to an address that is not in the message.
    with_table.message.instructions = {{1, {0}, {}}, {2, {0}, {}}};  // the second's program comes from a table
    with_table.message.address_table_lookups = {{solana::kSystemProgramId, {}, {0}}};
    const auto map = helpers::extract_instruction_id_to_program_id_map(with_table);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(0), onchain::halvora_bank::ID);
    const std::vector<solana::VersionedTransaction> bundle = {with_table};
    const auto signature = with_table.signatures[0].to_base58();
    // 6001 is a bank code, but the program of instruction 1 is unknown, so it is not taken for the
    // bank's. The same code at instruction 0 is terminal, as the next check shows.
    EXPECT_EQ(helpers::check_for_terminal_bank_program_error(
                  simulation_of(failed_simulation(signature, "Instruction 1: custom program error: 6001")), bundle),
              std::nullopt);
    EXPECT_TRUE(helpers::check_for_terminal_bank_program_error(
        simulation_of(failed_simulation(signature, "Instruction 0: custom program error: 6001")), bundle));

    auto legacy = with_table;
    // The bank's key is still in the message and could be resolved, so the empty map below comes
    // from the version alone.
    legacy.message.version = solana::MessageVersion::Legacy;
    // Legacy messages have no table lookups, so they are cleared to keep the message well formed.
    legacy.message.address_table_lookups.clear();
    EXPECT_TRUE(helpers::extract_instruction_id_to_program_id_map(legacy).empty());
    EXPECT_EQ(logs.count("Legacy message is not supported"), 1u);
    // The same failure was terminal for the v0 form above. With an empty map no instruction leads
    // to a program, so the answer is nothing rather than an error.
    EXPECT_EQ(helpers::check_for_terminal_bank_program_error(
                  simulation_of(failed_simulation(signature, "Instruction 0: custom program error: 6001")),
                  std::vector<solana::VersionedTransaction>{legacy}),
              std::nullopt);
}

}  // namespace

#pragma once

// One in-process fake of every service quillon talks to: the signature service, Solana JSON-RPC
// nodes (the main node and the fan-out endpoints), Jito block engines, the swap aggregator and
// the tip-floor worker, each a real HTTP server on 127.0.0.1.
//
// It behaves like the real services where a fault of ours would show: every transaction it
// receives is decoded (v0 and legacy, lookup tables resolved from the accounts it serves), its
// Ed25519 signatures verified and its blockhash checked against the ones it issued, and it is
// refused as the chain would refuse it. Simulations answer per transaction from scriptable
// executions; submitted bundles and sent transactions land and their statuses advance poll by
// poll. Every call is recorded with its decoded transactions so tests assert on what reached the
// outside world. Each route of each endpoint can be scripted to misbehave instead (error status,
// garbage, delay, silence), for a number of calls or for good.
//
// No test framework here: the same code serves tests and a stand-alone sandbox process.
// Every member is safe to call from any thread.

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/time_source.hpp"
#include "solana/instruction.hpp"
#include "solana/pubkey.hpp"
#include "solana/transaction.hpp"
#include "fakes/fake_http_server.hpp"

namespace fakes {

// ---- accounts ----------------------------------------------------------------------------------

// The lamports an account of `data_size` bytes must hold to be exempt from rent.
std::uint64_t rent_exempt_minimum(std::size_t data_size);

// An account as the fake chain holds it. The chain lifts the lamports of an account set with
// fewer to its rent-exempt minimum.
struct ChainAccount {
    solana::Pubkey owner;
    platform::Bytes data;
    std::uint64_t lamports = 1461600;
    bool executable = false;
};

// Data of an active address lookup table holding `addresses`, owned by the lookup-table program.
platform::Bytes lookup_table_data(const std::vector<solana::Pubkey>& addresses);
// An initialized 82-byte mint (classic token program layout, also the Token-2022 base).
platform::Bytes token_mint_data(std::uint8_t decimals, std::uint64_t supply = 1'000'000'000'000);
// A Token-2022 mint; with a fee, it carries the transfer-fee configuration extension charging
// `transfer_fee_basis_points` (maximum fee u64 max) in both the older and newer fee.
platform::Bytes token_2022_mint_data(std::uint8_t decimals, std::optional<std::uint16_t> transfer_fee_basis_points);
// The bank's merkle-root-state account data with `epoch` in its current (first) entry.
platform::Bytes merkle_root_state_data(std::uint64_t epoch);
// The address the service reads the merkle-root state from.
solana::Pubkey merkle_root_state_address();

// ---- replies of the signature service ---------------------------------------------------------

// A signature reply whose values decode to the sizes the bank program takes (64-byte public key,
// 32-byte signature, 32-byte proof hashes); the bytes are derived from `current_epoch`.
nlohmann::json signature_reply(std::uint64_t current_epoch, std::size_t proof_hashes = 3, std::uint64_t leaf_index = 7);
// A merkle-root update reply for `epoch`, decodable in the same way.
nlohmann::json merkle_root_reply(std::uint64_t epoch, std::size_t proof_hashes = 2, std::uint32_t leaf_index = 3);
// A tip-floor record whose `landed75` is `landed75_sol` (the other percentiles around it).
nlohmann::json tip_floor_reply(double landed75_sol);
// The value of a simulateTransaction reply, for scripting one outright (Act::value).
nlohmann::json simulation_value(std::uint64_t units, nlohmann::json err = nullptr,
                                std::optional<std::vector<std::string>> logs = std::vector<std::string>{});

// ---- scripting ---------------------------------------------------------------------------------

struct Call;

// What an endpoint does with one call of a route. By default the fake gives its own answer.
struct Act {
    enum class Kind { own_answer, result, value, rpc_error, reply, decide };

    Kind kind = Kind::own_answer;
    nlohmann::json payload;  // result / value
    int error_code = 0;      // rpc_error
    std::string error_message;
    FakeReply raw;           // reply: exactly this HTTP reply (also silence and dropped connections)
    std::function<Act(const Call&)> decide_act;  // decide
    std::chrono::milliseconds delay{0};

    // The fake's own answer (after the delay, when one is set).
    static Act own_answer();
    // JSON-RPC endpoints: a success reply with this `result` (the caller's id echoed). Plain
    // HTTP endpoints: a 200 reply whose body is this JSON.
    static Act result(nlohmann::json result);
    // JSON-RPC: a success reply whose result is {"context": {"slot": ...}, "value": value}.
    static Act value(nlohmann::json value);
    // JSON-RPC: an error reply (HTTP 200) with this code and message.
    static Act rpc_error(int code, std::string message);
    // Exactly this HTTP reply.
    static Act reply(FakeReply reply);
    // An error status with this body (JSON when it parses as JSON, text otherwise).
    static Act status(int http_status, std::string body = "");
    // A 200 reply whose body is not JSON.
    static Act garbage(std::string body = "<html><body>502 Bad Gateway</body></html>");
    // Holds the call open without a reply until the fake stops.
    static Act never_answer();
    // Closes the connection without a byte of reply.
    static Act drop_connection();
    // The act `decide` picks for each call (it may inspect the fake: it runs outside its lock).
    static Act decided_by(std::function<Act(const Call&)> decide);

    Act&& after(std::chrono::milliseconds wait) &&;
};

// `count` copies of `act`, for "the next N calls do this" scripts.
std::vector<Act> times(std::size_t count, const Act& act);

enum class Service { signature, rpc, jito, aggregator, tip_floor };
std::string_view to_string(Service service);

// The compute-budget instructions of a transaction.
struct ComputeBudget {
    std::optional<std::uint32_t> unit_limit;
    std::optional<std::uint64_t> unit_price;  // micro-lamports per unit
    std::vector<std::size_t> instruction_indexes;  // where compute-budget instructions stand

    bool operator==(const ComputeBudget&) const = default;
};

// Why the chain refuses a transaction. (Executions fail apart from these: a request the bank
// program carried out already is refused by it with UniqueRequestAlreadyExists, 6011, in every
// simulation and bundle, as the chain would; see FakeNetwork.)
enum class TransactionFault {
    undecodable,           // not base58/base64, or not a transaction's wire form
    too_large,             // longer than 1232 bytes
    bad_signature,         // a signature missing or not verifying over the message bytes
    unknown_blockhash,     // a blockhash the fake never issued
    stale_blockhash,       // issued, then expired
    missing_lookup_table,  // a lookup table the fake does not serve, or an index beyond it
    too_many_account_locks,  // more distinct accounts, table-loaded ones included, than the runtime locks
};
std::string_view to_string(TransactionFault fault);

// One transaction as the fake received it, decoded.
struct ReceivedTransaction {
    std::string encoded;                                // the text as received
    std::optional<solana::VersionedTransaction> transaction;  // none when it did not decode
    // Decompiled with table lookups resolved: programs, accounts with their signer and writable
    // flags, data. Empty when the transaction did not decode or a table is missing.
    std::vector<solana::Instruction> instructions;
    std::vector<solana::Pubkey> account_keys;  // static keys, then the keys loaded from tables
    ComputeBudget compute_budget;
    bool signatures_verified = false;
    std::optional<TransactionFault> fault;  // none: the chain would take it
    std::string fault_text;                 // what the fake answered for the fault

    // The first signature in base58 ("" when there is none).
    std::string signature() const;
    bool invokes(const solana::Pubkey& program) const;
    // Lamports moved by system transfers to `recipient`.
    std::uint64_t lamports_to(const solana::Pubkey& recipient) const;
};

// One call as an endpoint received it.
struct Call {
    Service service = Service::rpc;
    std::size_t endpoint = 0;  // index among the endpoints of its service
    std::string route;         // the JSON-RPC method, or the path for plain HTTP services
    RecordedRequest request;   // raw method, target, headers, body, arrival time
    nlohmann::json id;         // the JSON-RPC id (null for plain HTTP)
    nlohmann::json params;     // the JSON-RPC params (null for plain HTTP)
    // Every transaction the call carried (sendTransaction, simulateTransaction, simulateBundle,
    // sendBundle), decoded, in order.
    std::vector<ReceivedTransaction> transactions;
};

// Which calls a script applies to, besides its route.
using CallFilter = std::function<bool(const Call&)>;
// Calls whose JSON-RPC params[index] is the text `text` (e.g. getAccountInfo of one address).
CallFilter param_is(std::size_t index, std::string text);
// Calls whose raw query holds `key`=`value` (e.g. the signature service's request_pda).
CallFilter query_has(std::string key, std::string value);

// One HTTP server of the fake network. Routes: the JSON-RPC method for the RPC nodes and the
// block engines, the path (without query) for the other services; "*" matches every route.
class FakeEndpoint {
public:
    std::string url() const;
    Service service() const;
    std::size_t index() const;

    // The next calls of `route` (that pass `filter`) take these acts in order, before the
    // standing act. Scripts are used in the order they were added.
    FakeEndpoint& script(std::string route, std::vector<Act> acts, CallFilter filter = {});
    FakeEndpoint& script(std::string route, Act act, CallFilter filter = {});
    // The act for `route` (that pass `filter`) once its scripts have run out; the latest
    // standing act that applies wins, the fake's own answer when none does.
    FakeEndpoint& set_standing(std::string route, Act act, CallFilter filter = {});

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view route) const;
    // Waits until `count` calls of `route` ("*": any) arrived; false when `timeout` passed first.
    bool wait_for_calls(std::string_view route, std::size_t count, std::chrono::milliseconds timeout) const;

    // The HTTP server underneath: raw requests, stop. Script through the endpoint, not here.
    FakeHttpServer& server();

    struct Impl;
    explicit FakeEndpoint(std::unique_ptr<Impl> impl);
    ~FakeEndpoint();

private:
    std::unique_ptr<Impl> impl_;
};

// ---- transaction execution ---------------------------------------------------------------------

// A custom program error raised by the instruction of `program` (the first instruction calling
// it, unless `instruction_index` names one).
struct ProgramFailure {
    solana::Pubkey program;
    std::uint32_t code = 0;
    std::optional<std::size_t> instruction_index{};
};

// How one transaction executes in a simulation or when it lands.
struct Execution {
    // None: the network's default units, or the transaction's limit when that is lower. More
    // than the limit exhausts the budget: the transaction fails as the runtime fails it.
    std::optional<std::uint64_t> units_consumed{};
    std::optional<ProgramFailure> failure{};
    // None: the fake writes invoke/success/failed lines per top-level instruction.
    std::optional<std::vector<std::string>> logs{};
    // False: accepted when sent, but never lands (no status ever; a bundle holding it never lands).
    bool lands = true;
};

// Matchers and call filters run while the fake holds its lock: they must not call the fake.
using TransactionMatcher = std::function<bool(const ReceivedTransaction&)>;
TransactionMatcher any_transaction();
// Transactions with an instruction of `program`.
TransactionMatcher invoking(const solana::Pubkey& program);
// Transactions whose first signature is `signature` (base58).
TransactionMatcher with_signature(std::string signature);

// How fast landed things show in status polls.
struct Pace {
    // getBundleStatuses answers null this many times for a bundle that landed, then reports it.
    std::uint32_t bundle_pending_polls = 1;
    // getSignatureStatuses reports a landed signature as "processed" this many times, then
    // "confirmed".
    std::uint32_t signature_processed_polls = 1;
};

// One sendBundle call.
struct SubmittedBundle {
    std::size_t engine = 0;
    std::string bundle_id;  // "" when refused
    std::vector<ReceivedTransaction> transactions;
    std::optional<std::string> refusal;  // the error the engine answered, none when accepted
};

struct FakeNetworkOptions {
    // rpc(0) is the main node; the others serve as fan-out endpoints. All share one chain.
    std::size_t rpc_endpoints = 1;
    std::size_t jito_engines = 1;
    // The first blockhash issued (a fixed one keeps reference transactions reproducible).
    std::optional<solana::Hash> first_blockhash{};
    // Units a transaction consumes unless an execution says otherwise.
    std::uint64_t default_units = 150000;
    // Off: calls, submitted bundles and landed bundles are not kept, so a run of thousands of
    // requests stays small; the record readers below then see nothing. Landings still reach
    // the listener.
    bool keep_records = true;
    // When set, every endpoint is reached under this key as its first path segment, as providers
    // that put an API key in the URL path do: url() is "http://127.0.0.1:PORT/<key>", a request
    // without it is answered 401, and routes are read from the path after it.
    std::string path_key = {};
    // Connections each endpoint serves at once. The service keeps a connection alive per pooled
    // HTTP handle, so fifty requests in flight can hold more than the default idle; a connection
    // beyond the workers waits until one of them is let go.
    std::size_t workers_per_endpoint = FakeHttpServer::kDefaultWorkers;
    // How far the slot runs ahead of the block height: a mature cluster's slots have left its
    // block heights far behind (every slot without a block widens the gap); 0 is a fresh
    // validator, whose slot is its block height.
    std::uint64_t slot_gap = 21'197'052;
    // Calls each block engine answers per second, as engines limit each client (0: no limit).
    // Beyond it an engine answers 429 with a Retry-After, as the engines do.
    std::uint32_t jito_calls_per_second = 0;
    // On: every transaction the network receives executes in the real Solana runtime (LiteSVM,
    // see fakes/litesvm_runtime.hpp) on one state, and its result is the answer: its error, its
    // units, its logs. A program failure the scripts give (or the refusal of a request carried
    // out) still fails the transaction, which then does not reach the runtime; scripted units and
    // successes are not consulted (stand-in programs decide instead).
    // The network keeps its own checks (packet size, blockhash window, signatures, lock limit),
    // statuses and slots. Accounts are mirrored into it; programs are stand-ins (set_program).
    bool runtime = false;
    // A new blockhash becomes current this often, as on the chain (earlier ones stay valid until
    // expired); none or zero keeps one blockhash until a test issues another. Checked when a
    // call arrives, on `clock`.
    std::optional<std::chrono::milliseconds> blockhash_rotation = std::chrono::milliseconds(400);
    // On: the bank program refuses a request carried out already (UniqueRequestAlreadyExists,
    // 6011), as on the chain. Off only for a test that carries one request out more than once on
    // purpose, to watch each execution alone.
    bool refuse_requests_carried_out = true;
    // The fake's clock, for the blockhash rotation and the block engines' call limits: the steady
    // clock when none is given.
    platform::MonotonicNow clock = {};
};

// What a stand-in program does for one instruction discriminator (the first 8 bytes of the
// instruction's data): burn about `burn` compute units, then fail with the custom program error
// `fail`, or succeed. An instruction with another discriminator succeeds.
struct StandInAction {
    std::array<std::uint8_t, 8> discriminator{};
    std::uint64_t burn = 0;
    std::optional<std::uint32_t> fail{};
};

// Told of every landing: the transactions of a bundle that landed, or one sent transaction that
// landed. Runs while the fake holds its lock: it must not call the fake.
using LandingListener = std::function<void(const std::vector<ReceivedTransaction>&)>;

class FakeNetwork {
public:
    explicit FakeNetwork(FakeNetworkOptions options = {});
    ~FakeNetwork();
    FakeNetwork(const FakeNetwork&) = delete;
    FakeNetwork& operator=(const FakeNetwork&) = delete;

    // ---- endpoints
    FakeEndpoint& signature_service();
    FakeEndpoint& rpc(std::size_t index = 0);
    FakeEndpoint& jito(std::size_t index = 0);
    FakeEndpoint& aggregator();
    FakeEndpoint& tip_floor();
    // The URLs of every endpoint of `service`, joined with ',' as list settings take them.
    std::string url_list(Service service) const;

    // ---- chain state (shared by every RPC node and block engine)
    void set_account(const solana::Pubkey& address, ChainAccount account);
    void remove_account(const solana::Pubkey& address);
    std::optional<ChainAccount> account(const solana::Pubkey& address) const;
    void set_lookup_table(const solana::Pubkey& address, const std::vector<solana::Pubkey>& addresses);
    void set_mint(const solana::Pubkey& mint, std::uint8_t decimals = 6);  // classic token program
    void set_token_2022_mint(const solana::Pubkey& mint, std::uint8_t decimals,
                             std::optional<std::uint16_t> transfer_fee_basis_points);
    void set_merkle_root_epoch(std::uint64_t epoch);
    // With the runtime: a stand-in program at `program` doing `actions`; without it, nothing.
    void set_program(const solana::Pubkey& program, const std::vector<StandInAction>& actions = {});
    // Lamports of an account as the runtime holds them (fees and transfers applied); the chain's
    // own record without the runtime.
    std::optional<std::uint64_t> balance(const solana::Pubkey& address) const;
    // Transactions the runtime executed, simulations included; 0 without it.
    std::size_t runtime_executions() const;

    // getLatestBlockhash answers the current blockhash. A new one (given or made up) becomes
    // current; the earlier ones stay valid until expired.
    solana::Hash issue_blockhash(std::optional<solana::Hash> blockhash = std::nullopt);
    solana::Hash current_blockhash() const;
    // Every blockhash issued so far turns stale and a fresh one becomes current.
    void expire_blockhashes();
    // A blockhash made elsewhere counts as issued (and valid), without becoming current.
    void accept_blockhash(const solana::Hash& blockhash);
    std::uint64_t last_valid_block_height() const;
    // The slot the nodes have reached: it advances with every blockhash issued and every landing,
    // and stays ahead of the block height by the gap. A send whose minContextSlot is above it is
    // refused "Minimum context slot has not been reached", as a node that has not reached that
    // slot refuses it.
    std::uint64_t slot() const;
    void set_slot_gap(std::uint64_t gap);

    // ---- the block engines' limits
    // Each engine answers this many calls per second (a bucket of that many, refilled evenly),
    // and 429 "Rate limit exceeded" with Retry-After: 1 beyond; 0 lifts the limit. Only the
    // engines' own answers count and are refused, not scripted ones. getBundleStatuses takes at
    // most five ids in any case.
    void set_jito_calls_per_second(std::uint32_t calls);
    // Calls the engines refused 429 for the limit, all engines together.
    std::size_t jito_rate_limited_calls() const;

    // ---- how transactions execute (simulations and landing alike)
    // Used once each by the next transactions that match, before any standing rule.
    void script_execution(TransactionMatcher matcher, std::vector<Execution> executions);
    // Standing rule; a rule added later is consulted first.
    void set_execution(TransactionMatcher matcher, Execution execution);
    void set_default_units(std::uint64_t units);
    void set_pace(Pace pace);

    // ---- data of the other services
    // The signature service's reply for one request account and type ("Withdrawal", "Swap",
    // "RequestInvalidation"); unknown requests get 404.
    void set_signature_reply(std::string request_pda, std::string request_type, nlohmann::json reply);
    void set_merkle_root_reply(nlohmann::json reply);  // 404 until set
    void set_quote_reply(nlohmann::json reply);         // 400 "no route" until set
    void set_swap_instructions_reply(nlohmann::json reply);
    void set_tip_accounts(std::vector<solana::Pubkey> accounts);  // 8 fixed accounts by default
    std::vector<solana::Pubkey> tip_accounts() const;
    // Lamports the transactions move to the tip accounts by system transfers.
    std::uint64_t tipped_lamports(const std::vector<ReceivedTransaction>& transactions) const;
    void set_tip_floor(double landed75_sol);  // 0.00001 SOL by default

    void set_landing_listener(LandingListener listener);

    // ---- records
    // How many calls each route of each service received ("rpc getLatestBlockhash"); kept even
    // when the calls themselves are not.
    std::map<std::string, std::size_t> call_counts() const;
    // Distinct signatures in the transactions received (a transaction sent to several engines
    // or simulated before it is sent counts once); kept even when the calls are not.
    std::size_t received_signature_count() const;
    std::vector<Call> calls() const;  // every endpoint, in arrival order
    std::vector<Call> calls(Service service, std::string_view route) const;
    std::vector<SubmittedBundle> submitted_bundles() const;                        // sendBundle calls
    std::vector<std::vector<ReceivedTransaction>> simulated_bundles() const;       // simulateBundle calls
    std::vector<ReceivedTransaction> sent_transactions() const;                    // sendTransaction calls
    // Bundles that landed, once each, in landing order.
    std::vector<std::vector<ReceivedTransaction>> landed_bundles() const;
    // Whether a transaction with this first signature (base58) landed, by bundle or alone.
    bool landed(std::string_view signature) const;
    // The signatures of the landed transactions that carried out the request whose unique request
    // account is `unique_account`, oldest first; getSignaturesForAddress of that account answers
    // them. More than one would be a request carried out twice, which the chain never allows.
    std::vector<std::string> carried_out(const solana::Pubkey& unique_account) const;

    // Stops every endpoint (held calls are released). Idempotent; the destructor calls it.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::vector<std::unique_ptr<FakeEndpoint>> endpoints_;
};

}  // namespace fakes

#pragma once

// The inside of the fake network, shared by the files that answer for each outside service: the one
// state every endpoint reads and changes under the network's lock, an endpoint's implementation,
// and the readers of JSON-RPC parameters they all use. Only fakes/ includes it.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_network.hpp"
#include "fakes/fake_network_chain.hpp"
#include "fakes/litesvm_runtime.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "platform/time_source.hpp"
#include "solana/lookup_table.hpp"
#include "solana/programs.hpp"

namespace fakes {

namespace detail {

using nlohmann::json;
using chain::TextEncoding;

inline constexpr std::size_t kMaxBundleTransactions = 5;
inline constexpr std::size_t kMaxBundleStatusIds = 5;
inline constexpr std::uint64_t kBlocksAhead = 150;  // a blockhash is usable this many blocks
inline constexpr std::string_view kApiVersion = "2.1.0";
// A node answers getSignatureStatuses from its recent status cache unless asked to search its
// history: a signature older than this many blockhashes is unknown there.
inline constexpr std::uint64_t kStatusCacheBlockhashes = 300;

// JSON-RPC error codes as Solana nodes and block engines use them.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kPreflightFailure = -32002;
inline constexpr int kSignatureFailure = -32003;
inline constexpr int kMinContextSlotNotReached = -32016;
inline constexpr int kRateLimited = -32097;

// The value of `key` in a query string, percent-decoded; none when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

std::vector<solana::Pubkey> default_tip_accounts();

// params[index]; null when there is no such parameter.
const json* param(const json& params, std::size_t index);
// params[index] when it is a text; empty otherwise.
std::string text_param(const json& params, std::size_t index);
// A member of the config object at params[index]; null when absent.
json config_member(const json& params, std::size_t index, std::string_view key);
// A boolean member of the config object at params[config_index]; false when absent.
bool flag(const json& params, std::size_t config_index, std::string_view key);

FakeReply json_reply(const json& body, int status = 200);

}  // namespace detail

struct Script {
    std::string route;
    CallFilter filter;
    std::deque<Act> acts;
};

struct ExecutionScript {
    TransactionMatcher matcher;
    std::deque<Execution> executions;
};

struct ExecutionRule {
    TransactionMatcher matcher;
    Execution execution;
};

struct LandedSignature {
    detail::json err;  // null when it executed cleanly
    std::uint64_t slot = 0;
    std::uint32_t polls = 0;
    std::uint64_t issued_at = 0;  // blockhashes issued when it landed: its age for the status cache
};

struct BundleRecord {
    bool landed = false;
    std::vector<std::string> signatures;
    std::uint64_t slot = 0;
    std::uint32_t polls = 0;
};

struct FakeNetwork::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // The real runtime, when transactions run through it (FakeNetworkOptions::runtime), and how
    // many transactions it executed. fake_network_runtime.cpp.
    std::unique_ptr<LiteSvmRuntime> runtime;
    std::size_t runtime_executions = 0;
    // How a run's changes stay: a simulation keeps none, a bundle all or none, a sent transaction
    // what the runtime made of it (a failed one still pays its fee, as on the chain).
    enum class Keep { nothing, all_or_nothing, as_executed };
    // Runs `transactions` in order and stops at the first that fails: one outcome per transaction
    // run. Through the runtime when there is one (its changes kept as `keep` says; signatures
    // checked when `sigverify`), else by the scripted executions, where a transaction that never
    // lands ends the run too.
    std::vector<chain::Outcome> run(const std::vector<const ReceivedTransaction*>& transactions, Keep keep,
                                    bool sigverify);
    // Gives the runtime, when there is one, the account as the chain holds it.
    void mirror(const solana::Pubkey& address, const ChainAccount* account);

    // chain
    std::map<solana::Pubkey, ChainAccount> accounts;
    solana::Hash current_blockhash;
    std::set<solana::Hash> valid_blockhashes;
    std::set<solana::Hash> stale_blockhashes;
    std::uint64_t issued = 0;
    std::uint64_t block_height = 320000000;
    std::uint64_t slot = 0;  // the block height plus the options' gap
    std::deque<ExecutionScript> execution_scripts;
    std::vector<ExecutionRule> execution_rules;
    std::uint64_t default_units = 150000;
    Pace pace;
    // A new blockhash becomes current every `rotation` (none: one blockhash until told), read on
    // `clock` when a call arrives.
    std::optional<std::chrono::milliseconds> rotation;
    platform::MonotonicNow clock;
    platform::MonotonicClock::time_point last_rotation;
    // Unique request accounts of the requests carried out, with the signatures that did it,
    // oldest first.
    std::map<solana::Pubkey, std::vector<std::string>> carried_out;
    bool refuse_carried_out = true;
    std::map<std::string, LandedSignature> signatures;
    std::map<std::string, BundleRecord> bundles;
    std::vector<std::vector<ReceivedTransaction>> landed_bundles;

    // the block engines' limits: per engine, the calls it may still answer now, and when the
    // bucket was last filled (on `clock`)
    struct CallBucket {
        double calls = 0;
        platform::MonotonicClock::time_point filled{};
    };
    std::uint32_t jito_calls_per_second = 0;
    std::map<std::size_t, CallBucket> jito_buckets;
    std::size_t jito_rate_limited = 0;

    // Takes one call from `engine`'s bucket; false when it is empty.
    bool take_jito_call(std::size_t engine) {
        if (jito_calls_per_second == 0) return true;
        const auto now = clock();
        const double capacity = jito_calls_per_second;
        auto [it, fresh] = jito_buckets.try_emplace(engine, CallBucket{capacity, now});
        CallBucket& bucket = it->second;
        if (!fresh) {
            const std::chrono::duration<double> elapsed = now - bucket.filled;
            bucket.calls = std::min(capacity, bucket.calls + elapsed.count() * capacity);
            bucket.filled = now;
        }
        if (bucket.calls < 1) {
            ++jito_rate_limited;
            return false;
        }
        bucket.calls -= 1;
        return true;
    }

    // other services
    std::map<std::pair<std::string, std::string>, detail::json> signature_replies;
    std::optional<detail::json> merkle_root;
    std::optional<detail::json> quote;
    std::optional<detail::json> swap_instructions;
    std::vector<solana::Pubkey> tip_accounts = detail::default_tip_accounts();
    double tip_floor = 0.00001;

    // records
    bool keep_records = true;
    LandingListener landing_listener;
    std::map<std::string, std::size_t> call_counts;
    // Every signature carried by a received transaction, once however often it was sent: the
    // signatures the service made, which a load run divides by its requests.
    std::set<solana::Signature> received_signatures;
    std::vector<Call> calls;
    std::vector<SubmittedBundle> submitted;

    solana::Hash issue(std::optional<solana::Hash> blockhash) {
        current_blockhash = blockhash.value_or(solana::Hash{platform::sha256(
            platform::as_bytes(fmt::format("fake network blockhash {}", issued)))});
        ++issued;
        ++block_height;
        ++slot;
        valid_blockhashes.insert(current_blockhash);
        stale_blockhashes.erase(current_blockhash);
        return current_blockhash;
    }

    detail::json context() const { return {{"slot", slot}, {"apiVersion", detail::kApiVersion}}; }

    // Called without the lock: decoding and verifying signatures is the costly part of a call, and
    // fifty calls at once must not queue behind it. The chain is read under the lock.
    ReceivedTransaction receive(std::string encoded, chain::TextEncoding encoding) const {
        const auto tables = [this](const solana::Pubkey& address) -> std::optional<std::vector<solana::Pubkey>> {
            std::lock_guard lock(mutex);
            auto it = accounts.find(address);
            if (it == accounts.end() || it->second.owner != solana::kAddressLookupTableProgramId) return std::nullopt;
            auto table = solana::decode_address_lookup_table(it->second.data);
            if (!table) return std::nullopt;
            return std::move(table->addresses);
        };
        const auto blockhashes = [this](const solana::Hash& hash) {
            std::lock_guard lock(mutex);
            if (valid_blockhashes.contains(hash)) return chain::BlockhashState::valid;
            if (stale_blockhashes.contains(hash)) return chain::BlockhashState::stale;
            return chain::BlockhashState::unknown;
        };
        return chain::receive_transaction(std::move(encoded), encoding, tables, blockhashes);
    }

    // Issues a new blockhash when the rotation's period has passed since the last one.
    void rotate_when_due() {
        if (!rotation || rotation->count() <= 0) return;
        const auto now = clock();
        if (now - last_rotation < *rotation) return;
        const auto periods = (now - last_rotation) / *rotation;
        last_rotation += periods * *rotation;
        issue(std::nullopt);
    }

    // The execution of one sound transaction: the bank program refuses a request already carried
    // out, as the chain does whatever the scripts say; then a script entry, then the latest
    // standing rule that matches.
    chain::Outcome execute(const ReceivedTransaction& transaction) {
        if (const auto unique = chain::unique_request(transaction);
            refuse_carried_out && unique && carried_out.contains(unique->account)) {
            Execution refused;
            refused.failure = ProgramFailure{onchain::halvora_bank::ID, chain::kUniqueRequestAlreadyExists, unique->instruction};
            return chain::execute(transaction, refused, default_units);
        }
        for (auto& script : execution_scripts) {
            if (script.executions.empty() || !script.matcher(transaction)) continue;
            Execution execution = std::move(script.executions.front());
            script.executions.pop_front();
            return chain::execute(transaction, execution, default_units);
        }
        for (auto rule = execution_rules.rbegin(); rule != execution_rules.rend(); ++rule) {
            if (rule->matcher(transaction)) return chain::execute(transaction, rule->execution, default_units);
        }
        return chain::execute(transaction, Execution{}, default_units);
    }

    void land(const ReceivedTransaction& transaction, const chain::Outcome& outcome) {
        signatures.emplace(transaction.signature(), LandedSignature{outcome.error(), ++slot, 0, issued});
        if (outcome.failed()) return;
        if (const auto unique = chain::unique_request(transaction)) {
            carried_out[unique->account].push_back(transaction.signature());
        }
    }
};

struct FakeEndpoint::Impl {
    FakeNetwork::State& network;
    Service service;
    std::size_t index;
    FakeHttpServer server;
    const std::string path_key;  // empty: none
    // Guarded by the network's mutex.
    std::vector<Script> scripts;
    std::vector<Script> standing;  // one act each, consulted latest first

    Impl(FakeNetwork::State& state, Service kind, std::size_t position, std::size_t workers, std::string key)
        : network(state), service(kind), index(position), server(workers), path_key(std::move(key)) {
        server.handle("*", "*", [this](const RecordedRequest& request) { return handle(request); });
    }

    FakeReply handle(const RecordedRequest& request);
    FakeReply answer(Call call);
    // Reads the call and decodes what it carries; takes the network's lock only to read the chain.
    Call make_call(const RecordedRequest& request) const;
    Act choose(const Call& call);
    FakeReply render(const Act& act, const Call& call) const;
    FakeReply own_answer(const Call& call);

    // JSON-RPC answers
    FakeReply rpc_result(const Call& call, detail::json result) const {
        return detail::json_reply({{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", call.id}});
    }
    FakeReply rpc_value(const Call& call, detail::json value) const {
        return rpc_result(call, {{"context", network.context()}, {"value", std::move(value)}});
    }
    FakeReply rpc_error(const Call& call, int code, const std::string& message) const {
        return detail::json_reply({{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", call.id}});
    }

    // One file each: fake_rpc_node.cpp, fake_block_engine.cpp, fake_signature_service.cpp,
    // fake_aggregator.cpp, fake_tip_floor.cpp.
    FakeReply answer_rpc(const Call& call);
    FakeReply answer_jito(const Call& call);
    FakeReply answer_signature_service(const Call& call);
    FakeReply answer_aggregator(const Call& call);
    FakeReply answer_tip_floor(const Call& call);

    FakeReply get_account_info(const Call& call);
    FakeReply get_signature_statuses(const Call& call);
    FakeReply get_signatures_for_address(const Call& call);
    FakeReply send_transaction(const Call& call);
    FakeReply simulate_transaction(const Call& call);
    FakeReply simulate_bundle(const Call& call);
    FakeReply send_bundle(const Call& call);
    FakeReply get_bundle_statuses(const Call& call);
};

}  // namespace fakes

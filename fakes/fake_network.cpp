#include "fakes/fake_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "solana/lookup_table.hpp"
#include "solana/programs.hpp"
#include "fakes/fake_network_chain.hpp"

namespace test_support {

namespace {

using nlohmann::json;
using chain::TextEncoding;

constexpr std::size_t kMaxBundleTransactions = 5;
constexpr std::uint64_t kBlocksAhead = 150;  // a blockhash is usable this many blocks
constexpr std::string_view kApiVersion = "2.1.0";

// JSON-RPC error codes as Solana nodes and block engines use them.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kPreflightFailure = -32002;
constexpr int kSignatureFailure = -32003;

bool serves_json_rpc(Service service) { return service == Service::rpc || service == Service::jito; }

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto byte = platform::hex_decode(text.substr(i + 1, 2));
            if (byte && byte->size() == 1) {
                out.push_back(static_cast<char>((*byte)[0]));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

solana::Pubkey label_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

std::vector<solana::Pubkey> default_tip_accounts() {
    std::vector<solana::Pubkey> accounts;
    for (int i = 0; i < 8; ++i) accounts.push_back(label_key(fmt::format("fake network tip account {}", i)));
    return accounts;
}

const json* param(const json& params, std::size_t index) {
    if (!params.is_array() || params.size() <= index) return nullptr;
    return &params[index];
}

std::string text_param(const json& params, std::size_t index) {
    const json* value = param(params, index);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A member of the config object at params[index]; null when absent.
json config_member(const json& params, std::size_t index, std::string_view key) {
    const json* config = param(params, index);
    if (config == nullptr || !config->is_object()) return nullptr;
    auto it = config->find(key);
    return it == config->end() ? json(nullptr) : *it;
}

TextEncoding encoding_of(const json& params, std::size_t config_index, TextEncoding fallback) {
    const json encoding = config_member(params, config_index, "encoding");
    if (!encoding.is_string()) return fallback;
    return encoding.get<std::string>() == "base64" ? TextEncoding::base64 : TextEncoding::base58;
}

bool flag(const json& params, std::size_t config_index, std::string_view key) {
    const json value = config_member(params, config_index, key);
    return value.is_boolean() && value.get<bool>();
}

// The encoded transactions a call carries and how they are encoded; none for other methods.
std::optional<std::pair<std::vector<std::string>, TextEncoding>> carried_transactions(const std::string& method,
                                                                                      const json& params) {
    std::vector<std::string> texts;
    auto take_list = [&](const json* list) {
        if (list == nullptr || !list->is_array()) return;
        for (const auto& item : *list) texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    };
    if (method == "sendTransaction" || method == "simulateTransaction") {
        if (const json* text = param(params, 0)) texts.push_back(text->is_string() ? text->get<std::string>() : text->dump());
        return std::pair{std::move(texts), encoding_of(params, 1, TextEncoding::base58)};
    }
    if (method == "sendBundle") {
        take_list(param(params, 0));
        return std::pair{std::move(texts), encoding_of(params, 1, TextEncoding::base58)};
    }
    if (method == "simulateBundle") {
        const json* config = param(params, 0);
        if (config != nullptr && config->is_object() && config->contains("encodedTransactions")) {
            take_list(&(*config)["encodedTransactions"]);
        }
        return std::pair{std::move(texts), TextEncoding::base64};
    }
    return std::nullopt;
}

std::string bundle_id_of(const std::vector<ReceivedTransaction>& transactions) {
    platform::Bytes signatures;
    for (const auto& received : transactions) {
        const auto& signature = received.transaction->signatures.front();
        signatures.insert(signatures.end(), signature.bytes.begin(), signature.bytes.end());
    }
    return platform::hex_encode(platform::sha256(signatures));
}

FakeReply json_reply(const json& body, int status = 200) { return FakeReply::json(body.dump(), status); }

}  // namespace

// ---- acts --------------------------------------------------------------------------------------

Act Act::own_answer() { return Act{}; }

Act Act::result(json result) {
    Act act;
    act.kind = Kind::result;
    act.payload = std::move(result);
    return act;
}

Act Act::value(json value) {
    Act act;
    act.kind = Kind::value;
    act.payload = std::move(value);
    return act;
}

Act Act::rpc_error(int code, std::string message) {
    Act act;
    act.kind = Kind::rpc_error;
    act.error_code = code;
    act.error_message = std::move(message);
    return act;
}

Act Act::reply(FakeReply reply) {
    Act act;
    act.kind = Kind::reply;
    act.raw = std::move(reply);
    return act;
}

Act Act::status(int http_status, std::string body) {
    const bool is_json = !json::parse(body, nullptr, false).is_discarded();
    return reply(is_json ? FakeReply::json(std::move(body), http_status) : FakeReply::text(http_status, std::move(body)));
}

Act Act::garbage(std::string body) { return reply(FakeReply::text(200, std::move(body))); }

Act Act::never_answer() { return reply(FakeReply::never_answer()); }

Act Act::drop_connection() { return reply(FakeReply::drop_connection()); }

Act Act::decided_by(std::function<Act(const Call&)> decide) {
    Act act;
    act.kind = Kind::decide;
    act.decide_act = std::move(decide);
    return act;
}

Act&& Act::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

std::vector<Act> times(std::size_t count, const Act& act) { return std::vector<Act>(count, act); }

std::string_view to_string(Service service) {
    switch (service) {
        case Service::signature: return "signature service";
        case Service::rpc: return "rpc";
        case Service::jito: return "jito";
        case Service::aggregator: return "aggregator";
        case Service::tip_floor: return "tip floor";
    }
    return "service";
}

CallFilter param_is(std::size_t index, std::string text) {
    return [index, text = std::move(text)](const Call& call) {
        const json* value = param(call.params, index);
        return value != nullptr && value->is_string() && value->get<std::string>() == text;
    };
}

CallFilter query_has(std::string key, std::string value) {
    return [key = std::move(key), value = std::move(value)](const Call& call) {
        return query_value(call.request.query, key) == value;
    };
}

// ---- shared state ------------------------------------------------------------------------------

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
    json err;  // null when it executed cleanly
    std::uint64_t slot = 0;
    std::uint32_t polls = 0;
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

    // chain
    std::map<solana::Pubkey, ChainAccount> accounts;
    solana::Hash current_blockhash;
    std::set<solana::Hash> valid_blockhashes;
    std::set<solana::Hash> stale_blockhashes;
    std::uint64_t issued = 0;
    std::uint64_t block_height = 320000000;
    std::uint64_t slot = 341197053;
    std::deque<ExecutionScript> execution_scripts;
    std::vector<ExecutionRule> execution_rules;
    std::uint64_t default_units = 150000;
    Pace pace;
    std::map<std::string, LandedSignature> signatures;
    std::map<std::string, BundleRecord> bundles;
    std::vector<std::vector<ReceivedTransaction>> landed_bundles;

    // other services
    std::map<std::pair<std::string, std::string>, json> signature_replies;
    std::optional<json> merkle_root;
    std::optional<json> quote;
    std::optional<json> swap_instructions;
    std::vector<solana::Pubkey> tip_accounts = default_tip_accounts();
    double tip_floor = 0.00001;

    // records
    bool keep_records = true;
    LandingListener landing_listener;
    std::map<std::string, std::size_t> call_counts;
    std::vector<Call> calls;
    std::vector<SubmittedBundle> submitted;

    solana::Hash issue(std::optional<solana::Hash> blockhash) {
        current_blockhash = blockhash.value_or(solana::Hash{platform::sha256(
            platform::as_bytes(fmt::format("fake network blockhash {}", issued)))});
        ++issued;
        ++block_height;
        valid_blockhashes.insert(current_blockhash);
        stale_blockhashes.erase(current_blockhash);
        return current_blockhash;
    }

    json context() const { return {{"slot", slot}, {"apiVersion", kApiVersion}}; }

    // Called without the lock: decoding and verifying signatures is the costly part of a call, and
    // fifty calls at once must not queue behind it. The chain is read under the lock.
    ReceivedTransaction receive(std::string encoded, TextEncoding encoding) const {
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

    // The execution of one sound transaction: a script entry first, then the latest standing
    // rule that matches.
    chain::Outcome execute(const ReceivedTransaction& transaction) {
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
        signatures.emplace(transaction.signature(), LandedSignature{outcome.error(), ++slot, 0});
    }
};

// ---- one endpoint ------------------------------------------------------------------------------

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
    FakeReply rpc_result(const Call& call, json result) const {
        return json_reply({{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", call.id}});
    }
    FakeReply rpc_value(const Call& call, json value) const {
        return rpc_result(call, {{"context", network.context()}, {"value", std::move(value)}});
    }
    FakeReply rpc_error(const Call& call, int code, const std::string& message) const {
        return json_reply({{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", call.id}});
    }

    FakeReply answer_rpc(const Call& call);
    FakeReply answer_jito(const Call& call);
    FakeReply answer_http(const Call& call);

    FakeReply get_account_info(const Call& call);
    FakeReply get_signature_statuses(const Call& call);
    FakeReply send_transaction(const Call& call);
    FakeReply simulate_transaction(const Call& call);
    FakeReply simulate_bundle(const Call& call);
    FakeReply send_bundle(const Call& call);
    FakeReply get_bundle_statuses(const Call& call);
};

Call FakeEndpoint::Impl::make_call(const RecordedRequest& request) const {
    Call call;
    call.service = service;
    call.endpoint = index;
    call.request = request;
    call.id = nullptr;
    call.params = nullptr;
    if (!serves_json_rpc(service)) {
        call.route = request.path;
        return call;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return call;  // route "": not JSON-RPC
    call.id = body.value("id", json(nullptr));
    call.params = body.value("params", json(nullptr));
    const auto method = body.find("method");
    if (method != body.end() && method->is_string()) call.route = method->get<std::string>();
    if (auto carried = carried_transactions(call.route, call.params)) {
        for (auto& text : carried->first) call.transactions.push_back(network.receive(std::move(text), carried->second));
    }
    return call;
}

FakeReply FakeEndpoint::Impl::handle(const RecordedRequest& received) {
    if (!path_key.empty()) {
        // Like a provider, the fake answers only under its key and routes on the path after it.
        const std::string prefix = "/" + path_key;
        if (received.path != prefix && !received.path.starts_with(prefix + "/")) {
            return json_reply({{"error", "unknown API key"}}, 401);
        }
        RecordedRequest request = received;
        request.path = request.path.size() == prefix.size() ? "/" : request.path.substr(prefix.size());
        return answer(make_call(request));
    }
    return answer(make_call(received));
}

FakeReply FakeEndpoint::Impl::answer(Call call) {
    std::unique_lock lock(network.mutex);
    ++network.call_counts[fmt::format("{} {}", to_string(service), call.route)];
    if (network.keep_records) network.calls.push_back(call);
    network.changed.notify_all();
    Act act = choose(call);
    std::chrono::milliseconds delay = act.delay;
    if (act.kind == Act::Kind::decide) {
        // A test's own decision may look at the fake: it runs unlocked.
        lock.unlock();
        act = act.decide_act(call);
        lock.lock();
        delay += act.delay;
    }
    FakeReply reply = act.kind == Act::Kind::own_answer ? own_answer(call) : render(act, call);
    reply.delay += delay;
    return reply;
}

namespace {

bool applies(const Script& script, const Call& call) {
    if (script.acts.empty() || (script.route != "*" && script.route != call.route)) return false;
    return !script.filter || script.filter(call);
}

}  // namespace

Act FakeEndpoint::Impl::choose(const Call& call) {
    for (auto& script : scripts) {
        if (!applies(script, call)) continue;
        Act act = std::move(script.acts.front());
        script.acts.pop_front();
        return act;
    }
    for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
        if (applies(*it, call)) return it->acts.front();
    }
    return Act::own_answer();
}

FakeReply FakeEndpoint::Impl::render(const Act& act, const Call& call) const {
    const bool rpc = serves_json_rpc(service);
    switch (act.kind) {
        case Act::Kind::result: return rpc ? rpc_result(call, act.payload) : json_reply(act.payload);
        case Act::Kind::value: return rpc ? rpc_value(call, act.payload) : json_reply(act.payload);
        case Act::Kind::rpc_error: return rpc_error(call, act.error_code, act.error_message);
        case Act::Kind::reply: return act.raw;
        case Act::Kind::own_answer:
        case Act::Kind::decide: break;
    }
    return act.raw;
}

FakeReply FakeEndpoint::Impl::own_answer(const Call& call) {
    if (!serves_json_rpc(service)) return answer_http(call);
    if (call.route.empty()) return rpc_error(call, kParseError, "Parse error");
    return service == Service::rpc ? answer_rpc(call) : answer_jito(call);
}

// ---- plain HTTP services -------------------------------------------------------------------------

FakeReply FakeEndpoint::Impl::answer_http(const Call& call) {
    const auto& request = call.request;
    const auto not_found = [] { return json_reply({{"error", "not found"}}, 404); };
    switch (service) {
        case Service::signature: {
            if (request.method != "GET") return json_reply({{"error", "method not allowed"}}, 405);
            if (call.route == "/intent-signature") {
                const auto pda = query_value(request.query, "request_pda");
                const auto type = query_value(request.query, "request_type");
                if (!pda || !type) return json_reply({{"error", "missing request_pda or request_type"}}, 400);
                auto it = network.signature_replies.find({*pda, *type});
                if (it == network.signature_replies.end()) return json_reply({{"error", "request not found"}}, 404);
                return json_reply(it->second);
            }
            if (call.route == "/merkle-root-update-signature") {
                return network.merkle_root ? json_reply(*network.merkle_root) : not_found();
            }
            return not_found();
        }
        case Service::aggregator: {
            const auto no_route = json_reply({{"error", "Could not find any route"}, {"errorCode", "COULD_NOT_FIND_ANY_ROUTE"}}, 400);
            if (call.route == "/quote" && request.method == "GET") return network.quote ? json_reply(*network.quote) : no_route;
            if (call.route == "/swap-instructions" && request.method == "POST") {
                return network.swap_instructions ? json_reply(*network.swap_instructions) : no_route;
            }
            return not_found();
        }
        case Service::tip_floor:
            if (call.route == "/jito-floor" && request.method == "GET") return json_reply(tip_floor_reply(network.tip_floor));
            return not_found();
        case Service::rpc:
        case Service::jito: break;
    }
    return not_found();
}

// ---- Solana JSON-RPC node ------------------------------------------------------------------------

FakeReply FakeEndpoint::Impl::answer_rpc(const Call& call) {
    const auto& method = call.route;
    if (method == "getAccountInfo") return get_account_info(call);
    if (method == "getLatestBlockhash") {
        return rpc_value(call, {{"blockhash", network.current_blockhash.to_base58()},
                                {"lastValidBlockHeight", network.block_height + kBlocksAhead}});
    }
    if (method == "getBlockHeight") return rpc_result(call, network.block_height);
    if (method == "getSlot") return rpc_result(call, network.slot);
    if (method == "getSignatureStatuses") return get_signature_statuses(call);
    if (method == "sendTransaction") return send_transaction(call);
    if (method == "simulateTransaction") return simulate_transaction(call);
    if (method == "simulateBundle") return simulate_bundle(call);
    return rpc_error(call, kMethodNotFound, "Method not found");
}

FakeReply FakeEndpoint::Impl::get_account_info(const Call& call) {
    auto address = solana::Pubkey::from_base58(text_param(call.params, 0));
    if (!address) return rpc_error(call, kInvalidParams, "Invalid param: WrongSize");
    auto it = network.accounts.find(*address);
    if (it == network.accounts.end()) return rpc_value(call, nullptr);
    const ChainAccount& account = it->second;
    const json requested = config_member(call.params, 1, "encoding");
    const std::string encoding = requested.is_string() ? requested.get<std::string>() : "base58";
    json data;
    if (encoding == "base58") {
        if (account.data.size() > 128) {
            return rpc_error(call, kInvalidParams,
                             "Encoded binary (base 58) data should be less than 128 bytes, please use Base64 encoding.");
        }
        data = json::array({platform::base58_encode(account.data), "base58"});
    } else if (encoding == "base64+zstd") {
        data = json::array({platform::base64_encode(chain::zstd_compress(account.data)), "base64+zstd"});
    } else if (encoding == "base64" || encoding == "jsonParsed") {
        // A node without a parser for the owner falls back to base64; the fake parses nothing.
        data = json::array({platform::base64_encode(account.data), "base64"});
    } else {
        return rpc_error(call, kInvalidParams, "Invalid params: unknown variant `" + encoding + "`");
    }
    return rpc_value(call, {{"data", std::move(data)},
                            {"executable", account.executable},
                            {"lamports", account.lamports},
                            {"owner", account.owner.to_base58()},
                            {"rentEpoch", ~std::uint64_t{0}},
                            {"space", account.data.size()}});
}

FakeReply FakeEndpoint::Impl::get_signature_statuses(const Call& call) {
    const json* list = param(call.params, 0);
    if (list == nullptr || !list->is_array()) return rpc_error(call, kInvalidParams, "Invalid params: expected a list of signatures");
    json statuses = json::array();
    for (const auto& item : *list) {
        auto it = item.is_string() ? network.signatures.find(item.get<std::string>()) : network.signatures.end();
        if (it == network.signatures.end()) {
            statuses.push_back(nullptr);
            continue;
        }
        LandedSignature& landed = it->second;
        const bool confirmed = landed.polls >= network.pace.signature_processed_polls;
        ++landed.polls;
        statuses.push_back({{"slot", landed.slot},
                            {"confirmations", confirmed ? 1 : 0},
                            {"err", landed.err},
                            {"status", landed.err.is_null() ? json{{"Ok", nullptr}} : json{{"Err", landed.err}}},
                            {"confirmationStatus", confirmed ? "confirmed" : "processed"}});
    }
    return rpc_value(call, std::move(statuses));
}

FakeReply FakeEndpoint::Impl::send_transaction(const Call& call) {
    if (call.transactions.size() != 1) return rpc_error(call, kInvalidParams, "Invalid params: expected a transaction");
    const ReceivedTransaction& received = call.transactions.front();
    if (received.fault) {
        switch (*received.fault) {
            case TransactionFault::undecodable:
            case TransactionFault::too_large: return rpc_error(call, kInvalidParams, received.fault_text);
            case TransactionFault::bad_signature: return rpc_error(call, kSignatureFailure, received.fault_text);
            default: return rpc_error(call, kPreflightFailure, "Transaction simulation failed: " + received.fault_text);
        }
    }
    // The same transaction through several nodes lands once.
    if (!network.signatures.contains(received.signature())) {
        const auto outcome = network.execute(received);
        if (outcome.lands) {
            network.land(received, outcome);
            if (network.landing_listener) network.landing_listener(call.transactions);
        }
    }
    return rpc_result(call, received.signature());
}

FakeReply FakeEndpoint::Impl::simulate_transaction(const Call& call) {
    if (call.transactions.size() != 1) return rpc_error(call, kInvalidParams, "Invalid params: expected a transaction");
    const bool sig_verify = flag(call.params, 1, "sigVerify");
    const bool replace_blockhash = flag(call.params, 1, "replaceRecentBlockhash");
    if (sig_verify && replace_blockhash) {
        return rpc_error(call, kInvalidParams, "sigVerify may not be used with replaceRecentBlockhash");
    }
    const ReceivedTransaction& received = call.transactions.front();
    json value = simulation_value(0);
    if (replace_blockhash) {
        value["replacementBlockhash"] = {{"blockhash", network.current_blockhash.to_base58()},
                                         {"lastValidBlockHeight", network.block_height + kBlocksAhead}};
    }
    if (received.fault) {
        switch (*received.fault) {
            case TransactionFault::undecodable:
            case TransactionFault::too_large: return rpc_error(call, kInvalidParams, received.fault_text);
            case TransactionFault::bad_signature:
                if (sig_verify) return rpc_error(call, kSignatureFailure, received.fault_text);
                break;
            case TransactionFault::unknown_blockhash:
            case TransactionFault::stale_blockhash:
                if (!replace_blockhash) value["err"] = chain::fault_error(*received.fault);
                break;
            case TransactionFault::missing_lookup_table: value["err"] = chain::fault_error(*received.fault); break;
        }
        if (!value["err"].is_null()) return rpc_value(call, std::move(value));
        // A signature or blockhash the caller asked to overlook: the transaction still runs.
    }
    const auto outcome = network.execute(received);
    value["err"] = outcome.error();
    value["logs"] = outcome.logs;
    value["unitsConsumed"] = outcome.units;
    return rpc_value(call, std::move(value));
}

FakeReply FakeEndpoint::Impl::simulate_bundle(const Call& call) {
    const auto& transactions = call.transactions;
    if (transactions.empty()) return rpc_error(call, kInvalidParams, "bundle must contain at least one transaction");
    if (transactions.size() > kMaxBundleTransactions) {
        return rpc_error(call, kInvalidParams, fmt::format("bundle contains more than {} transactions", kMaxBundleTransactions));
    }
    for (const auto& received : transactions) {
        if (received.fault == TransactionFault::undecodable || received.fault == TransactionFault::too_large) {
            return rpc_error(call, kInvalidParams, received.fault_text);
        }
    }
    const bool skip_sig_verify = flag(call.params, 1, "skipSigVerify");
    const bool replace_blockhash = flag(call.params, 1, "replaceRecentBlockhash");
    json results = json::array();
    const auto failed = [&](const ReceivedTransaction& received, const std::string& message) {
        json bytes = json::array();
        if (!received.transaction->signatures.empty()) {
            for (const auto byte : received.transaction->signatures.front().bytes) bytes.push_back(byte);
        }
        return rpc_value(call, {{"summary",
                                 {{"failed",
                                   {{"error", {{"TransactionFailure", json::array({std::move(bytes), message})}}},
                                    {"tx_signature", received.signature()}}}}},
                                {"transactionResults", std::move(results)}});
    };
    // Transactions run in bundle order; the first failure ends the bundle.
    for (const auto& received : transactions) {
        if (received.fault) {
            const bool overlooked = (*received.fault == TransactionFault::bad_signature && skip_sig_verify) ||
                                    ((*received.fault == TransactionFault::unknown_blockhash ||
                                      *received.fault == TransactionFault::stale_blockhash) &&
                                     replace_blockhash);
            if (!overlooked) return failed(received, chain::fault_error(*received.fault).get<std::string>());
        }
        const auto outcome = network.execute(received);
        if (outcome.failed()) return failed(received, outcome.failure_message());
        results.push_back({{"err", nullptr},
                           {"logs", outcome.logs},
                           {"preExecutionAccounts", nullptr},
                           {"postExecutionAccounts", nullptr},
                           {"unitsConsumed", outcome.units},
                           {"returnData", nullptr}});
    }
    return rpc_value(call, {{"summary", "succeeded"}, {"transactionResults", std::move(results)}});
}

// ---- Jito block engine ---------------------------------------------------------------------------

FakeReply FakeEndpoint::Impl::answer_jito(const Call& call) {
    if (!call.request.path.starts_with("/api/v1/")) return json_reply({{"error", "not found"}}, 404);
    if (call.route == "sendBundle") return send_bundle(call);
    if (call.route == "getBundleStatuses") return get_bundle_statuses(call);
    if (call.route == "getTipAccounts") {
        json accounts = json::array();
        for (const auto& account : network.tip_accounts) accounts.push_back(account.to_base58());
        return rpc_result(call, std::move(accounts));
    }
    return rpc_error(call, kMethodNotFound, "Method not found");
}

FakeReply FakeEndpoint::Impl::send_bundle(const Call& call) {
    SubmittedBundle submitted{index, "", call.transactions, std::nullopt};
    const auto refuse = [&](std::string message) {
        submitted.refusal = message;
        if (network.keep_records) network.submitted.push_back(std::move(submitted));
        return rpc_error(call, kInvalidParams, message);
    };
    if (call.transactions.empty()) return refuse("bundle must contain at least one transaction");
    if (call.transactions.size() > kMaxBundleTransactions) {
        return refuse(fmt::format("bundle contains more than {} transactions", kMaxBundleTransactions));
    }
    for (std::size_t i = 0; i < call.transactions.size(); ++i) {
        const auto& received = call.transactions[i];
        if (received.fault) return refuse(fmt::format("transaction {} of the bundle is invalid: {}", i, received.fault_text));
    }
    const std::string id = bundle_id_of(call.transactions);
    submitted.bundle_id = id;
    if (network.keep_records) network.submitted.push_back(submitted);
    // Every engine that receives the bundle returns the same id; it executes once, all or nothing.
    if (!network.bundles.contains(id)) {
        BundleRecord record;
        bool lands = true;
        std::vector<chain::Outcome> outcomes;
        for (const auto& received : call.transactions) {
            outcomes.push_back(network.execute(received));
            record.signatures.push_back(received.signature());
            if (outcomes.back().failed() || !outcomes.back().lands) {
                lands = false;
                break;
            }
        }
        if (lands) {
            record.landed = true;
            record.slot = ++network.slot;
            for (std::size_t i = 0; i < call.transactions.size(); ++i) network.land(call.transactions[i], outcomes[i]);
            if (network.landing_listener) network.landing_listener(call.transactions);
            if (network.keep_records) network.landed_bundles.push_back(call.transactions);
        }
        network.bundles.emplace(id, std::move(record));
    }
    return rpc_result(call, id);
}

FakeReply FakeEndpoint::Impl::get_bundle_statuses(const Call& call) {
    const json* ids = param(call.params, 0);
    if (ids == nullptr || !ids->is_array()) return rpc_error(call, kInvalidParams, "Invalid params: expected a list of bundle ids");
    json statuses = json::array();
    for (const auto& item : *ids) {
        auto it = item.is_string() ? network.bundles.find(item.get<std::string>()) : network.bundles.end();
        if (it == network.bundles.end() || !it->second.landed || it->second.polls++ < network.pace.bundle_pending_polls) {
            statuses.push_back(nullptr);
            continue;
        }
        statuses.push_back({{"bundle_id", it->first},
                            {"transactions", it->second.signatures},
                            {"slot", it->second.slot},
                            {"confirmation_status", "confirmed"},
                            {"err", {{"Ok", nullptr}}}});
    }
    return rpc_value(call, std::move(statuses));
}

// ---- endpoint API --------------------------------------------------------------------------------

FakeEndpoint::FakeEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeEndpoint::~FakeEndpoint() = default;

std::string FakeEndpoint::url() const {
    return impl_->path_key.empty() ? impl_->server.url() : impl_->server.url() + "/" + impl_->path_key;
}
Service FakeEndpoint::service() const { return impl_->service; }
std::size_t FakeEndpoint::index() const { return impl_->index; }
FakeHttpServer& FakeEndpoint::server() { return impl_->server; }

FakeEndpoint& FakeEndpoint::script(std::string route, std::vector<Act> acts, CallFilter filter) {
    std::lock_guard lock(impl_->network.mutex);
    impl_->scripts.push_back(Script{std::move(route), std::move(filter), std::deque<Act>(acts.begin(), acts.end())});
    return *this;
}

FakeEndpoint& FakeEndpoint::script(std::string route, Act act, CallFilter filter) {
    std::vector<Act> acts;
    acts.push_back(std::move(act));
    return script(std::move(route), std::move(acts), std::move(filter));
}

FakeEndpoint& FakeEndpoint::set_standing(std::string route, Act act, CallFilter filter) {
    std::lock_guard lock(impl_->network.mutex);
    impl_->standing.push_back(Script{std::move(route), std::move(filter), std::deque<Act>{std::move(act)}});
    return *this;
}

std::vector<Call> FakeEndpoint::calls() const { return calls("*"); }

std::vector<Call> FakeEndpoint::calls(std::string_view route) const {
    std::lock_guard lock(impl_->network.mutex);
    std::vector<Call> out;
    for (const auto& call : impl_->network.calls) {
        if (call.service == impl_->service && call.endpoint == impl_->index && (route == "*" || call.route == route)) {
            out.push_back(call);
        }
    }
    return out;
}

bool FakeEndpoint::wait_for_calls(std::string_view route, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->network.mutex);
    return impl_->network.changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(impl_->network.calls, [&](const Call& call) {
                   return call.service == impl_->service && call.endpoint == impl_->index &&
                          (route == "*" || call.route == route);
               })) >= count;
    });
}

// ---- network API ---------------------------------------------------------------------------------

FakeNetwork::FakeNetwork(FakeNetworkOptions options) : state_(std::make_shared<State>()) {
    state_->issue(options.first_blockhash);
    state_->default_units = options.default_units;
    state_->keep_records = options.keep_records;
    const auto add = [this, &options](Service service, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            endpoints_.push_back(std::make_unique<FakeEndpoint>(std::make_unique<FakeEndpoint::Impl>(*state_, service, i, options.workers_per_endpoint,
                                                                                      options.path_key)));
        }
    };
    add(Service::signature, 1);
    add(Service::rpc, std::max<std::size_t>(1, options.rpc_endpoints));
    add(Service::jito, std::max<std::size_t>(1, options.jito_engines));
    add(Service::aggregator, 1);
    add(Service::tip_floor, 1);
    for (auto& endpoint : endpoints_) endpoint->server().set_recording(options.keep_records);
}

FakeNetwork::~FakeNetwork() { stop(); }

void FakeNetwork::stop() {
    for (auto& endpoint : endpoints_) endpoint->server().stop();
}

namespace {

FakeEndpoint& find_endpoint(const std::vector<std::unique_ptr<FakeEndpoint>>& endpoints, Service service,
                            std::size_t index) {
    for (const auto& endpoint : endpoints) {
        if (endpoint->service() == service && endpoint->index() == index) return *endpoint;
    }
    throw std::out_of_range(fmt::format("the fake network has no {} endpoint {}", to_string(service), index));
}

}  // namespace

FakeEndpoint& FakeNetwork::signature_service() { return find_endpoint(endpoints_, Service::signature, 0); }
FakeEndpoint& FakeNetwork::rpc(std::size_t index) { return find_endpoint(endpoints_, Service::rpc, index); }
FakeEndpoint& FakeNetwork::jito(std::size_t index) { return find_endpoint(endpoints_, Service::jito, index); }
FakeEndpoint& FakeNetwork::aggregator() { return find_endpoint(endpoints_, Service::aggregator, 0); }
FakeEndpoint& FakeNetwork::tip_floor() { return find_endpoint(endpoints_, Service::tip_floor, 0); }

std::string FakeNetwork::url_list(Service service) const {
    std::string out;
    for (const auto& endpoint : endpoints_) {
        if (endpoint->service() != service) continue;
        if (!out.empty()) out += ',';
        out += endpoint->url();
    }
    return out;
}

void FakeNetwork::set_account(const solana::Pubkey& address, ChainAccount account) {
    std::lock_guard lock(state_->mutex);
    state_->accounts.insert_or_assign(address, std::move(account));
}

void FakeNetwork::remove_account(const solana::Pubkey& address) {
    std::lock_guard lock(state_->mutex);
    state_->accounts.erase(address);
}

std::optional<ChainAccount> FakeNetwork::account(const solana::Pubkey& address) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->accounts.find(address);
    if (it == state_->accounts.end()) return std::nullopt;
    return it->second;
}

void FakeNetwork::set_lookup_table(const solana::Pubkey& address, const std::vector<solana::Pubkey>& addresses) {
    set_account(address, ChainAccount{solana::kAddressLookupTableProgramId, lookup_table_data(addresses)});
}

void FakeNetwork::set_mint(const solana::Pubkey& mint, std::uint8_t decimals) {
    set_account(mint, ChainAccount{solana::kTokenProgramId, token_mint_data(decimals)});
}

void FakeNetwork::set_token_2022_mint(const solana::Pubkey& mint, std::uint8_t decimals,
                                      std::optional<std::uint16_t> transfer_fee_basis_points) {
    set_account(mint, ChainAccount{solana::kToken2022ProgramId, token_2022_mint_data(decimals, transfer_fee_basis_points)});
}

void FakeNetwork::set_merkle_root_epoch(std::uint64_t epoch) {
    set_account(merkle_root_state_address(),
                ChainAccount{onchain::halvora_bank::ID, merkle_root_state_data(epoch)});
}

solana::Hash FakeNetwork::issue_blockhash(std::optional<solana::Hash> blockhash) {
    std::lock_guard lock(state_->mutex);
    return state_->issue(blockhash);
}

solana::Hash FakeNetwork::current_blockhash() const {
    std::lock_guard lock(state_->mutex);
    return state_->current_blockhash;
}

void FakeNetwork::expire_blockhashes() {
    std::lock_guard lock(state_->mutex);
    state_->stale_blockhashes.insert(state_->valid_blockhashes.begin(), state_->valid_blockhashes.end());
    state_->valid_blockhashes.clear();
    state_->issue(std::nullopt);
}

void FakeNetwork::accept_blockhash(const solana::Hash& blockhash) {
    std::lock_guard lock(state_->mutex);
    state_->valid_blockhashes.insert(blockhash);
    state_->stale_blockhashes.erase(blockhash);
}

std::uint64_t FakeNetwork::last_valid_block_height() const {
    std::lock_guard lock(state_->mutex);
    return state_->block_height + kBlocksAhead;
}

void FakeNetwork::script_execution(TransactionMatcher matcher, std::vector<Execution> executions) {
    std::lock_guard lock(state_->mutex);
    state_->execution_scripts.push_back(
        ExecutionScript{std::move(matcher), std::deque<Execution>(executions.begin(), executions.end())});
}

void FakeNetwork::set_execution(TransactionMatcher matcher, Execution execution) {
    std::lock_guard lock(state_->mutex);
    state_->execution_rules.push_back(ExecutionRule{std::move(matcher), std::move(execution)});
}

void FakeNetwork::set_default_units(std::uint64_t units) {
    std::lock_guard lock(state_->mutex);
    state_->default_units = units;
}

void FakeNetwork::set_pace(Pace pace) {
    std::lock_guard lock(state_->mutex);
    state_->pace = pace;
}

void FakeNetwork::set_signature_reply(std::string request_pda, std::string request_type, json reply) {
    std::lock_guard lock(state_->mutex);
    state_->signature_replies.insert_or_assign({std::move(request_pda), std::move(request_type)}, std::move(reply));
}

void FakeNetwork::set_merkle_root_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->merkle_root = std::move(reply);
}

void FakeNetwork::set_quote_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->quote = std::move(reply);
}

void FakeNetwork::set_swap_instructions_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->swap_instructions = std::move(reply);
}

void FakeNetwork::set_tip_accounts(std::vector<solana::Pubkey> accounts) {
    std::lock_guard lock(state_->mutex);
    state_->tip_accounts = std::move(accounts);
}

std::vector<solana::Pubkey> FakeNetwork::tip_accounts() const {
    std::lock_guard lock(state_->mutex);
    return state_->tip_accounts;
}

std::uint64_t FakeNetwork::tipped_lamports(const std::vector<ReceivedTransaction>& transactions) const {
    std::uint64_t total = 0;
    for (const auto& account : tip_accounts()) {
        for (const auto& received : transactions) total += received.lamports_to(account);
    }
    return total;
}

void FakeNetwork::set_tip_floor(double landed75_sol) {
    std::lock_guard lock(state_->mutex);
    state_->tip_floor = landed75_sol;
}

void FakeNetwork::set_landing_listener(LandingListener listener) {
    std::lock_guard lock(state_->mutex);
    state_->landing_listener = std::move(listener);
}

std::map<std::string, std::size_t> FakeNetwork::call_counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->call_counts;
}

std::vector<Call> FakeNetwork::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<Call> FakeNetwork::calls(Service service, std::string_view route) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Call> out;
    for (const auto& call : state_->calls) {
        if (call.service == service && (route == "*" || call.route == route)) out.push_back(call);
    }
    return out;
}

std::vector<SubmittedBundle> FakeNetwork::submitted_bundles() const {
    std::lock_guard lock(state_->mutex);
    return state_->submitted;
}

std::vector<std::vector<ReceivedTransaction>> FakeNetwork::simulated_bundles() const {
    std::vector<std::vector<ReceivedTransaction>> out;
    for (auto& call : calls(Service::rpc, "simulateBundle")) out.push_back(std::move(call.transactions));
    return out;
}

std::vector<ReceivedTransaction> FakeNetwork::sent_transactions() const {
    std::vector<ReceivedTransaction> out;
    for (auto& call : calls(Service::rpc, "sendTransaction")) {
        for (auto& received : call.transactions) out.push_back(std::move(received));
    }
    return out;
}

std::vector<std::vector<ReceivedTransaction>> FakeNetwork::landed_bundles() const {
    std::lock_guard lock(state_->mutex);
    return state_->landed_bundles;
}

bool FakeNetwork::landed(std::string_view signature) const {
    std::lock_guard lock(state_->mutex);
    return state_->signatures.contains(std::string(signature));
}

}  // namespace test_support

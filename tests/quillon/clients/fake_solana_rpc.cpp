/*
 * Requests flow from the fake HTTP server into answer(), which parses the body, picks a branch by
 * the JSON-RPC method and builds the reply. The setters and scripts fill queues and standing
 * values that answer() consumes under mutex_, so a test may change them while a client is calling.
 * Queued replies go out first, in the order they were added, and the standing value serves once a
 * queue is empty. The call lists are rebuilt from the server's own record of requests, not from
 * this state.
 */
#include "tests/quillon/clients/fake_solana_rpc.hpp"

#include <zstd.h>

#include <stdexcept>

#include "platform/codec.hpp"

namespace quillon_test {

namespace {

std::string zstd_base64(const platform::Bytes& data) {
    // The buffer gets the worst-case compressed size, so compression cannot run out of room; it is
    // cut to the real length afterwards.
    platform::Bytes compressed(ZSTD_compressBound(data.size()));
    const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), data.data(), data.size(), 3);
    // ZSTD_compress returns its error codes in the same integer as the size, so this check has to
    // come before the resize, which would take a code for a huge length.
    if (ZSTD_isError(size)) throw std::runtime_error("zstd compression failed");
    compressed.resize(size);
    return platform::base64_encode(compressed);
}

nlohmann::json context() { return {{"slot", 341197053}, {"apiVersion", "2.1.0"}}; }

test_support::FakeReply success(const nlohmann::json& id, nlohmann::json result) {
    return test_support::FakeReply::json(
        nlohmann::json{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}}.dump());
}

// Every failure carries the code -32002, an unknown method included, so a test can tell failures
// apart only by their message.
test_support::FakeReply error(const nlohmann::json& id, const std::string& message) {
    return test_support::FakeReply::json(
        nlohmann::json{{"jsonrpc", "2.0"}, {"error", {{"code", -32002}, {"message", message}}}, {"id", id}}.dump());
}

}  // namespace

FakeSolanaRpc::FakeSolanaRpc() {
    // The handler holds a bare this. The mutex member keeps the object from being copied or moved,
    // and server_ is declared last, so it is destroyed before the state the handler reads.
    server_.handle("POST", "*", [this](const test_support::RecordedRequest& request) { return answer(request); });
}

void FakeSolanaRpc::set_account(const solana::Pubkey& address, AccountReply reply) {
    std::lock_guard lock(mutex_);
    accounts_.insert_or_assign(address, std::move(reply));
}

void FakeSolanaRpc::script_account(const solana::Pubkey& address, std::vector<AccountReply> replies) {
    std::lock_guard lock(mutex_);
    // Replies are appended to what is still queued for the address. A drained queue stays in the
    // map as an empty one, which account_result treats like no script.
    auto& script = account_scripts_[address];
    for (auto& reply : replies) script.push_back(std::move(reply));
}

void FakeSolanaRpc::fail_blockhash(int failures, std::string message, int after) {
    std::lock_guard lock(mutex_);
    // Both counters are overwritten, not added to. With after = 2 and failures = 3, calls one and
    // two succeed, three to five fail and the sixth succeeds again.
    blockhash_successes_before_failures_ = after;
    blockhash_failures_ = failures;
    blockhash_failure_ = std::move(message);
}

solana::Hash FakeSolanaRpc::blockhash() {
    // The blockhash of the reference transaction vectors.
    return solana::Hash{platform::sha256(platform::as_bytes("quillon test blockhash"))};
}

void FakeSolanaRpc::script_simulation(std::vector<nlohmann::json> values) {
    std::lock_guard lock(mutex_);
    for (auto& value : values) simulations_.push_back(std::move(value));
}

void FakeSolanaRpc::script_simulation_error(std::string message) {
    std::lock_guard lock(mutex_);
    // Errors share one queue with the scripted values, so the two kinds come out in the order the
    // test scripted them.
    simulations_.push_back(RpcError{std::move(message)});
}

void FakeSolanaRpc::set_default_units(std::uint64_t units) {
    std::lock_guard lock(mutex_);
    default_units_ = units;
}

nlohmann::json FakeSolanaRpc::simulated_units(std::uint64_t units) {
    return {{"err", nullptr},
            {"logs", {"Program ComputeBudget111111111111111111111111111111 invoke [1]"}},
            {"accounts", nullptr},
            {"unitsConsumed", units},
            {"returnData", nullptr}};
}

// Absent logs become a JSON null, while an empty vector becomes an empty array.
nlohmann::json FakeSolanaRpc::simulated_error(nlohmann::json err, std::optional<std::vector<std::string>> logs) {
    return {{"err", std::move(err)},
            {"logs", logs ? nlohmann::json(*logs) : nlohmann::json(nullptr)},
            {"accounts", nullptr},
            {"unitsConsumed", 1234},
            {"returnData", nullptr}};
}

std::vector<RpcCall> FakeSolanaRpc::calls() const {
    std::vector<RpcCall> out;
    for (const auto& request : server_.requests()) {
        // Parsing without exceptions marks a malformed body as discarded, so such a request is
        // skipped here instead of ending the inspection with a throw.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) continue;
        out.push_back(RpcCall{body.value("method", ""), body.value("params", nlohmann::json()), request.arrived});
    }
    return out;
}

std::vector<RpcCall> FakeSolanaRpc::calls(const std::string& method) const {
    std::vector<RpcCall> out;
    // The list being walked is a temporary of this call, so moving its entries out takes nothing
    // from the server's record.
    for (auto& call : calls()) {
        if (call.method == method) out.push_back(std::move(call));
    }
    return out;
}

// A scripted RpcError leaves here as a std::runtime_error, which answer() turns back into an error
// reply with the same message.
nlohmann::json FakeSolanaRpc::account_result(const solana::Pubkey& address, const nlohmann::json& params) {
    AccountReply reply = NoAccount{};
    {
        std::lock_guard lock(mutex_);
        auto script = account_scripts_.find(address);
        if (script != account_scripts_.end() && !script->second.empty()) {
            // A scripted reply is used up, so it is moved out and popped; the standing one below
            // is copied because later reads need it again.
            reply = std::move(script->second.front());
            script->second.pop_front();
        } else if (auto standing = accounts_.find(address); standing != accounts_.end()) {
            reply = standing->second;
        }
    }
    if (const auto* failure = std::get_if<RpcError>(&reply)) throw std::runtime_error(failure->message);
    if (std::holds_alternative<NoAccount>(reply)) return {{"context", context()}, {"value", nullptr}};
    const auto& account = std::get<FakeAccount>(reply);
    // A request without a configuration object, or without an encoding in it, gets plain base64.
    const std::string encoding = params.size() > 1 ? params[1].value("encoding", "base64") : "base64";
    const nlohmann::json data = encoding == "base64+zstd"
                                    ? nlohmann::json{zstd_base64(account.data), "base64+zstd"}
                                    : nlohmann::json{platform::base64_encode(account.data), "base64"};
    return {{"context", context()},
            {"value",
             {{"data", data},
              {"executable", false},
              {"lamports", account.lamports},
              {"owner", account.owner.to_base58()},
              {"rentEpoch", 18446744073709551615ull},
              {"space", account.data.size()}}}};
}

test_support::FakeReply FakeSolanaRpc::answer(const test_support::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    // A body that is no JSON object has no id to echo, so it gets a plain HTTP 400 instead of a
    // JSON-RPC error.
    if (body.is_discarded() || !body.is_object()) return test_support::FakeReply::text(400, "not JSON-RPC");
    const nlohmann::json id = body.value("id", nlohmann::json(nullptr));
    const std::string method = body.value("method", "");
    const nlohmann::json params = body.value("params", nlohmann::json::array());

    if (method == "getAccountInfo") {
        const auto address = solana::Pubkey::from_base58(params.at(0).get<std::string>());
        if (!address) return error(id, "Invalid param: WrongSize");
        try {
            return success(id, account_result(*address, params));
        } catch (const std::runtime_error& failure) {
            return error(id, failure.what());
        }
    }
    if (method == "getLatestBlockhash") {
        {
            std::lock_guard lock(mutex_);
            if (blockhash_successes_before_failures_ > 0) {
                --blockhash_successes_before_failures_;
            } else if (blockhash_failures_ > 0) {
                --blockhash_failures_;
                return error(id, blockhash_failure_);
            }
        }
        return success(id, {{"context", context()},
                            {"value", {{"blockhash", blockhash().to_base58()}, {"lastValidBlockHeight", 320000150}}}});
    }
    if (method == "simulateTransaction") {
        std::variant<nlohmann::json, RpcError> next;
        {
            std::lock_guard lock(mutex_);
            // The queue is checked when the call arrives, so a change of the default units also
            // affects calls made after the scripts run out.
            if (simulations_.empty()) {
                next = simulated_units(default_units_);
            } else {
                next = std::move(simulations_.front());
                simulations_.pop_front();
            }
        }
        if (const auto* failure = std::get_if<RpcError>(&next)) return error(id, failure->message);
        return success(id, {{"context", context()}, {"value", std::get<nlohmann::json>(next)}});
    }
    return error(id, "Method not found");
}

}  // namespace quillon_test

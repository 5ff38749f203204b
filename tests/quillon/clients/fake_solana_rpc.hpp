#pragma once

// A Solana JSON-RPC node for client tests, on the shared fake HTTP server: it answers
// getAccountInfo, getLatestBlockhash and simulateTransaction from scripted state and keeps every
// call for inspection.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes.hpp"
#include "solana/pubkey.hpp"
#include "tests/support/fake_http_server.hpp"

namespace quillon_test {

struct FakeAccount {
    solana::Pubkey owner;
    platform::Bytes data;
    std::uint64_t lamports = 1461600;
};
// The account does not exist: the reply's value is null.
struct NoAccount {};
// A JSON-RPC error reply.
struct RpcError {
    std::string message;
};
using AccountReply = std::variant<FakeAccount, NoAccount, RpcError>;

// One JSON-RPC call as the fake received it.
struct RpcCall {
    std::string method;
    nlohmann::json params;
    std::chrono::steady_clock::time_point arrived;
};

class FakeSolanaRpc {
public:
    FakeSolanaRpc();

    std::string url() const { return server_.url(); }
    test_support::FakeHttpServer& server() { return server_; }

    // What getAccountInfo answers for `address` from now on (unknown addresses: no account).
    void set_account(const solana::Pubkey& address, AccountReply reply);
    // Replies used once each, before the standing one.
    void script_account(const solana::Pubkey& address, std::vector<AccountReply> replies);

    // getLatestBlockhash answers blockhash(); after `after` more successful calls, the next
    // `failures` calls get a JSON-RPC error with `message`.
    void fail_blockhash(int failures, std::string message = "blockhash unavailable", int after = 0);
    static solana::Hash blockhash();

    // The value of the next simulateTransaction replies, used once each; afterwards a clean
    // simulation consuming `default_units`.
    void script_simulation(std::vector<nlohmann::json> values);
    void script_simulation_error(std::string message);  // a JSON-RPC error reply, once
    void set_default_units(std::uint64_t units);
    static nlohmann::json simulated_units(std::uint64_t units);
    static nlohmann::json simulated_error(nlohmann::json err, std::optional<std::vector<std::string>> logs);

    std::vector<RpcCall> calls() const;
    std::vector<RpcCall> calls(const std::string& method) const;
    std::size_t count(const std::string& method) const { return calls(method).size(); }

private:
    test_support::FakeReply answer(const test_support::RecordedRequest& request);
    nlohmann::json account_result(const solana::Pubkey& address, const nlohmann::json& params);

    mutable std::mutex mutex_;
    std::map<solana::Pubkey, AccountReply> accounts_;
    std::map<solana::Pubkey, std::deque<AccountReply>> account_scripts_;
    int blockhash_successes_before_failures_ = 0;
    int blockhash_failures_ = 0;
    std::string blockhash_failure_;
    std::deque<std::variant<nlohmann::json, RpcError>> simulations_;
    std::uint64_t default_units_ = 180000;
    test_support::FakeHttpServer server_;
};

}  // namespace quillon_test

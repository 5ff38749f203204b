#pragma once

// The sandbox's scenario: the requests it publishes, what each must come to, and the world the
// fake network has to hold for them (accounts, signature replies, a quote, and the two faults
// the scenario shows the service riding out).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/transaction_execution_struct.hpp"
#include "fakes/fake_network.hpp"

namespace sandbox {

enum class Ending { landed, terminal, dropped };
std::string_view to_string(Ending ending);

// What one request must come to. A value left out is not judged.
struct Expectation {
    // Any of these endings will do (a user's own request may land or end for good).
    std::vector<Ending> endings;
    std::optional<std::size_t> deliveries;   // job spans: one per delivery of the request
    std::optional<std::size_t> completions;  // completion messages naming the request
};

struct ScenarioRequest {
    std::string label;  // what the request is there to show
    std::string body;   // published as it is
    // Read back from the body; both empty when the body is not a request at all.
    std::string kind;   // "withdrawal", "claim", "sweep", "swap"
    std::string address;
    // When the sandbox published it (until then: when it was made or read). A request's times
    // count from here, not from the start time its body carries, which a user's file may set to
    // any moment.
    std::int64_t published_at_ms = 0;
    Expectation expected;
};

// The scenario, its requests started at `now_ms`.
std::vector<ScenarioRequest> scenario_requests(std::int64_t now_ms);

// A user's own requests: a JSON array of request objects (or of texts, published verbatim).
// Each must land or end for good; one that does not parse as a request must be dropped. A file
// that cannot be read, is not JSON, is not an array or is an empty one is an error naming the
// file and what is wrong with it.
platform::Result<std::vector<ScenarioRequest>> requests_from_file(const std::string& path, std::int64_t now_ms);

// "withdrawal", "claim", "sweep", "swap": the kind as the traces' root span ids spell it.
std::string kind_text(common::transaction_execution_struct::TransactionExecutionRequestType type);

// Fills in kind and address from the body (left empty when it does not parse).
void read_back(ScenarioRequest& request);

// Chain state, service replies and scripted faults the scenario needs.
void seed_network(fakes::FakeNetwork& network);

// ---- building blocks the scenario shares with the generated load world

// The epoch of the chain's merkle root and of every signature reply: no root update is needed.
inline constexpr std::uint64_t kEpoch = 7;

// What every request needs, whoever sent it: lookup tables, mints, the merkle root, the quote and
// swap instructions, the pace at which landings show.
void seed_shared_state(fakes::FakeNetwork& network);
// For a network on the real runtime: stand-ins at the programs the requests call that the runtime
// does not carry, `keeper` holding enough for every fee and tip, the tip accounts open.
void seed_runtime(fakes::FakeNetwork& network, const solana::Pubkey& keeper);

// Request account data: a withdrawal paying `recipient`, a swap selling the sandbox token for
// USDC, a claimed (swap) request, a bridge deposit not yet swept.
platform::Bytes withdrawal_account(const solana::Pubkey& recipient, std::int64_t valid_till_s);
platform::Bytes swap_account(std::int64_t valid_till_s);
platform::Bytes claimed_account(std::int64_t valid_till_s);
platform::Bytes deposit_account();

// A request of `type` for the account at `address`, its body written as producers write it. A
// sweep's deposit record names `user_deposit_address`, the account its transaction sweeps.
ScenarioRequest make_request(std::string label, common::transaction_execution_struct::TransactionExecutionRequestType type,
                             const solana::Pubkey& address, platform::Bytes data, std::int64_t now_ms,
                             Expectation expected, const solana::Pubkey& user_deposit_address = {});

// The lookup table every transaction of the scenario compiles against.
solana::Pubkey lookup_table_address();

// Settle-time knobs of the fake: how many polls a landed bundle or signature stays pending.
inline constexpr fakes::Pace kPace{.bundle_pending_polls = 2, .signature_processed_polls = 2};

}  // namespace sandbox

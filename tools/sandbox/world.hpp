#pragma once

// A generated world of requests for load and soak runs: N requests of a chosen mix of kinds, every
// one of them made to land. Everything follows from the seed, so the fake network (which holds
// the accounts and replies) and the publisher (which builds the bodies) are separate processes
// that agree without talking. Per request only its kind and address are kept.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/transaction_execution_struct.hpp"
#include "platform/error.hpp"
#include "solana/pubkey.hpp"
#include "fakes/fake_network.hpp"
#include "tools/sandbox/scenario.hpp"

namespace sandbox {

using RequestType = common::transaction_execution_struct::TransactionExecutionRequestType;

// Relative weights of the four kinds.
struct Mix {
    std::size_t withdrawal = 1;
    std::size_t claim = 0;
    std::size_t sweep = 0;
    std::size_t swap = 0;

    bool operator==(const Mix&) const = default;
};

// "withdrawal=W,claim=C,sweep=S,swap=P"; a kind left out weighs 0; at least one weight > 0.
platform::Result<Mix> parse_mix(std::string_view text);

struct WorldOptions {
    std::uint64_t seed = 1;
    std::size_t count = 0;
    Mix mix;
};

struct WorldEntry {
    RequestType type = RequestType::Withdrawal;
    solana::Pubkey address;
};

class World {
public:
    explicit World(const WorldOptions& options);

    std::size_t size() const { return entries_.size(); }
    const WorldEntry& entry(std::size_t index) const { return entries_.at(index); }
    // The request as published, valid until a day after `now_ms`.
    ScenarioRequest request(std::size_t index, std::int64_t now_ms) const;
    // Which request an account belongs to: its request account (or, for a sweep, the deposit
    // address its transaction sweeps, which is the same key).
    std::optional<std::size_t> index_of(const solana::Pubkey& address) const;
    // The requests a landing of `transactions` carried out, each once: those whose address is
    // among the transactions' accounts or inside an instruction's data.
    std::vector<std::size_t> landed_requests(const std::vector<fakes::ReceivedTransaction>& transactions) const;
    // The same requests, each with the signatures of every transaction of the landing, in their
    // order: a landing carries out one request, and the transaction that executes it may name it
    // only through addresses derived from it.
    std::map<std::size_t, std::vector<std::string>> landings(
        const std::vector<fakes::ReceivedTransaction>& transactions) const;

    // Accounts and replies every request of the world needs.
    void seed(fakes::FakeNetwork& network) const;

private:
    std::uint64_t seed_ = 0;
    std::vector<WorldEntry> entries_;
    std::map<solana::Pubkey, std::size_t> by_address_;
};

// How fast a landing shows: the bundle's first status poll finds nothing and the signature's first
// status poll finds it only processed. Each request thus waits one bundle-status pause and one
// signature-status pause of the sending client, as it would on a chain a slot or two behind.
inline constexpr fakes::Pace kWorldPace{.bundle_pending_polls = 1, .signature_processed_polls = 1};

// Landings as the fake network appends them to its ledger file: one line per request carried
// out, "ADDRESS KIND", followed by " SIGNATURE,SIGNATURE..." when the landing's signatures are
// given.
std::string ledger_line(const WorldEntry& entry, const std::vector<std::string>& signatures = {});
// How many times each address landed, from a ledger's text.
std::map<std::string, std::size_t> read_ledger(std::string_view text);
// The signatures each address landed with, from a ledger's text; addresses whose lines name none
// are left out.
std::map<std::string, std::set<std::string>> read_ledger_signatures(std::string_view text);

}  // namespace sandbox

// The fake network's way to the real runtime: the accounts it mirrors there, the stand-in
// programs, and running received transactions through it (or through the scripted executions
// when the network has no runtime).

#include "fakes/fake_network_state.hpp"

#include <algorithm>
#include <optional>

namespace fakes {

using namespace detail;

namespace {

json transaction_request(const ReceivedTransaction& received) {
    json accounts = json::array();
    for (const auto& key : received.account_keys) accounts.push_back(key.to_base58());
    return {{"wire", platform::base64_encode(received.transaction->serialize())}, {"accounts", std::move(accounts)}};
}

chain::Outcome outcome_of(const json& result) {
    chain::Outcome outcome;
    outcome.units = result.at("units").get<std::uint64_t>();
    outcome.logs = result.at("logs").get<std::vector<std::string>>();
    if (!result.at("ok").get<bool>()) {
        outcome.runtime_error = result.at("err");
        outcome.runtime_message = result.at("message").get<std::string>();
    }
    return outcome;
}

}  // namespace

std::vector<chain::Outcome> FakeNetwork::State::run(const std::vector<const ReceivedTransaction*>& transactions,
                                                    Keep keep, bool sigverify) {
    std::vector<chain::Outcome> outcomes;
    if (!runtime) {
        for (const auto* received : transactions) {
            outcomes.push_back(execute(*received));
            if (outcomes.back().failed() || !outcomes.back().lands) break;
        }
        return outcomes;
    }
    // The network still refuses what stand-ins that keep no state cannot: a request already
    // carried out, and a program failure a script asks for (a refusal the first time only, say).
    // Such a transaction fails as the network says without reaching the runtime, and those before
    // it run there as part of a run that fails. Units are the runtime's: a budget the scripted
    // units would exceed is no failure here.
    std::vector<const ReceivedTransaction*> runnable;
    std::optional<chain::Outcome> refused;
    for (const auto* received : transactions) {
        auto scripted = execute(*received);
        if (scripted.failed() && !scripted.budget_exceeded) {
            refused = std::move(scripted);
            break;
        }
        runnable.push_back(received);
    }
    if (!runnable.empty()) {
        json request{{"op", "execute"},
                     {"commit", keep == Keep::as_executed || (keep == Keep::all_or_nothing && !refused)},
                     {"keepFailed", keep == Keep::as_executed},
                     {"sigverify", sigverify},
                     {"transactions", json::array()}};
        for (const auto* received : runnable) request["transactions"].push_back(transaction_request(*received));
        const auto reply = runtime->call(request);
        for (const auto& result : reply.at("results")) outcomes.push_back(outcome_of(result));
        runtime_executions += outcomes.size();
    }
    const bool ran_clean = std::ranges::none_of(outcomes, [](const auto& outcome) { return outcome.failed(); });
    if (refused && ran_clean) outcomes.push_back(std::move(*refused));
    return outcomes;
}

void FakeNetwork::State::mirror(const solana::Pubkey& address, const ChainAccount* account) {
    if (!runtime) return;
    if (account == nullptr) {
        runtime->call({{"op", "account"}, {"address", address.to_base58()}, {"lamports", "0"},
                       {"owner", solana::kSystemProgramId.to_base58()}, {"data", ""}, {"executable", false}});
        return;
    }
    runtime->call({{"op", "account"},
                   {"address", address.to_base58()},
                   {"lamports", std::to_string(account->lamports)},
                   {"owner", account->owner.to_base58()},
                   {"data", platform::base64_encode(account->data)},
                   {"executable", account->executable}});
}

void FakeNetwork::set_program(const solana::Pubkey& program, const std::vector<StandInAction>& actions) {
    std::lock_guard lock(state_->mutex);
    if (!state_->runtime) return;
    json table = json::array();
    for (const auto& action : actions) {
        json entry{{"discriminator", platform::hex_encode(action.discriminator)}, {"burn", action.burn}};
        if (action.fail) entry["fail"] = *action.fail;
        table.push_back(std::move(entry));
    }
    state_->runtime->call({{"op", "program"}, {"id", program.to_base58()}, {"actions", std::move(table)}});
}

std::optional<std::uint64_t> FakeNetwork::balance(const solana::Pubkey& address) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->runtime) {
        auto it = state_->accounts.find(address);
        if (it == state_->accounts.end()) return std::nullopt;
        return it->second.lamports;
    }
    const auto reply = state_->runtime->call({{"op", "balance"}, {"address", address.to_base58()}});
    if (reply.at("lamports").is_null()) return std::nullopt;
    return std::stoull(reply.at("lamports").get<std::string>());
}

std::size_t FakeNetwork::runtime_executions() const {
    std::lock_guard lock(state_->mutex);
    return state_->runtime_executions;
}

}  // namespace fakes

// The fake network's Jito block engines: bundles received, executed once all or nothing, and
// their statuses; the tip accounts.

#include "fakes/fake_network_state.hpp"

#include <algorithm>

namespace fakes {

using namespace detail;

namespace {

// Hashes the first signature of each transaction, in bundle order, and returns the SHA-256 as 64
// hex digits. The same transactions in another order therefore give another id. Every entry must
// hold a decoded transaction with at least one signature, so send_bundle calls this only after its
// checks.
std::string bundle_id_of(const std::vector<ReceivedTransaction>& transactions) {
    platform::Bytes signatures;
    for (const auto& received : transactions) {
        const auto& signature = received.transaction->signatures.front();
        signatures.insert(signatures.end(), signature.bytes.begin(), signature.bytes.end());
    }
    return platform::hex_encode(platform::sha256(signatures));
}

}  // namespace

FakeReply FakeEndpoint::Impl::answer_jito(const Call& call) {
    if (!call.request.path.starts_with("/api/v1/")) return json_reply({{"error", "not found"}}, 404);
    // Comes after the path check, so a wrong path does not use up the engine's call allowance,
    // while an unknown method does.
    if (!network.take_jito_call(index)) {
        FakeReply refused = json_reply(
            {{"jsonrpc", "2.0"},
             {"error",
              {{"code", kRateLimited},
               {"message", fmt::format("Rate limit exceeded. Limit: {} per second", network.jito_calls_per_second)}}},
             {"id", call.id}},
            429);
        refused.headers.emplace_back("Retry-After", "1");
        return refused;
    }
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
    // Records the bundle with its reason and builds the error reply. `submitted` may be moved from
    // here, so callers return at once. The recorded bundle_id stays empty, as no id has been
    // computed yet.
    const auto refuse = [&](std::string message) {
        submitted.refusal = message;
        if (network.keep_records) network.submitted.push_back(std::move(submitted));
        return rpc_error(call, kInvalidParams, message);
    };
    if (call.transactions.empty()) return refuse("bundle must contain at least one transaction");
    if (call.transactions.size() > kMaxBundleTransactions) {
        return refuse(fmt::format("bundle contains more than {} transactions", kMaxBundleTransactions));
    }
    // The first faulty transaction refuses the whole bundle, and the message counts from 0.
    for (std::size_t i = 0; i < call.transactions.size(); ++i) {
        const auto& received = call.transactions[i];
        if (received.fault) return refuse(fmt::format("transaction {} of the bundle is invalid: {}", i, received.fault_text));
    }
    const std::string id = bundle_id_of(call.transactions);
    submitted.bundle_id = id;
    // Recorded before the duplicate check, so sending a bundle again adds another submission even
    // though it does not run again.
    if (network.keep_records) network.submitted.push_back(submitted);
    // Every engine that receives the bundle returns the same id; it executes once, all or nothing.
    if (!network.bundles.contains(id)) {
        BundleRecord record;
        std::vector<const ReceivedTransaction*> sent;
        for (const auto& received : call.transactions) {
            sent.push_back(&received);
            record.signatures.push_back(received.signature());
        }
        const auto outcomes = network.run(sent, FakeNetwork::State::Keep::all_or_nothing, true);
        // A short list of outcomes counts as not landing: one missing, failed or non-landing
        // transaction keeps the whole bundle out.
        const bool lands = outcomes.size() == sent.size() && std::ranges::none_of(outcomes, [](const auto& outcome) {
                               return outcome.failed() || !outcome.lands;
                           });
        if (lands) {
            record.landed = true;
            // The slot advances once per landed bundle, not per transaction, and a bundle that
            // does not land leaves it alone.
            record.slot = ++network.slot;
            for (std::size_t i = 0; i < call.transactions.size(); ++i) network.land(call.transactions[i], outcomes[i]);
            // Called after the whole bundle has been landed, so the listener never sees it half
            // applied.
            if (network.landing_listener) network.landing_listener(call.transactions);
            if (network.keep_records) network.landed_bundles.push_back(call.transactions);
        }
        // Stored even when the bundle did not land. Sending it again then returns the same id
        // without a new run, and its status stays null.
        network.bundles.emplace(id, std::move(record));
    }
    return rpc_result(call, id);
}

// Answers with one entry per requested id, in the order asked, so a client can match them by
// position. An entry that is not a string, an unknown id and a bundle that did not land all give
// null.
FakeReply FakeEndpoint::Impl::get_bundle_statuses(const Call& call) {
    const json* ids = param(call.params, 0);
    if (ids == nullptr || !ids->is_array()) return rpc_error(call, kInvalidParams, "Invalid params: expected a list of bundle ids");
    if (ids->size() > kMaxBundleStatusIds) {
        return rpc_error(call, kInvalidParams, fmt::format("Invalid params: at most {} bundle ids per call", kMaxBundleStatusIds));
    }
    json statuses = json::array();
    for (const auto& item : *ids) {
        auto it = item.is_string() ? network.bundles.find(item.get<std::string>()) : network.bundles.end();
        // The order of the tests matters: polls is counted only for a landed bundle. With
        // bundle_pending_polls at 2, the first two polls see 0 and 1 and give null, and the third
        // sees 2 and gets the status. The count belongs to the bundle, so polls through different
        // engines add up, as does an id repeated within one call.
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

}  // namespace fakes

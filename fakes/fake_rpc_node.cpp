// The fake network's Solana JSON-RPC nodes: accounts, blockhashes, signature statuses, and
// transactions sent and simulated alone or as a bundle against the one chain.

#include "fakes/fake_network_state.hpp"

namespace fakes {

using namespace detail;

// Answers a Solana JSON-RPC call from the shared network state: answer_rpc picks a handler by the
// method name in call.route and refuses a name it does not know. Reads take accounts, slot, block
// height and signature records straight from that state. Sending and simulating both go through
// network.run, but a send keeps what was executed and hands a landing to network.land, while the
// two simulations keep nothing. Faults already attached to a received transaction are turned into
// errors first, and which of them may be overlooked depends on the flags of the call.
FakeReply FakeEndpoint::Impl::answer_rpc(const Call& call) {
    const auto& method = call.route;
    if (method == "getAccountInfo") return get_account_info(call);
    if (method == "getLatestBlockhash") {
        return rpc_value(call, {{"blockhash", network.current_blockhash.to_base58()},
                                {"lastValidBlockHeight", network.block_height + kBlocksAhead}});
    }
    if (method == "getBalance") {
        auto address = solana::Pubkey::from_base58(text_param(call.params, 0));
        if (!address) return rpc_error(call, kInvalidParams, "Invalid param: WrongSize");
        // An address with no account has a balance of zero and is not an error; getAccountInfo
        // answers null for the same address.
        const auto it = network.accounts.find(*address);
        return rpc_value(call, it == network.accounts.end() ? std::uint64_t{0} : it->second.lamports);
    }
    if (method == "getBlockHeight") return rpc_result(call, network.block_height);
    if (method == "getSlot") return rpc_result(call, network.slot);
    if (method == "getSignatureStatuses") return get_signature_statuses(call);
    if (method == "getSignaturesForAddress") return get_signatures_for_address(call);
    if (method == "sendTransaction") return send_transaction(call);
    if (method == "simulateTransaction") return simulate_transaction(call);
    if (method == "simulateBundle") return simulate_bundle(call);
    return rpc_error(call, kMethodNotFound, "Method not found");
}

// A malformed address is an error, but a well-formed one with no account gives a null value, so
// callers can tell a bad request from an absent account.
FakeReply FakeEndpoint::Impl::get_account_info(const Call& call) {
    auto address = solana::Pubkey::from_base58(text_param(call.params, 0));
    if (!address) return rpc_error(call, kInvalidParams, "Invalid param: WrongSize");
    auto it = network.accounts.find(*address);
    if (it == network.accounts.end()) return rpc_value(call, nullptr);
    const ChainAccount& account = it->second;
    const json requested = config_member(call.params, 1, "encoding");
    // A missing or non-string encoding falls back to base58, and so also takes on the size limit
    // below.
    const std::string encoding = requested.is_string() ? requested.get<std::string>() : "base58";
    json data;
    if (encoding == "base58") {
        // The limit counts raw bytes, not encoded characters: 128 bytes are still encoded, 129 are
        // refused.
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
    // rentEpoch is the largest 64-bit value, 18446744073709551615, which nodes report for
    // rent-exempt accounts. space is the raw data length, whatever the encoding.
    return rpc_value(call, {{"data", std::move(data)},
                            {"executable", account.executable},
                            {"lamports", account.lamports},
                            {"owner", account.owner.to_base58()},
                            {"rentEpoch", ~std::uint64_t{0}},
                            {"space", account.data.size()}});
}

// Gives one entry per requested signature in the order asked, with null for those not found, so
// callers can match answers to questions by position. Asking also moves a signature towards
// confirmation, because each reported status counts as a poll.
FakeReply FakeEndpoint::Impl::get_signature_statuses(const Call& call) {
    const json* list = param(call.params, 0);
    if (list == nullptr || !list->is_array()) return rpc_error(call, kInvalidParams, "Invalid params: expected a list of signatures");
    const bool search_history = flag(call.params, 1, "searchTransactionHistory");
    json statuses = json::array();
    for (const auto& item : *list) {
        auto it = item.is_string() ? network.signatures.find(item.get<std::string>()) : network.signatures.end();
        // Age is counted in blockhashes issued since the landing, not in time: issued at 5 with
        // the counter now at 9 is an age of 4. The end check must come first, since it guards the
        // dereference.
        const bool cached = it != network.signatures.end() &&
                            network.issued - it->second.issued_at <= kStatusCacheBlockhashes;
        // A signature too old for the cache is still on record, and searchTransactionHistory
        // brings it back. A null answer does not count as a poll.
        if (it == network.signatures.end() || (!cached && !search_history)) {
            statuses.push_back(nullptr);
            continue;
        }
        LandedSignature& landed = it->second;
        // Compared before the increment: with signature_processed_polls at 2, the first two polls
        // say processed and the third says confirmed; at 0 the first poll already says confirmed.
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

// Only the unique request accounts of requests carried out are indexed: the one question the
// service asks by address. Newest first, as nodes answer.
FakeReply FakeEndpoint::Impl::get_signatures_for_address(const Call& call) {
    auto address = solana::Pubkey::from_base58(text_param(call.params, 0));
    if (!address) return rpc_error(call, kInvalidParams, "Invalid param: WrongSize");
    const json limit = config_member(call.params, 1, "limit");
    // Only an unsigned number counts as a limit; a missing, negative or non-numeric one becomes
    // 1000. A limit of 0 gives an empty list.
    const std::size_t most = limit.is_number_unsigned() ? limit.get<std::size_t>() : 1000;
    json entries = json::array();
    if (auto it = network.carried_out.find(*address); it != network.carried_out.end()) {
        // The list is walked from its back, so with A, B, C stored and a limit of 2 the answer is
        // C, then B.
        for (auto signature = it->second.rbegin(); signature != it->second.rend() && entries.size() < most; ++signature) {
            // Every signature in carried_out must also be in signatures, or at() throws.
            const auto& landed = network.signatures.at(*signature);
            entries.push_back({{"signature", *signature},
                               {"slot", landed.slot},
                               {"err", landed.err},
                               {"memo", nullptr},
                               {"blockTime", nullptr},
                               {"confirmationStatus", "finalized"}});
        }
    }
    return rpc_result(call, std::move(entries));
}

// Refusals come in a fixed order: wrong count, slot not reached, then a fault of the transaction
// itself. Past those, the reply is the signature even when the transaction does not land, so the
// sender has to ask getSignatureStatuses for the outcome.
FakeReply FakeEndpoint::Impl::send_transaction(const Call& call) {
    if (call.transactions.size() != 1) return rpc_error(call, kInvalidParams, "Invalid params: expected a transaction");
    const ReceivedTransaction& received = call.transactions.front();
    // A node that has not reached the slot the sender asks for refuses the call, naming its own.
    if (const json min_slot = config_member(call.params, 1, "minContextSlot");
        min_slot.is_number_unsigned() && min_slot.get<std::uint64_t>() > network.slot) {
        return json_reply({{"jsonrpc", "2.0"},
                           {"error",
                            {{"code", kMinContextSlotNotReached},
                             {"message", "Minimum context slot has not been reached"},
                             {"data", {{"contextSlot", network.slot}}}}},
                           {"id", call.id}});
    }
    // Each kind of fault keeps its own error code: unreadable or oversized input is a parameter
    // error, a bad signature a signature failure, and the remaining faults fail as preflight
    // would.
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
        // as_executed makes the effects stay on the chain, unlike the simulations, and signatures
        // are checked on every send.
        const auto outcome = network.run({&received}, FakeNetwork::State::Keep::as_executed, true).front();
        if (outcome.lands) {
            network.land(received, outcome);
            // The listener is told after land, so it sees the chain with the landing recorded. A
            // signature already on record does not reach this point again.
            if (network.landing_listener) network.landing_listener(call.transactions);
        }
    }
    return rpc_result(call, received.signature());
}

FakeReply FakeEndpoint::Impl::simulate_transaction(const Call& call) {
    if (call.transactions.size() != 1) return rpc_error(call, kInvalidParams, "Invalid params: expected a transaction");
    const bool sig_verify = flag(call.params, 1, "sigVerify");
    const bool replace_blockhash = flag(call.params, 1, "replaceRecentBlockhash");
    // A signature covers the message, blockhash included, so it could not hold once the blockhash
    // is replaced.
    if (sig_verify && replace_blockhash) {
        return rpc_error(call, kInvalidParams, "sigVerify may not be used with replaceRecentBlockhash");
    }
    const ReceivedTransaction& received = call.transactions.front();
    json value = simulation_value(0);
    if (replace_blockhash) {
        value["replacementBlockhash"] = {{"blockhash", network.current_blockhash.to_base58()},
                                         {"lastValidBlockHeight", network.block_height + kBlocksAhead}};
    }
    // Faults end in one of three ways: an RPC error, a normal reply with err set, or no err at
    // all, which lets the transaction run. A stale blockhash, for example, sets err unless
    // replaceRecentBlockhash was given.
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
            case TransactionFault::missing_lookup_table:
            case TransactionFault::too_many_account_locks: value["err"] = chain::fault_error(*received.fault); break;
        }
        if (!value["err"].is_null()) return rpc_value(call, std::move(value));
        // A signature or blockhash the caller asked to overlook: the transaction still runs.
    }
    // Keep::nothing leaves the chain as it was, so simulating before sending does not change what
    // the send meets.
    const auto outcome = network.run({&received}, FakeNetwork::State::Keep::nothing, sig_verify).front();
    value["err"] = outcome.error();
    value["logs"] = outcome.logs;
    value["unitsConsumed"] = outcome.units;
    return rpc_value(call, std::move(value));
}

// A malformed bundle is an RPC error, while a transaction that fails is a normal reply whose
// summary names it.
FakeReply FakeEndpoint::Impl::simulate_bundle(const Call& call) {
    const auto& transactions = call.transactions;
    if (transactions.empty()) return rpc_error(call, kInvalidParams, "bundle must contain at least one transaction");
    if (transactions.size() > kMaxBundleTransactions) {
        return rpc_error(call, kInvalidParams, fmt::format("bundle contains more than {} transactions", kMaxBundleTransactions));
    }
    // The whole bundle is checked before anything runs, so one unreadable transaction refuses it
    // wherever it stands. This also keeps such transactions away from the failed lambda, which
    // dereferences received.transaction.
    for (const auto& received : transactions) {
        if (received.fault == TransactionFault::undecodable || received.fault == TransactionFault::too_large) {
            return rpc_error(call, kInvalidParams, received.fault_text);
        }
    }
    const bool skip_sig_verify = flag(call.params, 1, "skipSigVerify");
    const bool replace_blockhash = flag(call.params, 1, "replaceRecentBlockhash");
    json results = json::array();
    // Builds the reply for a failed bundle. It moves results out, so every use must return at
    // once. The failing signature appears twice, as an array of byte values and as text.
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
    // Transactions run in bundle order on a copy of the chain; the first failure ends the
    // bundle, a fault the caller did not ask to overlook where it stands.
    std::vector<const ReceivedTransaction*> runnable;
    const ReceivedTransaction* faulted = nullptr;
    // Collects the transactions ahead of the first fault. For A, B with a stale blockhash, and C,
    // runnable is A alone, faulted is B, and C is not looked at.
    for (const auto& received : transactions) {
        const bool overlooked = !received.fault ||
                                (*received.fault == TransactionFault::bad_signature && skip_sig_verify) ||
                                ((*received.fault == TransactionFault::unknown_blockhash ||
                                  *received.fault == TransactionFault::stale_blockhash) &&
                                 replace_blockhash);
        if (!overlooked) {
            faulted = &received;
            break;
        }
        runnable.push_back(&received);
    }
    const auto outcomes = network.run(runnable, FakeNetwork::State::Keep::nothing, !skip_sig_verify);
    // Outcomes are matched to runnable by index, so run must keep the order it was given. If the
    // third transaction fails, transactionResults holds the first two.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& outcome = outcomes[i];
        if (outcome.failed()) return failed(*runnable[i], outcome.failure_message());
        results.push_back({{"err", nullptr},
                           {"logs", outcome.logs},
                           {"preExecutionAccounts", nullptr},
                           {"postExecutionAccounts", nullptr},
                           {"unitsConsumed", outcome.units},
                           {"returnData", nullptr}});
    }
    // Checked after the outcomes because the faulted transaction stands behind all the runnable
    // ones, so an earlier failure in execution is reported instead. The fault's error must be a
    // JSON string here, or get throws.
    if (faulted != nullptr) return failed(*faulted, chain::fault_error(*faulted->fault).get<std::string>());
    return rpc_value(call, {{"summary", "succeeded"}, {"transactionResults", std::move(results)}});
}

}  // namespace fakes

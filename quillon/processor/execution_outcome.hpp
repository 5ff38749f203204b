#pragma once

// What processing one intake request ends in. Three kinds, which the delivery task tells apart:
// a success (the executed transaction's signature, or, for a request found carried out earlier
// whose signature no node could name, a text saying so), a terminal outcome (the request is finished
// for good without success, with the reason) and a retriable failure (an error value: the request
// goes back to the tail of the intake queue).

#include <expected>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quillon::processor {

struct ExecutionOutcome {
    // Base58 signature of the executed Solana transaction; present only on success.
    std::optional<std::string> external_chain_tx_hash;
    // True when the request is finished for good without success.
    bool is_trace_terminating = false;
    // Why a terminal outcome ended the request; present only then.
    std::optional<std::string> termination_reason;
    // A success without a signature: the request was found carried out on chain, but no node
    // named the transaction that did it; says so. Present only then.
    std::optional<std::string> done_without_signature;

    static ExecutionOutcome success(std::string signature) {
        return ExecutionOutcome{std::move(signature), false, std::nullopt, std::nullopt};
    }
    static ExecutionOutcome terminal(std::string reason) {
        return ExecutionOutcome{std::nullopt, true, std::move(reason), std::nullopt};
    }
    static ExecutionOutcome done(std::string why_no_signature) {
        return ExecutionOutcome{std::nullopt, false, std::nullopt, std::move(why_no_signature)};
    }

    bool operator==(const ExecutionOutcome&) const = default;
};

// The result of processing one request: an outcome, or a retriable failure.
using ProcessResult = platform::Result<ExecutionOutcome>;

// A step of a road either hands its value on, or ends the whole call with its result.
template <class T>
using StepResult = std::expected<T, ProcessResult>;

using Ending = std::unexpected<ProcessResult>;

// Ends the call with a terminal outcome.
inline Ending end_terminal(std::string reason) { return Ending(ProcessResult(ExecutionOutcome::terminal(std::move(reason)))); }

// Ends the call with a retriable failure carrying `message` and the code of its cause.
inline Ending end_retriable(std::string message, platform::ErrorCode code = platform::ErrorCode::internal) {
    return Ending(ProcessResult(std::unexpect, platform::Error(std::move(message), code)));
}

// The one verdict on a failure: whether its code ends the request for good. Only what no later
// delivery can change does: the request's own bytes (invalid_request; too_large, what they make is
// over a limit) or an outside service's explicit answer (refused). A service that did not answer
// (unavailable, timed_out), a reply that did not read, a stop, or a fault of this service leave
// the request to a later delivery.
constexpr bool ends_request_for_good(platform::ErrorCode code) {
    switch (code) {
        case platform::ErrorCode::invalid_request:
        case platform::ErrorCode::too_large:
        case platform::ErrorCode::refused: return true;
        case platform::ErrorCode::internal:
        case platform::ErrorCode::unavailable:
        case platform::ErrorCode::timed_out:
        case platform::ErrorCode::cancelled:
        case platform::ErrorCode::undecodable_reply: return false;
    }
    return false;
}

// Ends the call with `message`, terminal or retriable as the code of `cause` decides.
inline Ending end_by_code(const platform::Error& cause, std::string message) {
    if (ends_request_for_good(cause.code)) return end_terminal(std::move(message));
    return end_retriable(std::move(message), cause.code);
}

// Ends the call with `result`, whatever it is.
inline Ending end_with(ProcessResult result) { return Ending(std::move(result)); }

// A road written as steps ends either with the value of its last step or with an ending.
inline ProcessResult finish(StepResult<ExecutionOutcome> road) {
    if (road) return std::move(*road);
    return std::move(road.error());
}

}  // namespace quillon::processor

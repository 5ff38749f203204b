#pragma once

// What processing one intake request ends in. Three kinds, which the delivery task tells apart:
// a success (the executed transaction's signature), a terminal outcome (the request is finished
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

    static ExecutionOutcome success(std::string signature) {
        return ExecutionOutcome{std::move(signature), false, std::nullopt};
    }
    static ExecutionOutcome terminal(std::string reason) {
        return ExecutionOutcome{std::nullopt, true, std::move(reason)};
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

// Ends the call with a retriable failure carrying `message`.
inline Ending end_retriable(std::string message, int kind = 0) {
    return Ending(ProcessResult(std::unexpect, platform::Error(std::move(message), kind)));
}

// Ends the call with `result`, whatever it is.
inline Ending end_with(ProcessResult result) { return Ending(std::move(result)); }

// A road written as steps ends either with the value of its last step or with an ending.
inline ProcessResult finish(StepResult<ExecutionOutcome> road) {
    if (road) return std::move(*road);
    return std::move(road.error());
}

}  // namespace quillon::processor

#pragma once

// A request the chain has carried out already. The bank program creates a request's unique
// request account when it carries the request out, and refuses every later execution of it with
// UniqueRequestAlreadyExists: a delivery that meets that refusal (a landing this process did not
// see, or another process's) has nothing left to do but to find the transaction that did it and
// report the request landed at that signature. The same report settles a delivery that finds one
// of the signatures earlier deliveries announced landed before crafting anything.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/transaction_execution_struct.hpp"
#include "quillon/processor/execution_outcome.hpp"
#include "quillon/processor/processing_inputs.hpp"
#include "quillon/processor/road_context.hpp"
#include "quillon/processor/road_text.hpp"
#include "solana/pubkey.hpp"
#include "solana/rpc_client.hpp"

namespace quillon::processor {

// Logged at WARN and carried by the outcome when no node names the transaction that carried the
// request out: the request is done all the same, and is never retried.
inline constexpr std::string_view kCarriedOutWithoutSignature =
    "Request already carried out on chain (the bank program refused it again as UniqueRequestAlreadyExists), but "
    "no signature of the transaction that carried it out was found: settled as done without a signature";
// INFO when the chain refuses the request as carried out; {} the bank error text.
inline constexpr RoadText<std::string_view> kCarriedOutLine =
    "Request already carried out on chain ({}): settling it as landed";
// ERROR when the completion message naming the found signature is not published; {} the
// publisher's error.
inline constexpr RoadText<std::string_view> kCarriedOutPublishFailure =
    "Failed to publish completion message of a request found carried out on chain: {}";
// INFO when a signature an earlier delivery announced is found landed; {} the signature.
inline constexpr RoadText<std::string_view> kAnnouncedLandedLine =
    "Request already carried out on chain at an announced signature: {}";
// The sweep road's INFO after a landing; {} the signature.
inline constexpr RoadText<std::string_view> kSweepLanded =
    "Successfully executed sweep transaction on Solana at this signature: {}";

// The unique request account of a swap or withdrawal request (both keep valid-till at offset 176
// of their data), the one a claim's invalidation creates too; none when the data is too short or
// the address text is no address.
std::optional<solana::Pubkey> unique_request_account(const TransactionExecutionRequest& request);

// The first of `announced` whose status, searched in the node's history, is confirmed without
// error; none when none is, or the node did not answer.
std::optional<std::string> landed_announced_signature(const solana::RpcClient& rpc,
                                                      std::span<const std::string> announced);

// The signature that carried the request out: a landed one of `announced`, else the oldest
// successful signature of its unique request account; none when neither shows one.
std::optional<std::string> carried_out_signature(const solana::RpcClient& rpc,
                                                 const TransactionExecutionRequest& request,
                                                 std::span<const std::string> announced);

// The road's INFO line after a landing and its send step (none for the claim).
struct LandingReport {
    RoadText<std::string_view> landed;
    std::optional<ReportedStep> send_step;
};
LandingReport landing_report(TransactionExecutionRequestType type);

// Logs and reports a landing at `signature` as the road's own landing does.
void report_landed(const RoadContext& road, const LandingReport& report, const std::string& signature);

// Settles a request found carried out. With a signature: reported landed as its landing would
// be, a completion message naming the signature published, success. Without: WARN
// kCarriedOutWithoutSignature, done without a signature (acknowledged, never retried).
ProcessResult settle_carried_out(const RoadContext& road, const ProcessingInputs& inputs,
                                 std::optional<std::string> signature);

// The chain refused the request as carried out (`bank_error` its text): logs it, looks for the
// signature and settles.
ProcessResult settle_refused_as_carried_out(const RoadContext& road, const ProcessingInputs& inputs,
                                            std::string_view bank_error);

}  // namespace quillon::processor

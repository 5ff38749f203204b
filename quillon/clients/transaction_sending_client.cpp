/*
 * Lands signed transactions on Solana by one of two routes and reports the steps as checkpoint
 * spans under the caller's parent span. The bundle route simulates first, turns certain simulation
 * failures into outcomes, publishes the completion message, submits one body to the block engines,
 * waits for the status poller's verdict and at last confirms the main signature. The other route
 * repeats a single transaction through the RPC endpoints in background tasks while the calling
 * thread polls for its signature, then cancels those tasks. Both need a parent span id in the step
 * payload and give up without one before anything is sent. An outcome such as exceeded slippage is
 * a successful return that the caller must tell apart from a landing; errors travel separately.
 */
#include "quillon/clients/transaction_sending_client.hpp"

#include "solana/programs.hpp"

#include "platform/service_metrics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "quillon/helpers/debug_text.hpp"
#include "quillon/helpers/diagnostic_event_helper.hpp"
#include "solana/rpc_client.hpp"

namespace quillon::clients {

namespace {

namespace events = common::shared_structs::checkpoint_event_struct;
namespace diagnostics = helpers::diagnostic_event_helper;
namespace rpc_response = models::rpc_response;
using helpers::debug_quoted;
using platform::json::Value;

// This text and the next are start-up errors of `create`; the later ones arise while a landing
// runs.
constexpr std::string_view kJitoUrlsEmpty = "Jito RPC URLs are empty";
constexpr std::string_view kTxSenderUrlsEmpty = "Tx sender RPC URLs are empty";
// Used both as the span's error and as the returned error, so the checkpoint event and the caller
// show the same words. The same holds for the text of a bundle that did not land.
constexpr std::string_view kNoBundleIds = "No bundle ids received from fanned out jito bundle submissions";
constexpr std::string_view kBundleNotLanded = "Jito bundle submitted but transactions did not land on chain";
constexpr std::string_view kNoResultText = "Failed to send jito tip! No 'result' field found or 'result' is not a string";
constexpr std::string_view kFanOutFailed = "Failed to fanout transactions through all rpc nodes";
constexpr std::string_view kSimulationFailed = "Failed to simulate jito bundled transactions";
constexpr std::string_view kValueIsNone = "Bundle simulation result's value is None";
// Label of the failing transaction in the simulation failure texts.
constexpr std::string_view kFailedTransactionLabel = "Request tx hash";

// A reply body that is not the JSON the call expects, as the HTTP layer's decoding failure.
platform::Error decoding_error(const platform::Error& cause) {
    // The parser's own code is dropped and `internal` put in its place, so a malformed body is not
    // mistaken for an engine that is unavailable or timed out. Only the parser's message survives,
    // behind the prefix.
    return platform::Error(platform::due_to("error decoding response body", cause.message), platform::ErrorCode::internal);
}

// Used for the log line of the simulation only. The separator goes before every element but the
// first, so an empty span gives `[]`.
std::string quoted_list(std::span<const std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(texts[i]);
    }
    out += ']';
    return out;
}

// A list of texts as a JSON array, appended to `out`. A bundle's transactions are a kilobyte of
// text or more each: written straight into the body, they are not first copied into a tree.
void append_string_array(std::string& out, std::span<const std::string> texts) {
    // The comma precedes each element but the first, as a trailing comma would make the JSON
    // invalid. An empty span still gives the valid array `[]`.
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        platform::json::write_string(out, texts[i]);
    }
    out += ']';
}

// The parent of the caller's step span, under which every span of a landing call is reported.
platform::Result<std::string> parent_span_of(const GenericOtelEventPayload& step_payload) {
    // A missing id is an error and not an empty parent. The landing calls ask for it before they
    // send anything, so a bad payload costs no transaction.
    if (!step_payload.parent_span_id) return platform::fail_internal("The step payload handed to the sending client has no parent span id");
    return *step_payload.parent_span_id;
}

// One block engine's submission: the bundle id it returns, or why it gave none. A turn at the
// engine's pacer later than the submission's limit is the engine's failure; once the turn has
// come, the exchange has the whole limit, as an exchange cut short after the engine took the
// bundle would have it crafted and paid for again.
platform::Result<std::string> submit_bundle(const platform::HttpClient& http, const std::string& jito_url,
                                            const std::string& api_key, const std::string& body,
                                            std::chrono::milliseconds limit, JitoRequestPacer& pacer) {
    // The wait for the turn and the exchange each get `limit`. With a limit of 2 s, a turn that
    // comes after 1.5 s still leaves 2 s for the exchange, so the call may take 3.5 s. Callers
    // must not treat `limit` as the bound of the whole call.
    if (pacer.take_turn(limit) != JitoRequestPacer::Turn::taken) {
        const auto text = fmt::format("No turn at the Jito request budget within the submission limit for url: {}",
                                      platform::redact_url(jito_url));
        spdlog::warn(text);
        return platform::fail_unavailable(text);
    }
    auto response = http.labelled(platform::metrics::service::jito).post_json(jito_bundle_url(jito_url, "/api/v1/bundles", api_key), body, limit, {}, jito_url.size());
    // A 429 arrives as a response and not as an error, so it is looked for before the error
    // branch. Holding off the pacer delays later turns at this engine; this call is not repeated,
    // and its body is read below like that of any other reply.
    if (response && response->status == 429) {
        // Without a usable header value there is no wait to apply, and the pacer is left as it is.
        if (const auto wait = retry_after_wait(response->header("Retry-After"))) pacer.hold_off(*wait);
    }
    if (!response) {
        // Errors other than a timeout pass through with their code and message. A timeout keeps
        // its code but gets a text that names the engine, with the URL redacted.
        if (response.error().code != platform::ErrorCode::timed_out) return std::unexpected(response.error());
        const auto text = fmt::format("Timeout occurred while sending Jito bundle to url: {}", platform::redact_url(jito_url));
        spdlog::error(text);
        return platform::fail_timed_out(text);
    }
    auto value = platform::json::parse(response->body);
    if (!value) return std::unexpected(decoding_error(value.error()));
    // The tests run in this order so that the member is read only from an object that has it. A
    // JSON-RPC error reply carries `error` in place of `result` and so ends at the warning below,
    // where an excerpt of it is logged.
    if (value->is_object() && value->contains("result") && (*value)["result"].is_string()) {
        auto bundle_id = (*value)["result"].get<std::string>();
        spdlog::info("Jito tx sent to url: {} with bundle id: {}", platform::redact_url(jito_url),
                     debug_quoted(platform::excerpt(bundle_id)));
        return bundle_id;
    }
    spdlog::warn("{}, jito responded with: {}", kNoResultText, platform::excerpt(platform::json::dump(*value)));
    return platform::fail_internal(std::string(kNoResultText));
}

// Landings that run at once at most: one per intake delivery in flight (the consumer's prefetch).
constexpr std::size_t kLandingsAtOnce = 50;

// A landing submits to every engine but one on the pool's threads (the caller takes the first
// itself). Past this bound a submission still runs, on its caller's thread after the caller's own.
std::size_t submission_thread_limit(std::size_t engines) {
    // One thread for each engine after the first, times the landings at once: 5 engines give (5 -
    // 1) * 50 = 200 threads. The floor of 2 makes a single engine give 50 instead of 0, and keeps
    // the unsigned subtraction from wrapping if the count were 0.
    return (std::max<std::size_t>(engines, 2) - 1) * kLandingsAtOnce;
}

// One endpoint's send task: every attempt goes through its own JSON-RPC client (sharing the
// connection pool), stops at the first echo of the right signature, gives up after `attempts`.
TaskHandle<solana::Signature> start_send_task(std::string url, solana::VersionedTransaction transaction,
                                              std::uint64_t min_context_slot, platform::HttpClient http,
                                              std::uint32_t attempts, std::chrono::milliseconds pause,
                                              platform::TimeSource time) {
    // The task owns its URL, transaction, HTTP client and clock, so it may outlive the call that
    // started it. The caller gets the handle at once, without waiting for the first attempt.
    return TaskHandle<solana::Signature>::start(
        [url = std::move(url), transaction = std::move(transaction), min_context_slot, http, attempts,
         pause, time = std::move(time)](std::stop_token stop) -> platform::Result<solana::Signature> {
            solana::SendTransactionConfig config;
            // With preflight skipped the node does not simulate the transaction before passing it
            // on. An accepted send therefore says nothing about success on chain; the signature
            // poll finds that out.
            config.skip_preflight = true;
            config.preflight_commitment = solana::Commitment::confirmed;
            config.min_context_slot = min_context_slot;
            // The loop has no bound here because the last attempt leaves from inside, with its own
            // error. With `attempts` at 3, attempts 0 and 1 pause after a failure and attempt 2
            // returns. A value of 0 still sends once, as 0 + 1 >= 0 holds.
            for (std::uint32_t attempt = 0;; ++attempt) {
                // Checked before every send, so a task cancelled before its first attempt sends
                // nothing.
                if (stop.stop_requested()) return platform::fail_internal("Transaction sending stopped");
                const solana::RpcClient client(url, solana::Commitment::finalized, solana::RpcClient::kDefaultTimeout,
                                               http);
                auto sent = client.send_transaction(transaction, config);
                if (sent) return *sent;
                const auto text = fmt::format("Failed to submit transaction last error found is: {}", sent.error().message);
                if (attempt + 1 >= attempts) return platform::fail_internal(text);
                spdlog::warn(text);
                // The pause takes the stop token so that a cancelled task need not sit out the
                // full pause before it ends.
                if (!time.pause(pause, stop)) return platform::fail_internal("Transaction sending stopped");
            }
        });
}

}  // namespace

// Reads the tip back from the bundle itself. Only the last transaction is looked at, and it must
// hold exactly one instruction, a plain system transfer. Any other shape, an empty bundle
// included, counts as a tip of 0 and is no error.
std::uint64_t bundle_tip_lamports(std::span<const solana::VersionedTransaction> bundle) {
    if (bundle.empty()) return 0;
    const auto& message = bundle.back().message;
    if (message.instructions.size() != 1) return 0;
    const auto& instruction = message.instructions.front();
    // A system transfer: instruction 2 (u32, little-endian), then the lamports (u64, little-endian).
    constexpr std::size_t kTransferSize = 12;
    // The order of the tests matters: the index is checked before it is used on the account keys,
    // and the data size before single bytes are read.
    if (instruction.program_id_index >= message.account_keys.size() ||
        message.account_keys[instruction.program_id_index] != solana::kSystemProgramId ||
        instruction.data.size() != kTransferSize || instruction.data[0] != 2 || instruction.data[1] != 0 ||
        instruction.data[2] != 0 || instruction.data[3] != 0) {
        return 0;
    }
    std::uint64_t lamports = 0;
    // Byte i carries weight 256^i. Data bytes 232, 3 and then zeros give 232 + 3 * 256 = 1000
    // lamports. The cast comes before the shift because a byte would otherwise be promoted to
    // `int`, which is too narrow for shifts up to 56.
    for (std::size_t i = 0; i < 8; ++i) lamports |= static_cast<std::uint64_t>(instruction.data[4 + i]) << (8 * i);
    return lamports;
}

// ---- pure helpers -------------------------------------------------------------------------------

std::vector<std::string> build_base64_encoded_transactions(std::span<const solana::VersionedTransaction> transactions) {
    // The form that the simulation request takes. Text i belongs to transaction i; the order must
    // be kept, as a bundle executes in sequence.
    std::vector<std::string> out;
    out.reserve(transactions.size());
    for (const auto& transaction : transactions) out.push_back(platform::base64_encode(transaction.serialize()));
    return out;
}

// The form that the submission takes, again in bundle order. Simulation and submission use
// different encodings, so the texts of one cannot be passed on to the other.
std::vector<std::string> build_base58_encoded_transactions(std::span<const solana::VersionedTransaction> transactions) {
    std::vector<std::string> out;
    out.reserve(transactions.size());
    for (const auto& transaction : transactions) out.push_back(platform::base58_encode(transaction.serialize()));
    return out;
}

// The list sits in an object under `encodedTransactions`, the single element of `params`. The
// texts must come from the base64 encoder above.
std::string simulate_bundle_body(std::span<const std::string> base64_transactions) {
    std::string body = R"({"method":"simulateBundle","id":1,"jsonrpc":"2.0","params":[{"encodedTransactions":)";
    append_string_array(body, base64_transactions);
    // Closes the object, then `params`, then the request.
    body += "}]}";
    return body;
}

// Unlike in the simulation body, the list is itself the first element of `params`, with no object
// around it. No encoding is named, so the texts must be in base58, the method's default.
std::string send_bundle_body(std::span<const std::string> base58_transactions) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"sendBundle","params":[)";
    append_string_array(body, base58_transactions);
    body += "]}";
    return body;
}

// The key is percent-encoded because a character such as `&` or `#` in it would cut the query
// short. The `?` is fixed, so the base URL must not bring a query of its own. The result contains
// the key: log the redacted base URL, as the submission does, and not this text.
std::string jito_bundle_url(std::string_view jito_url, std::string_view path, std::string_view api_key) {
    return fmt::format("{}{}?uuid={}", jito_url, path, platform::percent_encode(api_key));
}

// ---- construction -------------------------------------------------------------------------------

platform::Result<TransactionSendingClient> TransactionSendingClient::create(
    TransactionSendingClientOptions options, SolanaRpcClient rpc, CheckpointEventsSender checkpoint_events_tx,
    PollerPublisher poller_publisher) {
    // Every check runs before the constructor, which may start a polling thread, so a refused
    // configuration leaves no task behind. The errors come back as values, which a constructor
    // could not do.
    if (!has_non_empty_piece(options.jito_rpcs)) return platform::fail_internal(std::string(kJitoUrlsEmpty));
    if (!has_non_empty_piece(options.tx_rpcs)) return platform::fail_internal(std::string(kTxSenderUrlsEmpty));
    // The tables themselves belong to the RPC client; an empty list is still a start-up error here.
    if (!options.lookup_tables.has_entry()) return platform::fail_internal(std::string(kLookupTableAddressesEmpty));
    return TransactionSendingClient(std::move(options), std::move(rpc), std::move(checkpoint_events_tx),
                                    std::move(poller_publisher));
}

// Members are initialised in the order the class declares them, not in the order listed here.
// `jito_urls_` must be declared before the thread pool and the pacing that take its size, and
// `time_` before the pacing that copies it. A null blockhash holder, task group or pacing in the
// options is replaced by a fresh one private to this client; pass them in to share them between
// clients.
TransactionSendingClient::TransactionSendingClient(TransactionSendingClientOptions options, SolanaRpcClient rpc,
                                                   CheckpointEventsSender checkpoint_events_tx,
                                                   PollerPublisher poller_publisher)
    : rpc_(std::move(rpc)),
      tx_rpc_urls_(std::move(options.tx_rpcs)),
      jito_urls_(std::move(options.jito_rpcs)),
      jito_api_key_(std::move(options.jito_api_key)),
      poller_publisher_(std::move(poller_publisher)),
      http_client_(std::move(options.http)),
      latest_blockhash_(options.latest_blockhash ? std::move(options.latest_blockhash)
                                                 : std::make_shared<LatestBlockhashHolder>()),
      checkpoint_events_tx_(std::move(checkpoint_events_tx)),
      timings_(options.timings),
      time_(std::move(options.time)),
      tasks_(options.tasks ? std::move(options.tasks) : std::make_shared<TaskGroup>()),
      submission_threads_(std::make_shared<platform::WorkerPool>(submission_thread_limit(jito_urls_.size()))),
      pacing_(options.pacing ? options.pacing : std::make_shared<JitoPacing>(jito_urls_.size(), 0, time_)) {
    // A poller handed in is used as it is and no loop is started for it here: whoever made it has
    // to run it, or waits for a landing would have nothing to drive them.
    if (options.status_poller) {
        status_poller_ = std::move(options.status_poller);
        return;
    }
    // The initialiser list moved the clock, HTTP client, URLs and key out of `options`, so they
    // are put back before the poller is built from it. Otherwise it would be built from moved-from
    // values. The poller also gets the same pacing object as the submissions, so both draw on one
    // request budget.
    options.pacing = pacing_;
    options.time = time_;
    options.http = http_client_;
    options.jito_rpcs = jito_urls_;
    options.jito_api_key = jito_api_key_;
    status_poller_ = make_bundle_status_poller(options);
    // The loop captures a shared pointer to the poller and not `this`, because `create` returns
    // the client by value and its address may change. The pointer also keeps the poller alive
    // until the loop has ended.
    own_status_poller_loop_ = TaskHandle<void>::start([poller = status_poller_](std::stop_token stop) -> platform::Status {
        poller->run(stop);
        return {};
    });
}

std::shared_ptr<BundleStatusPoller> make_bundle_status_poller(const TransactionSendingClientOptions& options) {
    BundleStatusPollerOptions poller;
    // Status is asked of the first engine in the list, whichever engine returned the bundle id. An
    // empty list gives an empty URL here; `create` refuses such a list earlier.
    poller.jito_url = options.jito_rpcs.empty() ? std::string() : options.jito_rpcs.front();
    poller.jito_api_key = options.jito_api_key;
    poller.checks = options.timings.bundle_status_checks;
    poller.pause = options.timings.bundle_status_pause;
    poller.request_limit = options.timings.jito_request_limit;
    poller.http = options.http;
    poller.time = options.time;
    poller.pacing = options.pacing;
    return std::make_shared<BundleStatusPoller>(std::move(poller));
}

// ---- checkpoint spans ---------------------------------------------------------------------------

void TransactionSendingClient::send_step(const std::string& parent_span_id, std::int64_t started_at_ms,
                                         std::string_view name, std::optional<std::string> error,
                                         const MinimalIntentEngineEventAttributes& attributes) const {
    // The span ends at the moment of this call, so it has to be called right after the step it
    // describes. The start must come from the same wall clock.
    auto step = diagnostics::get_micro_step_otel_event_payload(parent_span_id, started_at_ms, time_.wall_ms(), name,
                                                               std::move(error));
    step.attributes = events::to_json(diagnostics::get_minimal_intent_engine_attributes(
        attributes.request_account_address, attributes.intent, attributes.halvora_tx_hash,
        attributes.external_chain_tx_hash));
    std::vector<GenericOtelEventPayload> list;
    list.push_back(std::move(step));
    // A span that cannot be delivered is logged and forgotten. Reporting must not change the
    // result of a landing that may already have paid its tip.
    if (auto sent = checkpoint_events_tx_.send(std::move(list)); !sent) {
        spdlog::error("[Event] Failed to broadcast event to checkpoint events publisher due to: {}", sent.error().message);
    }
}

// ---- bundle simulation --------------------------------------------------------------------------

platform::Result<rpc_response::BundleSimulationReply> TransactionSendingClient::simulate_jito_bundle(
    const std::vector<std::string>& encoded_transactions) const {
    // The simulation goes to the RPC node and not to a block engine, so it takes no turn at a
    // pacer. It does use the Jito request limit as its timeout.
    auto response = http_client_.labelled(platform::metrics::service::rpc).post_json(rpc_.rpc_url(), simulate_bundle_body(encoded_transactions),
                                          timings_.jito_request_limit);
    if (!response) return platform::fail_due_to(kSimulationFailed, response.error());
    // An error here means the body could not be read. A readable reply that reports a failing
    // bundle is a success at this level, and `check_bundle_simulation` judges it.
    auto reply = rpc_response::read_bundle_simulation_reply(response->body);
    if (!reply) return std::unexpected(decoding_error(reply.error()));
    return reply;
}

// ---- bundle submission and status ---------------------------------------------------------------

std::vector<std::optional<std::string>> TransactionSendingClient::submit_bundle_to_every_engine(
    const std::string& body) const {
    // Sized in full before any thread starts, so slot i belongs to engine i and no write can move
    // the storage under another thread.
    std::vector<std::optional<std::string>> ids(jito_urls_.size());
    std::vector<std::function<void()>> submissions;
    submissions.reserve(jito_urls_.size());
    for (std::size_t i = 0; i < jito_urls_.size(); ++i) {
        // Each submission writes only its own slot; all have ended before the slots are read.
        submissions.emplace_back([this, &ids, &body, i] {
            // An engine's failure just leaves its slot empty, as a single id is enough to go on.
            // The submission function has its own limit, so one slow engine holds the others'
            // results back only for a bounded time.
            auto id = submit_bundle(http_client_, jito_urls_[i], jito_api_key_, body, timings_.jito_submission_limit,
                                    pacing_->engine(i));
            if (id) ids[i] = std::move(*id);
        });
    }
    // Returns only when every submission has ended. The lambdas hold references to `ids` and
    // `body`, so leaving earlier would let them write to dead storage.
    submission_threads_->run_all(submissions);
    return ids;
}

platform::Status TransactionSendingClient::poll_bundle_status(const std::string& bundle_id,
                                                              const std::string& parent_span_id,
                                                              const MinimalIntentEngineEventAttributes& attributes) const {
    const auto started_at_ms = time_.wall_ms();
    const auto name = events::display(events::EventName::JitoBundleIdSubmissionVerification);
    // Blocks the calling thread until the poller reaches a verdict. Landed and not landed both
    // produce a span that covers the whole wait.
    switch (status_poller_->await_landing(bundle_id)) {
        case BundleStatusPoller::Verdict::landed:
            send_step(parent_span_id, started_at_ms, name, std::nullopt, attributes);
            return {};
        case BundleStatusPoller::Verdict::not_landed:
            spdlog::error("Max retries reached for jito bundle status check");
            send_step(parent_span_id, started_at_ms, name, std::string(kBundleNotLanded), attributes);
            return platform::fail_internal(std::string(kBundleNotLanded));
        // No span is sent for a stop, and the `cancelled` code lets the caller keep this case out
        // of the count of bundles that did not land.
        case BundleStatusPoller::Verdict::stopped: break;
    }
    // The service is stopping: the landing is left undecided, as an interrupted delivery is.
    return platform::fail_cancelled("Jito bundle status polling stopped");
}

platform::Status TransactionSendingClient::build_and_send_jito_bundle(std::vector<solana::VersionedTransaction> transactions,
                                                                      GenericOtelEventPayload step_payload,
                                                                      MinimalIntentEngineEventAttributes attributes) const {
    auto parent = parent_span_of(step_payload);
    if (!parent) return std::unexpected(parent.error());
    // Built once and sent to every engine, so all of them receive the very same signed
    // transactions.
    const auto body = send_bundle_body(build_base58_encoded_transactions(transactions));
    const auto started_at_ms = time_.wall_ms();
    // Two clocks are read on purpose: the span needs wall time, while the landing duration needs
    // the monotonic clock, which an adjustment of the system time cannot bend.
    const auto submitted_at = time_.monotonic();
    const auto ids = submit_bundle_to_every_engine(body);
    // Picks the first id in the order of the configured engines, not the first to arrive. All
    // engines got the same bundle, so any id among them stands for it.
    const auto first_id = std::find_if(ids.begin(), ids.end(), [](const auto& id) { return id.has_value(); });
    const bool none = first_id == ids.end();
    send_step(*parent, started_at_ms, events::display(events::EventName::FannedOutJitoBundleSubmission),
              none ? std::optional<std::string>(kNoBundleIds) : std::nullopt, attributes);
    auto& metrics = platform::metrics::service_metrics();
    // No engine took the bundle: for the caller, the engines did not answer.
    if (none) {
        metrics.bundles.with({platform::metrics::bundle_result::no_bundle_id}).add();
        // `unavailable` sets this case apart from a bundle that an engine took but that did not
        // land, which is `internal`.
        return platform::fail(std::string(kNoBundleIds), platform::ErrorCode::unavailable);
    }
    auto landed = poll_bundle_status(**first_id, *parent, attributes);
    if (landed) {
        metrics.bundles.with({platform::metrics::bundle_result::landed}).add();
        metrics.bundle_landing_seconds.observe(std::chrono::duration<double>(time_.monotonic() - submitted_at).count());
        // Tips are counted only after a landing, because the tip transfer is part of the bundle
        // and moves no lamports unless the bundle lands. A bundle without a recognised tip is
        // observed as 0.
        const auto tip = static_cast<double>(bundle_tip_lamports(transactions));
        metrics.tips_paid_lamports.add(tip);
        metrics.bundle_tip_lamports.observe(tip);
    } else if (landed.error().code != platform::ErrorCode::cancelled) {
        metrics.bundles.with({platform::metrics::bundle_result::not_landed}).add();
    }
    return landed;
}

// ---- signature confirmation ---------------------------------------------------------------------

platform::Status TransactionSendingClient::get_transaction_signature_status(const solana::Signature& signature) const {
    // Returns success only for a transaction that reached the confirmed level without an error. It
    // blocks the caller and takes no stop token, so the confirmation limit is what ends a
    // fruitless wait.
    const auto start = time_.monotonic();
    const solana::Signature signatures[] = {signature};
    for (;;) {
        // Tested before each query, so a limit of 0 fails without asking the node. A query begun
        // just under the limit is still finished and its answer used, so the call can run slightly
        // over.
        if (time_.monotonic() - start >= timings_.confirmation_limit) {
            spdlog::error("Polling for tx signature status timed out");
            // The cast drops fractions: a limit of 1500 ms reads as 1 secs in the text.
            return platform::fail_internal(fmt::format("Polling for tx signature status timed out after {} secs",
                                              std::chrono::duration_cast<std::chrono::seconds>(timings_.confirmation_limit).count()));
        }
        auto statuses = rpc_.rpc_client()->get_signature_statuses(signatures);
        if (!statuses) {
            // A failed query says nothing about the transaction, so it is logged and asked again
            // after the pause. An absent status, or one below confirmed, leads to another round in
            // the same way.
            spdlog::warn("Failed to get Solana transaction signature status from RPC due to: {}", statuses.error().message);
        } else if (!statuses->empty() && statuses->front() &&
                   statuses->front()->satisfies_commitment(solana::Commitment::confirmed)) {
            const auto& status = *statuses->front();
            // A transaction can be confirmed and still have failed, since failed ones are recorded
            // on chain too. Such an error is final, and more polling would not change it.
            if (!status.err) return {};
            const auto reason = status.err->to_string();
            const auto text = signature.to_base58();
            spdlog::error("Transaction failed due to: {}", reason);
            return platform::fail_internal(fmt::format("TX {} fail due to: {} [on-chain transaction]({}{})", text, reason,
                                              kExplorerTransactionUrl, text));
        }
        time_.pause(timings_.confirmation_pause);
    }
}

// ---- RPC fan-out --------------------------------------------------------------------------------

TaskHandle<solana::Signature> TransactionSendingClient::send_solana_transaction_with_retry(
    std::string url, solana::VersionedTransaction transaction, std::uint64_t min_context_slot) const {
    // Repeats the transaction through one endpoint only, with the same task the fan-out starts for
    // each URL. Dropping or cancelling is up to the holder of the handle.
    return start_send_task(std::move(url), std::move(transaction), min_context_slot, http_client_,
                           timings_.send_attempts, timings_.send_pause, time_);
}

TaskHandle<void> TransactionSendingClient::start_fan_out(const solana::VersionedTransaction& transaction,
                                                         std::uint64_t min_context_slot) const {
    // The task holds copies of what it needs, never the client: the client's task group joins it.
    return TaskHandle<void>::start([urls = tx_rpc_urls_, transaction, min_context_slot, http = http_client_,
                                    attempts = timings_.send_attempts,
                                    pause = timings_.send_pause, time = time_](std::stop_token stop) -> platform::Status {
        // Each endpoint gets its own task, so a slow or refusing node does not delay the copies
        // sent through the others.
        std::vector<TaskHandle<solana::Signature>> sends;
        sends.reserve(urls.size());
        for (const auto& url : urls) {
            sends.push_back(start_send_task(url, transaction, min_context_slot, http, attempts, pause, time));
        }
        // Stopping the fan-out stops the sends it started: once the wait has ended, further
        // copies of the transaction serve nothing.
        std::stop_callback stop_sends(stop, [&sends] {
            // The callback is declared after `sends` and so destroyed before it, which keeps the
            // reference valid. It is registered once the list is complete; if the stop came
            // earlier, it runs at once on registration and cancels every send.
            for (const auto& send : sends) send.cancel();
        });
        // Here this means that at least one endpoint accepted the transaction, not that it is on
        // chain. Every task is waited for, even after a success, so none is left running when the
        // fan-out ends.
        bool landed = false;
        for (const auto& send : sends) {
            const auto result = send.wait();
            landed = landed || (result && *result);
        }
        // Looked at before the outcome, because cancelled sends report failures that would
        // otherwise be logged as a failed fan-out.
        if (stop.stop_requested()) return platform::fail_internal("Fan-out stopped");
        if (landed) return {};
        const auto text = fmt::format("Fanned out Solana transactions did not land due to: {}. Retrying...", kFanOutFailed);
        spdlog::error(text);
        return platform::fail_internal(text);
    });
}

platform::Result<solana::Signature> TransactionSendingClient::send_solana_tx_with_verification(
    const solana::VersionedTransaction& transaction, GenericOtelEventPayload step_payload,
    MinimalIntentEngineEventAttributes attributes) const {
    auto parent = parent_span_of(step_payload);
    if (!parent) return std::unexpected(parent.error());
    // The first signature identifies a Solana transaction and is what the poll below asks for.
    // Without it there would be nothing to confirm, so the check precedes the first send.
    if (transaction.signatures.empty()) return platform::fail_internal("The transaction handed to the sending client is not signed");
    const auto signature = transaction.signatures.front();
    const auto min_context_slot = latest_blockhash_->min_context_slot();
    const auto started_at_ms = time_.wall_ms();
    // Started before the poll and run beside it, so copies keep going out while this thread waits
    // for the status.
    auto fan_out = start_fan_out(transaction, min_context_slot);

    // The chain's status alone decides the result. The fan-out's own result is not read: an
    // endpoint may report an error for a transaction that another one has already landed.
    auto confirmed = get_transaction_signature_status(signature);

    // No send outlives the wait: after a confirmation more copies are pointless, and after a
    // failure the request is tried again with a fresh transaction. The group lets the fan-out
    // wind down without holding up the caller.
    fan_out.cancel();
    tasks_->adopt(std::move(fan_out));

    // Set before either span is sent, so a failed landing can be traced by its signature as well
    // as a successful one.
    attributes.external_chain_tx_hash = signature.to_base58();
    const auto name = events::display(events::EventName::FannedOutSolanaTransactionSubmission);
    platform::metrics::service_metrics()
        .sweep_transactions.with({confirmed ? platform::metrics::bundle_result::landed : platform::metrics::bundle_result::not_landed})
        .add();
    if (confirmed) {
        send_step(*parent, started_at_ms, name, std::nullopt, attributes);
        return signature;
    }
    const auto text = platform::due_to("Failed to confirm solana transaction status", confirmed.error().message);
    send_step(*parent, started_at_ms, name, text, attributes);
    spdlog::error(text);
    return platform::fail_internal(text);
}

// ---- Jito-only landing --------------------------------------------------------------------------

platform::Result<std::optional<BundleLandingOutcome>> TransactionSendingClient::check_bundle_simulation(
    std::span<const solana::VersionedTransaction> transactions, const std::vector<std::string>& encoded,
    const std::string& parent_span_id, const MinimalIntentEngineEventAttributes& attributes) const {
    // The result has three forms: an empty optional means the simulation passed and the bundle may
    // be sent, an outcome means the caller must stop and return it, and an error means the
    // simulation failed or could not be judged.
    const auto started_at_ms = time_.wall_ms();
    const auto name = events::display(events::EventName::SimulateJitoBundle);
    auto fail_with_step = [&](std::string text) -> platform::Result<std::optional<BundleLandingOutcome>> {
        send_step(parent_span_id, started_at_ms, name, text, attributes);
        return platform::fail_internal(std::move(text));
    };

    auto reply = simulate_jito_bundle(encoded);
    if (!reply) {
        send_step(parent_span_id, started_at_ms, name, std::nullopt, attributes);
        return platform::fail_due_to(kSimulationFailed, reply.error());
    }
    if (!reply->result.value) return fail_with_step(std::string(kValueIsNone));
    // A reference into `reply`, which therefore has to stay alive and unmoved until the last text
    // is built from it.
    const Value& value = *reply->result.value;
    auto simulation = rpc_response::read_jito_bundle_simulation_response(value);
    if (!simulation) {
        return fail_with_step(fmt::format("Failed to deserialize jito bundle simulation response due to: {}, bundle simulation result: {}",
                                          simulation.error().message, platform::excerpt(platform::json::dump(value))));
    }
    const auto verdict = classify_bundle_simulation(*simulation, transactions);
    // Points into `verdict`; null means that no transaction of the bundle failed.
    const SimulationFailure* failure = verdict.failure();
    if (failure == nullptr) {
        send_step(parent_span_id, started_at_ms, name, std::nullopt, attributes);
        return std::nullopt;
    }
    // Counts every bundle whose simulation failed, including those returned below as an outcome
    // and not as an error.
    platform::metrics::service_metrics().bundles.with({platform::metrics::bundle_result::simulation_refused}).add();

    // The text goes into a checkpoint event and the logs: it quotes the reply in part only.
    const std::string quoted_failure = platform::excerpt(failure->error);
    // The general text, replaced below when the failure names the instruction. A numeric code
    // gives a short text with program and code; without one, the message and an excerpt of the
    // whole reply are quoted, as there is nothing more precise to show.
    std::string text = fmt::format("Jito bundle simulation resulted in an error: {}", quoted_failure);
    if (const auto& instruction = failure->instruction) {
        const auto program_text = instruction->program.to_base58();
        if (const auto code = instruction->code) {
            text = fmt::format("{} transaction simulation error. Program ID: {} has errored out with error code: {}",
                               kFailedTransactionLabel, program_text, *code);
            spdlog::error(text);
        } else {
            text = fmt::format("{} transaction simulation error. Program ID: {} has errored out. Simulated error message: {}. Full simulation logs: {}",
                               kFailedTransactionLabel, program_text, quoted_failure,
                               platform::excerpt(platform::json::dump(value)));
        }
    }
    // The kinds picked out from here on are answers the caller acts on, so they are returned as
    // outcomes. Failures of any other kind fall through to the error at the end, with `text` as
    // the reason.
    if (std::holds_alternative<BundleSimulationVerdict::Slippage>(verdict.value)) {
        return BundleLandingOutcome{BundleLandingOutcome::AggregatorSlippageExceeded{}};
    }
    if (const auto* terminal = std::get_if<BundleSimulationVerdict::TerminalBankError>(&verdict.value)) {
        spdlog::error("Terminal bank program error detected during bundle simulation: {}", terminal->text);
        return BundleLandingOutcome{BundleLandingOutcome::TerminalBankError{terminal->text}};
    }
    if (const auto* done = std::get_if<BundleSimulationVerdict::AlreadyCarriedOut>(&verdict.value)) {
        return BundleLandingOutcome{BundleLandingOutcome::AlreadyCarriedOut{done->text}};
    }
    return fail_with_step(std::move(text));
}

platform::Result<BundleLandingOutcome> TransactionSendingClient::send_solana_tx_with_jito_only(
    std::vector<solana::VersionedTransaction> transactions, GenericOtelEventPayload step_payload,
    MinimalIntentEngineEventAttributes attributes, const common::shared_struct::PollerMessage& poller_message) const {
    auto parent = parent_span_of(step_payload);
    if (!parent) return std::unexpected(parent.error());
    // Refused before the simulation, as an empty bundle would otherwise be sent out as a valid but
    // pointless request.
    if (transactions.empty()) return platform::fail_internal("The bundle handed to the sending client holds no transaction");
    // The main transaction's signature, the one its completion message names; the bundle lands
    // as a whole, so confirming it confirms the bundle.
    const auto signature = solana::Signature::from_base58(poller_message.transaction_hash);
    // Decoded before anything is published or submitted: a text that is no signature could not be
    // confirmed later, when the bundle and its tip might already have landed.
    if (!signature) {
        return platform::fail_due_to("The completion message handed to the sending client names no signature", signature.error());
    }

    const auto encoded = build_base64_encoded_transactions(transactions);
    // The quoted copy of every transaction is made only when the line is written.
    if (spdlog::should_log(spdlog::level::info)) {
        spdlog::info("Simulating jito bundle with base64 transactions: {}", quoted_list(encoded));
    }
    auto simulated = check_bundle_simulation(transactions, encoded, *parent, attributes);
    if (!simulated) return std::unexpected(simulated.error());
    // The outer result is known to hold a value here; the test is on the optional inside it. If
    // set, the landing ends with that outcome, and nothing is published or submitted.
    if (*simulated) return std::move(**simulated);

    // Published before the submission, so the signature is already on its way to the queue if this
    // process stops after an engine took the bundle. The reader of the queue must therefore expect
    // signatures that never land.
    const auto message = common::shared_struct::write_json(poller_message);
    if (auto published = poller_publisher_->publish(kCompletionRoutingKey, platform::as_bytes(message),
                                                    common::clients::Confirmation::not_awaited);
        !published) {
        // A failed publish does not hold the landing up. The broker's confirmation is not awaited
        // either, so a success here means only that the message was handed over.
        spdlog::error("Failed to publish crafted swap transaction signature to poller queue: {}", published.error().message);
    }

    // The transactions are moved away here and must not be used afterwards; the signature was
    // taken from the completion message and stays valid.
    if (auto submitted = build_and_send_jito_bundle(std::move(transactions), std::move(step_payload), attributes); !submitted) {
        spdlog::error("Failed to build and send jito bundled transactions due to: {}", submitted.error().message);
        return platform::fail_due_to("Jito bundle submission failed", submitted.error());
    }
    // The poller's verdict concerns the bundle; this check asks the RPC node for the main
    // transaction itself and also catches an error recorded on chain. Only when both agree is the
    // landing reported.
    if (auto confirmed = get_transaction_signature_status(*signature); !confirmed) {
        const auto text = platform::due_to("Failed to confirm transaction signature status", confirmed.error().message);
        spdlog::error(text);
        return platform::fail_internal(text);
    }
    return BundleLandingOutcome{BundleLandingOutcome::Landed{*signature}};
}

}  // namespace quillon::clients

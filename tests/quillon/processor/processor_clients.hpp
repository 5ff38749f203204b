#pragma once

// The clients a processing call borrows, built once per test against the fake network, the way
// the service builds them at start-up; completion messages go to a recording publisher, or to the
// test broker where a test names one. The one place the processor tests construct clients.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clients/message_publisher.hpp"
#include "common/clients/halvora_strategy_services_helper.hpp"
#include "common/clients/zorvex_quote_client.hpp"
#include "platform/error.hpp"
#include "quillon/clients/solana_rpc_client.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "quillon/config.hpp"
#include "quillon/settings.hpp"
#include "quillon/processor/process_message.hpp"
#include "solana/keypair.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/recording_publisher.hpp"

namespace processor_test {

// A keeper of its own for the tests, and its keypair text as the setting carries it.
struct TestKeeper {
    solana::Keypair keypair;
    std::string base58;
};
const TestKeeper& test_keeper();

struct ProcessorClients {
    quillon::AppConfig config;
    std::string job_span_id;
    std::unique_ptr<common::clients::HalvoraStrategyServicesHelper> signature_service;
    std::shared_ptr<const common::clients::MessagePublisher> completion_publisher;
    // The same publisher when it records (no broker URL in the settings), else none.
    std::shared_ptr<fakes::RecordingPublisher> recorded;
    std::optional<quillon::clients::SolanaRpcClient> rpc;
    std::shared_ptr<const common::clients::ZorvexQuoteClient> quote;
    std::optional<quillon::clients::TransactionCraftingClient> crafting;
    std::optional<quillon::clients::TransactionSendingClient> sending;
    std::optional<quillon::CheckpointEventsSender> checkpoint_events_tx;
    solana::KeeperSigner keeper;
    std::shared_ptr<quillon::clients::JitoTipFloor> jito_tip_floor;
    std::shared_ptr<quillon::clients::LatestBlockhashHolder> latest_blockhash;

    // Inputs whose wall time is read from `clock`; monotonic time and pauses are real.
    quillon::processor::ProcessingInputs inputs(platform::WallNow clock = &platform::now_ms) const;
};

// Settings pointing at `network`, the keeper above and one lookup table at `lookup_table`; an
// empty `amqp_url` names no broker.
quillon::AppConfig processor_settings(const fakes::FakeNetwork& network, const std::string& amqp_url,
                                      const std::string& completion_exchange, const solana::Pubkey& lookup_table);

// Waits and pauses of the sending client shortened so that a bundle that never lands fails in
// well under a second.
quillon::clients::SendingTimings fast_sending_timings();

// Completion messages go to the broker and exchange the settings name, or to a recording publisher
// when they name no broker URL. `aggregator_timeout` bounds each aggregator request (tests of a silent aggregator shorten it).
// The sending client reports on `sending_events` when given (so a test can tell its spans from
// the road's), else on `checkpoint_events_tx`; it waits as `timings` say, else as
// fast_sending_timings(), on `sending_time`.
platform::Result<ProcessorClients> make_processor_clients(
    const quillon::AppConfig& config, quillon::CheckpointEventsSender checkpoint_events_tx,
    std::chrono::milliseconds aggregator_timeout = common::clients::kAggregatorRequestTimeout,
    std::optional<quillon::CheckpointEventsSender> sending_events = std::nullopt,
    std::optional<quillon::clients::SendingTimings> timings = std::nullopt, platform::TimeSource sending_time = {});

}  // namespace processor_test

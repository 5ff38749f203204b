/*
 * Builds the set of clients a processor test hands to a processing call, with their addresses
 * pointing at the fake network. A test makes a config with processor_settings, passes it to
 * make_processor_clients and calls inputs() on what comes back. Construction stops at the first
 * client that reports an error and returns that error in place of the set. The tip floor, the
 * blockhash holder, the quote client and the publisher are shared between the returned struct and
 * the clients that use them, so a test can reach the same objects.
 */
#include "tests/quillon/processor/processor_clients.hpp"

#include <chrono>

#include "common/clients/amqp_publisher.hpp"
#include "platform/bytes.hpp"
#include "platform/codec.hpp"
#include "quillon/app.hpp"

namespace processor_test {

using namespace std::chrono_literals;

// Built on the first call and kept for the whole run, so every config made here carries the same
// key. The seed bytes climb by 3 from 0x51 to 0xAE at index 31, which still fits a byte. The
// base58 text encodes 64 bytes: the seed, then the public key.
const TestKeeper& test_keeper() {
    static const TestKeeper keeper = [] {
        platform::Bytes seed(32);
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x51 + 3 * i);
        auto keypair = solana::Keypair::from_seed(seed);
        platform::Bytes both = seed;
        both.insert(both.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
        return TestKeeper{*keypair, platform::base58_encode(both)};
    }();
    return keeper;
}

// solana_rpc_url and tx_rpcs get the same list, so calls made through either setting arrive at the
// one fake RPC service. An empty amqp_url is passed on as it is, and make_processor_clients takes
// it as the choice of a recording publisher.
quillon::AppConfig processor_settings(const fakes::FakeNetwork& network, const std::string& amqp_url,
                                      const std::string& completion_exchange, const solana::Pubkey& lookup_table) {
    using fakes::Service;
    quillon::AppConfig config;
    config.solana_keeper_keypair = test_keeper().base58;
    config.solana_rpc_url = network.url_list(Service::rpc);
    config.solana_quote_url = network.url_list(Service::aggregator);
    config.zorvex_swap_internal_key = "internal-key";
    config.max_accounts_to_quote = 64;
    config.tx_rpcs = network.url_list(Service::rpc);
    config.jito_rpcs = network.url_list(Service::jito);
    config.jito_api_key = "jito-key";
    config.solana_address_lookup_table_addresses = lookup_table.to_base58();
    config.trelk_worker_url = network.url_list(Service::tip_floor);
    config.bls_signature_server_base_url = network.url_list(Service::signature);
    config.intent_execution_amqp_url = amqp_url;
    config.intent_completion_exchange = completion_exchange;
    return config;
}

quillon::clients::SendingTimings fast_sending_timings() {
    quillon::clients::SendingTimings timings;
    timings.jito_submission_limit = 10s;  // roomy: the limit is not what these tests look at
    timings.jito_request_limit = 10s;
    // Five checks with 10 ms between them come to about 50 ms of pauses.
    timings.bundle_status_checks = 5;
    timings.bundle_status_pause = 10ms;
    timings.confirmation_limit = 2s;
    timings.confirmation_pause = 10ms;
    timings.send_pause = 10ms;
    return timings;
}

platform::Result<ProcessorClients> make_processor_clients(
    const quillon::AppConfig& config, quillon::CheckpointEventsSender checkpoint_events_tx,
    std::chrono::milliseconds aggregator_timeout, std::optional<quillon::CheckpointEventsSender> sending_events,
    std::optional<quillon::clients::SendingTimings> timings, platform::TimeSource sending_time) {
    ProcessorClients clients;
    clients.config = config;
    clients.job_span_id = "3b0e4f6a-8c21-4d9e-b5a7-2f1c0d9e8a76";
    clients.signature_service =
        std::make_unique<common::clients::HalvoraStrategyServicesHelper>(config.bls_signature_server_base_url);

    if (config.intent_execution_amqp_url.empty()) {
        // Both pointers name one recorder, so what the clients publish can be read back through
        // `recorded`. With a broker URL `recorded` stays null.
        clients.recorded = std::make_shared<fakes::RecordingPublisher>();
        clients.completion_publisher = clients.recorded;
    } else {
        auto publisher = common::clients::AmqpPublisher::create(config.intent_execution_amqp_url,
                                                                config.intent_completion_exchange,
                                                                common::amqp::ExchangeKind::direct(), {});
        if (!publisher) return std::unexpected(publisher.error());
        clients.completion_publisher = std::make_shared<common::clients::AmqpPublisher>(std::move(*publisher));
    }

    const auto settings = quillon::Settings::from(config);
    clients.keeper = settings.keeper;
    clients.jito_tip_floor = std::make_shared<quillon::clients::JitoTipFloor>(0);
    clients.latest_blockhash = std::make_shared<quillon::clients::LatestBlockhashHolder>();

    auto rpc = quillon::clients::SolanaRpcClient::create(quillon::solana_rpc_client_options(settings));
    if (!rpc) return std::unexpected(rpc.error());
    // Copied, not moved: the crafting and sending clients below are still built from *rpc.
    clients.rpc.emplace(*rpc);

    auto quote_options = quillon::zorvex_quote_client_options(settings);
    quote_options.request_timeout = aggregator_timeout;
    clients.quote = std::make_shared<const common::clients::ZorvexQuoteClient>(
        common::clients::ZorvexQuoteClient::create(std::move(quote_options)));

    // Needs the tip floor and the quote client made above, since it takes a share in both.
    auto crafting = quillon::clients::TransactionCraftingClient::create(
        quillon::crafting_client_options(settings, clients.jito_tip_floor, 10ms), *rpc, clients.quote);
    if (!crafting) return std::unexpected(crafting.error());
    clients.crafting.emplace(std::move(*crafting));

    // value_or copies the sender when no separate one is given, so the original is intact for the
    // move at the end. Moving it into the struct before this call would hand the sending client a
    // moved-from sender.
    auto sending = quillon::clients::TransactionSendingClient::create(
        quillon::sending_client_options(settings, clients.latest_blockhash, nullptr,
                                        timings.value_or(fast_sending_timings()), std::move(sending_time)),
        *rpc, sending_events.value_or(checkpoint_events_tx), clients.completion_publisher);
    if (!sending) return std::unexpected(sending.error());
    clients.sending.emplace(std::move(*sending));
    clients.checkpoint_events_tx.emplace(std::move(checkpoint_events_tx));
    return clients;
}

// Dereferences every client, so it may be called only on a struct that make_processor_clients
// returned with success; in a default-constructed one the optionals are empty and the pointers
// null.
quillon::processor::ProcessingInputs ProcessorClients::inputs(platform::WallNow clock) const {
    return quillon::processor::ProcessingInputs{
        .job_span_id = job_span_id,
        .signature_service = *signature_service,
        .completion_publisher = *completion_publisher,
        .crafting = *crafting,
        .sending = *sending,
        .rpc = *rpc,
        .quote = *quote,
        .checkpoint_events_tx = *checkpoint_events_tx,
        .time = platform::TimeSource(std::move(clock), &platform::MonotonicClock::now, &platform::sleep_for),
    };
}

}  // namespace processor_test

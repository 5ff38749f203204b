#include "quillon/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/helpers/diagnostic_event_helper.hpp"
#include "solana/programs.hpp"
#include "tests/common/amqp/broker_tools.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/eventually.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_network.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::Service;
using testing::StartsWith;

// The app reaches the broker and the fakes in its own time: a wide limit for a loaded machine.
bool eventually(const std::function<bool()>& condition) { return test_support::eventually(condition, 30s); }

class AppTest : public testing::Test {
protected:
    void SetUp() override {
        QUILLON_REQUIRE_BROKER(url);
        amqp_url = url;
    }

    std::size_t tip_account_requests() const { return net.calls(Service::jito, "getTipAccounts").size(); }

    // Settings that start, before a test changes what it looks at.
    quillon::AppConfig config() const {
        quillon::AppConfig c;
        c.solana_keeper_keypair = "not decoded until used";
        c.solana_rpc_url = net.url_list(Service::rpc);
        c.solana_quote_url = "http://127.0.0.1:1";
        c.tx_rpcs = "http://127.0.0.1:1";
        c.jito_rpcs = net.url_list(Service::jito);
        c.solana_address_lookup_table_addresses = solana::kSystemProgramId.to_base58();
        c.jito_tip_max_amount = 1'000'000;
        c.trelk_worker_url = net.url_list(Service::tip_floor);
        c.bls_signature_server_base_url = "http://127.0.0.1:1";
        c.intent_execution_amqp_url = amqp_url;
        c.checkpoint_events_exchange = checkpoint_exchange;
        c.intent_completion_exchange = completion_exchange;
        return c;
    }

    static quillon::AppTimings fast() {
        quillon::AppTimings timings;
        timings.tip_accounts_pause = 5ms;
        timings.poller.blockhash = 10ms;
        timings.poller.jito_floor = 10ms;
        return timings;
    }

    std::string amqp_url;
    // The poller's blockhash is compared with the current one: one blockhash throughout.
    fakes::FakeNetwork net{fakes::FakeNetworkOptions{.blockhash_rotation = std::nullopt}};
    FakeHttpServer monitor;
    std::string checkpoint_exchange = broker_tools::unique_name("app-checkpoint");
    std::string completion_exchange = broker_tools::unique_name("app-completion");
};

TEST_F(AppTest, StartUpStopsAtTheFirstStepThatFailsInTheFixedOrder) {
    struct Case {
        std::string name;
        std::function<void(quillon::AppConfig&)> change;
        std::string error;  // exact, or the start of a broker failure
        bool tip_accounts_fetched;
    };
    const std::string unreachable = "amqp://guest:guest@127.0.0.1:" + std::to_string(broker_tools::closed_port()) + "/%2f";
    const std::vector<Case> cases = {
        {"chain reads refuse an empty table list first",
         [](auto& c) { c.solana_address_lookup_table_addresses = ","; c.jito_rpcs = ""; c.tx_rpcs = ""; },
         "Solana address lookup table addresses are empty", false},
        {"then the crafting client an empty Jito list", [](auto& c) { c.jito_rpcs = ","; c.tx_rpcs = ""; },
         "Jito RPC URLs are empty", false},
        // The completion publisher comes before the sending client's own check.
        {"then the broker", [&](auto& c) { c.intent_execution_amqp_url = unreachable; c.tx_rpcs = ""; },
         "[AmqpPublisherClient] Failed to declare exchange", true},
        {"then the sending client an empty transaction RPC list", [](auto& c) { c.tx_rpcs = ",,"; },
         "Tx sender RPC URLs are empty", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fetched_before = tip_account_requests();
        auto settings = config();
        c.change(settings);
        auto app = quillon::App::create(quillon::Settings::from(std::move(settings)), fast());
        ASSERT_FALSE(app);
        EXPECT_THAT(app.error().message, StartsWith(c.error));
        EXPECT_EQ(tip_account_requests() > fetched_before, c.tip_accounts_fetched);
    }
}

TEST_F(AppTest, ClientsAndBackgroundTasksShareTheStateTheAppOwns) {
    net.set_tip_floor(0.000012);
    monitor.set_default("GET", "/alive", FakeReply::text(200, ""));
    broker_tools::Probe probe(amqp_url);
    const std::string queue = broker_tools::unique_name("app-checkpoint-q");
    probe.declare_exchange(checkpoint_exchange, "fanout");
    probe.declare_queue(queue, false);
    probe.bind(queue, checkpoint_exchange, "");

    auto settings = config();
    settings.heartbeat_url = monitor.url() + "/alive";
    auto app = quillon::App::create(quillon::Settings::from(std::move(settings)), fast());
    ASSERT_TRUE(app) << app.error().message;
    std::vector<std::string> tip_accounts;
    for (const auto& account : net.tip_accounts()) tip_accounts.push_back(account.to_base58());
    EXPECT_EQ(app->crafting_client().jito_tip_accounts(), tip_accounts);
    EXPECT_EQ(&app->sending_client().latest_blockhash(), app->latest_blockhash().get());
    EXPECT_EQ(app->crafting_client().jito_tip_floor(), 0u);

    ASSERT_TRUE(app->start_background_tasks());
    // The poller writes the cells the clients read.
    EXPECT_TRUE(eventually(
        [&] { return app->sending_client().latest_blockhash().last_valid_block_height() == net.last_valid_block_height(); }));
    EXPECT_EQ(app->sending_client().latest_blockhash().blockhash(), net.current_blockhash());
    EXPECT_EQ(app->sending_client().latest_blockhash().min_context_slot(), net.slot());
    EXPECT_TRUE(eventually([&] { return app->crafting_client().jito_tip_floor() == 12000; }));
    // A span sent on the app's channel leaves on the checkpoint exchange.
    ASSERT_TRUE(app->checkpoint_events_sender().send({quillon::helpers::diagnostic_event_helper::get_micro_step_otel_event_payload(
        "parent-span", 1, 2, "Step of the app test", std::nullopt)}));
    const auto message = probe.get_waiting(queue);
    ASSERT_TRUE(message);
    EXPECT_EQ(nlohmann::json::parse(message->body).at("name"), "Step of the app test");
    EXPECT_TRUE(monitor.wait_for_requests(1, 30s));

    // Dropping the app stops its tasks: no poll after that.
    app = std::unexpected(platform::Error("dropped", platform::ErrorCode::internal));
    const auto polls = net.calls(Service::rpc, "getLatestBlockhash").size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(net.calls(Service::rpc, "getLatestBlockhash").size(), polls);
    probe.delete_queue(queue);
    probe.delete_exchange(checkpoint_exchange);
    probe.delete_exchange(completion_exchange);
}

}  // namespace

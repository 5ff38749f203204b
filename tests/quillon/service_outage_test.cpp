// The quillon binary while the broker node goes down under it. The test stops the shared test
// broker, so CTest runs it alone.
#include <gtest/gtest.h>

#include <string>

#include "tests/quillon/service_rig.hpp"

namespace {

using namespace service_rig;

TEST(QuillonServiceOutage, TheBrokerStoppingEndsTheProcessWithStatusOneAndTheRequestsSurvive) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    queue_held_withdrawals(rig, 3);
    RunningService service(rig.env(), /*info_log=*/false);
    ASSERT_TRUE(rig.network.rpc().wait_for_calls("simulateTransaction", 3, 60s)) << service.process.out();

    bool restarted = false;
    const auto restart = [&] {
        if (restarted) return;
        restarted = true;
        EXPECT_EQ(broker_tools::rabbitmqctl({"start_app"}).exit_status, 0);
        EXPECT_EQ(broker_tools::rabbitmqctl({"await_startup"}).exit_status, 0);
    };
    const auto stopped = broker_tools::rabbitmqctl({"stop_app"});
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    // Loose: the held calls would only end with their 30 s limit, and the process must end by
    // itself long before.
    const auto status = service.process.wait_for_exit(20s);
    restart();
    ASSERT_TRUE(status) << "the process must end by itself";
    EXPECT_EQ(*status, 1);
    const std::string err = service.process.err();
    EXPECT_TRUE(err.starts_with("Error: intake delivery stream ended: ")) << err;
    EXPECT_NE(service.process.out().find(" error Failed to consume message from intent execution queue due to: "),
              std::string::npos)
        << service.process.out();

    // Persistent requests in the durable queue outlive the node's restart, unacknowledged ones too.
    broker_tools::Probe probe(url);
    EXPECT_EQ(probe.message_count_reaching(rig.intake_queue, 3), 3u);
}

}  // namespace

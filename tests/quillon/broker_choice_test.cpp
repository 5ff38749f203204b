// The service's start on more than one broker node: the intake queue's type, and the first of
// several broker URLs that works.

#include <gtest/gtest.h>

#include "tests/quillon/service_rig.hpp"

namespace {

using namespace service_rig;

std::string queue_type_of(const std::string& queue) {
    for (const auto& row : broker_tools::rabbitmqctl_list({"list_queues", "name", "type"})) {
        if (row.value("name", "") == queue) return row.value("type", "");
    }
    return "";
}

std::string unreachable_url(const std::string& password) {
    return "amqp://quillon:" + password + "@127.0.0.1:" + std::to_string(broker_tools::closed_port()) + "/%2f";
}

TEST(QuillonBrokerChoice, QuorumQueueTypeDeclaresAQuorumQueueAndAnExistingClassicQueueStopsTheStart) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    {
        ServiceRig rig(url);
        Env env = rig.env();
        env["INTENT_EXECUTION_QUEUE_TYPE"] = "quorum";
        RunningService service(env);
        ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
        EXPECT_EQ(queue_type_of(rig.intake_queue), "quorum");
    }
    {
        ServiceRig rig(url);
        // Declared as every earlier version declared it: without a type, so classic.
        ASSERT_TRUE(quillon::create_intake_consumer(rig.url(), rig.intake_exchange, rig.intake_queue));
        Env env = rig.env();
        env["INTENT_EXECUTION_QUEUE_TYPE"] = "quorum";
        const auto run = test_support::run_process(QUILLON_BINARY, {}, env, 60s);
        EXPECT_EQ(run.exit_status, 101);
        EXPECT_TRUE(run.err.starts_with("[AmqpConsumerClient] Failed to create consumer queue: the broker closed the "
                                        "channel: 406 PRECONDITION_FAILED - inequivalent arg 'x-queue-type'"))
            << run.err;
        EXPECT_EQ(queue_type_of(rig.intake_queue), "classic");
        expect_no_secret(rig.secrets(env), run.out, run.err);
    }
}

TEST(QuillonBrokerChoice, TheFirstBrokerUrlThatWorksIsUsedAndNoneWorkingStopsTheStartWithALinePerUrl) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    const std::string down = unreachable_url("first-node-secret");
    const std::string also_down = unreachable_url("third-node-secret");
    {
        Env env = rig.env(down + "," + rig.url() + "," + also_down);
        RunningService service(env);
        ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
        const auto origin = common::amqp::broker_origin(rig.url());
        ASSERT_TRUE(origin);
        EXPECT_NE(service.process.out().find("Using the broker at " + *origin + " of the 3 given"), std::string::npos)
            << service.process.out();
        auto secrets = rig.secrets(env);
        secrets.push_back("first-node-secret");
        secrets.push_back("third-node-secret");
        secrets.push_back(broker_tools::password_of(rig.url()));
        expect_no_secret(secrets, service.process.out(), service.process.err());
    }
    {
        Env env = rig.env(down + "," + also_down);
        const auto run = test_support::run_process(QUILLON_BINARY, {}, env, 60s);
        EXPECT_EQ(run.exit_status, 101);
        const auto first = common::amqp::broker_origin(down).value();
        const auto second = common::amqp::broker_origin(also_down).value();
        EXPECT_TRUE(run.err.starts_with("broker 1 of 2 (" + first + "): [AmqpConsumerClient] Failed to declare "
                                        "exchange: could not connect to " + first))
            << run.err;
        EXPECT_NE(run.err.find("\nbroker 2 of 2 (" + second + "): "), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        EXPECT_EQ(run.out, "");
        for (const auto* secret : {"first-node-secret", "third-node-secret"}) {
            EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace

// The metrics listener of a running instance: readiness through its start, a scrape that the
// Prometheus tool accepts, and counters that agree with what the fake network and the broker saw.

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "fakes/fake_http_server.hpp"
#include "tests/quillon/service_rig.hpp"
#include "tests/support/eventually.hpp"
#include "tools/sandbox/scenario.hpp"

namespace {

using namespace service_rig;

struct Reply {
    int status = 0;
    std::string body;
};

Reply get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    auto reply = client.Get(path.c_str());
    if (!reply) return {};
    return {reply->status, reply->body};
}

// The value of the sample written exactly as `series` (name and label set), 0 when absent.
double sample(const std::string& scrape, const std::string& series) {
    const std::string start = "\n" + series + " ";
    const auto at = ("\n" + scrape).find(start);
    if (at == std::string::npos) return 0;
    return std::stod(scrape.substr(at + start.size() - 1));
}

double settled(const std::string& scrape, std::string_view kind, std::string_view outcome) {
    return sample(scrape, fmt::format("quillon_requests_settled_total{{kind=\"{}\",outcome=\"{}\"}}", kind, outcome));
}

double settled_total(const std::string& scrape) {
    double total = 0;
    for (const auto* kind : {"swap", "withdrawal", "claim", "sweep", "undecodable"}) {
        for (const auto* outcome : {"landed", "terminal", "retried"}) total += settled(scrape, kind, outcome);
    }
    return total;
}

TEST(QuillonMetrics, ReadinessFollowsTheStartAndTheCountersAgreeWithTheNetwork) {
    QUILLON_REQUIRE_BROKER(url);
    QUILLON_REQUIRE_NODE();
    ServiceRig rig(url);
    sandbox::seed_network(rig.network);
    const auto tip_accounts = rig.network.tip_accounts();
    rig.network.set_tip_accounts({});

    Env env = rig.env();
    env["SOLANA_ADDRESS_LOOKUP_TABLE_ADDRESSES"] = sandbox::lookup_table_address().to_base58();
    const int port = fakes::closed_port();  // free at the time of the call
    env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
    RunningService service(env);

    // While the first engine names no tip account the instance runs but is not ready.
    Reply ready;
    ASSERT_TRUE(test_support::eventually([&] {
        ready = get(port, "/readyz");
        return ready.status == 503 && ready.body.find("tip accounts not loaded\n") != std::string::npos;
    }, 60s)) << ready.status << " " << ready.body << service.process.err();
    EXPECT_NE(ready.body.find("consumer not attached to the intake queue\n"), std::string::npos);
    EXPECT_EQ(get(port, "/healthz").status, 200);
    EXPECT_EQ(get(port, "/nothing").status, 404);

    rig.network.set_tip_accounts(tip_accounts);
    ASSERT_TRUE(service.consuming()) << service.process.out() << service.process.err();
    ASSERT_TRUE(test_support::eventually([&] {
        ready = get(port, "/readyz");
        return ready.status == 200;
    }, 30s)) << ready.status << " " << ready.body;
    EXPECT_EQ(ready.body, "ready\n");

    const std::string completions = rig.observe(rig.completion_exchange, "900");
    const std::string checkpoints = rig.observe(rig.checkpoint_exchange, "");
    const auto requests = sandbox::scenario_requests(platform::now_ms());
    for (const auto& request : requests) rig.publish_request(request.body);

    std::string scrape;
    ASSERT_TRUE(test_support::eventually([&] {
        scrape = get(port, "/metrics").body;
        // Every request settled once, and the retried one a second time.
        return settled_total(scrape) >= static_cast<double>(requests.size() + 1);
    }, 180s)) << scrape << service.process.out();
    // The last checkpoint events of the settlements go out after the counters move.
    scrape = get(port, "/metrics").body;

    // The Prometheus tool accepts the scrape as it is.
    const std::string file = ::testing::TempDir() + "quillon_scrape_" + std::to_string(::getpid()) + ".prom";
    std::ofstream(file) << scrape;
    const auto check = test_support::run_process("/bin/sh", {"-c", "promtool check metrics < " + file}, {}, 60s);
    std::remove(file.c_str());
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "lint findings";

    // The network's ledger: the requests whose completion names a signature that landed.
    std::map<std::string, std::set<std::string>> landed_by_kind;
    std::map<std::string, std::string> kind_of;
    for (const auto& request : requests) kind_of[request.address] = request.kind;
    while (auto message = rig.probe().get_waiting(completions)) {
        const auto completion = nlohmann::json::parse(message->body);
        if (rig.network.landed(completion["transaction_hash"].get<std::string>())) {
            const std::string address = completion["request_account_address"];
            landed_by_kind[kind_of[address]].insert(address);
        }
    }
    // The broker's: failed job spans are the deliveries that went back to the queue; terminating
    // root spans the requests ended for good.
    std::set<std::string> root_ids;
    for (const auto& request : requests) root_ids.insert(request.address + request.kind);
    std::size_t failed_jobs = 0;
    std::size_t terminated = 0;
    while (auto message = rig.probe().get_waiting(checkpoints)) {
        const auto span = nlohmann::json::parse(message->body);
        const bool root = root_ids.contains(span.value("span_id", ""));
        const bool job = span["parent_span_id"].is_string() && root_ids.contains(span["parent_span_id"].get<std::string>());
        if (job && !span["error"].is_null()) ++failed_jobs;
        if (root && span["is_trace_terminating"] == true) ++terminated;
    }

    double landed = 0;
    for (const auto* kind : {"swap", "withdrawal", "claim", "sweep"}) {
        EXPECT_EQ(settled(scrape, kind, "landed"), static_cast<double>(landed_by_kind[kind].size())) << kind;
        EXPECT_GE(landed_by_kind[kind].size(), 1u) << kind << " is one of the four kinds run";
        landed += settled(scrape, kind, "landed");
    }
    double terminal = 0;
    double retried = 0;
    for (const auto* kind : {"swap", "withdrawal", "claim", "sweep"}) {
        terminal += settled(scrape, kind, "terminal");
        retried += settled(scrape, kind, "retried");
    }
    EXPECT_EQ(terminal, static_cast<double>(terminated));
    EXPECT_EQ(retried, static_cast<double>(failed_jobs));
    EXPECT_EQ(settled(scrape, "undecodable", "terminal"), 1);
    EXPECT_GE(retried, 1) << "the scenario retries one withdrawal";
    EXPECT_EQ(sample(scrape, "quillon_republishes_total"), retried);

    // Bundles and tips as the block engines saw them land.
    const auto bundles = rig.network.landed_bundles();
    EXPECT_EQ(sample(scrape, "quillon_bundles_total{result=\"landed\"}"), static_cast<double>(bundles.size()));
    std::uint64_t tipped = 0;
    for (const auto& bundle : bundles) tipped += rig.network.tipped_lamports(bundle);
    EXPECT_GT(tipped, 0u);
    EXPECT_EQ(sample(scrape, "quillon_tips_paid_lamports_total"), static_cast<double>(tipped));
    EXPECT_EQ(sample(scrape, "quillon_sweep_transactions_total{result=\"landed\"}"),
              static_cast<double>(landed_by_kind["sweep"].size()));
    EXPECT_GT(sample(scrape, "quillon_outside_calls_total{service=\"rpc\",result=\"2xx\"}"), 0);
    EXPECT_GT(sample(scrape, "quillon_outside_calls_total{service=\"jito\",result=\"2xx\"}"), 0);
    EXPECT_GT(sample(scrape, "quillon_outside_calls_total{service=\"signature\",result=\"2xx\"}"), 0);
    EXPECT_GT(sample(scrape, "quillon_outside_calls_total{service=\"aggregator\",result=\"2xx\"}"), 0);
    EXPECT_GT(sample(scrape, "quillon_outside_calls_total{service=\"tip_floor\",result=\"2xx\"}"), 0);
    EXPECT_EQ(sample(scrape, "quillon_deliveries_in_flight"), 0);
    EXPECT_GT(sample(scrape, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sample(scrape, "process_start_time_seconds"), 1.7e9);
    EXPECT_LT(sample(scrape, "quillon_blockhash_age_seconds"), 5);
    expect_no_secret(rig.secrets(env), scrape, "");

    // A stop drains, then closes the listener with the process.
    ::kill(service.process.pid(), SIGTERM);
    const auto ended = service.process.wait_for_exit(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0);
    EXPECT_EQ(get(port, "/healthz").status, 0) << "nothing listens once the process has ended";
}

}  // namespace

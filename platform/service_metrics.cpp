/*
 * Creates the service's series once, in the process registry, and hands out references to them, so
 * that recording an event needs no lookup by name. Ages and process figures are registered as
 * callbacks instead. The two age callbacks go through one mutex-guarded holder, so set_age_readers
 * may run before or after the first service_metrics call. The process callbacks read /proc anew
 * when called and give 0 when the file cannot be opened.
 */
#include "platform/service_metrics.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace platform::metrics {

namespace {

// Seconds, from a fast RPC read to a bundle polled for its whole window.
const std::vector<double> kSecondsBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
// Tips, lamports: from a thousand (a quiet floor) to a tenth of a SOL.
const std::vector<double> kTipBuckets = {1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The mutex guards both functions; an empty function means that no reader is set.
struct AgeReaders {
    std::mutex mutex;
    std::function<double()> blockhash;
    std::function<double()> tip_floor;
};

// Built at the first call, so it does not depend on the order in which static objects are
// initialised.
AgeReaders& age_readers() {
    static AgeReaders readers;
    return readers;
}

// `which` picks the reader. It runs under the lock, so set_age_readers waits for a read in
// progress, and a reader must not call set_age_readers itself or it would deadlock. With no reader
// the age is infinite, since 0 would look fresh.
double read_age(std::function<double()> AgeReaders::*which) {
    auto& readers = age_readers();
    std::lock_guard lock(readers.mutex);
    const auto& read = readers.*which;
    return read ? read() : std::numeric_limits<double>::infinity();
}

// The fields of /proc/self/stat after the command name (which may hold spaces): field 3 is the first.
std::vector<std::string> stat_fields() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is the one that counts, because the name may hold one too: "7 (a) b) S 1"
    // leaves "S" and "1".
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Takes the field's number in the whole line, so 14 becomes index 11. A number below 3 wraps to a
// huge index and gives 0, as a missing field does.
double stat_field(std::size_t number) {
    const auto fields = stat_fields();
    const std::size_t at = number - 3;
    if (at >= fields.size()) return 0;
    try {
        return std::stod(fields[at]);
    } catch (...) {
        return 0;
    }
}

double boot_time_seconds() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 can match only at the start of the line; "btime " is
        // six characters long.
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

double open_descriptors() {
    std::error_code error;
    double count = 0;
    // The error_code forms end the loop on failure instead of throwing. The count includes the
    // descriptor that the iterator holds on the directory.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

double max_descriptors() {
    std::ifstream in("/proc/self/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // The label is 14 characters long and the soft limit follows it: "Max open files 1024 4096
        // files" gives 1024.
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft;
        return soft == "unlimited" ? std::numeric_limits<double>::infinity() : std::stod(soft);
    }
    return 0;
}

}  // namespace

ServiceMetrics& service_metrics() {
    static ServiceMetrics metrics = [] {
        auto& r = process_registry();
        // The initialisers are positional and must keep the field order of ServiceMetrics. Two
        // swapped entries of the same type would still compile and record into each other's
        // series.
        return ServiceMetrics{
            r.counter("quillon_requests_settled_total", "Intake deliveries settled, by request kind and outcome.",
                      {"kind", "outcome"}),
            r.histogram("quillon_request_settle_seconds",
                        "Seconds from a delivery's arrival to its settlement, by request kind and outcome.",
                        kSecondsBuckets, {"kind", "outcome"}),
            r.gauge("quillon_deliveries_in_flight", "Intake deliveries being processed now.").get(),
            r.gauge("quillon_retry_pause_seconds",
                    "The pause the latest retriable failure waited before its request went back to the queue.")
                .get(),
            r.counter("quillon_bundles_total", "Bundles sent to the block engines, by result.", {"result"}),
            r.histogram("quillon_bundle_landing_seconds", "Seconds from a bundle's submission to its landing.",
                        kSecondsBuckets)
                .get(),
            r.counter("quillon_sweep_transactions_total", "Transactions fanned out to the transaction nodes, by result.",
                      {"result"}),
            r.counter("quillon_tips_paid_lamports_total", "Lamports paid as tips in bundles that landed.").get(),
            r.histogram("quillon_bundle_tip_lamports", "The tip of each bundle that landed, lamports.", kTipBuckets).get(),
            r.counter("quillon_outside_calls_total", "HTTP calls to outside services, by service and result.",
                      {"service", "result"}),
            r.histogram("quillon_outside_call_seconds", "Seconds an HTTP call to an outside service took, by service.",
                        kSecondsBuckets, {"service"}),
            r.counter("quillon_broker_publications_total", "Messages published to the broker, by exchange and result.",
                      {"exchange", "result"}),
            r.counter("quillon_republishes_total", "Requests put back at the tail of the intake queue.").get(),
            r.gauge("quillon_keeper_balance_lamports", "The keeper's balance at its latest read, lamports.").get(),
        };
    }();
    static std::once_flag ages;
    // The age readings are registered once, however often or from however many threads this
    // function is called.
    std::call_once(ages, [] {
        auto& r = process_registry();
        // The callback looks the reader up each time it runs, so a replaced reader takes effect
        // without a new registration.
        r.gauge_reading("quillon_blockhash_age_seconds", "Seconds since the latest blockhash was read.",
                        [] { return read_age(&AgeReaders::blockhash); });
        r.gauge_reading("quillon_tip_floor_age_seconds", "Seconds since the tip floor was last read.",
                        [] { return read_age(&AgeReaders::tip_floor); });
    });
    return metrics;
}

// Both readers change under one lock; passing an empty function turns that age back to infinity.
void set_age_readers(std::function<double()> blockhash_age_seconds, std::function<double()> tip_floor_age_seconds) {
    auto& readers = age_readers();
    std::lock_guard lock(readers.mutex);
    readers.blockhash = std::move(blockhash_age_seconds);
    readers.tip_floor = std::move(tip_floor_age_seconds);
}

void register_process_metrics(Registry& registry) {
    // Both values stay fixed while the process runs, so the callbacks capture copies of them.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Fields of /proc/self/stat: 14 utime, 15 stime, 20 num_threads, 22 starttime, 23 vsize, 24 rss.
    registry.counter_reading("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             [ticks] { return (stat_field(14) + stat_field(15)) / ticks; });
    // rss is counted in pages, unlike vsize below, which is already in bytes.
    registry.gauge_reading("process_resident_memory_bytes", "Resident memory size in bytes.",
                           [page] { return stat_field(24) * page; });
    registry.gauge_reading("process_virtual_memory_bytes", "Virtual memory size in bytes.", [] { return stat_field(23); });
    registry.gauge_reading("process_threads", "Number of OS threads in the process.", [] { return stat_field(20); });
    registry.gauge_reading("process_open_fds", "Number of open file descriptors.", open_descriptors);
    registry.gauge_reading("process_max_fds", "Maximum number of open file descriptors.", max_descriptors);
    // starttime counts ticks since boot. The boot time is read once, at registration: boot at 1000
    // and 250 ticks at 100 a second give 1002.5.
    registry.gauge_reading("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                           [ticks, boot = boot_time_seconds()] { return boot + stat_field(22) / ticks; });
}

std::string_view status_result(long status) {
    // 429 must be tested before the 4xx range, which would otherwise take it. A status outside the
    // ranges, such as 0, ends as "other".
    if (status == 429) return "429";
    if (status >= 200 && status < 300) return "2xx";
    if (status >= 400 && status < 500) return "4xx";
    if (status >= 500 && status < 600) return "5xx";
    return "other";
}

}  // namespace platform::metrics

#pragma once

// The reliability run's headline figures (scripts/soak.sh): what became of the requests of its
// load (lost, unfinished, landed more than once, ended for good) and which ends of the service's
// instances were crashes. Pure: the soak command reads the files and prints what these return.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tools/sandbox/load.hpp"

namespace sandbox {

struct SoakFigures {
    std::size_t lost = 0;        // neither landed nor ended for good, with the intake queue empty
    std::size_t unfinished = 0;  // the same while the queue still held messages: a hang, not a loss
    std::size_t duplicates = 0;  // requests landed more than once (sweeps apart)
    std::size_t extra_landings = 0;
    std::size_t terminal = 0;  // ended for good with a reason and never landed
    std::size_t landed_closed_as_failed = 0;  // landed, and its trace closed for good all the same
    // Landed (with the signatures the ledger names), and no completion message named one of them.
    std::size_t landed_without_completion = 0;
    std::size_t sweep_duplicates = 0;  // sweeps landed more than once (second_execution_refused)
};

// The requests of a load report (its "requests": address, state, kind, whether its trace was
// closed for good and the signatures its completion messages named).
platform::Result<std::vector<LoadRequest>> requests_of_report(const nlohmann::json& report);

// The figures of a run from its requests and the fake network's final ledger (its counts and the
// signatures its lines name). A request the ledger shows landed has landed whatever its events
// said.
SoakFigures soak_figures(const std::vector<LoadRequest>& requests, const std::map<std::string, std::size_t>& ledger,
                         bool queue_empty, const std::map<std::string, std::set<std::string>>& landed_signatures = {});

// The instances' ends that were crashes, each as its line in `exits` without the time. `exits`
// has a line "TIME instance=I run=R pid=P status=S" per end, `kills` "TIME PID" per SIGKILL the
// run sent, `outages` "START END" per broker outage (times in seconds since the epoch). An end
// is no crash when the run killed that pid (status 137), or when it exited with 1 or 101 from a
// second before an outage to 30 s after it (an instance ends so when its broker goes, and a
// start during an outage fails on purpose). A line that cannot be read is counted as a crash.
std::vector<std::string> soak_crashes(std::string_view exits, std::string_view kills, std::string_view outages);

// `quillon_sandbox soak-figures REPORT LEDGER yes|no` prints "LOST UNFINISHED DUPLICATES EXTRA
// TERMINAL LANDED_CLOSED_AS_FAILED LANDED_WITHOUT_COMPLETION SWEEP_DUPLICATES" (the last argument:
// whether the intake queue was empty at the end);
// `quillon_sandbox soak-crashes WORK_DIR` prints the crashes among WORK_DIR/{exits,kills,outages}.
int soak_figures_command(int argc, char** argv);
int soak_crashes_command(int argc, char** argv);

}  // namespace sandbox

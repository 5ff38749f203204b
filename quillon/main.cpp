#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/dotenv.hpp"
#include "platform/log.hpp"
#include "quillon/config.hpp"
#include "quillon/runtime/service.hpp"
#include "quillon/runtime/stop_signals.hpp"
#include "quillon/startup_checks.hpp"

namespace {

constexpr int kMallocHeaps = 8;

std::optional<std::string_view> log_filter_text() {
    const char* text = std::getenv(std::string(platform::kLogFilterVariable).c_str());
    if (text == nullptr) return std::nullopt;
    return std::string_view(text);
}

// A .env file that holds a secret and that any user of the machine may read gives the secret
// away: said on standard error, as the log is not set up yet and the warning must show at any
// filter. The secrets are named, their values never.
void warn_of_a_readable_secret(const std::optional<platform::LoadedDotenv>& dotenv) {
    if (!dotenv || !dotenv->readable_by_others) return;
    std::string secrets;
    for (const auto& name : dotenv->names) {
        if (quillon::is_secret_setting(name)) secrets += (secrets.empty() ? "" : ", ") + name;
    }
    if (secrets.empty()) return;
    const std::string line = "warning: " + dotenv->path.string() + " holds " + secrets +
                             " and every user of the machine may read it; make it readable by the service's user "
                             "only (chmod 600)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer closed must fail as that write's error, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Up to fifty deliveries run at once, each on a worker thread, and glibc would give those
    // threads up to eight heaps per core, each keeping what was freed in it (resident memory went
    // to 60 MB that way). Two heaps kept it near 26 MB, but fifty threads taking turns at two
    // heap locks blocked in the kernel 25 times per withdrawal; eight heaps cost about 3 MB more
    // and leave a few of those waits.
    mallopt(M_ARENA_MAX, kMallocHeaps);
    // Before any other thread exists, so that every thread leaves the stop signals to one.
    quillon::runtime::watch_stop_signals();
    warn_of_a_readable_secret(platform::load_dotenv());
    auto config = quillon::AppConfig::parse(argc, argv);
    // Every value that can be judged here is, before anything starts: a setting that cannot work
    // must stop the start, not fail every request afterwards.
    const auto log_filter = log_filter_text();
    if (const auto problems = quillon::check_settings(config, log_filter); !problems.empty()) {
        const std::string text = quillon::problem_lines(problems);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return quillon::runtime::kExitBadSettings;
    }
    platform::init_logging(*platform::parse_log_filter(log_filter.value_or("")));
    quillon::runtime::run_service(std::move(config));
}

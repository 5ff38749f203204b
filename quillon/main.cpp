#include <malloc.h>

#include <csignal>
#include <utility>

#include "platform/dotenv.hpp"
#include "platform/log.hpp"
#include "quillon/config.hpp"
#include "quillon/runtime/service.hpp"

int main(int argc, char** argv) {
    // A write to a connection the peer closed must fail as that write's error, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Every delivery runs on a thread of its own, and glibc would give those threads up to eight
    // heaps per core, each keeping what was freed in it: resident memory under fifty requests in
    // flight went to 60 MB that way, and stays near 40 MB with two heaps.
    mallopt(M_ARENA_MAX, 2);
    platform::load_dotenv();
    platform::init_logging();
    quillon::runtime::run_service(quillon::AppConfig::parse(argc, argv));
}

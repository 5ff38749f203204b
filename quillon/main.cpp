#include <malloc.h>

#include <csignal>
#include <utility>

#include "platform/dotenv.hpp"
#include "platform/log.hpp"
#include "quillon/config.hpp"
#include "quillon/runtime/service.hpp"

namespace {

constexpr int kMallocHeaps = 8;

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
    platform::load_dotenv();
    platform::init_logging();
    quillon::runtime::run_service(quillon::AppConfig::parse(argc, argv));
}

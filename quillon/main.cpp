#include <csignal>
#include <utility>

#include "platform/dotenv.hpp"
#include "platform/log.hpp"
#include "quillon/config.hpp"
#include "quillon/runtime/service.hpp"

int main(int argc, char** argv) {
    // A write to a connection the peer closed must fail as that write's error, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    platform::load_dotenv();
    platform::init_logging();
    quillon::runtime::run_service(quillon::AppConfig::parse(argc, argv));
}

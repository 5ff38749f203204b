#include <csignal>

#include "platform/dotenv.hpp"
#include "platform/log.hpp"
#include "quillon/config.hpp"

int main(int argc, char** argv) {
    // A write to a connection the peer closed must fail as that write's error, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    platform::load_dotenv();
    platform::init_logging();
    const auto config = quillon::AppConfig::parse(argc, argv);
    (void)config;
    return 0;
}

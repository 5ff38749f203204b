#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct CapturedLine {
    spdlog::level::level_enum level;
    // The formatted message, without time stamp or level: the logging thread's log context (when
    // it has one) and a space, then the message.
    std::string text;
};

// While alive, the spdlog default logger is a capturing logger at trace level; the previous
// default logger is restored on destruction. Create it before starting the threads whose lines
// it should see (spdlog does not guard swapping the default logger against concurrent logging).
// The accessors are safe to call while other threads log.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> entries() const;
    std::vector<std::string> lines() const;
    // True when some line contains `text` (at `level`, in the second form).
    bool contains(std::string_view text) const;
    bool contains(spdlog::level::level_enum level, std::string_view text) const;
    // Number of lines containing `text`.
    std::size_t count(std::string_view text) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace test_support

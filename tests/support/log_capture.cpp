/*
 * Replaces spdlog's default logger with one whose sink stores formatted lines in memory, and puts
 * the old logger back on destruction. Logging threads append through the sink, while the query
 * methods work on a copy of the stored lines, so a search never holds up logging.
 */
#include "tests/support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "platform/log.hpp"

namespace test_support {

// The base class holds its own mutex around sink_it_, but entries() and clear() do not take that
// one, so lines_ has a separate mutex that all three lock.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> entries() const {
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(lines_mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        // Formatted as the process formats the body of a line, so the logging thread's context
        // shows in front of the message as it would in the service's output.
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        std::string text(formatted.begin(), formatted.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Locked only after formatting, so readers wait for no more than the append.
        std::lock_guard lock(lines_mutex_);
        lines_.push_back({message.level, std::move(text)});
    }
    void flush_() override {}

private:
    mutable std::mutex lines_mutex_;
    std::vector<CapturedLine> lines_;
};

// previous_ is taken in the initializer list, before the body swaps the default logger; later it
// would hold the capturing logger itself.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("test_capture", sink_);
    logger->set_level(spdlog::level::trace);
    // A logger hands its formatter on to its sinks, so the sink must already be attached here.
    logger->set_formatter(platform::make_line_formatter(std::string(platform::kLineBodyPattern)));
    spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<CapturedLine> LogCapture::entries() const { return sink_->entries(); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> texts;
    // entries() returned a copy, so moving the texts out leaves the captured lines intact.
    for (auto& line : sink_->entries()) texts.push_back(std::move(line.text));
    return texts;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::contains(spdlog::level::level_enum level, std::string_view text) const {
    const auto lines = sink_->entries();
    return std::any_of(lines.begin(), lines.end(), [&](const CapturedLine& line) {
        return line.level == level && line.text.find(text) != std::string::npos;
    });
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
    const auto lines = sink_->entries();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const CapturedLine& line) {
        return line.text.find(text) != std::string::npos;
    }));
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace test_support

#pragma once

// The name every log line about a request carries in front of its text, so that one grep of a
// request account address finds that request's whole story across instances:
//
//   [request=ADDRESS kind=KIND job=JOB_ID] the line's own words
//
// KIND is the request's kind as its spans spell it ("withdrawal", "claim", "sweep", "swap"); JOB_ID
// is the id of the delivery's job span, new for each delivery. Tools that read the logs (the
// sandbox report) read the name back with read_request_log_name.

#include <optional>
#include <string>
#include <string_view>

namespace quillon::runtime {

struct RequestLogName {
    std::string address;
    std::string kind;
    std::string job;
    bool operator==(const RequestLogName&) const = default;
};

// The bracketed name. The address is outside input: it is cut to its first 64 characters and any
// character that is not printable ASCII, a space or a bracket shows as '?', so a request body can
// neither split a line nor forge another request's name.
std::string format_request_log_name(std::string_view address, std::string_view kind, std::string_view job);

// The name at the start of `text` (a line's text after its time stamp and level) and the line's
// own words after it; nothing when `text` does not start with a name.
struct NamedLine {
    RequestLogName name;
    std::string_view words;
};
std::optional<NamedLine> read_request_log_name(std::string_view text);

}  // namespace quillon::runtime

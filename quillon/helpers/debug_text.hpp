#pragma once

// How the service prints texts it did not write itself (simulation log lines, bundle ids, encoded
// transactions): in double quotes, with quotes, backslashes and control characters escaped, so
// that one printed value can never pass for several or break a log line.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillon::helpers {

inline std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace quillon::helpers

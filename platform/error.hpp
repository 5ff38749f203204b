#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error is a value carrying the readable text the service logs and reports.
// `kind` lets a client distinguish its own failure classes where callers need it.
struct Error {
    std::string message;
    int kind = 0;

    Error() = default;
    explicit Error(std::string text, int error_kind = 0) : message(std::move(text)), kind(error_kind) {}

    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

// Kinds shared across modules. Client-specific kinds are small numbers of their own; these stay
// clear of them.
namespace error_kind {
// Decided by the request's own bytes alone: every later delivery of the same request fails the
// same way, so retrying can never help.
inline constexpr int invalid_request = 100;
}  // namespace error_kind

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, int kind = 0) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}

// "what failed" + " due to: " + cause — the shape of every wrapped error text.
inline std::string due_to(std::string_view what, std::string_view cause) {
    std::string text;
    text.reserve(what.size() + 9 + cause.size());
    text.append(what).append(" due to: ").append(cause);
    return text;
}

// Longest part of an outside text (a reply body, a value read from one) quoted in an error text or
// a log line: a peer must not be able to make one line carry megabytes.
inline constexpr std::size_t kMaxQuoted = 2048;

// `text` itself when it fits in `limit` bytes; otherwise its first bytes up to the limit (never
// cutting a UTF-8 character in two) and the size of the whole: "<prefix>... [52428800 bytes]".
inline std::string excerpt(std::string_view text, std::size_t limit = kMaxQuoted) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out.append("... [").append(std::to_string(text.size())).append(" bytes]");
    return out;
}

inline std::unexpected<Error> fail_due_to(std::string_view what, std::string_view cause, int kind = 0) {
    return fail(due_to(what, cause), kind);
}

}  // namespace platform

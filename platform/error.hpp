#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What kind of failure an error is: one closed set for every module, so that a caller several
// wraps away can still tell an outage from an answer without reading the text.
enum class ErrorCode : std::uint8_t {
    internal,           // nothing outside decided it: a fault of this service, or a failure not classed
    invalid_request,    // the request's own bytes decide it: every later delivery fails the same way
    unavailable,        // an outside service did not answer or said it cannot now (transport, 5xx, 408, 429)
    timed_out,          // an outside service did not answer within the call's deadline
    cancelled,          // the call was abandoned because its caller stopped
    too_large,          // a body, text or transaction is over its size limit
    undecodable_reply,  // an outside service answered with something that does not read as the answer
    refused,            // an outside service answered explicitly, and not with what was asked for
};

constexpr std::string_view to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::internal: return "internal";
        case ErrorCode::invalid_request: return "invalid_request";
        case ErrorCode::unavailable: return "unavailable";
        case ErrorCode::timed_out: return "timed_out";
        case ErrorCode::cancelled: return "cancelled";
        case ErrorCode::too_large: return "too_large";
        case ErrorCode::undecodable_reply: return "undecodable_reply";
        case ErrorCode::refused: return "refused";
    }
    return "internal";
}

// An error is a value carrying the readable text the service logs and reports, and its code.
// Every error is made with its code: there is no default one.
struct Error {
    std::string message;
    ErrorCode code = ErrorCode::internal;

    Error() = default;  // an empty error, as a member to be assigned later
    explicit Error(std::string text, ErrorCode error_code) : message(std::move(text)), code(error_code) {}

    const std::string& what() const noexcept { return message; }
    bool operator==(const Error&) const = default;
};

// A value or the error that stands in its place. Dropping one unread is a compile error
// ([[nodiscard]]); `(void)` marks a call whose failure is deliberately not looked at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result() = default;
    Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
    Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

// A failure whose code is computed; where the code is known, the named constructors below say it.
inline std::unexpected<Error> fail(std::string message, ErrorCode code) {
    return std::unexpected<Error>(Error(std::move(message), code));
}

// One named constructor per code.
inline std::unexpected<Error> fail_internal(std::string message) {
    return fail(std::move(message), ErrorCode::internal);
}
inline std::unexpected<Error> fail_invalid_request(std::string message) {
    return fail(std::move(message), ErrorCode::invalid_request);
}
inline std::unexpected<Error> fail_unavailable(std::string message) {
    return fail(std::move(message), ErrorCode::unavailable);
}
inline std::unexpected<Error> fail_timed_out(std::string message) {
    return fail(std::move(message), ErrorCode::timed_out);
}
inline std::unexpected<Error> fail_cancelled(std::string message) {
    return fail(std::move(message), ErrorCode::cancelled);
}
inline std::unexpected<Error> fail_too_large(std::string message) {
    return fail(std::move(message), ErrorCode::too_large);
}
inline std::unexpected<Error> fail_undecodable_reply(std::string message) {
    return fail(std::move(message), ErrorCode::undecodable_reply);
}
inline std::unexpected<Error> fail_refused(std::string message) {
    return fail(std::move(message), ErrorCode::refused);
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

// A failure whose cause is a text rather than an error: the code is named here.
inline std::unexpected<Error> fail_due_to(std::string_view what, std::string_view cause, ErrorCode code) {
    return fail(due_to(what, cause), code);
}

// The wrap of an error: its text behind "what failed due to: ", its code kept (the one way to
// wrap an error).
inline Error due_to(std::string_view what, const Error& cause) { return Error(due_to(what, cause.message), cause.code); }

inline std::unexpected<Error> fail_due_to(std::string_view what, const Error& cause) {
    return std::unexpected<Error>(due_to(what, cause));
}

}  // namespace platform

/*
 * Writes the bracketed name that starts a request's log line and reads it back. Both directions
 * use the same marker constants, so a changed marker alters writer and reader together, and lines
 * logged earlier no longer parse.
 */
#include "quillon/runtime/request_log_name.hpp"

#include <fmt/format.h>

namespace quillon::runtime {

namespace {

constexpr std::size_t kAddressLimit = 64;
constexpr std::string_view kOpen = "[request=";
constexpr std::string_view kKind = " kind=";
constexpr std::string_view kJob = " job=";

// Reads `text` up to `separator`, moving `text` past it; nothing when `separator` is missing.
std::optional<std::string_view> take_until(std::string_view& text, std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    const auto taken = text.substr(0, at);
    text.remove_prefix(at + separator.size());
    return taken;
}

}  // namespace

std::string format_request_log_name(std::string_view address, std::string_view kind, std::string_view job) {
    std::string shown(address.substr(0, kAddressLimit));
    for (char& c : shown) {
        if (c <= ' ' || c > '~' || c == '[' || c == ']') c = '?';
    }
    return fmt::format("{}{}{}{}{}{}]", kOpen, shown, kKind, kind, kJob, job);
}

std::optional<NamedLine> read_request_log_name(std::string_view text) {
    if (!text.starts_with(kOpen)) return std::nullopt;
    text.remove_prefix(kOpen.size());
    NamedLine line;
    const auto address = take_until(text, kKind);
    // Each step runs only if the one before found its marker, so one check of job covers all
    // three.
    const auto kind = address ? take_until(text, kJob) : std::nullopt;
    const auto job = kind ? take_until(text, "]") : std::nullopt;
    if (!job) return std::nullopt;
    line.name = {std::string(*address), std::string(*kind), std::string(*job)};
    if (text.starts_with(' ')) text.remove_prefix(1);
    // A view into the caller's text, which must outlive the result.
    line.words = text;
    return line;
}

}  // namespace quillon::runtime

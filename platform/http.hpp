#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform {

using Header = std::pair<std::string, std::string>;

// Largest reply body taken, counted after decompression: far above any reply the service's peers
// send (the biggest, simulations and swap instructions, take tens of kilobytes), low enough that a
// few dozen calls at once cannot exhaust memory. A longer body fails the call.
inline constexpr std::size_t kMaxReplyBody = 2u << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // full URL, query included (values already percent-encoded)
    std::vector<Header> headers;
    std::string body;
    // No deadline when empty: the call waits as long as the peer keeps the connection.
    std::optional<std::chrono::milliseconds> timeout;
    // When stop is requested the call is abandoned and fails with "request cancelled".
    std::stop_token cancel;
    std::size_t max_body = kMaxReplyBody;
    // Where the path this service appended to a URL from its settings begins (the setting's
    // length for setting + "/api/v1/bundles"); npos when the whole URL is a setting's. Failure
    // texts show the URL as redact_url does with it.
    std::size_t own_path_at = std::string::npos;
    // The outside service called, for the call counts and latencies ("rpc", "jito", ...; see
    // service_metrics.hpp); the client's own when empty. A call without either is not counted.
    std::string_view service;
};

struct HttpResponse {
    long status = 0;
    std::vector<Header> headers;
    std::string body;

    bool is_success() const { return status >= 200 && status < 300; }
    // "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
    std::string status_text() const;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// The codes of a failed call: unavailable (connect, TLS, protocol or I/O failure), timed_out (the
// request's own deadline passed), cancelled (its stop token fired; text "request cancelled") and
// undecodable_reply (the reply body grew past the request's max_body).

// The code of a call answered with a failure status: 5xx, 408 (request time-out) and 429 (too many
// requests) say the service cannot answer now (unavailable); any other status is its answer
// (refused).
constexpr ErrorCode failed_status_code(long status) {
    return (status >= 500 || status == 408 || status == 429) ? ErrorCode::unavailable : ErrorCode::refused;
}

// What carries a request to its peer and brings its reply back. A client built on one answers
// every call from it without a socket, so the code that reads replies can be driven by tests
// and fuzz targets as it runs in the service.
using HttpTransport = std::function<Result<HttpResponse>(const HttpRequest&)>;

// One handle shared by copies: copies share the connection pool (HTTP/1.1 keep-alive and
// HTTP/2), DNS cache and TLS sessions. Safe to use from many threads at once.
class HttpClient {
public:
    HttpClient();
    // Every call goes to `transport` instead of the network; cancellation and the body cap
    // apply as they do over the network.
    explicit HttpClient(HttpTransport transport);

    // A copy, sharing the pool, whose calls are counted under `service` (a static text).
    HttpClient labelled(std::string_view service) const;

    // Transport failures (connect, TLS, time-out, cancellation) are errors; any HTTP status
    // is a response (redirects are not followed). A failure reads
    // "<METHOD> <redacted URL> failed due to: <library's text>", e.g.
    // "GET https://host:8899 failed due to: Operation timed out after 300 milliseconds
    // with 0 bytes received"; a cancelled call fails with exactly "request cancelled".
    Result<HttpResponse> send(const HttpRequest& request) const;

    // `own_path_at` as in HttpRequest.
    Result<HttpResponse> get(std::string url, std::optional<std::chrono::milliseconds> timeout = {},
                             std::stop_token cancel = {}, std::size_t own_path_at = std::string::npos) const;
    // POST with "Content-Type: application/json".
    Result<HttpResponse> post_json(std::string url, std::string body,
                                   std::optional<std::chrono::milliseconds> timeout = {},
                                   std::stop_token cancel = {}, std::size_t own_path_at = std::string::npos) const;

    struct Shared;

private:
    // The call itself; `seconds` is what the exchange took by libcurl's measure, when it ran.
    Result<HttpResponse> exchange(const HttpRequest& request, std::optional<double>& seconds) const;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const HttpTransport> transport_;
    std::string_view service_;
};

// Standard reason phrase of a status code, "<unknown status code>" when there is none.
std::string_view reason_phrase(long status);

// A URL as a log line or an error text shows it: its origin (scheme, host, port) only, as a URL
// from a setting may carry a provider's key in its user-info, its path or its query:
//   "https://u:p@host:8443/v2/KEY?k=v#f" -> "https://host:8443"
// `own_path_at` is where a path this service appended to the setting begins; that path follows
// the origin, without its query or fragment:
//   ("https://host/KEY/api/v1/bundles?uuid=K", 17) -> "https://host/api/v1/bundles"
std::string redact_url(std::string_view url, std::size_t own_path_at = std::string_view::npos);

// The host a URL names, as written between its "scheme://" (and any user-info) and its port or
// path: "https://u:p@host:8443/x" -> "host", "http:///x" -> "". Empty without "scheme://".
std::string_view url_host(std::string_view url);

// Why `url` cannot serve as the base URL of an HTTP endpoint, or nothing when it can: it must be
// an absolute http or https URL with a host, as libcurl reads it. The text never quotes the URL,
// which may carry a provider's key.
std::optional<std::string> http_url_problem(std::string_view url);

// RFC 3986 percent-encoding of a query value: everything but unreserved characters is encoded.
std::string percent_encode(std::string_view value);

}  // namespace platform

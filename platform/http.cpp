#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/service_metrics.hpp"
#include "platform/text.hpp"

namespace platform {

namespace {

// ---------------------------------------------------------------------------------------------
// URL pieces (RFC 3986: the authority ends at the first '/', '?' or '#').

struct UrlParts {
    std::string_view prefix;     // "scheme://", empty when the URL has no scheme
    std::optional<std::string_view> user_info;  // without the '@'
    std::string_view host_port;
    std::string_view path;
    std::optional<std::string_view> query;     // without the '?'
    std::optional<std::string_view> fragment;  // without the '#'
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && scheme_end < url.find_first_of("/?#")) {
        parts.prefix = url.substr(0, scheme_end + 3);
        url.remove_prefix(scheme_end + 3);
    }
    const auto authority_end = std::min(url.find_first_of("/?#"), url.size());
    auto authority = url.substr(0, authority_end);
    url.remove_prefix(authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user_info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    parts.host_port = authority;
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = url.substr(hash + 1);
        url = url.substr(0, hash);
    }
    if (const auto question = url.find('?'); question != std::string_view::npos) {
        parts.query = url.substr(question + 1);
        url = url.substr(0, question);
    }
    parts.path = url;
    return parts;
}

// Idle connections are kept per origin so that a call finds a handle already connected to
// its host.
std::string origin_of(std::string_view url) {
    const auto parts = split_url(url);
    std::string origin(parts.prefix);
    origin.append(parts.host_port);
    std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
    return origin;
}

// Replaces every occurrence of `secret` in `text`; used on transport error texts so that no
// part of the URL that may carry credentials survives, whatever the library wrote.
void scrub(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    static constexpr std::string_view kRedacted = "<redacted>";
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kRedacted.size())) {
        text.replace(pos, secret.size(), kRedacted);
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A header line's parts without blanks around them or the line break after them.
std::string_view trim(std::string_view text) { return text::trim(text, " \t\r\n"); }

// ---------------------------------------------------------------------------------------------
// libcurl handles

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    });
}

// One reusable transfer slot: the multi handle owns the connection cache, the easy handle the
// transfer settings. A slot is used by one call at a time and goes back to the pool afterwards
// with its connections open.
struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept {
        std::swap(multi, other.multi);
        std::swap(easy, other.easy);
        std::swap(origin, other.origin);
        return *this;
    }
    ~Slot() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }
};

// Options every call shares, set once when a handle is made: re-setting them per call (and
// resetting the handle between calls) was a large part of a call's own CPU.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);

void configure_once(CURL* easy, CURLSH* share) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
}

// An idle handle keeps no pointer into a finished call's buffers.
void forget_call(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
}

// Idle connections one slot keeps, one per peer: a slot serves calls to every peer in turn (a
// call takes the slot last used for its origin when one is idle, else any), and libcurl's own
// default of four closed a connection on almost every call once the service talked to more
// peers than that (RPC nodes, block engines, signer, aggregator, tip floor).
constexpr long kConnectionsPerSlot = 16;

// Idle slots kept for reuse; more concurrent calls than this still work, their extra slots
// (and connections) are closed when they finish.
constexpr std::size_t kMaxIdleSlots = 64;

}  // namespace

// DNS cache and TLS sessions are shared by every slot through one share handle (with a lock per
// data kind). Connections themselves are not put in the share handle, because libcurl does not
// support a shared connection cache used by concurrent threads; instead each slot keeps its own
// connections and slots are reused by origin.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mutex;
    std::vector<Slot> idle;  // most recently used at the back

    Shared() {
        global_init_once();
        share = curl_share_init();
        if (share == nullptr) std::abort();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        idle.clear();  // every easy handle must be gone before the share handle
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    Slot acquire(const std::string& origin) {
        {
            std::lock_guard guard(pool_mutex);
            auto match = std::find_if(idle.rbegin(), idle.rend(), [&](const Slot& s) { return s.origin == origin; });
            if (match == idle.rend() && !idle.empty()) match = idle.rbegin();
            if (match != idle.rend()) {
                Slot slot = std::move(*match);
                idle.erase(std::next(match).base());
                slot.origin = origin;
                return slot;
            }
        }
        Slot slot;
        slot.multi = curl_multi_init();
        slot.easy = curl_easy_init();
        if (slot.multi == nullptr || slot.easy == nullptr) std::abort();
        curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, kConnectionsPerSlot);
        configure_once(slot.easy, share);
        slot.origin = origin;
        return slot;
    }

    void release(Slot slot) {
        forget_call(slot.easy);
        std::lock_guard guard(pool_mutex);
        if (idle.size() >= kMaxIdleSlots) idle.erase(idle.begin());
        idle.push_back(std::move(slot));
    }
};

namespace {

struct Transfer {
    HttpResponse response;
    std::size_t max_body = kMaxReplyBody;
    bool too_large = false;
    std::array<char, CURL_ERROR_SIZE> error{};
};

// Decompressed bytes arrive here, so the cap holds for what a small compressed reply inflates to.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > transfer.max_body - transfer.response.body.size()) {
        transfer.too_large = true;
        return 0;  // ends the transfer
    }
    transfer.response.body.append(data, length);
    return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = static_cast<Transfer*>(user)->response.headers;
    const std::string_view line(data, size * count);
    // A status line starts a new header block (after an interim 1xx or a redirect); only the
    // final response's headers are kept.
    if (line.starts_with("HTTP/")) {
        headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What one call sets; everything else stays as configure_once left it. Each option a call may
// set is set by every call, so nothing of an earlier call on the same handle (method, body,
// headers, deadline) carries over to the next.
void configure(CURL* easy, const HttpRequest& request, Transfer& transfer, HeaderList& headers) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error.data());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    // 0 is no deadline.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     request.timeout ? static_cast<long>(std::max<long long>(1, request.timeout->count())) : 0L);

    // GET first: it clears what a HEAD or a body left, then the method and body of this call.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    const bool standard = request.method == "GET" || request.method == "HEAD" || request.method == "POST";
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, standard ? nullptr : request.method.c_str());
    if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && (request.method == "POST" || !request.body.empty())) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
    // No "Expect: 100-continue" round trip before larger bodies.
    headers.add("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
}

// Runs the transfer on the slot's multi handle so that a stop request wakes the wait at once;
// the stop token is read between steps of the transfer, never from a libcurl callback, which
// libcurl would call at every step.
CURLcode perform(Slot& slot, const std::stop_token& cancel, bool& cancelled) {
    cancelled = false;
    if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    std::stop_callback wake(cancel, [multi = slot.multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(slot.multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (cancel.stop_requested()) {
            cancelled = true;
            break;
        }
        if (curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Removing an unfinished transfer closes its connection, so a half-sent request is never reused.
    curl_multi_remove_handle(slot.multi, slot.easy);
    return result;
}

Error transport_error(const HttpRequest& request, CURLcode code, const char* buffer) {
    std::string cause = (buffer != nullptr && buffer[0] != '\0') ? std::string(buffer) : curl_easy_strerror(code);
    const auto parts = split_url(request.url);
    if (parts.user_info) scrub(cause, *parts.user_info);
    if (parts.query) scrub(cause, *parts.query);
    if (parts.fragment) scrub(cause, *parts.fragment);
    // The path may carry a provider's key too ("/" alone carries nothing).
    if (parts.path.size() > 1) scrub(cause, parts.path);
    const ErrorCode kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::timed_out : ErrorCode::unavailable;
    return Error(due_to(fmt::format("{} {} failed", request.method, redact_url(request.url, request.own_path_at)), cause),
                 kind);
}

Error too_large_error(const HttpRequest& request) {
    return Error(due_to(fmt::format("{} {} failed", request.method, redact_url(request.url, request.own_path_at)),
                        fmt::format("reply body larger than {} bytes", request.max_body)),
                 ErrorCode::undecodable_reply);
}

}  // namespace

HttpClient::HttpClient() : shared_(std::make_shared<Shared>()) {}

HttpClient::HttpClient(HttpTransport transport)
    : transport_(std::make_shared<const HttpTransport>(std::move(transport))) {}

HttpClient HttpClient::labelled(std::string_view service) const {
    HttpClient copy = *this;
    copy.service_ = service;
    return copy;
}

namespace {

// One call's count and latency. A cancelled call is not counted: the service gave it up, the peer
// did nothing wrong.
void record_call(std::string_view service, const Result<HttpResponse>& reply, std::optional<double> seconds) {
    if (service.empty()) return;
    std::string_view result;
    if (reply) {
        result = metrics::status_result(reply->status);
    } else if (reply.error().code == ErrorCode::cancelled) {
        return;
    } else {
        result = reply.error().code == ErrorCode::timed_out ? "timeout" : "transport";
    }
    auto& m = metrics::service_metrics();
    m.outside_calls.with({service, result}).add();
    if (seconds) m.outside_call_seconds.with({service}).observe(*seconds);
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    std::optional<double> seconds;
    auto reply = exchange(request, seconds);
    record_call(request.service.empty() ? service_ : request.service, reply, seconds);
    return reply;
}

Result<HttpResponse> HttpClient::exchange(const HttpRequest& request, std::optional<double>& seconds) const {
    if (request.cancel.stop_requested()) return platform::fail_cancelled("request cancelled");
    if (transport_) {
        auto reply = (*transport_)(request);
        if (reply && reply->body.size() > request.max_body) return std::unexpected(too_large_error(request));
        return reply;
    }

    Slot slot = shared_->acquire(origin_of(request.url));
    Transfer transfer;
    transfer.max_body = request.max_body;
    HeaderList headers;
    configure(slot.easy, request, transfer, headers);

    bool cancelled = false;
    const CURLcode code = perform(slot, request.cancel, cancelled);
    long status = 0;
    curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
    // libcurl's own measure of the exchange, so that no clock is read here.
    curl_off_t micros = 0;
    if (curl_easy_getinfo(slot.easy, CURLINFO_TOTAL_TIME_T, &micros) == CURLE_OK) seconds = static_cast<double>(micros) / 1e6;
    shared_->release(std::move(slot));

    if (cancelled) return platform::fail_cancelled("request cancelled");
    if (transfer.too_large) return std::unexpected(too_large_error(request));
    if (code != CURLE_OK) return std::unexpected(transport_error(request, code, transfer.error.data()));
    transfer.response.status = status;
    return std::move(transfer.response);
}

Result<HttpResponse> HttpClient::get(std::string url, std::optional<std::chrono::milliseconds> timeout,
                                     std::stop_token cancel, std::size_t own_path_at) const {
    HttpRequest request;
    request.url = std::move(url);
    request.own_path_at = own_path_at;
    request.timeout = timeout;
    request.cancel = std::move(cancel);
    return send(request);
}

Result<HttpResponse> HttpClient::post_json(std::string url, std::string body,
                                           std::optional<std::chrono::milliseconds> timeout,
                                           std::stop_token cancel, std::size_t own_path_at) const {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.own_path_at = own_path_at;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = timeout;
    request.cancel = std::move(cancel);
    return send(request);
}

std::string HttpResponse::status_text() const { return fmt::format("{} {}", status, reason_phrase(status)); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string redact_url(std::string_view url, std::size_t own_path_at) {
    const auto setting = url.substr(0, std::min(own_path_at, url.size()));
    const auto parts = split_url(setting);
    std::string out(parts.prefix);
    out.append(parts.host_port);
    if (own_path_at < url.size()) {
        const auto own = url.substr(own_path_at);
        out.append(own.substr(0, std::min(own.find_first_of("?#"), own.size())));
    }
    return out;
}

std::string_view url_host(std::string_view url) {
    const auto parts = split_url(url);
    if (parts.prefix.empty()) return {};
    const auto host_port = parts.host_port;
    if (host_port.starts_with('[')) return host_port.substr(0, host_port.find(']') + 1);
    return host_port.substr(0, host_port.find(':'));
}

std::optional<std::string> http_url_problem(std::string_view url) {
    if (url.empty()) return "is empty";
    if (text::trim(url, " \t\r\n") != url) return "has whitespace around it";
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return "could not be read (out of memory)";
    const std::string copy(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        return "is not an absolute http or https URL";
    }
    const auto part = [&](CURLUPart which) -> std::string {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return {};
        std::string out(value);
        curl_free(value);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return "is not an http or https URL";
    // libcurl reads "http:///path" as the host "path": the text itself must name one.
    if (part(CURLUPART_HOST).empty() || url_host(url).empty()) return "has no host";
    return std::nullopt;
}

std::string percent_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace platform

// The network's state, its endpoints' shared behaviour (scripts, standing acts, records) and its
// API; each outside service answers in a file of its own (fake_network_state.hpp names them).

#include "fakes/fake_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "fakes/fake_network_chain.hpp"
#include "fakes/fake_network_state.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "solana/lookup_table.hpp"
#include "solana/programs.hpp"

namespace fakes {

using namespace detail;

namespace {

// For these two services the route of a call is its JSON-RPC method; for the others it is the
// request path. make_call() and render() both branch on this.
bool serves_json_rpc(Service service) { return service == Service::rpc || service == Service::jito; }

// Decodes %XX and turns '+' into a space, so "a%2Fb+c" becomes "a/b c". A '%' that is not followed
// by two hex digits is copied as it stands: "100%" stays "100%".
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto byte = platform::hex_decode(text.substr(i + 1, 2));
            if (byte && byte->size() == 1) {
                out.push_back(static_cast<char>((*byte)[0]));
                // Skips the two hex digits; the loop's own ++i then steps past the '%'.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// The SHA-256 of the label serves as the 32 key bytes, so one label gives the same key in every
// run.
solana::Pubkey label_key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

// A missing or non-string "encoding" gives the fallback. Any string other than "base64" counts as
// base58.
TextEncoding encoding_of(const json& params, std::size_t config_index, TextEncoding fallback) {
    const json encoding = config_member(params, config_index, "encoding");
    if (!encoding.is_string()) return fallback;
    return encoding.get<std::string>() == "base64" ? TextEncoding::base64 : TextEncoding::base58;
}

// The encoded transactions a call carries and how they are encoded; none for other methods.
std::optional<std::pair<std::vector<std::string>, TextEncoding>> carried_transactions(const std::string& method,
                                                                                      const json& params) {
    std::vector<std::string> texts;
    // Keeps one text per list item: an item that is not a string is kept as its JSON dump, so
    // later items hold their positions. A missing or non-array list adds nothing.
    auto take_list = [&](const json* list) {
        if (list == nullptr || !list->is_array()) return;
        for (const auto& item : *list) texts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    };
    if (method == "sendTransaction" || method == "simulateTransaction") {
        if (const json* text = param(params, 0)) texts.push_back(text->is_string() ? text->get<std::string>() : text->dump());
        return std::pair{std::move(texts), encoding_of(params, 1, TextEncoding::base58)};
    }
    if (method == "sendBundle") {
        take_list(param(params, 0));
        return std::pair{std::move(texts), encoding_of(params, 1, TextEncoding::base58)};
    }
    // Here the transactions sit inside the object at params[0], and they are read as base64
    // whatever encoding the call names.
    if (method == "simulateBundle") {
        const json* config = param(params, 0);
        if (config != nullptr && config->is_object() && config->contains("encodedTransactions")) {
            // The contains() check above is needed: operator[] on a const json object must not be
            // given a missing key.
            take_list(&(*config)["encodedTransactions"]);
        }
        return std::pair{std::move(texts), TextEncoding::base64};
    }
    // Tells "this method carries no transactions" apart from a carrying method whose list was
    // empty.
    return std::nullopt;
}

}  // namespace

namespace detail {

// Returns the decoded value of the first pair whose decoded key matches. Pairs are split before
// decoding, so an escaped '&' stays inside its value: in "a=1%262&b", "a" gives "1&2", "b" gives
// an empty string and "c" gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Without '=' eq is npos, and substr(0, npos) takes the whole pair as the key.
        if (percent_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        }
        // Ends the walk at the last pair. npos + 1 wraps to 0, so without this break remove_prefix
        // would remove nothing and the loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The keys come from fixed labels numbered 0 to 7, so a test sees the same eight accounts in every
// run.
std::vector<solana::Pubkey> default_tip_accounts() {
    std::vector<solana::Pubkey> accounts;
    for (int i = 0; i < 8; ++i) accounts.push_back(label_key(fmt::format("fake network tip account {}", i)));
    return accounts;
}

// The pointer refers into `params` and lives no longer than it. Null when params is not an array
// (a call without params holds JSON null) or is too short.
const json* param(const json& params, std::size_t index) {
    if (!params.is_array() || params.size() <= index) return nullptr;
    return &params[index];
}

// A missing parameter and one that is not a string both give "", which the caller cannot tell from
// an empty string that was sent.
std::string text_param(const json& params, std::size_t index) {
    const json* value = param(params, index);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A member of the config object at params[index]; null when absent.
json config_member(const json& params, std::size_t index, std::string_view key) {
    // The member is returned as a copy, so unlike param() the result does not depend on the
    // lifetime of `params`. A member explicitly set to null looks the same as an absent one.
    const json* config = param(params, index);
    if (config == nullptr || !config->is_object()) return nullptr;
    auto it = config->find(key);
    return it == config->end() ? json(nullptr) : *it;
}

// Only a JSON true counts; the string "true" and the number 1 give false.
bool flag(const json& params, std::size_t config_index, std::string_view key) {
    const json value = config_member(params, config_index, key);
    return value.is_boolean() && value.get<bool>();
}

FakeReply json_reply(const json& body, int status) { return FakeReply::json(body.dump(), status); }

}  // namespace detail

// ---- acts --------------------------------------------------------------------------------------

Act Act::own_answer() { return Act{}; }

// render() makes the payload the result of a JSON-RPC reply, or the whole body for a service that
// is routed by path.
Act Act::result(json result) {
    Act act;
    act.kind = Kind::result;
    act.payload = std::move(result);
    return act;
}

// Differs from result() only for the JSON-RPC services, where render() passes the payload to
// rpc_value() instead of rpc_result(). For the others both give the payload as the body.
Act Act::value(json value) {
    Act act;
    act.kind = Kind::value;
    act.payload = std::move(value);
    return act;
}

// render() builds this as a JSON-RPC error for every service, including those routed by path.
Act Act::rpc_error(int code, std::string message) {
    Act act;
    act.kind = Kind::rpc_error;
    act.error_code = code;
    act.error_message = std::move(message);
    return act;
}

// Sent as given, with no JSON-RPC envelope added. A delay set on the reply itself is kept, and the
// act's delay is added to it.
Act Act::reply(FakeReply reply) {
    Act act;
    act.kind = Kind::reply;
    act.raw = std::move(reply);
    return act;
}

// The body decides the content type: text that parses as JSON goes out through FakeReply::json,
// anything else as text. An empty body does not parse, so it goes out as text.
Act Act::status(int http_status, std::string body) {
    const bool is_json = !json::parse(body, nullptr, false).is_discarded();
    return reply(is_json ? FakeReply::json(std::move(body), http_status) : FakeReply::text(http_status, std::move(body)));
}

Act Act::garbage(std::string body) { return reply(FakeReply::text(200, std::move(body))); }

Act Act::never_answer() { return reply(FakeReply::never_answer()); }

Act Act::drop_connection() { return reply(FakeReply::drop_connection()); }

// `decide` gets the recorded call and returns the act to use. answer() runs it without the network
// mutex, so it may call the FakeNetwork API.
Act Act::decided_by(std::function<Act(const Call&)> decide) {
    Act act;
    act.kind = Kind::decide;
    act.decide_act = std::move(decide);
    return act;
}

// Sets the wait, replacing an earlier one instead of adding to it. The returned reference points
// at the temporary itself, so it has to be consumed in the same expression, as in
// script("getSlot", Act::result(1).after(wait)).
Act&& Act::after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
}

std::vector<Act> times(std::size_t count, const Act& act) { return std::vector<Act>(count, act); }

// These names also form the keys of call_counts(), such as "rpc sendTransaction", so changing one
// changes what tests have to look up.
std::string_view to_string(Service service) {
    switch (service) {
        case Service::signature: return "signature service";
        case Service::rpc: return "rpc";
        case Service::jito: return "jito";
        case Service::aggregator: return "aggregator";
        case Service::tip_floor: return "tip floor";
    }
    return "service";
}

// Matches only a string parameter with exactly this text; a missing parameter or a number never
// matches. The text is moved into the closure, so the filter can outlive the caller's string.
CallFilter param_is(std::size_t index, std::string text) {
    return [index, text = std::move(text)](const Call& call) {
        const json* value = param(call.params, index);
        return value != nullptr && value->is_string() && value->get<std::string>() == text;
    };
}

// Compares decoded values, so `value` is given unescaped. An absent key yields nullopt, which
// equals no string, not even an empty one.
CallFilter query_has(std::string key, std::string value) {
    return [key = std::move(key), value = std::move(value)](const Call& call) {
        return query_value(call.request.query, key) == value;
    };
}

// ---- one endpoint ------------------------------------------------------------------------------

Call FakeEndpoint::Impl::make_call(const RecordedRequest& request) const {
    Call call;
    call.service = service;
    call.endpoint = index;
    call.request = request;
    call.id = nullptr;
    call.params = nullptr;
    // Calls to these services keep a null id, null params and no transactions; the request itself
    // holds everything else.
    if (!serves_json_rpc(service)) {
        call.route = request.path;
        return call;
    }
    // Parsing with exceptions off turns a malformed body into a discarded value, which the next
    // line handles.
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return call;  // route "": not JSON-RPC
    call.id = body.value("id", json(nullptr));
    call.params = body.value("params", json(nullptr));
    const auto method = body.find("method");
    // A missing or non-string method leaves the route empty, which own_answer() turns into a parse
    // error.
    if (method != body.end() && method->is_string()) call.route = method->get<std::string>();
    // Decoding happens here, before answer() takes the network mutex for the call.
    if (auto carried = carried_transactions(call.route, call.params)) {
        for (auto& text : carried->first) call.transactions.push_back(network.receive(std::move(text), carried->second));
    }
    return call;
}

// Checks and strips the path key, then records and answers the call. A request under a wrong key
// is refused before make_call(), so it appears neither in calls() nor in call_counts().
FakeReply FakeEndpoint::Impl::handle(const RecordedRequest& received) {
    if (!path_key.empty()) {
        // Like a provider, the fake answers only under its key and routes on the path after it.
        const std::string prefix = "/" + path_key;
        // The slash is part of the test so that with the key "abc" the path "/abcd" is refused,
        // while "/abc" and "/abc/v1" pass.
        if (received.path != prefix && !received.path.starts_with(prefix + "/")) {
            return json_reply({{"error", "unknown API key"}}, 401);
        }
        RecordedRequest request = received;
        // With the key "abc", "/abc" becomes "/" and "/abc/quote" becomes "/quote". Only `path` is
        // rewritten; `target` still shows what was sent.
        request.path = request.path.size() == prefix.size() ? "/" : request.path.substr(prefix.size());
        return answer(make_call(request));
    }
    return answer(make_call(received));
}

// Counts and records the call, then picks an act and turns it into a reply. All of it runs under
// the network mutex except a test's own decision, so calls from several server threads are handled
// one at a time.
FakeReply FakeEndpoint::Impl::answer(Call call) {
    std::unique_lock lock(network.mutex);
    // Comes first so that the reply built below already reflects a rotation that was due.
    network.rotate_when_due();
    // Counted whether or not records are kept, so the counts also work in a long load run.
    ++network.call_counts[fmt::format("{} {}", to_string(service), call.route)];
    for (const auto& received : call.transactions) {
        if (received.transaction) network.received_signatures.insert(received.transaction->signatures.begin(),
                                                                     received.transaction->signatures.end());
    }
    // The record is made before the reply is chosen. A waiter in wait_for_calls() can therefore
    // wake before the client has its answer.
    if (network.keep_records) network.calls.push_back(call);
    network.changed.notify_all();
    // Taking the act under the lock keeps two simultaneous calls from using the same scripted
    // step.
    Act act = choose(call);
    std::chrono::milliseconds delay = act.delay;
    if (act.kind == Act::Kind::decide) {
        // A test's own decision may look at the fake: it runs unlocked.
        lock.unlock();
        act = act.decide_act(call);
        lock.lock();
        // The wait set on the deciding act and the one on the act it returned add up: 100 ms and
        // 50 ms give 150 ms.
        delay += act.delay;
    }
    FakeReply reply = act.kind == Act::Kind::own_answer ? own_answer(call) : render(act, call);
    // The delay is only handed to the HTTP server, which waits it out. Sleeping here would hold
    // the network mutex and stall every other endpoint.
    reply.delay += delay;
    return reply;
}

namespace {

// A script whose acts are used up no longer applies, so the call moves on to the next one. The
// filter runs last, only for a matching route, and while answer() holds the network mutex, unlike
// a decide act.
bool applies(const Script& script, const Call& call) {
    if (script.acts.empty() || (script.route != "*" && script.route != call.route)) return false;
    return !script.filter || script.filter(call);
}

}  // namespace

// Scripts are tried oldest first and each act is used once. Standing acts come next, newest first,
// so a test can override an earlier one; without a match the service gives its own answer. An
// earlier "*" script therefore takes calls before a later script for a specific route.
Act FakeEndpoint::Impl::choose(const Call& call) {
    for (auto& script : scripts) {
        if (!applies(script, call)) continue;
        Act act = std::move(script.acts.front());
        script.acts.pop_front();
        return act;
    }
    for (auto it = standing.rbegin(); it != standing.rend(); ++it) {
        // Copied, not removed: a standing act answers any number of calls.
        if (applies(*it, call)) return it->acts.front();
    }
    return Act::own_answer();
}

// Turns a chosen act into an HTTP reply. Acts of kind own_answer do not come here, since answer()
// passes them to own_answer(), which may change the network's state.
FakeReply FakeEndpoint::Impl::render(const Act& act, const Call& call) const {
    const bool rpc = serves_json_rpc(service);
    switch (act.kind) {
        case Act::Kind::result: return rpc ? rpc_result(call, act.payload) : json_reply(act.payload);
        case Act::Kind::value: return rpc ? rpc_value(call, act.payload) : json_reply(act.payload);
        case Act::Kind::rpc_error: return rpc_error(call, act.error_code, act.error_message);
        case Act::Kind::reply: return act.raw;
        case Act::Kind::own_answer:
        case Act::Kind::decide: break;
    }
    return act.raw;
}

FakeReply FakeEndpoint::Impl::own_answer(const Call& call) {
    switch (service) {
        case Service::signature: return answer_signature_service(call);
        case Service::aggregator: return answer_aggregator(call);
        case Service::tip_floor: return answer_tip_floor(call);
        case Service::rpc:
        case Service::jito: break;
    }
    // The route is empty when the body was not a JSON object or named no method.
    if (call.route.empty()) return rpc_error(call, kParseError, "Parse error");
    return service == Service::rpc ? answer_rpc(call) : answer_jito(call);
}

// ---- endpoint API --------------------------------------------------------------------------------

FakeEndpoint::FakeEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can only delete a complete type, and Impl is complete in this
// file.
FakeEndpoint::~FakeEndpoint() = default;

// Includes the path key when there is one, since handle() refuses requests that do not start with
// it.
std::string FakeEndpoint::url() const {
    return impl_->path_key.empty() ? impl_->server.url() : impl_->server.url() + "/" + impl_->path_key;
}
Service FakeEndpoint::service() const { return impl_->service; }
std::size_t FakeEndpoint::index() const { return impl_->index; }
FakeHttpServer& FakeEndpoint::server() { return impl_->server; }

// Each call queues a further script behind the existing ones, so a second script for a route
// starts once the first has run out. The lock is needed because server threads walk the same list
// in choose().
FakeEndpoint& FakeEndpoint::script(std::string route, std::vector<Act> acts, CallFilter filter) {
    std::lock_guard lock(impl_->network.mutex);
    impl_->scripts.push_back(Script{std::move(route), std::move(filter), std::deque<Act>(acts.begin(), acts.end())});
    return *this;
}

// Built with push_back so that the act is moved; a braced list would copy it.
FakeEndpoint& FakeEndpoint::script(std::string route, Act act, CallFilter filter) {
    std::vector<Act> acts;
    acts.push_back(std::move(act));
    return script(std::move(route), std::move(acts), std::move(filter));
}

// Adds to the earlier standing acts instead of replacing them: an older one still answers calls
// that the newer one's filter rejects.
FakeEndpoint& FakeEndpoint::set_standing(std::string route, Act act, CallFilter filter) {
    std::lock_guard lock(impl_->network.mutex);
    impl_->standing.push_back(Script{std::move(route), std::move(filter), std::deque<Act>{std::move(act)}});
    return *this;
}

std::vector<Call> FakeEndpoint::calls() const { return calls("*"); }

// All endpoints share one record list, so it is filtered by service and index. The result is a
// copy in order of recording, and is empty when records are not kept.
std::vector<Call> FakeEndpoint::calls(std::string_view route) const {
    std::lock_guard lock(impl_->network.mutex);
    std::vector<Call> out;
    for (const auto& call : impl_->network.calls) {
        if (call.service == impl_->service && call.endpoint == impl_->index && (route == "*" || call.route == route)) {
            out.push_back(call);
        }
    }
    return out;
}

// Counts the matching calls since the network started, not since this wait began, so it returns at
// once if enough were already recorded. With records off any count above zero runs into the
// time-out.
bool FakeEndpoint::wait_for_calls(std::string_view route, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->network.mutex);
    return impl_->network.changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(impl_->network.calls, [&](const Call& call) {
                   return call.service == impl_->service && call.endpoint == impl_->index &&
                          (route == "*" || call.route == route);
               })) >= count;
    });
}

// ---- network API ---------------------------------------------------------------------------------

FakeNetwork::FakeNetwork(FakeNetworkOptions options) : state_(std::make_shared<State>()) {
    state_->slot = state_->block_height + options.slot_gap;
    state_->jito_calls_per_second = options.jito_calls_per_second;
    state_->issue(options.first_blockhash);
    state_->default_units = options.default_units;
    state_->keep_records = options.keep_records;
    if (options.runtime) state_->runtime = LiteSvmRuntime::start();
    state_->rotation = options.blockhash_rotation;
    state_->refuse_carried_out = options.refuse_requests_carried_out;
    state_->clock = options.clock ? std::move(options.clock) : platform::MonotonicNow([] { return platform::MonotonicClock::now(); });
    // Read from the clock chosen just above, so that rotation is measured on one clock even when a
    // test supplies its own.
    state_->last_rotation = state_->clock();
    // Indexes start at 0 for each service, which is how find_endpoint() looks them up. Every
    // endpoint gets the same state, so a change made through one is seen by the others.
    const auto add = [this, &options](Service service, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            endpoints_.push_back(std::make_unique<FakeEndpoint>(std::make_unique<FakeEndpoint::Impl>(*state_, service, i, options.workers_per_endpoint,
                                                                                      options.path_key)));
        }
    };
    add(Service::signature, 1);
    // At least one endpoint is created even when the option is 0, so rpc(0) can always be found;
    // the same holds for jito(0) below.
    add(Service::rpc, std::max<std::size_t>(1, options.rpc_endpoints));
    add(Service::jito, std::max<std::size_t>(1, options.jito_engines));
    add(Service::aggregator, 1);
    add(Service::tip_floor, 1);
    // Each HTTP server keeps its own request list besides the network's calls, so both have to be
    // switched off to keep memory flat.
    for (auto& endpoint : endpoints_) endpoint->server().set_recording(options.keep_records);
}

// Stops the servers first, so no request is still using the state when the members are destroyed.
FakeNetwork::~FakeNetwork() { stop(); }

// Holds no network lock: stopping a server joins its thread, which could be waiting for that mutex
// in answer(). Calling this before the destructor is fine, since a server's stop() is idempotent.
void FakeNetwork::stop() {
    for (auto& endpoint : endpoints_) endpoint->server().stop();
}

namespace {

// Throws std::out_of_range for an index the network was not built with, such as rpc(2) when there
// are two rpc endpoints.
FakeEndpoint& find_endpoint(const std::vector<std::unique_ptr<FakeEndpoint>>& endpoints, Service service,
                            std::size_t index) {
    for (const auto& endpoint : endpoints) {
        if (endpoint->service() == service && endpoint->index() == index) return *endpoint;
    }
    throw std::out_of_range(fmt::format("the fake network has no {} endpoint {}", to_string(service), index));
}

}  // namespace

FakeEndpoint& FakeNetwork::signature_service() { return find_endpoint(endpoints_, Service::signature, 0); }
FakeEndpoint& FakeNetwork::rpc(std::size_t index) { return find_endpoint(endpoints_, Service::rpc, index); }
FakeEndpoint& FakeNetwork::jito(std::size_t index) { return find_endpoint(endpoints_, Service::jito, index); }
FakeEndpoint& FakeNetwork::aggregator() { return find_endpoint(endpoints_, Service::aggregator, 0); }
FakeEndpoint& FakeNetwork::tip_floor() { return find_endpoint(endpoints_, Service::tip_floor, 0); }

// Joins the service's URLs with commas and no spaces, in index order.
std::string FakeNetwork::url_list(Service service) const {
    std::string out;
    for (const auto& endpoint : endpoints_) {
        if (endpoint->service() != service) continue;
        if (!out.empty()) out += ',';
        out += endpoint->url();
    }
    return out;
}

void FakeNetwork::set_account(const solana::Pubkey& address, ChainAccount account) {
    // A live account holds at least the rent-exempt minimum for its data: the chain holds no other.
    account.lamports = std::max(account.lamports, rent_exempt_minimum(account.data.size()));
    std::lock_guard lock(state_->mutex);
    // Must come before the next line, which moves `account` away.
    state_->mirror(address, &account);
    state_->accounts.insert_or_assign(address, std::move(account));
}

void FakeNetwork::remove_account(const solana::Pubkey& address) {
    std::lock_guard lock(state_->mutex);
    // A null account tells the mirror to remove the address.
    state_->mirror(address, nullptr);
    state_->accounts.erase(address);
}

std::optional<ChainAccount> FakeNetwork::account(const solana::Pubkey& address) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->accounts.find(address);
    if (it == state_->accounts.end()) return std::nullopt;
    return it->second;
}

// Like the mint setters below, this goes through set_account(), which takes the lock and raises
// the lamports to the rent-exempt minimum. An account already at the address is replaced.
void FakeNetwork::set_lookup_table(const solana::Pubkey& address, const std::vector<solana::Pubkey>& addresses) {
    set_account(address, ChainAccount{solana::kAddressLookupTableProgramId, lookup_table_data(addresses)});
}

void FakeNetwork::set_mint(const solana::Pubkey& mint, std::uint8_t decimals) {
    set_account(mint, ChainAccount{solana::kTokenProgramId, token_mint_data(decimals)});
}

// The fee is in basis points, so 50 means 0.5 percent; nullopt is passed on as no fee.
void FakeNetwork::set_token_2022_mint(const solana::Pubkey& mint, std::uint8_t decimals,
                                      std::optional<std::uint16_t> transfer_fee_basis_points) {
    set_account(mint, ChainAccount{solana::kToken2022ProgramId, token_2022_mint_data(decimals, transfer_fee_basis_points)});
}

void FakeNetwork::set_merkle_root_epoch(std::uint64_t epoch) {
    set_account(merkle_root_state_address(),
                ChainAccount{onchain::halvora_bank::ID, merkle_root_state_data(epoch)});
}

solana::Hash FakeNetwork::issue_blockhash(std::optional<solana::Hash> blockhash) {
    std::lock_guard lock(state_->mutex);
    return state_->issue(blockhash);
}

solana::Hash FakeNetwork::current_blockhash() const {
    std::lock_guard lock(state_->mutex);
    return state_->current_blockhash;
}

// Moves every valid blockhash to the stale ones. The new one is issued after the clear, so it is
// not among those made stale.
void FakeNetwork::expire_blockhashes() {
    std::lock_guard lock(state_->mutex);
    state_->stale_blockhashes.insert(state_->valid_blockhashes.begin(), state_->valid_blockhashes.end());
    state_->valid_blockhashes.clear();
    state_->issue(std::nullopt);
}

// Undoes an expiry for this one blockhash and keeps it out of both sets at once. The current
// blockhash does not change.
void FakeNetwork::accept_blockhash(const solana::Hash& blockhash) {
    std::lock_guard lock(state_->mutex);
    state_->valid_blockhashes.insert(blockhash);
    state_->stale_blockhashes.erase(blockhash);
}

// Worked out from the block height at the time of the call, so it grows as the height does.
std::uint64_t FakeNetwork::last_valid_block_height() const {
    std::lock_guard lock(state_->mutex);
    return state_->block_height + kBlocksAhead;
}

std::uint64_t FakeNetwork::slot() const {
    std::lock_guard lock(state_->mutex);
    return state_->slot;
}

// Counts from the block height, not from the current slot: at height 1000 a gap of 50 gives slot
// 1050 whatever the gap was before.
void FakeNetwork::set_slot_gap(std::uint64_t gap) {
    std::lock_guard lock(state_->mutex);
    state_->slot = state_->block_height + gap;
}

void FakeNetwork::set_jito_calls_per_second(std::uint32_t calls) {
    std::lock_guard lock(state_->mutex);
    state_->jito_calls_per_second = calls;
    // Drops the state kept under the old limit, so earlier calls do not weigh on the new one. The
    // total in jito_rate_limited_calls() is not reset.
    state_->jito_buckets.clear();
}

std::size_t FakeNetwork::jito_rate_limited_calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->jito_rate_limited;
}

// The executions form a queue of their own behind this matcher, added after any scripts already
// there.
void FakeNetwork::script_execution(TransactionMatcher matcher, std::vector<Execution> executions) {
    std::lock_guard lock(state_->mutex);
    state_->execution_scripts.push_back(
        ExecutionScript{std::move(matcher), std::deque<Execution>(executions.begin(), executions.end())});
}

void FakeNetwork::set_execution(TransactionMatcher matcher, Execution execution) {
    std::lock_guard lock(state_->mutex);
    state_->execution_rules.push_back(ExecutionRule{std::move(matcher), std::move(execution)});
}

void FakeNetwork::set_default_units(std::uint64_t units) {
    std::lock_guard lock(state_->mutex);
    state_->default_units = units;
}

void FakeNetwork::set_pace(Pace pace) {
    std::lock_guard lock(state_->mutex);
    state_->pace = pace;
}

// Keyed by the pair of PDA and request type, so one PDA can have a different reply for each type.
// Setting the same pair again replaces its reply.
void FakeNetwork::set_signature_reply(std::string request_pda, std::string request_type, json reply) {
    std::lock_guard lock(state_->mutex);
    state_->signature_replies.insert_or_assign({std::move(request_pda), std::move(request_type)}, std::move(reply));
}

void FakeNetwork::set_merkle_root_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->merkle_root = std::move(reply);
}

void FakeNetwork::set_quote_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->quote = std::move(reply);
}

void FakeNetwork::set_swap_instructions_reply(json reply) {
    std::lock_guard lock(state_->mutex);
    state_->swap_instructions = std::move(reply);
}

void FakeNetwork::set_tip_accounts(std::vector<solana::Pubkey> accounts) {
    std::lock_guard lock(state_->mutex);
    state_->tip_accounts = std::move(accounts);
}

std::vector<solana::Pubkey> FakeNetwork::tip_accounts() const {
    std::lock_guard lock(state_->mutex);
    return state_->tip_accounts;
}

// Sums what the given transactions pay to any current tip account: 1000 and 500 lamports to two of
// them give 1500. tip_accounts() locks and returns a copy, so no lock is taken here.
std::uint64_t FakeNetwork::tipped_lamports(const std::vector<ReceivedTransaction>& transactions) const {
    std::uint64_t total = 0;
    for (const auto& account : tip_accounts()) {
        for (const auto& received : transactions) total += received.lamports_to(account);
    }
    return total;
}

void FakeNetwork::set_tip_floor(double landed75_sol) {
    std::lock_guard lock(state_->mutex);
    state_->tip_floor = landed75_sol;
}

void FakeNetwork::set_landing_listener(LandingListener listener) {
    std::lock_guard lock(state_->mutex);
    state_->landing_listener = std::move(listener);
}

// Keys have the form "<service> <route>", where the route is a method or a path.
std::map<std::string, std::size_t> FakeNetwork::call_counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->call_counts;
}

std::size_t FakeNetwork::received_signature_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->received_signatures.size();
}

std::vector<Call> FakeNetwork::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<Call> FakeNetwork::calls(Service service, std::string_view route) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Call> out;
    for (const auto& call : state_->calls) {
        if (call.service == service && (route == "*" || call.route == route)) out.push_back(call);
    }
    return out;
}

std::vector<SubmittedBundle> FakeNetwork::submitted_bundles() const {
    std::lock_guard lock(state_->mutex);
    return state_->submitted;
}

// One entry per recorded simulateBundle call, whatever reply it got. The transactions are moved
// out of the copy that calls() returned, so the records stay intact.
std::vector<std::vector<ReceivedTransaction>> FakeNetwork::simulated_bundles() const {
    std::vector<std::vector<ReceivedTransaction>> out;
    for (auto& call : calls(Service::rpc, "simulateBundle")) out.push_back(std::move(call.transactions));
    return out;
}

// Flattens the sendTransaction calls of all rpc endpoints in the order recorded. Having been sent
// does not mean landed, and those sent to a jito endpoint are not included.
std::vector<ReceivedTransaction> FakeNetwork::sent_transactions() const {
    std::vector<ReceivedTransaction> out;
    for (auto& call : calls(Service::rpc, "sendTransaction")) {
        for (auto& received : call.transactions) out.push_back(std::move(received));
    }
    return out;
}

std::vector<std::vector<ReceivedTransaction>> FakeNetwork::landed_bundles() const {
    std::lock_guard lock(state_->mutex);
    return state_->landed_bundles;
}

bool FakeNetwork::landed(std::string_view signature) const {
    std::lock_guard lock(state_->mutex);
    return state_->signatures.contains(std::string(signature));
}

// An account with no entry gives an empty list, not an error.
std::vector<std::string> FakeNetwork::carried_out(const solana::Pubkey& unique_account) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->carried_out.find(unique_account);
    if (it == state_->carried_out.end()) return {};
    return it->second;
}

}  // namespace fakes

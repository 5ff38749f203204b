/*
 * Generates a list of requests from a seed and recognises them again in the transactions that
 * land. The constructor fixes each entry's kind and address and builds the reverse index from
 * address to position; after that the world does not change, and request bodies are rebuilt from
 * an entry when asked for. Landed transactions are searched for known addresses, which yields
 * positions and signatures. The ledger functions turn a landing into a text line and read such
 * lines back as counts or signature sets, so writer and readers must agree on the spaces, commas
 * and line end.
 */
#include "tools/sandbox/world.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>

#include "platform/codec.hpp"

namespace sandbox {

namespace {

// Hashes a text such as "load world 7 request 0" into the 32 bytes of a key. `what` keeps the
// purposes apart, so request 3 and recipient 3 get different keys. Processes that must agree on a
// world need this exact text.
solana::Pubkey derived(std::uint64_t seed, std::string_view what, std::size_t index) {
    const auto text = fmt::format("load world {} {} {}", seed, what, index);
    return solana::Pubkey{platform::sha256(platform::as_bytes(text))};
}

// The reply type under which World::seed registers a signature reply. A sweep gives an empty text,
// which seed takes as no reply to register.
std::string_view signature_request_type(RequestType type) {
    switch (type) {
        case RequestType::Withdrawal: return "Withdrawal";
        case RequestType::Claim: return "RequestInvalidation";
        case RequestType::Swap: return "Swap";
        case RequestType::Sweep: break;
    }
    return "";
}

// The kinds in exact proportion to the weights (largest remainders get the rounding), then
// shuffled by the seed: the same world every time, with the kinds interleaved.
std::vector<RequestType> kinds(const WorldOptions& options) {
    // The order here settles ties between equal remainders. A count of 10 with weights 1, 1, 1, 0
    // gives three of each weighted kind and remainders of 1, and the tenth place goes to
    // Withdrawal as the first listed.
    const std::pair<RequestType, std::size_t> weights[] = {{RequestType::Withdrawal, options.mix.withdrawal},
                                                           {RequestType::Claim, options.mix.claim},
                                                           {RequestType::Sweep, options.mix.sweep},
                                                           {RequestType::Swap, options.mix.swap}};
    std::size_t total = 0;
    for (const auto& [type, weight] : weights) total += weight;
    std::vector<RequestType> out;
    // Without any weight the list is empty whatever the count, and the divisions by total below
    // are not reached.
    if (total == 0) return out;
    std::vector<std::pair<std::size_t, std::size_t>> remainders;  // remainder, weight index
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t share = options.count * weights[k].second;
        out.insert(out.end(), share / total, weights[k].first);
        remainders.emplace_back(share % total, k);
    }
    // The sort must be stable, or kinds with equal remainders could be rounded differently from
    // one library to another.
    std::stable_sort(remainders.begin(), remainders.end(), [](auto a, auto b) { return a.first > b.first; });
    // The remainders are each below total, so fewer places are open than there are nonzero
    // remainders. The index thus stays in range, and a kind of weight 0 is never added.
    for (std::size_t r = 0; out.size() < options.count; ++r) out.push_back(weights[remainders[r].second].first);
    // The standard fixes this engine's numbers but not how std::shuffle uses them, so processes
    // that must build the same world need the same standard library.
    std::mt19937_64 random(options.seed);
    std::shuffle(out.begin(), out.end(), random);
    return out;
}

}  // namespace

// "claim=2,swap=1" gives claim 2, swap 1 and 0 for the others. A repeated kind keeps its last
// weight. One trailing comma is accepted because the remaining text is then empty, but an empty
// item before a comma is an error.
platform::Result<Mix> parse_mix(std::string_view text) {
    // The zeros are spelled out because a default Mix gives withdrawal a weight of 1.
    Mix mix{0, 0, 0, 0};
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return platform::fail_internal(fmt::format("A mix item is KIND=WEIGHT, not \"{}\"", item));
        const auto name = item.substr(0, eq);
        const auto number = item.substr(eq + 1);
        std::size_t weight = 0;
        // Reading into an unsigned type refuses a minus sign; an empty or too large number is an
        // error too.
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), weight);
        if (error != std::errc{} || end != number.data() + number.size()) {
            return platform::fail_internal(fmt::format("The weight of {} is not a whole number", name));
        }
        if (name == "withdrawal") mix.withdrawal = weight;
        else if (name == "claim") mix.claim = weight;
        else if (name == "sweep") mix.sweep = weight;
        else if (name == "swap") mix.swap = weight;
        else return platform::fail_internal(fmt::format("Unknown request kind \"{}\" in the mix", name));
    }
    // Also catches an empty text, for which the loop never runs.
    if (mix.withdrawal + mix.claim + mix.sweep + mix.swap == 0) return platform::fail_internal("The mix has no weight");
    return mix;
}

// An address depends on the seed and the position only, so changing the mix changes which kind
// sits at a position but not its address.
World::World(const WorldOptions& options) : seed_(options.seed) {
    const auto types = kinds(options);
    entries_.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        entries_.push_back(WorldEntry{types[i], derived(seed_, "request", i)});
        by_address_.emplace(entries_.back().address, i);
    }
}

// Nothing is stored, so the same index and time give the same inputs to make_request. An index
// past the end throws std::out_of_range from at().
ScenarioRequest World::request(std::size_t index, std::int64_t now_ms) const {
    const WorldEntry& e = entries_.at(index);
    // Milliseconds become seconds before the day is added: 1700000000000 gives 1700086400.
    const std::int64_t tomorrow_s = now_ms / 1000 + 24 * 3600;
    const Expectation lands{.endings = {Ending::landed}, .deliveries = 1, .completions = std::nullopt};
    const auto label = fmt::format("{}-{}", seed_, index);
    switch (e.type) {
        case RequestType::Withdrawal:
            return make_request(label, e.type, e.address, withdrawal_account(derived(seed_, "recipient", index), tomorrow_s),
                                now_ms, lands);
        case RequestType::Claim: return make_request(label, e.type, e.address, claimed_account(tomorrow_s), now_ms, lands);
        case RequestType::Swap: return make_request(label, e.type, e.address, swap_account(tomorrow_s), now_ms, lands);
        case RequestType::Sweep:
            // The entry's address is passed a second time as the deposit address, which lets
            // index_of find a sweep by the same key as its request.
            return make_request(label, e.type, e.address, deposit_account(), now_ms, lands, e.address);
    }
    return {};
}

std::optional<std::size_t> World::index_of(const solana::Pubkey& address) const {
    const auto it = by_address_.find(address);
    if (it == by_address_.end()) return std::nullopt;
    return it->second;
}

// Collects the named requests and all signatures over the whole landing first, then gives every
// named request the full list. A signature is thus kept even when its own transaction names no
// request. The set holds a request once, however often it is named.
std::map<std::size_t, std::vector<std::string>> World::landings(
    const std::vector<fakes::ReceivedTransaction>& transactions) const {
    std::set<std::size_t> named;
    std::vector<std::string> signatures;
    for (const auto& transaction : transactions) {
        signatures.push_back(transaction.signature());
        for (const auto& key : transaction.account_keys) {
            if (auto index = index_of(key)) named.insert(*index);
        }
        // Most instructions name the request account in their data (or only through an
        // address derived from it), not among their accounts.
        for (const auto& instruction : transaction.instructions) {
            const auto& data = instruction.data;
            // The address can start at any byte, so every 32-byte window is tried: 40 bytes of
            // data give offsets 0 to 8. Adding to `at`, and not subtracting from the size, keeps
            // data shorter than 32 bytes from wrapping around.
            for (std::size_t at = 0; at + 32 <= data.size(); ++at) {
                solana::Pubkey key;
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), 32, key.bytes.begin());
                if (auto index = index_of(key)) named.insert(*index);
            }
        }
    }
    std::map<std::size_t, std::vector<std::string>> found;
    for (const auto index : named) found[index] = signatures;
    return found;
}

// The positions come out in ascending order, as the map is ordered by them.
std::vector<std::size_t> World::landed_requests(const std::vector<fakes::ReceivedTransaction>& transactions) const {
    std::vector<std::size_t> found;
    for (const auto& [index, signatures] : landings(transactions)) found.push_back(index);
    return found;
}

// One reply built from kEpoch serves every request; it is registered under the address and the
// type, so each kind that needs a signature has its own entry.
void World::seed(fakes::FakeNetwork& network) const {
    seed_shared_state(network);
    network.set_pace(kWorldPace);
    const auto reply = fakes::signature_reply(kEpoch);
    for (const auto& e : entries_) {
        const auto type = signature_request_type(e.type);
        if (!type.empty()) network.set_signature_reply(e.address.to_base58(), std::string(type), reply);
    }
}

// The closing line end marks the line as complete, and the readers ignore a line without it. The
// kind's text must contain no space, or the signatures would no longer be the third field.
std::string ledger_line(const WorldEntry& entry, const std::vector<std::string>& signatures) {
    if (signatures.empty()) return fmt::format("{} {}\n", entry.address.to_base58(), kind_text(entry.type));
    return fmt::format("{} {} {}\n", entry.address.to_base58(), kind_text(entry.type), fmt::join(signatures, ","));
}

namespace {

// Calls `line` with each whole line of a ledger's text split at its spaces; a line cut short by
// a process that was killed mid-write names no request and is left out.
template <class OnLine>
void for_each_ledger_line(std::string_view text, OnLine line) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto whole = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        // The rest of the text is already empty here, so this ends the loop and drops the
        // unfinished line.
        if (newline == std::string_view::npos) continue;
        std::vector<std::string_view> fields;
        // Two spaces in a row make an empty field. The fields are views into `text`, so a callback
        // that keeps one must copy it.
        for (std::string_view rest = whole; !rest.empty();) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        }
        if (fields.size() >= 2) line(fields);
    }
}

}  // namespace

// Counts lines, not signatures: one line with three signatures is one landing, and two lines for
// an address are two.
std::map<std::string, std::size_t> read_ledger(std::string_view text) {
    std::map<std::string, std::size_t> counts;
    for_each_ledger_line(text, [&](const std::vector<std::string_view>& fields) { ++counts[std::string(fields[0])]; });
    return counts;
}

// Signatures from several lines of one address are merged into one set, so a repeated one is held
// once.
std::map<std::string, std::set<std::string>> read_ledger_signatures(std::string_view text) {
    std::map<std::string, std::set<std::string>> signatures;
    for_each_ledger_line(text, [&](const std::vector<std::string_view>& fields) {
        if (fields.size() < 3) return;
        auto& of_address = signatures[std::string(fields[0])];
        for (std::string_view rest = fields[2]; !rest.empty();) {
            const auto comma = rest.find(',');
            // A comma at the front means an empty piece, which is skipped: ",a,,b" gives a and b.
            if (comma != 0) of_address.emplace(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    });
    return signatures;
}

}  // namespace sandbox

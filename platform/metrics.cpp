/*
 * Collects measurements in atomics and renders them as Prometheus text. Callers get a family from
 * the registry once, then record into its series without touching the registry's mutex. A scrape
 * takes that mutex, walks the entries in order of addition and either visits each family's series
 * or calls a reading function. Entries stay until the registry is destroyed, so the family
 * references handed out remain valid as long as it lives.
 */
#include "platform/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace platform::metrics {

// Allocates one slot more than there are bounds, for values above the last. The bounds must
// already be ascending, because observe searches them by bisection.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Only one bucket is raised per value; summing waits until snapshot. With bounds 1 and 5, the
// value 1 lands in slot 0 (bounds are inclusive), 3 in slot 1 and 9 in slot 2.
void Histogram::observe(double value) {
    // The first bucket whose bound holds the value; past the last bound, +Inf.
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns separate bucket counts into running totals: slots 2, 1, 4 become 2, 3, 7, with a count of
// 7.
Histogram::Snapshot Histogram::snapshot() const {
    Snapshot out;
    out.cumulative.reserve(bounds_.size() + 1);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        out.cumulative.push_back(running);
    }
    // The count is the +Inf bucket, so that a scrape racing an observation stays consistent.
    out.count = running;
    // Read apart from the buckets, so during a concurrent observe the sum may differ from the
    // count by that observation.
    out.sum = sum_.load(std::memory_order_relaxed);
    return out;
}

// One metric as the registry stores it. The alternative held in series decides how it is written,
// while type only supplies the word on the TYPE line.
struct Registry::Entry {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::string> labels;
    std::vector<double> bounds;
    // Families sit behind pointers because their shared_mutex makes them immovable, and so that
    // references to them survive moves of the entry.
    std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>, std::unique_ptr<Family<Histogram>>,
                 std::function<double()>>
        series;
};

// Defined here, where Entry is complete, since destroying the vector of unique_ptr needs the full
// type.
Registry::Registry() = default;
Registry::~Registry() = default;

namespace {

std::string_view type_name(Type type) {
    switch (type) {
        case Type::counter: return "counter";
        case Type::gauge: return "gauge";
        case Type::histogram: return "histogram";
    }
    return "untyped";
}

// "{a="x",b="y"}" from the names and values, with `extra` (the histogram's le) last; empty without
// any label.
std::string label_set(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
    if (names.empty() && extra_name.empty()) return {};
    std::string out = "{";
    // Names and values pair up by position, stopping at the shorter list. Name kind with value x
    // and an extra le of 0.5 gives {kind="x",le="0.5"}.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += fmt::format("{}=\"{}\"", names[i], escape_label_value(values[i]));
    }
    if (!extra_name.empty()) {
        if (!names.empty()) out += ',';
        // The extra value is written unescaped, so callers must pass text without quotes,
        // backslashes or line breaks, as the number texts used for le are.
        out += fmt::format("{}=\"{}\"", extra_name, extra_value);
    }
    out += '}';
    return out;
}

void write_sample(std::string& out, std::string_view name, const std::string& labels, double value) {
    out += name;
    out += labels;
    out += ' ';
    out += format_value(value);
    out += '\n';
}

// The bounds must be those the histogram was built with, since they index its cumulative counts;
// the extra round writes the +Inf bucket.
void write_histogram(std::string& out, const std::string& name, const std::vector<std::string>& names,
                     const std::vector<double>& bounds, const std::vector<std::string>& values,
                     const Histogram& histogram) {
    const auto snapshot = histogram.snapshot();
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        const std::string le = i < bounds.size() ? format_value(bounds[i]) : "+Inf";
        write_sample(out, name + "_bucket", label_set(names, values, "le", le),
                     static_cast<double>(snapshot.cumulative[i]));
    }
    write_sample(out, name + "_sum", label_set(names, values), snapshot.sum);
    write_sample(out, name + "_count", label_set(names, values), static_cast<double>(snapshot.count));
}

}  // namespace

// A linear scan for an exact name. The caller must hold mutex_, as for add.
Registry::Entry* Registry::find(const std::string& name) const {
    for (const auto& entry : entries_) {
        if (entry->name == name) return entry.get();
    }
    return nullptr;
}

Registry::Entry& Registry::add(std::unique_ptr<Entry> entry) {
    entries_.push_back(std::move(entry));
    return *entries_.back();
}

Family<Counter>& Registry::counter(std::string name, std::string help, std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    // A repeated name ignores the new help and labels. If the name belongs to another kind, or to
    // a reading function, std::get throws std::bad_variant_access.
    if (auto* found = find(name)) return *std::get<std::unique_ptr<Family<Counter>>>(found->series);
    auto family = std::make_unique<Family<Counter>>([] { return std::make_unique<Counter>(); });
    // The reference is taken before the pointer moves into the entry; the family itself stays
    // where it is on the heap.
    auto& made = *family;
    add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), Type::counter, std::move(labels), {}, std::move(family)}));
    return made;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    if (auto* found = find(name)) return *std::get<std::unique_ptr<Family<Gauge>>>(found->series);
    auto family = std::make_unique<Family<Gauge>>([] { return std::make_unique<Gauge>(); });
    auto& made = *family;
    add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), Type::gauge, std::move(labels), {}, std::move(family)}));
    return made;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, std::vector<double> bounds,
                                       std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    if (auto* found = find(name)) return *std::get<std::unique_ptr<Family<Histogram>>>(found->series);
    // Sorting comes before both copies are made, so the series and the entry's le labels share one
    // ascending order.
    std::sort(bounds.begin(), bounds.end());
    // Captures its own copy, because the entry takes over bounds below while this factory runs
    // later, whenever a new label set is first used.
    auto family = std::make_unique<Family<Histogram>>([bounds] { return std::make_unique<Histogram>(bounds); });
    auto& made = *family;
    add(std::make_unique<Entry>(
        Entry{std::move(name), std::move(help), Type::histogram, std::move(labels), std::move(bounds), std::move(family)}));
    return made;
}

void Registry::gauge_reading(std::string name, std::string help, std::function<double()> read) {
    std::lock_guard lock(mutex_);
    // The first reading function stays; a later one under the same name is dropped without an
    // error.
    if (find(name) != nullptr) return;
    add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), Type::gauge, {}, {}, std::move(read)}));
}

void Registry::counter_reading(std::string name, std::string help, std::function<double()> read) {
    std::lock_guard lock(mutex_);
    if (find(name) != nullptr) return;
    add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), Type::counter, {}, {}, std::move(read)}));
}

// The mutex is held throughout, reading functions included, so those must not call back into this
// registry: the mutex is not recursive. A family with no series yet still gets its HELP and TYPE
// lines.
std::string Registry::exposition() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& entry : entries_) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", entry->name, escape_help(entry->help), entry->name,
                           type_name(entry->type));
        const auto& names = entry->labels;
        std::visit(
            [&](const auto& series) {
                using T = std::decay_t<decltype(series)>;
                // The branches are chosen at compile time because the alternatives share no
                // interface; the last one serves counters and gauges, which both offer value().
                if constexpr (std::is_same_v<T, std::function<double()>>) {
                    write_sample(out, entry->name, {}, series());
                } else if constexpr (std::is_same_v<T, std::unique_ptr<Family<Histogram>>>) {
                    series->for_each([&](const std::vector<std::string>& values, const Histogram& h) {
                        write_histogram(out, entry->name, names, entry->bounds, values, h);
                    });
                } else {
                    series->for_each([&](const std::vector<std::string>& values, const auto& s) {
                        write_sample(out, entry->name, label_set(names, values), s.value());
                    });
                }
            },
            entry->series);
    }
    return out;
}

Registry& process_registry() {
    // Built on the first call, which the language makes safe across threads.
    static Registry registry;
    return registry;
}

namespace {

// Backslash and line end escaped, and the double quote too where `quote` (label values).
std::string escape(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A single pass over the input, so backslashes added here are not escaped again: a"b
        // becomes a\"b as a label value and stays unchanged as help.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string escape_help(std::string_view text) { return escape(text, false); }

std::string escape_label_value(std::string_view text) { return escape(text, true); }

std::string format_value(double value) {
    // Non-finite values are handled first because fmt would spell them "nan" and "inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers up to 2^53 are exact in a double: written without a fraction or exponent.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // The range check above keeps this cast from overflowing. 3.0 is written as 3, while 0.25
        // goes to the general format below.
        return fmt::format("{}", static_cast<std::int64_t>(value));
    }
    return fmt::format("{}", value);
}

}  // namespace platform::metrics

#pragma once

// The service's time series: counters, gauges and histograms kept in a registry and written out in
// the Prometheus text format (version 0.0.4). Recording is a few atomic operations; a labelled
// series is found under a shared lock, so the hot paths never wait on one another. Label values
// come from closed sets chosen by the code (a kind, a result, a service name), never from outside
// input, which keeps the number of series bounded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

class Counter {
public:
    void add(double amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Gauge {
public:
    void set(double value) { value_.store(value, std::memory_order_relaxed); }
    void add(double amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Histogram {
public:
    // `bounds`: the upper bounds of the buckets, ascending; the +Inf bucket is implied.
    explicit Histogram(std::span<const double> bounds);
    void observe(double value);

    struct Snapshot {
        std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
        double sum = 0;
        std::uint64_t count = 0;
    };
    Snapshot snapshot() const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative; last is +Inf
    std::atomic<double> sum_{0};
    std::atomic<std::uint64_t> count_{0};
};

enum class Type { counter, gauge, histogram };

// One metric name with its help text, label names and a series per set of label values.
template <class Series>
class Family {
public:
    // The series of `values`, one per label name in order; made at its first use.
    Series& with(std::initializer_list<std::string_view> values) {
        std::vector<std::string> key(values.begin(), values.end());
        {
            std::shared_lock lock(mutex_);
            if (const auto found = series_.find(key); found != series_.end()) return *found->second;
        }
        std::unique_lock lock(mutex_);
        auto& slot = series_[std::move(key)];
        if (!slot) slot = make_();
        return *slot;
    }
    // The one series of a family without labels.
    Series& get() { return with({}); }

    // Every series, ordered by its label values.
    void for_each(const std::function<void(const std::vector<std::string>&, const Series&)>& visit) const {
        std::shared_lock lock(mutex_);
        for (const auto& [values, series] : series_) visit(values, *series);
    }

    explicit Family(std::function<std::unique_ptr<Series>()> make) : make_(std::move(make)) {}

private:
    std::function<std::unique_ptr<Series>()> make_;
    mutable std::shared_mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Each adds a family; a name given twice returns the family made first.
    Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labels = {});
    Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labels = {});
    Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                                 std::vector<std::string> labels = {});
    // A gauge without labels whose value is read when the registry is written out.
    void gauge_reading(std::string name, std::string help, std::function<double()> read);
    // The same for a counter kept elsewhere (the process's CPU seconds).
    void counter_reading(std::string name, std::string help, std::function<double()> read);

    // Every family in the order it was added: "# HELP", "# TYPE", then its series.
    std::string exposition() const;

private:
    struct Entry;
    Entry* find(const std::string& name) const;
    Entry& add(std::unique_ptr<Entry> entry);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The registry of this process, which the service's parts record into and /metrics writes out.
Registry& process_registry();

// Texts as the format wants them: a HELP text escapes '\' and line breaks; a label value also '"'.
std::string escape_help(std::string_view text);
std::string escape_label_value(std::string_view text);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string format_value(double value);

// The content type of the exposition.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics

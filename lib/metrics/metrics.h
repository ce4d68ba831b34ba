// Metrics: counters, gauges and histograms with labels, rendered in the
// Prometheus text exposition format (version 0.0.4).
//
// Recording is lock-free: a Counter, Gauge or Histogram is a handful of
// atomics, and callers keep a reference to the child they update (children
// never move once made). Making a child of a labelled family (With) takes the
// family's lock, so do it once, at wiring time, not per event. A scrape
// (Registry::Expose) reads the atomics without stopping writers: a histogram's
// buckets and count always agree, its sum may trail by an observation.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Upper bounds in seconds from 5 ms to 60 s.
const std::vector<double>& DurationBuckets();

class Histogram {
 public:
  // bounds: increasing upper bounds; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its label names; children per label values.
template <class T>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<T>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The child for these label values (one per label name), made on first use.
  T& With(const std::vector<std::string>& values = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<T>& slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
  }

  const std::vector<std::string>& label_names() const { return label_names_; }

  // Calls f(values, child) for each child in label order, under the lock.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [values, child] : children_) f(values, *child);
  }

 private:
  const std::vector<std::string> label_names_;
  const std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;  // guarded by mu_
};

// Appends samples in exposition format (HELP and TYPE lines included).
using Collector = std::function<void(std::string& out)>;

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels = {},
                                  std::vector<double> bounds = DurationBuckets());
  void AddCollector(Collector c);

  // Every metric in registration order.
  std::string Expose() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    Type type;
    std::shared_ptr<void> family;
    Collector collector;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Exposition helpers, also for collectors.
// A sample value: shortest round-trip form; NaN, +Inf, -Inf.
std::string FormatValue(double v);
// "# HELP name help\n# TYPE name type\n" with help escaped.
void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type);
// name{l1="v1",...} value\n with label values escaped.
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, std::string_view value);

// The content type of Expose()'s text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quillon::metrics

/*
 * Implements the metric types and their Prometheus text rendering. A Histogram counts each
 * observation in one non-cumulative atomic bucket and adds it to an atomic sum; Read turns those
 * counts into cumulative ones. The Registry keeps each family type-erased in a shared_ptr<void>
 * beside its Type, and Expose casts it back by that Type, writing a HELP/TYPE header and then one
 * sample line per child in registration order. Collectors write their own text in their place in
 * that order. Expose holds the registry's mutex throughout, and each family's ForEach takes that
 * family's own lock.
 */
#include "lib/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillon::metrics {

const std::vector<double>& DurationBuckets() {
  // Built once, on the first call, and shared by every caller.
  static const std::vector<double> buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // lower_bound picks the first bound >= v, so a value equal to a bound counts in that bucket;
  // e.g. bounds {1, 2.5}: 1 goes to 0, 2 to 1, 3 to 2 (+Inf).
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Atomic fetch_add on a double needs C++20.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  // The count is the sum of the buckets read, so the two always agree.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    // E.g. raw counts {2, 1, 0} give cumulative {2, 3, 3} and count 3.
    s.cumulative[i] = running;
  }
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars with no format gives the shortest form that reads back to the same double, e.g. 0.25
  // gives "0.25".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

namespace {

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the enumerators.
  return "untyped";
}

// Label values (quote true) also escape double quotes; HELP text escapes only backslash and
// newline.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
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
}

void ExposeHistogram(std::string& out, const std::string& name, const Family<Histogram>& family) {
  const std::string bucket = name + "_bucket";
  const std::string sum = name + "_sum";
  const std::string count = name + "_count";
  // Bucket lines carry the family's labels plus a trailing "le", whose value slot each bucket
  // overwrites; e.g. bounds {0.1, 1} give le="0.1", le="1", le="+Inf".
  std::vector<std::string> bucket_labels = family.label_names();
  bucket_labels.push_back("le");
  family.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    const Histogram::Snapshot s = h.Read();
    std::vector<std::string> bucket_values = values;
    bucket_values.emplace_back();
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      bucket_values.back() = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
      AppendSample(out, bucket, bucket_labels, bucket_values, std::to_string(s.cumulative[i]));
    }
    AppendSample(out, sum, family.label_names(), values, FormatValue(s.sum));
    AppendSample(out, count, family.label_names(), values, std::to_string(s.count));
  });
}

}  // namespace

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out.append("# HELP ").append(name).append(" ");
  AppendEscaped(out, help, false);
  out.append("\n# TYPE ").append(name).append(" ").append(TypeName(type)).append("\n");
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, std::string_view value) {
  out.append(name);
  if (!label_names.empty()) {
    out += '{';
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out += ',';
      out.append(label_names[i]).append("=\"");
      // A missing value is written as an empty string; values beyond the label names are ignored.
      if (i < label_values.size()) AppendEscaped(out, label_values[i], true);
      out += '"';
    }
    out += '}';
  }
  out.append(" ").append(value).append("\n");
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  // Built before taking the lock; the registry's shared_ptr keeps the family, and so the returned
  // reference, alive as long as the registry.
  auto family = std::make_shared<Family<Counter>>(std::move(labels), [] { return std::make_unique<Counter>(); });
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({std::move(name), std::move(help), Type::kCounter, family, nullptr});
  return *family;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  auto family = std::make_shared<Family<Gauge>>(std::move(labels), [] { return std::make_unique<Gauge>(); });
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({std::move(name), std::move(help), Type::kGauge, family, nullptr});
  return *family;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  auto family =
      std::make_shared<Family<Histogram>>(std::move(labels), [bounds] { return std::make_unique<Histogram>(bounds); });
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({std::move(name), std::move(help), Type::kHistogram, family, nullptr});
  return *family;
}

void Registry::AddCollector(Collector c) {
  std::lock_guard<std::mutex> lock(mu_);
  // The type is a placeholder; Expose checks the collector first and never reads it.
  entries_.push_back({{}, {}, Type::kGauge, nullptr, std::move(c)});
}

std::string Registry::Expose() const {
  std::string out;
  // Held across every collector and ForEach call, so a collector must not call back into this
  // registry, or it would lock mu_ again on the same thread.
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.collector) {
      e.collector(out);
      continue;
    }
    AppendHeader(out, e.name, e.help, e.type);
    switch (e.type) {
      case Type::kCounter: {
        // The cast matches because each Add* method stores its family together with its own Type.
        const auto& family = *static_cast<const Family<Counter>*>(e.family.get());
        family.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
          AppendSample(out, e.name, family.label_names(), values, std::to_string(c.Value()));
        });
        break;
      }
      case Type::kGauge: {
        const auto& family = *static_cast<const Family<Gauge>*>(e.family.get());
        family.ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
          AppendSample(out, e.name, family.label_names(), values, FormatValue(g.Value()));
        });
        break;
      }
      case Type::kHistogram:
        ExposeHistogram(out, e.name, *static_cast<const Family<Histogram>*>(e.family.get()));
        break;
    }
  }
  return out;
}

}  // namespace quillon::metrics

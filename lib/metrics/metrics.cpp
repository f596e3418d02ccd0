/*
 * Records observations into histogram buckets, finds or creates named series, and writes them all
 * out as Prometheus text. A caller's name and labels go through the registry's lookup, which takes
 * a lock; the counter, gauge or histogram it gets back is then updated with atomics and no lock.
 * The rendered label text serves both as the key of a series within its family and as the label
 * part of its output lines. Writing out walks the same maps under the shared lock, so values may
 * still move while it runs.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace metrics {

namespace {

// A label value with '\', '"' and newlines escaped.
void appendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// {a="x",b="y"}, with `extra` (le="...") last; "" without labels.
std::string labelText(const Labels& labels, std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return {};
  std::string out = "{";
  bool first = true;
  auto one = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    appendEscaped(out, v);
    out += '"';
  };
  for (const auto& [k, v] : labels) one(k, v);
  if (!extraName.empty()) one(extraName, extraValue);
  out += '}';
  return out;
}

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// HELP text with '\' and newlines escaped.
std::string helpText(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // The binary search in observe needs ascending bounds, so callers may pass them in any order.
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, which makes bounds inclusive. With latencyBounds,
  // 0.01 gives index 1 and 0.03 gives index 3; 11 is past every bound and gives 11, the extra +Inf
  // slot.
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Histogram::cumulative(size_t i) const {
  uint64_t n = 0;
  for (size_t b = 0; b <= i && b <= bounds_.size(); ++b) n += buckets_[b].load(std::memory_order_relaxed);
  return n;
}

const std::vector<double>& latencyBounds() {
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

Registry& Registry::global() {
  static Registry r;
  return r;
}

// Tries the shared lock first, since most useful calls find an existing series. The reference
// outlives the lock because map nodes stay put when others are inserted.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type, const Labels& labels,
                                   const std::vector<double>* bounds) {
  // Labels are keyed in the order given, so the same pairs in another order make a separate
  // series.
  const std::string key = labelText(labels);
  {
    std::shared_lock lock(mu_);
    auto f = families_.find(name);
    if (f != families_.end()) {
      if (f->second.type != type) std::abort();
      if (auto s = f->second.series.find(key); s != f->second.series.end()) return s->second;
    }
  }
  std::unique_lock lock(mu_);
  // Looks again from the start: another thread may have added the family or the series between the
  // two locks.
  auto f = families_.find(name);
  if (f == families_.end()) f = families_.emplace(std::string(name), Family{type, std::string(help), {}}).first;
  if (f->second.type != type) std::abort();
  auto [s, added] = f->second.series.try_emplace(key);
  if (added) {
    s->second.labels = labels;
    if (type == Type::counter) s->second.counter = std::make_unique<Counter>();
    if (type == Type::gauge) s->second.gauge = std::make_unique<Gauge>();
    // Bounds count only at creation; a later call with different ones gets the existing histogram
    // unchanged. They are null for the other types.
    if (type == Type::histogram) s->second.histogram = std::make_unique<Histogram>(*bounds);
  }
  return s->second;
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  return *series(name, help, Type::counter, labels, nullptr).counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  return *series(name, help, Type::gauge, labels, nullptr).gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help, const Labels& labels,
                               const std::vector<double>& bounds) {
  return *series(name, help, Type::histogram, labels, &bounds).histogram;
}

std::string Registry::exposition() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (const auto& [name, family] : families_) {
    const char* type = family.type == Type::counter ? "counter" : family.type == Type::gauge ? "gauge" : "histogram";
    out += "# HELP " + name + " " + helpText(family.help) + "\n";
    out += "# TYPE " + name + " " + type + "\n";
    for (const auto& [key, s] : family.series) {
      if (s.counter) out += name + key + " " + std::to_string(s.counter->value()) + "\n";
      if (s.gauge) out += name + key + " " + std::to_string(s.gauge->value()) + "\n";
      if (!s.histogram) continue;
      const Histogram& h = *s.histogram;
      // One reading of the buckets; count is their total, so +Inf always
      // equals _count even while observations arrive.
      uint64_t total = 0;
      for (size_t i = 0; i <= h.bounds().size(); ++i) {
        total = h.cumulative(i);
        std::string le = i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf";
        // Rebuilt from the stored labels because le must go inside the braces, which the finished
        // key has already closed.
        out += name + "_bucket" + labelText(s.labels, "le", le) + " " + std::to_string(total) + "\n";
      }
      out += name + "_sum" + key + " " + number(h.sum()) + "\n";
      out += name + "_count" + key + " " + std::to_string(total) + "\n";
    }
  }
  return out;
}

}  // namespace metrics

// A bounded, thread-safe cache of shared values by string key: the least
// recently used values go once the entries' weights (roughly their bytes)
// pass the bound. An entry may also carry an expiry, after which it is a
// miss. Values are shared read-only, so a value handed out stays valid after
// it left the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace base {

// What a cache did, for the metrics.
struct CacheStats {
  std::string name;
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;
  size_t weight = 0;
};

template <class V>
class LruCache {
 public:
  explicit LruCache(size_t maxWeight, size_t maxEntries = 1 << 20) : maxWeight_(maxWeight), maxEntries_(maxEntries) {}

  using Clock = std::chrono::steady_clock;

  // The value under the key (made most recent), or null when there is none
  // or it expired.
  std::shared_ptr<const V> get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end() && it->second->until < Clock::now()) {
      weight_ -= it->second->weight;
      order_.erase(it->second);
      index_.erase(it);
      it = index_.end();
    }
    if (it == index_.end()) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    hits_.fetch_add(1, std::memory_order_relaxed);
    return it->second->value;
  }

  // Puts the value (replacing one under the key), to be a miss from `until`
  // on. A value heavier than the whole bound is not kept.
  void put(const std::string& key, std::shared_ptr<const V> value, size_t weight,
           Clock::time_point until = Clock::time_point::max()) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      weight_ -= it->second->weight;
      order_.erase(it->second);
      index_.erase(it);
    }
    if (weight > maxWeight_ || maxEntries_ == 0) return;
    order_.push_front(Node{key, std::move(value), weight, until});
    index_.emplace(key, order_.begin());
    weight_ += weight;
    while ((weight_ > maxWeight_ || index_.size() > maxEntries_) && !order_.empty()) {
      const Node& last = order_.back();
      weight_ -= last.weight;
      index_.erase(last.key);
      order_.pop_back();
    }
  }

  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      weight_ -= it->second->weight;
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  // Removes every entry whose key starts with `prefix`.
  void eraseWithPrefix(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->key.starts_with(prefix)) {
        weight_ -= it->weight;
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t weight() const {
    std::lock_guard lock(mu_);
    return weight_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }
  CacheStats stats(std::string name) const {
    std::lock_guard lock(mu_);
    return {std::move(name), hits(), misses(), index_.size(), weight_};
  }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    std::string key;
    std::shared_ptr<const V> value;
    size_t weight;
    Clock::time_point until;
  };
  const size_t maxWeight_;
  const size_t maxEntries_;
  mutable std::mutex mu_;
  std::list<Node> order_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
  size_t weight_ = 0;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace base

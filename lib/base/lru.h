// A bounded, thread-safe cache of shared values by string key: the least
// recently used values go once the entries' weights (roughly their bytes)
// pass the bound. An entry may also carry an expiry, after which it is a
// miss. Values are shared read-only, so a value handed out stays valid after
// it left the cache.
//
// Values with a period (a put with an expiry) are best read with lookup,
// which makes an expiry cost one load instead of one per caller: of the
// callers that find a key expired or missing, one loads it; the others are
// answered with the previous value while that load runs, or, when there is
// none to give, wait for it. The previous value is given out for at most
// one more period after it expired (so never more than twice its period
// after it was put) and only while another caller is loading it.
//
// A hit takes the lock shared: every request asks the same few entries
// several times (a repository's record five times a resolve), and one
// exclusive lock per hit made those threads queue on it (a tenth of a
// resolve's time at 32 clients on 15 cores). A hit moves its entry to the
// front only when the cache holds more than half its bounds and a quarter
// of the entries or more were put or moved there since it last was, so an
// entry asked often stays in the front quarter without ever taking the
// lock exclusively.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>

#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace base {

// A reader-writer lock that lets a waiting writer in before new readers.
// std::shared_mutex is glibc's default rwlock, which prefers readers: under
// a steady stream of hits a cache's put or stale-answer path waited for a
// moment with no reader at all (p99 of a resolve 3 to 10 ms instead of
// under 1).
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&rw_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// What a heap block for n bytes takes in memory (glibc: 8 bytes of header,
// in steps of 16, at least 32), for weights that count what a value holds
// rather than what it would take stored.
inline size_t heapBytes(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) / 16 * 16); }
// The heap a string holds beyond its own object (none while short enough
// to live inside it).
inline size_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? heapBytes(s.capacity() + 1) : 0;
}
// What an entry costs a cache besides its value: its key, list and index
// nodes.
inline size_t entryOverhead(const std::string& key) { return heapBytes(key) + 3 * 64; }

// What a cache did, for the metrics.
struct CacheStats {
  std::string name;
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;
  size_t weight = 0;
};

template <class V, class ClockT = std::chrono::steady_clock>
class LruCache {
  struct Flight;

 public:
  explicit LruCache(size_t maxWeight, size_t maxEntries = 1 << 20) : maxWeight_(maxWeight), maxEntries_(maxEntries) {}

  using Clock = ClockT;  // steady_clock but in tests

  // The value under the key (made most recent), or null when there is none
  // or it expired.
  std::shared_ptr<const V> get(const std::string& key) {
    const auto now = Clock::now();
    bool absent = false;
    if (auto hit = sharedHit(key, now, &absent)) return hit;
    if (absent) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    std::lock_guard lock(mu_);
    auto it = findLive(key, now);
    if (it == index_.end() || it->second->until < now) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    promote(it->second);
    countHit();
    return it->second->value;
  }

  // What lookup found. While it is held by the caller that is to load the
  // key, the other callers of lookup for that key do not load it too; it
  // ends (waking those waiting) when it goes, so put the loaded value
  // before letting it go.
  class Lookup {
   public:
    Lookup() = default;
    Lookup(Lookup&& o) noexcept { *this = std::move(o); }
    Lookup& operator=(Lookup&& o) noexcept {
      if (this != &o) {
        finish();
        cache_ = std::exchange(o.cache_, nullptr);
        key_ = std::move(o.key_);
        answer_ = std::move(o.answer_);
        previous_ = std::move(o.previous_);
        flight_ = std::move(o.flight_);
      }
      return *this;
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() { finish(); }

    // The value to answer with, fresh or the previous one while another
    // caller loads it; null when this caller is to load the key.
    const std::shared_ptr<const V>& answer() const { return answer_; }
    // When this caller is to load: the expired value it replaces, if any.
    const std::shared_ptr<const V>& previous() const { return previous_; }

   private:
    friend class LruCache;
    void finish() {
      if (cache_ && flight_) cache_->land(key_, flight_);
      cache_ = nullptr;
      flight_.reset();
    }
    LruCache* cache_ = nullptr;
    std::string key_;
    std::shared_ptr<const V> answer_;
    std::shared_ptr<const V> previous_;
    std::shared_ptr<Flight> flight_;
  };

  // The value under the key for a caller that loads it when answer() is
  // null (and then puts it): see the top of this file. Without
  // `waitForLoad`, a caller that finds no value at all loads it at once
  // (for keys whose loads often put nothing, such as answers that are not
  // kept when negative).
  Lookup lookup(const std::string& key, bool waitForLoad = true) {
    Lookup out;
    if (auto hit = sharedHit(key, Clock::now(), nullptr, true)) {
      out.answer_ = std::move(hit);
      return out;
    }
    std::unique_lock lock(mu_);
    bool waited = false;
    for (;;) {
      const auto now = Clock::now();
      auto it = findLive(key, now);
      std::shared_ptr<const V> stale;
      if (it != index_.end()) {
        if (it->second->until >= now) {
          promote(it->second);
          countHit();
          out.answer_ = it->second->value;
          return out;
        }
        stale = it->second->value;
      }
      auto flight = flights_.find(key);
      if (flight != flights_.end() && flight->second->leader != std::this_thread::get_id() && !waited) {
        if (stale) {
          countHit();
          out.answer_ = std::move(stale);
          return out;
        }
        if (!waitForLoad) {
          misses_.fetch_add(1, std::memory_order_relaxed);
          return out;
        }
        // Nothing to give: wait for that load, then look again once.
        auto f = flight->second;
        cv_.wait(lock, [&] { return f->landed; });
        waited = true;
        continue;
      }
      misses_.fetch_add(1, std::memory_order_relaxed);
      out.previous_ = std::move(stale);
      if (flight == flights_.end()) {
        auto f = std::make_shared<Flight>();
        f->leader = std::this_thread::get_id();
        flights_.emplace(key, f);
        out.cache_ = this;
        out.key_ = key;
        out.flight_ = std::move(f);
      }
      // Else: the load waited for ended without a value, or this thread
      // is already loading the key; this caller loads it on its own.
      return out;
    }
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
    // An expired value may stand in for one more period while it is loaded
    // again (lookup).
    const auto now = Clock::now();
    const auto staleUntil = until == Clock::time_point::max() || until <= now ? until : until + (until - now);
    order_.push_front(Node{key, std::move(value), weight, until, staleUntil, ++tick_});
    index_.emplace(key, order_.begin());
    weight_ += weight;
    while ((weight_ > maxWeight_ || index_.size() > maxEntries_) && !order_.empty()) {
      const Node& last = order_.back();
      weight_ -= last.weight;
      index_.erase(last.key);
      order_.pop_back();
    }
  }

  // Removes the entry. A load of the key under way is no longer waited
  // for: what it read may be from before the change that made the caller
  // erase the key.
  void erase(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        weight_ -= it->second->weight;
        order_.erase(it->second);
        index_.erase(it);
      }
      if (auto f = flights_.find(key); f != flights_.end()) {
        f->second->landed = true;
        flights_.erase(f);
      }
    }
    cv_.notify_all();
  }

  // Removes every entry whose key starts with `prefix`.
  void eraseWithPrefix(const std::string& prefix) {
    {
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
      std::erase_if(flights_, [&](const auto& f) {
        if (!f.first.starts_with(prefix)) return false;
        f.second->landed = true;
        return true;
      });
    }
    cv_.notify_all();
  }

  size_t weight() const {
    std::shared_lock lock(mu_);
    return weight_;
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return index_.size();
  }
  CacheStats stats(std::string name) const {
    std::shared_lock lock(mu_);
    return {std::move(name), hits(), misses(), index_.size(), weight_};
  }
  uint64_t hits() const {
    uint64_t n = 0;
    for (const auto& h : hits_) n += h.n.load(std::memory_order_relaxed);
    return n;
  }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    std::string key;
    std::shared_ptr<const V> value;
    size_t weight;
    Clock::time_point until;
    Clock::time_point staleUntil;  // until then lookup may still give it
    uint64_t tick;                 // tick_ when it was last put or moved to the front
  };
  // Hits counted apart per thread (by a hash of its id), so that a hit
  // writes no memory every other thread's hit writes too.
  struct alignas(64) Stripe {
    std::atomic<uint64_t> n{0};
  };
  static constexpr size_t kStripes = 16;

  void countHit() {
    thread_local const size_t stripe = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kStripes;
    hits_[stripe].n.fetch_add(1, std::memory_order_relaxed);
  }

  // Whether an entry is far enough from the front to be moved there on a
  // hit: a quarter of the entries or more went in front of it since (at
  // most that many lie before it). Under mu_, shared or not.
  // Below half its bounds a cache evicts nothing until another half came
  // in, and an entry asked meanwhile is moved then: no move is needed yet.
  bool wantsPromotion(const Node& n) const {
    if (weight_ * 2 <= maxWeight_ && index_.size() * 2 <= maxEntries_) return false;
    return tick_ - n.tick >= std::max<size_t>(1, index_.size() / 4);
  }

  void promote(typename std::list<Node>::iterator it) {
    if (!wantsPromotion(*it)) return;
    order_.splice(order_.begin(), order_, it);
    it->tick = ++tick_;
  }

  // A live hit that needs no move, under the shared lock; null otherwise
  // (then the caller takes the exclusive path), with `absent` set when the
  // key has no entry at all. With `stale`, also the previous value of a
  // key another caller is loading (as lookup gives it).
  std::shared_ptr<const V> sharedHit(const std::string& key, Clock::time_point now, bool* absent = nullptr,
                                     bool stale = false) {
    std::shared_lock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      if (absent) *absent = true;
      return nullptr;
    }
    if (it->second->until < now) {
      if (!stale || it->second->staleUntil < now) return nullptr;
      auto flight = flights_.find(key);
      if (flight == flights_.end() || flight->second->leader == std::this_thread::get_id()) return nullptr;
      countHit();
      return it->second->value;
    }
    if (wantsPromotion(*it->second)) return nullptr;
    countHit();
    return it->second->value;
  }
  struct Flight {
    std::thread::id leader;
    bool landed = false;
  };

  // The entry under the key unless it is past even its stale bound (then
  // it goes). Under mu_.
  auto findLive(const std::string& key, Clock::time_point now) {
    auto it = index_.find(key);
    if (it != index_.end() && it->second->staleUntil < now) {
      weight_ -= it->second->weight;
      order_.erase(it->second);
      index_.erase(it);
      it = index_.end();
    }
    return it;
  }

  void land(const std::string& key, const std::shared_ptr<Flight>& flight) {
    {
      std::lock_guard lock(mu_);
      flight->landed = true;
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    cv_.notify_all();
  }

  const size_t maxWeight_;
  const size_t maxEntries_;
  mutable WriterFirstMutex mu_;
  std::list<Node> order_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
  size_t weight_ = 0;
  uint64_t tick_ = 0;  // puts and moves to the front so far
  // Keys being loaded by a caller of lookup.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::condition_variable_any cv_;
  std::array<Stripe, kStripes> hits_;
  std::atomic<uint64_t> misses_{0};
};

}  // namespace base

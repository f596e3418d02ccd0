#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/lru.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "base/timefmt.h"

using base::Error;

// is() compares identity along the chain of wrapped errors, whereas text() just joins the
// messages; the two can disagree, as the WrapV case shows.
TEST(ErrorTest, WrappingFormsKeepIdentity) {
  const Error sentinel = Error::New("not found");
  const Error outer = Error::New("internal error");
  Error cause = Error::New("boom");

  Error ww = base::Wrap(outer, cause);
  EXPECT_EQ(ww.text(), "internal error: boom");
  EXPECT_TRUE(ww.is(outer));
  EXPECT_TRUE(ww.is(cause));
  EXPECT_FALSE(ww.is(sentinel));

  // WrapV copies the inner message into the text but does not keep the inner error reachable.
  Error wv = base::WrapV(outer, sentinel);
  EXPECT_EQ(wv.text(), "internal error: not found");
  EXPECT_TRUE(wv.is(outer));
  EXPECT_FALSE(wv.is(sentinel));

  // The key goes in parentheses after the outer text, and the sentinel is still found two levels
  // down.
  Error w3 = base::Wrap3(outer, "key", base::Wrap(sentinel, cause));
  EXPECT_EQ(w3.text(), "internal error (key): not found: boom");
  EXPECT_TRUE(w3.is(sentinel));
  EXPECT_TRUE(Error().ok());
  // A new error with the very same text is a different error.
  EXPECT_FALSE(Error::New("not found").is(sentinel));
}

// as() searches through the wrappers, while self() looks at the outermost error alone; so the
// wrapper has no Rec of its own, and rec does.
TEST(ErrorTest, PayloadReachableThroughWrappers) {
  struct Rec { int code; };
  Error rec = Error::WithPayload("rec", Rec{7});
  Error wrapped = base::Wrap(Error::New("outer"), rec);
  ASSERT_NE(wrapped.as<Rec>(), nullptr);
  EXPECT_EQ(wrapped.as<Rec>()->code, 7);
  EXPECT_EQ(wrapped.self<Rec>(), nullptr);
  EXPECT_NE(rec.self<Rec>(), nullptr);
}

// An error made without a code reports kUnknown, and the search then goes on inward to the nearest
// error that has one.
TEST(ErrorTest, CodeSurvivesWrappingAndTheNearestCodeWins) {
  const base::Error notFound = base::Error::New("not found", base::Code::kNotFound);
  const base::Error plain = base::Error::New("failed getting upload info");
  EXPECT_EQ(plain.code(), base::Code::kUnknown);
  EXPECT_EQ(base::Wrap(plain, notFound).code(), base::Code::kNotFound);
  EXPECT_EQ(base::Wrap3(plain, "key", base::Wrap(plain, notFound)).code(), base::Code::kNotFound);
  // "%w: %v" keeps only the outer error reachable, and so only its code.
  EXPECT_EQ(base::WrapV(plain, notFound).code(), base::Code::kUnknown);
  // An outer code of its own wins over the inner one.
  const base::Error bad = base::Error::New("missing repo ID", base::Code::kInvalidArgument);
  EXPECT_EQ(base::Wrap(bad, notFound).code(), base::Code::kInvalidArgument);
  // WithCode changes the code but keeps the text and the identity of the error it is given.
  base::Error recoded = base::WithCode(base::Code::kInternal, notFound);
  EXPECT_EQ(recoded.code(), base::Code::kInternal);
  EXPECT_EQ(recoded.text(), "not found");
  EXPECT_TRUE(recoded.is(notFound));
  EXPECT_EQ(base::Error::WithPayload("p", 7, base::Code::kUnavailable).code(), base::Code::kUnavailable);
}

TEST(StringsTest, Base64Url) {
  std::string out;
  // The 16 bits of fb ff split into 62, 63 and, padded with two zero bits, 60: the characters -, _
  // and 8. No = padding is written.
  EXPECT_EQ(base::base64UrlEncode("\xfb\xff"), "-_8");
  ASSERT_TRUE(base::base64UrlDecode("-_8", out));
  EXPECT_EQ(out, "\xfb\xff");
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(base::base64UrlDecode("a", out));
}

// The half second survives in the RFC 3339 form and is dropped by the HTTP and Amz forms, which
// hold whole seconds.
TEST(TimeTest, FormatsRoundTrip) {
  auto t = base::parseRFC3339("2024-02-29T12:00:00.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(base::formatRFC3339NanoUTC(*t), "2024-02-29T12:00:00.5Z");
  EXPECT_EQ(base::formatHTTPDate(*t), "Thu, 29 Feb 2024 12:00:00 GMT");
  EXPECT_EQ(base::formatAmzDate(*t), "20240229T120000Z");
  auto h = base::parseHTTPDate("Thu, 29 Feb 2024 12:00:00 GMT");
  ASSERT_TRUE(h);
  EXPECT_EQ(base::formatAmzDate(*h), "20240229T120000Z");
  // The older form with a one-digit day and a two-digit year is accepted too.
  EXPECT_TRUE(base::parseHTTPDate("Sun, 6 Nov 94 08:49:37 GMT"));
  // 14:00 at +02:00 is 12:00 UTC, the same instant as above.
  auto off = base::parseRFC3339("2024-02-29T14:00:00+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(base::formatAmzDate(*off), "20240229T120000Z");
}

// The AWS date is written without the C library, the HTTP date kept per
// second: they must agree with gmtime/strftime around the turns of day,
// month, year and leap days.
TEST(TimeTest, AmzDateAgreesWithTheCLibrary) {
  using namespace std::chrono;
  const base::TimePoint starts[] = {sys_days{1970y / 1 / 1}, sys_days{1969y / 12 / 31} + 23h + 59min,
                                    sys_days{2000y / 2 / 28} + 23h, sys_days{2100y / 2 / 28} + 23h,
                                    sys_days{2024y / 12 / 31} + 23h + 59min, sys_days{2027y / 1 / 4} + 11h};
  for (auto start : starts) {
    for (int step = 0; step < 200; ++step) {
      const base::TimePoint t = start + seconds(step * 37) + milliseconds(999);
      const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
      std::tm tm{};
      gmtime_r(&secs, &tm);
      char want[32];
      std::strftime(want, sizeof want, "%Y%m%dT%H%M%SZ", &tm);
      ASSERT_EQ(base::formatAmzDate(t), want) << secs;
      ASSERT_EQ(base::formatAmzDay(t), std::string(want, 8)) << secs;
      // The HTTP date is kept per second: asked again within the second and
      // then for the next one, it follows.
      std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      for (int again = 0; again < 2; ++again) ASSERT_EQ(base::formatHTTPDate(t - milliseconds(again * 500)), want);
      ASSERT_NE(base::formatHTTPDate(t + seconds(1)), want);
      ASSERT_EQ(base::formatHTTPDate(t), want);
    }
  }
}

// A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970. The years 1678
// and 2261 lie just inside that, and years 1 and 9999 far outside, where a conversion would
// overflow. The list also holds fields out of range: month 13, month 0 and hour 24.
TEST(TimeTest, InstantsTheClockCannotHoldAreRefused) {
  for (const char* text : {"-999-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                           "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z", "2024-01-01T24:00:00Z"}) {
    EXPECT_FALSE(base::parseRFC3339(text)) << text;
  }
  EXPECT_FALSE(base::parseHTTPDate("Thu, 29 Feb 9999 12:00:00 GMT"));
  EXPECT_TRUE(base::parseRFC3339("1678-01-01T00:00:00Z"));
  EXPECT_TRUE(base::parseRFC3339("2261-12-31T23:59:59Z"));
}

TEST(StringsTest, PercentEncodeKeepsOnlyTheGivenSet) {
  // Encoding works on bytes, so the two UTF-8 bytes of é become two escapes.
  EXPECT_EQ(base::percentEncode("a b/c~é", "-._~"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(base::percentEncode("user:p@ss;1", "-._~$&+,;="), "user%3Ap%40ss;1");
}

// A long-lived context (a service's background) sees a child per call; the
// ones that are gone must not pile up.
TEST(ContextTest, GoneChildrenDoNotAccumulate) {
  base::Context parent = base::Context::Background();
  base::Context kept = base::Context::WithCancel(parent);
  // Each child is dropped at once, while kept stays alive. The bound of 64 rather than 1 leaves
  // room for clearing gone children in batches.
  for (int i = 0; i < 100000; ++i) (void)base::Context::WithTimeout(parent, std::chrono::seconds(1));
  EXPECT_LE(parent.registeredChildren(), 64u);
  // The live child is still reached by a cancellation.
  parent.cancel();
  EXPECT_TRUE(kept.err().is(base::errCanceled()));
}

// Scopes nest: leaving one brings back the context that was current before it. After the inner
// scope the request is current again, so its cancellation is seen; after the outer one, the
// default context is back and is not done.
TEST(ContextTest, ScopeInstallsTheCurrentContext) {
  EXPECT_FALSE(base::Context::Current().done());
  base::Context request = base::Context::WithCancel(base::Context::Background());
  {
    base::ContextScope scope(request);
    base::Context inner = base::Context::WithTimeout(request, std::chrono::seconds(5));
    {
      base::ContextScope nested(inner);
      EXPECT_TRUE(base::Context::Current().deadline().has_value());
    }
    request.cancel();
    EXPECT_TRUE(base::Context::Current().err().is(base::errCanceled()));
  }
  EXPECT_FALSE(base::Context::Current().done());
}

// Weight and entry bounds evict the least recently used; an expired entry is
// a miss; a prefix erase leaves the neighbours of the prefix alone.
// Every step runs, whatever fails, and the answer is the failure a
// sequential walk would meet first, however the workers interleave.
TEST(ParallelTest, FirstFailureIsTheLowestFailingStep) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    std::vector<std::atomic<int>> ran(64);
    Error err = base::firstFailure(ran.size(), workers, [&](size_t i) {
      ++ran[i];
      return i % 10 == 7 ? Error::New("step " + std::to_string(i)) : Error();
    });
    EXPECT_EQ(err.text(), "step 7") << workers << " workers";
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i].load(), 1) << i;
    EXPECT_FALSE(base::firstFailure(ran.size(), workers, [](size_t) { return Error(); })) << workers;
  }
  EXPECT_FALSE(base::firstFailure(0, 4, [](size_t) { return Error::New("never"); }));
}

// A reader that hands out at most `piece` bytes a call and then fails.
class Trickle : public base::Reader {
 public:
  Trickle(std::string data, size_t piece, bool failAtEnd) : data_(std::move(data)), piece_(piece), fail_(failAtEnd) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    ++calls;
    if (pos_ == data_.size() && fail_) return base::Fail(Error::New("reset"));
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  int calls = 0;

 private:
  std::string data_;
  size_t piece_;
  bool fail_;
  size_t pos_ = 0;
};

TEST(IoTest, CopyAndDiscardStopWhereTheySay) {
  const std::string data(200 * 1024 + 5, 'x');
  {
    Trickle r(data, data.size(), false);
    std::string out;
    auto n = base::copy(r, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), base::kCopyPiece);
      out += piece;
      return Error();
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
    EXPECT_EQ(out, data);
  }
  {
    // A failing writer stops the copy at once; a failing reader is the error.
    Trickle r(data, data.size(), false);
    int writes = 0;
    auto n = base::copy(r, [&](std::string_view) { return ++writes == 2 ? Error::New("peer gone") : Error(); });
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "peer gone");
    EXPECT_EQ(r.calls, 2);
    Trickle failing("abc", 1, true);
    auto f = base::copy(failing, [](std::string_view) { return Error(); });
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "reset");
  }
  {
    Trickle all(data, 1000, false);
    EXPECT_EQ(*base::discard(all), static_cast<int64_t>(data.size()));
    // At the limit nothing more is read.
    Trickle bounded(data, 1000, false);
    EXPECT_EQ(*base::discard(bounded, 5000), 5000);
    EXPECT_EQ(bounded.calls, 5);
    Trickle failing("abc", 1, true);
    EXPECT_FALSE(base::discard(failing));
  }
}

// Weight and entry bounds evict the least recently used; an expired entry is
// a miss; a prefix erase leaves the neighbours of the prefix alone.
TEST(LruCacheTest, BoundsExpiryAndPrefixErase) {
  using Cache = base::LruCache<std::string>;
  auto v = [](const char* s) { return std::make_shared<const std::string>(s); };

  Cache byWeight(10);
  byWeight.put("a", v("a"), 4);
  byWeight.put("b", v("b"), 4);
  ASSERT_TRUE(byWeight.get("a"));  // a is now the most recent
  byWeight.put("c", v("c"), 4);    // 12 > 10: b goes
  EXPECT_TRUE(byWeight.get("a"));
  EXPECT_FALSE(byWeight.get("b"));
  EXPECT_TRUE(byWeight.get("c"));
  EXPECT_EQ(byWeight.weight(), 8u);
  byWeight.put("huge", v("h"), 11);  // heavier than the bound: not kept, nothing evicted
  EXPECT_FALSE(byWeight.get("huge"));
  EXPECT_EQ(byWeight.size(), 2u);
  // 8 - 4 + 1 = 5: the old weight of a is taken off before the new one is added.
  byWeight.put("a", v("a2"), 1);  // replacing adjusts the weight
  EXPECT_EQ(*byWeight.get("a"), "a2");
  EXPECT_EQ(byWeight.weight(), 5u);

  // Three entries of weight 1 stay far below 1000, so it is the limit of two entries that pushes
  // out x, the oldest.
  Cache byCount(1000, 2);
  for (const char* k : {"x", "y", "z"}) byCount.put(k, v(k), 1);
  EXPECT_FALSE(byCount.get("x"));
  EXPECT_EQ(byCount.size(), 2u);

  Cache timed(100);
  // Both expiries are set from one reading of the clock: old is past its time when stored, and
  // fresh has an hour left.
  const auto now = Cache::Clock::now();
  timed.put("old", v("o"), 1, now - std::chrono::milliseconds(1));
  timed.put("fresh", v("f"), 1, now + std::chrono::hours(1));
  EXPECT_FALSE(timed.get("old"));
  EXPECT_TRUE(timed.get("fresh"));
  EXPECT_EQ(timed.weight(), 1u);  // the expired entry's weight is given back

  Cache repos(100);
  for (const char* k : {"models/acme/a/main", "models/acme/a/dev", "models/acme/ab/main", "models/acme/b/main"}) {
    repos.put(k, v(k), 1);
  }
  // The closing slash matters: without it the prefix would also match models/acme/ab/main.
  repos.eraseWithPrefix("models/acme/a/");
  EXPECT_FALSE(repos.get("models/acme/a/main"));
  EXPECT_FALSE(repos.get("models/acme/a/dev"));
  EXPECT_TRUE(repos.get("models/acme/ab/main"));
  EXPECT_TRUE(repos.get("models/acme/b/main"));
  // Just the four lookups above are counted: two found, two erased.
  const base::CacheStats stats = repos.stats("repos");
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.misses, 2u);
  EXPECT_EQ(stats.entries, 2u);
}

// Hits read under a shared lock move an entry to the front only once a
// quarter of the entries went before it: the entries asked stay, the ones
// not asked go first, and every hit and miss is counted.
TEST(LruCacheTest, EntriesAskedOftenStayUnderManyReaders) {
  using Cache = base::LruCache<std::string>;
  auto v = [](const std::string& s) { return std::make_shared<const std::string>(s); };
  Cache cache(1000, 16);
  for (int i = 0; i < 16; ++i) cache.put("k" + std::to_string(i), v("v" + std::to_string(i)), 1);
  // k0..k3 are the oldest; asked from many threads at once, they stay
  // through the twelve puts that follow, while k4..k15 go.
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      for (int n = 0; n < 200; ++n)
        for (int k = 0; k < 4; ++k)
          if (cache.get("k" + std::to_string(k))) ++found;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), 8 * 200 * 4);
  for (int i = 16; i < 28; ++i) {
    cache.put("k" + std::to_string(i), v("v"), 1);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(cache.get("k" + std::to_string(k))) << "k" << k << " after put " << i;
  }
  for (int i = 4; i < 16; ++i) EXPECT_FALSE(cache.get("k" + std::to_string(i))) << i;
  EXPECT_FALSE(cache.get("never put"));
  EXPECT_EQ(cache.size(), 16u);
  const base::CacheStats stats = cache.stats("c");
  EXPECT_EQ(stats.hits, 8u * 200 * 4 + 12 * 4);
  EXPECT_EQ(stats.misses, 12u + 1);
}

// A steady clock the lookup tests move by hand.
struct ManualClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static inline std::atomic<rep> ticks{0};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration d) { ticks += d.count(); }
};

// lookup: one caller loads an expired or missing key; the others get the
// previous value for at most one more period, or wait for that load.
TEST(LruCacheTest, LookupLoadsOnceAndBoundsStaleAnswers) {
  using namespace std::chrono_literals;
  using Cache = base::LruCache<std::string, ManualClock>;
  auto v = [](const char* s) { return std::make_shared<const std::string>(s); };
  auto onThread = [](auto&& f) {
    std::thread t(f);
    t.join();
  };
  Cache cache(100);
  const auto period = 10s;

  // Missing: the first caller loads; one on another thread meanwhile waits
  // and is answered with what the first put.
  {
    auto first = cache.lookup("k");
    ASSERT_FALSE(first.answer());
    std::string seen;
    std::thread waiter([&] {
      auto w = cache.lookup("k");
      seen = w.answer() ? *w.answer() : "(loads itself)";
    });
    // The loading thread itself is never made to wait for its own load, nor
    // is a caller that asks not to wait.
    EXPECT_FALSE(cache.lookup("k").answer());
    onThread([&] { EXPECT_FALSE(cache.lookup("k", false).answer()); });
    cache.put("k", v("v1"), 1, ManualClock::now() + period);
    first = {};
    waiter.join();
    EXPECT_EQ(seen, "v1");
  }

  // Expired, within the next period: one caller loads (and sees the value
  // it replaces), the others are answered with it meanwhile.
  ManualClock::advance(period + 1s);
  EXPECT_FALSE(cache.get("k"));  // get never answers with an expired value
  {
    auto loader = cache.lookup("k");
    ASSERT_FALSE(loader.answer());
    ASSERT_TRUE(loader.previous());
    EXPECT_EQ(*loader.previous(), "v1");
    onThread([&] {
      auto other = cache.lookup("k");
      ASSERT_TRUE(other.answer());
      EXPECT_EQ(*other.answer(), "v1");
    });
    cache.put("k", v("v2"), 1, ManualClock::now() + period);
  }
  EXPECT_EQ(*cache.lookup("k").answer(), "v2");

  // Past the next period too: no one gets the old value; a caller that
  // finds another loading waits and gets the new one.
  ManualClock::advance(2 * period + 1s);
  {
    auto loader = cache.lookup("k");
    ASSERT_FALSE(loader.answer());
    EXPECT_FALSE(loader.previous());
    std::string seen;
    std::thread waiter([&] {
      auto w = cache.lookup("k");
      seen = w.answer() ? *w.answer() : "(loads itself)";
    });
    cache.put("k", v("v3"), 1, ManualClock::now() + period);
    loader = {};
    waiter.join();
    EXPECT_EQ(seen, "v3");
  }

  // A load that ends without a value: the caller that waited loads on its
  // own, rather than waiting on another caller's load in turn.
  {
    auto loader = cache.lookup("gone");
    std::atomic<bool> answered{false};
    std::thread waiter([&] {
      auto w = cache.lookup("gone");
      answered = w.answer() != nullptr;
    });
    loader = {};
    waiter.join();
    EXPECT_FALSE(answered);
  }

  // An erase (the caller changed what the key names) is not answered from
  // a load that started before it.
  {
    auto loader = cache.lookup("moved");
    cache.erase("moved");
    onThread([&] { EXPECT_FALSE(cache.lookup("moved").answer()); });
    cache.put("moved-prefix/a", v("x"), 1, ManualClock::now() + period);
    auto prefixed = cache.lookup("moved-prefix/b");
    cache.eraseWithPrefix("moved-prefix/");
    onThread([&] { EXPECT_FALSE(cache.lookup("moved-prefix/b").answer()); });
  }
}

// Many callers at once on an expired or missing key: one load per key.
TEST(LruCacheTest, LookupUnderConcurrencyLoadsEachKeyOnce) {
  using namespace std::chrono_literals;
  using Cache = base::LruCache<std::string, ManualClock>;
  Cache cache(1000);
  std::atomic<int> loads{0};
  std::atomic<int> wrong{0};
  // Answers are the new value or, while it loads, the previous one.
  auto readers = [&](const std::string& key, const std::string& want, const std::string& previous = "") {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          auto found = cache.lookup(key);
          if (found.answer()) {
            if (*found.answer() != want && *found.answer() != previous) ++wrong;
            continue;
          }
          ++loads;
          std::this_thread::yield();
          cache.put(key, std::make_shared<const std::string>(want), 1, ManualClock::now() + 10s);
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  readers("a", "one");
  readers("b", "two");
  EXPECT_EQ(loads, 2);
  ManualClock::advance(11s);  // both expired, within the stale bound
  readers("a", "three", "one");
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(*cache.lookup("a").answer(), "three");
  EXPECT_EQ(wrong, 0);
}

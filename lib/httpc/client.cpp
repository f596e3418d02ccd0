#include "httpc/client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace httpc {

namespace {

using Clock = std::chrono::steady_clock;

// Response bytes held in memory per transfer before the connection is paused.
constexpr size_t kBufferLimit = 1 << 20;
// Response buffer capacity an idle slot may keep.
constexpr size_t kKeptBuffer = 64 << 10;
// The longest a driving loop sleeps before looking at the context again.
constexpr long kPollSliceMs = 100;

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

// DNS cache and TLS sessions shared by every handle of a transport. (The
// connection cache is not shared: libcurl's shared connection cache is not
// safe across threads. Connections are reused through pooled slots instead.)
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// "scheme://host:port" of a URL, the key under which idle slots are kept.
std::string hostKey(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  return base::toLower(url.substr(0, sep)) + "://" + base::toLower(authority);
}

// The URL without user information, for error texts.
std::string redactedUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  auto end = url.find_first_of("/?#", sep + 3);
  auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < sep) return url;
  return url.substr(0, sep + 3) + url.substr(at + 1);
}

}  // namespace

// One easy handle with its own multi handle. The multi handle keeps the
// connection cache, so a slot taken from the pool reuses the connection its
// last transfer left open.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<Shared> shared;
  std::string key;  // host key of the last transfer

  // State of the current transfer.
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool headersDone = false;
  bool handedOut = false;  // the response has been returned to the caller
  bool inHeaderBlock = false;
  int status = 0;
  std::string proto;
  std::string reason;
  Headers headers;
  bool follow = false;
  std::string buf;
  size_t head = 0;
  bool paused = false;
  base::Reader* body = nullptr;
  base::Error bodyErr;
  bool uploadDone = false;
  bool connected = false;  // the connection is up and the request about to go
  bool unanswered = false;  // the answer's wait ran out
  long long sentBytes = 0;
  long long expectBytes = 0;  // -1: unknown
  std::optional<Clock::time_point> waitingSince;  // request fully sent
  milliseconds headerTimeout{0};  // of this exchange; 0: none
  // When the answer's headers are due: from the call until a body starts
  // moving, then from the body's last byte; unset while a body moves.
  std::optional<Clock::time_point> answerBy;
  Clock::time_point lastProgress{};  // last byte moved, or the start of the current drive
  Clock::time_point idleSince{};  // when it went back to the pool
  base::Context ctx = base::Context::Background();
  curl_slist* headerList = nullptr;
  std::string method;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {};

  explicit Slot(std::shared_ptr<Shared> s) : shared(std::move(s)) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    // One cached connection per slot: idle slots bound the idle connections.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    detach();
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool valid() const { return easy && multi; }

  // Ends the current transfer (aborting it when unfinished). False when the
  // handle could not be detached cleanly and must not be reused.
  bool detach() {
    if (!added) return true;
    added = false;
    return curl_multi_remove_handle(multi, easy) == CURLM_OK;
  }

  void resetState() {
    done = false;
    result = CURLE_OK;
    headersDone = handedOut = inHeaderBlock = false;
    status = 0;
    proto.clear();
    reason.clear();
    headers = Headers();
    buf.clear();
    head = 0;
    paused = false;
    body = nullptr;
    bodyErr = base::Error();
    uploadDone = connected = unanswered = false;
    sentBytes = expectBytes = 0;
    waitingSince.reset();
    headerTimeout = milliseconds(0);
    answerBy.reset();
    lastProgress = {};
    ctx = base::Context::Background();
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    errbuf[0] = '\0';
    // A pooled slot keeps no large response buffer: up to 2 MiB each, held
    // by every slot that once read a large body, added up to most of the
    // growth seen in a read-heavy soak.
    if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
  }

  size_t buffered() const { return buf.size() - head; }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    size_t len = size * n;
    if (s->handedOut) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (base::startsWith(line, "HTTP/")) {
      // A new response begins (after 100 Continue or a followed redirect).
      s->headers = Headers();
      s->inHeaderBlock = true;
      auto sp = line.find(' ');
      s->proto = std::string(line.substr(0, sp));
      s->status = 0;
      s->reason.clear();
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        auto sp2 = rest.find(' ');
        s->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) s->reason = base::trimSpace(rest.substr(sp2 + 1));
      }
      return len;
    }
    if (line.empty()) {
      if (s->inHeaderBlock) {
        s->inHeaderBlock = false;
        bool informational = s->status < 200;
        bool redirected = s->follow && s->status >= 300 && s->status < 400 && s->status != 304 &&
                          s->headers.has("Location");
        if (!informational && !redirected) s->headersDone = true;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      s->headers.add(std::string(line.substr(0, colon)), base::trimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    size_t len = size * n;
    // Body bytes only come for the response that is answered to the caller.
    s->headersDone = true;
    s->lastProgress = Clock::now();
    if (s->buffered() >= kBufferLimit) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->head > 0 && s->head == s->buf.size()) {
      s->buf.clear();
      s->head = 0;
    } else if (s->head > kBufferLimit) {
      s->buf.erase(0, s->head);
      s->head = 0;
    }
    s->buf.append(data, len);
    return len;
  }

  static size_t onRead(char* out, size_t size, size_t n, void* user) {
    auto* s = static_cast<Slot*>(user);
    if (!s->body) {
      s->markUploadDone();
      return 0;
    }
    auto r = s->body->read(out, size * n);
    if (!r) {
      s->bodyErr = r.error();
      return CURL_READFUNC_ABORT;
    }
    s->sentBytes += static_cast<long long>(*r);
    if (*r > 0) s->lastProgress = Clock::now();
    if (*r == 0 || (s->expectBytes >= 0 && s->sentBytes >= s->expectBytes)) s->markUploadDone();
    return *r;
  }

  static int onPrereq(void* user, char*, char*, int, int) {
    static_cast<Slot*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  void markUploadDone() {
    if (!uploadDone) {
      uploadDone = true;
      waitingSince = Clock::now();
    }
  }
};

// The slots of one transport: the idle ones, and a count of all that exist
// (idle and in use), which maxConns bounds. Shared with open responses so
// that a body can give its slot back after the transport is gone.
struct PoolCore {
  TransportOptions opts;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex mu;
  std::condition_variable changed;  // a slot went idle or closed; stop asked
  std::vector<std::unique_ptr<Slot>> idle;  // in the order they went idle
  int open = 0;                             // slots in existence
  // What is known of each host's answers, for the cool-down after a host
  // answered nothing (TransportOptions::unansweredCooldown); kept only when
  // that is on.
  struct HostState {
    Clock::time_point lastAnswer{};  // the host's last answer to any call
    // While set, the host is taken as not answering: calls fail at once
    // until then, and after it one call at a time (the probe) goes out
    // until one is answered.
    std::optional<Clock::time_point> coolUntil;
    bool probing = false;  // the probe is on its way
  };
  std::map<std::string, HostState> hosts;
  bool stopping = false;                    // the transport is going away
  std::thread reaper;                       // closes slots idle too long

  enum class Wait { kOk, kTimeout, kDone, kFailed };

  // A slot for a transfer to `key`: an idle one (preferably with a
  // connection to the same host), a new one while fewer than maxConns
  // exist, else the next one to come free, waited for until `by` (when
  // set) or until ctx ends.
  std::unique_ptr<Slot> acquire(const std::string& key, std::optional<Clock::time_point> by,
                                const base::Context& ctx, Wait& why) {
    std::unique_lock lk(mu);
    for (;;) {
      if (!idle.empty()) {
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& s) { return s->key == key; });
        auto at = it == idle.rend() ? std::prev(idle.end()) : std::next(it).base();
        auto s = std::move(*at);
        idle.erase(at);
        why = Wait::kOk;
        return s;
      }
      if (opts.maxConns <= 0 || open < opts.maxConns) {
        ++open;
        lk.unlock();
        auto s = std::make_unique<Slot>(shared);
        if (!s->valid()) {
          closed(1);
          why = Wait::kFailed;
          return nullptr;
        }
        curl_easy_setopt(s->easy, CURLOPT_SHARE, shared->share);
        why = Wait::kOk;
        return s;
      }
      if (ctx.err()) {
        why = Wait::kDone;
        return nullptr;
      }
      auto now = Clock::now();
      if (by && now >= *by) {
        why = Wait::kTimeout;
        return nullptr;
      }
      // The context cannot wake this wait: look at it again now and then.
      auto until = now + milliseconds(kPollSliceMs);
      if (by) until = std::min(until, *by);
      if (auto dl = ctx.deadline()) until = std::min(until, *dl);
      changed.wait_until(lk, until);
    }
  }

  // Lock held by the caller for the three below.
  enum class Gate { kOpen, kProbe, kShut };
  // Whether a call to `key` may go out now: always while the host answers;
  // while it cools down not at all (`until` says how long); after that as
  // the probe, one call at a time.
  Gate admitCall(const std::string& key, Clock::time_point now, Clock::time_point& until) {
    auto it = hosts.find(key);
    if (it == hosts.end() || !it->second.coolUntil) return Gate::kOpen;
    HostState& h = it->second;
    until = *h.coolUntil;
    if (now < *h.coolUntil || h.probing) return Gate::kShut;
    h.probing = true;
    return Gate::kProbe;
  }
  // The outcome of a call to `key` made at `since`: answered, or `silent`
  // (no answer for its whole wait, or a probe that could not connect), or
  // neither (it failed for a reason of its own). A silent call starts the
  // cool-down only when the host answered no other call meanwhile: a host
  // that leaves one request hanging while it answers the others is not
  // taken as down.
  void noteCall(const std::string& key, Clock::time_point since, bool answered, bool silent, bool probe) {
    const auto now = Clock::now();
    HostState& h = hosts[key];
    if (probe) h.probing = false;
    if (answered) {
      h.lastAnswer = std::max(h.lastAnswer, now);
      h.coolUntil.reset();
    } else if (silent && (probe || h.lastAnswer < since)) {
      h.coolUntil = std::max(h.coolUntil.value_or(now), now + opts.unansweredCooldown);
    }
  }
  void endProbe(const std::string& key) {
    if (auto it = hosts.find(key); it != hosts.end()) it->second.probing = false;
  }

  void release(std::unique_ptr<Slot> s) {
    if (!s->detach()) {  // not reusable
      s.reset();
      closed(1);
      return;
    }
    s->resetState();
    s->idleSince = Clock::now();
    int total = opts.maxIdleConns;
    int perHost = opts.maxIdleConnsPerHost > 0 ? opts.maxIdleConnsPerHost : 2;
    std::unique_ptr<Slot> evicted;
    {
      std::lock_guard lk(mu);
      int sameHost = 0;
      for (const auto& i : idle)
        if (i->key == s->key) ++sameHost;
      if (sameHost >= perHost) {
        evicted = std::move(s);
      } else {
        if (total > 0 && static_cast<int>(idle.size()) >= total) {
          evicted = std::move(idle.front());
          idle.erase(idle.begin());
        }
        idle.push_back(std::move(s));
        startReaper();
      }
    }
    // Wakes a waiting caller (and the reaper, to look at the new deadline).
    changed.notify_all();
    if (evicted) {
      evicted.reset();
      closed(1);
    }
  }

  // A slot that never went back to the pool is gone.
  void discard(std::unique_ptr<Slot> s) {
    if (!s) return;
    s.reset();
    closed(1);
  }

  void closed(int n) {
    {
      std::lock_guard lk(mu);
      open -= n;
    }
    changed.notify_all();
  }

  // Lock held. The reaper runs while the transport exists and idle slots
  // may expire.
  void startReaper() {
    if (reaper.joinable() || stopping || opts.idleConnTimeout.count() <= 0) return;
    try {
      reaper = std::thread([this] { reap(); });
    } catch (const std::system_error&) {
      // Idle connections then stay until reused or evicted.
    }
  }

  void reap() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (idle.empty()) {
        changed.wait(lk);
        continue;
      }
      auto due = idle.front()->idleSince + opts.idleConnTimeout;
      if (Clock::now() < due) {
        changed.wait_until(lk, due);
        continue;
      }
      // Idle slots are in the order they went idle: the expired ones lead.
      auto now = Clock::now();
      auto end = std::find_if(idle.begin(), idle.end(),
                              [&](const auto& s) { return s->idleSince + opts.idleConnTimeout > now; });
      std::vector<std::unique_ptr<Slot>> expired(std::make_move_iterator(idle.begin()), std::make_move_iterator(end));
      idle.erase(idle.begin(), end);
      lk.unlock();
      const int n = static_cast<int>(expired.size());
      expired.clear();  // closes their connections, outside the lock
      closed(n);
      lk.lock();
    }
  }

  void stopReaper() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    changed.notify_all();
    if (reaper.joinable()) reaper.join();
  }
};

struct Transport::Pool {
  std::shared_ptr<PoolCore> core = std::make_shared<PoolCore>();
  ~Pool() { core->stopReaper(); }
};

namespace {

using Core = PoolCore;

// Whether any of the request left for the server: header bytes went out,
// or body bytes were read for sending.
bool requestSent(const Slot& s) {
  long headerBytes = 0;
  curl_easy_getinfo(s.easy, CURLINFO_REQUEST_SIZE, &headerBytes);
  return headerBytes > 0 || s.sentBytes > 0;
}

base::Error transportError(const Slot& s, CURLcode code) {
  TransportError te;
  te.curlCode = static_cast<int>(code);
  te.message = s.errbuf[0] ? std::string(s.errbuf) : std::string(curl_easy_strerror(code));
  while (!te.message.empty() && te.message.back() == '\n') te.message.pop_back();
  te.timeout = code == CURLE_OPERATION_TIMEDOUT;
  te.requestSent = requestSent(s);
  te.eof = code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
           code == CURLE_HTTP2_STREAM;
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    long verify = 0;
    curl_easy_getinfo(s.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    te.unknownAuthority = verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                          verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                          verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                          verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                          verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
  }
  std::string text = s.method + " \"" + redactedUrl(s.url) + "\": " + te.message;
  return base::Error::WithPayload(std::move(text), std::move(te), base::Code::kUnavailable);
}

base::Error contextError(const Slot& s, const base::Error& ctxErr) {
  return base::Wrap(base::Errorf(s.method + " \"" + redactedUrl(s.url) + "\""), ctxErr);
}

base::Error timeoutError(const Slot& s, std::string message) {
  TransportError te;
  te.curlCode = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
  te.message = std::move(message);
  te.timeout = true;
  te.requestSent = requestSent(s);
  // The text first: the payload may be moved before other arguments are built.
  std::string text = s.method + " \"" + redactedUrl(s.url) + "\": " + te.message;
  return base::Error::WithPayload(std::move(text), std::move(te), base::Code::kUnavailable);
}

// Runs the transfer on the calling thread until `ready()` holds or the
// transfer ends. Returns an error only for a context or timer that ended it
// early, or for a failure of the multi interface itself. The answer's
// deadline (s.answerBy) applies until the headers arrived; the stall timer
// while a body moves.
template <class Pred>
base::Error drive(Slot& s, milliseconds stallTimeout, Pred ready) {
  // Time the caller spent away from the transfer does not count as a stall.
  s.lastProgress = std::max(s.lastProgress, Clock::now());
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s.multi, &running);
    if (mc != CURLM_OK) return base::Errorf(std::string("curl multi: ") + curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(s.multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == s.easy) {
        s.done = true;
        s.result = m->data.result;
      }
    }
    if (s.done || ready()) return {};
    if (auto e = s.ctx.err()) return contextError(s, e);

    const auto now = Clock::now();
    // Sending the request body once connected.
    const bool uploading = !s.headersDone && s.body && !s.uploadDone && s.connected;
    if (s.headerTimeout.count() > 0 && !s.headersDone) {
      if (uploading)
        s.answerBy.reset();
      else if (!s.answerBy)
        s.answerBy = s.waitingSince.value_or(now) + s.headerTimeout;
      if (s.answerBy && now >= *s.answerBy) {
        s.unanswered = true;
        return timeoutError(s, "no answer within " + std::to_string(s.headerTimeout.count()) + " ms");
      }
    }
    // Reading the response body, or sending the request body.
    const bool moving = s.headersDone || uploading;
    if (stallTimeout.count() > 0 && moving && now - s.lastProgress >= stallTimeout)
      return timeoutError(s, "no data moved for " + std::to_string(stallTimeout.count()) + " ms");

    // Sleep until something happens on the connection or the next timer.
    auto wake = now + milliseconds(kPollSliceMs);
    if (auto dl = s.ctx.deadline()) wake = std::min(wake, *dl);
    if (s.answerBy && !s.headersDone && !uploading) wake = std::min(wake, *s.answerBy);
    if (stallTimeout.count() > 0 && moving) wake = std::min(wake, s.lastProgress + stallTimeout);
    auto waitMs = std::chrono::duration_cast<milliseconds>(wake - now).count() + 1;
    mc = curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 0, kPollSliceMs)),
                         nullptr);
    if (mc != CURLM_OK) return base::Errorf(std::string("curl multi: ") + curl_multi_strerror(mc));
  }
}

class CurlBody : public base::ReadCloser {
 public:
  CurlBody(std::shared_ptr<Core> core, std::unique_ptr<Slot> slot, milliseconds stall)
      : core_(std::move(core)), slot_(std::move(slot)), stall_(stall) {}
  ~CurlBody() override { close(); }

  base::Result<size_t> read(char* out, size_t n) override {
    if (!slot_) return err_ ? base::Result<size_t>(base::Fail(err_)) : base::Result<size_t>(size_t{0});
    if (n == 0) return size_t{0};
    Slot& s = *slot_;
    if (s.buffered() == 0 && !s.done) {
      if (s.paused) unpause();
      if (auto e = drive(s, stall_, [&] { return s.buffered() > 0; })) {
        err_ = e;
        close();
        return base::Fail(err_);
      }
    }
    if (s.buffered() > 0) {
      size_t k = std::min(n, s.buffered());
      std::memcpy(out, s.buf.data() + s.head, k);
      s.head += k;
      if (s.paused && s.buffered() < kBufferLimit / 2) unpause();
      return k;
    }
    // Finished and drained.
    if (s.result != CURLE_OK) {
      err_ = s.bodyErr ? s.bodyErr : transportError(s, s.result);
      close();
      return base::Fail(err_);
    }
    close();
    return size_t{0};
  }

  void close() override {
    if (!slot_) return;
    auto slot = std::move(slot_);
    // A finished transfer leaves its connection in the slot's cache; an
    // unfinished one is aborted by the release, which drops its connection.
    core_->release(std::move(slot));
  }

 private:
  void unpause() {
    slot_->paused = false;
    curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Slot> slot_;
  milliseconds stall_;
  base::Error err_;
};

class CurlResponse : public Response {
 public:
  explicit CurlResponse(std::unique_ptr<CurlBody> b) : body_(std::move(b)) {}
  base::ReadCloser& body() override { return *body_; }

 private:
  std::unique_ptr<CurlBody> body_;
};

bool isMethod(const std::string& m, const char* want) { return m == want; }

// Sets every option of one exchange on a freshly reset handle.
base::Error configure(Slot& s, const TransportOptions& o, const Request& req, bool follow) {
  CURL* e = s.easy;
  curl_easy_reset(e);  // keeps the share, the connections and the session cache
  s.method = req.method.empty() ? std::string("GET") : req.method;
  s.url = req.url;
  s.follow = follow;
  s.body = req.body;
  s.ctx = req.ctx;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Slot::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Slot::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Slot::onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Slot::onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  // Larger upload chunks: fewer read callbacks and writes per request body.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

  // Timeouts. libcurl's connect phase includes the TLS handshake.
  long connectMs = static_cast<long>(o.dialTimeout.count());
  if (connectMs > 0 && base::startsWith(base::toLower(req.url), "https:")) connectMs += o.tlsHandshakeTimeout.count();
  if (connectMs > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (o.overallTimeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.overallTimeout.count()));
  if (o.keepAlive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>(o.keepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
  if (o.idleConnTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.idleConnTimeout.count() / 1000)));

  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, o.attemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (o.tls12Minimum) curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!o.caPem.empty()) {
    // `o` belongs to the pool, which outlives every transfer of it.
    curl_blob blob{const_cast<char*>(o.caPem.data()), o.caPem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // The given roots are the whole trust store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!o.proxyFromEnvironment) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.transparentCompression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  // Method and body.
  const std::string& m = s.method;
  bool hasBody = req.body != nullptr;
  curl_off_t len = hasBody ? static_cast<curl_off_t>(req.contentLength) : 0;
  if (isMethod(m, "HEAD")) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (isMethod(m, "GET") && !hasBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (isMethod(m, "POST")) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, len);
  } else if (hasBody || isMethod(m, "PUT")) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
    if (!isMethod(m, "PUT")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  s.expectBytes = hasBody ? len : 0;

  // Headers: the caller's, and nothing libcurl would add by itself.
  curl_slist* list = nullptr;
  bool ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) ok = false;
    else list = n;
  };
  for (const auto& [k, v] : req.headers.entries()) {
    if (base::equalsIgnoreCase(k, "Content-Length") || base::equalsIgnoreCase(k, "Transfer-Encoding")) continue;
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return base::Errorf("invalid header field " + k);
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!req.headers.has("Content-Type")) add("Content-Type:");
  if (!req.headers.has("Expect")) add("Expect:");
  if (!req.headers.has("Accept")) add("Accept:");
  s.headerList = list;
  if (!ok) return base::Errorf("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return {};
}

}  // namespace

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  globalInit();
  pool_->core->opts = opts_;
}

Transport::~Transport() = default;

base::Result<std::unique_ptr<Response>> Transport::roundTrip(Request req) {
  auto core = pool_->core;
  if (req.method.empty()) req.method = "GET";
  if (auto e = req.ctx.err())
    return base::Fail(base::Wrap(base::Errorf(req.method + " \"" + redactedUrl(req.url) + "\""), e));

  const auto start = Clock::now();
  const milliseconds headerTimeout = req.responseHeaderTimeout.value_or(opts_.responseHeaderTimeout);
  std::optional<Clock::time_point> answerBy;
  if (headerTimeout.count() > 0) answerBy = start + headerTimeout;

  std::string key = hostKey(req.url);
  const bool cooling = opts_.unansweredCooldown.count() > 0;
  // Set when this call is the probe of a host that cools down: the flag
  // is taken back on every way out.
  std::optional<std::string> probe;
  struct ProbeEnd {
    PoolCore& core;
    std::optional<std::string>& key;
    ~ProbeEnd() {
      if (!key) return;
      std::lock_guard lk(core.mu);
      core.endProbe(*key);
    }
  } probeEnd{*core, probe};
  if (cooling) {
    Clock::time_point until{};
    PoolCore::Gate gate;
    {
      std::lock_guard lk(core->mu);
      gate = core->admitCall(key, start, until);
    }
    if (gate == PoolCore::Gate::kProbe) probe = key;
    if (gate == PoolCore::Gate::kShut) {
      TransportError te;
      te.curlCode = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
      te.message = until > start ? "not sent: the host answered nothing moments ago (" +
                                       std::to_string(std::chrono::duration_cast<milliseconds>(until - start).count()) +
                                       " ms before it is tried again)"
                                 : "not sent: the host answered nothing moments ago (another request is trying it)";
      te.timeout = true;
      te.unanswered = true;
      std::string text = req.method + " \"" + redactedUrl(req.url) + "\": " + te.message;
      return base::Fail(base::Error::WithPayload(std::move(text), std::move(te), base::Code::kUnavailable));
    }
  }
  PoolCore::Wait why = PoolCore::Wait::kOk;
  auto slot = core->acquire(key, answerBy, req.ctx, why);
  if (!slot) {
    const std::string what = req.method + " \"" + redactedUrl(req.url) + "\"";
    if (why == PoolCore::Wait::kDone) return base::Fail(base::Wrap(base::Errorf(what), req.ctx.err()));
    if (why == PoolCore::Wait::kTimeout) {
      TransportError te;
      te.curlCode = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
      te.message = "no free connection within " + std::to_string(headerTimeout.count()) + " ms (all " +
                   std::to_string(opts_.maxConns) + " in use)";
      te.timeout = true;
      std::string text = what + ": " + te.message;
      return base::Fail(base::Error::WithPayload(std::move(text), std::move(te), base::Code::kUnavailable));
    }
    return base::Fail(base::Errorf("curl: cannot create a handle"));
  }
  slot->key = key;
  bool follow = req.followRedirects.value_or(opts_.followRedirects);
  if (auto e = configure(*slot, core->opts, req, follow)) {
    core->release(std::move(slot));
    return base::Fail(e);
  }
  slot->headerTimeout = headerTimeout;
  slot->answerBy = answerBy;
  if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) {
    core->discard(std::move(slot));
    return base::Fail(base::Errorf("curl: cannot start the transfer"));
  }
  slot->added = true;

  Slot& s = *slot;
  base::Error err = drive(s, opts_.stallTimeout, [&] { return s.headersDone; });
  if (!err && s.done && !s.headersDone) {
    // Ended before any final response.
    err = s.result != CURLE_OK ? (s.bodyErr ? s.bodyErr : transportError(s, s.result))
                               : base::Errorf(s.method + " \"" + redactedUrl(s.url) + "\": no response");
  }
  if (!err && s.done && s.result != CURLE_OK && s.bodyErr) err = s.bodyErr;
  if (cooling) {
    // A probe that could not even connect found the host still down.
    const bool unreachable = s.done && !s.connected && s.result != CURLE_OK;
    std::lock_guard lk(core->mu);
    core->noteCall(key, start, s.headersDone, s.unanswered || (probe && unreachable), probe.has_value());
    probe.reset();
  }
  if (err) {
    core->release(std::move(slot));
    return base::Fail(err);
  }

  s.handedOut = true;
  int status = s.status;
  if (status == 0) {
    long code = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  std::string reason = s.reason;
  std::string proto = s.proto.empty() ? std::string("HTTP/1.1") : (s.proto == "HTTP/2" ? std::string("HTTP/2.0") : s.proto);
  char* eff = nullptr;
  curl_easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &eff);
  std::string effective = eff ? eff : req.url;
  Headers headers = s.headers;

  auto resp = std::make_unique<CurlResponse>(std::make_unique<CurlBody>(core, std::move(slot), opts_.stallTimeout));
  resp->status = status;
  resp->statusText = std::move(reason);
  resp->proto = std::move(proto);
  resp->effectiveUrl = std::move(effective);
  resp->headers = std::move(headers);
  return std::unique_ptr<Response>(std::move(resp));
}

void Transport::noteUnanswered(const std::string& url, std::chrono::steady_clock::time_point since) {
  if (opts_.unansweredCooldown.count() <= 0) return;
  auto& core = *pool_->core;
  std::lock_guard lk(core.mu);
  core.noteCall(hostKey(url), since, false, true, false);
}

Transport::PoolStats Transport::poolStats() const {
  auto& core = *pool_->core;
  std::lock_guard lk(core.mu);
  return PoolStats{core.open, static_cast<int>(core.idle.size())};
}

bool isUnknownAuthorityError(const base::Error& e) {
  const TransportError* te = e.as<TransportError>();
  return te && te->unknownAuthority;
}

bool isTimeoutError(const base::Error& e) {
  const TransportError* te = e.as<TransportError>();
  return te && te->timeout;
}

bool isEOFError(const base::Error& e) {
  const TransportError* te = e.as<TransportError>();
  return te && te->eof;
}

}  // namespace httpc

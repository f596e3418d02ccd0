#include "web/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// GCC 12 reports a false "maybe-uninitialized" inside Beast's parser (a
// boost::optional member) when built with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "web/server.h"
#include "web/url.h"

namespace web::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a larger one closes the connection.
constexpr size_t kDrainLimit = 256 * 1024;
// The largest request body a client may announce: nothing larger can be
// stored (5 TiB), and lengths above 2^63 would not even fit the request.
constexpr unsigned long long kMaxContentLength = 5ULL << 40;
// A read buffer that grew for a large header block is given back before
// the connection waits for its next request.
constexpr size_t kIdleBufferLimit = 16 * 1024;
// Room in the connection's buffer for one socket read of a request body.
constexpr size_t kBodyReadSize = 64 * 1024;

const base::Error& errBodyClosed() {
  static const base::Error e = base::Error::New("http: invalid Read on closed Body");
  return e;
}
const base::Error& errBodyNotAllowed() {
  static const base::Error e =
      base::Error::New("http: request method or response status code does not allow body");
  return e;
}
const base::Error& errContentLength() {
  static const base::Error e = base::Error::New("http: wrote more than the declared Content-Length");
  return e;
}

bool bodyAllowedForStatus(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(text);
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

// Appends a header value without the white space around it; a line
// break inside becomes a space (values never carry one onto the wire).
void appendFieldValue(std::string& out, std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = v.size();
  while (b < e && space(v[b])) ++b;
  while (e > b && space(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

// Parses a non-negative decimal Content-Length; -1 when absent or malformed.
long long parseLength(std::string_view text) {
  std::string v = base::trimSpace(text);
  long long n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

std::string chunkHeader(size_t n) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  return std::string(buf, p) + "\r\n";
}

bool isEndOfStream(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated;
}

base::Error ioError(const char* op, const error_code& ec) {
  return base::Errorf(std::string(op) + ": " + ec.message());
}

size_t countFields(const Headers& h, std::string_view name) {
  size_t n = 0;
  for (const auto& [k, v] : h.entries())
    if (base::equalsIgnoreCase(k, name)) ++n;
  return n;
}

// The transfer codings of every Transfer-Encoding field, in order,
// lower-cased and without parameters.
std::vector<std::string> transferCodings(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.entries()) {
    if (!base::equalsIgnoreCase(k, "Transfer-Encoding")) continue;
    for (const auto& part : base::split(v, ',')) {
      std::string coding = base::toLower(base::trimSpace(part.substr(0, part.find(';'))));
      if (!coding.empty()) out.push_back(std::move(coding));
    }
  }
  return out;
}

// A refusal of a request before any handler sees it.
struct Refusal {
  int status = 0;  // 0: none
  std::string text;
};

// Framing a proxy in front could read differently from us (request
// smuggling) is refused: repeated Host or Authorization fields, and any
// Transfer-Encoding but a single final "chunked" (with a Content-Length
// beside it, or in HTTP/1.0). Codings before a final chunked are valid but
// not understood here (501).
Refusal checkFraming(const Headers& h, unsigned version) {
  if (countFields(h, "Host") > 1) return {400, "duplicate Host header"};
  if (countFields(h, "Authorization") > 1) return {400, "duplicate Authorization header"};
  auto codings = transferCodings(h);
  if (codings.empty()) {
    if (h.has("Transfer-Encoding")) return {400, "empty Transfer-Encoding"};
    return {};
  }
  if (version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (h.has("Content-Length")) return {400, "both Transfer-Encoding and Content-Length"};
  if (codings.back() != "chunked") return {400, "chunked is not the final transfer coding"};
  if (std::count(codings.begin(), codings.end(), "chunked") > 1) return {400, "chunked applied more than once"};
  if (codings.size() > 1) return {501, "unsupported transfer coding " + codings.front()};
  return {};
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

template <class Stream>
TcpSocket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, TcpSocket>)
    return s;
  else
    return s.next_layer();
}

// How long a kept-open connection waits for its next request before it
// gives back what it holds (see awaitNextRequest).
constexpr int kIdleReleaseMillis = 1000;
// Stack kept below the releasing function's own frame: the madvise call
// itself runs there.
constexpr uintptr_t kStackKept = 1024;

// Whether the next request's first bytes arrive within `millis` (or the
// connection ended meanwhile, which the read that follows reports). Always
// true over TLS: bytes already taken from the socket may wait in the TLS
// layer's buffers, undecrypted, where the socket cannot show them.
template <class Stream>
bool readableWithin(Stream& s, int millis) {
  if constexpr (!std::is_same_v<Stream, TcpSocket>) {
    return true;
  } else {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, millis) != 0;
  }
}

// Gives back the pages of this thread's stack below the current frame
// (what the last request used; only dead frames lie there, and they are
// zero pages again when next touched), so that an idle connection's thread
// holds only the pages it needs to wait.
[[gnu::noinline]] void releaseIdleStack() {
  struct Bounds {
    uintptr_t low = 0;
    Bounds() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* addr = nullptr;
      size_t size = 0;
      size_t guard = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && pthread_attr_getguardsize(&attr, &guard) == 0)
        low = reinterpret_cast<uintptr_t>(addr) + guard;
      pthread_attr_destroy(&attr);
    }
  };
  thread_local const Bounds bounds;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (bounds.low == 0 || here < bounds.low + kStackKept + page) return;
  const uintptr_t low = (bounds.low + page - 1) & ~(page - 1);
  const uintptr_t high = (here - kStackKept) & ~(page - 1);
  if (high > low) ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

template <class Stream>
class Connection;

// The request body, read from the connection on demand.
template <class Stream>
class BodyReader : public base::Reader {
 public:
  BodyReader(Connection<Stream>& conn, http::request_parser<http::buffer_body>& parser, bool expectContinue)
      : conn_(conn), parser_(parser), expectContinue_(expectContinue) {}

  base::Result<size_t> read(char* buf, size_t n) override {
    if (err_) return base::Fail(err_);
    if (closed_) return base::Fail(errBodyClosed());
    if (n == 0 || parser_.is_done()) return size_t{0};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (auto e = conn_.send("HTTP/1.1 100 Continue\r\n\r\n")) return base::Fail(err_ = e);
    }
    // Beast sizes each socket read by the free room of the connection's
    // buffer, which holds only the headers' 512 bytes: a 16 MiB body took
    // 32,768 reads (measured: 40 MiB/s on loopback). Room for 64 KiB.
    conn_.buffer().reserve(kBodyReadSize);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      error_code ec;
      {
        // Each read must make progress within the body timeout; a slow
        // upload that keeps sending is never cut.
        Deadline deadline(conn_.watch(), conn_.limits().bodyTimeout, false);
        http::read_some(conn_.stream(), conn_.buffer(), parser_, ec);
      }
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        if (conn_.watch().expired()) err_ = errBodyTimeout();
        else if (ec == http::error::partial_message || isEndOfStream(ec)) err_ = base::errUnexpectedEOF();
        else err_ = ioError("read body", ec);
        conn_.markBroken();
        if (got > 0) return got;
        return base::Fail(err_);
      }
      if (got > 0) return got;
      if (parser_.is_done()) return size_t{0};
    }
  }

  bool done() const { return parser_.is_done(); }

  // Whether a body the handler left unread can be read and dropped after
  // the answer, so that the connection serves the next request. Not when
  // the client waits for a go-ahead it never got (it may never send the
  // body), nor when more than the drain limit is announced.
  bool drainable() const {
    if (closed_ || err_ || parser_.is_done()) return !err_;
    if (expectContinue_ && !continueSent_) return false;
    auto left = parser_.content_length_remaining();
    return !left || *left <= kDrainLimit;
  }

  // Called after the answer went out: reads and drops what is left of the
  // body (up to the drain limit). Returns false when the connection must
  // close instead. Reads after this fail.
  bool settle() {
    if (closed_ || err_) return parser_.is_done() && !err_;
    if (parser_.is_done()) return true;
    if (!drainable()) {
      closed_ = true;
      return false;
    }
    char scratch[16 * 1024];
    size_t drained = 0;
    while (!parser_.is_done() && drained <= kDrainLimit) {
      auto got = read(scratch, sizeof scratch);
      if (!got) break;
      drained += *got;
    }
    closed_ = true;
    return parser_.is_done() && !err_;
  }

 private:
  Connection<Stream>& conn_;
  http::request_parser<http::buffer_body>& parser_;
  bool expectContinue_;
  bool continueSent_ = false;
  bool closed_ = false;
  base::Error err_;
};

// The response of one request: the body is held back up to
// kResponseBufferSize so that a small answer goes out in one write with
// Content-Length; beyond that the response streams.
template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Connection<Stream>& conn, const Request& req, BodyReader<Stream>& body, bool keepAlive)
      : conn_(conn), req_(req), body_(body), keepAlive_(keepAlive), head_(req.method == "HEAD") {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (committed_ || status_ != 0) return;
    if (status < 100 || status > 999) {
      TLOG("http: invalid response status code " + std::to_string(status));
      return;
    }
    status_ = status;
  }

  base::Error write(std::string_view data) override {
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    if (!bodyAllowedForStatus(status_)) return errBodyNotAllowed();
    if (data.empty()) return {};
    long long declared = committed_ ? declared_ : parseLength(headers_.get("Content-Length"));
    if (declared >= 0 && total_ + static_cast<long long>(data.size()) > declared) return errContentLength();
    total_ += static_cast<long long>(data.size());
    if (head_) {
      if (!committed_ && total_ > static_cast<long long>(kResponseBufferSize)) return commit(false);
      return {};
    }
    if (!committed_) {
      if (buffer_.size() + data.size() <= kResponseBufferSize) {
        buffer_.append(data);
        return {};
      }
      if (auto e = commit(false)) return e;
    }
    return sendBody(data);
  }

  // After the handler returned: sends what is still held back, or ends the
  // chunked body.
  void finish() {
    if (err_) return;
    if (!committed_) {
      if (status_ == 0) status_ = 200;
      (void)commit(true);
      return;
    }
    if (mode_ == Mode::Chunked) {
      (void)send("0\r\n\r\n");
    } else if (mode_ == Mode::Fixed && !head_ && sent_ != declared_) {
      close_ = true;
    }
  }

  bool mustClose() const { return close_ || err_; }
  bool committed() const { return committed_; }

 private:
  enum class Mode { None, Fixed, Chunked, UntilClose };

  base::Error send(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (err_) return err_;
    if (auto e = conn_.send(a, b, c)) err_ = e;
    return err_;
  }

  base::Error sendBody(std::string_view data) {
    if (mode_ == Mode::Chunked) return send(chunkHeader(data.size()), data, "\r\n");
    if (mode_ == Mode::None) return {};
    sent_ += static_cast<long long>(data.size());
    return send(data);
  }

  // Sends the status line and headers (and, when final, the held-back body
  // in the same write).
  base::Error commit(bool final) {
    committed_ = true;
    // An unread body is drained after the answer, never before: a client
    // that announced a body it does not send still gets its answer at once.
    if (!body_.drainable()) close_ = true;
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    declared_ = parseLength(headers_.get("Content-Length"));
    if (!bodyAllowed) {
      headers_.del("Content-Length");
      headers_.del("Transfer-Encoding");
      declared_ = -1;
      mode_ = Mode::None;
    } else if (declared_ >= 0) {
      mode_ = Mode::Fixed;
    } else if (final) {
      if (!head_ || total_ > 0) {
        declared_ = total_;
        headers_.set("Content-Length", std::to_string(total_));
      }
      mode_ = Mode::Fixed;
    } else if (head_) {
      mode_ = Mode::None;
    } else if (req_.version == "HTTP/1.1") {
      headers_.set("Transfer-Encoding", "chunked");
      mode_ = Mode::Chunked;
    } else {
      mode_ = Mode::UntilClose;
      close_ = true;
    }
    if (mode_ != Mode::Chunked) headers_.del("Transfer-Encoding");
    if (base::equalsIgnoreCase(base::trimSpace(headers_.get("Connection")), "close")) close_ = true;
    if (close_ || !keepAlive_) {
      close_ = true;
      headers_.set("Connection", "close");
    } else if (req_.version == "HTTP/1.0") {
      headers_.set("Connection", "keep-alive");
    }
    if (!headers_.has("Date")) headers_.set("Date", base::formatHTTPDate(std::chrono::system_clock::now()));

    size_t size = 64;
    for (const auto& [name, value] : headers_.entries()) size += name.size() + value.size() + 4;
    if (!head_ && mode_ == Mode::Fixed) size += buffer_.size();
    std::string out;
    out.reserve(size);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    for (const auto& [name, value] : headers_.entries()) {
      if (!validFieldName(name)) continue;
      out += name;
      out += ": ";
      appendFieldValue(out, value);
      out += "\r\n";
    }
    out += "\r\n";
    std::string held = std::move(buffer_);
    buffer_.clear();
    if (head_ || mode_ == Mode::None) return send(out);
    if (mode_ == Mode::Chunked) {
      if (held.empty()) return send(out);
      return send(out + chunkHeader(held.size()), held, "\r\n");
    }
    sent_ = static_cast<long long>(held.size());
    out += held;
    return send(out);
  }

  Connection<Stream>& conn_;
  const Request& req_;
  BodyReader<Stream>& body_;
  const bool keepAlive_;
  const bool head_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool close_ = false;
  std::string buffer_;
  Mode mode_ = Mode::None;
  long long declared_ = -1;  // Content-Length on the wire, -1 when none
  long long total_ = 0;      // body bytes the handler wrote
  long long sent_ = 0;       // body bytes sent under Content-Length
  base::Error err_;
};

template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, const ConnectionEnv& env, bool tls)
      : stream_(stream), env_(env), tls_(tls), served_(env.served ? 1 : 0) {}

  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  Watchdog::Entry& watch() { return env_.watch; }
  const Limits& limits() const { return env_.limits; }
  void markBroken() { broken_ = true; }

  base::Error send(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    error_code ec;
    std::array<net::const_buffer, 3> bufs{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
                                          net::buffer(c.data(), c.size())};
    // The write deadline moves on with every part the client takes.
    const auto timeout = env_.limits.bodyTimeout;
    Deadline deadline(env_.watch, timeout, true);
    size_t progress = 0;
    net::write(
        stream_, bufs,
        [&](const error_code& err, size_t done) -> size_t {
          if (err) return 0;
          if (done > progress && timeout.count() > 0) {
            progress = done;
            env_.watch.arm(Watchdog::Clock::now() + timeout, true);
          }
          return 1 << 20;
        },
        ec);
    if (ec) {
      broken_ = true;
      return ioError("write", ec);
    }
    return {};
  }

  // The waits for a request happen here, outside serveOne: its frame (the
  // parser, the request, the writer) is not live while a connection idles,
  // so the stack pages under it are given back too.
  std::optional<IdleWait> run() {
    if (served_ > 0 || awaitFirstRequest()) {
      while (!broken_ && serveOne()) {
        ++served_;
        if (broken_ || !awaitNextRequest()) break;
      }
    }
    if (handedBack_) return handedBack_;
    shutdownSocket();
    return std::nullopt;
  }

 private:
  // Answers a request the handler never sees and ends the connection.
  void reject(int status, std::string_view text) {
    std::string msg = std::to_string(status) + " " + reasonPhrase(status);
    if (!text.empty()) msg += ": " + std::string(text);
    (void)send("HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + msg);
    lingerBeforeClose_ = true;
  }

  // Waits for the first bytes of a new connection (within the header
  // timeout, which counts from the accept); it holds no read buffer until
  // they come. False when the connection is to close.
  [[gnu::noinline]] bool awaitFirstRequest() {
    if (buffer_.size() > 0 || readableWithin(stream_, 0)) return true;
    const auto timeout = env_.limits.headerTimeout;
    const auto until = timeout.count() > 0 ? env_.accepted + timeout : Watchdog::Clock::time_point::max();
    Deadline deadline(env_.watch, until, timeout.count() > 0, false);
    if (env_.mayHandBack && !readableWithin(stream_, kIdleReleaseMillis)) {
      handedBack_ = IdleWait{until, false};
      return false;
    }
    error_code ec;
    lowest(stream_).wait(net::socket_base::wait_read, ec);
    return !ec;
  }

  // Waits for the first byte of the next request on a kept-open connection.
  [[gnu::noinline]] bool awaitNextRequest() {
    if (buffer_.size() > 0) return true;  // pipelined
    if (buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
    const auto timeout = env_.limits.idleTimeout;
    const auto until = timeout.count() > 0 ? Watchdog::Clock::now() + timeout : Watchdog::Clock::time_point::max();
    Deadline deadline(env_.watch, until, timeout.count() > 0, false);
    error_code ec;
    // A connection still idle after a second gives back its read buffer
    // and the stack pages the last request used, then waits without a
    // buffer (plain HTTP): 2,000 kept-open idle connections held 21 KiB
    // each, 16 now.
    if (!readableWithin(stream_, kIdleReleaseMillis)) {
      buffer_ = boost::beast::flat_buffer();
      // Waits on no thread at all where the caller can watch it.
      if (env_.mayHandBack) {
        handedBack_ = IdleWait{until, true};
        return false;
      }
      releaseIdleStack();
      lowest(stream_).wait(net::socket_base::wait_read, ec);
      if (ec) return false;
    }
    size_t n = stream_.read_some(buffer_.prepare(1024), ec);
    if (ec) return false;
    buffer_.commit(n);
    return true;
  }

  // Reads the header block; false (after answering where useful) when the
  // connection is to close.
  bool readHeader(http::request_parser<http::buffer_body>& parser) {
    const auto timeout = env_.limits.headerTimeout;
    auto until = (served_ == 0 ? env_.accepted : Watchdog::Clock::now()) + timeout;
    error_code ec;
    try {
      Deadline deadline(env_.watch, until, timeout.count() > 0, false);
      http::read_header(stream_, buffer_, parser, ec);
    } catch (const std::length_error&) {
      // Beast's field container refuses a single field near 64 KiB even
      // within a header limit raised that far.
      reject(431, "header field too large");
      return false;
    }
    if (!ec) return true;
    if (env_.watch.expired()) return false;  // too slow: close without a word
    if (ec == http::error::header_limit) {
      // The parser holds the request line once it has read it whole: without
      // one, the request line alone was too long, which is a long target.
      if (parser.get().target().empty()) reject(414, "");
      else reject(431, "");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      reject(400, "");
    }
    return false;
  }

  // Serves one request; false when the connection is to close.
  [[gnu::noinline]] bool serveOne() {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(env_.limits.maxHeaderBytes);
    // No body limit. (Boost 1.74 treats an absent limit as exceeded for
    // bodies with a Content-Length, hence the largest value instead.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!readHeader(parser)) return false;
    auto& msg = parser.get();

    if (msg.target().size() > env_.limits.maxTargetBytes) {
      reject(414, "");
      return false;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remoteAddr = env_.remoteAddr;
    req.tls = tls_;
    for (const auto& field : msg) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    req.host = req.headers.get("Host");
    if (msg.version() == 11 && !req.headers.has("Host")) {
      reject(400, "missing required Host header");
      return false;
    }
    if (Refusal refusal = checkFraming(req.headers, msg.version()); refusal.status != 0) {
      reject(refusal.status, refusal.text);
      return false;
    }
    auto target = parseTarget(req.target);
    if (!target) {
      reject(400, "");
      return false;
    }
    if (hasControlChar(target->path)) {
      reject(400, "control character in path");
      return false;
    }
    req.rawPath = target->rawPath;
    req.path = target->path;
    req.rawQuery = target->rawQuery;
    if (!target->origin.empty()) req.host = target->host;
    if (msg.chunked()) {
      req.contentLength = -1;
    } else if (auto len = parser.content_length()) {
      if (*len > kMaxContentLength) {
        reject(400, "content length too large");
        return false;
      }
      req.contentLength = static_cast<long long>(*len);
    } else {
      req.contentLength = 0;
    }
    std::string expect = req.headers.get("Expect");
    bool expectContinue = false;
    if (!expect.empty()) {
      if (!base::equalsIgnoreCase(base::trimSpace(expect), "100-continue")) {
        reject(417, "");
        return false;
      }
      expectContinue = msg.version() == 11 && !parser.is_done();
    }
    const bool keepAlive = msg.keep_alive();

    BodyReader<Stream> body(*this, parser, expectContinue);
    req.body = &body;
    ConnWriter<Stream> writer(*this, req, body, keepAlive);
    if (req.method == "OPTIONS" && req.target == "*") {
      writer.header().set("Content-Length", "0");
    } else if (!runHandler(writer, req, body)) {
      return false;
    }
    writer.finish();
    if (!writer.mustClose() && !broken_) (void)body.settle();
    if (!body.done()) lingerBeforeClose_ = true;
    return !writer.mustClose() && body.done() && !broken_;
  }

  // Runs the handler; false when it threw. While it runs, a peer that
  // closes its end (FIN; body bytes still coming do not count) cancels the
  // request's context: nobody is left to take the answer.
  bool runHandler(ConnWriter<Stream>& writer, Request& req, BodyReader<Stream>& body) {
    env_.watchdog.watchPeer(env_.watch, req.ctx);
    bool ok = true;
    try {
      env_.handler(writer, req);
    } catch (const std::exception& e) {
      TLOG("http: panic serving " + env_.remoteAddr + ": " + e.what());
      ok = false;
    } catch (...) {
      TLOG("http: panic serving " + env_.remoteAddr);
      ok = false;
    }
    env_.watchdog.unwatchPeer(env_.watch);
    // The request is over: whatever still runs under its context stops.
    req.ctx.cancel();
    if (!ok) lingerBeforeClose_ = !body.done();
    return ok;
  }

  void shutdownSocket() {
    error_code ec;
    TcpSocket& sock = lowest(stream_);
    if (lingerBeforeClose_ && !broken_) {
      // Let the answer reach the client before the close discards data it
      // is still sending (which would reset the connection).
      sock.shutdown(TcpSocket::shutdown_send, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    sock.shutdown(TcpSocket::shutdown_both, ec);
  }

  Stream& stream_;
  const ConnectionEnv& env_;
  const bool tls_;
  boost::beast::flat_buffer buffer_;
  bool broken_ = false;
  bool lingerBeforeClose_ = false;
  size_t served_ = 0;
  std::optional<IdleWait> handedBack_;
};

}  // namespace

std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::optional<IdleWait> serveConnection(TcpSocket& socket, const ConnectionEnv& env) {
  return Connection<TcpSocket>(socket, env, false).run();
}

void serveConnection(TlsStream& stream, const ConnectionEnv& env) {
  ConnectionEnv plain = env;
  plain.mayHandBack = false;  // bytes may wait in the TLS layer, where no socket shows them
  (void)Connection<TlsStream>(stream, plain, true).run();
}

}  // namespace web::detail

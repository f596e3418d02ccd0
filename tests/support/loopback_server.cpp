/*
 * Serves scripted HTTP/1.1 answers to test clients, with one accept thread and one thread per
 * connection. acceptLoop() polls the listening socket and starts serve(), which loops over the
 * requests of a connection: Conn buffers the bytes, parseHead() and readChunkedBody() decode them,
 * and the handler's LoopbackResponse decides what goes back. mu_ guards the lists of open sockets
 * and workers; listenMu_ orders suspend(), resume() and stop() and is taken before mu_. Shutting a
 * socket down wakes its worker, which then closes it. A separate listener at the end completes
 * connections but never answers them.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"

namespace testsupport {

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Buffered reading from one socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Reads up to and including "\r\n\r\n"; false on close or error.
  bool readHeaderBlock(std::string& out) {
    for (;;) {
      auto pos = buf_.find("\r\n\r\n");
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos + 4);
        buf_.erase(0, pos + 4);
        return true;
      }
      // Checked before fill(), which adds at most 64 KiB, so an unfinished header block can pass 1
      // MiB slightly before it is given up.
      if (buf_.size() > (1u << 20)) return false;
      if (!fill()) return false;
      // Not HTTP (a TLS handshake, for one): hang up at once.
      if (!std::isupper(static_cast<unsigned char>(buf_[0]))) return false;
    }
  }
  // The line break is consumed but not returned, so true with an empty `out` means an empty line;
  // readChunkedBody() ends the trailers on that.
  bool readLine(std::string& out) {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to `out` instead of replacing it, which lets readChunkedBody() collect a body chunk by
  // chunk. If the peer closes too early, `out` is untouched and the bytes received stay in buf_.
  bool readExact(size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed peer into an error; otherwise SIGPIPE would end the test
      // process.
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      data.remove_prefix(static_cast<size_t>(k));
    }
    return true;
  }

 private:
  bool fill() {
    char tmp[64 * 1024];
    for (;;) {
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k < 0 && errno == EINTR) continue;
      // Zero is an orderly close by the peer. Callers treat it like an error, since no more bytes
      // will come either way.
      if (k <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(k));
      return true;
    }
  }
  // Not owned: serve() closes it after taking it out of openFds_.
  int fd_;
  // Received but not yet consumed. It outlives a single request, so body bytes or a pipelined
  // request that arrived with a header block are kept for the next read.
  std::string buf_;
};

// Needs a block as readHeaderBlock() returns it, ending in "\r\n\r\n", because the last 4 bytes
// are cut off unseen. On false, serve() drops the connection without an answer.
bool parseHead(const std::string& block, LoopbackRequest& req) {
  auto lines = base::split(block.substr(0, block.size() - 4), '\n');
  if (lines.empty()) return false;
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  const std::string& first = lines[0];
  auto sp1 = first.find(' ');
  // For "GET /a?x=1 HTTP/1.1" sp1 is 3 and sp2 is 10, so the target is the 6 characters from
  // position 4. A line with a single space has sp1 == sp2 and is refused.
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = first.substr(sp2 + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) return false;
    req.headers.add(lines[i].substr(0, colon), base::trimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return true;
}

bool readChunkedBody(Conn& c, std::string& body) {
  std::string line;
  for (;;) {
    if (!c.readLine(line)) return false;
    // Chunk extensions are dropped: "1a;x=y" leaves "1a", a chunk of 26 bytes. Without a
    // semicolon, npos makes substr() keep the whole line.
    auto semi = line.find(';');
    std::string sizeText = base::trimSpace(line.substr(0, semi));
    if (sizeText.empty()) return false;
    char* end = nullptr;
    unsigned long long n = std::strtoull(sizeText.c_str(), &end, 16);
    if (*end != '\0') return false;
    if (n == 0) break;
    if (!c.readExact(n, body)) return false;
    // Declared anew for each chunk because readExact() appends.
    std::string crlf;
    if (!c.readExact(2, crlf) || crlf != "\r\n") return false;
  }
  // Trailers up to the empty line.
  for (;;) {
    if (!c.readLine(line)) return false;
    if (line.empty()) return true;
  }
}

}  // namespace

std::string LoopbackRequest::path() const { return target.substr(0, target.find('?')); }

std::string LoopbackRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

LoopbackResponse LoopbackResponse::Text(int status, std::string body) {
  LoopbackResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// handler_ is set before listen() starts the thread that leads to its use. Port 0 lets the kernel
// choose a free port.
LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  if (!listen(0)) throw std::runtime_error("loopback server: bind/listen failed");
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Also used by resume() with the old port, where SO_REUSEADDR allows the bind although earlier
// connections may linger in TIME_WAIT. On failure accepting_ stays false, so resume() can be tried
// again.
bool LoopbackServer::listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  // Reads back the port the kernel chose when `port` was 0.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  // The descriptor and this flag must be set before the thread starts, or acceptLoop() could end
  // at once.
  accepting_.store(true);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// The order matters: the flag ends the loop, the join waits for it, and only then is the
// descriptor closed, since acceptLoop() reads listenFd_ without a lock. Callers hold listenMu_.
void LoopbackServer::stopAccepting() {
  accepting_.store(false);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void LoopbackServer::suspend() {
  std::lock_guard listenLock(listenMu_);
  if (stopping_.load()) return;
  stopAccepting();
  std::lock_guard lk(mu_);
  // Wakes workers blocked in recv() or send(). They end on their own, and their thread objects
  // stay in workers_ until stop() joins them.
  for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
}

// Answers true without doing anything when already listening, and false for good once stop() has
// run.
bool LoopbackServer::resume() {
  std::lock_guard listenLock(listenMu_);
  if (stopping_.load()) return false;
  if (accepting_.load()) return true;
  return listen(port_);
}

void LoopbackServer::stop() {
  std::lock_guard listenLock(listenMu_);
  // Later calls, such as the destructor's after an explicit stop(), return here.
  if (stopping_.exchange(true)) return;
  stopAccepting();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after it is released: serve() needs mu_ to finish, so
    // joining with it held would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void LoopbackServer::acceptLoop() {
  while (accepting_.load() && !stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long stopAccepting() waits for the loop to see its flag.
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections_;
    std::lock_guard lk(mu_);
    // Checked again under mu_, because suspend() or stop() may have begun since the poll. A socket
    // is thus either listed in openFds_ before they shut the list down, or closed here.
    if (stopping_.load() || !accepting_.load()) {
      ::close(fd);
      break;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

namespace {

// Sleeps in small steps so that stop() is not held up.
void pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
}

}  // namespace

void LoopbackServer::serve(int fd, int connection) {
  Conn c(fd);
  for (int index = 1; !stopping_.load(); ++index) {
    std::string block;
    if (!c.readHeaderBlock(block)) break;
    LoopbackRequest req;
    if (!parseHead(block, req)) break;
    req.connection = connection;
    req.indexOnConnection = index;

    bool hasBody = req.headers.has("Content-Length") || req.headers.has("Transfer-Encoding");
    // Such a client may hold its body back until it gets this interim answer, so it has to go out
    // before the body is read.
    if (hasBody && sendContinue_.load() && base::equalsIgnoreCase(req.headers.get("Expect"), "100-continue"))
      if (!c.sendAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
    if (base::toLower(req.headers.get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      req.chunked = true;
      if (!readChunkedBody(c, req.body)) break;
    } else if (req.headers.has("Content-Length")) {
      size_t n = std::strtoull(req.headers.get("Content-Length").c_str(), nullptr, 10);
      const long long limit = stopReadingAfter_.load();
      // With a limit of 1000, a Content-Length of 1000 is read whole, while 5000 reads 1000 bytes
      // and then holds the connection. Chunked bodies take the branch above and are not limited.
      if (limit >= 0 && n > static_cast<size_t>(limit)) {
        std::string part;
        (void)c.readExact(static_cast<size_t>(limit), part);
        ++heldBodies_;
        pause(std::chrono::hours(24), stopping_);
        break;
      }
      if (!c.readExact(n, req.body)) break;
    }
    // Counted once the body is complete and before the handler runs, so held or broken requests
    // are not included.
    ++requests_;

    LoopbackResponse resp = handler_(req);
    if (resp.delay.count() > 0) pause(resp.delay, stopping_);
    if (resp.fault == LoopbackResponse::Fault::CloseWithoutAnswer) break;
    // A raw answer skips everything below, and only closeConnection decides whether the connection
    // goes on.
    if (!resp.raw.empty()) {
      c.sendAll(resp.raw);
      if (resp.closeConnection) break;
      continue;
    }

    bool close = resp.closeConnection || base::equalsIgnoreCase(req.headers.get("Connection"), "close") ||
                 (req.proto == "HTTP/1.0" && !base::equalsIgnoreCase(req.headers.get("Connection"), "keep-alive"));
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                       (resp.reason.empty() ? reasonPhrase(resp.status) : resp.reason) + "\r\n";
    base::Headers h = resp.headers;
    // These statuses never carry a body. HEAD is treated apart, because its answer may still
    // announce the length that a GET would have.
    bool noBody = resp.status == 204 || resp.status == 304 || resp.status / 100 == 1;
    bool sendBody = req.method != "HEAD" && !noBody;
    bool streamed = static_cast<bool>(resp.stream);
    if (streamed) {
      // Without a length the peer learns the end of the body from the close.
      if (sendBody && !h.has("Content-Length")) close = true;
    } else if (resp.chunked) {
      h.set("Transfer-Encoding", "chunked");
    } else if (resp.autoContentLength && !h.has("Content-Length") && !noBody) {
      h.set("Content-Length", std::to_string(resp.body.size()));
    }
    if (close) h.set("Connection", "close");
    for (const auto& [k, v] : h.entries()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!c.sendAll(head)) break;

    if (sendBody && resp.delayBeforeBody.count() > 0) pause(resp.delayBeforeBody, stopping_);
    if (sendBody && streamed) {
      if (!resp.stream([&c](std::string_view data) { return c.sendAll(data); })) break;
    } else if (sendBody && (resp.fault == LoopbackResponse::Fault::CloseMidBody ||
                            resp.fault == LoopbackResponse::Fault::StallMidBody)) {
      // The headers are already out. With a 100-byte body and closeAfterBytes of 30, the client
      // was promised 100 bytes and gets 30.
      c.sendAll(std::string_view(resp.body).substr(0, std::min(resp.closeAfterBytes, resp.body.size())));
      if (resp.fault == LoopbackResponse::Fault::StallMidBody) pause(std::chrono::hours(24), stopping_);
      break;
    } else if (sendBody && resp.chunked) {
      bool ok = true;
      std::string_view rest = resp.body;
      while (ok && !rest.empty()) {
        // A chunkSize of 0 is raised to 1, or the loop would never advance. A 10-byte body with
        // chunkSize 4 goes out as 4, 4 and 2 bytes, then the closing zero chunk.
        size_t n = std::min(rest.size(), std::max<size_t>(resp.chunkSize, 1));
        char sizeLine[32];
        std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
        ok = c.sendAll(sizeLine) && c.sendAll(rest.substr(0, n)) && c.sendAll("\r\n");
        rest.remove_prefix(n);
      }
      if (!ok || !c.sendAll("0\r\n\r\n")) break;
    } else if (sendBody) {
      if (!c.sendAll(resp.body)) break;
    }
    if (close) break;
  }
  // The descriptor leaves openFds_ before it is closed, both under mu_. Otherwise suspend() or
  // stop() could shut down an unrelated socket that was given the same number.
  std::lock_guard lk(mu_);
  std::erase(openFds_, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace testsupport

namespace testsupport {

// sin_port stays 0, so the kernel picks the port. The destructor does not run when a constructor
// throws, which is why the failure path closes the socket itself.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("silent listener: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A long backlog: every test connection completes without an accept.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0) {
    ::close(fd_);
    throw std::runtime_error("silent listener: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport

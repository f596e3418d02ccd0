#include "web/server.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <mutex>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "web/connection.h"
#include "web/watchdog.h"

namespace web {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

const base::Error& errServerClosed() {
  static const base::Error e = base::Error::New("http: Server closed");
  return e;
}

namespace {

using Clock = detail::Watchdog::Clock;

// Plain connections that waited a second for a request, held without a
// thread: one thread waits for all of them (epoll) and hands each back to
// be served on a new thread when it has bytes to read, or closes it when
// its wait has passed its timeout or the peer hung up. A thread per idle
// connection held 16 to 20 KiB (its stack's pages, its TLS); 10,000
// kept-open idle connections took 219 MiB, now their sockets only.
class IdlePool {
 public:
  struct Parked {
    tcp::socket socket;
    std::string remoteAddr;
    std::string addressKey;
    Clock::time_point accepted;
    detail::IdleWait wait;
  };
  using Handler = std::function<void(Parked)>;

  IdlePool() = default;
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;
  ~IdlePool() { stop(); }

  // Starts the waiting thread; `ready` gets a connection with bytes to
  // read, `done` one to close. False when it cannot start (connections
  // then wait on their own threads).
  bool start(Handler ready, Handler done) {
    std::lock_guard lock(mu_);
    if (running_) return true;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      closeFds();
      return false;
    }
    ready_ = std::move(ready);
    done_ = std::move(done);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      closeFds();
      return false;
    }
    running_ = true;
    return true;
  }

  bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

  // Takes the connection; false (leaving it with the caller) when the
  // pool does not run.
  bool park(Parked& p) {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    const int fd = p.socket.native_handle();
    auto [it, added] = parked_.emplace(fd, std::move(p));
    if (!added) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      p = std::move(it->second);
      parked_.erase(it);
      return false;
    }
    return true;
  }

  // Stops the thread and closes every connection it held.
  void stop() {
    std::unordered_map<int, Parked> left;
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
    {
      std::lock_guard lock(mu_);
      left.swap(parked_);
      closeFds();
    }
    for (auto& [fd, p] : left) done_(std::move(p));
  }

 private:
  // How often the waits are checked against their timeouts.
  static constexpr int kSweepMillis = 250;

  void closeFds() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    epoll_ = wake_ = -1;
  }

  void loop() {
    std::vector<epoll_event> events(256);
    auto nextSweep = Clock::now() + std::chrono::milliseconds(kSweepMillis);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kSweepMillis);
      std::vector<std::pair<Parked, bool>> out;  // (connection, to serve)
      {
        std::lock_guard lock(mu_);
        if (!running_) return;
        for (int i = 0; i < n; ++i) {
          const int fd = events[static_cast<size_t>(i)].data.fd;
          if (fd == wake_) continue;
          auto it = parked_.find(fd);
          if (it == parked_.end()) continue;
          (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          const uint32_t what = events[static_cast<size_t>(i)].events;
          // Bytes to read: served on a thread. The peer's close, an error
          // or a hang-up: closed here.
          bool serve = (what & EPOLLIN) != 0 && (what & (EPOLLERR | EPOLLHUP)) == 0;
          char byte;
          if (serve && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) serve = false;  // the peer closed
          out.emplace_back(std::move(it->second), serve);
          parked_.erase(it);
        }
        const auto now = Clock::now();
        if (now >= nextSweep) {
          nextSweep = now + std::chrono::milliseconds(kSweepMillis);
          for (auto it = parked_.begin(); it != parked_.end();) {
            if (it->second.wait.until > now) {
              ++it;
              continue;
            }
            (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
            out.emplace_back(std::move(it->second), false);
            it = parked_.erase(it);
          }
        }
      }
      for (auto& [p, serve] : out) {
        if (serve) ready_(std::move(p));
        else done_(std::move(p));
      }
    }
  }

  mutable std::mutex mu_;
  bool running_ = false;
  int epoll_ = -1;
  int wake_ = -1;
  std::unordered_map<int, Parked> parked_;  // by descriptor
  Handler ready_;
  Handler done_;
  std::thread thread_;
};

}  // namespace

struct Server::State {
  State(Handler h, Limits l) : handler(std::move(h)), limits(l), acceptor(ioc) {}
  Handler handler;
  const Limits limits;
  // Sockets of every connection are made from this context, so it lives as
  // long as the last connection thread.
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::shared_ptr<net::ssl::context> tls;
  std::string address;  // as given to listen, for messages
  std::atomic<bool> closed{false};
  detail::Watchdog watchdog;
  // Connections being served (each on its own thread).
  std::atomic<int> active{0};
  // Accept-loop state: whether connections are being refused for the limit,
  // and how many were.
  bool saturated = false;
  long refused = 0;
  // Connections being served per client address (see addressKey), and the
  // addresses refused for the per-address limit since they were last
  // admitted, with how many of theirs were.
  std::mutex perAddressMu;
  std::unordered_map<std::string, int> perAddress;
  std::unordered_map<std::string, long> refusedAddresses;  // accept loop only
  // Plain connections waiting for a request without a thread (started
  // with serve).
  IdlePool idle;
};

namespace {

std::string sslErrors(const error_code& ec) {
  std::string text = ec.message();
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

base::Result<std::shared_ptr<net::ssl::context>> loadTLS(const TLSOptions& opts) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ERR_clear_error();
  ctx->use_certificate_chain_file(opts.certFile, ec);
  if (ec) return base::Fail(base::Errorf("tls: cannot load certificate " + opts.certFile + ": " + sslErrors(ec)));
  ctx->use_private_key_file(opts.keyFile, net::ssl::context::pem, ec);
  if (ec) return base::Fail(base::Errorf("tls: cannot load private key " + opts.keyFile + ": " + sslErrors(ec)));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Errorf("tls: private key does not match public key"));
  }
  if (opts.configure) {
    if (auto err = opts.configure(ctx->native_handle())) return base::Fail(err);
  }
  return ctx;
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again ||
         ec.value() == ENFILE;
}

// What the per-address limit counts connections by: the IPv4 address, or
// the /64 network of an IPv6 one (a single client commonly holds a whole
// /64). IPv4-mapped addresses count as IPv4.
std::string addressKey(const net::ip::address& address) {
  net::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

// Answers 503 and closes. A short answer fits the empty send buffer, so it
// never blocks the accept loop; what the client already sent is read first
// so that the close does not reset the connection over the answer.
void refuse(tcp::socket& socket, std::string_view busy) {
  int fd = socket.native_handle();
  (void)::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  error_code ignored;
  socket.close(ignored);
}

// Counts the connection in, or refuses it with 503 when the limit is
// reached. The refusal is logged once per episode, not per connection.
bool admitGlobally(Server::State& s, tcp::socket& socket) {
  const int limit = s.limits.maxConnections;
  if (limit <= 0 || s.active.fetch_add(1) < limit) {
    if (s.saturated) {
      TLOG("http: accepting connections again (" + std::to_string(s.refused) + " refused at the limit of " +
           std::to_string(limit) + ")");
      s.saturated = false;
      s.refused = 0;
    }
    if (limit <= 0) s.active.fetch_add(1);
    return true;
  }
  s.active.fetch_sub(1);
  if (!s.saturated) {
    TLOG("http: " + std::to_string(limit) +
         " connections open, the limit (TESSARY_MAX_CONNECTIONS); refusing new ones with 503 until some close");
    s.saturated = true;
  }
  ++s.refused;
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Retry-After: 1\r\nContent-Length: 39\r\n\r\nserver busy: too many open connections\n";
  refuse(socket, kBusy);
  return false;
}

// Counts the connection in for its address (after admitGlobally), or
// refuses it with 503 when that address holds its limit. Logged once per
// address until it is admitted again.
bool admitForAddress(Server::State& s, tcp::socket& socket, const std::string& key) {
  const int limit = s.limits.maxConnectionsPerAddress;
  if (limit <= 0) return true;
  bool admitted;
  {
    std::lock_guard lock(s.perAddressMu);
    int& n = s.perAddress[key];
    admitted = n < limit;
    if (admitted) ++n;
  }
  if (admitted) {
    if (auto it = s.refusedAddresses.find(key); it != s.refusedAddresses.end()) {
      TLOG("http: accepting connections from " + key + " again (" + std::to_string(it->second) +
           " refused at its limit of " + std::to_string(limit) + ")");
      s.refusedAddresses.erase(it);
    }
    return true;
  }
  s.active.fetch_sub(1);
  // Bounded: past it the counts start afresh (only the log lines repeat).
  if (s.refusedAddresses.size() >= 4096 && !s.refusedAddresses.count(key)) s.refusedAddresses.clear();
  if (s.refusedAddresses[key]++ == 0)
    TLOG("http: " + std::to_string(limit) + " connections open from " + key +
         ", the limit of one address (TESSARY_MAX_CONNECTIONS_PER_ADDRESS); refusing its new ones with 503");
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Retry-After: 1\r\nContent-Length: 48\r\n\r\nserver busy: too many open connections from you\n";
  refuse(socket, kBusy);
  return false;
}

void leaveAddress(Server::State& s, const std::string& key) {
  if (s.limits.maxConnectionsPerAddress <= 0) return;
  std::lock_guard lock(s.perAddressMu);
  if (auto it = s.perAddress.find(key); it != s.perAddress.end() && --it->second <= 0) s.perAddress.erase(it);
}

// Lets the watchdog go of a connection's descriptor; declared after the
// object that owns the socket, so it runs before that closes it (the
// watchdog must never shut down a number the system handed out again).
class Unwatch {
 public:
  Unwatch(detail::Watchdog& w, std::shared_ptr<detail::Watchdog::Entry> e) : w_(w), e_(std::move(e)) {}
  ~Unwatch() { w_.remove(e_); }
  Unwatch(const Unwatch&) = delete;
  Unwatch& operator=(const Unwatch&) = delete;

 private:
  detail::Watchdog& w_;
  std::shared_ptr<detail::Watchdog::Entry> e_;
};

void serveTLS(Server::State& state, tcp::socket& socket, detail::ConnectionEnv& env) {
  detail::TlsStream stream(std::move(socket), *state.tls);
  error_code ec;
  {
    const auto timeout = state.limits.headerTimeout;
    detail::Deadline deadline(env.watch, env.accepted + timeout, timeout.count() > 0, true);
    stream.handshake(net::ssl::stream_base::server, ec);
  }
  if (!ec) {
    detail::serveConnection(stream, env);
  } else if (!env.watch.expired()) {
    // A client's fault (scanners, plain HTTP on the TLS port): per
    // connection, so only at the debug level.
    TLOG_DEBUG("http: TLS handshake error from " + env.remoteAddr + ": " + ec.message());
  }
  // Back to the caller, which closes it after the watchdog let go.
  socket = std::move(stream.next_layer());
}

// The body of a connection's thread. Nothing thrown here may end the
// process: it is logged and the connection closed.
// Closes a connection that ended (its thread, if any, done with it) and
// counts it out.
void closeConnection(Server::State& state, tcp::socket& socket, const std::string& addressKey) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  leaveAddress(state, addressKey);
  state.active.fetch_sub(1);
}

void serveOnThread(const std::shared_ptr<Server::State>& state, tcp::socket socket, std::string remoteAddr,
                   std::string addressKey, Clock::time_point accepted, bool served) {
  std::optional<detail::IdleWait> idle;
  {
    auto watch = state->watchdog.add(socket.native_handle());
    Unwatch unwatch(state->watchdog, watch);
    detail::ConnectionEnv env{state->handler, state->limits, state->watchdog, *watch, remoteAddr, accepted};
    env.served = served;
    env.mayHandBack = !state->tls && state->idle.running();
    try {
      if (state->tls) serveTLS(*state, socket, env);
      else idle = detail::serveConnection(socket, env);
    } catch (const std::exception& e) {
      TLOG("http: connection from " + remoteAddr + " ended by an error: " + e.what());
    } catch (...) {
      TLOG("http: connection from " + remoteAddr + " ended by an unknown error");
    }
  }
  if (idle) {
    IdlePool::Parked p{std::move(socket), std::move(remoteAddr), std::move(addressKey), accepted, *idle};
    if (state->idle.park(p)) return;
    socket = std::move(p.socket);
    addressKey = std::move(p.addressKey);
  }
  closeConnection(*state, socket, addressKey);
}

// Serves a connection on a thread of its own; false (the connection
// closed and counted out) when no thread can start.
bool startConnectionThread(const std::shared_ptr<Server::State>& state, tcp::socket& socket, std::string remoteAddr,
                           std::string addressKey, Clock::time_point accepted, bool served) {
  try {
    std::thread([state, socket = std::move(socket), remoteAddr, addressKey, accepted, served]() mutable {
      serveOnThread(state, std::move(socket), std::move(remoteAddr), std::move(addressKey), accepted, served);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    TLOG("http: cannot start connection thread: " + std::string(e.what()));
    closeConnection(*state, socket, addressKey);
    return false;
  }
}

}  // namespace

Server::Server(Handler handler, Limits limits) : state_(std::make_shared<State>(std::move(handler), limits)) {}

Server::~Server() {
  close();
  // The connections waiting without a thread end with the server.
  state_->idle.stop();
}

base::Error Server::listen(const std::string& host, uint16_t port, std::optional<TLSOptions> tls) {
  State& s = *state_;
  s.address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (tls) {
    auto ctx = loadTLS(*tls);
    if (!ctx) return ctx.error();
    s.tls = std::move(*ctx);
  }
  auto fail = [&](const error_code& ec, const char* op) {
    error_code ignored;
    s.acceptor.close(ignored);
    return base::Errorf("listen tcp " + s.address + ": " + op + ": " + ec.message());
  };
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Every interface: dual-stack IPv6 when available, else IPv4.
    ep = tcp::endpoint(tcp::v6(), port);
    s.acceptor.open(tcp::v6(), ec);
    if (!ec) s.acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      s.acceptor.close(ignored);
      ep = tcp::endpoint(tcp::v4(), port);
      ec = {};
      s.acceptor.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(s.ioc);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail(ec, "lookup");
    ep = results.begin()->endpoint();
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec, "socket");
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) return fail(ec, "bind");
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec, "listen");
  return {};
}

uint16_t Server::port() const {
  error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

base::Error Server::serve() {
  std::shared_ptr<State> state = state_;
  if (!state->acceptor.is_open()) return base::Errorf("http: server is not listening");
  if (!state->tls) {
    // The pool's thread ends before the state does (~Server stops it).
    State* s = state.get();
    std::weak_ptr<State> weak = state;
    (void)state->idle.start(
        [weak](IdlePool::Parked p) {
          auto st = weak.lock();
          if (!st) return;
          (void)startConnectionThread(st, p.socket, std::move(p.remoteAddr), std::move(p.addressKey), p.accepted,
                                      p.wait.served);
        },
        [s](IdlePool::Parked p) { closeConnection(*s, p.socket, p.addressKey); });
  }
  auto backoff = std::chrono::milliseconds(0);
  long acceptErrors = 0;
  for (;;) {
    tcp::socket socket(state->ioc);
    error_code ec;
    state->acceptor.accept(socket, ec);
    if (state->closed) return errServerClosed();
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Logged once per episode: out of descriptors, this repeats for as
        // long as the clients stay.
        if (acceptErrors++ == 0) TLOG("http: Accept error: " + ec.message() + "; retrying with back-off");
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return base::Errorf("accept tcp " + state->address + ": " + ec.message());
    }
    if (acceptErrors > 0) {
      TLOG("http: accepting again after " + std::to_string(acceptErrors) + " accept errors");
      acceptErrors = 0;
    }
    backoff = std::chrono::milliseconds(0);
    auto remote = socket.remote_endpoint(ec);
    if (ec) {
      error_code ignored;
      socket.close(ignored);
      continue;  // the peer is already gone
    }
    if (!admitGlobally(*state, socket)) continue;
    std::string key = addressKey(remote.address());
    if (!admitForAddress(*state, socket, key)) continue;
    socket.set_option(tcp::no_delay(true), ec);
    (void)startConnectionThread(state, socket, detail::formatEndpoint(remote), std::move(key), Clock::now(), false);
  }
}

int Server::connections() const { return state_->active.load(); }

void Server::close() {
  State& s = *state_;
  if (s.closed.exchange(true)) return;
  // Wakes a blocked accept; serve then reports errServerClosed.
  if (s.acceptor.is_open()) ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace web

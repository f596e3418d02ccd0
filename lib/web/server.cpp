#include "web/server.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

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
void serveOnThread(const std::shared_ptr<Server::State>& state, tcp::socket socket, const std::string& remoteAddr,
                   const std::string& addressKey) {
  {
    auto watch = state->watchdog.add(socket.native_handle());
    Unwatch unwatch(state->watchdog, watch);
    detail::ConnectionEnv env{state->handler, state->limits, state->watchdog, *watch, remoteAddr};
    try {
      if (state->tls) serveTLS(*state, socket, env);
      else detail::serveConnection(socket, env);
    } catch (const std::exception& e) {
      TLOG("http: connection from " + remoteAddr + " ended by an error: " + e.what());
    } catch (...) {
      TLOG("http: connection from " + remoteAddr + " ended by an unknown error");
    }
  }
  error_code ignored;
  socket.close(ignored);
  leaveAddress(*state, addressKey);
  state->active.fetch_sub(1);
}

}  // namespace

Server::Server(Handler handler, Limits limits) : state_(std::make_shared<State>(std::move(handler), limits)) {}

Server::~Server() { close(); }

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
    std::string remoteAddr = detail::formatEndpoint(remote);
    try {
      std::thread([state, socket = std::move(socket), remoteAddr, key]() mutable {
        serveOnThread(state, std::move(socket), remoteAddr, key);
      }).detach();
    } catch (const std::system_error& e) {
      leaveAddress(*state, key);
      state->active.fetch_sub(1);
      TLOG("http: cannot start connection thread: " + std::string(e.what()));
    }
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

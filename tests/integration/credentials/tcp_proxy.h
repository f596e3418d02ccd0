// A TCP forwarder on loopback in front of the store, so a test can take the
// store away from a running server (stop() refuses new connections and cuts
// the open ones) or make it stall: accept requests and never answer them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace credtest {

class TcpProxy {
 public:
  // Forwards 127.0.0.1:<port()> to targetHost:targetPort.
  TcpProxy(std::string targetIP, int targetPort) : ip_(std::move(targetIP)), targetPort_(targetPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    stop();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard l(mu_);
    for (auto& t : pumps_) t.join();
    for (int fd : open_) ::close(fd);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  // What the proxy holds instead of forwarding: nothing, requests that
  // begin with "PUT " (object writes), or every request. A held connection
  // swallows what its client sends and never answers.
  enum class Stall { None, Writes, All };
  void stall(Stall s) { stall_ = s; }
  // Connections held so far, and those of them their client has closed.
  int held() const { return held_; }
  int heldClosed() const { return heldClosed_; }

  // Closes the listener and every forwarded connection.
  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stopped_) {
      int client = ::accept(listenFd_, nullptr, nullptr);
      if (client < 0) break;
      int upstream = connectTarget();
      std::lock_guard l(mu_);
      if (stopped_ || upstream < 0) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        continue;
      }
      open_.push_back(client);
      open_.push_back(upstream);
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
    ::close(listenFd_);
  }

  int connectTarget() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
    ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    bool holding = false;
    for (;;) {
      if (::poll(fds, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          if (holding && i == 0) ++heldClosed_;
          done = true;
          break;
        }
        if (i == 0 && !holding) {
          Stall mode = stall_;
          holding = mode == Stall::All || (mode == Stall::Writes && std::string_view(buf, n).starts_with("PUT "));
          if (holding) ++held_;
        }
        if (holding) continue;  // swallowed
        if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  std::string ip_;
  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<Stall> stall_{Stall::None};
  std::atomic<int> held_{0}, heldClosed_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace credtest

// A plain TCP client for tests that must stop in the middle of a request:
// it sends exactly the bytes it is given and reads what the server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testsupport {

// A plain TCP connection to the server that sends exactly what it is
// given, so a test can stop in the middle of a body.
class RawClient {
 public:
  explicit RawClient(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What the server sends until it closes, or until `wait` passes.
  std::string answer(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      // One answer is enough: its headers and its announced body.
      auto end = out.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto at = out.find("Content-Length: ");
      if (at != std::string::npos && at < end &&
          out.size() >= end + 4 + std::stoul(out.substr(at + 16, out.find("\r\n", at) - at - 16)))
        return out;
    }
  }
  // Waits for the interim answer to "Expect: 100-continue": the server
  // sends it when the handler first reads the body.
  bool awaitContinue() {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) got.push_back(c);
    return got.starts_with("HTTP/1.1 100 ");
  }
  static int status(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The start of a request: its line and headers, for a body of `length`.
inline std::string requestHead(const std::string& method, const std::string& target, long long length,
                 const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

}  // namespace testsupport

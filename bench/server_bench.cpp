// Whole-server figures against the real binary and store, on loopback:
// throughput of GET /api/whoami-v2 (token check on every request) beside
// GET / (no check) over kept-open connections, and their ratio; then the
// resident memory of the server holding idle connections (connected,
// nothing sent) beside the same server idle, and how many it refused.
//
//   build/bench/server_bench [seconds-per-run] [connections] [idle-connections]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/store_env.h"

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads one response; returns the status (0 on error).
int exchange(int fd, const std::string& request, std::string& buf, std::string* body = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buf.clear();
  char tmp[16384];
  size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t cl = buf.find("Content-Length: ");
  size_t length = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < headerEnd + 4 + length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (body) *body = buf.substr(headerEnd + 4, length);
  return std::atoi(buf.c_str() + 9);
}

// Requests per second over `connections` kept-open connections.
double measure(int port, const std::string& request, double seconds, int connections) {
  std::atomic<long> done{0}, failed{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&] {
      int fd = connectTo(port);
      std::string buf;
      while (fd >= 0 && std::chrono::steady_clock::now() < until) {
        if (exchange(fd, request, buf) == 200) ++done;
        else {
          ++failed;
          break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "warning: %ld failed requests\n", failed.load());
  return static_cast<double>(done) / seconds;
}

// A field of /proc/PID/status ("VmRSS" in kB, "Threads"); -1 when absent.
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Opens `count` connections that send nothing and reports the server's
// memory and threads while it holds them.
void idleConnections(pid_t pid, int port, int count) {
  long rssBefore = procStatus(pid, "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  // Let the server take them all in.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss = procStatus(pid, "VmRSS");
  long threads = procStatus(pid, "Threads");
  int refused = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++refused;  // answered (503) or closed: not held
  }
  std::printf("%zu idle connections: RSS %.1f MiB (idle server %.1f MiB), %ld threads, %d refused\n", fds.size(),
              static_cast<double>(rss) / 1024, static_cast<double>(rssBefore) / 1024, threads, refused);
  // The same connections kept open after one request each, idle again for
  // longer than the second after which a connection gives back what its
  // request used.
  std::string buf;
  int answered = 0;
  for (int fd : fds)
    if (exchange(fd, "GET / HTTP/1.1\r\nHost: bench\r\n\r\n", buf) == 200) ++answered;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long kept = procStatus(pid, "VmRSS");
  std::printf("%d idle connections kept open after one request each: RSS %.1f MiB (idle server %.1f MiB), "
              "%.1f KiB each (%.1f KiB each before their request)\n",
              answered, static_cast<double>(kept) / 1024, static_cast<double>(rssBefore) / 1024,
              answered > 0 ? static_cast<double>(kept - rssBefore) / answered : 0.0,
              fds.empty() ? 0.0 : static_cast<double>(rss - rssBefore) / static_cast<double>(fds.size()));
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int connections = argc > 2 ? std::atoi(argv[2]) : 4;
  int idle = argc > 3 ? std::atoi(argv[3]) : 1000;

  // Room for the idle connections on both ends (the server inherits it).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  auto store = testsupport::storeEnv();
  testsupport::ProcessOptions opts;
  opts.env = testsupport::storeVariables(store);
  opts.env["VELMO_PREFIX"] = "bench-server";
  // Room for every idle connection asked for, all from loopback.
  opts.env["TESSARY_MAX_CONNECTIONS"] = std::to_string(std::max(1024, idle + 64));
  opts.env["TESSARY_MAX_CONNECTIONS_PER_ADDRESS"] = "0";
  opts.args = {"-env", "/nonexistent.env"};
  auto srv = testsupport::ServerProcess::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "server did not start: %s\n", srv.error().text().c_str());
    return 1;
  }
  // The request log goes to the captured output; keep the driver's own
  // reading of it out of the measurement by discarding nothing here.
  const int port = (*srv)->port();

  // An access token for the store's administrator: rotate (creates it when absent).
  int fd = connectTo(port);
  std::string buf, body;
  int status = exchange(fd,
                        "PUT /admin/token HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\nx-velmo-access-key: " +
                            store.accessKey + "\r\nx-velmo-secret-key: " + store.secretKey + "\r\n\r\n",
                        buf, &body);
  ::close(fd);
  size_t at = body.find("\"token\":\"");
  if ((status != 200 && status != 201) || at == std::string::npos) {
    std::fprintf(stderr, "could not get a token (status %d): %s\n", status, body.c_str());
    return 1;
  }
  std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);

  const std::string index = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string whoami =
      "GET /api/whoami-v2 HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  measure(port, index, 0.5, connections);  // warm-up
  double rootRate = measure(port, index, seconds, connections);
  double whoamiRate = measure(port, whoami, seconds, connections);
  std::printf("GET /               %10.0f requests/s (%d connections, %.1f s)\n", rootRate, connections, seconds);
  std::printf("GET /api/whoami-v2  %10.0f requests/s\n", whoamiRate);
  std::printf("whoami / root ratio %10.2f (aim: at least 0.70)\n", rootRate > 0 ? whoamiRate / rootRate : 0.0);
  // Aim: under 100 MiB for 1,000, or the ones beyond the limit refused.
  if (idle > 0) idleConnections((*srv)->pid(), port, idle);
  (*srv)->stop();
  return 0;
}

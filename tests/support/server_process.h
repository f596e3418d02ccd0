// A child process under test: the server binary (or any command) started
// with extra environment variables and arguments on a free loopback port,
// its standard output and error captured into a buffer, waited for until a
// given text appears, and stopped with SIGTERM and then SIGKILL.
//
// The child runs in a process group of its own (stop() signals the whole
// group, so helpers it started go too) and is killed when the thread that
// started it ends, so a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice
// for a bind to port 0); 0 when no socket could be bound.
int freePort();

// The server binary of this build.
std::string serverBinary();

struct ProcessOptions {
  // Program to run; a path (no PATH search).
  std::string binary = serverBinary();
  // Arguments after the program name.
  std::vector<std::string> args;
  // Variables added to (or replacing those of) the inherited environment.
  std::map<std::string, std::string> env;
  // Listen port handed over as TESSARY_PORT; 0 picks a free one.
  int port = 0;
  // Working directory of the child; empty keeps the current one.
  std::string workDir;
};

class ServerProcess {
 public:
  using Duration = std::chrono::milliseconds;

  // The line the server logs once its listener is open.
  static constexpr std::string_view kReadyText = "Server is listening";

  // Starts the process. Fails only when it cannot be started (no free port,
  // fork or exec failed).
  static base::Result<std::unique_ptr<ServerProcess>> Spawn(ProcessOptions options);

  // Spawn, then waitFor(readyText). On failure the process is stopped and
  // the error carries its output.
  static base::Result<std::unique_ptr<ServerProcess>> Start(ProcessOptions options,
                                                            std::string_view readyText = kReadyText,
                                                            Duration timeout = Duration(30000));

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();  // stop()

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string baseUrl() const;

  // Waits until the captured output, from byte offset `from` on, contains
  // `text`. Errors: the process ended first, or the timeout passed; both
  // carry the output captured so far.
  base::Error waitFor(std::string_view text, Duration timeout, size_t from = 0);

  // Everything the process wrote to standard output and error so far.
  std::string output() const;
  size_t outputSize() const;

  // Non-blocking: empty while the process runs; otherwise its exit code, or
  // 128 + the signal number when a signal ended it.
  std::optional<int> exitStatus();

  // Waits up to `timeout` for the process to end by itself.
  std::optional<int> waitExit(Duration timeout);

  // Sends SIGTERM to the process group, waits up to `grace`, then SIGKILL;
  // reaps the process and returns its exit status. Idempotent.
  int stop(Duration grace = Duration(5000));

 private:
  ServerProcess(pid_t pid, int port, int outFd);
  void readLoop();
  // Non-blocking check whether the process ended (leaves it unreaped).
  bool ended();
  void reap();
  void finishReader();

  pid_t pid_;
  int port_;
  int outFd_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  bool stopReading_ = false;
  std::thread reader_;

  std::optional<int> status_;
};

}  // namespace testsupport

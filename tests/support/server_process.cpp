/*
 * Runs a command as a child process, gathers its output and ends it together with its process
 * group. Spawn forks and execs, then gives the read end of the output pipe to a new object, whose
 * reader thread appends to out_ under mu_ and wakes waitFor through cv_. Process state (pid_,
 * status_) is used without that lock, so polling, waiting and stopping belong to one thread at a
 * time. Shutdown has a fixed order: signal the group, reap the child, join the reader, close the
 * pipe.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Output quoted in error texts: the tail, where the reason usually is.
constexpr size_t kQuotedOutput = 16 * 1024;

std::string quoteOutput(const std::string& out) {
  if (out.size() <= kQuotedOutput) return out;
  return "..." + out.substr(out.size() - kQuotedOutput);
}

// Uses the shell's numbering: exit(3) gives 3, death by SIGKILL (9) gives 137, and a state that is
// neither gives -1.
int statusFromWait(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The socket is closed before returning so that the child can bind the port itself; nothing
// reserves it in between.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// An empty TESSARY_BINARY variable counts as unset and falls back to the path compiled in.
std::string serverBinary() {
  if (const char* v = std::getenv("TESSARY_BINARY"); v && *v) return v;
  return TESSARY_BINARY;
}

base::Result<std::unique_ptr<ServerProcess>> ServerProcess::Spawn(ProcessOptions options) {
  int port = options.port != 0 ? options.port : freePort();
  if (port <= 0) return base::Fail(base::Errorf("no free port on 127.0.0.1"));

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> env;
  // Splits at the first '=', so "A=b=c" becomes A with value "b=c"; entries without '=' are
  // dropped.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env["TESSARY_PORT"] = std::to_string(port);
  // Applied last, so the caller's values win, even over TESSARY_PORT; port() would still report
  // the port chosen above.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must stay unchanged until execve; argv depends on
  // argStrings in the same way.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{options.binary};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Bounds the fallback loop in the child that marks descriptors one by one; the cap keeps it
  // short when the limit is huge or unlimited.
  rlimit lim{};
  int maxFd = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
                  ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                  : 65536;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};  // carries errno of a failed exec; closed by a successful one
  // Close-on-exec removes the original pipe ends at exec, while the copies dup2 makes on 1 and 2
  // don't inherit the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return base::Fail(base::Errorf(std::string("pipe: ") + std::strerror(errno)));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    closeQuietly(outPipe[0]);
    closeQuietly(outPipe[1]);
    return base::Fail(base::Errorf(std::string("pipe: ") + std::strerror(e)));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const char* workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], devNull}) closeQuietly(fd);
    return base::Fail(base::Errorf(std::string("fork: ") + std::strerror(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent PID reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec, so both are reset; otherwise a SIGTERM
    // blocked or ignored by the test process would have no effect on the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(outPipe[1], 2);
    int e = 0;
    if (workDir && ::chdir(workDir) != 0) e = errno;
    if (e == 0) {
      // Descriptors the test process holds (sockets, files) must not live on
      // in the child.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    // Reached only when chdir or execve failed. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    [[maybe_unused]] auto n = ::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }

  ::setpgid(pid, pid);  // also done by the child; whichever runs first wins
  // The parent must drop its write ends: while it held them, neither the errno read below nor
  // readLoop would ever see end of file.
  closeQuietly(outPipe[1]);
  closeQuietly(errPipe[1]);
  closeQuietly(devNull);

  int childErr = 0;
  ssize_t n;
  // Blocks until the child's fate is known: a successful exec closes the pipe and read returns 0,
  // a failure delivers one whole int.
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(outPipe[0]);
    std::string what = workDir ? "start " + options.binary + " in " + options.workDir : "exec " + options.binary;
    return base::Fail(base::Errorf(what + ": " + std::strerror(childErr)));
  }

  // From here the object owns both the process and the pipe's read end.
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid, port, outPipe[0]));
}

base::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ProcessOptions options, std::string_view readyText,
                                                                  Duration timeout) {
  auto proc = Spawn(std::move(options));
  if (!proc) return proc;
  // The error text is built before stop(), so output written during shutdown isn't in it.
  if (base::Error err = (*proc)->waitFor(readyText, timeout)) {
    (*proc)->stop();
    return base::Fail(err);
  }
  return proc;
}

ServerProcess::ServerProcess(pid_t pid, int port, int outFd) : pid_(pid), port_(port), outFd_(outFd) {
  reader_ = std::thread([this] { readLoop(); });
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Polls in 100 ms slices instead of blocking in read, so stopReading_ is noticed even when a
// surviving helper keeps the pipe open and silent.
void ServerProcess::readLoop() {
  char buf[64 * 1024];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopReading_) break;
    }
    pollfd p{outFd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    std::lock_guard lk(mu_);
    // Zero means that no write end is left; a read error is treated the same, so that waiters
    // don't wait for more output.
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    out_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool ServerProcess::ended() {
  if (status_) return true;
  // With WNOHANG, waitid also returns 0 while the child runs and leaves si_pid at zero, hence the
  // zeroed struct and the PID comparison.
  siginfo_t info{};
  // WNOWAIT leaves the process a zombie, so its PID (and process group)
  // cannot be reused before stop() has signalled the group.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
    // si_status holds the exit code or the signal number depending on si_code: SIGTERM (15) is
    // stored as 143.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
  }
  return false;
}

base::Error ServerProcess::waitFor(std::string_view text, Duration timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> endedAt;
  std::unique_lock lk(mu_);
  for (;;) {
    if (out_.size() > from && out_.find(text, from) != std::string::npos) return {};
    auto now = Clock::now();
    // Unlocked during the system call so the reader can go on appending.
    lk.unlock();
    bool done = ended();
    lk.lock();
    if (done) {
      // Let the reader drain what the process wrote before it ended; a
      // helper that keeps the pipe open ends the wait after a moment.
      if (!endedAt) endedAt = now;
      if (eof_ || now - *endedAt > std::chrono::milliseconds(500)) {
        // Searched again because output may have arrived while the lock was released.
        if (out_.size() > from && out_.find(text, from) != std::string::npos) return {};
        return base::Errorf("process exited with status " + std::to_string(*status_) + " before \"" +
                            std::string(text) + "\" appeared; output:\n" + quoteOutput(out_));
      }
    }
    // Checked after the search, so text already captured is found even with a zero timeout.
    if (now >= deadline)
      return base::Errorf("timeout after " + std::to_string(timeout.count()) + " ms waiting for \"" +
                          std::string(text) + "\"; output:\n" + quoteOutput(out_));
    // The end of the process doesn't notify cv_, and a notification sent while unlocked is missed;
    // waking every 50 ms covers both.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

std::string ServerProcess::output() const {
  std::lock_guard lk(mu_);
  return out_;
}

size_t ServerProcess::outputSize() const {
  std::lock_guard lk(mu_);
  return out_.size();
}

std::optional<int> ServerProcess::exitStatus() {
  if (ended()) return status_;
  return std::nullopt;
}

// Checks before looking at the deadline, so a zero timeout still reports a process that has
// already ended.
std::optional<int> ServerProcess::waitExit(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// After the first call pid_ is -1, so later calls send no signals and return the stored status.
int ServerProcess::stop(Duration grace) {
  if (pid_ > 0) {
    if (!ended()) {
      ::kill(-pid_, SIGTERM);
      // The result can be ignored: SIGKILL follows either way, for helpers that outlive the main
      // process.
      waitExit(grace);
    }
    // The process is a zombie or still running: its group still exists, so
    // this reaches the process and anything it started, and nothing else.
    ::kill(-pid_, SIGKILL);
    reap();
  }
  finishReader();
  return status_.value_or(-1);
}

void ServerProcess::reap() {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A status already recorded by ended() is kept.
  if (r == pid_ && !status_) status_ = statusFromWait(st);
  // Once reaped, the PID may be reused, so it must not be signalled again.
  pid_ = -1;
}

void ServerProcess::finishReader() {
  if (reader_.joinable()) {
    {
      // The reader drains the pipe until the end of the output or until it
      // is told to stop.
      std::unique_lock lk(mu_);
      // Gives up after 500 ms if a pipe holder outside the group prevents end of file.
      cv_.wait_for(lk, std::chrono::milliseconds(500), [this] { return eof_; });
      stopReading_ = true;
    }
    // Joined before the close below, because the reader uses outFd_ without a lock.
    reader_.join();
  }
  if (outFd_ >= 0) {
    ::close(outFd_);
    outFd_ = -1;
  }
}

}  // namespace testsupport

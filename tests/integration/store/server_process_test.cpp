// The process harness the server tests run on, proved with /bin/sh in place
// of the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/server_process.h"

using testsupport::ProcessOptions;
using testsupport::ServerProcess;
using namespace std::chrono_literals;

namespace {

// The script goes as one argument after -c, so quotes, variables and semicolons in it are read by
// sh.
ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// True while some live (not yet dead) process belongs to the group `pgid`.
bool groupAlive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // /proc also has entries without a stat file, and a process may end between the listing and
    // the read; both are skipped here.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "12 (a b) S 1 12" this leaves " S 1 12": state S, parent 1, group 12. Searching for the
    // last ')' also copes with a name that holds one.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie keeps its group until it is reaped, so counting it would make a killed group look
    // alive.
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Signals take a moment to end a process.
bool groupGoneWithin(pid_t pgid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (groupAlive(pgid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ServerProcess, StartsWithPortAndEnvironmentAndStops) {
  // The port line is printed before the ready text, so it is in the output once Start returns. The
  // sleep keeps the process running for the checks before stop.
  ProcessOptions o = shell("echo port=$TESSARY_PORT extra=$EXTRA_SETTING; echo Server is listening; sleep 30");
  o.env = {{"EXTRA_SETTING", "value with spaces"}};
  auto proc = ServerProcess::Start(o, ServerProcess::kReadyText, 10s);
  ASSERT_TRUE(proc) << proc.error().text();
  ServerProcess& p = **proc;

  EXPECT_GT(p.port(), 0);
  EXPECT_EQ(p.baseUrl(), "http://127.0.0.1:" + std::to_string(p.port()));
  EXPECT_NE(p.output().find("port=" + std::to_string(p.port()) + " extra=value with spaces"), std::string::npos)
      << p.output();
  EXPECT_FALSE(p.exitStatus().has_value());

  // Taken before stop, and used as a group id: the check relies on the child leading a process
  // group of its own.
  pid_t group = p.pid();
  // sh ends by SIGTERM; the sleep it started goes with the group.
  EXPECT_EQ(p.stop(), 128 + SIGTERM);
  EXPECT_TRUE(groupGoneWithin(group, 5s));
  EXPECT_EQ(p.stop(), 128 + SIGTERM);  // idempotent
}

TEST(ServerProcess, WaitForReportsExitTimeoutAndLaterOutput) {
  {
    auto p = ServerProcess::Spawn(shell("echo configuration missing; exit 3"));
    ASSERT_TRUE(p) << p.error().text();
    base::Error err = (*p)->waitFor("Server is listening", 10s);
    // A set error means the text was not found; success is an empty one, hence the ASSERT_FALSE on
    // waitFor further down.
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("exited with status 3"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("configuration missing"), std::string::npos) << err.text();
    EXPECT_EQ((*p)->exitStatus(), 3);
  }
  {
    auto p = ServerProcess::Spawn(shell("echo first; sleep 30"));
    ASSERT_TRUE(p) << p.error().text();
    base::Error err = (*p)->waitFor("never printed", 300ms);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("timeout"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("first"), std::string::npos) << err.text();
  }
  {
    // Only output from byte `from` on counts.
    auto p = ServerProcess::Spawn(shell("echo tick one; echo tick two"));
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ((*p)->waitExit(10s), 0);
    // Text printed before the exit still counts, even though the process has already ended.
    ASSERT_FALSE((*p)->waitFor("two", 10s));
    // Nine bytes, so the search sees just "tick two": "tick" is found again, "one" is not.
    const size_t afterFirstLine = std::string("tick one\n").size();
    EXPECT_FALSE((*p)->waitFor("tick", 1s, afterFirstLine));
    EXPECT_TRUE((*p)->waitFor("one", 1s, afterFirstLine));
  }
}

TEST(ServerProcess, KillsAProcessThatIgnoresTerm) {
  // The trap is set before the ready text, so stop cannot send TERM too early. An ignored signal
  // stays ignored in the programs sh starts.
  auto p = ServerProcess::Start(shell("trap '' TERM; echo Server is listening; sleep 30"));
  ASSERT_TRUE(p) << p.error().text();
  pid_t group = (*p)->pid();
  // TERM has no effect, so after 200 ms only KILL ends it: 128 + 9 = 137.
  EXPECT_EQ((*p)->stop(200ms), 128 + SIGKILL);
  EXPECT_TRUE(groupGoneWithin(group, 5s));  // the sleep ignored TERM too
}

TEST(ServerProcess, ReportsStartFailures) {
  ProcessOptions missing;
  missing.binary = "/nonexistent/tessary";
  auto p = ServerProcess::Spawn(missing);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("/nonexistent/tessary"), std::string::npos) << p.error().text();

  ProcessOptions badDir = shell("true");
  // /bin/sh exists, so the working directory is what makes this start fail.
  badDir.workDir = "/nonexistent-dir";
  auto q = ServerProcess::Spawn(badDir);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().text().find("/nonexistent-dir"), std::string::npos) << q.error().text();
}

TEST(ServerProcess, ChildInheritsNoDescriptorsAndRunsInWorkDir) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, which the child has anyway, so a lower number
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // $$ is the shell's own pid, so it looks at its own descriptor table.
  ProcessOptions o = shell("if [ -e /proc/$$/fd/" + fd + " ]; then echo fd " + fd + " open; else echo fd " + fd +
                           " closed; fi; pwd");
  o.workDir = "/tmp";
  // The descriptor must still be open in the parent during Spawn, and is closed only afterwards.
  auto p = ServerProcess::Spawn(o);
  ::close(leaked);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ((*p)->waitExit(10s), 0);
  ASSERT_FALSE((*p)->waitFor("/tmp", 10s));
  std::string out = (*p)->output();
  EXPECT_NE(out.find("fd " + fd + " closed"), std::string::npos) << out;
  // The line feed rules out a directory below /tmp.
  EXPECT_NE(out.find("/tmp\n"), std::string::npos) << out;
}

TEST(FreePort, GivesABindableLoopbackPort) {
  int port = testsupport::freePort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Bind fails if anything still holds the port, so freePort must have released it before
  // returning.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

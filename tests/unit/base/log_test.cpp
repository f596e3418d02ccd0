// Log levels: the setting's values, and a debug line that is off costs no
// message at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

// Case and surrounding blanks are ignored, but the whole word has to match, so "debugging" is
// refused although it starts with "debug". The level in the refused rows is a filler and is not
// compared.
TEST(LogLevel, ParsesTheTwoLevelsOnly) {
  struct {
    const char* text;
    bool ok;
    base::LogLevel level;
  } cases[] = {
      {"info", true, base::LogLevel::kInfo},  {"debug", true, base::LogLevel::kDebug},
      {"DEBUG", true, base::LogLevel::kDebug}, {" info ", true, base::LogLevel::kInfo},
      {"", false, {}},                         {"verbose", false, {}},
      {"warn", false, {}},                     {"debugging", false, {}},
  };
  for (const auto& c : cases) {
    auto got = base::parseLogLevel(c.text);
    // Has to stop the test on a mismatch, as the lines below read either the value or the error.
    ASSERT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(*got, c.level) << c.text;
    } else {
      EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument);
      EXPECT_NE(got.error().text().find("expected info or debug"), std::string::npos) << got.error().text();
    }
  }
}

// The counter shows whether the argument was evaluated: at info it has to stay 0, so an expensive
// message costs nothing when debug is off.
TEST(LogLevel, DebugLineIsNotBuiltAtInfo) {
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("a debug line from the log test");
  };
  base::setLogLevel(base::LogLevel::kInfo);
  TLOG_DEBUG(message());
  EXPECT_EQ(built, 0);
  EXPECT_EQ(base::logLevel(), base::LogLevel::kInfo);

  base::setLogLevel(base::LogLevel::kDebug);
  TLOG_DEBUG(message());
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(base::debugLogEnabled());
  // The level is shared by the whole process, so it is set back for the tests that run after this
  // one.
  base::setLogLevel(base::LogLevel::kInfo);
}

// Lines handed in from many threads at once go out in batches: every line
// whole and once, each thread's in the order it wrote them, and a TLOG line
// is out (after all handed in before it) when TLOG returns.
TEST(LogOutput, LinesFromManyThreadsStayWholeAndInOrder) {
  char path[] = "/tmp/log_test_XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDOUT_FILENO);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int n = 0; n < kLines; ++n)
        base::writeStdout("writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                          std::string(static_cast<size_t>(n % 300), 'x') + "\n");
    });
  for (auto& w : writers) w.join();
  TLOG("the last line");
  // Read before stdout is back: nothing may be left to write by then.
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);

  std::map<int, int> next;  // writer -> its next line number
  std::string line, last;
  int lines = 0;
  while (std::getline(all, line)) {
    last = line;
    if (line.find("the last line") != std::string::npos) continue;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d ", &t, &n), 2) << line;
    ASSERT_EQ(n, next[t]) << "writer " << t;
    ASSERT_EQ(line, "writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                        std::string(static_cast<size_t>(n % 300), 'x'));
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_NE(last.find("log_test.cpp"), std::string::npos) << last;
  EXPECT_NE(last.find("the last line"), std::string::npos) << last;
}

}  // namespace

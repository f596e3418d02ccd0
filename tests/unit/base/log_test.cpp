// Log levels: the setting's values, and a debug line that is off costs no
// message at all.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace

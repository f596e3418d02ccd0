// The commit body reader's bounds and refusals, with small limits: each is
// an error of its own kind, found while reading, never after the whole body.
#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "hub/commit_body.h"

namespace {

std::string header() { return R"({"key":"header","value":{"summary":"s"}})"; }
std::string deleted(const std::string& path) { return R"({"key":"deletedFile","value":{"path":")" + path + R"("}})"; }

// Reads every line; the error of the first refused one, or none.
base::Error readAll(const std::string& body, hub::CommitBodyLimits limits, int* lines = nullptr) {
  base::StringReader reader(body);
  hub::CommitBodyReader r(reader, limits);
  int n = 0;
  for (;;) {
    auto line = r.next();
    if (!line) {
      if (lines) *lines = n;
      return line.error();
    }
    if (!*line) break;
    ++n;
  }
  if (lines) *lines = n;
  return {};
}

TEST(CommitBodyReader, BoundsAndRefusals) {
  hub::CommitBodyLimits small;
  small.maxLine = 200;
  small.maxBody = 1000;
  small.maxOperations = 3;
  std::string manyBytes = header();
  for (int i = 0; i < 20; ++i) manyBytes += "\n" + deleted(std::string(60, 'a' + i));
  struct Case {
    const char* name;
    std::string body;
    base::Code code;  // kUnknown: accepted
  } cases[] = {
      {"within every bound", header() + "\n" + deleted("a") + "\r\n" + deleted("b") + "\n", base::Code::kUnknown},
      {"a line beyond its bound", header() + "\n" + deleted(std::string(300, 'x')), base::Code::kTooLarge},
      {"a body beyond its bound", manyBytes, base::Code::kTooLarge},
      {"more operations than allowed", header() + "\n" + deleted("a") + "\n" + deleted("b") + "\n" + deleted("c") +
                                           "\n" + deleted("d"),
       base::Code::kTooLarge},
      {"an unknown key", header() + "\n" + R"({"key":"copyFile","value":{"path":"x"}})", base::Code::kInvalidArgument},
      {"a line that is not JSON", header() + "\n{not json", base::Code::kInvalidArgument},
      {"a path out of the repository", header() + "\n" + deleted("../x"), base::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    int lines = 0;
    base::Error err = readAll(c.body, small, &lines);
    if (c.code == base::Code::kUnknown) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_EQ(lines, 3) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.code(), c.code) << c.name << ": " << err.text();
    }
  }
}

}  // namespace

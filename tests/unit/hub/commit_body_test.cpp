// The commit body reader's bounds and refusals, with small limits: each is
// an error of its own kind, found while reading, never after the whole body.
#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "hub/commit_body.h"

namespace {

// Forty bytes, with the one member a header can't go without, so the cases below are decided by
// what follows it.
std::string header() { return R"({"key":"header","value":{"summary":"s"}})"; }
// The path is pasted in without JSON escaping, so it must hold no quote or backslash. The wrapping
// adds 41 bytes: a path of 300 makes a line of 341.
std::string deleted(const std::string& path) { return R"({"key":"deletedFile","value":{"path":")" + path + R"("}})"; }

// Reads every line; the error of the first refused one, or none.
base::Error readAll(const std::string& body, hub::CommitBodyLimits limits, int* lines = nullptr) {
  // A new reader for each call, so what one case has read does not count towards the bounds of the
  // next.
  base::StringReader reader(body);
  hub::CommitBodyReader r(reader, limits);
  int n = 0;
  for (;;) {
    auto line = r.next();
    // next() has three outcomes: an error, a result that holds nothing at the end of the body, or
    // a line. Only the last is counted, so on a refusal the count is of the lines accepted before
    // it, the header included.
    if (!line) {
      if (lines) *lines = n;
      return line.error();
    }
    if (!*line) break;
    ++n;
  }
  if (lines) *lines = n;
  // A default base::Error tests as false, which is how callers tell an accepted body from a
  // refused one.
  return {};
}

TEST(CommitBodyReader, BoundsAndRefusals) {
  hub::CommitBodyLimits small;
  // The long line of the table is 341 bytes against this 200, while the lines of the accepted case
  // stay near 40.
  small.maxLine = 200;
  small.maxBody = 1000;
  // The refused case has four deletions after its header, one more than this allows.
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
    // kUnknown is this table's mark for an accepted body, not a code the reader is expected to
    // return.
    if (c.code == base::Code::kUnknown) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      // One header and two deletions. The carriage return before a line feed is taken as part of
      // the line end, and the closing line feed does not start a fourth line.
      EXPECT_EQ(lines, 3) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.code(), c.code) << c.name << ": " << err.text();
    }
  }
}

}  // namespace

namespace members {

// The value is raw JSON, not text to be quoted, which lets a case put any kind there: deletedFile
// with {} gives {"key":"deletedFile","value":{}}.
std::string line(const std::string& key, const std::string& value) {
  return R"({"key":")" + key + R"(","value":)" + value + "}";
}

// Opens n objects, puts 1 in the innermost and closes them all: n = 2 gives {"a":{"a":1}}. The
// text is 6n + 1 bytes long, so 60,000 levels take 360,001 bytes.
std::string nestedObjects(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(n, '}');
  return s;
}

}  // namespace members

// Every member a line needs is there and of its kind, or the line is
// refused: a line missing one never stands for an empty value (a file line
// without content used to empty the file). Nesting is bounded while a line
// is read (a header of 60,000 nested objects used to exhaust the stack).
TEST(CommitBodyReader, MissingOrMistypedMembersAreRefused) {
  using members::line;
  // Sixty-four hex digits, the length of a SHA-256, so that an LFS case with this oid is refused
  // for the member its name mentions and not for the oid.
  const std::string oid(64, 'a');
  const std::string ok = header() + "\n";
  struct Case {
    const char* name;
    std::string line;
  } refused[] = {
      {"a file without content", line("file", R"({"path":"keep.txt"})")},
      {"a file with null content", line("file", R"({"path":"keep.txt","content":null})")},
      {"a file whose content is a number", line("file", R"({"path":"keep.txt","content":5})")},
      {"a file without a path", line("file", R"({"content":""})")},
      {"a file whose path is a list", line("file", R"({"path":["a"],"content":""})")},
      {"a file whose encoding is a number", line("file", R"({"path":"a","content":"","encoding":1})")},
      {"an LFS file without an oid", line("lfsFile", R"({"path":"w.bin","size":1})")},
      {"an LFS file whose oid is a number", line("lfsFile", R"({"path":"w.bin","oid":5,"size":1})")},
      {"an LFS file whose size is text", line("lfsFile", R"({"path":"w.bin","oid":")" + oid + R"(","size":"1"})")},
      {"an LFS file whose size is negative", line("lfsFile", R"({"path":"w.bin","oid":")" + oid + R"(","size":-1})")},
      {"an LFS file whose algo is a number", line("lfsFile", R"({"path":"w.bin","oid":")" + oid + R"(","algo":1})")},
      {"an LFS file without a path", line("lfsFile", R"({"oid":")" + oid + R"(","size":1})")},
      {"a deleted file without a path", line("deletedFile", "{}")},
      {"a deleted file with a null path", line("deletedFile", R"({"path":null})")},
      {"a deleted folder whose path is a number", line("deletedFolder", R"({"path":1})")},
      {"a deleted folder without a path", line("deletedFolder", "{}")},
      {"a line without a value", R"({"key":"deletedFile"})"},
      {"a line whose value is a list", R"({"key":"deletedFile","value":["a"]})"},
      {"a line whose value is text", R"({"key":"file","value":"a"})"},
      {"a line without a key", R"({"value":{"path":"a"}})"},
      {"a line whose key is a number", R"({"key":1,"value":{"path":"a"}})"},
      {"a line that is a list", R"([{"key":"deletedFile","value":{"path":"a"}}])"},
      {"a header without a summary", line("header", R"({"description":"d"})")},
      {"a header whose summary is a number", line("header", R"({"summary":1})")},
      {"a header whose parent is an object", line("header", R"({"summary":"s","parentCommit":{}})")},
      {"a header without a value", R"({"key":"header"})"},
      {"a header of 60,000 nested objects", line("header", members::nestedObjects(60000))},
      {"a file line with a deep member beside its content",
       line("file", R"({"path":"a","content":"","x":)" + members::nestedObjects(1000) + "}")},
      {"a megabyte of open brackets", std::string(1 << 20, '[')},
      {"a file under .git", line("file", R"({"path":".git/config","content":""})")},
      {"an LFS file under a nested .git", line("lfsFile", R"({"path":"sub/.GIT/hooks/x","oid":")" + oid + R"(","size":1})")},
  };
  hub::CommitBodyLimits roomy;
  // The longest lines here are the megabyte of brackets and the header of about 360 KB. With 2 MiB
  // allowed, they are refused for their content with kInvalidArgument; a smaller bound could
  // answer kTooLarge first and hide the nesting check.
  roomy.maxLine = 2 << 20;
  for (const auto& c : refused) {
    // As the first line and after a header alike.
    for (const std::string& body : {c.line, ok + c.line}) {
      // The body holds the line alone or after a good header. A header line is in its usual place
      // in the first form, the file and deletion lines in the second.
      base::Error err = readAll(body, roomy);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.code(), base::Code::kInvalidArgument) << c.name << ": " << err.text();
    }
  }
  // The nesting is named in the refusal.
  base::Error deep = readAll(line("header", members::nestedObjects(60000)), roomy);
  // Every refusal above carries the same code, so only the text shows that the depth was the
  // reason.
  EXPECT_NE(deep.text().find("nested too deeply"), std::string::npos) << deep.text();

  // What the clients send is read: optional members may be absent or null.
  int lines = 0;
  // Null is fine for the optional description, though refused for a path or content. Content that
  // is present but empty is a real empty file, and aGk= is base64 for "hi". The .git paths pass
  // here because these lines delete; the same path in a file line is refused above.
  const std::string accepted = line("header", R"({"summary":"s","description":null})") + "\n" +
                               line("file", R"({"path":"empty.txt","content":""})") + "\n" +
                               line("file", R"({"path":"a.txt","content":"aGk=","encoding":"base64"})") + "\n" +
                               line("lfsFile", R"({"path":"w.bin","algo":"sha256","oid":")" + oid + R"(","size":3})") +
                               "\n" + line("deletedFolder", R"({"path":"dir/"})") + "\n" +
                               // What an earlier version took can be deleted.
                               line("deletedFile", R"({"path":".git/config"})") + "\n" +
                               line("deletedFolder", R"({"path":".git"})");
  EXPECT_FALSE(readAll(accepted, roomy, &lines));
  // One header, two files, one LFS file and three deletions. The last line has no line feed after
  // it and still counts.
  EXPECT_EQ(lines, 7);
}

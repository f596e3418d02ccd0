// The stored file list of a commit read back: from text and from a stream,
// members read as every other record's (absent and null keep the default,
// a wrong kind is an error, unknown members skipped), a bounded stream, and
// one read of a list however many ask for it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/io.h"
#include "commits/contents.h"
#include "commits/model.h"
#include "commits/revisions.h"
#include "commits/tree.h"
#include "support/memory_bucket.h"

namespace {

// A reader that hands out its text a few bytes at a time, then fails.
class Trickle final : public base::Reader {
 public:
  Trickle(std::string text, base::Error failAtEnd = {}) : text_(std::move(text)), fail_(std::move(failAtEnd)) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    if (at_ == text_.size()) {
      if (fail_) return base::Fail(fail_);
      return size_t{0};
    }
    n = std::min({n, size_t{7}, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  base::Error fail_;
  size_t at_ = 0;
};

TEST(FileLists, TextAndStreamReadTheSame) {
  const std::string sha(64, 'a');
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    size_t files = 0;
  } cases[] = {
      {"one file", R"({"files":[{"path":"a","sha256":")" + sha + R"(","size":3,"lfs":true,"commit":"c"}]})", true, 1},
      {"null and absent members", R"({"files":[{"path":"a","size":null,"blob":null}],"other":[1,{"x":2}]})", true, 1},
      {"unknown members of any shape", R"({"v":1,"files":[{"path":"a","extra":{"files":[{"path":1}]},"more":[[]]}]})",
       true, 1},
      {"a whole float size", R"({"files":[{"path":"a","size":2.0}]})", true, 1},
      {"no files", R"({"files":[]})", true, 0},
      {"not an object", R"([{"path":"a"}])", false},
      {"no files member", R"({"file":[]})", false},
      {"files not a list", R"({"files":{"path":"a"}})", false},
      {"files null", R"({"files":null})", false},
      {"an entry that is not an object", R"({"files":["a"]})", false},
      {"an entry without a path", R"({"files":[{"size":1}]})", false},
      {"an empty path", R"({"files":[{"path":""}]})", false},
      {"a path that is not text", R"({"files":[{"path":7}]})", false},
      {"a size that is text", R"({"files":[{"path":"a","size":"1"}]})", false},
      {"a size with a fraction", R"({"files":[{"path":"a","size":1.5}]})", false},
      {"a size out of range", R"({"files":[{"path":"a","size":1e300}]})", false},
      {"a size above int64", R"({"files":[{"path":"a","size":18446744073709551615}]})", false},
      {"lfs not a boolean", R"({"files":[{"path":"a","lfs":1}]})", false},
      {"a known member as an object", R"({"files":[{"path":"a","commit":{"id":"c"}}]})", false},
      {"cut short", R"({"files":[{"path":"a"})", false},
      {"trailing text", R"({"files":[]} {})", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto fromText = commits::decodeManifest(std::string_view(c.text));
    Trickle stream(c.text);
    auto fromStream = commits::decodeManifest(stream, 1 << 20);
    EXPECT_EQ(static_cast<bool>(fromText), c.ok) << c.what;
    EXPECT_EQ(static_cast<bool>(fromStream), c.ok) << c.what;
    if (!c.ok) {
      if (!fromText) {
        EXPECT_EQ(fromText.error().code(), base::Code::kInternal) << c.what;
      }
      continue;
    }
    if (fromText && fromStream) {
      EXPECT_EQ(*fromText, *fromStream) << c.what;
      EXPECT_EQ(fromText->size(), c.files) << c.what;
    }
  }
  // A list written unsorted reads sorted; the last of repeated files
  // members counts.
  auto sorted = commits::decodeManifest(R"({"files":[{"path":"b"}],"files":[{"path":"z"},{"path":"a","size":2}]})");
  ASSERT_TRUE(sorted) << sorted.error().text();
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ(sorted->at(0).path, "a");
  EXPECT_EQ(sorted->at(0).size, 2);
  EXPECT_EQ(sorted->at(0).lfs, true);
  EXPECT_EQ(sorted->at(1).path, "z");
}

TEST(FileLists, AStreamIsBoundedAndItsFailureIsTheAnswer) {
  commits::Manifest files;
  for (int i = 0; i < 100; ++i) {
    commits::Entry e;
    e.path = "dir/file-" + std::to_string(i);
    e.sha256 = std::string(64, 'b');
    e.size = i;
    files.push_back(e);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const std::string text = commits::encodeManifest(files);
  Trickle whole(text);
  auto back = commits::decodeManifest(whole, text.size());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == files);

  Trickle tooLong(text);
  auto refused = commits::decodeManifest(tooLong, text.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::kTooLarge);

  // A store that fails after the last byte, and one that fails midway: the
  // store's error, not a parse error.
  Trickle failing(text.substr(0, text.size() / 2), base::Errorf("store went away", base::Code::kUnavailable));
  auto failed = commits::decodeManifest(failing, 1 << 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), base::Code::kUnavailable) << failed.error().text();
}

// A commit as earlier versions stored it (a random id, its description and
// its whole file list) of one file, on main of `repo`: lists of this layout
// are still read, one list per commit.
std::string oldLayoutCommit(const std::shared_ptr<testsupport::MemoryBucket>& bucket, const layout::Keys& keys,
                            const layout::RepoRef& repo, const std::string& parent, const std::string& path,
                            const std::string& bytes) {
  commits::Contents contents{bucket, keys};
  auto sha = contents.putBytes(base::Context::SharedBackground(), repo, bytes);
  EXPECT_TRUE(sha) << sha.error().text();
  auto id = commits::newCommitID(parent, path);
  EXPECT_TRUE(id);
  commits::Commit c;
  c.id = *id;
  if (!parent.empty()) c.parents.push_back(parent);
  c.title = "add " + path;
  c.date = std::chrono::system_clock::now();
  c.fileCount = 1;
  commits::Entry e;
  e.path = path;
  e.sha256 = sha.value_or("");
  e.size = static_cast<int64_t>(bytes.size());
  e.lfs = false;
  e.blob = commits::gitBlobID(bytes);
  e.commit = c.id;
  const auto& ctx = base::Context::SharedBackground();
  EXPECT_TRUE(bucket->write(ctx, keys.commitFiles(repo, c.id), commits::encodeManifest({e}), {}));
  EXPECT_TRUE(bucket->write(ctx, keys.commit(repo, c.id), commits::encodeCommit(c), {}));
  EXPECT_TRUE(bucket->write(ctx, keys.branchHead(repo, "main"), c.id, {}));
  return c.id;
}

// Commits of one file each on main of `repo`, their ids oldest first.
std::vector<std::string> commitsOf(const std::shared_ptr<testsupport::MemoryBucket>& bucket, const layout::Keys& keys,
                                   const layout::RepoRef& repo, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back(oldLayoutCommit(bucket, keys, repo, ids.empty() ? "" : ids.back(), "f" + std::to_string(i) + ".txt",
                                  "bytes " + std::to_string(i)));
  return ids;
}

// Reads of different lists take turns: no more than maxFileListReads run
// at once, however many readers ask.
TEST(FileLists, ReadsOfDifferentListsTakeTurns) {
  const layout::RepoRef repo{"models", "acme/turns"};
  const layout::Keys keys{"pre"};
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const auto ids = commitsOf(bucket, keys, repo, 6);
  ASSERT_EQ(ids.size(), 6u);
  commits::RevisionsOptions opts;
  opts.maxFileListReads = 2;
  commits::Revisions revisions(bucket, keys, opts);
  std::set<std::string> lists;
  for (const auto& id : ids) lists.insert(keys.commitFiles(repo, id));
  std::atomic<int> inside{0}, most{0};
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op == "open" && lists.contains(key)) {
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --inside;
    }
    return base::Error();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (const auto& id : ids)
    threads.emplace_back([&, id] {
      if (auto snap = revisions.snapshot(repo, id)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

// Readers that miss the cache together wait for one read of the list
// instead of each reading (and holding) a copy of their own.
TEST(FileLists, ReadersAtOnceShareOneRead) {
  const layout::RepoRef repo{"models", "acme/many"};
  const layout::Keys keys{"pre"};
  auto bucket = std::make_shared<testsupport::MemoryBucket>();
  const std::string commitID = oldLayoutCommit(bucket, keys, repo, "", "a.txt", "bytes");
  // A fresh process's view: nothing cached. The first read of the list is
  // held until every reader has asked.
  commits::Revisions revisions(bucket, keys);
  const std::string listKey = keys.commitFiles(repo, commitID);
  constexpr int kReaders = 8;
  std::atomic<int> opens{0}, asked{0};
  bucket->setFaults([&](std::string_view op, const std::string& key) {
    if (op == "open" && key == listKey && opens.fetch_add(1) == 0)
      for (int i = 0; i < 200 && asked.load() < kReaders; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Error();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kReaders; ++i)
    threads.emplace_back([&] {
      ++asked;
      auto snap = revisions.snapshot(repo, "main");
      if (snap && snap->tree->fileCount() == 1) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kReaders);
  EXPECT_EQ(opens.load(), 1);
}

}  // namespace

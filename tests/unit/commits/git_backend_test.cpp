// The git backend over an in-memory bucket: a push whose branch an API
// commit moved after the refs were read loses the compare-and-swap and
// moves nothing; a push that lands is a commit the API builds on; an LFS
// pointer needs its content, a regular file is bounded; a pushed annotated
// tag becomes a tag of its commit with its message.
#include <gtest/gtest.h>

#include "catalogue/records.h"
#include "catalogue/repos.h"
#include "commits/contents.h"
#include "commits/git_backend.h"
#include "commits/revisions.h"
#include "git/pack.h"
#include "git/receive_pack.h"
#include "support/memory_bucket.h"

namespace {

const layout::RepoRef kPushRepo{"models", "acme/pushed"};

// Revisions, Contents, Repos and the backend share one bucket and one set of keys, so what the API
// commits a push can see, and the other way round. Each test starts with `main` at one commit
// holding a.txt.
class GitBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue::RepoRecords records(bucket, keys);
    catalogue::RepoRecord rec;
    rec.id = kPushRepo.ID;
    rec.type = kPushRepo.Type;
    // `create` returns an error that is true on failure, so ASSERT_FALSE is the success check
    // here; results such as the one from `putBytes` are true on success.
    ASSERT_FALSE(records.create(rec));
    first = apiCommit("a.txt", "a\n");
  }

  // Stores the bytes before committing an operation that names them. Returns the new commit's id,
  // or an empty string after recording a test failure.
  std::string apiCommit(const std::string& path, const std::string& bytes) {
    auto sha = contents->putBytes(ctx, kPushRepo, bytes);
    EXPECT_TRUE(sha);
    commits::Operation op;
    op.path = path;
    op.entry.sha256 = *sha;
    op.entry.size = static_cast<int64_t>(bytes.size());
    // The same bytes go by two ids: the sha256 of the content and the git blob id, which is hashed
    // over git's own header plus the bytes.
    op.entry.blob = commits::gitBlobID(bytes);
    commits::CommitRequest req;
    req.branch = "main";
    req.operations = {op};
    req.title = "api";
    req.author = "alice";
    // The call from SetUp runs before `main` exists; later calls find the branch and add to it.
    req.createBranch = true;
    auto c = revisions->commit(kPushRepo, req);
    EXPECT_TRUE(c) << c.error().text();
    return c ? (*c)->id : "";
  }

  // A pack of whole objects.
  static std::string packOf(const std::vector<git::Object>& objects) {
    std::string out;
    // A pack states its object count in its header, ahead of the objects, so the count is given
    // when the writer is made.
    git::PackWriter w([&out](std::string_view b) {
      out.append(b);
      return base::Error();
    }, static_cast<uint32_t>(objects.size()));
    for (const auto& o : objects) EXPECT_TRUE(w.add(o.kind, o.body));
    EXPECT_TRUE(w.finish());
    return out;
  }

  // A commit on `parent` adding one regular file; its objects.
  std::vector<git::Object> childOf(const std::string& parent, const std::string& name, const std::string& bytes,
                                   git::Oid& id) {
    // Goes from the parent commit to its root tree and starts from that tree's entries, so the
    // child keeps the files the parent had.
    auto encoded = revisions->readGitObject(kPushRepo, parent);
    EXPECT_TRUE(encoded);
    auto parsed = git::parseCommit(git::parseObject(*encoded)->body);
    auto rootEncoded = revisions->readGitObject(kPushRepo, parsed->tree.hex());
    auto entries = git::parseTree(git::parseObject(*rootEncoded)->body);
    std::vector<git::TreeEntry> list = *entries;
    // Git trees are kept in name order. The new entry goes last, which fits the b.txt that the
    // tests add beside a.txt.
    list.push_back({git::Mode::kFile, name, git::objectId(git::Kind::kBlob, bytes)});
    const std::string tree = *git::encodeTree(list);
    git::Commit c;
    c.tree = git::objectId(git::Kind::kTree, tree);
    c.parents = {*git::Oid::parse(parent)};
    // A fixed time makes the commit id depend only on the parent, the name and the bytes.
    c.author = c.committer = git::Signature{"Bob", "bob@example.com", 1700000000, "+0000"};
    c.message = "pushed " + name + "\n";
    const std::string body = *git::encodeCommit(c);
    id = git::objectId(git::Kind::kCommit, body);
    // Blob, then tree, then commit, so the new objects come before those that name them. The
    // parent's own blobs are left out, as the repository already holds them.
    return {{git::Kind::kBlob, bytes}, {git::Kind::kTree, tree}, {git::Kind::kCommit, body}};
  }

  // Serves one push with the refs as they were at `refs`; the report lines.
  std::vector<std::string> push(const git::RefList& refs, const std::string& commands, const std::string& pack) {
    auto repo = backend->open(kPushRepo);
    EXPECT_TRUE(repo) << repo.error().text();
    auto sink = (*repo)->push({"bob", "bob"});
    std::string out;
    // The request is the pkt-line commands, a flush packet "0000", then the raw pack, which is
    // empty for a push that only deletes.
    base::StringReader body(commands + "0000" + pack);
    // A refused ref is not an error of the call: it comes back as an "ng" line in the report, so
    // this error stays empty even for a push that loses.
    auto err = git::serveReceivePack(**repo, refs, **sink, body, [&out](std::string_view b) {
      out.append(b);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> lines;
    base::StringReader src(out);
    git::PktReader reader(src);
    for (;;) {
      auto p = reader.next();
      // Ends at the first packet that is not data, such as the flush, or when no packet can be
      // read.
      if (!p || p->type != git::PktType::kData) break;
      std::string line(p->payload);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  static std::string command(const std::string& from, const std::string& to, const std::string& ref) {
    // The NUL parts the command from the capabilities. It is built as a one-character string
    // because appending the literal "\0" would add nothing. `report-status` asks for the report
    // that `push` reads back.
    return *git::pkt(from + " " + to + " " + ref + std::string(1, '\0') + "report-status\n");
  }
  git::RefList currentRefs() {
    auto repo = backend->open(kPushRepo);
    auto refs = (*repo)->refs();
    EXPECT_TRUE(refs);
    return *refs;
  }
  std::string head(const std::string& branch = "main") {
    auto snap = revisions->snapshot(kPushRepo, branch);
    return snap ? snap->commit->id : "<none>";
  }

  const base::Context& ctx = base::Context::SharedBackground();
  std::shared_ptr<testsupport::MemoryBucket> bucket = std::make_shared<testsupport::MemoryBucket>();
  layout::Keys keys{"pre"};
  // Members are initialized in the order they are declared, so `bucket` and `keys` must stay above
  // the objects built from them, and `backend` below the three it is given.
  std::shared_ptr<commits::Revisions> revisions = std::make_shared<commits::Revisions>(bucket, keys);
  std::shared_ptr<commits::Contents> contents = std::make_shared<commits::Contents>(bucket, keys);
  std::shared_ptr<catalogue::Repos> repos =
      std::make_shared<catalogue::Repos>(bucket, nullptr, keys, catalogue::MirrorPolicy{false, {}});
  std::shared_ptr<commits::StoredGitRepositories> backend = std::make_shared<commits::StoredGitRepositories>(
      commits::StoredGitRepositories::Deps{repos, revisions, contents});
  std::string first;
};

TEST_F(GitBackendTest, PushLandsAndTheApiBuildsOnIt) {
  const git::RefList refs = currentRefs();
  ASSERT_EQ(refs.refs.size(), 2u);  // HEAD and main
  EXPECT_EQ(refs.refs[0].name, "HEAD");
  EXPECT_EQ(refs.refs[1].oid.hex(), first);
  git::Oid pushed;
  auto objects = childOf(first, "b.txt", "b\n", pushed);
  EXPECT_EQ(push(refs, command(first, pushed.hex(), "refs/heads/main"), packOf(objects)),
            (std::vector<std::string>{"unpack ok", "ok refs/heads/main"}));
  EXPECT_EQ(head(), pushed.hex());
  const std::string next = apiCommit("c.txt", "c\n");
  auto c = revisions->commit(kPushRepo, next);
  ASSERT_TRUE(c);
  // The API request names no parent, so this shows that the commit took the pushed one from the
  // branch head.
  EXPECT_EQ((*c)->parents, std::vector<std::string>{pushed.hex()});
  auto snap = revisions->snapshot(kPushRepo, "main");
  ASSERT_TRUE(snap && snap->tree);
  // a.txt from SetUp, b.txt from the push and c.txt from the API commit.
  EXPECT_EQ(snap->tree->fileCount(), 3u);
}

TEST_F(GitBackendTest, PushRacingAnApiCommitLosesWhole) {
  // Must be read before the API commit below: the push then carries `first` as the old id in both
  // its refs and its command, and only the stored branch has moved on.
  const git::RefList before = currentRefs();
  git::Oid pushed;
  auto objects = childOf(first, "b.txt", "b\n", pushed);
  // The API commit lands after the push read the refs.
  const std::string api = apiCommit("c.txt", "c\n");
  auto report = push(before, command(first, pushed.hex(), "refs/heads/main"), packOf(objects));
  ASSERT_EQ(report.size(), 2u);
  // The pack itself is accepted; only the ref update fails.
  EXPECT_EQ(report[0], "unpack ok");
  EXPECT_TRUE(report[1].starts_with("ng refs/heads/main stale info")) << report[1];
  EXPECT_EQ(head(), api);
  // A new branch in the same push is its own update and lands.
  auto again = push(currentRefs(), command(std::string(40, '0'), pushed.hex(), "refs/heads/side"), packOf(objects));
  EXPECT_EQ(again, (std::vector<std::string>{"unpack ok", "ok refs/heads/side"}));
  // Forty zeros as the old id ask for a new ref, so nothing is compared with `main`. The commit is
  // still a child of `first`, not of the API commit.
  EXPECT_EQ(head("side"), pushed.hex());
  EXPECT_EQ(head(), api);
}

TEST_F(GitBackendTest, BlobsAreCheckedAsTheyCome) {
  auto repo = backend->open(kPushRepo);
  ASSERT_TRUE(repo);
  // The sink is called directly, without a pack or commands, so each blob's own answer can be
  // checked.
  auto sink = (*repo)->push({"bob", "bob"});
  ASSERT_TRUE(sink);
  // Well formed as a sha256, but no content was stored under it.
  const std::string absent = std::string(64, 'e');
  const std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + absent + "\nsize 5\n";
  auto err = (*sink)->object(git::Kind::kBlob, git::objectId(git::Kind::kBlob, pointer), pointer);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("LFS object " + absent), std::string::npos) << err.text();

  // Five bytes, to agree with the "size 5" in the pointer below.
  const std::string held = "held!";
  auto sha = contents->putBytes(ctx, kPushRepo, held);
  ASSERT_TRUE(sha);
  const std::string good = "version https://git-lfs.github.com/spec/v1\noid sha256:" + *sha + "\nsize 5\n";
  EXPECT_FALSE((*sink)->object(git::Kind::kBlob, git::objectId(git::Kind::kBlob, good), good));

  // One byte over 10 MiB: 10,485,760 + 1 = 10,485,761.
  const std::string big((10 << 20) + 1, 'x');
  err = (*sink)->object(git::Kind::kBlob, git::objectId(git::Kind::kBlob, big), big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), base::Code::kTooLarge);
  EXPECT_NE(err.text().find("Git LFS"), std::string::npos);
  // Refused on the announced size of 4 GiB alone, with no bytes sent. The shift needs a 64-bit
  // operand, since it would overflow a 32-bit int.
  EXPECT_TRUE((*sink)->beginBlob(uint64_t{1} << 32));
}

TEST_F(GitBackendTest, AnnotatedTagBecomesATagOfItsCommit) {
  git::Tag t;
  // The tagged commit is already stored, so the pack below carries the tag object alone.
  t.object = *git::Oid::parse(first);
  t.name = "v1";
  t.tagger = git::Signature{"Bob", "bob@example.com", 1700000000, "+0000"};
  t.message = "the first release\n";
  const std::string body = *git::encodeTag(t);
  const git::Oid tag = git::objectId(git::Kind::kTag, body);
  EXPECT_EQ(push(currentRefs(), command(std::string(40, '0'), tag.hex(), "refs/tags/v1"), packOf({{git::Kind::kTag, body}})),
            (std::vector<std::string>{"unpack ok", "ok refs/tags/v1"}));
  auto refs = revisions->refs(kPushRepo);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->tags.size(), 1u);
  // The command named the tag object's id, yet the stored tag holds the id of the commit it points
  // to.
  EXPECT_EQ(refs->tags[0].commit, first);
  EXPECT_EQ(refs->tags[0].message, "the first release\n");
  // Moving it is refused; deleting it works.
  git::Oid pushed;
  auto objects = childOf(first, "b.txt", "b\n", pushed);
  // The old id is `first`, the commit, rather than the tag object's id, matching what the
  // repository stored for v1.
  auto moved = push(currentRefs(), command(first, pushed.hex(), "refs/tags/v1"), packOf(objects));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved[1].starts_with("ng refs/tags/v1 a tag cannot be moved")) << moved[1];
  // Forty zeros as the new id ask for deletion, which needs no objects, hence the empty pack.
  EXPECT_EQ(push(currentRefs(), command(first, std::string(40, '0'), "refs/tags/v1"), ""),
            (std::vector<std::string>{"unpack ok", "ok refs/tags/v1"}));
}

}  // namespace

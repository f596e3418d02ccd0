// Packs both ways against Debian's git: packs the writer makes are indexed
// by `git index-pack`, packs `git pack-objects` and `git repack` make (with
// OFS_DELTA and REF_DELTA chains, thin packs) are read back object for
// object; and hand-made hostile packs are each refused with an error.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "git/pack.h"
#include "git_cli.h"

namespace {

using gittest::GitRepo;

// A source that returns at most `step` bytes per read.
class PackSource : public base::Reader {
 public:
  PackSource(std::string data, size_t step = 4093) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Keeps every object; can hand them back as delta bases, and take large
// ones in pieces.
class Collect : public git::PackConsumer {
 public:
  std::map<git::Oid, git::BaseObject> objects;
  std::map<git::Oid, git::BaseObject> external;  // bases outside the pack
  bool giveBases = true;
  bool takeLarge = false;
  uint32_t maxDepth = 0;
  int largeCount = 0;
  std::vector<git::Oid> order;

  base::Error object(const git::PackObject& o) override {
    if (git::objectId(o.kind, o.bytes) != o.id) return base::Errorf("id does not match the bytes");
    objects[o.id] = {o.kind, std::string(o.bytes)};
    order.push_back(o.id);
    maxDepth = std::max(maxDepth, o.depth);
    return {};
  }
  base::Error beginLarge(git::Kind kind, uint64_t size, uint64_t offset) override {
    if (!takeLarge) return git::PackConsumer::beginLarge(kind, size, offset);
    largeKind_ = kind;
    large_.clear();
    return {};
  }
  base::Error largeData(std::string_view piece) override {
    if (piece.size() > 64 * 1024) return base::Errorf("a piece larger than the inflate buffer");
    large_ += piece;
    return {};
  }
  base::Error endLarge(const git::Oid& id) override {
    ++largeCount;
    objects[id] = {largeKind_, large_};
    order.push_back(id);
    return {};
  }
  base::Result<std::optional<git::BaseObject>> base(const git::Oid& id) override {
    if (!giveBases) return std::nullopt;
    if (auto it = objects.find(id); it != objects.end()) return it->second;
    if (auto it = external.find(id); it != external.end()) return it->second;
    return std::nullopt;
  }

 private:
  git::Kind largeKind_ = git::Kind::kBlob;
  std::string large_;
};

std::string packBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A repository whose history has similar versions of a few files, so that
// git finds deltas, some of them chained.
void fillHistory(GitRepo& repo, int commits = 8) {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back("line " + std::to_string(i) + " of a text that changes a little\n");
  for (int c = 0; c < commits; ++c) {
    // Each version changes another part, so that a version is nearest to
    // the one before it and git chains the deltas.
    for (int k = 0; k < 40; ++k) lines[(c * 350 + k * 7) % lines.size()] = "changed in commit " + std::to_string(c) + "\n";
    std::string text;
    for (const auto& l : lines) text += l;
    repo.write("a.txt", text);
    repo.write("dir/b.txt", text.substr(0, text.size() / 3) + std::to_string(c));
    repo.write("bin.dat", packBytes(20000, 7) + std::to_string(c));
    repo.run("add -A");
    repo.run("commit -q -m 'commit " + std::to_string(c) + "'");
  }
  repo.run("tag -a -m 'release' v1 HEAD~2");
}

// The ids of every object reachable in the repository.
std::set<git::Oid> reachable(GitRepo& repo) {
  std::set<git::Oid> ids;
  std::istringstream in(repo.run("rev-list --objects --all"));
  std::string line;
  while (std::getline(in, line)) ids.insert(*git::Oid::parse(line.substr(0, 40)));
  return ids;
}

std::set<git::Oid> keysOf(const Collect& c) {
  std::set<git::Oid> ids;
  for (const auto& [id, _] : c.objects) ids.insert(id);
  return ids;
}

TEST(GitPackWriter, GitIndexPackAcceptsItAndAgreesOnIds) {
  GitRepo repo;
  std::string pack;
  const std::string big = packBytes(3 * 1024 * 1024 + 11, 3);
  const std::string small = "hello\n";
  std::vector<git::TreeEntry> entries = {{git::Mode::kFile, "big.bin", git::objectId(git::Kind::kBlob, big)},
                                         {git::Mode::kFile, "hello.txt", git::objectId(git::Kind::kBlob, small)}};
  const std::string tree = *git::encodeTree(entries);
  git::Commit commit;
  commit.tree = git::objectId(git::Kind::kTree, tree);
  commit.author = commit.committer = {"A", "a@example.com", 1700000000, "+0000"};
  commit.message = "add\n";
  const std::string commitBody = *git::encodeCommit(commit);

  size_t sinkCalls = 0, largestCall = 0;
  git::PackWriter w(
      [&](std::string_view b) {
        pack += b;
        ++sinkCalls;
        largestCall = std::max(largestCall, b.size());
        return base::Error();
      },
      4);
  ASSERT_FALSE(w.begin(git::Kind::kBlob, big.size()));
  for (size_t at = 0; at < big.size(); at += 65536) ASSERT_FALSE(w.write(std::string_view(big).substr(at, 65536)));
  auto bigId = w.end();
  ASSERT_TRUE(bigId);
  EXPECT_EQ(*bigId, entries[0].oid);
  ASSERT_TRUE(w.add(git::Kind::kBlob, small));
  ASSERT_TRUE(w.add(git::Kind::kTree, tree));
  auto commitId = w.add(git::Kind::kCommit, commitBody);
  ASSERT_TRUE(commitId);
  auto sum = w.finish();
  ASSERT_TRUE(sum);
  // Streamed: many sink calls, none larger than the deflate buffer.
  EXPECT_GT(sinkCalls, 10u);
  EXPECT_LE(largestCall, 64u * 1024);

  const std::string out = repo.line("index-pack --stdin --strict", pack);
  EXPECT_EQ(out, "pack\t" + sum->hex());
  EXPECT_EQ(repo.line("cat-file -t " + commitId->hex()), "commit");
  EXPECT_EQ(repo.run("cat-file blob " + bigId->hex()), big);
  EXPECT_EQ(repo.line("rev-parse " + commitId->hex() + "^{tree}"), commit.tree.hex());
  const std::string verify = repo.run("verify-pack -v .git/objects/pack/pack-" + sum->hex() + ".idx");
  EXPECT_NE(verify.find("non delta: 4 objects"), std::string::npos) << verify;

  // Our reader reads it back too.
  Collect c;
  PackSource src(pack);
  auto summary = git::readPack(src, c);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->objects, 4u);
  EXPECT_EQ(summary->checksum, *sum);
  EXPECT_EQ(c.objects.at(*bigId).bytes, big);
}

TEST(GitPackWriter, RefusesMisuse) {
  auto sink = [](std::string_view) { return base::Error(); };
  {
    git::PackWriter w(sink, 1);
    ASSERT_FALSE(w.begin(git::Kind::kBlob, 3));
    EXPECT_TRUE(w.write("abcd"));  // more than declared
    EXPECT_FALSE(w.finish());      // and the error sticks
  }
  {
    git::PackWriter w(sink, 1);
    ASSERT_FALSE(w.begin(git::Kind::kBlob, 3));
    ASSERT_FALSE(w.write("ab"));
    EXPECT_FALSE(w.end());  // short
  }
  {
    git::PackWriter w(sink, 2);
    ASSERT_TRUE(w.add(git::Kind::kBlob, "a"));
    EXPECT_FALSE(w.finish());  // one missing
  }
  {
    git::PackWriter w(sink, 1);
    ASSERT_TRUE(w.add(git::Kind::kBlob, "a"));
    EXPECT_FALSE(w.add(git::Kind::kBlob, "b"));  // one too many
  }
  {
    git::PackWriter w([](std::string_view) { return base::Errorf("peer went away"); }, 1);
    EXPECT_TRUE(w.begin(git::Kind::kBlob, 1));
    EXPECT_FALSE(w.finish());
  }
  {
    // An empty pack is valid and git takes it.
    std::string pack;
    git::PackWriter w(
        [&](std::string_view b) {
          pack += b;
          return base::Error();
        },
        0);
    ASSERT_TRUE(w.finish());
    GitRepo repo;
    repo.run("index-pack --stdin", pack);
  }
}

struct GitPackCase {
  const char* what;
  std::string packArgs;  // after "pack-objects --all --stdout"
  bool repack;           // read the pack `git repack -a -d -f` leaves instead
  bool byId;             // git's deltas name their bases by id (REF_DELTA), else by offset
};

void PrintTo(const GitPackCase& c, std::ostream* os) { *os << c.what; }

class GitPackFromGit : public ::testing::TestWithParam<GitPackCase> {};

TEST_P(GitPackFromGit, ReaderResolvesEveryObject) {
  GitRepo repo;
  fillHistory(repo);
  std::string pack;
  if (GetParam().repack) {
    repo.run("repack -a -d -f -q --window=10 --depth=20");
    for (const auto& f : std::filesystem::directory_iterator(repo.dir() / ".git/objects/pack"))
      if (f.path().extension() == ".pack") pack = gittest::readFile(f.path());
  } else {
    // From a packed repository: git reuses or recomputes the deltas it has.
    repo.run("repack -a -d -q");
    pack = repo.run("pack-objects --all --stdout -q " + GetParam().packArgs);
  }
  ASSERT_FALSE(pack.empty());
  Collect c;
  PackSource src(pack, 1237);
  auto summary = git::readPack(src, c);
  ASSERT_TRUE(summary) << summary.error().text();
  const auto want = reachable(repo);
  EXPECT_EQ(keysOf(c), want);
  EXPECT_EQ(summary->objects, want.size());
  EXPECT_GT(summary->deltas, 3u);
  EXPECT_EQ(summary->refDeltas, GetParam().byId ? summary->deltas : 0u);
  EXPECT_GT(c.maxDepth, 1u) << "chains of deltas";
  EXPECT_EQ(summary->bytes, pack.size());
  // Spot-check bytes against git's own.
  for (const auto& id : want) {
    const auto& o = c.objects.at(id);
    if (o.kind != git::Kind::kBlob) continue;
    EXPECT_EQ(o.bytes, repo.run("cat-file blob " + id.hex()));
  }

  // A chain limit below the deepest chain refuses the pack.
  git::PackLimits shallow;
  shallow.maxDeltaDepth = c.maxDepth - 1;
  Collect again;
  PackSource src2(pack);
  auto refused = git::readPack(src2, again, shallow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(git::errPackTooLarge()));
}

INSTANTIATE_TEST_SUITE_P(Packs, GitPackFromGit,
                         ::testing::Values(GitPackCase{"ofs", "--window=10 --depth=50 --delta-base-offset", false, false},
                                           GitPackCase{"ref", "--window=10 --no-delta-base-offset", false, true},
                                           GitPackCase{"noreuse", "--window=10 --no-reuse-delta --delta-base-offset", false,
                                                       false},
                                           GitPackCase{"repack", "", true, false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(GitPackReader, BasesDroppedFromMemoryComeFromTheConsumer) {
  GitRepo repo;
  fillHistory(repo);
  const std::string pack = repo.run("pack-objects --all --stdout -q --window=10 --delta-base-offset");
  git::PackLimits tight;
  tight.maxRetainedBytes = 1;  // nothing stays in memory
  Collect c;
  PackSource src(pack);
  auto summary = git::readPack(src, c, tight);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(keysOf(c), reachable(repo));

  Collect forgetful;
  forgetful.giveBases = false;
  PackSource src2(pack);
  auto refused = git::readPack(src2, forgetful, tight);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(git::errMissingBase()));
}

TEST(GitPackReader, ThinPackTakesBasesFromTheConsumer) {
  GitRepo repo;
  fillHistory(repo, 3);
  const std::string pack = repo.run("pack-objects --revs --thin --stdout -q", "main\n^main~1\n");
  Collect without;
  PackSource src(pack);
  auto refused = git::readPack(src, without);
  ASSERT_FALSE(refused) << "git made no REF_DELTA against the old commit";
  EXPECT_TRUE(refused.error().is(git::errMissingBase()));
  EXPECT_EQ(refused.error().code(), base::Code::kInvalidArgument);

  Collect with;
  std::istringstream in(repo.run("rev-list --objects main~1"));
  std::string line;
  while (std::getline(in, line)) {
    const std::string id = line.substr(0, 40);
    const auto kind = *git::kindFromName(repo.line("cat-file -t " + id));
    with.external[*git::Oid::parse(id)] = {kind, repo.run("cat-file " + std::string(git::kindName(kind)) + " " + id)};
  }
  PackSource src2(pack);
  auto summary = git::readPack(src2, with);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_GT(summary->deltas, 0u);
  EXPECT_EQ(keysOf(with), [&] {
    std::set<git::Oid> ids;
    std::istringstream list(repo.run("rev-list --objects main ^main~1"));
    std::string l;
    while (std::getline(list, l)) ids.insert(*git::Oid::parse(l.substr(0, 40)));
    return ids;
  }());
}

TEST(GitPackReader, LargeObjectsArriveInPieces) {
  GitRepo repo;
  const std::string big = packBytes(300000, 9);
  repo.write("big.bin", big);
  repo.write("small.txt", "small\n");
  repo.run("add -A");
  repo.run("commit -q -m big");
  const std::string pack = repo.run("pack-objects --all --stdout -q");
  git::PackLimits limits;
  limits.maxObjectBytes = 100000;

  Collect refuses;
  PackSource src(pack);
  auto refused = git::readPack(src, refuses, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::kTooLarge);

  Collect takes;
  takes.takeLarge = true;
  PackSource src2(pack);
  auto summary = git::readPack(src2, takes, limits);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(takes.largeCount, 1);
  EXPECT_EQ(keysOf(takes), reachable(repo));
  EXPECT_EQ(takes.objects.at(git::objectId(git::Kind::kBlob, big)).bytes, big);
}

// ---- Hand-made packs ----

std::string zdeflate(std::string_view data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                      Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(n);
  return out;
}

std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if (v) c |= 0x80;
    s += static_cast<char>(c);
  } while (v);
  return s;
}

std::string deltaInsert(std::string_view data) { return std::string(1, static_cast<char>(data.size())) + std::string(data); }
std::string deltaCopy(uint32_t off, uint32_t size) {
  std::string s(1, '\0');
  uint8_t flags = 0x80;
  for (int i = 0; i < 4; ++i)
    if ((off >> (8 * i)) & 0xff) {
      flags |= 1 << i;
      s += static_cast<char>((off >> (8 * i)) & 0xff);
    }
  for (int i = 0; i < 3; ++i)
    if ((size >> (8 * i)) & 0xff) {
      flags |= 0x10 << i;
      s += static_cast<char>((size >> (8 * i)) & 0xff);
    }
  s[0] = static_cast<char>(flags);
  return s;
}
// A delta that keeps the whole base and appends `tail`.
std::string appendDelta(std::string_view base, std::string_view tail) {
  return varint(base.size()) + varint(base.size() + tail.size()) + deltaCopy(0, static_cast<uint32_t>(base.size())) +
         deltaInsert(tail);
}

struct RawPack {
  std::string body;
  uint32_t count = 0;

  uint64_t next() const { return 12 + body.size(); }
  uint64_t entry(uint8_t type, uint64_t size, std::string_view extra, std::string_view zdata) {
    const uint64_t at = next();
    uint8_t c = static_cast<uint8_t>(type << 4 | (size & 15));
    size >>= 4;
    while (size) {
      body += static_cast<char>(c | 0x80);
      c = size & 0x7f;
      size >>= 7;
    }
    body += static_cast<char>(c);
    body += extra;
    body += zdata;
    ++count;
    return at;
  }
  uint64_t whole(git::Kind kind, std::string_view data) {
    return entry(static_cast<uint8_t>(kind), data.size(), {}, zdeflate(data));
  }
  uint64_t ofs(uint64_t baseAt, std::string_view delta) {
    uint64_t back = next() - baseAt;
    std::string enc(1, static_cast<char>(back & 127));
    while (back >>= 7) enc.insert(enc.begin(), static_cast<char>(128 | (--back & 127)));
    return entry(6, delta.size(), enc, zdeflate(delta));
  }
  uint64_t ref(const git::Oid& base, std::string_view delta) { return entry(7, delta.size(), base.raw(), zdeflate(delta)); }
  std::string finish(int64_t declared = -1, uint32_t version = 2) const {
    std::string p = "PACK";
    const uint32_t n = declared < 0 ? count : static_cast<uint32_t>(declared);
    for (uint32_t v : {version, n})
      for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((v >> s) & 0xff);
    p += body;
    git::Sha1 sha;
    sha.update(p);
    p += sha.finish().raw();
    return p;
  }
};

base::Result<git::PackSummary> readRaw(const std::string& pack, const git::PackLimits& limits = {},
                                       Collect* into = nullptr) {
  Collect local;
  PackSource src(pack, 977);
  return git::readPack(src, into ? *into : local, limits);
}

TEST(GitPackReader, HandMadeDeltaChainsResolve) {
  RawPack p;
  const std::string base = "base text\n";
  uint64_t at = p.whole(git::Kind::kBlob, base);
  std::string cur = base;
  for (int i = 0; i < 5; ++i) {
    const std::string tail = "more " + std::to_string(i) + "\n";
    at = p.ofs(at, appendDelta(cur, tail));
    cur += tail;
  }
  p.ref(git::objectId(git::Kind::kBlob, cur), appendDelta(cur, "by id\n"));
  Collect c;
  auto s = readRaw(p.finish(), {}, &c);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->deltas, 6u);
  EXPECT_EQ(c.maxDepth, 6u);
  EXPECT_EQ(c.objects.at(git::objectId(git::Kind::kBlob, cur + "by id\n")).bytes, cur + "by id\n");
  // Git agrees with the hand-made pack.
  GitRepo repo;
  repo.run("index-pack --stdin --strict", p.finish());

  git::PackLimits limits;
  limits.maxDeltaDepth = 5;
  auto deep = readRaw(p.finish(), limits);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().is(git::errPackTooLarge()));
}

TEST(GitPackReader, RefusesHostilePacks) {
  const std::string base = "the base object\n";
  const git::Oid baseId = git::objectId(git::Kind::kBlob, base);
  struct Case {
    const char* what;
    std::string pack;
    const base::Error* sentinel;
    git::PackLimits limits = {};
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::string pack, const base::Error& sentinel, git::PackLimits limits = {}) {
    cases.push_back({what, std::move(pack), &sentinel, limits});
  };
  {
    RawPack p;
    p.whole(git::Kind::kBlob, base);
    std::string good = p.finish();
    ASSERT_TRUE(readRaw(good));
    std::string wrong = good;
    wrong.back() ^= 1;
    add("wrong trailer", wrong, git::errMalformedPack());
    std::string flipped = good;
    flipped[14] ^= 0x40;
    add("corrupt zlib data", flipped, git::errMalformedPack());
    add("bytes after the trailer", good + "x", git::errMalformedPack());
    add("no trailer", good.substr(0, good.size() - 20), git::errMalformedPack());
    add("short trailer", good.substr(0, good.size() - 3), git::errMalformedPack());
    add("more objects declared than present", p.finish(2), git::errMalformedPack());
    add("version 1", p.finish(-1, 1), git::errMalformedPack());
    std::string sig = good;
    sig[0] = 'J';
    add("no signature", sig, git::errMalformedPack());
    add("empty", "", git::errMalformedPack());
    add("header only", good.substr(0, 12), git::errMalformedPack());
    git::PackLimits few;
    few.maxObjects = 1000;
    add("object count over the bound", p.finish(1u << 30), git::errPackTooLarge(), few);
    git::PackLimits small;
    small.maxPackBytes = good.size() - 1;
    add("pack over the byte bound", good, git::errPackTooLarge(), small);
  }
  {
    RawPack p;
    p.entry(3, uint64_t{1} << 40, {}, zdeflate("tiny"));
    add("huge declared size", p.finish(), git::errPackTooLarge());
  }
  {
    RawPack p;
    p.entry(3, 100, {}, zdeflate(std::string(50 << 20, '\0')));
    add("zlib bomb past its declared size", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.entry(3, 100, {}, zdeflate(std::string(50, 'a')));
    add("inflates short of its size", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.body = std::string(10, '\xff') + "\x01";
    p.count = 1;
    add("size varint past 64 bits", p.finish(), git::errMalformedPack());
  }
  for (uint8_t type : {0, 5}) {
    RawPack p;
    p.entry(type, 4, {}, zdeflate("abcd"));
    add(type == 0 ? "type 0" : "type 5", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.ref(baseId, appendDelta(base, "x"));
    add("REF_DELTA base missing", p.finish(), git::errMissingBase());
  }
  {
    // Two deltas, each against the object the other makes.
    const std::string a = base + "a", b = base + "b";
    RawPack p;
    p.ref(git::objectId(git::Kind::kBlob, b), varint(b.size()) + varint(a.size()) + deltaCopy(0, 16) + deltaInsert("a"));
    p.ref(git::objectId(git::Kind::kBlob, a), varint(a.size()) + varint(b.size()) + deltaCopy(0, 16) + deltaInsert("b"));
    add("REF_DELTA cycle", p.finish(), git::errMissingBase());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at + 1, appendDelta(base, "x"));
    add("OFS_DELTA into the middle of an object", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.whole(git::Kind::kBlob, base);
    p.ofs(0, appendDelta(base, "x"));  // before the pack's first byte? no: offset 0 is the header
    add("OFS_DELTA to the header", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.whole(git::Kind::kBlob, base);
    p.entry(6, 5, std::string(1, '\x7f') + "", zdeflate(appendDelta(base, "x")));
    add("OFS_DELTA before the pack", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(10) + deltaCopy(10, 10));
    add("delta copies outside its base", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size() + 1) + varint(3) + deltaInsert("abc"));
    add("delta for a base of another size", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(2) + deltaInsert("abc"));
    add("delta result over its declared size", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(4) + deltaInsert("abc"));
    add("delta result short of its declared size", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(3) + std::string(1, '\0') + deltaInsert("abc"));
    add("delta instruction 0", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(uint64_t{1} << 40) + deltaCopy(0, 16));
    add("delta result of a terabyte", p.finish(), git::errPackTooLarge());
  }
  {
    RawPack p;
    const uint64_t at = p.whole(git::Kind::kBlob, base);
    p.ofs(at, varint(base.size()) + varint(20) + std::string(1, '\x91'));  // copy with its bytes missing
    add("truncated delta copy", p.finish(), git::errMalformedPack());
  }
  {
    RawPack p;
    p.whole(git::Kind::kBlob, base);
    p.entry(6, 1u << 30, "\x01", zdeflate("x"));
    add("delta data over the bound", p.finish(), git::errPackTooLarge());
  }
  for (const auto& c : cases) {
    auto r = readRaw(c.pack, c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(*c.sentinel)) << c.what << ": " << r.error().text();
  }
}

TEST(GitPackReader, EveryTruncationOfARealPackIsRefused) {
  GitRepo repo;
  fillHistory(repo, 3);
  const std::string pack = repo.run("pack-objects --all --stdout -q --window=10 --delta-base-offset");
  ASSERT_TRUE(readRaw(pack));
  size_t step = std::max<size_t>(1, pack.size() / 300);
  for (size_t cut = 0; cut < pack.size(); cut += step) {
    auto r = readRaw(pack.substr(0, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().is(git::errMalformedPack())) << cut << ": " << r.error().text();
  }
  // And every flipped byte in a sample, through zlib's checksums, the
  // deltas and the trailer.
  for (size_t at = 12; at < pack.size(); at += step) {
    std::string bad = pack;
    bad[at] ^= 0x5a;
    auto r = readRaw(bad);
    EXPECT_FALSE(r) << at;
  }
}

TEST(GitPackReader, ConsumerErrorStopsTheRead) {
  RawPack p;
  p.whole(git::Kind::kBlob, "one");
  p.whole(git::Kind::kBlob, "two");
  struct Stop : git::PackConsumer {
    int seen = 0;
    base::Error object(const git::PackObject&) override {
      ++seen;
      return base::Errorf("store full", base::Code::kUnavailable);
    }
  } stop;
  PackSource src(p.finish());
  auto r = git::readPack(src, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), base::Code::kUnavailable);
  EXPECT_EQ(stop.seen, 1);
}

}  // namespace

// The readers of git's transfer protocols (push commands, v2 commands and
// fetch arguments, v0 want/have lines) over tables of good and malformed
// requests, and receive-pack over hand-made pushes: good ones land, and
// each hostile or broken one is refused with its reason and nothing of it
// kept (malformed, truncated, too large, a delta to a missing base, too
// deep, objects missing or of the wrong kind, refs it may not touch).
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "git/receive_pack.h"
#include "git/upload_pack.h"
#include "support/memory_git.h"

namespace {

using git::Oid;

// Dereferences the result unchecked, so the payload must fit in one packet.
std::string tpPkt(std::string_view payload) { return *git::pkt(payload); }
// The strings 0000 and 0001 go out bare, as flush and delimiter; anything else gets a length. A
// data packet with exactly one of those texts therefore cannot be built here.
std::string tpPkts(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto l : lines) out += l == "0000" || l == "0001" ? std::string(l) : tpPkt(l);
  return out;
}

// Forty zeros stand for "no object": as the old value they make a command a create, as the new
// value a delete.
const std::string kA(40, 'a'), kB(40, 'b'), kZ(40, '0');

// ---- Push commands ----

struct CommandCase {
  const char* name;
  std::string body;
  bool ok;
  // For an accepted body, 0 means that the reader must return an empty optional, not a request
  // with an empty list.
  size_t updates = 0;
};

TEST(GitReceiveCommands, Table) {
  // A NUL parts the capabilities from the ref name on the first command line. It is added as a
  // one-character string because a C string literal would end there.
  const std::string caps = std::string(1, '\0') + "report-status side-band-64k agent=git/2.39";
  // Later commands carry no capabilities, and shallow lines may come before the first command, so
  // the list belongs to the first command and not to the first packet.
  const std::vector<CommandCase> cases = {
      {"probe", "0000", true, 0},
      {"empty body", "", true, 0},
      {"create with caps", tpPkts({kZ + " " + kA + " refs/heads/x" + caps + "\n", "0000"}), true, 1},
      {"two updates", tpPkts({kA + " " + kB + " refs/heads/x" + caps, kB + " " + kZ + " refs/heads/y", "0000"}), true, 2},
      {"shallow first", tpPkts({"shallow " + kA, kA + " " + kB + " refs/heads/x" + caps, "0000"}), true, 1},
      {"no flush", tpPkts({kA + " " + kB + " refs/heads/x" + caps}), false},
      {"short line", tpPkts({kA + " " + kB, "0000"}), false},
      {"no space", tpPkts({kA + "-" + kB + " refs/heads/x", "0000"}), false},
      {"bad hex", tpPkts({std::string(40, 'g') + " " + kB + " refs/heads/x", "0000"}), false},
      {"empty name", tpPkts({kA + " " + kB + " ", "0000"}), false},
      {"named twice", tpPkts({kA + " " + kB + " refs/heads/x", kB + " " + kA + " refs/heads/x", "0000"}), false},
      {"sha256 client", tpPkts({kA + " " + kB + " refs/heads/x" + std::string(1, '\0') + "object-format=sha256", "0000"}),
       false},
      {"signed push", tpPkts({"push-cert" + std::string(1, '\0') + "report-status", "0000"}), false},
      {"delimiter", "0001", false},
      {"bad length", "00zz", false},
  };
  for (const auto& c : cases) {
    base::StringReader src(c.body);
    git::PktReader reader(src);
    auto got = git::readPushCommands(reader);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Three outcomes are kept apart: an error for a malformed body, an empty optional when there
    // is nothing to push (a lone flush or no bytes), and a request otherwise.
    if (got && c.updates == 0) {
      EXPECT_FALSE(got->has_value()) << c.name;
    }
    if (got && c.updates > 0) {
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ((*got)->updates.size(), c.updates) << c.name;
      // Both flags come from the capability list, which each accepted row with updates carries.
      EXPECT_TRUE((*got)->reportStatus) << c.name;
      EXPECT_TRUE((*got)->sideband) << c.name;
    }
  }
  // The bound on the number of updates.
  std::string many;
  // The names differ, so that the limit of four refuses the fifth command and not the rule against
  // naming a ref twice.
  for (int i = 0; i < 5; ++i) many += tpPkt(kZ + " " + kA + " refs/heads/b" + std::to_string(i));
  many += "0000";
  git::ReceiveLimits limits;
  limits.maxCommands = 4;
  base::StringReader src(many);
  git::PktReader reader(src);
  EXPECT_FALSE(git::readPushCommands(reader, limits).has_value());
}

TEST(GitRefNames, AsGitChecksThem) {
  for (auto good : {"refs/heads/main", "refs/heads/feat/x", "refs/tags/v1.0", "refs/heads/a-b_c"})
    EXPECT_TRUE(git::validRefName(good)) << good;
  // The rules seen here: no empty name or lone @, no empty path component, no leading dot in a
  // component, no trailing dot or .lock, no double dot or @{, and none of the space, control,
  // glob, backslash, ~, ^ and : characters.
  for (auto bad : {"", "@", "refs/heads/", "refs/heads/a..b", "refs/heads/x.lock", "refs/heads/.hidden",
                   "refs/heads/a b", "refs/heads/a~1", "refs/heads/a^", "refs/heads/a:b", "refs/heads/a?",
                   "refs/heads/a*", "refs/heads/a[", "refs/heads/a\\b", "refs/heads/a@{1}", "refs//heads",
                   "/refs/heads/x", "refs/heads/x.", "refs/heads/\x01"})
    EXPECT_FALSE(git::validRefName(bad)) << bad;
}

// ---- Fetch requests ----

struct V2Case {
  const char* name;
  std::string body;
  bool ok;
};

TEST(GitUploadRequests, V2CommandsAndFetchArguments) {
  // The shape is a command line, optional capabilities, at most one delimiter followed by
  // arguments, and a flush that must be there even without arguments.
  const std::vector<V2Case> framing = {
      {"ls-refs", tpPkts({"command=ls-refs\n", "agent=git/2.39\n", "0001", "peel\n", "ref-prefix refs/heads/\n", "0000"}), true},
      {"no arguments", tpPkts({"command=ls-refs\n", "0000"}), true},
      {"not a command", tpPkts({"want " + kA + "\n", "0000"}), false},
      {"empty command", tpPkts({"command=", "0000"}), false},
      {"no flush", tpPkts({"command=fetch\n", "0001", "done\n"}), false},
      {"two delimiters", tpPkts({"command=fetch\n", "0001", "done\n", "0001", "0000"}), false},
  };
  for (const auto& c : framing) {
    base::StringReader src(c.body);
    git::PktReader reader(src);
    auto got = git::readV2Command(reader);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
  }
  git::UploadLimits small;
  // The bound holds in both places: while packets are read, so a long request is not gathered in
  // full first, and again when arguments are parsed. It is inclusive: three lines pass and four
  // fail.
  small.maxLines = 3;
  std::string tooMany = tpPkt("command=fetch\n") + "0001";
  for (int i = 0; i < 100; ++i) tooMany += tpPkt("have " + kA + "\n");
  tooMany += "0000";
  base::StringReader src(tooMany);
  git::PktReader reader(src);
  EXPECT_FALSE(git::readV2Command(reader, small).has_value());
  EXPECT_FALSE(git::parseFetchArgs({"have " + kA, "have " + kA, "have " + kA, "have " + kA}, small).has_value());
  EXPECT_TRUE(git::parseFetchArgs({"have " + kA, "have " + kA, "have " + kA}, small).has_value());

  // thin-pack and ofs-delta are accepted without a check on the result; the other arguments show
  // up in a list, a number or a flag.
  auto fetch = git::parseFetchArgs({"thin-pack", "ofs-delta", "no-progress", "include-tag", "want " + kA,
                                    "want " + kB, "have " + kB, "shallow " + kA, "deepen 1", "done"});
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->wants.size(), 2u);
  EXPECT_EQ(fetch->haves.size(), 1u);
  EXPECT_EQ(fetch->shallows.size(), 1u);
  EXPECT_EQ(fetch->deepen, 1u);
  EXPECT_TRUE(fetch->done && fetch->noProgress && fetch->includeTag);
  // Each is parsed alone, so one bad argument is enough to fail the request. A depth must be a
  // positive number, and an ID exactly 40 hex digits: kA.substr(1) has 39, and forty x's have the
  // length but are not hex.
  for (std::string bad : std::vector<std::string>{"filter blob:none", "deepen 0", "deepen x", "deepen -1", "deepen-since 1700000000",
                          "want-ref refs/heads/main", "want " + kA.substr(1), "want " + std::string(40, 'x'), "bogus"})
    EXPECT_FALSE(git::parseFetchArgs({bad}).has_value()) << bad;
  for (std::string bad : std::vector<std::string>{"ref-prefix", "unknown"}) EXPECT_FALSE(git::parseLsRefsArgs({bad}).has_value()) << bad;
}

TEST(GitUploadRequests, V0WantsAndHaves) {
  // The result nests like the one for push commands: an error outside, and inside it an optional
  // that stays empty when the client sent only a flush.
  auto read = [](const std::string& body) {
    base::StringReader src(body);
    git::PktReader reader(src);
    return git::readV0Request(reader);
  };
  auto probe = read("0000");
  ASSERT_TRUE(probe.has_value());
  EXPECT_FALSE(probe->has_value());

  // In v0 the capabilities follow the first want after a space, not a NUL. A flush closes the
  // wants, and done comes after it.
  auto clone = read(tpPkts({"want " + kA + " multi_ack_detailed side-band-64k no-progress agent=git/2.39\n",
                            "want " + kB + "\n", "deepen 1", "0000", "done\n"}));
  ASSERT_TRUE(clone.has_value() && clone->has_value());
  EXPECT_EQ((*clone)->wants.size(), 2u);
  EXPECT_TRUE((*clone)->sideband && (*clone)->noProgress && (*clone)->done);
  EXPECT_EQ((*clone)->deepen, 1u);
  EXPECT_FALSE((*clone)->wantsOnly);

  auto first = read(tpPkts({"want " + kA + " side-band-64k\n", "deepen 1", "0000"}));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The body stops right at the flush after the wants, with neither haves nor done. The caller has
  // to tell this from a negotiation round.
  EXPECT_TRUE((*first)->wantsOnly);

  auto round = read(tpPkts({"want " + kA + "\n", "0000", "have " + kB + "\n", "have " + kA + "\n", "0000"}));
  ASSERT_TRUE(round.has_value() && round->has_value());
  EXPECT_EQ((*round)->haves.size(), 2u);
  // Haves closed by a flush instead of done mean that the client is still negotiating and expects
  // another round.
  EXPECT_FALSE((*round)->done);

  // In order: wants without a closing flush, haves with no want before them, an unsupported
  // filter, a want after the wants were closed, and an ID that is not hex.
  for (std::string bad : std::vector<std::string>{tpPkts({"want " + kA + "\n"}), tpPkts({"have " + kA + "\n", "0000"}),
                          tpPkts({"want " + kA + "\n", "filter blob:none", "0000"}),
                          tpPkts({"want " + kA + "\n", "0000", "want " + kB + "\n", "0000"}),
                          tpPkts({"want nothex\n", "0000"})})
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

// ---- Serving ----

// What a side-band answer carried: the packets of channel 1 (the report),
// the text of channel 2, and any ERR packet.
struct Answer {
  std::vector<std::string> report;
  std::string progress;
  std::string err;
};

// Works in two passes. The outer packets are split by channel first, and only then is channel 1
// read as packets of its own, because a report line may be cut at a side-band packet boundary.
Answer tpDemux(const std::string& bytes) {
  Answer a;
  base::StringReader src(bytes);
  git::PktReader outer(src);
  std::string channel1;
  for (;;) {
    auto p = outer.next();
    // A malformed packet ends the loop just like the end of input, so the caller sees whatever was
    // gathered up to there.
    if (!p || p->type == git::PktType::kEnd) break;
    if (p->type != git::PktType::kData || p->payload.empty()) continue;
    // An ERR packet has no channel byte, so it is looked for before the first byte is taken as
    // one.
    if (p->payload.starts_with("ERR ")) a.err = std::string(p->payload);
    else if (p->payload[0] == 1) channel1 += p->payload.substr(1);
    else if (p->payload[0] == 2) a.progress += p->payload.substr(1);
  }
  base::StringReader inner(channel1);
  git::PktReader lines(inner);
  for (;;) {
    auto p = lines.next();
    // The report ends with a flush, which is not data and so stops the loop.
    if (!p || p->type != git::PktType::kData) break;
    std::string line(p->payload);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    a.report.push_back(line);
  }
  return a;
}

std::string tpDeflate(std::string_view data) {
  // compressBound gives the worst case for the buffer. compress2 then overwrites n with the size
  // really used, and the string is cut to that.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(n);
  return out;
}

// A pack built entry by entry, for hostile ones.
struct TpPack {
  std::string body;
  uint32_t count = 0;
  // Writes one entry: a header of type and unpacked size, then extra, then the zlib data. The
  // first byte holds the type above the low 4 bits of the size; further bytes hold 7 bits each,
  // lowest first, and 0x80 says that another follows. Type 3 with size 2001 gives b1 7d. extra is
  // the base reference of a delta and stays uncompressed. The size is taken as given and not
  // compared with zdata.
  void entry(uint8_t type, uint64_t size, std::string_view extra, std::string_view zdata) {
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
  }
  // The numeric value of the kind serves as the type in the pack. The returned ID lets later trees
  // and commits name this object.
  Oid whole(git::Kind kind, std::string_view data) {
    entry(static_cast<uint8_t>(kind), data.size(), {}, tpDeflate(data));
    return git::objectId(kind, data);
  }
  std::string finish() const {
    std::string p = "PACK";
    // Version 2 and the object count, each as four bytes with the highest first. With the PACK
    // mark they make a 12-byte header.
    for (uint32_t v : {2u, count})
      for (int s = 24; s >= 0; s -= 8) p += static_cast<char>((v >> s) & 0xff);
    p += body;
    // The trailer is the SHA-1 of everything before it, so a pack with bad contents still has a
    // correct checksum and must be refused for its contents.
    git::Sha1 sha;
    sha.update(p);
    p += sha.finish().raw();
    return p;
  }
};

// Author and time are fixed, so the same arguments give the same bytes and the same ID.
std::string tpCommit(const Oid& tree, std::vector<Oid> parents = {}, const std::string& message = "m\n") {
  git::Commit c;
  c.tree = tree;
  c.parents = std::move(parents);
  c.author = c.committer = git::Signature{"A", "a@example.com", 1700000000, "+0000"};
  c.message = message;
  return *git::encodeCommit(c);
}

// Dereferences the result unchecked, so it serves only for entries that encodeTree accepts.
std::string tpTree(std::vector<git::TreeEntry> entries) { return *git::encodeTree(std::move(entries)); }

class GitReceivePackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository: main at one commit of one file.
    blob = put(git::Kind::kBlob, "hello\n");
    tree = put(git::Kind::kTree, tpTree({{git::Mode::kFile, "hello.txt", blob}}));
    main = put(git::Kind::kCommit, tpCommit(tree));
    state->refs["refs/heads/main"] = main;
  }
  // Stores the object straight into the state, without the checks that a push goes through.
  Oid put(git::Kind kind, const std::string& body) {
    const Oid id = git::objectId(kind, body);
    state->objects[id] = git::Object{kind, body};
    return id;
  }
  // Only the first command of a push carries the capabilities, so later ones need first = false.
  // Without side-band-64k there, tpDemux would find no channels in the answer.
  std::string command(const Oid& from, const Oid& to, const std::string& ref, bool first = true) {
    std::string line = from.hex() + " " + to.hex() + " " + ref;
    if (first) line += std::string(1, '\0') + "report-status side-band-64k";
    return tpPkt(line + "\n");
  }
  Answer push(const std::string& body) {
    // A new repository object for each push, over the same shared state, so a second push sees
    // what the first one left.
    testsupport::MemoryGitRepository repo(state);
    auto refs = repo.refs();
    auto sink = repo.push({});
    std::string out;
    base::StringReader src(body);
    auto err = git::serveReceivePack(repo, *refs, **sink, src,
                                     [&out](std::string_view b) {
                                       out.append(b);
                                       return base::Error();
                                     },
                                     limits);
    // A refused push is not an error of the call: the reason travels in the report, and the call
    // succeeds once the answer is written.
    EXPECT_FALSE(err) << err.text();
    return tpDemux(out);
  }
  // A push of a new branch x at a commit of a new file.
  std::string goodPack(Oid& tip) {
    TpPack p;
    const Oid b = p.whole(git::Kind::kBlob, "new\n");
    const Oid t = p.whole(git::Kind::kTree, tpTree({{git::Mode::kFile, "hello.txt", blob}, {git::Mode::kFile, "new.txt", b}}));
    tip = p.whole(git::Kind::kCommit, tpCommit(t, {main}));
    return p.finish();
  }
  std::shared_ptr<testsupport::MemoryGitState> state = std::make_shared<testsupport::MemoryGitState>();
  // Passed to serveReceivePack by push(), so a test sets its bounds here before it pushes.
  git::ReceiveLimits limits;
  Oid blob, tree, main;
};

TEST_F(GitReceivePackTest, GoodPushLandsAndThinPacksResolve) {
  Oid tip;
  const std::string pack = goodPack(tip);
  // The old value in the command must be what the ref holds now, or the update is refused as
  // stale.
  auto a = push(command(main, tip, "refs/heads/main") + "0000" + pack);
  EXPECT_EQ(a.report, (std::vector<std::string>{"unpack ok", "ok refs/heads/main"}));
  EXPECT_EQ(state->refs["refs/heads/main"], tip);
  EXPECT_TRUE(state->has(tip));

  // A thin pack: a blob as a delta of the repository's blob.
  TpPack thin;
  const std::string target = "hello\nworld\n";
  std::string delta;
  delta += static_cast<char>(6);   // base size
  delta += static_cast<char>(12);  // result size
  delta += static_cast<char>(0x90);  // copy, size byte follows, offset 0
  delta += static_cast<char>(6);
  delta += static_cast<char>(6);  // insert 6
  delta += "world\n";
  // Type 7 names its base by the 20 raw bytes of its ID. The size is that of the delta itself, not
  // of the 12-byte result.
  thin.entry(7, delta.size(), blob.raw(), tpDeflate(delta));
  const Oid b2 = git::objectId(git::Kind::kBlob, target);
  const Oid t2 = thin.whole(git::Kind::kTree, tpTree({{git::Mode::kFile, "hello.txt", b2}}));
  const Oid c2 = thin.whole(git::Kind::kCommit, tpCommit(t2, {tip}));
  // The first push moved main to tip, so this one must start from there.
  a = push(command(tip, c2, "refs/heads/main") + "0000" + thin.finish());
  EXPECT_EQ(a.report, (std::vector<std::string>{"unpack ok", "ok refs/heads/main"}));
  // What is stored is the resolved text, 6 bytes copied and 6 inserted, not the delta.
  EXPECT_EQ(state->objects.at(b2).body, target);
}

// A delta whose base the pack reader no longer holds in memory (beyond
// its retention bound) resolves against what the push received.
TEST_F(GitReceivePackTest, DeltasAgainstBasesNoLongerInMemory) {
  TpPack p;
  const std::string base = std::string(2000, 'b') + "\n";
  // Offsets count from the start of the pack, so the 12 bytes of header, which body does not
  // include, are added.
  const size_t baseAt = 12 + p.body.size();
  const Oid b1 = p.whole(git::Kind::kBlob, base);
  const size_t deltaAt = 12 + p.body.size();
  // The delta copies the whole base and appends five bytes: 2001 + 5 = 2006. Sizes are written 7
  // bits at a time, lowest first: 2001 is 15 * 128 + 81, hence 0x51 with the 0x80 mark (d1), then
  // 0f. The copy's own size is plain little-endian instead: d1 07 is 0x07d1.
  std::string delta;
  delta += static_cast<char>(0xd1);  // 2001 as a varint: 0x7d1
  delta += static_cast<char>(0x0f);
  delta += static_cast<char>(0xd6);  // 2006
  delta += static_cast<char>(0x0f);
  delta += static_cast<char>(0xb0);  // copy: size in two bytes, offset 0
  delta += static_cast<char>(0xd1);
  delta += static_cast<char>(0x07);
  delta += static_cast<char>(5);
  delta += "more!";
  // Type 6 names its base by the distance back from the start of its own entry. The groups of 7
  // bits go highest first, and each step takes one off what remains, as the format asks. A
  // distance of 300 is written 81 2c: 300 & 127 is 44 (2c), 300 >> 7 is 2, less one is 1 (81).
  uint64_t back = deltaAt - baseAt;
  std::string enc(1, static_cast<char>(back & 127));
  while (back >>= 7) enc.insert(enc.begin(), static_cast<char>(128 | (--back & 127)));
  p.entry(6, delta.size(), enc, tpDeflate(delta));
  const Oid b2 = git::objectId(git::Kind::kBlob, base + "more!");
  const Oid t = p.whole(git::Kind::kTree, tpTree({{git::Mode::kFile, "a", b1}, {git::Mode::kFile, "b", b2}}));
  const Oid c = p.whole(git::Kind::kCommit, tpCommit(t, {main}));
  // Far below the 2001 bytes of the base, so the base cannot stay in memory until its delta is
  // read.
  limits.pack.maxRetainedBytes = 16;
  auto a = push(command(main, c, "refs/heads/main") + "0000" + p.finish());
  EXPECT_EQ(a.report, (std::vector<std::string>{"unpack ok", "ok refs/heads/main"}));
  EXPECT_EQ(state->objects.at(b2).body, base + "more!");
}

TEST_F(GitReceivePackTest, BrokenPacksFailTheWholePushAndKeepNothing) {
  Oid tip;
  const std::string pack = goodPack(tip);
  std::string corrupt = pack;
  // The first object is a blob of 4 bytes with a one-byte header at offset 12, so its zlib data
  // begins at 13.
  corrupt[20] ^= 0x55;  // inside the first object's zlib data
  TpPack missingBase;
  // The delta itself is well formed (base size 1, result size 1, insert one byte), so the absent
  // base is the only thing to refuse.
  missingBase.entry(7, 4, Oid::parse(std::string(40, 'c'))->raw(), tpDeflate(std::string("\x01\x01\x01x", 4)));
  struct Case {
    const char* name;
    std::string pack;
    git::ReceiveLimits limits;
    const char* why;
  };
  git::ReceiveLimits tinyPack, fewObjects, shallowDeltas;
  tinyPack.pack.maxPackBytes = 100;
  fewObjects.pack.maxObjects = 2;
  // The truncated row loses only 7 of the 20 trailer bytes: even with each object complete, the
  // push must fail. The two rows on bounds use the good pack, so that only the limit can be the
  // cause.
  const std::vector<Case> cases = {
      {"garbage", "this is not a pack", {}, "malformed pack"},
      {"truncated", pack.substr(0, pack.size() - 7), {}, "malformed pack"},
      {"no pack at all", "", {}, "malformed pack"},
      {"corrupt", corrupt, {}, "malformed pack"},
      {"bytes after the trailer", pack + "x", {}, "malformed pack"},
      {"too large", pack, tinyPack, "exceeds a bound"},
      {"too many objects", pack, fewObjects, "exceeds a bound"},
      {"delta to a missing base", missingBase.finish(), {}, "delta base missing"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's limits for each row, so that a tight bound does not carry over to the
    // next one.
    limits = c.limits;
    const int discarded = state->discarded;
    auto a = push(command(main, tip, "refs/heads/main") + "0000" + c.pack);
    ASSERT_EQ(a.report.size(), 2u) << c.name;
    EXPECT_TRUE(a.report[0].starts_with("unpack ") && a.report[0].find(c.why) != std::string::npos)
        << c.name << ": " << a.report[0];
    // The ref line gives only the general reason; the specific one stands in the unpack line and
    // again on the progress channel.
    EXPECT_EQ(a.report[1], "ng refs/heads/main unpacker error") << c.name;
    EXPECT_NE(a.progress.find("error: "), std::string::npos) << c.name;
    EXPECT_EQ(state->refs["refs/heads/main"], main) << c.name;
    EXPECT_FALSE(state->has(tip)) << c.name;
    // discard ran exactly once for this push, which is how the objects received before the failure
    // are dropped.
    EXPECT_EQ(state->discarded, discarded + 1) << c.name;
  }
}

TEST_F(GitReceivePackTest, InvalidObjectsAreRefused) {
  TpPack p;
  // Written by hand: mode, a space, the name .git, a NUL and 20 raw ID bytes. The length 12 is
  // given so that the string keeps its NUL. The pack is intact, so the refusal comes from the
  // check of the tree's contents.
  const Oid evil = p.whole(git::Kind::kTree, std::string("100644 .git\0", 12) + std::string(blob.raw()));
  const Oid tip = p.whole(git::Kind::kCommit, tpCommit(evil));
  auto a = push(command(main, tip, "refs/heads/main") + "0000" + p.finish());
  ASSERT_FALSE(a.report.empty());
  EXPECT_TRUE(a.report[0].starts_with("unpack invalid tree")) << a.report[0];
  EXPECT_FALSE(state->has(tip));
}

TEST_F(GitReceivePackTest, EachRefIsCheckedOnItsOwn) {
  TpPack p;
  // A commit whose tree is neither pushed nor held.
  const Oid lost = p.whole(git::Kind::kCommit, tpCommit(*Oid::parse(std::string(40, 'd'))));
  // A commit whose "tree" is a blob.
  const Oid b = p.whole(git::Kind::kBlob, "not a tree\n");
  // Each of the bad commits is a well-formed object, so unpacking succeeds, and the fault shows
  // only when the objects reachable from a ref are walked.
  const Oid wrongKind = p.whole(git::Kind::kCommit, tpCommit(b, {}, "wrong\n"));
  // Trees nested five deep, over a bound of three.
  Oid inner = p.whole(git::Kind::kTree, tpTree({{git::Mode::kFile, "f", blob}}));
  // One tree holding a file, wrapped four times, makes five levels.
  for (int i = 0; i < 4; ++i) inner = p.whole(git::Kind::kTree, tpTree({{git::Mode::kTree, "d", inner}}));
  const Oid deep = p.whole(git::Kind::kCommit, tpCommit(inner, {}, "deep\n"));
  // A good one beside them.
  const Oid okTree = p.whole(git::Kind::kTree, tpTree({{git::Mode::kFile, "ok", blob}}));
  const Oid good = p.whole(git::Kind::kCommit, tpCommit(okTree, {main}, "good\n"));
  limits.maxTreeDepth = 3;
  // The command for this ref claims kA as the old value while the ref holds main, which makes it
  // stale.
  state->refs["refs/heads/old"] = main;
  // An empty Oid as the old value asks for a create, as the new value for a delete. Two refs name
  // the same broken commit, so the second must get the same refusal and not pass because the
  // commit was already visited.
  const std::string fixed = command(Oid{}, lost, "refs/heads/lost") +
                            command(Oid{}, lost, "refs/heads/lost-again", false) +
                            command(Oid{}, wrongKind, "refs/heads/kind", false) +
                            command(Oid{}, deep, "refs/heads/deep", false) +
                            command(Oid{}, b, "refs/heads/blob", false) +
                            command(Oid{}, good, "refs/heads/good", false) +
                            command(Oid{}, good, "refs/heads/a..b", false) +
                            command(Oid{}, good, "refs/other/x", false) +
                            command(*Oid::parse(kA), good, "refs/heads/old", false) +
                            command(Oid{}, good, "refs/tags/v1", false) +
                            command(main, Oid{}, "refs/heads/main", false) +
                            command(main, Oid{}, "refs/heads/gone", false) + "0000" + p.finish();
  auto a = push(fixed);
  // The lines follow the order of the commands. One refused ref does not hold back the others: the
  // good branch and the tag land in the same push. A delete is refused both for the current branch
  // and for a ref that does not exist.
  EXPECT_EQ(a.report, (std::vector<std::string>{
                          "unpack ok",
                          "ng refs/heads/lost missing necessary objects",
                          "ng refs/heads/lost-again missing necessary objects",
                          "ng refs/heads/kind blob " + b.hex() + " named as a tree",
                          "ng refs/heads/deep trees nested deeper than 3",
                          "ng refs/heads/blob a branch must name a commit, not a blob",
                          "ok refs/heads/good",
                          "ng refs/heads/a..b only branches (refs/heads/) and tags (refs/tags/) with valid names can be pushed",
                          "ng refs/other/x only branches (refs/heads/) and tags (refs/tags/) with valid names can be pushed",
                          "ng refs/heads/old stale info: the ref moved since it was read",
                          "ok refs/tags/v1",
                          "ng refs/heads/main deletion of the current branch prohibited",
                          "ng refs/heads/gone no such ref",
                      }));
  EXPECT_EQ(state->refs["refs/heads/good"], good);
  EXPECT_EQ(state->refs["refs/tags/v1"], good);
  EXPECT_EQ(state->refs["refs/heads/main"], main);
  EXPECT_FALSE(state->refs.contains("refs/heads/lost"));
}

// A sink that refuses an object (as the real one refuses an LFS pointer
// whose content is not held) fails the push with its text on the sideband.
TEST_F(GitReceivePackTest, SinkRefusalIsShown) {
  // Turns down blobs and accepts other kinds. It stores nothing: received() finds no object, and
  // apply() returns an error, since a refused push must not get that far.
  struct RefusingSink : git::PushSink {
    int discarded = 0;
    base::Error object(git::Kind kind, const Oid&, std::string_view) override {
      if (kind == git::Kind::kBlob) return base::Errorf("LFS object 1234 is not uploaded", base::Code::kFailedPrecondition);
      return {};
    }
    base::Error beginBlob(uint64_t) override { return {}; }
    base::Error blobData(std::string_view) override { return {}; }
    base::Error endBlob(const Oid&) override { return {}; }
    base::Result<std::optional<git::Object>> received(const Oid&) override { return std::optional<git::Object>(); }
    void discard() override { ++discarded; }
    base::Result<std::vector<std::string>> apply(const std::vector<git::RefUpdate>&) override {
      return base::Fail(base::Errorf("not reached"));
    }
  } sink;
  Oid tip;
  const std::string pack = goodPack(tip);
  testsupport::MemoryGitRepository repo(state);
  auto refs = repo.refs();
  std::string out;
  base::StringReader src(command(main, tip, "refs/heads/main") + "0000" + pack);
  // The refusal by the sink is reported to the client and is not an error of the call, just as
  // with a broken pack.
  EXPECT_FALSE(git::serveReceivePack(repo, *refs, sink, src, [&out](std::string_view b) {
    out.append(b);
    return base::Error();
  }));
  auto a = tpDemux(out);
  ASSERT_EQ(a.report.size(), 2u);
  // The sink's text is shown unchanged, after "unpack " in the report and after "error: " in the
  // progress, so that the user learns what to upload.
  EXPECT_EQ(a.report[0], "unpack LFS object 1234 is not uploaded");
  EXPECT_NE(a.progress.find("error: LFS object 1234 is not uploaded"), std::string::npos);
  EXPECT_EQ(sink.discarded, 1);
}

TEST_F(GitReceivePackTest, AdvertisementsName) {
  state->refs["refs/tags/v1"] = main;
  testsupport::MemoryGitRepository repo(state);
  auto refs = repo.refs();
  const std::string adv = git::receivePackAdvertisement(*refs);
  // The capabilities hang on the first ref line after a NUL, so finding them behind main also
  // shows that main comes before the tag.
  EXPECT_NE(adv.find(main.hex() + " refs/heads/main" + std::string(1, '\0') + "report-status delete-refs side-band-64k"),
            std::string::npos);
  EXPECT_EQ(adv.find("HEAD"), std::string::npos);
  // With no ref to carry the capabilities, a line with the zero ID and the name capabilities^{}
  // takes that place.
  EXPECT_NE(git::receivePackAdvertisement(git::RefList{}).find(kZ + " capabilities^{}"), std::string::npos);
  const std::string up = git::uploadPackAdvertisementV0(*refs);
  // For fetches HEAD is listed and carries the capabilities, with a symref entry that tells a
  // clone which branch to check out. The push advertisement leaves HEAD out.
  EXPECT_TRUE(up.find(main.hex() + " HEAD" + std::string(1, '\0')) != std::string::npos);
  EXPECT_NE(up.find("symref=HEAD:refs/heads/main"), std::string::npos);
}

// ls-refs and refusals of v2, without git.
TEST_F(GitReceivePackTest, UploadPackV2Answers) {
  state->refs["refs/heads/dev"] = main;
  testsupport::MemoryGitRepository repo(state);
  auto refs = repo.refs();
  // Drops the returned error on purpose: the tests below look at what the client would receive.
  auto serve = [&](const std::string& body) {
    std::string out;
    base::StringReader src(body);
    (void)git::serveUploadPackV2(repo, *refs, src, [&out](std::string_view b) {
      out.append(b);
      return base::Error();
    });
    return out;
  };
  // Prefixes match the start of the full name: refs/heads/d lets dev through and leaves out main,
  // though HEAD points to it. The symrefs argument adds the target to the HEAD line.
  EXPECT_EQ(serve(tpPkts({"command=ls-refs\n", "0001", "symrefs\n", "ref-prefix HEAD\n", "ref-prefix refs/heads/d\n",
                          "0000"})),
            tpPkts({main.hex() + " HEAD symref-target:refs/heads/main\n", main.hex() + " refs/heads/dev\n", "0000"}));
  // No ref has the ID kA, so the want is refused with an ERR packet.
  EXPECT_NE(serve(tpPkts({"command=fetch\n", "0001", "want " + kA + "\n", "done\n", "0000"})).find("ERR upload-pack: not our ref"),
            std::string::npos);
  EXPECT_NE(serve(tpPkts({"command=push\n", "0000"})).find("ERR unknown command"), std::string::npos);

  // An empty repository: the unborn HEAD.
  auto empty = std::make_shared<testsupport::MemoryGitState>();
  testsupport::MemoryGitRepository none(empty);
  auto noRefs = none.refs();
  std::string out;
  base::StringReader src(tpPkts({"command=ls-refs\n", "0001", "symrefs\n", "unborn\n", "0000"}));
  (void)git::serveUploadPackV2(none, *noRefs, src, [&out](std::string_view b) {
    out.append(b);
    return base::Error();
  });
  // HEAD names a branch with no commit yet, so the word unborn stands where the ID would be. The
  // client asked for this line with the unborn argument.
  EXPECT_EQ(out, tpPkts({"unborn HEAD symref-target:refs/heads/main\n", "0000"}));
}

}  // namespace

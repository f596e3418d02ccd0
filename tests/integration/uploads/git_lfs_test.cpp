// Git LFS's own client and its "basic" transfer: the batch answers as the
// Git LFS API has it (200, its media type, errors per object), each new
// object is one PUT straight into the store at an incoming key with its
// length signed, and the verify link checks what arrived (length, then
// sha256, as a stream) before the content counts as held. Debian's git-lfs
// runs against the server where it can without a git push.
#include <sys/wait.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/strings.h"
#include "fixture.h"
#include "unit/git/git_cli.h"

namespace {

using uploadtest::Answer;
using uploadtest::Content;

constexpr std::string_view kGitLfsJSON = "application/vnd.git-lfs+json";

class GitLfs : public uploadtest::UploadsTest {
 protected:
  // The batch exactly as git-lfs 3.3 sends it (its media types, its
  // transfers, the full ref name), with `authorization` verbatim.
  Answer lfsBatch(const std::string& id, const std::string& operation,
                  const std::vector<std::pair<std::string, int64_t>>& objects, std::string authorization = "") {
    nlohmann::json objs = nlohmann::json::array();
    for (const auto& [oid, size] : objects) objs.push_back({{"oid", oid}, {"size", size}});
    const nlohmann::json body = {{"operation", operation},
                                 {"objects", objs},
                                 {"transfers", {"lfs-standalone-file", "basic", "ssh"}},
                                 {"ref", {{"name", "refs/heads/main"}}},
                                 {"hash_algo", "sha256"}};
    base::Headers h;
    h.set("Accept", std::string(kGitLfsJSON));
    h.set("Content-Type", std::string(kGitLfsJSON) + "; charset=utf-8");
    h.set("Authorization", authorization.empty() ? "Basic " + base::base64Encode("git:" + token()) : authorization);
    return call("POST", "/" + id + ".git/info/lfs/objects/batch", body.dump(), std::move(h), false);
  }
  Answer lfsBatch(const std::string& id, const std::string& operation, const std::vector<Content>& files) {
    std::vector<std::pair<std::string, int64_t>> objects;
    for (const auto& f : files) objects.emplace_back(f.oid(), f.size());
    return lfsBatch(id, operation, objects);
  }

  static nlohmann::json objectOf(const Answer& a, const std::string& oid) {
    for (const auto& o : a.json()["objects"])
      if (o.value("oid", "") == oid) return o;
    return nullptr;
  }
  // The PUT Git LFS makes of an upload action.
  Answer putTo(const nlohmann::json& action, const std::string& bytes) {
    base::Headers h;
    h.set("Content-Type", "application/octet-stream");
    for (auto& [k, v] : action["header"].items()) h.set(k, v.get<std::string>());
    return send("PUT", action["href"].get<std::string>(), bytes, std::move(h));
  }
  // Its verify call: {"oid", "size"} to the href, the action's headers and
  // no credentials of its own (the object is "authenticated").
  Answer verifyAt(const std::string& href, const std::string& oid, int64_t size) {
    base::Headers h;
    h.set("Accept", std::string(kGitLfsJSON));
    h.set("Content-Type", std::string(kGitLfsJSON));
    return send("POST", href, nlohmann::json{{"oid", oid}, {"size", size}}.dump(), std::move(h));
  }
  Answer verify(const nlohmann::json& object) {
    return verifyAt(object["actions"]["verify"]["href"], object["oid"], object["size"]);
  }
  // Whether the repository serves the content: its download answer's link
  // gives exactly the bytes.
  bool holds(const std::string& id, const Content& f) {
    auto d = lfsBatch(id, "download", {f});
    EXPECT_EQ(d.status, 200) << d.body;
    auto o = objectOf(d, f.oid());
    if (!o.contains("actions")) return false;
    return fetch(o["actions"]["download"]["href"]).body == f.bytes;
  }
  std::vector<std::string> incoming(const std::string& id) { return listKeys("incoming/models/" + id + "/"); }

  Answer setQuota(const std::string& owner, int64_t bytes) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    return call("PUT", "/admin/quotas/" + owner, nlohmann::json{{"bytes", bytes}}.dump(), std::move(h), false);
  }
  std::string namedToken(const std::string& name, const std::string& role) {
    base::Headers h = adminHeaders();
    h.set("Content-Type", "application/json");
    auto a = call("POST", "/admin/tokens", nlohmann::json{{"name", name}, {"role", role}}.dump(), std::move(h), false);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json().value("token", "");
  }
};

TEST_F(GitLfs, BasicUploadsGoStraightToTheStoreAndCountOnceVerified) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content small{"a.bin", "small bytes\n"};
  // Beyond the 16 MiB the Hub's clients put in parts: still one PUT.
  const Content large{"b.bin", base::randomBytes(17 << 20)};
  const Content held{"c.bin", "held already"};
  upload("acme/demo", held.bytes);

  auto b = lfsBatch("acme/demo", "upload", {small, large, held});
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(b.header("Content-Type").starts_with(kGitLfsJSON)) << b.header("Content-Type");
  EXPECT_EQ(b.json().value("transfer", ""), "basic");
  // What the repository holds gets no actions at all.
  EXPECT_FALSE(objectOf(b, held.oid()).contains("actions")) << b.body;
  for (const auto* f : {&small, &large}) {
    auto o = objectOf(b, f->oid());
    ASSERT_TRUE(o.contains("actions")) << b.body;
    const std::string put = o["actions"]["upload"]["href"];
    const std::string check = o["actions"]["verify"]["href"];
    EXPECT_FALSE(put.starts_with(baseUrl())) << "the bytes go straight to the store: " << put;
    EXPECT_TRUE(check.starts_with(baseUrl() + "/api/lfs/verify/models/acme/demo/" + f->oid())) << check;
    EXPECT_FALSE(o["actions"]["upload"].contains("chunk_size"));

    // Nothing arrived yet: the verify says so and nothing is held.
    EXPECT_EQ(verify(o).status, 404) << f->path;
    auto stored = putTo(o["actions"]["upload"], f->bytes);
    ASSERT_EQ(stored.status, 200) << f->path << ": " << stored.body;
    // Arrived, not verified: not served.
    EXPECT_FALSE(holds("acme/demo", *f)) << f->path;
    auto v = verify(o);
    EXPECT_EQ(v.status, 200) << f->path << ": " << v.body;
    EXPECT_TRUE(v.header("Content-Type").starts_with(kGitLfsJSON));
    // A repeated verify (a client's retry) finds it in place.
    EXPECT_EQ(verify(o).status, 200) << f->path;
    EXPECT_TRUE(holds("acme/demo", *f)) << f->path;
  }
  EXPECT_TRUE(incoming("acme/demo").empty());
  // Held now: a second batch asks for nothing, and a commit names them.
  auto again = lfsBatch("acme/demo", "upload", {small, large});
  ASSERT_EQ(again.status, 200);
  for (const auto& o : again.json()["objects"]) EXPECT_FALSE(o.contains("actions")) << again.body;
  auto c = commit("acme/demo", {small, large, held});
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(download("acme/demo", "main", "b.bin"), large.bytes);
}

TEST_F(GitLfs, ErrorsAreThoseOfTheirObjects) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content good{"a.bin", "good"};
  const std::string missing = base::sha256Hex("never uploaded");
  auto up = lfsBatch("acme/demo", "upload",
                     {{good.oid(), good.size()}, {"not-a-sha", 4}, {missing, -1}, {missing, 6LL << 30}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto objects = up.json()["objects"];
  ASSERT_EQ(objects.size(), 4u) << up.body;
  EXPECT_TRUE(objects[0].contains("actions"));
  EXPECT_EQ(objects[1]["error"]["code"], 422) << up.body;
  EXPECT_EQ(objects[2]["error"]["code"], 422) << up.body;
  for (size_t i = 1; i < 3; ++i) EXPECT_FALSE(objects[i].contains("actions")) << up.body;
  // More than one PUT of the store takes: one PUT to this server.
  EXPECT_TRUE(objects[3]["actions"]["upload"].value("href", "").starts_with(baseUrl() + "/api/lfs/objects/"))
      << up.body;
  EXPECT_FALSE(objects[3]["actions"].contains("verify")) << up.body;

  auto down = lfsBatch("acme/demo", "download", {{missing, 14}, {"NOT-A-SHA", 1}, {good.oid(), -3}});
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_TRUE(down.header("Content-Type").starts_with(kGitLfsJSON));
  auto d = down.json()["objects"];
  EXPECT_EQ(d[0]["error"]["code"], 404) << down.body;
  EXPECT_EQ(d[1]["error"]["code"], 422) << down.body;
  EXPECT_EQ(d[2]["error"]["code"], 422) << down.body;
  // The Hub's clients keep their whole-batch refusal.
  EXPECT_EQ(batch("acme/demo", {Content{"x", "x"}}).status, 201);
  auto hub = callJSON("POST", "/acme/demo.git/info/lfs/objects/batch",
                      {{"operation", "upload"}, {"transfers", {"basic", "multipart"}},
                       {"objects", {{{"oid", "nope"}, {"size", 1}}}}});
  EXPECT_EQ(hub.status, 400) << hub.body;
}

TEST_F(GitLfs, WhatArrivedWrongIsNeverHeld) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  ASSERT_EQ(createRepo("acme/other").status, 200);
  const Content f{"a.bin", "the right bytes"};
  auto objectFor = [&](const std::string& id) {
    auto b = lfsBatch(id, "upload", {f});
    EXPECT_EQ(b.status, 200) << b.body;
    return objectOf(b, f.oid());
  };

  // The same length, other bytes: the store checks them against the
  // signed sha256 and takes none of it.
  auto o = objectFor("acme/demo");
  EXPECT_EQ(o["actions"]["upload"]["header"].value("x-amz-content-sha256", ""), f.oid());
  std::string wrong = f.bytes;
  wrong[0] ^= 1;
  EXPECT_EQ(putTo(o["actions"]["upload"], wrong).status, 400);
  nlohmann::json withoutHash = o["actions"]["upload"];
  withoutHash["header"] = nlohmann::json::object();
  EXPECT_EQ(putTo(withoutHash, wrong).status, 403);
  EXPECT_EQ(verify(o).status, 404);
  EXPECT_TRUE(incoming("acme/demo").empty());
  // Bytes that reached the incoming key anyway (a store that does not
  // check payload hashes): refused by the verify, removed, not held.
  const std::string check0 = o["actions"]["verify"]["href"];
  std::string key0 = base::split(check0.substr(check0.find("key=") + 4), '&')[0];
  for (size_t at = key0.find("%2F"); at != std::string::npos; at = key0.find("%2F")) key0.replace(at, 3, "/");
  putObject(key0.substr(key0.find("/incoming/") + 1), wrong);
  ASSERT_EQ(incoming("acme/demo").size(), 1u);
  EXPECT_EQ(verify(o).status, 400);
  EXPECT_FALSE(holds("acme/demo", f));
  EXPECT_TRUE(incoming("acme/demo").empty());

  // Another length than the signed one: the store takes none of it.
  o = objectFor("acme/demo");
  EXPECT_EQ(putTo(o["actions"]["upload"], f.bytes + "!").status, 403);
  EXPECT_EQ(putTo(o["actions"]["upload"], f.bytes.substr(1)).status, 403);
  EXPECT_EQ(verify(o).status, 404);

  // Another repository's incoming key through this link: the signature
  // covers the key.
  const std::string put = o["actions"]["upload"]["href"];
  const std::string ownPart = "/incoming/models/acme/demo/";
  ASSERT_NE(put.find(ownPart), std::string::npos) << put;
  std::string elsewhere = put;
  elsewhere.replace(put.find(ownPart), ownPart.size(), "/incoming/models/acme/other/");
  nlohmann::json forged = o["actions"]["upload"];
  forged["href"] = elsewhere;
  EXPECT_EQ(putTo(forged, f.bytes).status, 403);
  EXPECT_TRUE(incoming("acme/other").empty());

  // The verify link turned to another repository, or to another object:
  // its signature fails.
  const std::string check = o["actions"]["verify"]["href"];
  std::string otherRepo = check;
  otherRepo.replace(otherRepo.find("/acme/demo/"), 11, "/acme/other/");
  EXPECT_EQ(verifyAt(otherRepo, f.oid(), f.size()).status, 401);
  // Git LFS's body naming another object than the link.
  EXPECT_EQ(verifyAt(check, base::sha256Hex("other"), f.size()).status, 400);
  EXPECT_EQ(verifyAt(check, f.oid(), f.size() + 1).status, 400);

  // With a token instead of a link, the key must be an upload of this
  // object to this repository.
  ASSERT_EQ(putTo(o["actions"]["upload"], f.bytes).status, 200);
  const std::string key = base::split(check.substr(check.find("key=") + 4), '&')[0];
  base::Headers bearer;
  bearer.set("Authorization", "Bearer " + token());
  bearer.set("Content-Type", std::string(kGitLfsJSON));
  const std::string body = nlohmann::json{{"oid", f.oid()}, {"size", f.size()}}.dump();
  EXPECT_EQ(send("POST", baseUrl() + "/api/lfs/verify/models/acme/other/" + f.oid() + "?size=15&key=" + key, body,
                 bearer)
                .status,
            400);
  EXPECT_FALSE(holds("acme/other", f));
  const std::string otherOid = base::sha256Hex("x");
  EXPECT_EQ(send("POST", baseUrl() + "/api/lfs/verify/models/acme/demo/" + otherOid + "?size=15&key=" + key,
                 nlohmann::json{{"oid", otherOid}, {"size", 15}}.dump(), bearer)
                .status,
            400);
  // ... and a read token verifies nothing.
  base::Headers reader;
  reader.set("Authorization", "Bearer " + namedToken("reader", "read"));
  EXPECT_EQ(send("POST", baseUrl() + "/api/lfs/verify/models/acme/demo/" + f.oid() + "?size=15&key=" + key, body,
                 reader)
                .status,
            403);
  EXPECT_FALSE(holds("acme/demo", f));
  // The link itself still works.
  EXPECT_EQ(verify(o).status, 200);
  EXPECT_TRUE(holds("acme/demo", f));
  EXPECT_FALSE(holds("acme/other", f));
}

TEST_F(GitLfs, ReadTokensAndQuotasRefuseUploads) {
  startServer();
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content f{"a.bin", std::string(4096, 'q')};
  const std::string reader = namedToken("reader", "read");
  auto refused = lfsBatch("acme/demo", "upload", {{f.oid(), f.size()}}, "Basic " + base::base64Encode("x:" + reader));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_TRUE(incoming("acme/demo").empty());
  // The reader still downloads.
  EXPECT_EQ(lfsBatch("acme/demo", "download", {{f.oid(), f.size()}}, "Basic " + base::base64Encode("x:" + reader))
                .status,
            200);

  // Beyond the owner's quota: refused at the batch...
  ASSERT_EQ(setQuota("acme", 1000).status, 200);
  auto over = lfsBatch("acme/demo", "upload", {f});
  EXPECT_EQ(over.status, 403);
  // In the form Git LFS shows its user.
  EXPECT_TRUE(over.header("Content-Type").starts_with(kGitLfsJSON));
  EXPECT_NE(over.json().value("message", "").find("quota"), std::string::npos) << over.body;
  // ... and at the verify, for an upload the batch let in before the limit
  // came down: removed, nothing held.
  ASSERT_EQ(setQuota("acme", 1LL << 40).status, 200);
  auto b = lfsBatch("acme/demo", "upload", {f});
  ASSERT_EQ(b.status, 200) << b.body;
  auto o = objectOf(b, f.oid());
  ASSERT_EQ(putTo(o["actions"]["upload"], f.bytes).status, 200);
  ASSERT_EQ(setQuota("acme", 1000).status, 200);
  EXPECT_EQ(verify(o).status, 403);
  EXPECT_FALSE(holds("acme/demo", f));
  EXPECT_TRUE(incoming("acme/demo").empty());
}

// Objects beyond one store PUT (the limit lowered here) are one PUT to this
// server, streamed into the store in parts and hashed on the way: what is
// not the content is never held, and Git LFS pushes them unchanged.
TEST_F(GitLfs, BeyondOneStorePutUploadsStreamThroughTheServer) {
  startServer({{"TESSARY_LFS_SINGLE_PUT_BYTES", "1048576"}});
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const Content big{"big.bin", base::randomBytes((20 << 20) + 11)};
  const Content small{"small.bin", "below the limit"};
  auto b = lfsBatch("acme/demo", "upload", {big, small});
  ASSERT_EQ(b.status, 200) << b.body;
  auto o = objectOf(b, big.oid());
  const nlohmann::json action = o["actions"]["upload"];
  EXPECT_TRUE(action.value("href", "").starts_with(baseUrl() + "/api/lfs/objects/models/acme/demo/" + big.oid()))
      << b.body;
  EXPECT_FALSE(o["actions"].contains("verify"));
  EXPECT_FALSE(objectOf(b, small.oid())["actions"]["upload"].value("href", "").starts_with(baseUrl()));

  // Other bytes of the same length: refused after they streamed, removed.
  std::string wrong = big.bytes;
  wrong[wrong.size() / 2] ^= 1;
  EXPECT_EQ(putTo(action, wrong).status, 400);
  EXPECT_FALSE(holds("acme/demo", big));
  EXPECT_TRUE(incoming("acme/demo").empty());
  // Another length than the signed one is refused before anything is read.
  EXPECT_EQ(putTo(action, big.bytes + "x").status, 413);
  EXPECT_EQ(putTo(action, big.bytes.substr(1)).status, 400);
  // The owner's quota holds here too.
  ASSERT_EQ(setQuota("acme", 1000).status, 200);
  EXPECT_EQ(putTo(action, big.bytes).status, 403);
  ASSERT_EQ(setQuota("acme", 1LL << 40).status, 200);
  EXPECT_FALSE(holds("acme/demo", big));

  auto put = putTo(action, big.bytes);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(holds("acme/demo", big));
  EXPECT_TRUE(incoming("acme/demo").empty());

  if (std::system("git lfs version >/dev/null 2>&1") != 0) return;
  gittest::GitRepo a;
  a.run("lfs install --local");
  a.run("config lfs.locksverify false");
  a.run("remote add origin " + gittest::shellQuote(baseUrl() + "/acme/demo.git"));
  a.write(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const Content pushed{"p.bin", base::randomBytes(3 << 20)};
  a.write(pushed.path, pushed.bytes);
  a.run("add .gitattributes p.bin");
  a.run("commit -q -m p");
  a.run("-c credential.helper=" +
        gittest::shellQuote("!f() { echo username=git; echo password=" + token() + "; }; f") +
        " lfs push --object-id origin " + pushed.oid());
  EXPECT_TRUE(holds("acme/demo", pushed));
}

// Debian's git-lfs itself: `git lfs push --object-id` uploads through the
// batch (after the 401 challenge, with the token from git's credential
// helper), and `git lfs pull` in a copy without the content downloads it,
// without credentials from a public repository when anonymous reads are on.
TEST_F(GitLfs, DebiansGitLfsPushesAndPulls) {
  if (std::system("git lfs version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git-lfs not installed";
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  ASSERT_EQ(createRepo("acme/demo").status, 200);
  const std::string remote = baseUrl() + "/acme/demo.git";
  auto helper = [](const std::string& password) {
    return gittest::shellQuote("!f() { echo username=git; echo password=" + password + "; }; f");
  };

  gittest::GitRepo a;
  a.run("lfs install --local");
  a.run("config lfs.locksverify false");
  a.run("remote add origin " + remote);
  a.write(".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n");
  const Content weights{"w.bin", base::randomBytes((17 << 20) + 3)};
  const Content notes{"n.bin", "a small LFS file\n"};
  a.write(weights.path, weights.bytes);
  a.write(notes.path, notes.bytes);
  a.run("add .gitattributes w.bin n.bin");
  a.run("commit -q -m weights");
  EXPECT_NE(a.run("show HEAD:w.bin").find("oid sha256:" + weights.oid()), std::string::npos);

  // Nobody (no credentials to give after the challenge) and a read token
  // cannot push; nothing is held.
  bool ok = true;
  a.run("-c credential.helper= -c core.askPass=false lfs push --object-id origin " + weights.oid(), {}, true, &ok);
  EXPECT_FALSE(ok);
  const std::string reader = namedToken("reader", "read");
  a.run("-c credential.helper=" + helper(reader) + " lfs push --object-id origin " + weights.oid(), {}, true, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(holds("acme/demo", weights));

  a.run("-c credential.helper=" + helper(token()) + " lfs push --object-id origin " + weights.oid() + " " +
        notes.oid());
  EXPECT_TRUE(holds("acme/demo", weights));
  EXPECT_TRUE(holds("acme/demo", notes));
  EXPECT_TRUE(incoming("acme/demo").empty());
  // Again: held, nothing to send.
  a.run("-c credential.helper=" + helper(token()) + " lfs push --object-id origin " + weights.oid());

  // A copy of the history without the content fetches it from the server.
  gittest::GitRepo b;
  b.run("pull -q " + gittest::shellQuote(a.dir().string()) + " main");
  EXPECT_NE(gittest::readFile(b.dir() / "w.bin").find("oid sha256:"), std::string::npos);
  b.run("lfs install --local");
  b.run("config lfs.locksverify false");
  b.run("remote add origin " + remote);
  b.run("-c credential.helper= -c core.askPass=false lfs pull origin main");
  EXPECT_EQ(base::sha256Hex(gittest::readFile(b.dir() / "w.bin")), weights.oid());
  EXPECT_EQ(base::sha256Hex(gittest::readFile(b.dir() / "n.bin")), notes.oid());
}

}  // namespace

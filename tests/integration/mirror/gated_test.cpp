// Gated and private upstream repositories: mirrored with the server's own
// upstream token, refused upstream without it, and read here only by the
// callers TESSARY_MIRROR_GATED names. The upstream token never reaches a
// client, a log line or a host the upstream redirects to; a client's token
// never goes upstream.
#include <fstream>

#include "integration/mirror/fixture.h"
#include "reply/reply.h"

namespace {

using namespace mirrortest;

constexpr const char* kUpstreamToken = "hf_upstream_secret_0123456789";

class GatedTest : public MirrorServerTest {
 protected:
  void addGated() {
    hub().addModel("acme/gated").setGated().lfsFile("w.bin", 2 * kMiB, 3).file("config.json", R"({"a":1})");
    hub().addModel("acme/private").setPrivate().file("config.json", R"({"p":1})");
    hub().addModel("acme/open").file("config.json", R"({"o":1})");
    hub().setToken(kUpstreamToken);
  }
};

TEST_F(GatedTest, WithoutTheUpstreamTokenAGatedFileIsAGatedRepoAnswer) {
  addGated();
  startServer();
  Answer a = call("GET", "/acme/gated/resolve/main/w.bin");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.header("X-Error-Code"), "GatedRepo");
  EXPECT_FALSE(a.headers.has("Location"));
  // A private upstream repository stays unknown.
  EXPECT_EQ(call("GET", "/acme/private/resolve/main/config.json").status, 404);
  for (const auto& auth : authorizations("hub")) EXPECT_EQ(auth, "") << "no token of the client goes upstream";
}

TEST_F(GatedTest, WithTheUpstreamTokenGatedAndPrivateRepositoriesAreMirrored) {
  addGated();
  const std::string file = workDir_.string() + "/upstream-token";
  std::ofstream(file) << kUpstreamToken << "\n";
  const std::map<std::string, std::string> settings[] = {{{"TESSARY_UPSTREAM_TOKEN", kUpstreamToken}},
                                                         {{"TESSARY_UPSTREAM_TOKEN_FILE", file}}};
  int round = 0;
  for (const auto& env : settings) {
    SCOPED_TRACE(env.begin()->first);
    // Each round copies under a commit of its own.
    if (round++ > 0) {
      hub().repo("models", "acme/gated")->commit();
      hub().repo("models", "acme/private")->commit();
    }
    hub().reset();
    startServer(env);
    const std::string commit = hub().repo("models", "acme/gated")->sha();
    Answer a = call("GET", "/acme/gated/resolve/main/w.bin");
    ASSERT_EQ(a.status, 302) << a.body << server().output();
    EXPECT_EQ(a.header("X-Repo-Commit"), commit);
    EXPECT_TRUE(copied(fileKey("acme/gated", "w.bin"))) << server().output();
    EXPECT_EQ(storedSha256(fileKey("acme/gated", "w.bin")), testsupport::generatedSha256Hex(2 * kMiB, 3));
    // Once copied, from the store.
    Answer again = call("GET", "/acme/gated/resolve/main/w.bin");
    EXPECT_TRUE(again.header("Location").starts_with(storeURL())) << again.header("Location");
    Answer p = call("GET", "/acme/private/resolve/main/config.json");
    EXPECT_EQ(p.status, 302) << p.body;
    EXPECT_TRUE(copied(fileKey("acme/private", "config.json")));
    EXPECT_EQ(getObject(fileKey("acme/private", "config.json")), R"({"p":1})");

    // The hub got the server's token on every call, the CDN (another host)
    // none, and no call carried the client's.
    auto hubAuth = authorizations("hub");
    ASSERT_FALSE(hubAuth.empty());
    for (const auto& auth : hubAuth) EXPECT_EQ(auth, std::string("Bearer ") + kUpstreamToken);
    for (const auto& auth : authorizations("cdn")) EXPECT_EQ(auth, "");
    for (const auto& r : hub().requests())
      for (const auto& [name, value] : r.headers.entries())
        EXPECT_EQ(value.find(token()), std::string::npos) << name << " carried the client's token upstream";
    // Never in an answer or the log.
    for (const Answer& x : {a, again, p}) {
      EXPECT_EQ(x.body.find(kUpstreamToken), std::string::npos);
      for (const auto& [name, value] : x.headers.entries()) EXPECT_EQ(value.find(kUpstreamToken), std::string::npos);
    }
    EXPECT_EQ(server().output().find(kUpstreamToken), std::string::npos) << "the upstream token was logged";
  }
}

// Who may read a gated or private mirrored repository here is the
// operator's choice; public mirrored repositories stay readable to all
// that may read public ones.
TEST_F(GatedTest, LocalReadRuleByCaller) {
  addGated();
  struct Case {
    const char* rule;  // TESSARY_MIRROR_GATED; nullptr: unset
    bool anonymous, alice, bob;
  } cases[] = {
      {nullptr, false, true, true},
      {"tokens", false, true, true},
      {"alice", false, true, false},
      {"role:write", false, false, true},
      {"none", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule ? c.rule : "(unset)");
    std::map<std::string, std::string> env = {{"TESSARY_UPSTREAM_TOKEN", kUpstreamToken},
                                              {"TESSARY_ANONYMOUS_READ", "public"}};
    if (c.rule) env["TESSARY_MIRROR_GATED"] = c.rule;
    startServer(env);
    const std::string alice = named("alice", "read");
    const std::string bob = named("bob", "write");
    const std::pair<std::string, bool> callers[] = {{"", c.anonymous}, {alice, c.alice}, {bob, c.bob}};
    for (const auto& [tok, may] : callers) {
      SCOPED_TRACE(tok.empty() ? "anonymous" : tok == alice ? "alice" : "bob");
      // Files, and what describes them: every read route.
      const std::pair<const char*, int> reads[] = {{"/acme/gated/resolve/main/config.json", 302},
                                                   {"/acme/private/resolve/main/config.json", 302},
                                                   {"/acme/gated/raw/main/config.json", 302},
                                                   {"/api/models/acme/private", 200},
                                                   {"/api/models/acme/private/revision/main", 200},
                                                   {"/api/models/acme/private/tree/main", 200},
                                                   {"/api/models/acme/gated/refs", 200}};
      for (const auto& [path, okStatus] : reads) {
        SCOPED_TRACE(path);
        Answer a = as(tok, "GET", path);
        if (may) {
          EXPECT_EQ(a.status, okStatus) << a.body;
        } else {
          EXPECT_EQ(a.status, tok.empty() ? 401 : 403) << a.body;
          EXPECT_EQ(a.header("X-Error-Code"), "GatedRepo");
          EXPECT_FALSE(a.headers.has("Location"));
        }
      }
      EXPECT_EQ(as(tok, "GET", "/acme/open/resolve/main/config.json").status, 302) << "a public repository";
      // The list names a repository the upstream keeps private only to
      // callers the rule admits (its description is stored once a caller
      // the rule admits read it).
      Answer listed = as(tok, "GET", "/api/models?search=acme");
      EXPECT_EQ(listed.status, 200) << listed.body;
      if (!may) {
        EXPECT_EQ(listed.body.find("acme/private"), std::string::npos) << listed.body;
      }
    }
    auto del = [&](const std::string& name) {
      (void)callAt(*server_, "DELETE", "/admin/tokens/" + name, "", adminHeaders(), false);
    };
    del("alice");
    del("bob");
  }
}

// What the upstream said of a repository is kept: while it cannot be
// reached, after a restart, a gated repository stays gated here.
TEST_F(GatedTest, TheRuleHoldsWhileTheUpstreamIsDown) {
  addGated();
  const std::map<std::string, std::string> env = {{"TESSARY_UPSTREAM_TOKEN", kUpstreamToken},
                                                  {"TESSARY_ANONYMOUS_READ", "public"},
                                                  {"TESSARY_CACHE_TTL", "0"}};
  startServer(env);
  ASSERT_EQ(call("GET", "/acme/gated/resolve/main/config.json").status, 302);
  ASSERT_EQ(call("GET", "/acme/open/resolve/main/config.json").status, 302);
  ASSERT_TRUE(copied(fileKey("acme/gated", "config.json")));
  ASSERT_TRUE(copied(fileKey("acme/open", "config.json")));
  EXPECT_EQ(getObject("metadata/models/acme/gated/.mirror-access"), "gated");
  ASSERT_TRUE(hub().setUnreachable(true));
  startServer(env);
  EXPECT_EQ(as("", "GET", "/acme/gated/resolve/main/config.json").status, 401);
  EXPECT_EQ(as("", "GET", "/acme/open/resolve/main/config.json").status, 302);
  Answer a = call("GET", "/acme/gated/resolve/main/config.json");
  EXPECT_EQ(a.status, 302);
  EXPECT_TRUE(a.header("Location").starts_with(storeURL())) << a.header("Location");
}

}  // namespace

// Who may, as git and Git LFS ask: the token as the password of HTTP Basic
// (any user name) beside the bearer form, and the Basic challenge on a 401
// of the routes git and Git LFS call, which is what makes git send its
// credentials at all. A private repository answers them as a missing one.
#include "base/crypto.h"
#include "base/strings.h"
#include "fixture.h"

namespace {

using accesstest::Answer;

class GitAuth : public accesstest::AccessTest {
 protected:
  static std::string renamed(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }
  static std::string basic(const std::string& userPass) { return "Basic " + base::base64Encode(userPass); }

  // One request with the Authorization value given verbatim ("" for none)
  // and the media types Git LFS sends.
  Answer withAuthorization(const std::string& authorization, const std::string& method, const std::string& path,
                           const std::string& body = "") {
    base::Headers h;
    if (!authorization.empty()) h.set("Authorization", authorization);
    h.set("Accept", "application/vnd.git-lfs+json");
    if (!body.empty()) h.set("Content-Type", "application/vnd.git-lfs+json; charset=utf-8");
    return callAt(*server_, method, path, body, std::move(h), false);
  }

  static std::string batchBody(const std::string& operation) {
    const std::string bytes = "hello";
    return nlohmann::json{{"operation", operation},
                          {"objects", {{{"oid", base::sha256Hex(bytes)}, {"size", bytes.size()}}}},
                          {"transfers", {"lfs-standalone-file", "basic", "ssh"}},
                          {"ref", {{"name", "refs/heads/main"}}},
                          {"hash_algo", "sha256"}}
        .dump();
  }
  static std::string batchPath(const std::string& id) { return "/" + id + ".git/info/lfs/objects/batch"; }

  static void expectChallenge(const Answer& a, bool want, const std::string& what) {
    if (!want) {
      EXPECT_EQ(a.header("WWW-Authenticate"), "") << what;
      return;
    }
    EXPECT_TRUE(a.header("WWW-Authenticate").starts_with("Basic realm=")) << what << ": " << a.header("WWW-Authenticate");
    EXPECT_TRUE(a.header("LFS-Authenticate").starts_with("Basic realm=")) << what;
  }
};

TEST_F(GitAuth, BasicBesideBearerAndTheChallengeOnGitRoutes) {
  startServer();
  makeRepo("acme/open", false);
  const std::string reader = named("reader", "read");
  const std::string oid = base::sha256Hex("hello");

  struct Case {
    const char* name;
    std::string authorization;
    std::string method;
    std::string path;
    std::string body;
    int status;
    bool challenge;
  } const cases[] = {
      {"the batch without credentials", "", "POST", batchPath("acme/open"), batchBody("download"), 401, true},
      {"the batch, Basic with any user name", basic("git:" + token()), "POST", batchPath("acme/open"),
       batchBody("download"), 200, false},
      {"the batch, Basic with the Hub's token prefix", basic("someone:hf_" + token()), "POST",
       batchPath("acme/open"), batchBody("download"), 200, false},
      {"the batch, Basic with an empty user name", basic(":" + token()), "POST", batchPath("acme/open"),
       batchBody("download"), 200, false},
      {"the batch, Bearer", "Bearer " + token(), "POST", batchPath("acme/open"), batchBody("download"), 200, false},
      {"the batch, Basic scheme in other letters", "bAsIc " + base::base64Encode("git:" + token()), "POST",
       batchPath("acme/open"), batchBody("download"), 200, false},
      {"the batch, Basic of a wrong token", basic("git:" + token() + "x"), "POST", batchPath("acme/open"),
       batchBody("download"), 401, true},
      {"the batch, Basic that is not base64", "Basic %%%not-base64%%%", "POST", batchPath("acme/open"),
       batchBody("download"), 401, true},
      {"the batch, Basic without a colon", "Basic " + base::base64Encode(token()), "POST", batchPath("acme/open"),
       batchBody("download"), 401, true},
      {"the batch, Basic with an empty password", basic(token() + ":"), "POST", batchPath("acme/open"),
       batchBody("download"), 401, true},
      {"the batch, Basic with a line break in the password", basic("git:" + token() + "\r\nX: y"), "POST",
       batchPath("acme/open"), batchBody("download"), 401, true},
      {"the batch, the token as the whole Basic value", "Basic " + token(), "POST", batchPath("acme/open"),
       batchBody("download"), 401, true},
      {"an upload batch of a read token in Basic", basic("git:" + reader), "POST", batchPath("acme/open"),
       batchBody("upload"), 403, false},
      {"an upload batch without credentials", "", "POST", batchPath("acme/open"), batchBody("upload"), 401, true},
      {"a dataset's batch without credentials", "", "POST", batchPath("datasets/acme/open"),
       batchBody("download"), 401, true},
      {"the verify route without link or token", "", "POST",
       "/api/lfs/verify/models/acme/open/" + oid + "?size=5&key=x", R"({"oid":")" + oid + R"(","size":5})", 401,
       true},
      {"the upload route without link or token", "", "PUT", "/api/lfs/objects/models/acme/open/" + oid + "?size=5",
       "hello", 401, true},
      {"the completion route without link or token", "", "POST", "/api/complete_multipart?key=x", "{}", 401, true},
      // Basic is a token wherever one is read; the challenge is only git's.
      {"an API read, Basic", basic("git:" + token()), "GET", "/api/models/acme/open", "", 200, false},
      {"whoami, Basic", basic("git:" + token()), "GET", "/api/whoami-v2", "", 200, false},
      {"an API read without credentials", "", "GET", "/api/models/acme/open", "", 401, false},
      {"an API read, malformed Basic", "Basic !!", "GET", "/api/models/acme/open", "", 401, false},
  };
  for (const auto& c : cases) {
    auto a = withAuthorization(c.authorization, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    expectChallenge(a, c.challenge, c.name);
  }
  // No credential reaches the log, whichever form it came in.
  const std::string log = server().output();
  EXPECT_EQ(log.find(token()), std::string::npos);
  EXPECT_EQ(log.find(base::base64Encode("git:" + token())), std::string::npos);
}

// A private repository answers git's clients as a missing one: 401 with the
// challenge to a caller without credentials (so git asks for them), 404 to
// one whose token may not read it; the Git LFS batch alike.
TEST_F(GitAuth, APrivateRepositoryAnswersAsAMissingOne) {
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("acme/open", false);
  makeRepo("acme/secret", true);
  const std::string outsider = named("outsider", "write", {"rival"});

  // Anonymous reads of the public repository pass; its uploads do not.
  auto open = withAuthorization("", "POST", batchPath("acme/open"), batchBody("download"));
  EXPECT_EQ(open.status, 200) << open.body;
  auto upload = withAuthorization("", "POST", batchPath("acme/open"), batchBody("upload"));
  EXPECT_EQ(upload.status, 401) << upload.body;
  expectChallenge(upload, true, "anonymous upload");

  struct Caller {
    const char* name;
    std::string authorization;
    int status;
  } const callers[] = {
      {"nobody", "", 401},
      {"an outsider in Basic", basic("git:" + outsider), 404},
      {"an outsider in Bearer", "Bearer " + outsider, 404},
  };
  for (const auto& c : callers)
    for (const std::string operation : {"download", "upload"}) {
      auto missing = withAuthorization(c.authorization, "POST", batchPath("acme/absent"), batchBody(operation));
      auto hidden = withAuthorization(c.authorization, "POST", batchPath("acme/secret"), batchBody(operation));
      const std::string what = std::string(c.name) + ", " + operation;
      EXPECT_EQ(missing.status, c.status) << what << ": " << missing.body;
      EXPECT_EQ(hidden.status, missing.status) << what << ": " << hidden.body;
      EXPECT_EQ(hidden.header("X-Error-Code"), missing.header("X-Error-Code")) << what;
      EXPECT_EQ(renamed(hidden.body, "secret", "absent"), missing.body) << what;
      expectChallenge(hidden, c.status == 401, what);
      expectChallenge(missing, c.status == 401, what);
    }
  // The owner's token reads it, in either form.
  EXPECT_EQ(withAuthorization(basic("x:" + token()), "POST", batchPath("acme/secret"), batchBody("download")).status,
            200);
}

}  // namespace

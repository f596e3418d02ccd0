#include "env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "support/loopback_server.h"

using testsupport::LoopbackRequest;
using testsupport::LoopbackResponse;
using testsupport::LoopbackServer;

namespace {

// Sets variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }
  void remember(const std::string& k) {
    for (const auto& s : saved_)
      if (s.first == k) return;
    const char* v = std::getenv(k.c_str());
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string tempFile(const std::string& content) {
  auto dir = std::filesystem::temp_directory_path();
  std::string path = (dir / ("tessary-env-" + std::to_string(::getpid()) + "-" + base::uuidV4())).string();
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::optional<std::string> getenvOpt(const std::string& k) {
  const char* v = std::getenv(k.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A remote value server: checks the bearer token against the password it
// expects and answers the value of the requested key.
struct ValueServer {
  struct Seen {
    std::string target;
    std::string issuer;
    std::string subject;
    long long exp = 0;
    bool signatureOk = false;
  };
  std::string password;
  std::map<std::string, std::string> values;
  std::mutex mu;
  Seen last;
  LoopbackServer server{[this](const LoopbackRequest& r) { return answer(r); }};

  LoopbackResponse answer(const LoopbackRequest& r) {
    Seen seen;
    seen.target = r.target;
    std::string auth = r.headers.get("Authorization");
    auto parts = base::split(auth.substr(std::min<size_t>(auth.size(), 7)), '.');
    std::string headerJson, claimsJson, sig;
    if (base::startsWith(auth, "Bearer ") && parts.size() == 3 && base::base64UrlDecode(parts[0], headerJson) &&
        base::base64UrlDecode(parts[1], claimsJson) && base::base64UrlDecode(parts[2], sig)) {
      auto header = nlohmann::json::parse(headerJson, nullptr, false);
      auto claims = nlohmann::json::parse(claimsJson, nullptr, false);
      std::lock_guard lk(mu);
      seen.signatureOk = header.value("alg", "") == "HS512" && header.value("kid", "") == "velmo" &&
                         sig == base::hmacSha512(password, parts[0] + "." + parts[1]);
      seen.issuer = claims.value("iss", "");
      seen.subject = claims.value("sub", "");
      seen.exp = claims.value("exp", 0LL);
    }
    std::lock_guard lk(mu);
    last = seen;
    if (!seen.signatureOk) return LoopbackResponse::Text(401, "unauthorized");
    std::string key = r.query().substr(r.query().find('=') + 1);
    auto it = values.find(key);
    if (it == values.end()) return LoopbackResponse::Text(404, "no such key");
    return LoopbackResponse::Text(200, it->second);
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

}  // namespace

TEST(DotEnvTest, LoadsFileWithoutOverwriting) {
  ScopedEnv env;
  const std::vector<std::string> keys = {"TDE_PLAIN", "TDE_EXPORTED", "TDE_SPACED", "TDE_SINGLE", "TDE_DOUBLE",
                                         "TDE_COMMENT", "TDE_HASH", "TDE_EMPTY", "TDE_KEPT", "TDE_REF",
                                         "TDE_COLON", "TDE_MULTI", "TDE_TWICE", "TDE_LITERAL_DOLLAR"};
  for (const auto& k : keys) env.unset(k);
  env.set("TDE_KEPT", "from environment");
  std::string path = tempFile(
      "# a comment line\n"
      "TDE_PLAIN=plain\n"
      "\n"
      "export TDE_EXPORTED=yes\n"
      "  TDE_SPACED =   padded value   \n"
      "TDE_SINGLE='single $TDE_PLAIN \\n kept'\n"
      "TDE_DOUBLE=\"double \\\"quoted\\\"\\tand\\nnew line\" # trailing comment\n"
      "TDE_COMMENT=value # comment\n"
      "TDE_HASH=value#not-a-comment\n"
      "TDE_EMPTY=\n"
      "TDE_KEPT=from file\n"
      "TDE_REF=${TDE_PLAIN}-$TDE_EXPORTED\n"
      "TDE_COLON: colon form\n"
      "TDE_MULTI=\"line one\n"
      "line two\"\n"
      "TDE_TWICE=first\r\n"
      "TDE_TWICE=second\r\n"
      "TDE_LITERAL_DOLLAR=\"cost \\$5\"\n");
  ASSERT_FALSE(env::LoadDotEnv(path)) << env::LoadDotEnv(path).text();
  std::filesystem::remove(path);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"TDE_PLAIN", "plain"},
      {"TDE_EXPORTED", "yes"},
      {"TDE_SPACED", "padded value"},
      {"TDE_SINGLE", "single $TDE_PLAIN \\n kept"},
      {"TDE_DOUBLE", "double \"quoted\"\tand\nnew line"},
      {"TDE_COMMENT", "value"},
      {"TDE_HASH", "value#not-a-comment"},
      {"TDE_EMPTY", ""},
      {"TDE_KEPT", "from environment"},
      {"TDE_REF", "plain-yes"},
      {"TDE_COLON", "colon form"},
      {"TDE_MULTI", "line one\nline two"},
      {"TDE_TWICE", "second"},
      {"TDE_LITERAL_DOLLAR", "cost $5"},
  };
  for (const auto& [k, v] : want) {
    SCOPED_TRACE(k);
    auto got = getenvOpt(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
  }
}

TEST(DotEnvTest, Errors) {
  ScopedEnv env;
  env.unset("TDE_BEFORE_BAD");
  auto missing = env::LoadDotEnv("/nonexistent/dir/.env");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.text(), "open /nonexistent/dir/.env: no such file or directory");

  // A malformed file sets nothing, not even its good lines.
  for (const std::string content : {"TDE_BEFORE_BAD=1\nthis line has no separator\n", "TDE_BEFORE_BAD=\"open quote\n"}) {
    std::string path = tempFile(content);
    auto err = env::LoadDotEnv(path);
    std::filesystem::remove(path);
    EXPECT_TRUE(err) << content;
    EXPECT_FALSE(getenvOpt("TDE_BEFORE_BAD").has_value());
  }
}

TEST(EnvLookupTest, PlainValuesAndGetTrimming) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::string def;
    std::string wantGet;
  };
  const std::vector<Case> cases = {
      {"  padded\t", "d", "padded"},
      {std::nullopt, "  default ", "default"},
      {"", " default", "default"},
      {"   ", "default", ""},  // a non-empty value wins even when blank
      {" env://not-remote", "d", "env://not-remote"},  // remote only when the raw value starts with env://
      {"ENV://127.0.0.1:1/x", "d", "ENV://127.0.0.1:1/x"},
      // Values that merely begin with the letters env are themselves.
      {"envelope", "d", "envelope"},
      {"env-x://u:p@127.0.0.1:1/v", "d", "env-x://u:p@127.0.0.1:1/v"},
      {"env:opaque", "d", "env:opaque"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) env.set("TEL_PLAIN", *c.value);
    else env.unset("TEL_PLAIN");
    auto r = env::LookupEnv("TEL_PLAIN");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value, c.value.value_or(""));
    EXPECT_EQ(r.user, "");
    EXPECT_EQ(r.password, "");
    EXPECT_EQ(env::Get("TEL_PLAIN", c.def), c.wantGet);
  }
}

TEST(EnvLookupTest, FetchesRemoteValueWithSignedToken) {
  ScopedEnv env;
  ValueServer vs;
  vs.password = "s3cret";
  vs.values["TEL_REMOTE"] = "  remote-prefix \n";
  env.unset("_TEL_REMOTE");
  env.set("TEL_REMOTE", "env://alice:s3cret@" + vs.hostPort() + "/values");

  long long before = static_cast<long long>(std::time(nullptr));
  auto r = env::LookupEnv("TEL_REMOTE");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "  remote-prefix \n");
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.password, "s3cret");
  {
    std::lock_guard lk(vs.mu);
    EXPECT_TRUE(vs.last.signatureOk);
    EXPECT_EQ(vs.last.target, "/values?key=TEL_REMOTE");
    EXPECT_EQ(vs.last.issuer, "alice");
    EXPECT_EQ(vs.last.subject, "TEL_REMOTE");
    EXPECT_GE(vs.last.exp, before + 15 * 60);
    EXPECT_LE(vs.last.exp, before + 15 * 60 + 5);
  }
  // The fetched value is remembered for later failures.
  EXPECT_EQ(getenvOpt("_TEL_REMOTE").value_or("<unset>"), "  remote-prefix \n");
  EXPECT_EQ(env::Get("TEL_REMOTE", "default"), "remote-prefix");
}

TEST(EnvLookupTest, CredentialsSplit) {
  ScopedEnv env;
  ValueServer vs;
  vs.values["TEL_SPLIT"] = "v";
  struct Case {
    std::string url;  // after "env://"
    std::string user;
    std::string password;
    std::string target;
  };
  const std::string hp = vs.hostPort();
  const std::vector<Case> cases = {
      {"bob:pw@" + hp + "/v1/values ", "bob", "pw", "/v1/values?key=TEL_SPLIT"},
      {"bob:@" + hp, "bob", "", "?key=TEL_SPLIT"},
      {hp + "/open", "", "", "/open?key=TEL_SPLIT"},
      // The URL is written back with its user information encoded, and the
      // password is what stands between the first ":" and the next "@".
      {"carol:p%40ss@" + hp + "/v", "carol", "p%40ss", "/v?key=TEL_SPLIT"},
      {"dave:a:b@" + hp + "/v", "dave", "a%3Ab", "/v?key=TEL_SPLIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    env.unset("_TEL_SPLIT");
    env.set("TEL_SPLIT", "env://" + c.url);
    {
      std::lock_guard lk(vs.mu);
      vs.password = c.password;
      vs.last = {};
    }
    auto r = env::LookupEnv("TEL_SPLIT");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, "v");
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.password, c.password);
    std::lock_guard lk(vs.mu);
    EXPECT_TRUE(vs.last.signatureOk);
    EXPECT_EQ(vs.last.issuer, c.user);
    std::string target = vs.last.target;
    // The server sees "/?key=" for a base address without a path.
    if (c.target.starts_with("?")) EXPECT_TRUE(target == "/" + c.target || target == c.target) << target;
    else EXPECT_EQ(target, c.target);
  }
}

TEST(EnvLookupTest, FailuresFallBackToCacheOrDefault) {
  ScopedEnv env;
  ValueServer vs;
  vs.password = "right";
  int deadPort;
  {
    LoopbackServer gone([](const LoopbackRequest&) { return LoopbackResponse(); });
    deadPort = gone.port();
  }
  struct Case {
    std::string name;
    std::string value;
    bool invalidArguments;
  };
  const std::vector<Case> cases = {
      {"server down", "env://u:p@127.0.0.1:" + std::to_string(deadPort) + "/v", false},
      {"tls to a plain server", "env+tls://u:right@" + vs.hostPort() + "/v", false},
      {"refused token", "env://u:wrong@" + vs.hostPort() + "/v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TEL_FAIL", c.value);

    env.unset("_TEL_FAIL");
    auto r = env::LookupEnv("TEL_FAIL");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.is(env::ErrInvalidArguments()), c.invalidArguments) << r.err.text();
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(env::Get("TEL_FAIL", " fallback "), "fallback");
    // Neither the password nor a token shows in the error.
    EXPECT_EQ(r.err.text().find("right"), std::string::npos);
    EXPECT_EQ(r.err.text().find("Bearer"), std::string::npos);

    env.set("_TEL_FAIL", " cached ");
    auto cached = env::LookupEnv("TEL_FAIL");
    EXPECT_FALSE(cached.err);
    EXPECT_EQ(cached.value, " cached ");
    EXPECT_EQ(env::Get("TEL_FAIL", "fallback"), "cached");
  }
  EXPECT_EQ(env::ErrInvalidArguments().text(), "invalid arguments");
}

// Start-up settings fail loudly: a remote value that cannot be fetched and
// has no cached copy is an error naming the variable, never the default.
TEST(EnvLookupTest, StrictSettingsRefuseUnfetchableRemoteValues) {
  ScopedEnv env;
  int deadPort;
  {
    LoopbackServer gone([](const LoopbackRequest&) { return LoopbackResponse(); });
    deadPort = gone.port();
  }
  env.unset("_TEL_STRICT");
  env.set("TEL_STRICT", "env://u:secret@127.0.0.1:" + std::to_string(deadPort) + "/v");
  auto failed = env::GetStrict("TEL_STRICT", "fallback");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("TEL_STRICT: ")) << failed.error().text();
  EXPECT_EQ(failed.error().text().find("secret"), std::string::npos) << failed.error().text();
  EXPECT_EQ(env::Get("TEL_STRICT", "fallback"), "fallback");  // the lenient lookup as before

  env.set("_TEL_STRICT", "cached");
  EXPECT_EQ(env::GetStrict("TEL_STRICT", "fallback").value_or("<error>"), "cached");
  env.set("TEL_STRICT", " envelope ");
  EXPECT_EQ(env::GetStrict("TEL_STRICT", "fallback").value_or("<error>"), "envelope");
  env.unset("TEL_STRICT");
  EXPECT_EQ(env::GetStrict("TEL_STRICT", " fallback ").value_or("<error>"), "fallback");
}

TEST(EnvLookupTest, DurationAndNumberSettings) {
  using std::chrono::milliseconds;
  ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::optional<milliseconds> want;  // nullopt: invalid
  } cases[] = {
      {std::nullopt, milliseconds(7000)}, {"", milliseconds(7000)},      {"30", milliseconds(30000)},
      {"30s", milliseconds(30000)},       {"250ms", milliseconds(250)},  {"2m", milliseconds(120000)},
      {"1h", milliseconds(3600000)},      {"0", milliseconds(0)},        {" 5s ", milliseconds(5000)},
      {"-1", std::nullopt},               {"1.5s", std::nullopt},        {"10 s", std::nullopt},
      {"soon", std::nullopt},             {"5d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) env.set("TEL_DURATION", *c.value);
    else env.unset("TEL_DURATION");
    auto d = env::GetDuration("TEL_DURATION", milliseconds(7000));
    if (!c.want) {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().text().find("TEL_DURATION"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, *c.want);
  }
  env.set("TEL_NUMBER", "64");
  EXPECT_EQ(env::GetInt("TEL_NUMBER", 1, 1, 100).value_or(-1), 64);
  for (const char* bad : {"0", "101", "6x", "many"}) {
    env.set("TEL_NUMBER", bad);
    EXPECT_FALSE(env::GetInt("TEL_NUMBER", 1, 1, 100)) << bad;
  }
  env.unset("TEL_NUMBER");
  EXPECT_EQ(env::GetInt("TEL_NUMBER", 42, 1, 100).value_or(-1), 42);
}

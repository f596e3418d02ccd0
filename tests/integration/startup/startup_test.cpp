// Start-up of the real server binary against the real local store: messages,
// exit statuses, the .env file, the router's answers and the HTTPS listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "s3/client.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ServerProcess;
namespace fs = std::filesystem;

// Runs a shell command; returns its standard output and sets status.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Whether the shared bucket holds the object.
bool storeHolds(const std::string& key) {
  const auto env = testsupport::storeEnv();
  s3::Options opts;
  opts.accessKey = env.accessKey;
  opts.secretKey = env.secretKey;
  auto client = s3::New(env.host, &opts);
  if (!client) return false;
  return bool((*client)->StatObject(base::Context::Background(), env.bucket, key, {}));
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tessary-home-" + base::hexEncode(base::randomBytes(6)));
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Store settings plus a fresh prefix, a private HOME and no .env file.
  ProcessOptions options() const {
    ProcessOptions o;
    o.env = testsupport::storeVariables(testsupport::storeEnv());
    o.env["VELMO_PREFIX"] = "startup-" + base::hexEncode(base::randomBytes(6));
    o.env["VELMO_USE_SSL"] = "off";
    o.env["HOME"] = home_.string();
    o.args = {"-env", (home_ / "missing.env").string()};
    return o;
  }

  fs::path home_;
};

TEST_F(StartupTest, StartsWithoutEnvFileAndLogsInOrder) {
  auto opts = options();
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string out = (*srv)->output();
  const std::string port = std::to_string((*srv)->port());

  // Every line carries "YYYY/MM/DD HH:MM:SS file.cpp:LINE: ".
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cpp:\d+: )");
  std::vector<std::string> lines = base::split(out, '\n');
  lines.pop_back();
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, prefix)) << line;

  const std::string expected[] = {
      "main.cpp:", "Starting Tessary server",
      "Env file path: " + (home_ / "missing.env").string(),
      "No .env file found, using environment variables or defaults: ",
      "Server is listening on port " + port + " (HTTP)...",
  };
  size_t pos = 0;
  for (const auto& text : expected) {
    size_t at = out.find(text, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << text << "\n" << out;
    pos = at;
  }

  // The root answers any method without a token.
  const std::string base = (*srv)->baseUrl();
  EXPECT_EQ(run("curl -s " + base + "/"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(run("curl -s -X POST " + base + "/"), "{\"status\":\"ok\"}\n");

  // Router answers, and the access line of each.
  struct {
    std::string method, path, want;
  } cases[] = {
      {"GET", "//api//models", "301 /api/models"},
      {"GET", "/nothing/here", "404 "},
      {"PATCH", "/admin/token", "405 "},
      {"HEAD", "/api/models", "405 "},
      {"GET", "/api/models", "401 "},
  };
  for (const auto& c : cases) {
    std::string got = run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -X " + c.method + " '" + base +
                          c.path + "'" + (c.method == "HEAD" ? " -I" : ""));
    EXPECT_TRUE(base::startsWith(got, c.want.substr(0, 4))) << c.method << " " << c.path << ": " << got;
    if (c.want.size() > 4) {
      EXPECT_NE(got.find(c.want.substr(4)), std::string::npos) << got;
    }
  }
  EXPECT_EQ(run("curl -s " + base + "/nothing/here"), "404 page not found\n");
  ASSERT_FALSE((*srv)->waitFor("\"PATCH /admin/token HTTP/1.1\" 405 0", std::chrono::milliseconds(2000)));
  const std::string log = (*srv)->output();
  // The router's own answers never reach the middleware.
  size_t patchLine = log.find("\"PATCH /admin/token HTTP/1.1\" 405 0");
  size_t prevLine = log.rfind("\"GET /nothing/here", patchLine);
  EXPECT_EQ(log.substr(prevLine, patchLine - prevLine).find("authMW"), std::string::npos);
}

TEST_F(StartupTest, MissingStoreVariableStopsWithStatusOne) {
  auto opts = options();
  opts.env["VELMO_BUCKET"] = "";
  auto srv = ServerProcess::Spawn(opts);
  ASSERT_TRUE(srv);
  auto status = (*srv)->waitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE((*srv)->output().find(
                "Failed to initialize Velmo service: environment variables VELMO_HOST, VELMO_ACCESS_KEY, "
                "VELMO_SECRET_KEY and VELMO_BUCKET must be set\n"),
            std::string::npos)
      << (*srv)->output();
}

// Settings that cannot be had stop the start with status 1 and a message
// naming the variable: a remote value nobody answers (it used to fall back
// to the default silently, for the prefix the bucket root, where another
// deployment's keys live), or a limit that is not a number.
TEST_F(StartupTest, UnusableSettingsStopWithStatusOne) {
  int deadPort = testsupport::freePort();
  struct Case {
    const char* variable;
    std::string value;
    std::string message;
  } cases[] = {
      {"VELMO_PREFIX", "env://user:pw@127.0.0.1:" + std::to_string(deadPort) + "/values",
       "Failed to initialize Velmo service: VELMO_PREFIX: the remote value cannot be fetched and there is no "
       "cached copy (_VELMO_PREFIX): "},
      {"TESSARY_ENDPOINT", "env+tls://user:pw@127.0.0.1:" + std::to_string(deadPort) + "/values",
       "Failed to read setting TESSARY_ENDPOINT: the remote value cannot be fetched"},
      {"TESSARY_HEADER_TIMEOUT", "soon", "Invalid setting: invalid TESSARY_HEADER_TIMEOUT: \"soon\""},
      {"TESSARY_MAX_CONNECTIONS", "0", "Invalid setting: invalid TESSARY_MAX_CONNECTIONS: \"0\""},
      {"TESSARY_MAX_CONNECTIONS_PER_ADDRESS", "-1",
       "Invalid setting: invalid TESSARY_MAX_CONNECTIONS_PER_ADDRESS: \"-1\""},
      {"TESSARY_LOG_LEVEL", "verbose", "Invalid TESSARY_LOG_LEVEL: \"verbose\": expected info or debug"},
      {"TESSARY_STORE_CONNECTIONS", "0",
       "Failed to initialize Velmo service: invalid TESSARY_STORE_CONNECTIONS: \"0\""},
      {"TESSARY_ANONYMOUS_READ", "yes",
       "Invalid setting: TESSARY_ANONYMOUS_READ: yes (expected off or public)"},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.env[c.variable] = c.value;
    opts.env["_" + std::string(c.variable)] = "";
    auto srv = ServerProcess::Spawn(opts);
    ASSERT_TRUE(srv);
    auto status = (*srv)->waitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << c.variable << "\n" << (*srv)->output();
    EXPECT_EQ(*status, 1) << c.variable;
    const std::string out = (*srv)->output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find(":pw@"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(out.find("Server is listening"), std::string::npos) << out;
  }
  // A value that merely begins with the letters env is itself.
  auto opts = options();
  opts.env["VELMO_PREFIX"] = "envelope-" + base::hexEncode(base::randomBytes(4));
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().text();
  EXPECT_TRUE(storeHolds(opts.env["VELMO_PREFIX"] + "/config/jwt-signing-key.pem"));
}

// With its log pipe closed (`tessary | head -1`), the server keeps serving:
// the first log line written afterwards used to end it by SIGPIPE.
TEST_F(StartupTest, ClosedLogPipeDoesNotStopTheServer) {
  auto opts = options();
  opts.binary = "/bin/sh";
  opts.args = {"-c", "exec '" + testsupport::serverBinary() + "' -env /nonexistent.env | head -1"};
  auto shell = ServerProcess::Spawn(opts);
  ASSERT_TRUE(shell);
  ASSERT_FALSE((*shell)->waitFor("Starting Tessary server", std::chrono::seconds(10))) << (*shell)->output();
  testsupport::StoreEnv self{"127.0.0.1:" + std::to_string((*shell)->port()), "", "", ""};
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = testsupport::storeReachable(self);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "the server never listened";
  // Requests log lines into the closed pipe; the server still answers.
  for (int i = 0; i < 3; ++i) {
    std::string answer = run("curl -s -m 5 http://127.0.0.1:" + std::to_string((*shell)->port()) + "/");
    EXPECT_EQ(answer, "{\"status\":\"ok\"}\n");
  }
}

TEST_F(StartupTest, UnknownOptionPrintsUsageAndExitsTwo) {
  auto opts = options();
  opts.args = {"-bogus"};
  auto srv = ServerProcess::Spawn(opts);
  ASSERT_TRUE(srv);
  auto status = (*srv)->waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_NE((*srv)->output().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE((*srv)->output().find("Env file path (default \".env\")"), std::string::npos);
}

TEST_F(StartupTest, EnvFileFillsOnlyMissingVariables) {
  auto opts = options();
  const std::string bucket = opts.env["VELMO_BUCKET"];
  const int port = testsupport::freePort();
  std::ofstream(home_ / "test.env") << "# settings\nVELMO_BUCKET=" << bucket << "\nexport TESSARY_PORT=1\n";
  // The child must not inherit the variable at all: an empty value counts
  // as set and is not filled from the file.
  opts.env.erase("VELMO_BUCKET");
  const char* inherited = std::getenv("VELMO_BUCKET");
  const std::string saved = inherited ? inherited : "";
  unsetenv("VELMO_BUCKET");
  opts.port = port;  // TESSARY_PORT from the environment wins over the file.
  opts.args = {"--env=" + (home_ / "test.env").string()};
  auto srv = ServerProcess::Start(opts);
  if (inherited) setenv("VELMO_BUCKET", saved.c_str(), 1);
  ASSERT_TRUE(srv) << srv.error().text();
  EXPECT_NE((*srv)->output().find("Server is listening on port " + std::to_string(port) + " (HTTP)..."),
            std::string::npos);
  EXPECT_EQ((*srv)->output().find("No .env file found"), std::string::npos);
}

TEST_F(StartupTest, WrongStoreKeysStopStartWithoutTouchingTheKeys) {
  auto opts = options();
  opts.env["VELMO_SECRET_KEY"] = "not-the-secret";
  auto srv = ServerProcess::Spawn(opts);
  ASSERT_TRUE(srv);
  auto status = (*srv)->waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << (*srv)->output();
  EXPECT_EQ(*status, 1);
  const std::string out = (*srv)->output();
  // The first store call of the start (the probe of conditional writes)
  // is refused, before any key is looked at.
  EXPECT_NE(out.find("Failed to initialize Velmo service: probing conditional writes: "), std::string::npos) << out;
  EXPECT_EQ(out.find("uploading file content"), std::string::npos) << "no key may be written blind";
}

// HTTPS: the server's own pair in HOME/.tessary/certs, the store reached
// over TLS through a TLS-terminating relay trusted via the CA directory.
TEST_F(StartupTest, ServesHTTPSWithTheCertificatePair) {
  if (run("command -v socat").empty()) GTEST_SKIP() << "socat is not installed";
  const fs::path certs = home_ / ".tessary" / "certs";
  fs::create_directories(certs / "CAs");
  int st = 0;
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
          (certs / "private.key").string() + " -out " + (certs / "public.crt").string() + " 2>/dev/null",
      &st);
  ASSERT_EQ(st, 0);
  fs::copy_file(certs / "public.crt", certs / "CAs" / "self.pem");

  auto env = testsupport::storeEnv();
  const int relayPort = testsupport::freePort();
  ProcessOptions relayOpts;
  relayOpts.binary = "/usr/bin/socat";
  relayOpts.args = {"OPENSSL-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                        (certs / "public.crt").string() + ",key=" + (certs / "private.key").string(),
                    "TCP:" + env.host};
  auto relay = ServerProcess::Spawn(relayOpts);
  ASSERT_TRUE(relay);
  for (int i = 0; i < 50 && !testsupport::storeReachable({"127.0.0.1:" + std::to_string(relayPort), "", "", ""}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto opts = options();
  opts.env["VELMO_USE_SSL"] = " on ";
  opts.env["VELMO_HOST"] = "127.0.0.1:" + std::to_string(relayPort);
  auto srv = ServerProcess::Start(opts);
  ASSERT_TRUE(srv) << srv.error().text();
  const std::string port = std::to_string((*srv)->port());
  EXPECT_NE((*srv)->output().find("Server is listening on port " + port + " (HTTPS)..."), std::string::npos);

  const std::string url = "https://127.0.0.1:" + port + "/";
  const std::string ca = " --cacert " + (certs / "public.crt").string() + " ";
  EXPECT_EQ(run("curl -s --tlsv1.2 --tls-max 1.2" + ca + url), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(run("curl -s --tlsv1.3" + ca + url), "{\"status\":\"ok\"}\n");
  run("curl -s --tlsv1.1 --tls-max 1.1" + ca + url + " >/dev/null 2>&1", &st);
  EXPECT_NE(st, 0) << "TLS 1.1 must be refused";
  // The store client trusted the relay through the CA directory: the keys exist.
  EXPECT_TRUE(storeHolds(opts.env["VELMO_PREFIX"] + "/config/jwt-signing-key.pub"));
  (*srv)->stop();

  // Without the key file the same settings serve plain HTTP.
  fs::remove(certs / "private.key");
  auto plain = ServerProcess::Start(opts);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_NE((*plain)->output().find("(HTTP)..."), std::string::npos);
  EXPECT_EQ(run("curl -s " + (*plain)->baseUrl() + "/"), "{\"status\":\"ok\"}\n");
  (*relay)->stop();
}

}  // namespace

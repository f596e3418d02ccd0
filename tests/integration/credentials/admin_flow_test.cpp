// The admin token endpoints, the middleware's modes and whoami, over HTTP
// against the server binary and the real store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "entities/tokens_codec.h"
#include "fixture.h"
#include "tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using credtest::Answer;

class AdminFlow : public credtest::ServerTest {};

// The token list in the bucket, in the JSON form of the admin endpoints.
nlohmann::json storedList(credtest::ServerTest& t, const std::optional<std::string>& yaml) {
  EXPECT_TRUE(yaml);
  auto entries = entities::tokensFromYAML(yaml.value_or(""));
  EXPECT_TRUE(entries) << (entries ? "" : entries.error().text());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries.value_or(std::vector<entities::TokenEntry>{}))
    list.push_back(nlohmann::json::parse(entities::toJSON(e).dump()));
  (void)t;
  return list;
}

TEST_F(AdminFlow, CreateReadRotateDeleteAndList) {
  startServer();
  const auto admin = adminHeaders();

  // Fresh bucket: the key pair exists, the list is empty.
  EXPECT_EQ(object("config/jwt-signing-key.pub").value_or("").size(), 32u);
  EXPECT_EQ(object("config/jwt-signing-key.pem").value_or("").size(), 64u);
  Answer empty = call("GET", "/admin/tokens", admin);
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/json");
  Answer none = call("GET", "/admin/token", admin);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "associated token not found");

  Answer created = call("POST", "/admin/token", admin);
  ASSERT_EQ(created.status, 201) << created.body;
  auto entry = created.json();
  const std::string token = entry["token"];
  EXPECT_EQ(entry["info"]["access_key"], env_.accessKey);
  EXPECT_EQ(entry["info"]["active"], true);
  EXPECT_TRUE(base::parseRFC3339(entry["info"]["created_at"].get<std::string>()));
  EXPECT_EQ(created.body.substr(0, 10), "{\"token\":\"");
  EXPECT_EQ(credtest::tokenPart(token, 1)["sub"], env_.accessKey);
  EXPECT_EQ(storedList(*this, object("config/tokens.yaml")), nlohmann::json::array({entry}));

  Answer again = call("POST", "/admin/token", admin);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "associated token already found");
  EXPECT_EQ(call("GET", "/admin/token", admin).json(), entry);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + token)).status, 200);

  // Rotation in a later second gives a new token; the old one stops working.
  std::this_thread::sleep_for(1100ms);
  Answer rotated = call("PUT", "/admin/token", admin);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newToken = rotated.json()["token"];
  EXPECT_NE(newToken, token);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + token)).status, 401);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + newToken)).status, 200);
  Answer all = call("GET", "/admin/tokens", admin);
  EXPECT_EQ(all.status, 200);
  // The list names the token without its value.
  EXPECT_EQ(all.json(), nlohmann::json::array({credtest::listed(rotated.json())}));
  EXPECT_EQ(all.body.find(newToken), std::string::npos);
  EXPECT_EQ(storedList(*this, object("config/tokens.yaml")), nlohmann::json::array({rotated.json()}));

  Answer deleted = call("DELETE", "/admin/token", admin);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(object("config/tokens.yaml"), "[]\n");
  EXPECT_EQ(call("DELETE", "/admin/token", admin).status, 404);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer("Bearer " + newToken)).status, 401);

  // PUT without an entry creates one.
  Answer put = call("PUT", "/admin/token", admin);
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(call("GET", "/admin/tokens", admin).json(), nlohmann::json::array({credtest::listed(put.json())}));
}

TEST_F(AdminFlow, AdministratorKeysAreCheckedByTheStore) {
  startServer();
  ASSERT_EQ(call("POST", "/admin/token", adminHeaders()).status, 201);
  const std::string token = call("GET", "/admin/token", adminHeaders()).json()["token"];

  struct Case {
    const char* name;
    base::Headers headers;
  } cases[] = {
      {"no headers", {}},
      {"wrong secret", adminHeaders(env_.accessKey, env_.secretKey + "x")},
      {"unknown access key", adminHeaders("no-such-access-key", env_.secretKey)},
      {"access key only", adminHeaders(env_.accessKey, "")},
      {"valid bearer token instead", bearer("Bearer " + token)},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      Answer a = call(method, "/admin/token", c.headers);
      EXPECT_EQ(a.status, 401) << c.name << " " << method;
      EXPECT_EQ(a.body, "{\"code\":401,\"error\":\"unauthorized\"}\n") << c.name;
    }
    EXPECT_EQ(call("GET", "/admin/tokens", c.headers).status, 401) << c.name;
  }
  // Nothing changed; and the secret never reaches the log.
  EXPECT_EQ(call("GET", "/admin/token", adminHeaders()).json()["token"], token);
  EXPECT_EQ(server_->output().find(env_.secretKey), std::string::npos);
  EXPECT_EQ(server_->output().find(token), std::string::npos);
}

TEST_F(AdminFlow, BearerFormsOpenPathsAndWhoAmI) {
  startServer();
  Answer created = call("POST", "/admin/token", adminHeaders());
  ASSERT_EQ(created.status, 201);
  const std::string token = created.json()["token"];

  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"Bearer " + token, 200}, {token, 200},      {"hf_" + token, 200},         {"Bearer hf_" + token, 200},
      {"bearer " + token, 200}, {"BEARER hf_" + token, 200},
      {"Bearer  " + token, 401}, {"Bearer " + token + "x", 401}, {"", 401},
  };
  for (const auto& c : cases) {
    Answer a = call("GET", "/api/whoami-v2", bearer(c.authorization));
    EXPECT_EQ(a.status, c.status) << c.authorization.substr(0, 12);
    if (a.status == 401) {
      EXPECT_EQ(a.json()["error"], "unauthorized");
    }
  }

  Answer who = call("GET", "/api/whoami-v2", bearer("Bearer " + token));
  auto j = who.json();
  EXPECT_EQ(j["type"], "user");
  // An opaque account id: never the token, which clients would log.
  EXPECT_NE(j["id"], token);
  EXPECT_EQ(who.body.find(token), std::string::npos) << who.body;
  EXPECT_EQ(j["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(j["orgs"], nlohmann::json::array());
  EXPECT_EQ(j["name"], env_.accessKey);
  EXPECT_EQ(j["auth"]["type"], "access_token");
  EXPECT_EQ(j["auth"]["accessToken"]["displayName"], env_.accessKey);
  // The default token of an account is a write token.
  EXPECT_EQ(j["auth"]["accessToken"]["role"], "write");
  EXPECT_EQ(j["auth"]["accessToken"]["createdAt"], created.json()["info"]["created_at"]);
  EXPECT_EQ(call("POST", "/api/whoami-v2", bearer(token)).status, 405);

  // Token mode everywhere else; open paths need nothing.
  EXPECT_EQ(call("GET", "/api/models").status, 401);
  EXPECT_EQ(call("GET", "/api/models", adminHeaders()).status, 401);
  EXPECT_EQ(call("GET", "/").status, 200);
  // The upload routes pass the middleware; their handlers ask for a signed link.
  for (auto [method, path] : {std::pair{"POST", "/api/complete_multipart"},
                              std::pair{"PUT", "/api/lfs/upload/models/owner/name/main/file.bin"}}) {
    auto res = call(method, path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_NE(res.body.find("upload link signature"), std::string::npos) << path << ": " << res.body;
  }

  EXPECT_EQ(server_->output().find(token), std::string::npos) << "a token reached the log";
}

TEST_F(AdminFlow, StoreThatCannotAnswerIsAServerError) {
  auto hostPort = env_.host;
  auto colon = hostPort.rfind(':');
  std::string ip = hostPort.substr(0, colon);
  if (ip == "localhost") ip = "127.0.0.1";
  credtest::TcpProxy proxy(ip, std::stoi(hostPort.substr(colon + 1)));
  ASSERT_GT(proxy.port(), 0);
  startServer("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_EQ(call("GET", "/admin/tokens", adminHeaders()).status, 404);

  proxy.stop();
  Answer a = call("GET", "/admin/tokens", adminHeaders());
  EXPECT_EQ(a.status, 500) << a.body;
  std::string text = a.json()["error"];
  EXPECT_EQ(text.rfind("failed validating Velmo credentials: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("failed validating Velmo credentials: ").size());
  // The caller learns the kind of trouble, not where the store is.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(env_.bucket), std::string::npos) << text;
}

// Rotations within one second hand out different tokens, and the replaced
// one stops working (signing is deterministic and the times count whole
// seconds, so they used to be the same string).
TEST_F(AdminFlow, RotationWithinOneSecondReplacesTheToken) {
  startServer();
  // Rotate until two rotations in a row fall within one second.
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    Answer a = call("PUT", "/admin/token", adminHeaders());
    ASSERT_TRUE(a.status == 200 || a.status == 201) << a.body;
    tokens.push_back(a.json()["token"]);
    if (tokens.size() >= 2 && credtest::tokenPart(tokens[tokens.size() - 2], 1)["iat"] ==
                                  credtest::tokenPart(tokens.back(), 1)["iat"])
      break;
  }
  ASSERT_GE(tokens.size(), 2u);
  const std::string& replaced = tokens[tokens.size() - 2];
  const std::string& current = tokens.back();
  ASSERT_EQ(credtest::tokenPart(replaced, 1)["iat"], credtest::tokenPart(current, 1)["iat"]);
  EXPECT_NE(replaced, current);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(replaced)).status, 401);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(current)).status, 200);
}

// CPU time the server process has used (user and system).
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto fields = base::split(text.substr(text.rfind(')') + 2), ' ');
  long ticks = std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Requests to the admin routes without usable keys cost next to nothing:
// each used to read the whole system trust store (about 33 ms of CPU).
// Repeated wrong keys from one address are slowed down.
TEST_F(AdminFlow, RefusedAdministratorsStayCheap) {
  startServer();
  const auto before = cpuTime(server_->pid());
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    base::Headers h = i % 2 ? adminHeaders("", "") : adminHeaders(env_.accessKey, "");
    ASSERT_EQ(call("GET", "/admin/tokens", h).status, 401);
  }
  const auto used = cpuTime(server_->pid()) - before;
  EXPECT_LT(used, std::chrono::milliseconds(5 * kRequests)) << used.count() << " ms of CPU";

  // Ten wrong guesses are free; after them each check waits first.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(call("GET", "/admin/tokens", adminHeaders(env_.accessKey, "guess")).status, 401);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(call("GET", "/admin/tokens", adminHeaders(env_.accessKey, "guess")).status, 401);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200 + 400));
}

// A store that accepts requests and never answers: token checks go on,
// the administrator check answers within its limit, and a token write the
// store holds ends when its client leaves (and changes nothing).
TEST_F(AdminFlow, StalledStoreFreezesNothing) {
  auto hostPort = env_.host;
  auto colon = hostPort.rfind(':');
  std::string ip = hostPort.substr(0, colon);
  if (ip == "localhost") ip = "127.0.0.1";
  credtest::TcpProxy proxy(ip, std::stoi(hostPort.substr(colon + 1)));
  ASSERT_GT(proxy.port(), 0);
  startServer("127.0.0.1:" + std::to_string(proxy.port()), {{"TESSARY_STORE_TIMEOUT", "3s"}});
  Answer created = call("POST", "/admin/token", adminHeaders());
  ASSERT_EQ(created.status, 201);
  const std::string token = created.json()["token"];
  using std::chrono::milliseconds;
  auto waitFor = [](auto done) {
    for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(milliseconds(100));
    return done();
  };

  // A rotation whose write of the token file the store holds.
  proxy.stall(credtest::TcpProxy::Stall::Writes);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string rotate = "PUT /admin/token HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nx-velmo-access-key: " +
                       env_.accessKey + "\r\nx-velmo-secret-key: " + env_.secretKey + "\r\n\r\n";
  ASSERT_EQ(::send(client, rotate.data(), rotate.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rotate.size()));
  ASSERT_TRUE(waitFor([&] { return proxy.held() == 1; }));

  // Meanwhile tokens are checked and the list read (it used to block on
  // the list's lock until the write gave up).
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(token), milliseconds(2000)).status, 200);
  EXPECT_EQ(call("GET", "/admin/tokens", adminHeaders(), milliseconds(2000)).json(),
            nlohmann::json::array({credtest::listed(created.json())}));

  // The client gives up: the held write ends with it, and is not sent again.
  ::close(client);
  EXPECT_TRUE(waitFor([&] { return proxy.heldClosed() == 1; }));
  std::this_thread::sleep_for(milliseconds(4000));  // past the store timeout: a retry would show
  EXPECT_EQ(proxy.held(), 1);
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(token), milliseconds(2000)).status, 200);

  // Nothing answers at all: the administrator check ends within the store
  // timeout, telling no address.
  proxy.stall(credtest::TcpProxy::Stall::All);
  auto start = std::chrono::steady_clock::now();
  Answer a = call("GET", "/admin/tokens", adminHeaders(), milliseconds(15000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(8000));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"code\":500,\"error\":\"failed validating Velmo credentials: store did not answer in time\"}\n");
  EXPECT_EQ(call("GET", "/api/whoami-v2", bearer(token), milliseconds(2000)).status, 200);
}

}  // namespace

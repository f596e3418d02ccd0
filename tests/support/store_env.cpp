/*
 * Reads the store's connection settings from the environment, turns them back into variables for a
 * child process, and probes whether the store accepts connections.
 */
#include "support/store_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {

// A variable set to the empty string counts as unset.
static std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(def);
}

StoreEnv storeEnv() {
  return {envOr("VELMO_HOST", "127.0.0.1:7480"), envOr("VELMO_ACCESS_KEY", "tessary-dev-access"),
          envOr("VELMO_SECRET_KEY", "tessary-dev-secret"), envOr("VELMO_BUCKET", "tessary")};
}

std::map<std::string, std::string> storeVariables(const StoreEnv& env) {
  return {{"VELMO_HOST", env.host},
          {"VELMO_ACCESS_KEY", env.accessKey},
          {"VELMO_SECRET_KEY", env.secretKey},
          {"VELMO_BUCKET", env.bucket}};
}

bool storeReachable(const StoreEnv& env) {
  auto colon = env.host.rfind(':');
  std::string ip = colon == std::string::npos ? env.host : env.host.substr(0, colon);
  int port = colon == std::string::npos ? 80 : std::atoi(env.host.c_str() + colon + 1);
  // inet_pton parses only numeric addresses, so this name is translated by hand.
  if (ip == "localhost") ip = "127.0.0.1";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // Completing the handshake is enough; no request is sent, so keys and bucket stay untested.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport

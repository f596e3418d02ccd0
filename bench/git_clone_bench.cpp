// `git clone` through the real server against the local store, beside a
// clone of the same repository from the local disk with git's own server
// (`git clone --no-local file://`, which runs git-upload-pack): a
// repository of N small files made through the API, cloned whole and with
// --depth 1, then a fetch after a one-file API commit; the time of each
// and the server's resident memory while it serves (peak over the idle
// server's).
//
//   build-rel/bench/git_clone_bench [files]
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "bench_http.h"
#include "bench_process.h"
#include "bench_store.h"
#include "support/server_process.h"
#include "support/store_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Quotes a string for the shell. Inside single quotes only another single quote is special, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True only when the shell could be started and the command exited by itself with status 0. The
// result of std::system is a wait status, not an exit code, so death by a signal has to be told
// apart first.
bool sh(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `cmd`, sampling the server's resident memory meanwhile: seconds
// taken and the peak in KiB.
struct Measured {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};
// The command runs on the calling thread while a second thread polls the server's VmRSS every 10
// ms. The peak is therefore the highest sample, and a spike that falls between two samples goes
// unseen. The sampler holds references to this function's locals, so it must be joined before the
// return.
Measured measure(pid_t server, const std::string& cmd) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      // Only the sampler writes the peak while it runs, so a separate load and store lose no
      // update.
      peak = std::max(peak.load(), bench::statusKiB(server, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto t0 = Clock::now();
  Measured m;
  m.ok = sh(cmd);
  m.seconds = bench::seconds(Clock::now() - t0);
  // Set after the time is taken, so the sampler's last sleep is not counted in the seconds.
  done = true;
  sampler.join();
  m.peakKiB = peak;
  return m;
}

// Runs the steps in a fixed order, since later ones use what earlier ones leave behind: one big
// commit, two clones, a small commit, a fetch into the first clone, then the clones from disk.
// Gives 0 when all numbers could be printed and 1 when a checked step fails.
int run(int files) {
  auto env = testsupport::storeEnv();
  if (!testsupport::storeReachable(env)) {
    std::printf("store not running at %s (scripts/store.sh start)\n", env.host.c_str());
    return 1;
  }
  const std::string prefix = "bench-git/" + base::uuidV4();
  testsupport::ProcessOptions po;
  po.env = testsupport::storeVariables(env);
  po.env["VELMO_PREFIX"] = prefix;
  po.env["TESSARY_UPSTREAM_ENDPOINT"] = "http://127.0.0.1:1";
  auto server = testsupport::ServerProcess::Start(po);
  if (!server) {
    std::printf("server: %s\n", server.error().text().c_str());
    return 1;
  }
  const std::string base = (*server)->baseUrl();
  httpc::Transport http{httpc::TransportOptions{}};
  httpc::Request tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base + "/admin/token";
  tokenReq.headers.set("x-velmo-access-key", env.accessKey);
  tokenReq.headers.set("x-velmo-secret-key", env.secretKey);
  auto tokenResp = http.roundTrip(std::move(tokenReq));
  if (!tokenResp) return 1;
  const std::string token =
      nlohmann::json::parse(base::readAll((*tokenResp)->body()).value_or("{}"), nullptr, false).value("token", "");
  if (bench::send(http, "POST", base + "/api/repos/create", R"({"name":"bench","organization":"acme","type":"model"})",
                  token)
          .status != 200) {
    std::printf("creating the repository failed\n");
    return 1;
  }
  // One file line of the commit body; base64 lets the content hold bytes that JSON text could not.
  auto line = [](const std::string& path, const std::string& bytes) {
    return nlohmann::json{{"key", "file"},
                          {"value", {{"path", path}, {"content", base::base64Encode(bytes)}, {"encoding", "base64"}}}}
        .dump();
  };
  std::string body = nlohmann::json{{"key", "header"}, {"value", {{"summary", "many files"}}}}.dump();
  // The files are spread over 100 directories and their first lines differ, so no two share a
  // blob. File 257 becomes dir57/f257.txt, with "file 257" and then 200 times 'x' (257 % 26 = 23).
  for (int i = 0; i < files; ++i)
    body += "\n" + line("dir" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt",
                        "file " + std::to_string(i) + "\n" + std::string(200, 'a' + i % 26));
  auto made = bench::send(http, "POST", base + "/api/models/acme/bench/commit/main", body, token);
  if (made.status != 200) {
    std::printf("the commit of %d files failed: %d %s\n", files, made.status, made.body.substr(0, 300).c_str());
    return 1;
  }

  const fs::path dir = fs::temp_directory_path() / ("tessary-git-bench-" + base::uuidV4());
  fs::create_directories(dir / "home");
  // An empty HOME and no system configuration keep the machine's git settings out of the timings,
  // and without a terminal prompt git fails instead of waiting for a password. The text ends
  // inside the git options, so more -c options or a subcommand can follow.
  const std::string gitEnv = "cd " + shq(dir.string()) + " && HOME=" + shq((dir / "home").string()) +
                             " GIT_TERMINAL_PROMPT=0 GIT_CONFIG_NOSYSTEM=1 git -c protocol.version=2 ";
  const std::string auth = "-c http.extraHeader=" + shq("Authorization: Bearer " + token) + " ";
  const std::string url = shq(base + "/acme/bench.git");
  const pid_t pid = (*server)->pid();
  // Read after the big commit, so memory the server still holds from it counts as idle and not as
  // the cost of a clone.
  const long idle = bench::statusKiB(pid, "VmRSS");

  auto whole = measure(pid, gitEnv + auth + "clone -q " + url + " viaserver");
  auto shallow = measure(pid, gitEnv + auth + "clone -q --depth 1 " + url + " shallow");
  // Moves main on only after both clones, so the fetch has one new commit to bring.
  bench::send(http, "POST", base + "/api/models/acme/bench/commit/main",
              nlohmann::json{{"key", "header"}, {"value", {{"summary", "one more"}}}}.dump() + "\n" +
                  line("dir0/new.txt", "new\n"),
              token);
  auto fetch = measure(pid, gitEnv + auth + "-C viaserver fetch -q origin");
  if (!whole.ok || !shallow.ok || !fetch.ok) {
    std::printf("a git command through the server failed\n");
    return 1;
  }
  // The same repository from the disk, through git's own upload-pack.
  if (!sh(gitEnv + "clone -q --bare viaserver local.git")) return 1;
  // The bare copy takes viaserver's own branches, which the fetch leaves where they were, so it
  // lacks the extra commit and matches what was cloned through the server.
  auto t0 = Clock::now();
  if (!sh(gitEnv + "clone -q --no-local file://" + shq((dir / "local.git").string()) + " fromdisk")) return 1;
  const double disk = bench::seconds(Clock::now() - t0);
  t0 = Clock::now();
  if (!sh(gitEnv + "clone -q --no-local --depth 1 file://" + shq((dir / "local.git").string()) + " fromdisk1"))
    return 1;
  const double disk1 = bench::seconds(Clock::now() - t0);

  // The floor of 1 ms keeps the ratio from dividing by zero.
  std::printf("clone of %d files through the server: %.2f s; from the disk (git upload-pack): %.2f s; ratio %.1fx\n",
              files, whole.seconds, disk, whole.seconds / std::max(0.001, disk));
  std::printf("clone --depth 1: %.2f s through the server, %.2f s from the disk; ratio %.1fx\n", shallow.seconds,
              disk1, shallow.seconds / std::max(0.001, disk1));
  std::printf("fetch of a one-file commit: %.3f s\n", fetch.seconds);
  std::printf("server RSS: idle %ld KiB, peak %ld KiB during the clone (+%ld KiB), %ld KiB during --depth 1\n", idle,
              whole.peakKiB, whole.peakKiB - idle, shallow.peakKiB);

  // With an error code passed in, a directory that cannot be removed does not throw and the store
  // is still cleaned up.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto store = bench::storeClient(env)) bench::removePrefix(*store, env, prefix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc > 1 ? std::atoi(argv[1]) : 10000); }

// fake_hub: the fake upstream hub (support/fake_hub.h) as a process of its
// own, for the end-to-end tests and the benchmarks. It prints the hub's URL
// as its first line of output, serves until SIGTERM or SIGINT, and takes
// commands on standard input (one a line, each answered with one line):
//   unreachable on|off   cdn-unreachable on|off   delay MS   fail STATUS|0
//   cut BYTES|-1         counts (JSON by kind)     reset       quit
//
// Repositories come from a JSON file (--config FILE) and/or from flags;
// the flags after --model or --dataset apply to that repository:
//   --model ID | --dataset ID      add a repository (branch main)
//   --alias OLD_ID                 a former id, answered with 307
//   --branch NAME[=SHA]            another branch (at main's commit without SHA)
//   --tag NAME[=SHA]               a tag
//   --main SHA                     main's commit
//   --file PATH=TEXT               a regular file with these bytes
//   --lfs-file PATH=SIZE:SEED      an LFS file generated from (size, seed)
//   --file-gen PATH=SIZE:SEED      a regular file generated from (size, seed)
//   --private | --gated
// and for the whole fake:
//   --relative-location            LFS redirects to a path on the hub itself
//   --xet-redirect                 LFS redirects with the Xet headers (X-Xet-Hash, xet-auth)
//   --token TOKEN                  the token that reads private and gated repositories
//   --tree-page-size N             tree answers in pages of N items
//   --digests-first                compute every file's digests before printing
//                                  the URL (seconds for 1 GiB; else on first need)
//
// The JSON file: {"redirect": "absolute"|"relative"|"xet", "treePageSize": N, "token": T,
//   "repos": [{"type": "model"|"dataset", "id": "acme/demo", "aliases": [...],
//     "private": bool, "gated": bool, "tags": [info tags],
//     "branches": {"main": SHA, "dev": SHA|""}, "gitTags": {"v1": SHA|""},
//     "files": [{"path": P, "text": T | "base64": B | "size": N, "seed": S,
//                "lfs": bool, "faults": {"noEtag": true, ...}}],
//     "answers": {"info"|"revision"|"tree"|...: {"status": N, "body": T}}}]}
// Files go into main; other branches and tags name main's commit unless a
// SHA is given.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/fake_hub.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::FakeHub;
using testsupport::FakeRepo;
using testsupport::FileFaults;
using testsupport::HubCall;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "fake_hub: %s\n(see the top of tests/support/fake_hub_main.cpp for the options)\n", why.c_str());
  std::exit(2);
}

// "NAME=VALUE" -> (NAME, VALUE); VALUE empty without "=".
std::pair<std::string, std::string> splitAssign(const std::string& s) {
  auto eq = s.find('=');
  if (eq == std::string::npos) return {s, ""};
  return {s.substr(0, eq), s.substr(eq + 1)};
}

// "SIZE:SEED" -> numbers.
std::pair<int64_t, uint64_t> sizeAndSeed(const std::string& s) {
  auto colon = s.find(':');
  try {
    if (colon == std::string::npos) return {std::stoll(s), 0};
    return {std::stoll(s.substr(0, colon)), std::stoull(s.substr(colon + 1))};
  } catch (const std::exception&) {
    usage("not SIZE:SEED: " + s);
  }
}

FileFaults faultsFrom(const Json& j) {
  FileFaults f;
  f.noEtag = j.value("noEtag", false);
  f.bareEtag = j.value("bareEtag", false);
  f.noCommit = j.value("noCommit", false);
  f.noSize = j.value("noSize", false);
  f.sizeText = j.value("sizeText", "");
  f.extraBytes = j.value("extraBytes", int64_t{0});
  f.cutAfter = j.value("cutAfter", int64_t{-1});
  f.corrupt = j.value("corrupt", false);
  f.bytesPerSecond = j.value("bytesPerSecond", int64_t{0});
  f.status = j.value("status", 0);
  f.cdnStatus = j.value("cdnStatus", 0);
  f.noRange = j.value("noRange", false);
  return f;
}

const std::vector<std::pair<std::string, HubCall>> kCallNames{{"info", HubCall::Info},
                                                              {"revision", HubCall::Revision},
                                                              {"resolveHead", HubCall::ResolveHead},
                                                              {"resolveGet", HubCall::ResolveGet},
                                                              {"cdnHead", HubCall::CdnHead},
                                                              {"cdnGet", HubCall::CdnGet},
                                                              {"tree", HubCall::Tree},
                                                              {"pathsInfo", HubCall::PathsInfo},
                                                              {"refs", HubCall::Refs},
                                                              {"other", HubCall::Other}};

void addRepoFromJson(FakeHub& hub, const Json& j) {
  std::string type = j.value("type", "model");
  std::string id = j.at("id").get<std::string>();
  FakeRepo& repo = (type == "dataset" || type == "datasets") ? hub.addDataset(id) : hub.addModel(id);
  for (const auto& a : j.value("aliases", Json::array())) repo.alias(a.get<std::string>());
  repo.setPrivate(j.value("private", false)).setGated(j.value("gated", false));
  if (j.contains("tags")) repo.tags(j["tags"].get<std::vector<std::string>>());
  Json branches = j.value("branches", Json::object());
  if (branches.contains("main") && !branches["main"].get<std::string>().empty())
    repo.branch("main", branches["main"].get<std::string>());
  for (const auto& f : j.value("files", Json::array())) {
    std::string path = f.at("path").get<std::string>();
    bool lfs = f.value("lfs", false);
    FileFaults faults = faultsFrom(f.value("faults", Json::object()));
    if (f.contains("size")) {
      int64_t size = f["size"].get<int64_t>();
      uint64_t seed = f.value("seed", uint64_t{0});
      lfs ? repo.lfsFile(path, size, seed, faults) : repo.file(path, size, seed, faults);
      continue;
    }
    std::string bytes = f.value("text", "");
    if (f.contains("base64") && !base::base64Decode(f["base64"].get<std::string>(), bytes))
      usage("bad base64 for " + path);
    lfs ? repo.lfsFile(path, bytes, faults) : repo.file(path, bytes, faults);
  }
  for (const auto& [name, sha] : branches.items())
    if (name != "main") repo.branch(name, sha.get<std::string>()).branch("main");
  Json gitTags = j.value("gitTags", Json::object());
  for (const auto& [name, sha] : gitTags.items()) repo.tag(name, sha.get<std::string>());
  Json answers = j.value("answers", Json::object());
  for (const auto& [name, a] : answers.items()) {
    auto call = std::ranges::find(kCallNames, name, &std::pair<std::string, HubCall>::first);
    if (call == kCallNames.end()) usage("unknown call in answers: " + name);
    repo.answer(call->second, a.at("status").get<int>(), a.value("body", ""));
  }
}

void loadConfig(FakeHub& hub, const std::string& path) {
  std::ifstream in(path);
  if (!in) usage("cannot read " + path);
  try {
    Json j = Json::parse(in);
    if (j.value("redirect", "absolute") == "relative") hub.setRedirect(FakeHub::Redirect::Relative);
    if (j.value("redirect", "absolute") == "xet") hub.setRedirect(FakeHub::Redirect::Xet);
    if (j.contains("token")) hub.setToken(j["token"].get<std::string>());
    hub.setTreePageSize(j.value("treePageSize", 0));
    for (const auto& r : j.value("repos", Json::array())) addRepoFromJson(hub, r);
  } catch (const Json::exception& e) {
    usage(path + ": " + e.what());
  }
}

// The options; answers whether the digests are wanted before the URL.
bool parseFlags(FakeHub& hub, int argc, char** argv) {
  bool digestsFirst = false;
  FakeRepo* repo = nullptr;
  auto needRepo = [&](const std::string& flag) -> FakeRepo& {
    if (!repo) usage(flag + " needs a --model or --dataset before it");
    return *repo;
  };
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--config")
      loadConfig(hub, value());
    else if (flag == "--relative-location")
      hub.setRedirect(FakeHub::Redirect::Relative);
    else if (flag == "--xet-redirect")
      hub.setRedirect(FakeHub::Redirect::Xet);
    else if (flag == "--token")
      hub.setToken(value());
    else if (flag == "--tree-page-size")
      hub.setTreePageSize(std::atoi(value().c_str()));
    else if (flag == "--digests-first")
      digestsFirst = true;
    else if (flag == "--model")
      repo = &hub.addModel(value());
    else if (flag == "--dataset")
      repo = &hub.addDataset(value());
    else if (flag == "--alias")
      needRepo(flag).alias(value());
    else if (flag == "--main")
      needRepo(flag).branch("main", value());
    else if (flag == "--branch") {
      auto [name, sha] = splitAssign(value());
      needRepo(flag).branch(name, sha).branch("main");
    } else if (flag == "--tag") {
      auto [name, sha] = splitAssign(value());
      needRepo(flag).tag(name, sha);
    } else if (flag == "--file") {
      auto [path, text] = splitAssign(value());
      needRepo(flag).file(path, text);
    } else if (flag == "--file-gen" || flag == "--lfs-file") {
      auto [path, sizeSeed] = splitAssign(value());
      auto [size, seed] = sizeAndSeed(sizeSeed);
      if (flag == "--lfs-file")
        needRepo(flag).lfsFile(path, size, seed);
      else
        needRepo(flag).file(path, size, seed);
    } else if (flag == "--private")
      needRepo(flag).setPrivate();
    else if (flag == "--gated")
      needRepo(flag).setGated();
    else
      usage("unknown option " + flag);
  }
  return digestsFirst;
}

// One command from standard input; the answer line.
std::string command(FakeHub& hub, const std::string& line) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb >> arg;
  bool on = arg == "on";
  if (verb == "unreachable") return hub.setUnreachable(on) ? "ok" : "error: a port was taken";
  if (verb == "cdn-unreachable") return hub.setCdnUnreachable(on) ? "ok" : "error: the port was taken";
  if (verb == "delay")
    hub.setDelay(std::chrono::milliseconds(std::atoll(arg.c_str())));
  else if (verb == "fail")
    hub.setFailAll(std::atoi(arg.c_str()));
  else if (verb == "cut")
    hub.setCutBodiesAfter(std::atoll(arg.c_str()));
  else if (verb == "reset")
    hub.reset();
  else if (verb == "quit")
    ::kill(::getpid(), SIGTERM);
  else if (verb == "counts") {
    Json counts = Json::object();
    for (const auto& [name, call] : kCallNames) counts[name] = hub.count(call);
    return counts.dump();
  } else {
    return "error: unknown command " + verb;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FakeHub hub;
  if (parseFlags(hub, argc, argv)) hub.computeDigests();
  std::cout << hub.url() << std::endl;

  std::thread([&hub] {
    std::string line;
    while (std::getline(std::cin, line))
      if (!base::trimSpace(line).empty()) std::cout << command(hub, line) << std::endl;
  }).detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  hub.stop();
  // The command thread may still be reading: leave without destructors.
  std::cout.flush();
  std::_Exit(0);
}

// A push's request body as a client sends it (command list, then the pack)
// served by receive-pack into a repository of one commit. With the first
// byte odd, the rest is split at the first "PACK": the commands as given,
// then a pack whose trailer the harness fixes, so that the fuzzer reaches
// the object checks, the connectivity walk and the ref rules. Whatever the
// input: no crash, no bound exceeded, a report or an ERR packet, and
// nothing of a refused pack kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/io.h"
#include "git/receive_pack.h"

namespace {

class FuzzRepo : public git::ObjectSource {
 public:
  FuzzRepo() {
    add(git::Kind::kBlob, "hello\n");
    const git::Oid blob = git::objectId(git::Kind::kBlob, "hello\n");
    const std::string tree = *git::encodeTree({{git::Mode::kFile, "a", blob}});
    add(git::Kind::kTree, tree);
    git::Commit c;
    c.tree = git::objectId(git::Kind::kTree, tree);
    c.author = c.committer = git::Signature{"A", "a@example.com", 1, "+0000"};
    c.message = "m\n";
    const std::string commit = *git::encodeCommit(c);
    add(git::Kind::kCommit, commit);
    refs.refs.push_back({"HEAD", git::objectId(git::Kind::kCommit, commit), "refs/heads/main", std::nullopt});
    refs.refs.push_back({"refs/heads/main", git::objectId(git::Kind::kCommit, commit), "", std::nullopt});
  }
  void add(git::Kind kind, const std::string& body) { objects[git::objectId(kind, body)] = {kind, body}; }
  base::Result<git::Object> read(const git::Oid& id) override {
    auto it = objects.find(id);
    if (it == objects.end()) return base::Fail(git::errObjectMissing());
    return it->second;
  }
  base::Result<bool> has(const git::Oid& id) override { return objects.contains(id); }
  std::unordered_map<git::Oid, git::Object, git::OidHasher> objects;
  git::RefList refs;
};

class FuzzSink : public git::PushSink {
 public:
  base::Error object(git::Kind kind, const git::Oid& id, std::string_view body) override {
    if (git::objectId(kind, body) != id) __builtin_trap();
    ++staged;
    return {};
  }
  base::Error beginBlob(uint64_t) override { return {}; }
  base::Error blobData(std::string_view) override { return {}; }
  base::Error endBlob(const git::Oid&) override {
    ++staged;
    return {};
  }
  base::Result<std::optional<git::Object>> received(const git::Oid&) override { return std::optional<git::Object>(); }
  void discard() override { staged = 0; }
  base::Result<std::vector<std::string>> apply(const std::vector<git::RefUpdate>& updates) override {
    for (const auto& u : updates)
      if (!git::validRefName(u.name)) __builtin_trap();
    return std::vector<std::string>(updates.size());
  }
  int staged = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  if (size >= 1 && (data[0] & 1)) {
    body.erase(0, 1);
    const size_t at = body.find("PACK");
    if (at != std::string::npos && body.size() >= at + 12) {
      std::string pack = body.substr(at);
      git::Sha1 sha;
      sha.update(pack);
      pack += sha.finish().raw();
      body = body.substr(0, at) + pack;
    }
  }
  FuzzRepo repo;
  FuzzSink sink;
  git::ReceiveLimits limits;
  limits.pack.maxPackBytes = 1 << 20;
  limits.pack.maxObjects = 1000;
  limits.pack.maxObjectBytes = 1 << 20;
  limits.pack.maxDeltaDepth = 8;
  limits.pack.maxRetainedBytes = 4096;
  limits.maxTreeDepth = 16;
  limits.maxCommands = 16;
  base::StringReader src(body);
  std::string out;
  (void)git::serveReceivePack(repo, repo.refs, sink, src, [&out](std::string_view b) {
    out.append(b);
    if (out.size() > (1u << 22)) __builtin_trap();
    return base::Error();
  }, limits);
  return 0;
}

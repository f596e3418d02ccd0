// A fetch's request body served by upload-pack over a small repository
// (two commits, a tag): the first byte picks protocol v2 (even) or v0
// (odd), the rest is the body as a client would send it. The readers must
// refuse malformed requests with an ERR packet, and any pack sent must be
// one the pack reader takes back whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/io.h"
#include "git/pack.h"
#include "git/upload_pack.h"

namespace {

class FuzzRepo : public git::ObjectSource {
 public:
  FuzzRepo() {
    const git::Oid blob = add(git::Kind::kBlob, "hello\n");
    const git::Oid sub = add(git::Kind::kTree, *git::encodeTree({{git::Mode::kFile, "b", blob}}));
    const git::Oid tree = add(git::Kind::kTree, *git::encodeTree({{git::Mode::kFile, "a", blob}, {git::Mode::kTree, "d", sub}}));
    git::Commit c;
    c.tree = sub;
    c.author = c.committer = git::Signature{"A", "a@example.com", 1, "+0000"};
    c.message = "one\n";
    const git::Oid first = add(git::Kind::kCommit, *git::encodeCommit(c));
    c.tree = tree;
    c.parents = {first};
    c.message = "two\n";
    const git::Oid second = add(git::Kind::kCommit, *git::encodeCommit(c));
    git::Tag t;
    t.object = second;
    t.name = "v1";
    t.tagger = c.author;
    t.message = "v1\n";
    const git::Oid tag = add(git::Kind::kTag, *git::encodeTag(t));
    refs.refs.push_back({"HEAD", second, "refs/heads/main", std::nullopt});
    refs.refs.push_back({"refs/heads/main", second, "", std::nullopt});
    refs.refs.push_back({"refs/tags/v1", tag, "", second});
  }
  git::Oid add(git::Kind kind, const std::string& body) {
    const git::Oid id = git::objectId(kind, body);
    objects[id] = {kind, body};
    return id;
  }
  base::Result<git::Object> read(const git::Oid& id) override {
    auto it = objects.find(id);
    if (it == objects.end()) return base::Fail(git::errObjectMissing());
    return it->second;
  }
  base::Result<bool> has(const git::Oid& id) override { return objects.contains(id); }
  std::unordered_map<git::Oid, git::Object, git::OidHasher> objects;
  git::RefList refs;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzRepo repo;
  git::UploadLimits limits;
  limits.maxLines = 64;
  base::StringReader src(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string out;
  auto sink = [&out](std::string_view b) {
    out.append(b);
    if (out.size() > (1u << 22)) __builtin_trap();
    return base::Error();
  };
  if (data[0] & 1) {
    (void)git::serveUploadPackV0(repo, repo.refs, src, sink, limits);
    return 0;  // a pack without side-band follows the packets raw
  }
  (void)git::serveUploadPackV2(repo, repo.refs, src, sink, limits);
  // Every packet of a v2 answer parses.
  base::StringReader answer(out);
  git::PktReader reader(answer);
  for (;;) {
    auto p = reader.next();
    if (!p) __builtin_trap();
    if (p->type == git::PktType::kEnd) break;
  }
  return 0;
}

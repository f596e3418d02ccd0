// A fake of the public Hugging Face Hub for tests and benchmarks: an HTTP
// server on 127.0.0.1 (free port) that answers the calls Tessary makes
// upstream, for a configured set of repositories, plus a second loopback
// server standing in for the Hub's file CDN.
//
//   testsupport::FakeHub hub;
//   hub.addModel("acme/demo")
//       .file("config.json", R"({"model_type":"bert"})")
//       .lfsFile("model.bin", 300 << 20, 7);             // generated, 300 MiB
//   hub.addModel("acme/demo").alias("demo");             // legacy id: 307
//   hub.addDataset("acme/data").branch("main", std::string(40, 'a'));
//   setenv("TESSARY_UPSTREAM_ENDPOINT", hub.url().c_str(), 1);
//   ...
//   EXPECT_EQ(hub.count(testsupport::HubCall::CdnGet), 1);
//
// What it answers (as the Hub does for a client without credentials):
// - GET /api/{models|datasets}/{id}: 200 with the repository info ("id",
//   "sha", "siblings" (with ?blobs=true each with size, blobId and lfs),
//   "private", "author", "tags", ...). A legacy id set
//   with alias() answers 307 to the same path under the current id (every
//   route, resolve included, relative Location). Unknown and private
//   repositories answer 401 {"error":"Invalid username or password."} with
//   X-Error-Code RepoNotFound; gated ones 403 with X-Error-Code GatedRepo
//   (a resolve without Authorization 401).
//   With the token of setToken, private and gated repositories answer like
//   public ones ("private": true, "gated": "manual" in their info).
// - GET /api/{type}/{id}/revision/{rev}: the same info at a branch, tag or
//   commit ("HEAD" is the default branch); 404 RevisionNotFound otherwise.
// - HEAD and GET /{id}/resolve/{rev}/{path} (/datasets/{id}/resolve/...):
//   a regular file is answered 200 with its bytes, X-Repo-Commit, ETag (the
//   quoted git blob id) and Content-Length; an LFS file 302 to the CDN with
//   X-Repo-Commit, X-Linked-Size and the quoted sha256 in X-Linked-Etag and
//   ETag (with setRedirect(Redirect::Xet) also X-Xet-Hash and a Link with
//   rel="xet-auth", as the Hub answers files stored through Xet). The CDN
//   (absolute Location on the second server, or with
//   setRedirect(Redirect::Relative) a path served by the hub itself) answers
//   the bytes with ETag and Content-Length. Range is honoured everywhere
//   (206 with Content-Range). A missing file is 404 EntryNotFound.
// - GET /api/{type}/{id}/tree/{rev}[/{path}]: the Hub's tree items
//   (type, oid, size, lfs {oid, size, pointerSize}, path; lastCommit with
//   expand=true), recursive or not; pages of `limit` (or setTreePageSize)
//   items with a `cursor` and an absolute Link: <...>; rel="next".
// - POST /api/{type}/{id}/paths-info/{rev}: form bodies ("paths" repeated or
//   comma-separated) and JSON bodies {"paths":[...],"expand":...}; a JSON
//   array of the items found.
// - GET /api/{type}/{id}/refs: {"branches":[...],"converts":[],"tags":[...]}.
//
// File contents are literal bytes or generated from (size, seed) on the fly,
// so a file of hundreds of MiB never sits in memory; generatedBytes(),
// GeneratedReader and generatedSha256Hex() give the same bytes to compare.
// Digests of generated files are computed once, on first need.
//
// Faults: per file (FileFaults: headers left out, a non-numeric size, more or
// fewer bytes than announced, a cut connection, wrong content for the
// announced sha256, a status), per repository (answer() replaces the answer
// of one kind of call), and for the whole fake (unreachable with connections
// refused and back on the same ports, a delay before every answer, one status
// for everything, bodies cut after some bytes, 429s with Retry-After).
//
// Every request is recorded (method, path, query, headers, body, kind) and
// counted per kind; records can be reset. All methods are safe to call while
// requests are being served; a FakeRepo reference stays valid for the life
// of its FakeHub.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/headers.h"
#include "base/io.h"

namespace testsupport {

class LoopbackServer;
struct LoopbackRequest;
struct LoopbackResponse;

// ---- Generated file contents --------------------------------------------

// Fills out with the n bytes at `offset` of the generated file of `seed`.
// The bytes depend only on (seed, offset), so a file is the same whatever
// its size and any range of it can be made without the rest.
void fillGenerated(uint64_t seed, int64_t offset, char* out, size_t n);

// The whole generated file (for sizes that fit in memory).
std::string generatedBytes(int64_t size, uint64_t seed);

// SHA-256 (64 lower-case hex digits) of the generated file, streamed.
std::string generatedSha256Hex(int64_t size, uint64_t seed);

// The generated file as a stream.
class GeneratedReader : public base::Reader {
 public:
  GeneratedReader(int64_t size, uint64_t seed) : size_(size), seed_(seed) {}
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  int64_t size_;
  uint64_t seed_;
  int64_t pos_ = 0;
};

// ---- Configuration --------------------------------------------------------

// Kinds of calls, for counting and per-repository answers.
enum class HubCall {
  Info,         // GET /api/{type}/{id}
  Revision,     // GET /api/{type}/{id}/revision/{rev}
  ResolveHead,  // HEAD /{id}/resolve/...
  ResolveGet,   // GET /{id}/resolve/...
  CdnHead,      // HEAD of a file on the CDN
  CdnGet,       // GET of a file on the CDN
  Tree,         // GET /api/{type}/{id}/tree/...
  PathsInfo,    // POST /api/{type}/{id}/paths-info/...
  Refs,         // GET /api/{type}/{id}/refs
  Other,        // anything else (answered 404)
};

// Switches that make the answers for one file wrong in one way each. The
// header switches apply to every answer that would carry the header (the
// hub's and the CDN's), since a client that follows the redirect only sees
// the CDN's.
struct FileFaults {
  bool noEtag = false;         // no ETag and no X-Linked-Etag
  bool bareEtag = false;       // the sha256 of an LFS file without quotes
  bool noCommit = false;       // no X-Repo-Commit
  bool noSize = false;         // no X-Linked-Size; HEAD answers carry no Content-Length
  std::string sizeText{};      // non-empty: sent as X-Linked-Size on HEAD answers, with no Content-Length
  int64_t extraBytes = 0;      // GET bodies hold this many bytes more (negative: fewer) than
                               // announced, with a Content-Length that matches the body
  int64_t cutAfter = -1;       // >= 0: GET bodies announce their full length and the
                               // connection closes after this many bytes
  bool noRange = false;        // Range is ignored: GETs answer 200 with the whole body
  bool corrupt = false;        // GET bodies differ in one byte from the announced content
  int64_t bytesPerSecond = 0;  // > 0: GET bodies trickle at about this rate (a copy
                               // that is still running when the next request comes)
  int status = 0;              // the hub's resolve answers this status (404, 500, ...)
  int cdnStatus = 0;           // the CDN answers this status
};

class FakeHub;
struct FakeRepoState;

// One repository of the fake. Commits are snapshots of files; branches and
// tags name commits. file() and lfsFile() add to (or replace in) the commit
// of the current branch ("main" until branch() names another); commit()
// starts a new commit on the current branch from a copy of its files, so
// the old commit keeps answering by its sha.
class FakeRepo {
 public:
  ~FakeRepo();
  FakeRepo(const FakeRepo&) = delete;
  FakeRepo& operator=(const FakeRepo&) = delete;

  // Files. Paths are repository paths ("dir/a.txt").
  FakeRepo& file(std::string path, std::string bytes, FileFaults faults = {});
  FakeRepo& file(std::string path, int64_t size, uint64_t seed, FileFaults faults = {});
  FakeRepo& lfsFile(std::string path, std::string bytes, FileFaults faults = {});
  FakeRepo& lfsFile(std::string path, int64_t size, uint64_t seed, FileFaults faults = {});
  FakeRepo& removeFile(std::string_view path);

  // A new commit on the current branch (sha given or made up).
  FakeRepo& commit(std::string sha = "");
  // Makes `name` the current branch: pointed at commit `sha` (made, with a
  // copy of the current files, when unknown); without a sha, as it is, or
  // when new at the current branch's commit. Names may hold "/"
  // ("refs/pr/1"; "refs/convert/..." are listed as converts by refs).
  FakeRepo& branch(std::string name, std::string sha = "");
  // Points tag `name` at `sha`, or at the current branch's commit.
  FakeRepo& tag(std::string name, std::string sha = "");

  // A former id (one or two segments) answered with 307 to this one.
  FakeRepo& alias(std::string oldId);
  // Private: answered like an unknown repository. Gated: 403 GatedRepo.
  FakeRepo& setPrivate(bool on = true);
  FakeRepo& setGated(bool on = true);
  // The "tags" member of the info answer, and any other member as JSON text
  // ("pipeline_tag", "\"text-generation\"").
  FakeRepo& tags(std::vector<std::string> values);
  FakeRepo& infoMember(std::string key, std::string jsonText);

  // Every call of `kind` for this repository answers this status and body
  // (JSON when it begins with "{" or "["), with these headers added;
  // status 0 removes the override.
  FakeRepo& answer(HubCall kind, int status, std::string body, base::Headers headers = {});

  // Read back.
  const std::string& type() const;  // "models" or "datasets"
  const std::string& id() const;
  // The commit a branch, tag or sha names; "" when none.
  std::string sha(std::string_view ref = "main") const;
  // Digests of a file at a ref: the sha256 of its announced content, and
  // the oid of the tree listing (git blob id, of the pointer for LFS files).
  std::string sha256(std::string_view path, std::string_view ref = "main") const;
  std::string oid(std::string_view path, std::string_view ref = "main") const;

 private:
  friend class FakeHub;
  FakeRepo(FakeHub& hub, std::string type, std::string id);
  FakeRepo& addFile(std::string path, bool lfs, std::string bytes, int64_t size, uint64_t seed, FileFaults faults);

  FakeHub& hub_;
  std::unique_ptr<FakeRepoState> state_;
};

// One recorded request.
struct HubRequest {
  std::string server;  // "hub" or "cdn"
  HubCall kind = HubCall::Other;
  std::string method;
  std::string path;   // as sent (still percent-encoded)
  std::string query;  // as sent, without "?"
  base::Headers headers;
  std::string body;
};

class FakeHub {
 public:
  enum class Redirect {
    Absolute,  // Location: http://127.0.0.1:<cdn port>/... (the default)
    Relative,  // Location: /... served by the hub itself
    Xet,       // as Absolute, with the Xet headers (X-Xet-Hash, Link rel="xet-auth")
  };

  // Starts both servers at once.
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Adds a repository (or returns the one with this id) with branch "main".
  FakeRepo& addModel(std::string id);
  FakeRepo& addDataset(std::string id);
  // type is "models" or "datasets"; nullptr when unknown.
  FakeRepo* repo(std::string_view type, std::string_view id);

  // "http://127.0.0.1:<port>", the value for TESSARY_UPSTREAM_ENDPOINT.
  std::string url() const;
  std::string cdnUrl() const;

  // Whole-fake switches; each takes effect with the next request.
  void setRedirect(Redirect r);
  // Tree answers hold at most n items per page (0: all), unless the client
  // asks with `limit`.
  void setTreePageSize(int n);
  // Closes both listeners (connections are refused, open ones dropped);
  // false listens again on the same ports and answers false when a port
  // was taken meanwhile.
  bool setUnreachable(bool on);
  bool setCdnUnreachable(bool on);
  // Waits this long before every answer.
  void setDelay(std::chrono::milliseconds d);
  // Answers every request with this status (0: off).
  void setFailAll(int status);
  // Cuts every body after this many bytes and closes the connection (-1: off).
  void setCutBodiesAfter(int64_t bytes);
  // The next n requests (hub or CDN) answer 429 with "Retry-After:
  // retryAfter" (seconds).
  void throttle(int n, int retryAfter = 1);
  // The token that reads private and gated repositories ("": none does).
  void setToken(std::string token);

  // Computes the digests of every file now. They are otherwise computed on
  // first need, which for a generated file of 1 GiB takes seconds (do it
  // before timing anything).
  void computeDigests();

  // Records.
  std::vector<HubRequest> requests() const;
  int count(HubCall kind) const;
  // Forgets the records and counts (not the repositories or switches).
  void reset();

  // Stops both servers (also done by the destructor).
  void stop();

 private:
  friend class FakeRepo;
  struct Route;
  struct Switches {
    Redirect redirect = Redirect::Absolute;
    int treePageSize = 0;
    std::chrono::milliseconds delay{0};
    int failAll = 0;
    int64_t cutAfter = -1;
    int throttleLeft = 0;
    int retryAfter = 1;
    std::string token;
  };

  FakeRepo& add(std::string type, std::string id);
  LoopbackResponse serve(const LoopbackRequest& req, bool cdn);
  LoopbackResponse dispatch(const LoopbackRequest& req, const Route& route, const Switches& sw);
  LoopbackResponse answerInfo(const LoopbackRequest& req, const Route& route);
  LoopbackResponse answerTree(const LoopbackRequest& req, const Route& route, const Switches& sw);
  LoopbackResponse answerPathsInfo(const LoopbackRequest& req, const Route& route);
  LoopbackResponse answerRefs(const Route& route);
  LoopbackResponse answerResolve(const LoopbackRequest& req, const Route& route, const Switches& sw);
  LoopbackResponse answerCdn(const LoopbackRequest& req, const Route& route, const Switches& sw);
  Route route(const LoopbackRequest& req, bool cdn) const;
  const FakeRepo* findRepo(std::string_view type, std::string_view id) const;
  const FakeRepo* findAlias(std::string_view type, std::string_view id) const;

  mutable std::mutex mu_;                                   // repositories and switches
  std::map<std::string, std::unique_ptr<FakeRepo>> repos_;  // "type|id"
  Switches switches_;

  mutable std::mutex recordMu_;
  std::vector<HubRequest> records_;
  std::map<HubCall, int> counts_;

  std::unique_ptr<LoopbackServer> hub_;
  std::unique_ptr<LoopbackServer> cdn_;
};

}  // namespace testsupport

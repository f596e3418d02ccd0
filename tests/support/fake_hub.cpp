/*
 * Plays a model hub and its CDN on two loopback servers, so that a client can be tested against
 * real connections. Tests describe repositories through FakeRepo, whose calls change FakeRepoState
 * under the hub's mu_. A request enters serve(), where route() copies what the answer needs under
 * that same lock; it is then recorded under recordMu_, and dispatch() builds the answer with
 * neither lock held. This works because file entries are shared by pointer and do not change once
 * made, except for digests computed on first use. Contents may come from a seed instead of memory,
 * so huge files cost nothing to hold.
 */
#include "support/fake_hub.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "support/loopback_server.h"

namespace testsupport {

using Json = nlohmann::ordered_json;

// ---- Generated contents -----------------------------------------------------

namespace {

// splitmix64's finaliser over (seed, block): a counter-based generator, so
// any 8-byte block can be made on its own. About 1.5 GB/s in a release
// build, well above what a loopback copy moves.
uint64_t mix(uint64_t seed, uint64_t block) {
  // Unsigned arithmetic wraps by definition, so the result is the same on every platform. Seed and
  // block have different multipliers, so (1, 2) and (2, 1) start from different values. Changing a
  // constant changes all generated contents and their digests.
  uint64_t z = seed * 0xD1B54A32D192ED03ull + block * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The most that is held in memory at once when contents are hashed or streamed. It need not be a
// multiple of the 8-byte block, since fillGenerated starts and stops at any byte.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

// The bytes depend on the seed and the absolute offset alone, so a range read in pieces equals the
// same range read at once. Offset 5 with n 14 writes 3 bytes of block 0, the 8 of block 1 and 3 of
// block 2. The offset must not be negative.
void fillGenerated(uint64_t seed, int64_t offset, char* out, size_t n) {
  auto pos = static_cast<uint64_t>(offset);
  size_t i = 0;
  // Byte b of a block is bits 8b..8b+7 of its word (little-endian order).
  auto partial = [&](uint64_t word) {
    // Stops at the end of the block or of the output, whichever comes first: offset 2 with n 3
    // writes bytes 2 to 4, and the steps after it find nothing left to do.
    for (unsigned b = pos % 8; b < 8 && i < n; ++b, ++i, ++pos) out[i] = static_cast<char>((word >> (8 * b)) & 0xff);
  };
  if (pos % 8 != 0) partial(mix(seed, pos / 8));
  for (; n - i >= 8; i += 8, pos += 8) {
    uint64_t word = mix(seed, pos / 8);
    // Keeps the copied word in the byte order that partial uses; otherwise aligned and unaligned
    // reads of one block would differ on a big-endian machine.
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::memcpy(out + i, &word, 8);
  }
  if (i < n) partial(mix(seed, pos / 8));
}

std::string generatedBytes(int64_t size, uint64_t seed) {
  // A negative size gives an empty string instead of a huge one after the cast.
  std::string s(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  fillGenerated(seed, 0, s.data(), s.size());
  return s;
}

// The digest of generatedBytes(size, seed), made chunk by chunk so that memory stays at one buffer
// whatever the size. A size of zero or less gives the digest of no bytes.
std::string generatedSha256Hex(int64_t size, uint64_t seed) {
  base::Sha256 h;
  std::string buf(kChunk, '\0');
  for (int64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kChunk));
    fillGenerated(seed, done, buf.data(), n);
    h.update(std::string_view(buf.data(), n));
    done += static_cast<int64_t>(n);
  }
  return base::hexEncode(h.finish());
}

base::Result<size_t> GeneratedReader::read(char* buf, size_t n) {
  // A read near the end is short and a read at the end returns 0: with size 10 and n 8, the calls
  // return 8, 2 and 0.
  size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
  fillGenerated(seed_, pos_, buf, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

// ---- Repository state -------------------------------------------------------

namespace {

// One file of a commit. Immutable once made (a change replaces the entry),
// so answers use it outside the fake's lock; only the digests are filled in
// later, once.
struct FileEntry {
  std::string path;
  bool lfs = false;
  // Tells which source holds the content: bytes when true, the seed when false. The size is set in
  // both cases.
  bool literal = false;
  std::string bytes;  // literal content
  int64_t size = 0;   // announced size
  uint64_t seed = 0;  // generated content
  FileFaults faults;

  struct Digests {
    std::string sha256;       // of the announced content
    std::string oid;          // git blob id (of the pointer file for LFS)
    int64_t pointerSize = 0;  // LFS pointer file length
  };
  // Mutable so that a const entry shared between requests can fill in its digests. Threads that
  // ask at the same time wait for the first one and then read its finished result.
  mutable std::once_flag once;
  mutable Digests digests;

  // The range must lie within size: the copy from literal bytes checks nothing. fillServed cuts
  // its range to fit before it calls this.
  void fillAnnounced(int64_t offset, char* out, size_t n) const {
    if (literal)
      std::memcpy(out, bytes.data() + offset, n);
    else
      fillGenerated(seed, offset, out, n);
  }

  // Bytes served by GET: the announced content, then filler when the file
  // sends more than it announces, with one byte changed when corrupt.
  int64_t servedSize() const { return std::max<int64_t>(0, size + faults.extraBytes); }
  // Example with size 10 and 4 extra bytes, asked for 6 bytes at offset 8: known is 2, so bytes 8
  // and 9 come from the announced content, and the remaining 4 are filler written from out + 2.
  void fillServed(int64_t offset, char* out, size_t n) const {
    int64_t end = offset + static_cast<int64_t>(n);
    int64_t known = std::clamp<int64_t>(size - offset, 0, static_cast<int64_t>(n));
    if (known > 0) fillAnnounced(offset, out, static_cast<size_t>(known));
    if (end > size) {
      int64_t from = std::max(offset, size);
      // The filler has a seed of its own and is placed by absolute offset, so it too is the same
      // however the body is split into ranges.
      fillGenerated(seed ^ 0x5EEDF111ull, from, out + (from - offset), static_cast<size_t>(end - from));
    }
    // The changed byte is fixed by its place in the file: with size 10 it is byte 5, in any answer
    // that covers it. Digests are taken from the announced content, so sizes and ETags still
    // describe the unchanged file and a client finds the damage by hashing.
    int64_t flip = size / 2;
    if (faults.corrupt && flip >= offset && flip < end) out[flip - offset] ^= 0x5a;
  }

  const Digests& digest() const {
    std::call_once(once, [this] {
      base::Sha256 sha256;
      EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
      EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
      // Git hashes "blob", the size and a zero byte ahead of the content. The zero is added as a
      // one-character string, because appending the literal "\0" would add nothing.
      std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
      EVP_DigestUpdate(sha1, header.data(), header.size());
      std::string buf(static_cast<size_t>(std::min<int64_t>(size, kChunk)), '\0');
      for (int64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kChunk));
        fillAnnounced(done, buf.data(), n);
        sha256.update(std::string_view(buf.data(), n));
        // For an LFS file git stores the pointer text, so its blob id comes from that text below
        // and the content is left out of this SHA-1. The context is still finished and freed; its
        // result is then not used.
        if (!lfs) EVP_DigestUpdate(sha1, buf.data(), n);
        done += static_cast<int64_t>(n);
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned mdLen = 0;
      EVP_DigestFinal_ex(sha1, md, &mdLen);
      EVP_MD_CTX_free(sha1);
      digests.sha256 = base::hexEncode(sha256.finish());
      if (lfs) {
        // The wording, line order and final line break all count, since the blob id and
        // pointerSize are taken from this exact text. A file of 12345 bytes gives a pointer of 130
        // bytes.
        std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + digests.sha256 + "\nsize " +
                              std::to_string(size) + "\n";
        digests.pointerSize = static_cast<int64_t>(pointer.size());
        digests.oid = base::sha1Hex("blob " + std::to_string(pointer.size()) + std::string(1, '\0') + pointer);
      } else {
        digests.oid = base::hexEncode(std::string_view(reinterpret_cast<const char*>(md), mdLen));
      }
    });
    return digests;
  }
};

using FilePtr = std::shared_ptr<const FileEntry>;
using Files = std::map<std::string, FilePtr>;  // by path, in byte order

// Copying a commit copies the map but shares the file entries, so a new commit made from a large
// one stays cheap.
struct Commit {
  std::string sha;
  std::string title;
  std::string date;
  Files files;
};

// One fixed date for all commits, so that answers do not differ from run to run.
const char* kDate = "2024-05-01T12:00:00.000Z";

// A replaced answer of one kind of call (FakeRepo::answer).
struct ScriptedAnswer {
  int status = 0;
  std::string body;
  base::Headers headers;
};

}  // namespace

// Guarded by the hub's mu_. The methods here take no lock, so a caller must hold it.
struct FakeRepoState {
  std::string type;
  std::string id;
  std::map<std::string, Commit> commits;  // by sha
  std::map<std::string, std::string> branches;
  std::map<std::string, std::string> tags;
  // The branch that file, commit and tag calls act on. It must be a key of branches, or head()
  // throws.
  std::string current = "main";
  // Counts made-up shas and commit titles alike, so titles skip numbers: the first commit takes 1,
  // and a commit() without a sha then takes 2 for its sha and is titled "Commit 3".
  int made = 0;  // commits made so far (for made-up shas)
  std::vector<std::string> aliases;
  bool isPrivate = false;
  bool gated = false;
  std::vector<std::string> tagValues;
  std::vector<std::pair<std::string, std::string>> members;
  std::map<HubCall, ScriptedAnswer> answers;

  // The commit a branch, tag or sha names ("HEAD" is main); "" when none.
  std::string resolve(std::string_view ref) const {
    // Branches win over tags and tags over shas. Ref names are compared as written, while a sha is
    // looked up in lower case, so a client may send it in capitals. A shortened sha is not found.
    std::string name(ref == "HEAD" ? "main" : ref);
    if (auto b = branches.find(name); b != branches.end()) return b->second;
    if (auto t = tags.find(name); t != tags.end()) return t->second;
    std::string lower = base::toLower(name);
    if (commits.contains(lower)) return lower;
    return {};
  }
  // Files added through this reference change the commit in place, for every branch and tag that
  // names it. Call commit() first to keep the earlier state.
  Commit& head() { return commits.at(branches.at(current)); }

  std::string madeUpSha() { return base::sha1Hex("fakehub commit " + type + "/" + id + " " + std::to_string(++made)); }
  // The commit `sha`, made from a copy of the current files when unknown.
  std::string ensureCommit(std::string sha) {
    // A known commit comes back with its own files; the current branch's files are copied only
    // into a new one.
    if (commits.contains(sha)) return sha;
    Commit c{sha, "Commit " + std::to_string(++made), kDate, {}};
    if (branches.contains(current)) c.files = head().files;
    commits.emplace(sha, std::move(c));
    return sha;
  }
  // Drops a commit that nothing names and that holds no files (the first
  // commit of a repository whose main was pointed elsewhere).
  void dropIfUnused(const std::string& sha) {
    for (const auto& m : {branches, tags})
      for (const auto& [name, target] : m)
        if (target == sha) return;
    // A commit that holds files stays, and can still be asked for by its sha after no branch or
    // tag names it.
    if (auto c = commits.find(sha); c != commits.end() && c->second.files.empty()) commits.erase(c);
  }
};

// Runs inside FakeHub::add, which already holds mu_, so it takes no lock. The empty first commit
// gives main something to name, which head() relies on.
FakeRepo::FakeRepo(FakeHub& hub, std::string type, std::string id)
    : hub_(hub), state_(std::make_unique<FakeRepoState>()) {
  state_->type = std::move(type);
  state_->id = std::move(id);
  std::string sha = state_->madeUpSha();
  state_->commits.emplace(sha, Commit{sha, "Initial commit", kDate, {}});
  state_->branches["main"] = sha;
}

FakeRepo::~FakeRepo() = default;

// A negative size marks literal content and takes the size from the bytes. The entry replaces any
// earlier one at that path by pointer, so an answer already under way goes on with the old entry.
FakeRepo& FakeRepo::addFile(std::string path, bool lfs, std::string bytes, int64_t size, uint64_t seed,
                            FileFaults faults) {
  auto f = std::make_shared<FileEntry>();
  f->path = path;
  f->lfs = lfs;
  f->literal = size < 0;
  f->bytes = std::move(bytes);
  f->size = f->literal ? static_cast<int64_t>(f->bytes.size()) : size;
  f->seed = seed;
  f->faults = std::move(faults);
  std::lock_guard lk(hub_.mu_);
  state_->head().files[std::move(path)] = std::move(f);
  return *this;
}

FakeRepo& FakeRepo::file(std::string path, std::string bytes, FileFaults faults) {
  return addFile(std::move(path), false, std::move(bytes), -1, 0, std::move(faults));
}
// A negative size from a test becomes 0 here, because addFile would read it as the mark of literal
// content.
FakeRepo& FakeRepo::file(std::string path, int64_t size, uint64_t seed, FileFaults faults) {
  return addFile(std::move(path), false, {}, std::max<int64_t>(size, 0), seed, std::move(faults));
}
FakeRepo& FakeRepo::lfsFile(std::string path, std::string bytes, FileFaults faults) {
  return addFile(std::move(path), true, std::move(bytes), -1, 0, std::move(faults));
}
FakeRepo& FakeRepo::lfsFile(std::string path, int64_t size, uint64_t seed, FileFaults faults) {
  return addFile(std::move(path), true, {}, std::max<int64_t>(size, 0), seed, std::move(faults));
}

// Removes the path from the head commit itself, as adding does; a path that is not there is no
// error.
FakeRepo& FakeRepo::removeFile(std::string_view path) {
  std::lock_guard lk(hub_.mu_);
  state_->head().files.erase(std::string(path));
  return *this;
}

// Without a sha the current branch moves to a new commit that starts with its files. With a known
// sha the branch is just pointed at that commit, files and all.
FakeRepo& FakeRepo::commit(std::string sha) {
  std::lock_guard lk(hub_.mu_);
  auto& s = *state_;
  std::string made = s.ensureCommit(sha.empty() ? s.madeUpSha() : std::move(sha));
  s.branches[s.current] = made;
  return *this;
}

// An existing name without a sha only becomes the current branch. A new name without a sha starts
// at the current head. With a sha, the branch is made or moved to that commit and becomes current.
FakeRepo& FakeRepo::branch(std::string name, std::string sha) {
  std::lock_guard lk(hub_.mu_);
  auto& s = *state_;
  if (sha.empty() && s.branches.contains(name)) {
    s.current = std::move(name);
    return *this;
  }
  // Has to run while current is still the old branch, since a new commit copies that branch's
  // files.
  std::string target = sha.empty() ? s.branches.at(s.current) : s.ensureCommit(std::move(sha));
  auto old = s.branches.find(name);
  std::string previous = old == s.branches.end() ? std::string() : old->second;
  // Written before dropIfUnused looks, or the branch would still name the old commit and keep it.
  // After addModel, branch("main", sha) thus leaves no trace of the empty first commit.
  s.branches[name] = target;
  s.current = std::move(name);
  if (!previous.empty() && previous != target) s.dropIfUnused(previous);
  return *this;
}

FakeRepo& FakeRepo::tag(std::string name, std::string sha) {
  std::lock_guard lk(hub_.mu_);
  auto& s = *state_;
  // The tag stays on its commit when the branch moves on, but files added before the next commit()
  // show under the tag as well. The current branch does not change.
  s.tags[std::move(name)] = sha.empty() ? s.branches.at(s.current) : s.ensureCommit(std::move(sha));
  return *this;
}

FakeRepo& FakeRepo::alias(std::string oldId) {
  std::lock_guard lk(hub_.mu_);
  // An old id is looked up only when no repository of that type has the id itself; requests for it
  // are redirected.
  state_->aliases.push_back(std::move(oldId));
  return *this;
}

FakeRepo& FakeRepo::setPrivate(bool on) {
  std::lock_guard lk(hub_.mu_);
  state_->isPrivate = on;
  return *this;
}

FakeRepo& FakeRepo::setGated(bool on) {
  std::lock_guard lk(hub_.mu_);
  state_->gated = on;
  return *this;
}

FakeRepo& FakeRepo::tags(std::vector<std::string> values) {
  std::lock_guard lk(hub_.mu_);
  state_->tagValues = std::move(values);
  return *this;
}

FakeRepo& FakeRepo::infoMember(std::string key, std::string jsonText) {
  std::lock_guard lk(hub_.mu_);
  // The text is kept as given and parsed when the info is answered. If a key is added twice, the
  // later value wins there.
  state_->members.emplace_back(std::move(key), std::move(jsonText));
  return *this;
}

FakeRepo& FakeRepo::answer(HubCall kind, int status, std::string body, base::Headers headers) {
  std::lock_guard lk(hub_.mu_);
  // Status 0 takes the replacement away again, so a stored answer never has status 0. dispatch()
  // uses it after the access checks and before it looks at the revision.
  if (status == 0)
    state_->answers.erase(kind);
  else
    state_->answers[kind] = {status, std::move(body), std::move(headers)};
  return *this;
}

// Read without the lock, because type and id are set in the constructor and not changed
// afterwards.
const std::string& FakeRepo::type() const { return state_->type; }
const std::string& FakeRepo::id() const { return state_->id; }

std::string FakeRepo::sha(std::string_view ref) const {
  std::lock_guard lk(hub_.mu_);
  return state_->resolve(ref);
}

namespace {

// The caller holds mu_. The shared pointer it returns keeps the entry usable after the lock is
// gone, even if the path is replaced meanwhile. An unknown ref or path gives null.
FilePtr fileAt(const FakeRepoState& s, std::string_view path, std::string_view ref) {
  std::string sha = s.resolve(ref);
  auto c = s.commits.find(sha);
  if (c == s.commits.end()) return nullptr;
  auto f = c->second.files.find(std::string(path));
  return f == c->second.files.end() ? nullptr : f->second;
}

}  // namespace

std::string FakeRepo::sha256(std::string_view path, std::string_view ref) const {
  FilePtr f;
  {
    // The lock covers the lookup alone. The digest may have to hash a large file, and holding mu_
    // for that would stall every request.
    std::lock_guard lk(hub_.mu_);
    f = fileAt(*state_, path, ref);
  }
  return f ? f->digest().sha256 : std::string();
}

std::string FakeRepo::oid(std::string_view path, std::string_view ref) const {
  FilePtr f;
  {
    std::lock_guard lk(hub_.mu_);
    f = fileAt(*state_, path, ref);
  }
  return f ? f->digest().oid : std::string();
}

// ---- Requests ---------------------------------------------------------------

// What one request addresses, worked out under the fake's lock; everything
// an answer needs is copied, so that answers are built without the lock.
struct FakeHub::Route {
  HubCall kind = HubCall::Other;
  std::string type;
  std::string requestedId;
  std::vector<std::string> segments;  // raw path segments, no leading ""
  // The half-open range of segments that hold the id, which a redirect swaps for the new one. In
  // /api/models/old/name/tree/main it is 2 to 4.
  size_t idBegin = 0;
  size_t idEnd = 0;

  enum class Access { Unknown, Moved, Private, Gated, Open } access = Access::Unknown;
  std::string id;  // the current id
  std::optional<ScriptedAnswer> answer;

  std::string revision;  // decoded, as requested
  std::string commit;    // "" when the revision names none
  std::string commitTitle;
  std::string path;  // file or directory path, decoded
  Files files;       // of the commit (resolve: the one file at most)

  // Info and refs.
  std::vector<std::string> tagValues;
  std::vector<std::pair<std::string, std::string>> members;
  std::map<std::string, std::string> branches;
  std::map<std::string, std::string> tags;
};

namespace {

std::string decoded(std::string_view raw) {
  std::string out;
  // Text with a malformed escape is used as it came, so the lookup fails on the text the client
  // sent.
  return base::percentDecode(raw, out) ? out : std::string(raw);
}

std::string joinDecoded(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < segs.size(); ++i) {
    if (i > from) out += '/';
    // Decoding happens after the split, segment by segment, so an encoded slash never moves a
    // segment boundary while the route is being read.
    out += decoded(segs[i]);
  }
  return out;
}

// A slash is encoded too, so that an id such as acme/demo fits into one segment of a CDN path,
// where route() expects it.
std::string encodeSegment(std::string_view s) { return base::percentEncode(s, "-._~"); }

std::string encodePath(std::string_view path) {
  std::string out;
  for (const auto& seg : base::split(path, '/')) {
    if (!out.empty()) out += '/';
    out += encodeSegment(seg);
  }
  return out;
}

LoopbackResponse jsonAnswer(int status, std::string body) {
  LoopbackResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// The Hub's error form: a JSON body and the X-Error-* headers its clients
// read to pick an exception.
LoopbackResponse hubError(int status, std::string_view code, const std::string& message) {
  auto r = jsonAnswer(status, Json{{"error", message}}.dump());
  if (!code.empty()) r.headers.set("X-Error-Code", std::string(code));
  r.headers.set("X-Error-Message", message);
  return r;
}

LoopbackResponse scripted(int status, std::string body) {
  // The first character decides the content type, so JSON text with leading blanks goes out as
  // plain text. The scripted headers are added later by dispatch() and can replace it.
  bool json = !body.empty() && (body[0] == '{' || body[0] == '[');
  if (json) return jsonAnswer(status, std::move(body));
  return LoopbackResponse::Text(status, std::move(body));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Form fields of a query string or form body, in order.
std::vector<std::pair<std::string, std::string>> formFields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.empty()) return out;
  for (const auto& part : base::split(text, '&')) {
    if (part.empty()) continue;
    // A part without "=" is kept with an empty value: "blobs" alone gives ("blobs", ""), which
    // truthy() takes as false.
    auto eq = part.find('=');
    std::string key, value;
    base::percentDecode(part.substr(0, eq), key, true);
    if (eq != std::string::npos) base::percentDecode(std::string_view(part).substr(eq + 1), value, true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string firstField(std::string_view query, std::string_view key) {
  // The first field of that name wins. A missing field and an empty one both give "".
  for (auto& [k, v] : formFields(query))
    if (k == key) return v;
  return {};
}

bool truthy(std::string_view v) { return base::equalsIgnoreCase(v, "true") || v == "1"; }

// A Range header against a body of `total` bytes.
struct ByteRange {
  enum { Whole, Part, Unsatisfiable } kind = Whole;
  int64_t start = 0;
  int64_t length = 0;
};

// With a total of 100, "bytes=10-19" gives start 10 and length 10, "bytes=-30" gives start 70 and
// length 30, "bytes=90-200" gives start 90 and length 10, and "bytes=100-" is unsatisfiable. A
// header it cannot read counts as none, and the whole body is sent.
ByteRange parseRange(std::string_view header, int64_t total) {
  ByteRange r;
  r.length = total;
  // Several ranges in one header are not split up: the answer is the whole body with status 200.
  if (!base::startsWith(header, "bytes=") || header.find(',') != std::string_view::npos) return r;
  std::string rangeText = base::trimSpace(header.substr(6));
  auto dash = rangeText.find('-');
  if (dash == std::string::npos) return r;
  std::string a = rangeText.substr(0, dash), b = rangeText.substr(dash + 1);
  auto number = [](const std::string& s, int64_t& out) {
    // Admits digits alone, so a sign or a blank makes the range unreadable instead of being taken
    // by stoll.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(s);
    return true;
  };
  int64_t first = 0, last = 0;
  if (a.empty()) {  // the last `b` bytes
    if (!number(b, last)) return r;
    // The last 0 bytes, or a suffix of an empty file, name nothing that could be sent.
    if (last == 0 || total == 0) return ByteRange{ByteRange::Unsatisfiable};
    first = std::max<int64_t>(0, total - last);
    last = total - 1;
  } else {
    if (!number(a, first)) return r;
    if (b.empty())
      last = total - 1;
    else if (!number(b, last) || last < first)
      return r;
    // Comes after the syntax checks, so "bytes=200-100" on 100 bytes is ignored as malformed and
    // not refused with 416.
    if (first >= total) return ByteRange{ByteRange::Unsatisfiable};
    last = std::min(last, total - 1);
  }
  return ByteRange{ByteRange::Part, first, last - first + 1};
}

// The smaller of two byte limits, where -1 is none.
int64_t tighter(int64_t a, int64_t b) {
  // A limit of 0 is a real limit and cuts everything; just a negative value means none.
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Answers a file's bytes: 200, or 206 for a Range; HEAD announces the size.
LoopbackResponse fileBody(const LoopbackRequest& req, const FilePtr& f, base::Headers headers, int64_t hubCut) {
  LoopbackResponse r;
  r.headers = std::move(headers);
  r.headers.set("Accept-Ranges", "bytes");
  const FileFaults& faults = f->faults;
  // HEAD gives the announced size and looks at no range, so a file with extra bytes shows the
  // difference only when it is fetched.
  if (req.method == "HEAD") {
    if (!faults.sizeText.empty()) r.headers.set("X-Linked-Size", faults.sizeText);
    // With the size withheld or replaced by odd text, no Content-Length is set and the automatic
    // one is switched off, so no true number contradicts the fault.
    if (faults.noSize || !faults.sizeText.empty())
      r.autoContentLength = false;
    else
      r.headers.set("Content-Length", std::to_string(f->size));
    return r;
  }
  // Ranges and lengths of a GET are worked out on the bytes really served, which may be more than
  // the file announces.
  int64_t total = f->servedSize();
  auto range = parseRange(faults.noRange ? std::string() : req.headers.get("Range"), total);
  if (range.kind == ByteRange::Unsatisfiable) {
    // A new response, so the file's own headers, such as its ETag, are not on the 416.
    auto bad = LoopbackResponse::Text(416, "Requested Range Not Satisfiable");
    bad.headers.set("Content-Range", "bytes */" + std::to_string(total));
    return bad;
  }
  if (range.kind == ByteRange::Part) {
    r.status = 206;
    r.headers.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                       std::to_string(range.start + range.length - 1) + "/" + std::to_string(total));
  }
  // Announces the full length even when the body will be cut, so that a client can tell that bytes
  // are missing.
  r.headers.set("Content-Length", std::to_string(range.length));
  // Counted from the start of this answer, not of the file: a retry that asks for the rest by
  // range gets up to that many bytes again. With limits of 1000 and 300 it is 300.
  int64_t cut = tighter(faults.cutAfter, hubCut);
  // The stream runs after this function has returned, so it holds the file entry by shared pointer
  // and the numbers by value.
  r.stream = [f, start = range.start, length = range.length, cut](const LoopbackResponse::BodySink& send) {
    int64_t limit = cut >= 0 ? std::min(cut, length) : length;
    // A paced body goes out in tenths of its rate per second.
    int64_t rate = f->faults.bytesPerSecond;
    // A rate of 1000 goes out in pieces of 100 bytes. A rate of 5 would give pieces of 0 and never
    // finish, hence the lower bound of 1.
    int64_t chunk = rate > 0 ? std::clamp<int64_t>(rate / 10, 1, kChunk) : kChunk;
    auto begin = std::chrono::steady_clock::now();
    std::string buf(static_cast<size_t>(std::clamp<int64_t>(limit, 1, chunk)), '\0');
    for (int64_t done = 0; done < limit;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(limit - done, chunk));
      f->fillServed(start + done, buf.data(), n);
      done += static_cast<int64_t>(n);
      // The wait is measured from the start of the body, so late wake-ups do not add up. At 1000
      // bytes per second the first 100 bytes leave after 0.1 s and the tenth piece after 1 s.
      if (rate > 0) std::this_thread::sleep_until(begin + std::chrono::microseconds(done * 1000000 / rate));
      if (!send(std::string_view(buf.data(), n))) return false;
    }
    // False for a cut body as for a failed send, so the server is told that the answer did not end
    // as announced.
    return limit == length;
  };
  return r;
}

// ETag headers of a file: the quoted sha256 for LFS files (the Hub's
// X-Linked-Etag and ETag), the quoted git blob id otherwise.
void setEtags(base::Headers& h, const FileEntry& f, bool linked) {
  // Returns before digest(), so a file without an ETag is not hashed for its headers.
  if (f.faults.noEtag) return;
  const auto& d = f.digest();
  std::string etag = f.lfs ? (f.faults.bareEtag ? d.sha256 : quoted(d.sha256)) : quoted(d.oid);
  if (linked && f.lfs) h.set("X-Linked-Etag", etag);
  h.set("ETag", etag);
}

std::string contentType(std::string_view path) {
  if (base::endsWith(path, ".json")) return "application/json";
  if (base::endsWith(path, ".txt") || base::endsWith(path, ".md")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Json treeItem(const FileEntry& f, const std::string& commit, const std::string& title, bool expand) {
  // For an LFS file the top-level oid is the blob id of the pointer, while size is that of the
  // real content; the content's sha256 sits under lfs.
  const auto& d = f.digest();
  Json item{{"type", "file"}, {"oid", d.oid}, {"size", f.size}};
  if (f.lfs) item["lfs"] = Json{{"oid", d.sha256}, {"size", f.size}, {"pointerSize", d.pointerSize}};
  item["path"] = f.path;
  if (expand) item["lastCommit"] = Json{{"id", commit}, {"title", title}, {"date", kDate}};
  return item;
}

// Directories are not stored, so the oid is made from commit and path. It is steady within a
// commit but differs in the next one, even when nothing below the directory changed.
Json dirItem(const std::string& path, const std::string& commit, const std::string& title, bool expand) {
  Json item{{"type", "directory"},
            {"oid", base::sha1Hex("fakehub tree " + commit + ":" + path)},
            {"size", 0},
            {"path", path}};
  if (expand) item["lastCommit"] = Json{{"id", commit}, {"title", title}, {"date", kDate}};
  return item;
}

bool isDirectory(const Files& files, const std::string& path) {
  std::string prefix = path + "/";
  // Paths are sorted, so the first one at or after "a/" settles it: if that is not below "a/",
  // none is. The slash keeps "ab/x" from counting as part of "a".
  auto it = files.lower_bound(prefix);
  return it != files.end() && base::startsWith(it->first, prefix);
}

}  // namespace

// ---- The fake ---------------------------------------------------------------

FakeHub::FakeHub() {
  // Both servers lead to serve(); the flag tells which one was asked. The handlers keep a pointer
  // to this object, so it must stay at its address while they run.
  hub_ = std::make_unique<LoopbackServer>([this](const LoopbackRequest& r) { return serve(r, false); });
  cdn_ = std::make_unique<LoopbackServer>([this](const LoopbackRequest& r) { return serve(r, true); });
}

// The servers stop first, as their handlers use the repositories and locks that are destroyed
// afterwards.
FakeHub::~FakeHub() { stop(); }

void FakeHub::stop() {
  if (hub_) hub_->stop();
  if (cdn_) cdn_->stop();
}

FakeRepo& FakeHub::add(std::string type, std::string id) {
  std::lock_guard lk(mu_);
  // Built before type and id are moved into the new repository. Adding the same pair again returns
  // the existing repository with its files.
  std::string key = type + "|" + id;
  auto& slot = repos_[key];
  if (!slot) slot.reset(new FakeRepo(*this, std::move(type), std::move(id)));
  return *slot;
}

FakeRepo& FakeHub::addModel(std::string id) { return add("models", std::move(id)); }
FakeRepo& FakeHub::addDataset(std::string id) { return add("datasets", std::move(id)); }

FakeRepo* FakeHub::repo(std::string_view type, std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = repos_.find(std::string(type) + "|" + std::string(id));
  return it == repos_.end() ? nullptr : it->second.get();
}

std::string FakeHub::url() const { return hub_->url(); }
std::string FakeHub::cdnUrl() const { return cdn_->url(); }

void FakeHub::setRedirect(Redirect r) {
  std::lock_guard lk(mu_);
  switches_.redirect = r;
}
void FakeHub::setTreePageSize(int n) {
  std::lock_guard lk(mu_);
  // 0 means no paging: the whole listing goes out as one page, unless the client sends a limit.
  switches_.treePageSize = std::max(n, 0);
}
void FakeHub::setDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  switches_.delay = d;
}
void FakeHub::setFailAll(int status) {
  std::lock_guard lk(mu_);
  switches_.failAll = status;
}
void FakeHub::setCutBodiesAfter(int64_t bytes) {
  std::lock_guard lk(mu_);
  switches_.cutAfter = bytes;
}
void FakeHub::throttle(int n, int retryAfter) {
  std::lock_guard lk(mu_);
  // The next n requests to either server get 429, whatever setFailAll says, and then answers
  // return to normal.
  switches_.throttleLeft = std::max(n, 0);
  switches_.retryAfter = retryAfter;
}
void FakeHub::setToken(std::string token) {
  std::lock_guard lk(mu_);
  // An empty token entitles nobody, so private and gated repositories stay closed.
  switches_.token = std::move(token);
}

bool FakeHub::setUnreachable(bool on) {
  if (on) {
    hub_->suspend();
    cdn_->suspend();
    return true;
  }
  // The hub's result is kept first and cdn_->resume() stands on the left of &&, so the CDN is
  // brought back even when the hub's port could not be.
  bool hub = hub_->resume();
  return cdn_->resume() && hub;
}

bool FakeHub::setCdnUnreachable(bool on) {
  if (on) {
    cdn_->suspend();
    return true;
  }
  return cdn_->resume();
}

// Hashes all contents ahead of time, so that the first request for a large file does not wait for
// it. The pointers are gathered under the lock and hashed after it.
void FakeHub::computeDigests() {
  std::vector<FilePtr> files;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, repo] : repos_)
      for (const auto& [sha, commit] : repo->state_->commits)
        for (const auto& [path, f] : commit.files) files.push_back(f);
  }
  for (const auto& f : files) f->digest();
}

std::vector<HubRequest> FakeHub::requests() const {
  // The log has a mutex of its own, so reading it does not compete with changes to repositories.
  // The caller gets a copy.
  std::lock_guard lk(recordMu_);
  return records_;
}

int FakeHub::count(HubCall kind) const {
  std::lock_guard lk(recordMu_);
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

// Forgets the log and the counts; repositories and switches stay as they are.
void FakeHub::reset() {
  std::lock_guard lk(recordMu_);
  records_.clear();
  counts_.clear();
}

// Takes no lock: the caller must hold mu_, as serve() does around route(). Outside callers have
// repo(), which locks for itself.
const FakeRepo* FakeHub::findRepo(std::string_view type, std::string_view id) const {
  auto it = repos_.find(std::string(type) + "|" + std::string(id));
  return it == repos_.end() ? nullptr : it->second.get();
}

const FakeRepo* FakeHub::findAlias(std::string_view type, std::string_view id) const {
  for (const auto& [key, repo] : repos_)
    if (repo->state_->type == type && std::ranges::find(repo->state_->aliases, id) != repo->state_->aliases.end())
      return repo.get();
  return nullptr;
}

// Must run with mu_ held. A path it does not recognise keeps the kind Other, which dispatch()
// answers with 404.
FakeHub::Route FakeHub::route(const LoopbackRequest& req, bool cdn) const {
  Route r;
  std::string path = req.path();
  r.segments = base::split(std::string_view(path).substr(path.empty() ? 0 : 1), '/');
  const auto& segs = r.segments;
  bool head = req.method == "HEAD";
  auto known = [&](std::string_view id) { return findRepo(r.type, id) || findAlias(r.type, id); };
  // Where the revision and path begin, after the keyword.
  size_t rest = 0;

  // Recognised on the hub's server as well, because a relative redirect leads the client back to
  // the host it came from.
  if (segs.size() >= 5 && segs[0] == "_cdn") {
    // /_cdn/{type}/{id, encoded as one segment}/{commit}/{path}
    r.kind = head ? HubCall::CdnHead : HubCall::CdnGet;
    r.type = segs[1];
    r.requestedId = decoded(segs[2]);
    r.idBegin = 2;
    r.idEnd = 3;
    r.revision = segs[3];
    r.path = joinDecoded(segs, 4, segs.size());
  } else if (cdn) {
    return r;
  } else if (segs.size() >= 3 && segs[0] == "api" && (segs[1] == "models" || segs[1] == "datasets")) {
    r.type = segs[1];
    // The id has one or two segments: a known id decides, else the word
    // after a single segment tells.
    static const std::set<std::string, std::less<>> keywords{"revision", "tree", "paths-info", "refs"};
    // A known id decides first. For unknown ids the next word does: /api/models/gpt/tree/main has
    // a keyword in fourth place, so the id is "gpt", while /api/models/acme/demo has none, so the
    // id is "acme/demo".
    size_t n = 1;
    if (segs.size() >= 4 && known(segs[2] + "/" + segs[3]))
      n = 2;
    else if (known(segs[2]))
      n = 1;
    else if (segs.size() >= 4 && !keywords.contains(segs[3]))
      n = 2;
    r.idBegin = 2;
    r.idEnd = 2 + n;
    r.requestedId = joinDecoded(segs, r.idBegin, r.idEnd);
    rest = r.idEnd + 1;
    std::string word = r.idEnd < segs.size() ? segs[r.idEnd] : std::string();
    if (r.idEnd == segs.size())
      r.kind = HubCall::Info;
    else if (word == "revision" && rest < segs.size())
      r.kind = HubCall::Revision;
    else if (word == "tree" && rest < segs.size())
      r.kind = HubCall::Tree;
    else if (word == "paths-info" && rest < segs.size() && req.method == "POST")
      r.kind = HubCall::PathsInfo;
    else if (word == "refs" && rest == segs.size())
      r.kind = HubCall::Refs;
    else
      return r;
  } else {
    // /{id}/resolve/{rev}/{path} and /datasets/{id}/resolve/{rev}/{path}
    auto at = std::ranges::find(segs, "resolve");
    // Equals the number of segments when "resolve" is absent, which the check below catches. For
    // /datasets/acme/d/resolve/main/a.txt it is 3: the id is segments 1 and 2, and the revision
    // starts at 4.
    size_t k = static_cast<size_t>(at - segs.begin());
    r.idBegin = !segs.empty() && segs[0] == "datasets" ? 1 : 0;
    // One or two id segments, then a revision and a path.
    if (at == segs.end() || k <= r.idBegin || k - r.idBegin > 2 || segs.size() < k + 3) return r;
    r.type = r.idBegin == 1 ? "datasets" : "models";
    r.idEnd = k;
    r.requestedId = joinDecoded(segs, r.idBegin, r.idEnd);
    r.kind = head ? HubCall::ResolveHead : HubCall::ResolveGet;
    rest = k + 1;
  }

  // The repository and its access.
  const FakeRepo* repo = findRepo(r.type, r.requestedId);
  // CDN links are made with the current id, so old ids are not followed there.
  if (!repo && r.kind != HubCall::CdnGet && r.kind != HubCall::CdnHead) {
    if (const FakeRepo* moved = findAlias(r.type, r.requestedId)) {
      r.access = Route::Access::Moved;
      r.id = moved->state_->id;
      return r;
    }
  }
  if (!repo) return r;
  const FakeRepoState& s = *repo->state_;
  r.id = s.id;
  // One value per repository, with private ahead of gated when both are set.
  r.access = s.isPrivate ? Route::Access::Private : s.gated ? Route::Access::Gated : Route::Access::Open;
  if (auto a = s.answers.find(r.kind); a != s.answers.end()) r.answer = a->second;

  // The revision: the first segment after the keyword, or a longer run of
  // segments when a ref name with "/" is written out raw ("refs/pr/1").
  auto pickRevision = [&](bool needsPath) {
    // A resolve request must leave at least one segment for the file's path; a tree request may
    // use them all for the revision.
    size_t last = needsPath ? segs.size() - 1 : segs.size();
    r.revision = decoded(segs[rest]);
    r.commit = s.resolve(r.revision);
    size_t used = 1;
    // For /acme/demo/resolve/refs/pr/1/a.txt it tries "refs", "refs/pr" and "refs/pr/1", stops at
    // the first that names a commit, and leaves "a.txt" as the path. If none does, the revision
    // stays the first segment, which the error then quotes.
    for (size_t k = rest + 2; r.commit.empty() && k <= last; ++k) {
      std::string name = joinDecoded(segs, rest, k);
      if (std::string sha = s.resolve(name); !sha.empty()) {
        r.revision = name;
        r.commit = sha;
        used = k - rest;
      }
    }
    r.path = joinDecoded(segs, rest + used, segs.size());
  };
  switch (r.kind) {
    case HubCall::Info:
      r.revision = "main";
      r.commit = s.resolve("main");
      break;
    case HubCall::Revision:
    case HubCall::PathsInfo:
      r.revision = joinDecoded(segs, rest, segs.size());
      r.commit = s.resolve(r.revision);
      break;
    case HubCall::Tree: pickRevision(false); break;
    case HubCall::ResolveHead:
    case HubCall::ResolveGet: pickRevision(true); break;
    case HubCall::CdnHead:
    // CDN links carry a commit sha, so branch and tag names are not looked up here.
    case HubCall::CdnGet: r.commit = s.commits.contains(r.revision) ? r.revision : ""; break;
    default: break;
  }
  if (auto c = s.commits.find(r.commit); c != s.commits.end()) {
    r.commitTitle = c->second.title;
    if (r.kind == HubCall::ResolveHead || r.kind == HubCall::ResolveGet || r.kind == HubCall::CdnHead ||
        r.kind == HubCall::CdnGet) {
      // A path that is not in the commit leaves files empty, which the resolve and CDN answers
      // turn into 404.
      if (auto f = c->second.files.find(r.path); f != c->second.files.end()) r.files.insert(*f);
    } else {
      r.files = c->second.files;
    }
  }
  if (r.kind == HubCall::Info || r.kind == HubCall::Revision || r.kind == HubCall::Refs) {
    r.tagValues = s.tagValues;
    r.members = s.members;
    r.branches = s.branches;
    r.tags = s.tags;
  }
  return r;
}

LoopbackResponse FakeHub::serve(const LoopbackRequest& req, bool cdn) {
  Route r;
  Switches sw;
  bool throttled = false;
  {
    // Route and switches are copied under one lock, so the answer reflects a single state. The
    // throttle is counted down in the shared switches and not in the copy, so requests running
    // side by side each use up one.
    std::lock_guard lk(mu_);
    r = route(req, cdn);
    sw = switches_;
    if (switches_.throttleLeft > 0) {
      --switches_.throttleLeft;
      throttled = true;
    }
  }
  {
    // Done before the answer and whatever it will be, so throttled and failed requests are counted
    // and a test can check the retries.
    std::lock_guard lk(recordMu_);
    records_.push_back(
        HubRequest{cdn ? "cdn" : "hub", r.kind, req.method, req.path(), req.query(), req.headers, req.body});
    ++counts_[r.kind];
  }

  // Throttling goes ahead of failAll, and either one goes ahead of routing results, scripted
  // answers included.
  const int failWith = throttled ? 429 : sw.failAll;
  LoopbackResponse resp = failWith ? hubError(failWith, "", failWith == 429 ? "Too Many Requests" : "Internal Error")
                                   : dispatch(req, r, sw);
  if (failWith == 429) resp.headers.set("Retry-After", std::to_string(sw.retryAfter));
  resp.delay = sw.delay;
  // Streamed bodies have applied the limit in fileBody, so this covers the plain ones. A body that
  // fits within the limit is sent whole.
  if (sw.cutAfter >= 0 && !resp.stream && static_cast<int64_t>(resp.body.size()) > sw.cutAfter) {
    resp.fault = LoopbackResponse::Fault::CloseMidBody;
    resp.closeAfterBytes = static_cast<size_t>(sw.cutAfter);
  }
  return resp;
}

// The checks run in a fixed order: unknown route, moved repository, access, scripted answer,
// missing revision. A scripted answer is therefore not seen by a client that may not read the
// repository.
LoopbackResponse FakeHub::dispatch(const LoopbackRequest& req, const Route& r, const Switches& sw) {
  using Access = Route::Access;
  if (r.kind == HubCall::Other) return hubError(404, "", "Sorry, we can't find the page you are looking for.");
  bool onCdn = r.kind == HubCall::CdnHead || r.kind == HubCall::CdnGet;
  if (onCdn && r.access == Access::Unknown) return LoopbackResponse::Text(404, "Not Found");
  if (r.access == Access::Moved) {
    // The Hub redirects a renamed repository's every route to the new id.
    std::string location;
    // Rebuilds the path from the raw segments, so its encoding stays as the client sent it. With
    // "old" renamed to acme/new, /old/resolve/main/a.txt becomes /acme/new/resolve/main/a.txt.
    // Status 307 keeps the method, so a POST is repeated as a POST.
    for (size_t i = 0; i < r.segments.size(); ++i) {
      if (i == r.idBegin) location += "/" + encodePath(r.id);
      if (i < r.idBegin || i >= r.idEnd) location += "/" + r.segments[i];
    }
    if (!req.query().empty()) location += "?" + req.query();
    auto moved = LoopbackResponse::Text(307, "Temporary Redirect. Redirecting to " + location);
    moved.headers.set("Location", location);
    return moved;
  }
  // The token of setToken reads private and gated repositories.
  const bool entitled = !sw.token.empty() && req.headers.get("Authorization") == "Bearer " + sw.token;
  // CDN requests skip the access check, as the link itself is what admits a client there.
  // Elsewhere an unknown repository and a private one get the same 401, and a valid token does not
  // change it for the unknown one.
  if (!onCdn && !(entitled && (r.access == Access::Private || r.access == Access::Gated))) {
    if (r.access == Access::Unknown || r.access == Access::Private)
      return hubError(401, "RepoNotFound", "Invalid username or password.");
    // A download without any Authorization header gets 401; with one that does not match, or for
    // another kind of call, it is 403.
    if (r.access == Access::Gated)
      return hubError(!req.headers.has("Authorization") && (r.kind == HubCall::ResolveHead || r.kind == HubCall::ResolveGet)
                          ? 401
                          : 403,
                      "GatedRepo",
                      "Access to " + std::string(r.type == "datasets" ? "dataset " : "model ") + r.id +
                          " is restricted. You must have access to it and be authenticated to access it. "
                          "Please log in.");
  }
  if (r.answer) {
    auto resp = scripted(r.answer->status, r.answer->body);
    for (const auto& [k, v] : r.answer->headers.entries()) resp.headers.set(k, v);
    return resp;
  }
  // Info and refs can be answered without a commit; the other calls would have nothing to
  // describe.
  bool needsCommit = r.kind != HubCall::Info && r.kind != HubCall::Refs;
  if (needsCommit && r.commit.empty()) {
    if (onCdn) return LoopbackResponse::Text(404, "Not Found");
    return hubError(404, "RevisionNotFound", "Invalid rev id: " + r.revision);
  }
  switch (r.kind) {
    case HubCall::Info:
    case HubCall::Revision: return answerInfo(req, r);
    case HubCall::Tree: return answerTree(req, r, sw);
    case HubCall::PathsInfo: return answerPathsInfo(req, r);
    case HubCall::Refs: return answerRefs(r);
    case HubCall::ResolveHead:
    case HubCall::ResolveGet: return answerResolve(req, r, sw);
    case HubCall::CdnHead:
    case HubCall::CdnGet: return answerCdn(req, r, sw);
    case HubCall::Other: break;
  }
  return hubError(404, "", "Not Found");
}

LoopbackResponse FakeHub::answerInfo(const LoopbackRequest& req, const Route& r) {
  const bool blobs = truthy(firstField(req.query(), "blobs"));
  auto slash = r.id.find('/');
  // Derived from type and id and cut to 24 hex digits, so it is the same in every run and differs
  // between a model and a dataset of one name.
  Json info{{"_id", base::sha1Hex("fakehub id " + r.type + "/" + r.id).substr(0, 24)}, {"id", r.id}};
  if (r.type == "models") info["modelId"] = r.id;
  if (slash != std::string::npos) info["author"] = r.id.substr(0, slash);
  int64_t storage = 0;
  Json siblings = Json::array();
  for (const auto& [path, f] : r.files) {
    Json sibling{{"rfilename", path}};
    // Sizes and digests are given on request only, which also spares the hashing of all contents
    // for a plain info call.
    if (blobs) {
      sibling["size"] = f->size;
      sibling["blobId"] = f->digest().oid;
      if (f->lfs) sibling["lfs"] = Json{{"sha256", f->digest().sha256}, {"size", f->size}};
    }
    siblings.push_back(std::move(sibling));
    storage += f->size;
  }
  info["sha"] = r.commit;
  info["lastModified"] = kDate;
  info["private"] = r.access == Route::Access::Private;
  info["gated"] = r.access == Route::Access::Gated ? Json("manual") : Json(false);
  info["disabled"] = false;
  info["downloads"] = 0;
  info["likes"] = 0;
  info["tags"] = r.tagValues;
  info["siblings"] = std::move(siblings);
  info["createdAt"] = kDate;
  info["usedStorage"] = storage;
  // Comes last, so a test can replace any field above as well as add new ones. Text that does not
  // parse as JSON is used as a string.
  for (const auto& [key, text] : r.members) {
    Json value = Json::parse(text, nullptr, false);
    info[key] = value.is_discarded() ? Json(text) : std::move(value);
  }
  return jsonAnswer(200, info.dump());
}

LoopbackResponse FakeHub::answerTree(const LoopbackRequest& req, const Route& r, const Switches& sw) {
  std::string query = req.query();
  bool recursive = truthy(firstField(query, "recursive"));
  bool expand = truthy(firstField(query, "expand"));
  std::string dir = r.path;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A path that names a file is refused as well, since directories exist only as prefixes of file
  // paths. The top level is accepted even when the commit has no files.
  if (!dir.empty() && !isDirectory(r.files, dir)) return hubError(404, "EntryNotFound", "Entry not found: " + dir);

  std::string prefix = dir.empty() ? "" : dir + "/";
  std::vector<Json> items;
  std::set<std::string> dirs;
  for (const auto& [path, f] : r.files) {
    if (!base::startsWith(path, prefix)) continue;
    std::string rel = path.substr(prefix.size());
    auto parts = base::split(rel, '/');
    std::string at = dir;
    // Walks the parent directories of the file. For "a/b/c.txt" a recursive listing gives "a",
    // "a/b" and the file; a plain one stops after "a".
    for (size_t i = 0; i + 1 < parts.size() && (recursive || i == 0); ++i) {
      at += (at.empty() ? "" : "/") + parts[i];
      if (dirs.insert(at).second) items.push_back(dirItem(at, r.commit, r.commitTitle, expand));
    }
    if (recursive || parts.size() == 1) items.push_back(treeItem(*f, r.commit, r.commitTitle, expand));
  }
  // Directories were added at their first file, which is not path order: "a-b.txt" precedes "a/x"
  // in the map, yet "a" must precede "a-b.txt". The cursor counts items, so the order has to be
  // the same on every request.
  std::ranges::sort(items, {}, [](const Json& j) { return j["path"].get<std::string>(); });

  // Pages: `limit` from the client, or the fake's page size; the cursor is
  // the offset of the next item, opaque to clients.
  size_t pageSize = static_cast<size_t>(sw.treePageSize);
  if (std::string limit = firstField(query, "limit"); !limit.empty())
    pageSize = static_cast<size_t>(std::max(1ll, std::atoll(limit.c_str())));
  size_t offset = 0;
  if (std::string cursor = firstField(query, "cursor"); !cursor.empty()) {
    std::string text;
    // A cursor that does not decode starts again at the first item. One beyond the end gives an
    // empty page without a Link header.
    if (base::base64UrlDecode(cursor, text)) offset = static_cast<size_t>(std::atoll(text.c_str()));
  }
  offset = std::min(offset, items.size());
  size_t end = pageSize == 0 ? items.size() : std::min(items.size(), offset + pageSize);
  Json page = Json::array();
  for (size_t i = offset; i < end; ++i) page.push_back(std::move(items[i]));
  auto resp = jsonAnswer(200, page.dump());
  // With 5 items and a limit of 2, the pages hold items 0 and 1, 2 and 3, then 4; the last page
  // has no Link, which ends the client's loop.
  if (end < items.size()) {
    std::string next;
    // Keeps the client's other parameters, such as recursive and limit, and drops the old cursor
    // so that the link has just the new one.
    for (const auto& part : base::split(query, '&'))
      if (!part.empty() && !base::startsWith(part, "cursor=")) next += part + "&";
    next += "cursor=" + base::base64UrlEncode(std::to_string(end));
    resp.headers.set("Link", "<" + url() + req.path() + "?" + next + ">; rel=\"next\"");
  }
  return resp;
}

LoopbackResponse FakeHub::answerPathsInfo(const LoopbackRequest& req, const Route& r) {
  std::vector<std::string> paths;
  bool expand = false;
  // The call takes a JSON body or form fields. JSON of the wrong shape is refused with 400, while
  // unknown form fields are passed over.
  if (base::startsWith(base::toLower(req.headers.get("Content-Type")), "application/json")) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("paths") || !body["paths"].is_array())
      return hubError(400, "", "Invalid body: expected {\"paths\": [...]}");
    for (const auto& p : body["paths"]) {
      if (!p.is_string()) return hubError(400, "", "Invalid body: paths must be strings");
      paths.push_back(p.get<std::string>());
    }
    if (body.contains("expand")) expand = body["expand"].is_boolean() ? body["expand"].get<bool>() : false;
  } else {
    for (const auto& text : {req.query(), req.body})
      for (auto& [key, value] : formFields(text)) {
        // One field may hold several paths separated by commas, and the field may also be
        // repeated.
        if (key == "paths" || key == "paths[]")
          for (auto& p : base::split(value, ',')) paths.push_back(p);
        if (key == "expand") expand = truthy(value);
      }
  }
  Json out = Json::array();
  std::set<std::string> seen;
  for (auto p : paths) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    // Checked after the trailing slashes are gone, so "a" and "a/" give one item. Paths that do
    // not exist are left out without an error, and the rest keep the request's order.
    if (p.empty() || !seen.insert(p).second) continue;
    if (auto f = r.files.find(p); f != r.files.end())
      out.push_back(treeItem(*f->second, r.commit, r.commitTitle, expand));
    else if (isDirectory(r.files, p))
      out.push_back(dirItem(p, r.commit, r.commitTitle, expand));
  }
  return jsonAnswer(200, out.dump());
}

LoopbackResponse FakeHub::answerRefs(const Route& r) {
  Json branches = Json::array(), converts = Json::array(), tags = Json::array();
  for (const auto& [name, sha] : r.branches) {
    // "refs/convert/parquet" is listed as a convert named "parquet", since the prefix has 13
    // characters. Other branches under "refs/", such as "refs/pr/1", appear in none of the lists.
    if (base::startsWith(name, "refs/convert/"))
      converts.push_back(Json{{"name", name.substr(13)}, {"ref", name}, {"targetCommit", sha}});
    else if (!base::startsWith(name, "refs/"))
      branches.push_back(Json{{"name", name}, {"ref", "refs/heads/" + name}, {"targetCommit", sha}});
  }
  for (const auto& [name, sha] : r.tags)
    tags.push_back(Json{{"name", name}, {"ref", "refs/tags/" + name}, {"targetCommit", sha}});
  return jsonAnswer(200, Json{{"branches", branches}, {"converts", converts}, {"tags", tags}}.dump());
}

LoopbackResponse FakeHub::answerResolve(const LoopbackRequest& req, const Route& r, const Switches& sw) {
  if (r.files.empty()) return hubError(404, "EntryNotFound", "Entry not found");
  const FilePtr& f = r.files.begin()->second;
  const FileFaults& faults = f->faults;
  // A 404 fault looks just like a missing file, error code included; other statuses come without a
  // code.
  if (faults.status == 404) return hubError(404, "EntryNotFound", "Entry not found");
  if (faults.status) return hubError(faults.status, "", "Internal Error");

  base::Headers h;
  if (!faults.noCommit) h.set("X-Repo-Commit", r.commit);
  setEtags(h, *f, true);
  if (!f->lfs) {
    h.set("Content-Type", contentType(f->path));
    return fileBody(req, f, std::move(h), sw.cutAfter);
  }

  // LFS files live on the CDN: the Hub answers 302 with the file's size and
  // sha256, and the client follows.
  std::string cdnPath = "/_cdn/" + r.type + "/" + encodeSegment(r.id) + "/" + r.commit + "/" + encodePath(f->path) +
                        "?Expires=4102444800&Signature=fakehub&Key-Pair-Id=FAKEHUB";
  // A relative link brings the client back to this server, where route() knows the same path.
  std::string location = sw.redirect == Redirect::Relative ? cdnPath : cdnUrl() + cdnPath;
  // The redirect has a body of its own, so the file's size travels in X-Linked-Size. Odd text goes
  // ahead of a withheld size when a test sets both.
  if (!faults.sizeText.empty())
    h.set("X-Linked-Size", faults.sizeText);
  else if (!faults.noSize)
    h.set("X-Linked-Size", std::to_string(f->size));
  auto resp = LoopbackResponse::Text(302, "Found. Redirecting to " + location);
  for (const auto& [k, v] : h.entries()) resp.headers.set(k, v);
  resp.headers.set("Location", location);
  if (sw.redirect == Redirect::Xet) {
    // What the Hub adds for a file stored through Xet: its Xet hash, and
    // where a Xet client gets a token and the file's reconstruction.
    const std::string api = url() + "/api/" + r.type + "/" + encodePath(r.id);
    // Made from the file's sha256, so equal contents get equal hashes. The status and Location
    // remain, so a client that knows nothing of Xet still follows the redirect.
    resp.headers.set("X-Xet-Hash", base::sha256Hex("xet " + f->digest().sha256));
    resp.headers.set("X-Xet-Refresh-Route", "/api/" + r.type + "/" + encodePath(r.id) + "/xet-read-token/" + r.commit);
    resp.headers.set("Link", "<" + api + "/xet-read-token/" + r.commit + ">; rel=\"xet-auth\", <" + cdnUrl() +
                                 "/v1/reconstructions/" + base::sha256Hex("xet " + f->digest().sha256) +
                                 ">; rel=\"xet-reconstruction-info\"");
  }
  return resp;
}

LoopbackResponse FakeHub::answerCdn(const LoopbackRequest& req, const Route& r, const Switches& sw) {
  if (r.files.empty()) return LoopbackResponse::Text(404, "Not Found");
  const FilePtr& f = r.files.begin()->second;
  // Strikes after the hub's redirect has succeeded, so a test can fail the second step of a
  // download alone.
  if (f->faults.cdnStatus) return LoopbackResponse::Text(f->faults.cdnStatus, "CDN error");
  base::Headers h;
  h.set("Content-Type", "application/octet-stream");
  // Sets the plain ETag without the linked one; for an LFS file it is the same sha256 the hub
  // announced, so a client can compare the two.
  setEtags(h, *f, false);
  return fileBody(req, f, std::move(h), sw.cutAfter);
}

}  // namespace testsupport

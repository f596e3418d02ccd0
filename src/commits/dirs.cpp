/*
 * Reads, writes and walks directory records: JSON texts, one per directory, whose id is the
 * SHA-256 of the text. A directory entry carries the id of its own record, so a root id fixes a
 * whole tree, and records are fetched one at a time as a path or a listing reaches them. Fetched
 * records are checked against their id, decoded, then cached per repository and shared as
 * immutable objects between the trees made here. Lookups and resumed listings use binary search,
 * so everything rests on entries being in strict key order, where a directory's key is its name
 * plus "/".
 */
#include "commits/dirs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace commits {

namespace {

// A directory of 1,000,000 files is about 200 MB of record.
constexpr size_t kMaxDirectoryBytes = size_t{512} << 20;

// The reading methods below take no context from their caller, so the store reads run under this
// shared one.
const base::Context& storeContext() { return base::Context::SharedBackground(); }

// Reported as internal: the stored data is at fault, not the request.
base::Error damaged(const std::string& what) {
  return base::Errorf("stored directory: " + what, base::Code::kInternal);
}

// Upper-case digits are refused, so an id has one spelling and can be compared as text.
bool isLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The slash gives git's tree order. A file "a.b", a directory "a" and a file "a0" sort in that
// order, because "." < "/" < "0"; by bare name the directory would come first.
std::string entryKey(const DirEntry& e) { return e.isDirectory() ? e.name + "/" : e.name; }

// Same result as comparing entryKey(e) with `key`, but without building a string for each step of
// a binary search. Negative when the entry sorts before `key`, zero when equal, positive when
// after.
int compareEntryKey(const DirEntry& e, std::string_view key) {
  const std::string_view name = e.name;
  const size_t n = std::min(name.size(), key.size());
  if (int c = name.substr(0, n).compare(key.substr(0, n)); c != 0) return c;
  // One is a prefix of the other.
  if (key.size() < name.size()) return 1;
  // For a file the name is the whole key, so a longer `key` that starts with it sorts after: file
  // "a" is before "a/x".
  if (!e.isDirectory()) return key.size() == name.size() ? 0 : -1;
  // The entry's key is its name followed by "/".
  if (key.size() == name.size()) return 1;
  // The name ran out first, so the entry's implied "/" meets the next byte of `key`. Directory "a"
  // against "a.b": "/" is greater than ".", so the entry is after (1). The byte is taken as
  // unsigned, as string comparison does, so that non-ASCII names sort above "/".
  const unsigned char next = static_cast<unsigned char>(key[name.size()]);
  if (next != '/') return '/' < next ? -1 : 1;
  // Directory "a" equals "a/" and sorts before anything longer, such as "a/x".
  return key.size() == name.size() + 1 ? 0 : -1;
}

namespace {

std::string keyOf(const DirEntry& e) { return entryKey(e); }
int compareKey(const DirEntry& e, std::string_view key) { return compareEntryKey(e, key); }

// The first entry whose key is greater than `key`.
std::vector<DirEntry>::const_iterator firstAfter(const std::vector<DirEntry>& entries, std::string_view key) {
  return std::upper_bound(entries.begin(), entries.end(), key,
                          [](std::string_view k, const DirEntry& e) { return compareKey(e, k) > 0; });
}

// The kind has to be known, since it decides the key: with a file "a.b" present, "a" and "a/"
// belong on different sides of it. The pointer is into `record` and is good only as long as that
// lives.
const DirEntry* findNamed(const DirRecord& record, std::string_view name, bool directory) {
  const std::string key = directory ? std::string(name) + "/" : std::string(name);
  auto it = std::lower_bound(record.entries.begin(), record.entries.end(), key,
                             [](const DirEntry& e, const std::string& k) { return compareKey(e, k) < 0; });
  // lower_bound gives the first entry not before the key, which may be a different one or the end,
  // so the name and kind are checked again.
  if (it == record.entries.end() || it->name != name || it->isDirectory() != directory) return nullptr;
  return &*it;
}

// The cache's measure of a record: an estimate of its heap use. The vector counts by capacity, as
// that is what is allocated, and the strings' own buffers are added entry by entry.
size_t weightOf(const DirRecord& r) {
  size_t n = base::heapBytes(sizeof(DirRecord) + 16) + base::heapBytes(r.entries.capacity() * sizeof(DirEntry)) +
             base::heapBytes(r.tree) + 256;
  for (const auto& e : r.entries)
    n += base::heapBytes(e.name) + base::heapBytes(e.oid) + base::heapBytes(e.commit) + base::heapBytes(e.sha256) +
         base::heapBytes(e.xet) + base::heapBytes(e.at) + base::heapBytes(e.dir);
  return n;
}

// An empty prefix is the root, whose items have no leading slash.
std::string join(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

Entry entryFile(const DirEntry& e, std::string path) {
  Entry f;
  f.path = std::move(path);
  f.sha256 = e.sha256;
  f.size = e.size;
  f.lfs = e.lfs;
  // For an LFS file git's object is the pointer, not the content, so `blob` stays unset.
  if (!e.lfs) f.blob = e.oid;
  f.at = e.at;
  f.commit = e.commit;
  f.xet = e.xet;
  return f;
}

// The member order here is part of the format: the id is a hash of this text, so reordering,
// adding or renaming a member gives the same directory another id. ordered_json keeps the order of
// insertion; plain json would sort the names.
std::string encodeDirRecord(const DirRecord& record) {
  nlohmann::ordered_json j;
  j["tree"] = record.tree;
  auto& list = j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : record.entries) {
    nlohmann::ordered_json o;
    o["name"] = e.name;
    o["mode"] = std::string(git::modeText(e.mode));
    o["oid"] = e.oid;
    if (e.isDirectory()) {
      o["dir"] = e.dir;
      o["files"] = e.files;
      o["bytes"] = e.bytes;
    } else {
      o["size"] = e.size;
      // Optional members are left out when empty rather than written as "", which also bears on
      // the id.
      if (!e.sha256.empty()) o["sha256"] = e.sha256;
      o["lfs"] = e.lfs;
      if (!e.xet.empty()) o["xet"] = e.xet;
      if (!e.at.empty()) o["at"] = e.at;
    }
    o["commit"] = e.commit;
    list.push_back(std::move(o));
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dirRecordID(std::string_view text) { return base::sha256Hex(text); }

// Accepts only what the rest of the code relies on: well-formed ids, known modes, valid names and
// ordered entries. An empty entry list is fine; the first thing wrong fails the whole record.
base::Result<DirRecord> decodeDirRecord(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(damaged("not a JSON object"));
  DirRecord r;
  if (auto err = entities::takeMember(*doc, "tree", r.tree)) return base::Fail(damaged(err.text()));
  if (!isLowerHex(r.tree, 40)) return base::Fail(damaged("bad tree id"));
  auto it = doc->find("entries");
  if (it == doc->end() || !it->is_array()) return base::Fail(damaged("no entries"));
  r.entries.reserve(it->size());
  for (auto& o : *it) {
    if (!o.is_object()) return base::Fail(damaged("an entry is not an object"));
    DirEntry e;
    std::string mode;
    // All the members are taken before the loop looks at the results; the first error in list
    // order is the one reported.
    for (auto err : {entities::takeMember(o, "name", e.name), entities::takeMember(o, "mode", mode),
                     entities::takeMember(o, "oid", e.oid), entities::takeMember(o, "commit", e.commit)})
      if (err) return base::Fail(damaged(err.text()));
    // These are git's own mode texts, a directory's without a leading zero. Any other, such as a
    // submodule's 160000, is refused.
    if (mode == "40000") e.mode = git::Mode::kTree;
    else if (mode == "100644") e.mode = git::Mode::kFile;
    else if (mode == "100755") e.mode = git::Mode::kExecutable;
    else if (mode == "120000") e.mode = git::Mode::kSymlink;
    else return base::Fail(damaged("bad mode " + base::quote(mode)));
    if (!isLowerHex(e.oid, 40) || git::validateEntryName(e.name)) return base::Fail(damaged("bad entry"));
    if (e.isDirectory()) {
      for (auto err : {entities::takeMember(o, "dir", e.dir), entities::takeMember(o, "files", e.files),
                       entities::takeMember(o, "bytes", e.bytes)})
        if (err) return base::Fail(damaged(err.text()));
      // 64 digits, as this is the SHA-256 id of another record; `oid` with its 40 is the git
      // object.
      if (!isLowerHex(e.dir, 64)) return base::Fail(damaged("bad directory record id"));
    } else {
      for (auto err : {entities::takeMember(o, "size", e.size), entities::takeMember(o, "sha256", e.sha256),
                       entities::takeMember(o, "lfs", e.lfs), entities::takeMember(o, "xet", e.xet),
                       entities::takeMember(o, "at", e.at)})
        if (err) return base::Fail(damaged(err.text()));
    }
    r.entries.push_back(std::move(e));
  }
  // Strictly ascending, so a repeated key fails too. The binary searches would miss entries in a
  // record that broke this.
  for (size_t i = 1; i < r.entries.size(); ++i)
    if (!(keyOf(r.entries[i - 1]) < keyOf(r.entries[i]))) return base::Fail(damaged("entries out of order"));
  return r;
}

base::Result<std::string> gitTreeBody(const std::vector<DirEntry>& entries) {
  std::vector<git::TreeEntry> tree;
  tree.reserve(entries.size());
  for (const auto& e : entries) {
    auto oid = git::Oid::parse(e.oid, true);
    if (!oid) return base::Fail(oid.error());
    tree.push_back(git::TreeEntry{e.mode, e.name, *oid});
  }
  return git::encodeTree(std::move(tree));
}

Directories::Directories(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, size_t cacheBytes)
    : bucket_(std::move(bucket)), keys_(std::move(keys)), cache_(cacheBytes) {}

// The shared pointer keeps a record usable after the cache has dropped it. Only a record that
// passed both the id check and decoding is cached, so a failure is tried afresh on the next call.
base::Result<std::shared_ptr<const DirRecord>> Directories::read(const layout::RepoRef& repo,
                                                                 const std::string& xid) {
  const std::string key = repo.Type + "/" + repo.ID + "@" + xid;
  auto found = cache_.lookup(key);
  if (found.answer()) return found.answer();
  auto blob = bucket_->read(storeContext(), keys_.directory(repo, xid), kMaxDirectoryBytes);
  if (!blob) {
    // A commit names only records that were written: a missing one is a
    // damaged repository, never "no such directory".
    if (blob.error().code() == base::Code::kNotFound) return base::Fail(damaged("record " + xid + " is missing"));
    return base::Fail(blob.error());
  }
  // The text is what its id says: a record replaced in the store is refused.
  if (dirRecordID(blob->bytes) != xid) return base::Fail(damaged("record " + xid + " does not match its id"));
  auto decoded = decodeDirRecord(blob->bytes);
  if (!decoded) return base::Fail(decoded.error());
  auto shared = std::make_shared<const DirRecord>(std::move(*decoded));
  cache_.put(key, shared, weightOf(*shared));
  return shared;
}

void Directories::remember(const layout::RepoRef& repo, const std::string& xid,
                           std::shared_ptr<const DirRecord> record) {
  // Weighed before the call: arguments are evaluated in no fixed order, and `record` may be moved
  // from by then.
  const size_t weight = weightOf(*record);
  cache_.put(repo.Type + "/" + repo.ID + "@" + xid, std::move(record), weight);
}

// The "@" ends the repository's id in the cache key, so forgetting "ab" leaves the records of
// "abc" alone.
void Directories::forget(const layout::RepoRef& repo) { cache_.eraseWithPrefix(repo.Type + "/" + repo.ID + "@"); }

namespace {

class GitTree final : public FileTree {
 public:
  // `held_` must be declared before `dirs_`: members are initialized in declaration order, and
  // `dirs_` refers to what `held_` owns. The counts are taken as given, not summed from the
  // records.
  GitTree(std::shared_ptr<Directories> dirs, layout::RepoRef repo, std::string root, size_t files, int64_t bytes)
      : held_(std::move(dirs)),
        dirs_(*held_), repo_(std::move(repo)), root_(std::move(root)), files_(files), bytes_(bytes) {}

  size_t fileCount() const override { return files_; }
  int64_t totalBytes() const override { return bytes_; }

  // A directory or a missing path gives nullopt; only a failed read is an error. The path is used
  // as it stands, without the trimming item and list do.
  base::Result<std::optional<Entry>> file(std::string_view path) const override {
    auto found = lookup(path);
    if (!found) return base::Fail(found.error());
    if (!found->entry || found->entry->isDirectory()) return std::optional<Entry>();
    return std::optional<Entry>(entryFile(*found->entry, std::string(path)));
  }

  base::Result<std::optional<TreeItem>> item(std::string_view path, const CommitOrder&) const override {
    std::string p = trimmed(path);
    // No entry describes the root, so its item is made from its record and the tree's totals, with
    // no path or last commit.
    if (p.empty()) {
      auto root = dirs_.read(repo_, root_);
      if (!root) return base::Fail(root.error());
      TreeItem top;
      top.directory = true;
      top.treeOid = (*root)->tree;
      top.files = static_cast<int64_t>(files_);
      top.bytes = bytes_;
      return std::optional<TreeItem>(std::move(top));
    }
    auto found = lookup(p);
    if (!found) return base::Fail(found.error());
    if (!found->entry) return std::optional<TreeItem>();
    return std::optional<TreeItem>(itemOf(*found->entry, p));
  }

  base::Result<TreeListing> list(std::string_view dir, bool recursive, std::string_view after, size_t limit,
                                 const CommitOrder&) const override {
    // An empty path, or one of slashes only, lists the root. `after` is a full path from the root,
    // not one relative to `dir`.
    const std::string prefix = trimmed(dir);
    std::string xid = root_;
    if (!prefix.empty()) {
      auto found = lookup(prefix);
      if (!found) return base::Fail(found.error());
      if (!found->entry || !found->entry->isDirectory())
        return base::Fail(base::Errorf("no directory " + base::quote(prefix), base::Code::kNotFound));
      xid = found->entry->dir;
    }
    TreeListing out;
    if (auto err = walk(xid, prefix, after, recursive, limit, out)) return base::Fail(err);
    return out;
  }

  base::Error forEachFile(const std::function<bool(const Entry&)>& visit) const override {
    bool stop = false;
    return visitAll(root_, "", visit, stop);
  }

 private:
  struct Found {
    const DirEntry* entry = nullptr;
    // Without it the cache could drop the record while the caller still reads the entry.
    std::shared_ptr<const DirRecord> holder;  // keeps `entry` alive
  };

  static std::string trimmed(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
  }

  // The entry at a path (file or directory), walking its directories.
  base::Result<Found> lookup(std::string_view path) const {
    // For "a/b/c" this reads the root, then the records of "a" and "a/b", and searches the last
    // one for "c". Before the last name only directories match, so a missing one, or a file in its
    // place, ends in an empty Found.
    std::string xid = root_;
    for (;;) {
      auto record = dirs_.read(repo_, xid);
      if (!record) return base::Fail(record.error());
      const size_t slash = path.find('/');
      const std::string_view name = path.substr(0, slash);
      if (slash == std::string_view::npos) {
        // The last name may be of either kind, and each has its own key, hence two searches.
        const DirEntry* e = findNamed(**record, name, false);
        if (!e) e = findNamed(**record, name, true);
        return Found{e, *record};
      }
      const DirEntry* d = findNamed(**record, name, true);
      if (!d) return Found{};
      xid = d->dir;
      path.remove_prefix(slash + 1);
    }
  }

  static TreeItem itemOf(const DirEntry& e, const std::string& path) {
    TreeItem item;
    if (!e.isDirectory()) {
      item.file = entryFile(e, path);
      return item;
    }
    item.directory = true;
    item.path = path;
    item.treeOid = e.oid;
    item.lastCommit = e.commit;
    item.files = e.files;
    item.bytes = e.bytes;
    return item;
  }

  // The items of directory `xid` (whose path is `prefix`) after `after`,
  // into `out` until it holds `limit`; `more` once one more was found.
  base::Error walk(const std::string& xid, const std::string& prefix, std::string_view after, bool recursive,
                   size_t limit, TreeListing& out) const {
    auto record = dirs_.read(repo_, xid);
    if (!record) return record.error();
    const auto& entries = (*record)->entries;
    // Only a cursor inside this directory skips any of it.
    const std::string inside = prefix.empty() ? std::string() : prefix + "/";
    std::string_view rest;
    // In "src", the cursor "src/a.c" leaves "a.c" to search for. A cursor that stopped on a
    // directory needs its slash: "lib/" resumes after lib, while "lib" sorts before that key and
    // lists lib again.
    bool skipping = !after.empty() && after.starts_with(inside);
    if (skipping) rest = after.substr(inside.size());
    auto it = skipping ? firstAfter(entries, rest) : entries.begin();
    // A directory the cursor lies in sorts before the cursor: its item was
    // listed, the rest of it was not.
    if (skipping && recursive && it != entries.begin()) {
      // Only the entry just before `it` can hold the cursor: a key between "lib/" and "lib/x.c"
      // would itself start with "lib/". After "lib/x.c" the rest of lib is listed first, then the
      // entries that follow it. The full cursor is passed on, as each level strips its own prefix.
      const DirEntry& before = *std::prev(it);
      const std::string key = keyOf(before);
      if (before.isDirectory() && rest.size() >= key.size() && rest.starts_with(key)) {
        if (auto err = walk(before.dir, join(prefix, before.name), after, true, limit, out)) return err;
        if (out.more) return {};
      }
    }
    for (; it != entries.end(); ++it) {
      // Tested before adding, so `more` means that another item really exists. With limit 2,
      // entries a, b, c set it on reaching c; a and b alone end the loop without it. `out` is
      // shared by all levels, so the limit covers the whole listing.
      if (out.items.size() >= limit) {
        out.more = true;
        return {};
      }
      const std::string path = join(prefix, it->name);
      out.items.push_back(itemOf(*it, path));
      if (recursive && it->isDirectory()) {
        // No cursor here: this directory lies wholly after it and is listed from its start.
        if (auto err = walk(it->dir, path, "", true, limit, out)) return err;
        if (out.more) return {};
      }
    }
    return {};
  }

  // Depth first, in key order. `stop` is shared by all levels, so a visitor returning false in a
  // subdirectory also ends the loops above it; that is not an error. A failed read is, though
  // files before it were already visited.
  base::Error visitAll(const std::string& xid, const std::string& prefix,
                       const std::function<bool(const Entry&)>& visit, bool& stop) const {
    auto record = dirs_.read(repo_, xid);
    if (!record) return record.error();
    for (const auto& e : (*record)->entries) {
      if (stop) return {};
      const std::string path = join(prefix, e.name);
      if (e.isDirectory()) {
        if (auto err = visitAll(e.dir, path, visit, stop)) return err;
      } else if (!visit(entryFile(e, path))) {
        stop = true;
      }
    }
    return {};
  }

  std::shared_ptr<Directories> held_;
  Directories& dirs_;
  layout::RepoRef repo_;
  std::string root_;
  size_t files_;
  int64_t bytes_;
};

}  // namespace

// Needs this object to be owned by a shared_ptr, as shared_from_this demands; the tree then keeps
// it alive. Nothing is read here, so a missing or damaged root record shows only at the first
// access that needs it.
std::shared_ptr<const FileTree> Directories::gitTree(const layout::RepoRef& repo, std::string rootXid,
                                                     size_t fileCount, int64_t bytes) {
  return std::make_shared<GitTree>(shared_from_this(), repo, std::move(rootXid), fileCount, bytes);
}

}  // namespace commits

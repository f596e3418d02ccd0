/*
 * Turns a base tree and a list of file changes into the git trees, blob records and directory
 * records of a new commit, reading and rewriting only the directories the changes need. Operations
 * first edit an in-memory tree of Nodes and mark the path from the root to each change. rootTree()
 * then hashes the marked directories from the bottom up, and finish() adds the commit id and
 * encodes their records. The tree id does not depend on the commit id, so a caller can ask for it
 * first. Operations must all be applied before either call, because the trees are made once.
 * Nothing is stored here: the writes are queued and handed to the caller.
 */
#include "commits/tree_update.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace commits {

// A directory the commit may change: its entries (read from its record
// when first needed) and the directories below it opened for changes.
struct TreeUpdate::Node {
  std::string xid;  // the record it was read from; "" for a new directory
  // A new directory starts out loaded, since it has no record to read.
  bool loaded = false;
  // Set on a directory together with those above it, as a new tree id below changes each of
  // theirs; finishTree() does not enter an unchanged child.
  bool changed = false;
  std::vector<DirEntry> entries;  // in git's order
  // Until finishTree() runs, a node here is ahead of its entry in `entries`: the entry may be
  // missing for a new directory, or still present for an emptied one.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> open;
  // Made by rootTree().
  std::string tree;
  // Counted over everything below; 0 makes the parent drop this directory.
  int64_t files = 0;
  int64_t bytes = 0;
};

namespace {

using Entries = std::vector<DirEntry>;

// A directory is looked up as "a/", a file as "a", so the two have different places with "a.txt"
// between them. The lower bound is only the first entry not before the key, hence the check of
// name and kind; end() when there is no match.
Entries::iterator findEntry(Entries& entries, std::string_view name, bool directory) {
  const std::string key = directory ? std::string(name) + "/" : std::string(name);
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const DirEntry& e, const std::string& k) { return compareEntryKey(e, k) < 0; });
  if (it == entries.end() || it->name != name || it->isDirectory() != directory) return entries.end();
  return it;
}

// Does not look for an entry with the same key; callers do that first, or the directory would list
// a name twice.
void insertSorted(Entries& entries, DirEntry e) {
  const std::string key = entryKey(e);
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const DirEntry& x, const std::string& k) { return compareEntryKey(x, k) < 0; });
  entries.insert(it, std::move(e));
}

// "a/b/c" gives "a", "b", "c", and a path without a slash gives itself, so the result has at least
// one segment. The views point into `path`, which must outlive them.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string blobRecord(const DirEntry& e) {
  nlohmann::ordered_json j;
  j["sha256"] = e.sha256;
  j["size"] = e.size;
  j["lfs"] = e.lfs;
  if (!e.at.empty()) j["at"] = e.at;
  return j.dump();
}

}  // namespace

// Defined here because destroying the nodes needs the full Node type.
TreeUpdate::~TreeUpdate() = default;

namespace {

// Edits the nodes for one TreeUpdate, whose blob set and write queue it borrows, so several
// walkers over the same update still queue a blob once.
struct Walker {
  Directories& dirs;
  const layout::RepoRef& repo;
  std::unordered_set<std::string>& blobs;
  std::vector<ObjectWrite>& blobWrites;
  const layout::Keys* keys = nullptr;

  base::Error load(TreeUpdate::Node& node) {
    if (node.loaded) return {};
    auto record = dirs.read(repo, node.xid);
    if (!record) return record.error();
    // A copy, so that edits stay in this node and the record remains as it was read.
    node.entries = (*record)->entries;
    node.loaded = true;
    return {};
  }

  // Whether a directory holds no file any more (after deletions).
  base::Result<bool> empty(TreeUpdate::Node& node) {
    if (auto err = load(node)) return base::Fail(err);
    for (auto& e : node.entries) {
      if (!e.isDirectory()) return false;
      auto it = node.open.find(e.name);
      // A directory that was not opened is as its record left it and counts as holding files,
      // without a read.
      if (it == node.open.end()) return false;
      auto sub = empty(*it->second);
      if (!sub) return sub;
      if (!*sub) return false;
    }
    // Directories created by this update have no entry yet, so the loop above did not see them.
    for (auto& [name, child] : node.open)
      if (findEntry(node.entries, name, true) == node.entries.end()) {
        auto sub = empty(*child);
        if (!sub) return sub;
        if (!*sub) return false;
      }
    return true;
  }

  // The directory `name` below `node` when it holds files (opened for
  // changes), else null; with `create`, a new one when there is none.
  base::Result<TreeUpdate::Node*> child(TreeUpdate::Node& node, std::string_view name, bool create) {
    if (auto err = load(node)) return base::Fail(err);
    // The open node decides before the entry does, as it has the later changes. One emptied by
    // deletions counts as absent, but is taken up again with `create`.
    if (auto it = node.open.find(name); it != node.open.end()) {
      auto gone = empty(*it->second);
      if (!gone) return base::Fail(gone.error());
      if (!*gone || create) return it->second.get();
      return nullptr;
    }
    auto entry = findEntry(node.entries, name, true);
    auto made = std::make_unique<TreeUpdate::Node>();
    if (entry != node.entries.end()) {
      // Only the record's id is noted; the entries are read when load() first needs them.
      made->xid = entry->dir;
    } else {
      if (!create) return nullptr;
      made->loaded = true;
      made->changed = true;
    }
    auto* out = made.get();
    node.open.emplace(std::string(name), std::move(made));
    return out;
  }

  base::Error put(TreeUpdate::Node& root, const std::string& path, DirEntry file) {
    auto segments = segmentsOf(path);
    // The directories from the root to the file's parent, kept so that they can be marked at the
    // end: for "a/b/c.txt" the root, "a" and "a/b".
    std::vector<TreeUpdate::Node*> trail{&root};
    std::string at;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      TreeUpdate::Node& node = *trail.back();
      if (auto err = load(node)) return err;
      at += (at.empty() ? "" : "/") + std::string(segments[i]);
      if (findEntry(node.entries, segments[i], false) != node.entries.end())
        return base::Errorf("cannot add the file " + base::quote(path) + ": " + base::quote(at) + " is a file",
                            base::Code::kInvalidArgument);
      auto next = child(node, segments[i], true);
      if (!next) return next.error();
      trail.push_back(*next);
    }
    TreeUpdate::Node& node = *trail.back();
    if (auto err = load(node)) return err;
    const std::string_view leaf = segments.back();
    // Without `create` this answers only for a directory that still holds files, so a file may
    // take the name of a folder emptied earlier in the same commit.
    auto sub = child(node, leaf, false);
    if (!sub) return sub.error();
    if (*sub)
      return base::Errorf("cannot add the file " + base::quote(path) + ": it is a folder",
                          base::Code::kInvalidArgument);
    // An emptied directory of that name goes.
    if (auto dir = findEntry(node.entries, leaf, true); dir != node.entries.end()) node.entries.erase(dir);
    if (auto it = node.open.find(leaf); it != node.open.end()) node.open.erase(it);
    file.name = std::string(leaf);
    // One record for each git id: two paths with the same content queue a single write.
    if (keys && blobs.insert(file.oid).second)
      blobWrites.push_back(ObjectWrite{keys->gitBlob(repo, file.oid), blobRecord(file)});
    if (auto same = findEntry(node.entries, leaf, false); same != node.entries.end()) *same = std::move(file);
    else insertSorted(node.entries, std::move(file));
    for (auto* n : trail) n->changed = true;
    return {};
  }

  // The trail of directories down to the parent of `path`'s last segment,
  // without creating any; empty when one is missing.
  base::Result<std::vector<TreeUpdate::Node*>> trailTo(TreeUpdate::Node& root,
                                                       const std::vector<std::string_view>& segments) {
    // A trail that was found holds at least the root, which is why an empty one can stand for a
    // missing directory.
    std::vector<TreeUpdate::Node*> trail{&root};
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      auto next = child(*trail.back(), segments[i], false);
      if (!next) return base::Fail(next.error());
      if (!*next) return std::vector<TreeUpdate::Node*>();
      trail.push_back(*next);
    }
    // Callers search the last directory's entries directly, so it must be loaded by then.
    if (auto err = load(*trail.back())) return base::Fail(err);
    return trail;
  }

  base::Error removeFile(TreeUpdate::Node& root, const std::string& path) {
    auto segments = segmentsOf(path);
    auto trail = trailTo(root, segments);
    if (!trail) return trail.error();
    auto missing = [&] {
      return base::Errorf("cannot delete " + base::quote(path) + ": no such file", base::Code::kNotFound);
    };
    if (trail->empty()) return missing();
    auto& entries = trail->back()->entries;
    auto it = findEntry(entries, segments.back(), false);
    if (it == entries.end()) return missing();
    // The parent may now be empty. It stays in place until finishTree() drops it; meanwhile
    // child() treats it as absent.
    entries.erase(it);
    for (auto* n : *trail) n->changed = true;
    return {};
  }

  base::Error removeFolder(TreeUpdate::Node& root, const std::string& path) {
    std::string folder = path;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    auto missing = [&] {
      return base::Errorf("cannot delete the folder " + base::quote(path) + ": no such folder",
                          base::Code::kNotFound);
    };
    if (folder.empty()) return missing();
    auto segments = segmentsOf(folder);
    auto trail = trailTo(root, segments);
    if (!trail) return trail.error();
    if (trail->empty()) return missing();
    TreeUpdate::Node& node = *trail->back();
    auto sub = child(node, segments.back(), false);
    if (!sub) return sub.error();
    if (!*sub) return missing();
    if (auto dir = findEntry(node.entries, segments.back(), true); dir != node.entries.end()) node.entries.erase(dir);
    // The find() succeeds because child() returned a node, and it returns only nodes held in
    // `open`. The entry above may be missing, when the folder was created by this update.
    node.open.erase(node.open.find(segments.back()));
    for (auto* n : *trail) n->changed = true;
    return {};
  }
};

// The file entry an operation puts.
base::Result<DirEntry> fileEntry(const Entry& e, const TreeUpdate::BlobOf& blobOf) {
  DirEntry d;
  d.mode = git::Mode::kFile;
  d.size = e.size;
  d.sha256 = e.sha256;
  // The pointer text is built from the sha256, so an entry without a valid one is handled as a
  // regular file.
  d.lfs = e.lfs && isSha256(e.sha256);
  d.xet = e.xet;
  d.at = e.at;
  d.commit = e.commit;
  if (d.lfs) {
    // Git stores the pointer text for an LFS file, so the id is that of the pointer and not of the
    // content.
    d.oid = gitBlobID(lfsPointer(e.sha256, e.size));
  } else if (e.blob.size() == 40 && std::all_of(e.blob.begin(), e.blob.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             })) {
    // A known id of 40 lowercase hex digits is used as it is; anything else, uppercase digits
    // included, goes to blobOf.
    d.oid = e.blob;
  } else {
    if (!blobOf) return base::Fail(base::Errorf("no git id for " + base::quote(e.path), base::Code::kInternal));
    auto oid = blobOf(e);
    if (!oid) return base::Fail(oid.error());
    d.oid = *oid;
  }
  return d;
}

}  // namespace

TreeUpdate::TreeUpdate(Directories& dirs, layout::RepoRef repo, std::string rootXid, BlobOf blobOf)
    : dirs_(dirs), repo_(std::move(repo)), blobOf_(std::move(blobOf)), root_(std::make_unique<Node>()) {
  // Without a base record the root is new: nothing to load, and changed from the start, so that
  // even an update without operations makes a tree. With one, it is read when needed and stays
  // unchanged until an operation succeeds.
  root_->xid = std::move(rootXid);
  root_->loaded = root_->xid.empty();
  root_->changed = root_->xid.empty();
}

base::Result<std::unique_ptr<TreeUpdate>> TreeUpdate::fromFiles(Directories& dirs, layout::RepoRef repo,
                                                                const Manifest& files, bool ownCommit,
                                                                const BlobOf& blobOf) {
  auto update = std::make_unique<TreeUpdate>(dirs, std::move(repo), std::string(), blobOf);
  Walker walker{dirs, update->repo_, update->blobs_, update->blobWrites_, &dirs.keys()};
  for (const auto& e : files) {
    auto d = fileEntry(e, blobOf);
    if (!d) return base::Fail(d.error());
    // A blank commit is filled in by finishRecord() with the new commit's id; otherwise each file
    // keeps the commit its manifest entry names.
    if (ownCommit) d->commit.clear();
    if (auto err = walker.put(*update->root_, e.path, std::move(*d))) return base::Fail(err);
  }
  return update;
}

base::Error TreeUpdate::apply(const std::vector<Operation>& ops) {
  Walker walker{dirs_, repo_, blobs_, blobWrites_, &dirs_.keys()};
  // Each operation sees the result of those before it, so their order matters. An error stops here
  // and leaves the earlier ones applied.
  for (const auto& op : ops) {
    switch (op.kind) {
      case Operation::Kind::kPut: {
        Entry e = op.entry;
        e.path = op.path;
        auto d = fileEntry(e, blobOf_);
        if (!d) return d.error();
        // Last changed by this commit (its id is not known yet).
        d->commit.clear();
        if (auto err = walker.put(*root_, op.path, std::move(*d))) return err;
        break;
      }
      case Operation::Kind::kDeleteFile:
        if (auto err = walker.removeFile(*root_, op.path)) return err;
        break;
      case Operation::Kind::kDeleteFolder:
        if (auto err = walker.removeFolder(*root_, op.path)) return err;
        break;
    }
  }
  return {};
}

base::Error TreeUpdate::finishTree(Node& node) {
  Walker walker{dirs_, repo_, blobs_, blobWrites_, &dirs_.keys()};
  if (auto err = walker.load(node)) return err;
  for (auto& [name, child] : node.open) {
    if (!child->changed) continue;
    // Children come first, as this directory's tree contains their ids.
    if (auto err = finishTree(*child)) return err;
    auto entry = findEntry(node.entries, name, true);
    // Git trees hold no empty directories. Deleting the only file of "a/b" drops "b" from "a", and
    // then "a" from the root if nothing else is in it.
    if (child->files == 0) {
      if (entry != node.entries.end()) node.entries.erase(entry);
      continue;
    }
    if (entry == node.entries.end()) {
      DirEntry d;
      d.name = name;
      d.mode = git::Mode::kTree;
      insertSorted(node.entries, std::move(d));
      entry = findEntry(node.entries, name, true);
    }
    entry->oid = child->tree;
    entry->files = child->files;
    entry->bytes = child->bytes;
    // The old record and commit no longer fit; finishRecord() sets both once the commit id is
    // known.
    entry->dir.clear();
    entry->commit.clear();
  }
  node.files = 0;
  node.bytes = 0;
  // Two files of 10 and 20 bytes beside a directory of 3 files and 70 bytes make 5 files and 100
  // bytes.
  for (const auto& e : node.entries) {
    node.files += e.isDirectory() ? e.files : 1;
    node.bytes += e.isDirectory() ? e.bytes : e.size;
  }
  auto body = gitTreeBody(node.entries);
  if (!body) return body.error();
  node.tree = git::objectId(git::Kind::kTree, *body).hex();
  treeWrites_.push_back(ObjectWrite{dirs_.keys().gitObject(repo_, node.tree), git::encodeObject(git::Kind::kTree, *body)});
  return {};
}

base::Result<std::string> TreeUpdate::rootTree() {
  // A second pass would queue the tree writes again, so finish() can follow an earlier call and
  // reuse its result.
  if (!treesMade_) {
    // With no change the base record already has the tree id, and its entries give the totals;
    // nothing is written.
    if (!root_->changed) {
      auto record = dirs_.read(repo_, root_->xid);
      if (!record) return base::Fail(record.error());
      root_->tree = (*record)->tree;
      for (const auto& e : (*record)->entries) {
        root_->files += e.isDirectory() ? e.files : 1;
        root_->bytes += e.isDirectory() ? e.bytes : e.size;
      }
    } else if (auto err = finishTree(*root_)) {
      return base::Fail(err);
    }
    treesMade_ = true;
  }
  return root_->tree;
}

// Needs the tree ids and counts that finishTree() left. Children are encoded first because a
// parent's record names theirs by an id made from their text.
base::Error TreeUpdate::finishRecord(Node& node, const std::string& commitID, Finished& out) {
  for (auto& [name, child] : node.open) {
    if (!child->changed || child->files == 0) continue;
    if (auto err = finishRecord(*child, commitID, out)) return err;
    // Present for each child that gets here: finishTree() added or kept the entry of a changed
    // directory that holds files.
    auto entry = findEntry(node.entries, name, true);
    entry->dir = child->xid;
    entry->commit = commitID;
  }
  for (auto& e : node.entries)
    if (e.commit.empty()) e.commit = commitID;
  auto record = std::make_shared<DirRecord>();
  record->tree = node.tree;
  // The entries move into the record, so a node can be finished only once.
  record->entries = std::move(node.entries);
  std::string text = encodeDirRecord(*record);
  node.xid = dirRecordID(text);
  out.writes.push_back(ObjectWrite{dirs_.keys().directory(repo_, node.xid), std::move(text)});
  made_.emplace_back(node.xid, std::move(record));
  return {};
}

base::Result<TreeUpdate::Finished> TreeUpdate::finish(const std::string& commitID) {
  auto tree = rootTree();
  if (!tree) return base::Fail(tree.error());
  Finished out;
  out.files = static_cast<size_t>(root_->files);
  out.bytes = root_->bytes;
  // Without changes the new commit shares the base's root record, and the list of writes is empty.
  if (!root_->changed) {
    out.rootXid = root_->xid;
    return out;
  }
  // Blob records go first, then trees, then directory records with the root's last, so what a
  // record or tree refers to among these writes precedes it.
  out.writes = std::move(blobWrites_);
  for (auto& w : treeWrites_) out.writes.push_back(std::move(w));
  treeWrites_.clear();
  if (auto err = finishRecord(*root_, commitID, out)) return base::Fail(err);
  out.rootXid = root_->xid;
  return out;
}

// Kept apart from finish(), which only returns the writes: the caller can store them before the
// new records are handed to dirs_.
void TreeUpdate::rememberWritten() {
  for (auto& [xid, record] : made_) dirs_.remember(repo_, xid, std::move(record));
  made_.clear();
}

}  // namespace commits

/*
 * Turns a path-sorted manifest into the item lists of tree and paths-info answers, and such lists
 * into JSON text. Both builders narrow the manifest to the range under a prefix, make file items
 * from its entries and infer directories from the slashes in paths, carrying a last commit up to
 * each directory. No state is kept between calls, but the manifest must be in byte order of path
 * because the range search is binary. The builders do not call the path check themselves.
 */
#include "hub/tree_items.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "commits/operations.h"
#include "entities/json.h"

namespace hub {

namespace {

// The builders do not collect items in path order, so this step gives the final one. Strings
// compare byte by byte: "a-b" comes before "a/b".
void sortByPath(std::vector<repoTreeItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const repoTreeItem& a, const repoTreeItem& b) { return a.Path < b.Path; });
}

repoTreeItem fileItem(const commits::Entry& e) {
  repoTreeItem item{"file", e.oid(), e.size, e.path, {}, 0, e.commit, {}};
  // An LFS entry without a well-formed sha256 is listed as a plain file, since the pointer text
  // whose size is reported here is built from that hash.
  if (e.lfs && commits::isSha256(e.sha256)) {
    item.lfsOid = e.sha256;
    item.pointerSize = static_cast<int64_t>(commits::lfsPointer(e.sha256, e.size).size());
  }
  item.xetHash = e.xet;
  return item;
}

// Keeps in `kept` the newer of it and `candidate` (by `newer`, else the
// later seen).
void keepNewer(std::string& kept, const std::string& candidate, const CommitOrder& newer) {
  // An empty `kept` means no commit seen yet, so the first candidate is taken without asking
  // `newer`.
  if (kept.empty() || !newer || newer(candidate, kept)) kept = candidate;
}

repoTreeItem directoryItem(std::string_view revision, std::string path, std::string lastCommit = {}) {
  // Braced initializers run left to right, so the path is hashed before it is moved from; swapping
  // these members would hash an emptied string.
  return {"directory", pseudoTreeOID(revision, path), 0, std::move(path), {}, 0, std::move(lastCommit), {}};
}

// "dir" and "dir/" as the prefix "dir/"; "" as no prefix.
std::string directoryPrefix(std::string_view path) {
  std::string prefix(path);
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  // The closing slash keeps "data" from also matching "database/x".
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

// The files of a manifest below a prefix: a contiguous range, since the
// manifest is sorted by path.
std::pair<commits::Manifest::const_iterator, commits::Manifest::const_iterator> filesUnder(
    const commits::Manifest& files, std::string_view prefix) {
  // Paths sharing a prefix sort together, starting at the first one not less than it. An empty
  // prefix selects the whole manifest.
  auto first = std::lower_bound(files.begin(), files.end(), prefix,
                                [](const commits::Entry& e, std::string_view p) { return e.path < p; });
  auto last = first;
  while (last != files.end() && last->path.starts_with(prefix)) ++last;
  return {first, last};
}

}  // namespace

RevisionAndPath splitRevisionAndPath(std::string_view revision) {
  if (!revision.empty() && revision.front() == '/') revision.remove_prefix(1);
  if (revision.empty()) return {"main", ""};
  auto slash = revision.find('/');
  if (slash == std::string_view::npos) return {std::string(revision), ""};
  return {std::string(revision.substr(0, slash)), std::string(revision.substr(slash + 1))};
}

// The revision is part of the hash, so the same directory gets another id in another revision even
// if its files are unchanged. Revision "abc" and "data" hash the text "abc:data".
std::string pseudoTreeOID(std::string_view revision, std::string_view dir) {
  std::string input;
  input.reserve(revision.size() + 1 + dir.size());
  input.append(revision).push_back(':');
  input.append(dir);
  return base::sha1Hex(input);
}

std::optional<std::vector<repoTreeItem>> buildTree(const commits::Manifest& files, std::string_view revision,
                                                   std::string_view subPath, bool recursive,
                                                   const CommitOrder& newer) {
  const std::string prefix = directoryPrefix(subPath);
  auto [first, last] = filesUnder(files, prefix);
  // Only a named sub-path can be missing; the top of an empty manifest gives an empty list
  // instead.
  if (!prefix.empty() && first == last) return std::nullopt;
  std::vector<repoTreeItem> items;
  // Directories by path, with the last commit among their files.
  std::map<std::string, std::string, std::less<>> directories;
  for (auto it = first; it != last; ++it) {
    // With sub-path "data", the file "data/a/b/c.txt" leaves "a/b/c.txt". A recursive listing adds
    // the file and the directories "data/a" and "data/a/b"; a flat one adds only "data/a".
    std::string_view relative = std::string_view(it->path).substr(prefix.size());
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos) {
      items.push_back(fileItem(*it));
      if (!recursive) continue;
    } else if (!recursive) {
      keepNewer(directories[prefix + std::string(relative.substr(0, slash))], it->commit, newer);
      continue;
    } else {
      items.push_back(fileItem(*it));
    }
    // Every level between the sub-path and the file is a directory.
    for (size_t s = relative.find('/'); s != std::string_view::npos; s = relative.find('/', s + 1))
      keepNewer(directories[prefix + std::string(relative.substr(0, s))], it->commit, newer);
  }
  // The map holds each directory once however many files lie below it, so each yields one item.
  for (auto& [path, commit] : directories) items.push_back(directoryItem(revision, path, commit));
  sortByPath(items);
  return items;
}

std::vector<repoTreeItem> buildPathsInfo(const commits::Manifest& files, std::string_view revision,
                                         const std::vector<std::string>& paths, const CommitOrder& newer) {
  std::vector<repoTreeItem> items;
  // Repeats are checked again here because "data" and "data/" are distinct to uniqueNonEmpty and
  // become equal only once trailing slashes are gone.
  std::set<std::string, std::less<>> answered;
  for (const auto& p : uniqueNonEmpty(paths)) {
    std::string path = p;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || answered.contains(path)) continue;
    // An exact file match wins; a directory is looked for only when there is none.
    if (const commits::Entry* e = commits::findEntry(files, path)) {
      items.push_back(fileItem(*e));
      answered.insert(path);
      continue;
    }
    auto [first, last] = filesUnder(files, path + "/");
    if (first == last) continue;
    std::string commit;
    for (auto it = first; it != last; ++it) keepNewer(commit, it->commit, newer);
    items.push_back(directoryItem(revision, path, commit));
    answered.insert(path);
  }
  sortByPath(items);
  return items;
}

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view p : paths) {
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    std::string clean = base::trimSpace(p);
    if (clean.empty() || seen.contains(clean)) continue;
    seen.insert(clean);
    out.push_back(std::move(clean));
  }
  return out;
}

base::Error validateRepoPath(std::string_view path) {
  auto invalid = [&](std::string_view why) {
    return base::Errorf("invalid path " + base::quote(path) + ": " + std::string(why), base::Code::kInvalidArgument);
  };
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return invalid("control character");
  // Whole segments are compared, so "a..b" passes while "a/../b" is refused.
  for (const auto& segment : base::split(path, '/'))
    if (segment == "." || segment == "..") return invalid("\"" + segment + "\" segment");
  return {};
}

std::string encodeTreeItems(const std::vector<repoTreeItem>& items, const CommitLookup& lastCommits) {
  std::string out;
  // 160 bytes an item is only a starting capacity; longer items make the string grow.
  out.reserve(2 + items.size() * 160);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (i) out.push_back(',');
    out += "{\"type\":";
    entities::appendString(out, it.Type);
    out += ",\"oid\":";
    entities::appendString(out, it.OID);
    out += ",\"size\":";
    out += std::to_string(it.Size);
    if (!it.lfsOid.empty()) {
      out += ",\"lfs\":{\"oid\":";
      entities::appendString(out, it.lfsOid);
      out += ",\"size\":" + std::to_string(it.Size) + ",\"pointerSize\":" + std::to_string(it.pointerSize) + "}";
    }
    if (!it.xetHash.empty()) {
      out += ",\"xetHash\":";
      entities::appendString(out, it.xetHash);
    }
    out += ",\"path\":";
    entities::appendString(out, it.Path);
    if (lastCommits && !it.lastCommit.empty()) {
      // A commit the lookup does not know just leaves the member out; the item is still written.
      // The lookup runs once per item, even when items share a commit.
      if (auto c = lastCommits(it.lastCommit)) {
        out += ",\"lastCommit\":{\"id\":";
        entities::appendString(out, c->id);
        out += ",\"title\":";
        entities::appendString(out, c->title);
        out += ",\"date\":";
        entities::appendString(out, c->date);
        out.push_back('}');
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  // Escaping the finished text in one pass is enough, as the JSON syntax written above contains no
  // <, > or &; those can come only from string values.
  return base::escapeJSONForHTML(out);
}

}  // namespace hub

#include "hub/tree_items.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "commits/operations.h"
#include "entities/json.h"

namespace hub {

namespace {

void sortByPath(std::vector<repoTreeItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const repoTreeItem& a, const repoTreeItem& b) { return a.Path < b.Path; });
}

repoTreeItem fileItem(const commits::Entry& e) {
  repoTreeItem item{"file", e.oid(), e.size, e.path, {}, 0, e.commit, {}};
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
  if (kept.empty() || !newer || newer(candidate, kept)) kept = candidate;
}

repoTreeItem directoryItem(std::string_view revision, std::string path, std::string lastCommit = {}) {
  return {"directory", pseudoTreeOID(revision, path), 0, std::move(path), {}, 0, std::move(lastCommit), {}};
}

// "dir" and "dir/" as the prefix "dir/"; "" as no prefix.
std::string directoryPrefix(std::string_view path) {
  std::string prefix(path);
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

// The files of a manifest below a prefix: a contiguous range, since the
// manifest is sorted by path.
std::pair<commits::Manifest::const_iterator, commits::Manifest::const_iterator> filesUnder(
    const commits::Manifest& files, std::string_view prefix) {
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

std::string pseudoTreeOID(std::string_view revision, std::string_view dir) {
  std::string input;
  input.reserve(revision.size() + 1 + dir.size());
  input.append(revision).push_back(':');
  input.append(dir);
  return base::sha1Hex(input);
}

namespace {

bool pathLess(const commits::Entry& e, std::string_view p) { return e.path < p; }

// The first file at or after `it` that a listing of the level below
// `prefix` shows: with recursive any, else one directly below (the files of
// a deeper directory are skipped as one range).
// The first file after the directory `dir` (a prefix of it->path) and
// every file below it: "dir0" follows every "dir/..." ('0' follows '/').
commits::Manifest::const_iterator pastDirectory(commits::Manifest::const_iterator it,
                                                commits::Manifest::const_iterator last, std::string_view dir) {
  std::string end(dir);
  end.push_back('0');
  return std::lower_bound(it, last, std::string_view(end), pathLess);
}

commits::Manifest::const_iterator nextListed(commits::Manifest::const_iterator it,
                                             commits::Manifest::const_iterator last, size_t prefixSize,
                                             bool recursive) {
  if (recursive) return it;
  while (it != last) {
    const size_t slash = it->path.find('/', prefixSize);
    if (slash == std::string::npos) return it;
    it = pastDirectory(it, last, std::string_view(it->path).substr(0, slash));
  }
  return it;
}

// The directories a listing below `prefix` shows, each once and sorted:
// every level of every file with recursive, else the first segments.
std::vector<std::string_view> directoriesBelow(commits::Manifest::const_iterator first,
                                               commits::Manifest::const_iterator last, size_t prefixSize,
                                               bool recursive) {
  std::vector<std::string_view> dirs;
  std::string_view previous;
  for (auto it = first; it != last;) {
    const std::string_view path = it->path;
    if (!recursive) {
      const size_t slash = path.find('/', prefixSize);
      if (slash == std::string_view::npos) {
        ++it;
        continue;
      }
      dirs.push_back(path.substr(0, slash));
      it = pastDirectory(it, last, path.substr(0, slash));
      continue;
    }
    for (size_t s = path.find('/', prefixSize); s != std::string_view::npos; s = path.find('/', s + 1)) {
      // The files of a directory are one range: it is new unless the file
      // before lies in it too.
      if (previous.size() > s && previous[s] == '/' && previous.substr(0, s) == path.substr(0, s)) continue;
      dirs.push_back(path.substr(0, s));
    }
    previous = path;
    ++it;
  }
  // "a-b/c" comes before "a/x", so directory "a" is found after "a-b".
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The newest commit among the files below a directory (by `newer`, else
// the last file's).
std::string lastCommitUnder(const commits::Manifest& files, std::string_view dir, const CommitOrder& newer) {
  const std::string prefix = std::string(dir) + "/";
  auto [first, last] = filesUnder(files, prefix);
  if (first == last) return {};
  if (!newer) return std::prev(last)->commit;
  std::string kept;
  for (auto it = first; it != last; ++it)
    if (it->commit != kept) keepNewer(kept, it->commit, newer);
  return kept;
}

}  // namespace

std::optional<TreePage> treePage(const commits::Manifest& files, std::string_view revision, std::string_view subPath,
                                 bool recursive, const std::optional<std::string>& after, size_t limit,
                                 const CommitOrder& newer) {
  const std::string prefix = directoryPrefix(subPath);
  auto [first, last] = filesUnder(files, prefix);
  if (!prefix.empty() && first == last) return std::nullopt;
  const std::vector<std::string_view> dirs = directoriesBelow(first, last, prefix.size(), recursive);
  auto file = first;
  auto dir = dirs.begin();
  if (after) {
    file = std::upper_bound(first, last, std::string_view(*after),
                            [](std::string_view p, const commits::Entry& e) { return p < e.path; });
    dir = std::upper_bound(dirs.begin(), dirs.end(), std::string_view(*after));
  }
  TreePage page;
  for (;;) {
    file = nextListed(file, last, prefix.size(), recursive);
    if (file == last && dir == dirs.end()) break;
    if (page.items.size() >= limit) {
      page.more = true;
      break;
    }
    if (dir != dirs.end() && (file == last || *dir < file->path)) {
      page.items.push_back(directoryItem(revision, std::string(*dir), lastCommitUnder(files, *dir, newer)));
      ++dir;
    } else {
      page.items.push_back(fileItem(*file));
      ++file;
    }
  }
  return page;
}

std::optional<std::vector<repoTreeItem>> buildTree(const commits::Manifest& files, std::string_view revision,
                                                   std::string_view subPath, bool recursive,
                                                   const CommitOrder& newer) {
  auto page = treePage(files, revision, subPath, recursive, std::nullopt, SIZE_MAX, newer);
  if (!page) return std::nullopt;
  return std::move(page->items);
}

std::vector<repoTreeItem> buildPathsInfo(const commits::Manifest& files, std::string_view revision,
                                         const std::vector<std::string>& paths, const CommitOrder& newer) {
  std::vector<repoTreeItem> items;
  std::set<std::string, std::less<>> answered;
  for (const auto& p : uniqueNonEmpty(paths)) {
    std::string path = p;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || answered.contains(path)) continue;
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
  for (const auto& segment : base::split(path, '/'))
    if (segment == "." || segment == "..") return invalid("\"" + segment + "\" segment");
  return {};
}

void appendTreeItem(std::string& out, const repoTreeItem& it, const CommitLookup& lastCommits) {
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

std::string encodeTreeItems(const std::vector<repoTreeItem>& items, const CommitLookup& lastCommits) {
  std::string out;
  out.reserve(2 + items.size() * 160);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    appendTreeItem(out, items[i], lastCommits);
  }
  out.push_back(']');
  return base::escapeJSONForHTML(out);
}

}  // namespace hub

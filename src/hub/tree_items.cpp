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

// The first file after the directory `dir` (a prefix of it->path) and
// every file below it: "dir0" follows every "dir/..." ('0' follows '/').
commits::Manifest::const_iterator pastDirectory(commits::Manifest::const_iterator it,
                                                commits::Manifest::const_iterator last, std::string_view dir) {
  std::string end(dir);
  end.push_back('0');
  return std::lower_bound(it, last, std::string_view(end), pathLess);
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
  auto start = first;
  if (after)
    start = std::upper_bound(first, last, std::string_view(*after),
                             [](std::string_view p, const commits::Entry& e) { return p < e.path; });

  // The page lies among the next limit + 1 items from the cursor on: their
  // files, and the directories found while walking over them (as views of
  // the paths). A directory's files all sort after it, so none of those
  // after the cursor is found before it.
  std::vector<commits::Manifest::const_iterator> listed;
  std::vector<std::string_view> dirs;
  auto addDirectory = [&](std::string_view dir) {
    if (after && dir <= *after) return false;
    dirs.push_back(dir);
    return true;
  };
  // A directory also sorts before the paths that extend its name with a
  // character below '/' ("a" before "a-b/c" and "a.txt"), while its own
  // files ("a/x") come after them, maybe beyond the window: looked up for
  // every such place in a path of the window.
  auto addHidden = [&](std::string_view path, size_t end) {
    for (size_t k = prefix.size() + 1; k < end; ++k) {
      if (static_cast<unsigned char>(path[k]) >= '/') continue;
      const std::string dir = std::string(path.substr(0, k)) + "/";
      auto at = std::lower_bound(first, last, std::string_view(dir), pathLess);
      if (at != last && at->path.starts_with(dir)) addDirectory(path.substr(0, k));
    }
  };
  std::string_view previous = start != first ? std::string_view(std::prev(start)->path) : std::string_view();
  auto it = start;
  // Items of the window: a directory before the cursor (whose files come
  // after it) is skipped without counting.
  for (size_t items = 0; it != last && items <= limit;) {
    const std::string_view path = it->path;
    const size_t slash = path.find('/', prefix.size());
    if (!recursive) {
      addHidden(path, slash == std::string_view::npos ? path.size() : slash);
      if (slash == std::string_view::npos) {
        listed.push_back(it++);
        ++items;
      } else {
        if (addDirectory(path.substr(0, slash))) ++items;
        it = pastDirectory(it, last, path.substr(0, slash));
      }
      continue;
    }
    addHidden(path, path.size());
    for (size_t s = slash; s != std::string_view::npos; s = path.find('/', s + 1)) {
      // The files of a directory are one range: it is new unless the file
      // before lies in it too.
      if (previous.size() > s && previous[s] == '/' && previous.substr(0, s) == path.substr(0, s)) continue;
      addDirectory(path.substr(0, s));
    }
    previous = path;
    listed.push_back(it++);
    ++items;
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());

  TreePage page;
  auto file = listed.begin();
  auto dir = dirs.begin();
  while (file != listed.end() || dir != dirs.end()) {
    if (page.items.size() >= limit) {
      page.more = true;
      break;
    }
    if (dir != dirs.end() && (file == listed.end() || *dir < (*file)->path)) {
      page.items.push_back(directoryItem(revision, std::string(*dir), lastCommitUnder(files, *dir, newer)));
      ++dir;
    } else {
      page.items.push_back(fileItem(**file));
      ++file;
    }
  }
  // (Items beyond the window mean the window held limit + 1, so more is set.)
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
    items.push_back(directoryItem(revision, path, lastCommitUnder(files, path, newer)));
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

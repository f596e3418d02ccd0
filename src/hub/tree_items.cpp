/*
 * Turns entries of a commits::FileTree into listing items and writes them as JSON text. Both ways
 * of reading a tree, by page and by requested paths, build their items through itemOf, and
 * encodeTreeItems then joins them into one array. The rest prepares request input: it splits the
 * revision from the sub-path, cleans path lists and refuses bad paths. No state is kept between
 * calls, so a page continues only from the key its caller passes in.
 */
#include "hub/tree_items.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace hub {

namespace {

// Plain byte order of the whole path, so "a.txt" comes before "a/x". Pages of treePage keep the
// tree's own order instead, because their continuation key depends on it.
void sortByPath(std::vector<repoTreeItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const repoTreeItem& a, const repoTreeItem& b) { return a.Path < b.Path; });
}

repoTreeItem fileItem(const commits::Entry& e) {
  // The values are positional and must follow the field order of repoTreeItem, here and in itemOf.
  repoTreeItem item{"file", e.oid(), e.size, e.path, {}, 0, e.commit, {}};
  // Without a well-formed sha256 lfsOid stays empty, and appendTreeItem then leaves out the whole
  // "lfs" member. The pointer text is built just to measure it, since its length varies with the
  // digits of the size.
  if (e.lfs && commits::isSha256(e.sha256)) {
    item.lfsOid = e.sha256;
    item.pointerSize = static_cast<int64_t>(commits::lfsPointer(e.sha256, e.size).size());
  }
  item.xetHash = e.xet;
  return item;
}

}  // namespace

// "/main/a/b" gives "main" and "a/b"; "main/" gives "main" and an empty path.
RevisionAndPath splitRevisionAndPath(std::string_view revision) {
  if (!revision.empty() && revision.front() == '/') revision.remove_prefix(1);
  if (revision.empty()) return {"main", ""};
  auto slash = revision.find('/');
  if (slash == std::string_view::npos) return {std::string(revision), ""};
  return {std::string(revision.substr(0, slash)), std::string(revision.substr(slash + 1))};
}

// Hashes names, not contents: the same directory gets another id under another revision string,
// and its files don't affect it.
std::string pseudoTreeOID(std::string_view revision, std::string_view dir) {
  std::string input;
  input.reserve(revision.size() + 1 + dir.size());
  input.append(revision).push_back(':');
  input.append(dir);
  return base::sha1Hex(input);
}

repoTreeItem itemOf(const commits::TreeItem& item, std::string_view revision) {
  if (!item.directory) return fileItem(item.file);
  return {"directory", item.treeOid.empty() ? pseudoTreeOID(revision, item.path) : item.treeOid, 0, item.path, {}, 0,
          item.lastCommit, {}};
}

base::Result<TreePage> treePage(const commits::FileTree& tree, std::string_view revision, std::string_view subPath,
                                bool recursive, std::string_view after, size_t limit, const CommitOrder& newer) {
  while (!subPath.empty() && subPath.front() == '/') subPath.remove_prefix(1);
  auto listed = tree.list(subPath, recursive, after, limit, newer);
  if (!listed) return base::Fail(listed.error());
  TreePage page;
  page.items.reserve(listed->items.size());
  for (const auto& item : listed->items) page.items.push_back(itemOf(item, revision));
  page.more = listed->more;
  // The key is taken from the tree's item because repoTreeItem doesn't carry it.
  if (page.more && !listed->items.empty()) page.last = listed->items.back().sortKey();
  return page;
}

base::Result<std::vector<repoTreeItem>> buildPathsInfo(const commits::FileTree& tree, std::string_view revision,
                                                       const std::vector<std::string>& paths,
                                                       const CommitOrder& newer) {
  std::vector<repoTreeItem> items;
  std::set<std::string, std::less<>> answered;
  for (const auto& p : uniqueNonEmpty(paths)) {
    std::string path = p;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // uniqueNonEmpty treats "dir" and "dir/" as different, so repeats are checked again once
    // trailing slashes are gone.
    if (path.empty() || answered.contains(path)) continue;
    auto found = tree.item(path, newer);
    if (!found) return base::Fail(found.error());
    // Recorded even when nothing was found, which spares a second lookup of the same missing path.
    answered.insert(path);
    if (*found) items.push_back(itemOf(**found, revision));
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
    // The copy into seen has to come before clean is moved from.
    seen.insert(clean);
    out.push_back(std::move(clean));
  }
  return out;
}

// Empty segments pass, as do names that merely begin with dots, such as "..a". The cast to
// unsigned keeps UTF-8 bytes from 0x80 up from counting as control characters where char is
// signed.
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
    // Runs once per item, even when many items share a commit, so a costly lookup should cache. An
    // unknown commit just omits the member.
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
  // Two brackets plus a rough 160 bytes an item; longer items only make the string grow.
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

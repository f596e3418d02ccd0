#include "hub/tree_items.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"

namespace hub {

namespace {

bool listed(const entities::File& f) { return !f.ShouldIgnore && !f.Path.empty(); }

void sortByPath(std::vector<repoTreeItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const repoTreeItem& a, const repoTreeItem& b) { return a.Path < b.Path; });
}

repoTreeItem fileItem(const entities::File& f) { return {"file", f.Oid, f.Size, f.Path}; }

repoTreeItem directoryItem(std::string_view revision, std::string path) {
  return {"directory", pseudoTreeOID(revision, path), 0, std::move(path)};
}

// "dir" and "dir/" as the prefix "dir/"; "" as no prefix.
std::string directoryPrefix(std::string_view path) {
  std::string prefix(path);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

void appendJSONString(std::string& out, const std::string& s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

std::vector<repoTreeItem> buildLocalRepoTree(const entities::UploadInfo& record, std::string_view revision,
                                             std::string_view subPath, bool recursive) {
  std::vector<repoTreeItem> items;
  if (!record.Files) return items;
  const std::string prefix = directoryPrefix(subPath);
  std::set<std::string, std::less<>> directories;
  for (const auto& f : *record.Files) {
    if (!listed(f)) continue;
    std::string_view relative = f.Path;
    if (!prefix.empty()) {
      if (f.Path.size() <= prefix.size() || !base::startsWith(f.Path, prefix)) continue;
      relative.remove_prefix(prefix.size());
    }
    const auto slash = relative.find('/');
    if (recursive || slash == std::string_view::npos) {
      items.push_back(fileItem(f));
      continue;
    }
    std::string dir = prefix + std::string(relative.substr(0, slash));
    if (directories.contains(dir)) continue;
    directories.insert(dir);
    items.push_back(directoryItem(revision, std::move(dir)));
  }
  sortByPath(items);
  return items;
}

std::vector<repoTreeItem> buildLocalPathsInfo(const entities::UploadInfo& record, std::string_view revision,
                                              const std::vector<std::string>& paths) {
  std::vector<repoTreeItem> items;
  std::vector<std::string> requested;
  for (std::string_view p : paths) {
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty()) continue;
    requested.emplace_back(p);
    const std::string prefix = directoryPrefix(p);
    if (!record.Files) continue;
    for (const auto& f : *record.Files) {
      if (!listed(f)) continue;
      if (f.Path == p || (f.Path.size() > prefix.size() && base::startsWith(f.Path, prefix)))
        items.push_back(fileItem(f));
    }
  }
  std::set<std::string, std::less<>> answered;
  for (const auto& item : items) answered.insert(item.Path);
  std::set<std::string, std::less<>> added;
  for (auto& p : requested) {
    if (answered.contains(p) || added.contains(p)) continue;
    added.insert(p);
    items.push_back(directoryItem(revision, p));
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

std::string encodeTreeItems(const std::vector<repoTreeItem>& items) {
  std::string out;
  out.reserve(2 + items.size() * 120);
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (i) out.push_back(',');
    out += "{\"type\":";
    appendJSONString(out, it.Type);
    out += ",\"oid\":";
    appendJSONString(out, it.OID);
    out += ",\"size\":";
    out += std::to_string(it.Size);
    out += ",\"path\":";
    appendJSONString(out, it.Path);
    out.push_back('}');
  }
  out.push_back(']');
  return base::escapeJSONForHTML(out);
}

}  // namespace hub

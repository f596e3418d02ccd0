// commits::FileTree over a file list held in memory, sorted by path.
//
// A sorted file list is already in git's tree order: comparing two paths
// byte by byte decides at the first differing character of one name, where
// the end of a directory's name is its "/" in both orders. So a listing is
// the list's files with a directory's item put right before its first
// file, and the files below a directory "d" are the contiguous range
// ["d/", "d0") ('0' follows '/'): every look-up is a binary search and a
// page costs its items (and the depth of their paths).
#include <algorithm>
#include <iterator>
#include <mutex>

#include "commits/tree.h"

namespace commits {

namespace {

using Iter = Manifest::const_iterator;

bool pathLess(const Entry& e, std::string_view p) { return e.path < p; }

// "d", "d/", "/d/" as the prefix "d/"; "" (the top) as "".
std::string directoryPrefix(std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix(dir);
  if (!prefix.empty()) prefix.push_back('/');
  return prefix;
}

class ManifestTree final : public FileTree {
 public:
  explicit ManifestTree(std::shared_ptr<const Manifest> files)
      : files_(files ? std::move(files) : std::make_shared<const Manifest>()) {}

  size_t fileCount() const override { return files_->size(); }

  int64_t totalBytes() const override {
    std::call_once(totalOnce_, [this] {
      for (const auto& e : *files_) total_ += e.size;
    });
    return total_;
  }

  base::Result<std::optional<Entry>> file(std::string_view path) const override {
    auto it = std::lower_bound(files_->begin(), files_->end(), path, pathLess);
    if (it == files_->end() || it->path != path) return std::optional<Entry>();
    return std::optional<Entry>(*it);
  }

  base::Result<std::optional<TreeItem>> item(std::string_view path, const CommitOrder& newer) const override {
    const std::string prefix = directoryPrefix(path);
    if (!prefix.empty()) {
      const std::string_view name(prefix.data(), prefix.size() - 1);
      auto it = std::lower_bound(files_->begin(), files_->end(), name, pathLess);
      if (it != files_->end() && it->path == name) {
        TreeItem item;
        item.file = *it;
        return std::optional<TreeItem>(std::move(item));
      }
    }
    auto [first, last] = below(prefix, files_->begin(), files_->end());
    if (!prefix.empty() && first == last) return std::optional<TreeItem>();
    return std::optional<TreeItem>(directoryItem(prefix, first, last, newer));
  }

  base::Result<TreeListing> list(std::string_view dir, bool recursive, std::string_view after, size_t limit,
                                 const CommitOrder& newer) const override {
    const std::string prefix = directoryPrefix(dir);
    auto [first, last] = below(prefix, files_->begin(), files_->end());
    if (!prefix.empty() && first == last)
      return base::Fail(base::Errorf("no directory " + std::string(dir), base::Code::kNotFound));
    // Every item whose key follows `after`: files from the first such one
    // on, and the directories whose key follows it (a directory's key
    // precedes its files, so those before the first file are its
    // ancestors).
    Iter it = first;
    if (!after.empty())
      it = std::upper_bound(first, last, after, [](std::string_view p, const Entry& e) { return p < e.path; });
    auto follows = [&](std::string_view key) { return after.empty() || key > after; };

    TreeListing out;
    // False once the page is full (and more items follow).
    auto room = [&] {
      if (out.items.size() < limit) return true;
      out.more = true;
      return false;
    };
    auto addFile = [&](const Entry& e) {
      if (!room()) return false;
      TreeItem item;
      item.file = e;
      out.items.push_back(std::move(item));
      return true;
    };
    // The directory whose key is path[0..end] ("d/"), its first file at `at`.
    auto addDirectory = [&](std::string_view key, Iter at) {
      if (!room()) return false;
      auto end = std::lower_bound(at, last, pastKey(key), pathLess);
      out.items.push_back(directoryItem(key, at, end, newer));
      return true;
    };

    if (!recursive) {
      while (it != last) {
        const std::string_view path = it->path;
        const size_t slash = path.find('/', prefix.size());
        if (slash == std::string_view::npos) {
          if (!addFile(*it)) break;
          ++it;
          continue;
        }
        const std::string_view key = path.substr(0, slash + 1);
        if (follows(key) && !addDirectory(key, it)) break;
        it = std::lower_bound(it, last, pastKey(key), pathLess);
      }
      return out;
    }

    std::string_view previous;
    for (; it != last; ++it) {
      const std::string_view path = it->path;
      bool full = false;
      for (size_t s = path.find('/', prefix.size()); s != std::string_view::npos; s = path.find('/', s + 1)) {
        const std::string_view key = path.substr(0, s + 1);
        // Listed with the previous file, or on an earlier page.
        if (previous.size() > s && previous.substr(0, s + 1) == key) continue;
        if (!follows(key)) continue;
        if (!addDirectory(key, it)) {
          full = true;
          break;
        }
      }
      if (full || !addFile(*it)) break;
      previous = path;
    }
    return out;
  }

  base::Error forEachFile(const std::function<bool(const Entry&)>& visit) const override {
    for (const auto& e : *files_)
      if (!visit(e)) break;
    return {};
  }

 private:
  // The smallest string after every path that starts with `key` ("d/"):
  // "d0".
  static std::string pastKey(std::string_view key) {
    std::string end(key);
    end.back() = '0';
    return end;
  }

  // The files below a prefix ("" all of them).
  static std::pair<Iter, Iter> below(const std::string& prefix, Iter first, Iter last) {
    if (prefix.empty()) return {first, last};
    first = std::lower_bound(first, last, std::string_view(prefix), pathLess);
    return {first, std::lower_bound(first, last, pastKey(prefix), pathLess)};
  }

  // The item of the directory whose key is `key` ("" the top), holding the
  // files [first, last).
  TreeItem directoryItem(std::string_view key, Iter first, Iter last, const CommitOrder& newer) const {
    TreeItem item;
    item.directory = true;
    item.path = std::string(key.empty() ? key : key.substr(0, key.size() - 1));
    item.files = static_cast<int64_t>(std::distance(first, last));
    if (first == last) return item;
    if (!newer) {
      item.lastCommit = std::prev(last)->commit;
      return item;
    }
    // The bytes come with the walk the last commit needs anyway.
    int64_t bytes = 0;
    for (auto it = first; it != last; ++it) {
      bytes += it->size;
      if (it->commit.empty() || it->commit == item.lastCommit) continue;
      if (item.lastCommit.empty() || newer(it->commit, item.lastCommit)) item.lastCommit = it->commit;
    }
    item.bytes = bytes;
    return item;
  }

  std::shared_ptr<const Manifest> files_;
  mutable std::once_flag totalOnce_;
  mutable int64_t total_ = 0;
};

}  // namespace

std::shared_ptr<const FileTree> manifestTree(std::shared_ptr<const Manifest> files) {
  return std::make_shared<const ManifestTree>(std::move(files));
}

base::Result<Manifest> allFiles(const FileTree& tree, size_t limit) {
  auto tooLarge = [&] {
    return base::Fail(base::Errorf("more than " + std::to_string(limit) + " files", base::Code::kTooLarge));
  };
  if (tree.fileCount() > limit) return tooLarge();
  Manifest out;
  out.reserve(tree.fileCount());
  bool over = false;
  if (auto err = tree.forEachFile([&](const Entry& e) {
        if (out.size() == limit) {
          over = true;
          return false;
        }
        out.push_back(e);
        return true;
      }))
    return base::Fail(err);
  if (over) return tooLarge();
  return out;
}

}  // namespace commits

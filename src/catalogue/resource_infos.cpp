#include "catalogue/resource_infos.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <regex>
#include <set>
#include <unordered_map>

#include "base/io.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "catalogue/records.h"
#include "catalogue/repos.h"

namespace catalogue {

namespace {

// Front matter sits at the top of a README; the rest is never read.
constexpr size_t kMaxReadmeBytes = 1 << 20;

// A segment that starts with "." is a bookkeeping level (".mirror-heads"),
// never a record's.
bool hasHiddenSegment(std::string_view relative) {
  for (const auto& segment : base::split(relative, '/'))
    if (!segment.empty() && segment.front() == '.') return true;
  return false;
}

size_t segmentCount(std::string_view relative) {
  return static_cast<size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// The first YAML document of the text: the lines between a leading "---"
// and the next "---" or "...", or, without a leading "---", the lines up to
// the first such line.
std::string firstDocument(std::string_view text) {
  auto lines = base::split(text, '\n');
  size_t i = 0;
  auto isMarker = [](std::string line, std::string_view marker) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line == marker || base::startsWith(line, std::string(marker) + " ");
  };
  if (!lines.empty() && isMarker(lines[0], "---")) i = 1;
  std::string doc;
  for (; i < lines.size(); ++i) {
    if (isMarker(lines[i], "---") || isMarker(lines[i], "...")) break;
    doc += lines[i];
    doc += '\n';
  }
  return doc;
}

// A scalar that YAML's core schema reads as a string: quoted, explicitly
// tagged !!str, or plain text that is not null, a boolean or a number
// (yaml-cpp leaves plain scalars untyped).
bool isStringScalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return true;
  if (node.Tag() != "?") return false;
  static const std::regex kNotString(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?(0|[1-9][0-9]*)|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  const std::string& text = node.Scalar();
  return !text.empty() && !std::regex_match(text, kNotString);
}

}  // namespace

base::Result<FrontMatter> parseFrontMatter(std::string_view readme) {
  FrontMatter fm;
  YAML::Node root;
  try {
    root = YAML::Load(firstDocument(readme));
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf(std::string("yaml: ") + e.what(), base::Code::kInvalidArgument));
  }
  if (!root.IsMap())
    return base::Fail(base::Errorf("yaml: front matter is not a mapping", base::Code::kInvalidArgument));
  try {
    if (auto lib = root["library_name"]; lib && isStringScalar(lib)) fm.libraryName = lib.as<std::string>();
    if (auto tags = root["tags"]; tags && tags.IsSequence()) {
      std::vector<std::string> list;
      for (const auto& t : tags)
        if (isStringScalar(t)) list.push_back(t.as<std::string>());
      fm.tags = std::move(list);
    }
  } catch (const YAML::Exception& e) {
    return base::Fail(base::Errorf(std::string("yaml: ") + e.what(), base::Code::kInvalidArgument));
  }
  return fm;
}

ResourceInfos::ResourceInfos(std::shared_ptr<store::Bucket> bucket, layout::Keys keys)
    : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

base::Result<entities::ResourceInfo> ResourceInfos::read(const std::string& key) {
  auto blob = bucket_->read(base::Context::SharedBackground(), key, kMaxRecordBytes);
  if (!blob) return base::Fail(blob.error());
  return entities::decodeResourceInfo(blob->bytes);
}

base::Error ResourceInfos::write(const RepoRef& repo, const std::string& revision,
                                 const entities::ResourceInfo& record) {
  auto bytes = entities::encode(record);
  if (!bytes) return bytes.error();
  auto done = bucket_->write(base::Context::SharedBackground(), keys_.resourceInfo(repo, revision), *bytes);
  return done ? base::Error() : done.error();
}

void ResourceInfos::describeFromReadme(const RepoRef& repo, const std::string& revision) {
  FrontMatter fm;
  auto readme = store::readHead(*bucket_, base::Context::SharedBackground(), keys_.file(repo, revision, "README.md"),
                                kMaxReadmeBytes);
  if (!readme) {
    // The store reports a missing README at the first read.
    TLOG("error decoding README.md file, creating basic metadata: " + readme.error().text());
  } else if (auto parsed = parseFrontMatter(*readme); !parsed) {
    TLOG("error decoding README.md file, creating basic metadata: " + parsed.error().text());
  } else {
    fm = std::move(*parsed);
  }

  entities::ResourceInfo record;
  if (auto existing = read(keys_.resourceInfo(repo, revision)))
    record = std::move(*existing);
  else
    record.ID = repo.ID;
  record.Revision = revision;
  if (isCommitID(revision)) record.Sha = revision;
  if (fm.libraryName) record.LibraryName = *fm.libraryName;
  if (fm.tags) record.Tags = *fm.tags;
  if (auto err = write(repo, revision, record)) TLOG("error writing the resource info of " + repo.str() + ": " + err.text());
}

base::Result<std::vector<ListedResource>> ResourceInfos::listEntries(const std::string& type) {
  // One recursive listing gives the keys of the three levels in the order a
  // level-by-level walk would visit them (a prefix's keys are contiguous in
  // byte order and follow the keys that sort before its "/"); deeper keys,
  // such as revisions whose names hold "/", are skipped as the walk would.
  const std::string prefix = keys_.resourceTypePrefix(type);
  auto listing = bucket_->list(base::Context::SharedBackground(), store::ListOptions{prefix, true, {}});
  std::vector<ListedResource> entries;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    const std::string& key = (*entry)->key;
    std::string_view relative = std::string_view(key).substr(std::min(prefix.size(), key.size()));
    if (segmentCount(relative) <= 3 && base::endsWith(relative, ".json") && !hasHiddenSegment(relative))
      entries.push_back(ListedResource{{}, key, (*entry)->lastModified});
  }

  // One record that cannot be read (too large, not a record, gone since the
  // listing) must not take the listing down for everyone: it is skipped
  // and logged. The store failing is another matter: that fails the call.
  std::vector<base::Error> failed(entries.size());
  base::parallelFor(entries.size(), kListReadConcurrency, [&](size_t i) {
    auto record = read(entries[i].Key);
    if (record)
      entries[i].Info = std::move(*record);
    else
      failed[i] = record.error();
  });
  std::vector<ListedResource> readable;
  readable.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!failed[i]) {
      readable.push_back(std::move(entries[i]));
      continue;
    }
    if (failed[i].code() == base::Code::kUnavailable) return base::Fail(failed[i]);
    TLOG("listing " + type + ": skipping the record " + entries[i].Key + ": " + failed[i].text());
  }
  return deduplicateResourceInfos(std::move(readable));
}

namespace {

// The records a deduplication keeps, in order; `info` gives an element's
// record.
template <class T, class InfoOf>
std::vector<T> keepDistinct(std::vector<T> list, InfoOf info) {
  if (list.empty()) return list;
  std::set<std::string> withBranch;
  std::map<std::string, std::set<std::string>> shaSet;
  for (const auto& e : list) {
    const entities::ResourceInfo& r = info(e);
    if (isCommitID(r.Revision)) continue;
    withBranch.insert(r.ID);
    if (!r.Sha.empty()) shaSet[r.ID].insert(base::toLower(r.Sha));
  }
  std::vector<T> kept;
  kept.reserve(list.size());
  for (auto& e : list) {
    const entities::ResourceInfo& r = info(e);
    if (isCommitID(r.Revision) && withBranch.count(r.ID)) {
      const std::string commit = base::toLower(r.Sha.empty() ? r.Revision : r.Sha);
      if (auto it = shaSet.find(r.ID); it != shaSet.end() && it->second.count(commit)) continue;
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace

base::Result<std::vector<ListedResource>> listRepositories(RepoRecords& records, ResourceInfos& infos,
                                                           const std::string& type) {
  auto custom = records.list();
  if (!custom) return base::Fail(custom.error());
  return listRepositories(*custom, infos, type);
}

CustomListing customListing(const std::vector<RepoRecord>& custom, const std::string& type,
                            const std::function<bool(std::string_view)>& keep) {
  CustomListing out;
  std::vector<const RepoRecord*> typed;
  for (const auto& r : custom) {
    if (keep && !keep(r.id)) continue;
    // Records of earlier versions name no type: such a repository is listed
    // where its resource info records are, with the record's visibility.
    if (r.type.empty()) out.untypedPrivate.emplace(r.id, r.isPrivate);
    if (r.type == type) typed.push_back(&r);
  }
  std::stable_sort(typed.begin(), typed.end(), [](const RepoRecord* a, const RepoRecord* b) { return a->id < b->id; });
  out.listed.reserve(typed.size());
  for (const RepoRecord* r : typed) {
    if (!out.listed.empty() && out.listed.back().Info.ID == r->id) continue;
    ListedResource e;
    e.Info.ID = r->id;
    e.Info.Private = r->isPrivate;
    e.Info.Sha = r->sha;
    e.Info.Tags = r->tags;
    e.Info.LibraryName = r->libraryName;
    e.Key = r->id;
    e.CreatedAt = r->createdAt;
    e.LastModified = r->lastModified != base::TimePoint{} ? r->lastModified : r->createdAt;
    out.listed.push_back(std::move(e));
  }
  return out;
}

bool CustomListing::holds(std::string_view id) const {
  auto it = std::lower_bound(listed.begin(), listed.end(), id,
                             [](const ListedResource& e, std::string_view v) { return e.Info.ID < v; });
  return it != listed.end() && it->Info.ID == id;
}

std::vector<ListedResource> describedOnly(std::vector<ListedResource> described, const CustomListing& custom) {
  // One entry per repository however many revisions it has records of: the
  // default branch's, else the newest.
  std::map<std::string, ListedResource> described1;
  for (auto& e : described) {
    if (custom.holds(e.Info.ID)) continue;
    auto it = described1.find(e.Info.ID);
    const bool isMain = e.Info.Revision.empty() || e.Info.Revision == "main";
    if (it == described1.end()) {
      described1.emplace(e.Info.ID, std::move(e));
      continue;
    }
    const bool keptMain = it->second.Info.Revision.empty() || it->second.Info.Revision == "main";
    if ((isMain && !keptMain) || (isMain == keptMain && e.LastModified > it->second.LastModified))
      it->second = std::move(e);
  }
  std::vector<ListedResource> out;
  out.reserve(described1.size());
  for (auto& [id, e] : described1) {
    if (auto it = custom.untypedPrivate.find(id); it != custom.untypedPrivate.end()) e.Info.Private = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<ListedResource>> listRepositories(const std::vector<RepoRecord>& custom,
                                                           ResourceInfos& infos, const std::string& type,
                                                           const std::function<bool(std::string_view)>& keep) {
  auto described = infos.listEntries(type);
  if (!described) return base::Fail(described.error());
  if (keep) std::erase_if(*described, [&](const ListedResource& e) { return !keep(e.Info.ID); });
  CustomListing listing = customListing(custom, type, keep);
  std::vector<ListedResource> others = describedOnly(std::move(*described), listing);
  // Both in id order: merged.
  std::vector<ListedResource> out;
  out.reserve(listing.listed.size() + others.size());
  std::merge(std::make_move_iterator(listing.listed.begin()), std::make_move_iterator(listing.listed.end()),
             std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()), std::back_inserter(out),
             [](const ListedResource& a, const ListedResource& b) { return a.Info.ID < b.Info.ID; });
  return out;
}

std::vector<entities::ResourceInfo> deduplicateResourceInfos(std::vector<entities::ResourceInfo> records) {
  return keepDistinct(std::move(records), [](const entities::ResourceInfo& r) -> const entities::ResourceInfo& { return r; });
}

std::vector<ListedResource> deduplicateResourceInfos(std::vector<ListedResource> entries) {
  return keepDistinct(std::move(entries), [](const ListedResource& e) -> const entities::ResourceInfo& { return e.Info; });
}

}  // namespace catalogue

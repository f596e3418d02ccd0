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
#include "catalogue/repos.h"

namespace catalogue {

namespace {

// Records are small; anything larger is not a record of this system.
constexpr size_t kMaxRecordBytes = 16 << 20;
// Front matter sits at the top of a README; the rest is never read.
constexpr size_t kMaxReadmeBytes = 1 << 20;

// Reads an object whole, refusing more than `limit` bytes. The buffer grows
// with the object: a record is a few hundred bytes, and a buffer of the
// limit's size, zeroed per read, cost about 3 ms a record (seconds for the
// listing of 1,000).
base::Result<std::string> readObject(interfaces::ServiceObject& object, const std::string& key, size_t limit) {
  auto stream = object.GetFileFromVelmo(key);
  if (!stream) return base::Fail(stream.error());
  auto data = base::readAtMost(**stream, limit);
  (*stream)->close();
  return data;
}

// The first `limit` bytes of an object (all of a shorter one).
base::Result<std::string> readHead(interfaces::ServiceObject& object, const std::string& key, size_t limit) {
  auto stream = object.GetFileFromVelmo(key);
  if (!stream) return base::Fail(stream.error());
  std::string data(limit, '\0');
  auto n = base::readFull(**stream, data.data(), data.size());
  (*stream)->close();
  if (!n) return base::Fail(n.error());
  data.resize(*n);
  return data;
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

ResourceInfos::ResourceInfos(std::shared_ptr<interfaces::ServiceVelmo> velmo,
                             std::shared_ptr<interfaces::ServiceObject> object, layout::Keys keys)
    : velmo_(std::move(velmo)), object_(std::move(object)), keys_(std::move(keys)) {}

base::Result<entities::ResourceInfo> ResourceInfos::GetResourceInfoFromMetadata(const std::string& key) {
  auto bytes = readObject(*object_, key, kMaxRecordBytes);
  if (!bytes) return base::Fail(bytes.error());
  return entities::decodeResourceInfo(*bytes);
}

base::Error ResourceInfos::UploadResourceInfoToVelmo(const std::string& type, const entities::ResourceInfo& record,
                                                     const std::string& revision) {
  auto bytes = entities::encode(record);
  if (!bytes) return bytes.error();
  const std::string key = keys_.ResourceMetadataKey(type, record.ID, revision);
  TLOG("test file name: " + key);
  base::StringReader reader(std::move(*bytes));
  return object_->UploadFileContentToVelmo(key, reader, static_cast<int64_t>(reader.size()), {});
}

void ResourceInfos::CreateResourceInfo(const std::string& id, const std::string& revision, const std::string& type) {
  FrontMatter fm;
  auto readme = readHead(*object_, keys_.ResourceReadmeKey(type, id, revision), kMaxReadmeBytes);
  if (!readme) {
    // The store reports a missing README at the first read.
    TLOG("error decoding README.md file, creating basic metadata: " + readme.error().text());
  } else if (auto parsed = parseFrontMatter(*readme); !parsed) {
    TLOG("error decoding README.md file, creating basic metadata: " + parsed.error().text());
  } else {
    fm = std::move(*parsed);
  }

  entities::ResourceInfo record;
  if (auto existing = GetResourceInfoFromMetadata(keys_.ResourceMetadataKey(type, id, revision)))
    record = std::move(*existing);
  else
    record.ID = id;
  record.Revision = revision;
  if (isCommitID(revision)) record.Sha = revision;
  if (fm.libraryName) record.LibraryName = *fm.libraryName;
  if (fm.tags) record.Tags = *fm.tags;
  if (auto err = UploadResourceInfoToVelmo(type, record, revision))
    TLOG("error uploading resource info to Velmo: " + err.text());
}

base::Result<std::vector<entities::ResourceInfo>> ResourceInfos::ListResources(const std::string& type) {
  auto entries = ListResourceEntries(type);
  if (!entries) return base::Fail(entries.error());
  std::vector<entities::ResourceInfo> records;
  records.reserve(entries->size());
  for (auto& e : *entries) records.push_back(std::move(e.Info));
  return records;
}

base::Result<std::vector<ListedResource>> ResourceInfos::ListResourceEntries(const std::string& type) {
  // One recursive listing gives the keys of the three levels in the order a
  // level-by-level walk would visit them (a prefix's keys are contiguous in
  // byte order and follow the keys that sort before its "/"); deeper keys,
  // such as revisions whose names hold "/", are skipped as the walk would.
  const std::string prefix = keys_.resourceTypePrefix(type);
  auto ctx = base::Context::WithCancel(base::Context::SharedBackground());
  s3::ListObjectsOptions opts;
  opts.Prefix = prefix;
  opts.Recursive = true;
  auto lister = velmo_->ClientListObjects(ctx, velmo_->Bucket(), opts);
  std::vector<ListedResource> entries;
  while (auto entry = lister->next()) {
    if (entry->Err) {
      ctx.cancel();
      return base::Fail(entry->Err);
    }
    std::string_view relative = std::string_view(entry->Key).substr(std::min(prefix.size(), entry->Key.size()));
    if (segmentCount(relative) <= 3 && base::endsWith(relative, ".json"))
      entries.push_back(ListedResource{{}, entry->Key, entry->LastModified});
  }

  std::vector<base::Error> failed(entries.size());
  base::parallelFor(entries.size(), kListReadConcurrency, [&](size_t i) {
    auto record = GetResourceInfoFromMetadata(entries[i].Key);
    if (record)
      entries[i].Info = std::move(*record);
    else
      failed[i] = record.error();
  });
  for (size_t i = 0; i < entries.size(); ++i)
    if (failed[i]) return base::Fail(base::Error::Wrapping(entries[i].Key + ": " + failed[i].text(), {failed[i]}));
  return deduplicateResourceInfos(std::move(entries));
}

base::Error ResourceInfos::AddSiblingsAndCommitHashToResourceInfo(const std::string& type, const std::string& id,
                                                                  const std::vector<entities::File>& files,
                                                                  const std::string& commitID,
                                                                  const std::string& revision) {
  auto record = GetResourceInfoFromMetadata(keys_.ResourceMetadataKey(type, id, revision));
  if (!record) return record.error();
  std::vector<entities::RepoSibling> siblings;
  std::unordered_map<std::string, size_t> byPath;
  for (const auto& f : files) {
    entities::RepoSibling s{f.Path, f.Size, f.Oid};
    if (auto it = byPath.find(f.Path); it != byPath.end()) {
      siblings[it->second] = std::move(s);
      continue;
    }
    byPath.emplace(f.Path, siblings.size());
    siblings.push_back(std::move(s));
  }
  record->Siblings = std::move(siblings);
  if (isCommitID(commitID)) record->Sha = commitID;
  record->Revision = revision;
  return UploadResourceInfoToVelmo(type, *record, revision);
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

std::vector<entities::ResourceInfo> deduplicateResourceInfos(std::vector<entities::ResourceInfo> records) {
  return keepDistinct(std::move(records), [](const entities::ResourceInfo& r) -> const entities::ResourceInfo& { return r; });
}

std::vector<ListedResource> deduplicateResourceInfos(std::vector<ListedResource> entries) {
  return keepDistinct(std::move(entries), [](const ListedResource& e) -> const entities::ResourceInfo& { return e.Info; });
}

}  // namespace catalogue

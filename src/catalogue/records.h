// Repository records: the object that makes a type and id a custom
// repository of this server (metadata/repos/type/id.json), with its
// visibility, creation time and a summary of its default branch for the
// lists. A model and a dataset of one id are two repositories, each with its
// own record; nothing else (branch heads, commits, files left behind) makes
// a repository exist.
//
// Earlier versions kept one record per id (metadata/repo/id.json). Such a
// record still counts for the type it names, and only for it; the oldest
// ones hold only "id" and "private" and name no type: they make both the
// model and the dataset of the id custom. A record of the per-type key wins
// over one of the earlier key.
//
// A moved repository leaves a record that names its new id (`movedTo`): the
// old id answers with a redirect until a repository is created under it.
//
// Thread-safe and stateless; updates are compare-and-swap cycles against
// the record's ETag, so concurrent updates on any servers all land.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/timefmt.h"
#include "layout/keys.h"
#include "store/bucket.h"

namespace catalogue {

struct RepoRecord {
  std::string id;
  // "models" or "datasets"; "" for a record of an earlier version (both).
  std::string type;
  bool isPrivate = false;
  base::TimePoint createdAt{};
  // The default branch's head and when it moved ("" and unset before the
  // first commit), and what its README says.
  std::string sha;
  base::TimePoint lastModified{};
  std::vector<std::string> tags;
  std::string libraryName;
  // The id a moved repository lives under now; "" for a repository.
  std::string movedTo;
  // Whether the record was read from the key of earlier versions.
  bool legacy = false;
  // A stored record that does not decode: it still makes the repository
  // custom (never named upstream, its owner can delete it), and it counts
  // as private, so a damaged record never opens a repository to more
  // readers.
  bool damaged = false;

  // Whether the record makes `type` of its id custom.
  bool holds(std::string_view t) const { return type.empty() || type == t; }
  // Whether it is a repository's (not what a move left behind).
  bool isRepository() const { return movedTo.empty(); }
};

std::string encodeRecord(const RepoRecord& r);
base::Result<RepoRecord> decodeRecord(std::string_view text);
base::Result<RepoRecord> decodeRecordJson(const nlohmann::json& doc);

// The stored record of a repository (the per-type key first, then the key
// of earlier versions when its record holds the type), with its key and
// ETag; nullopt when there is none. A record that does not decode is
// answered `damaged` (logged).
struct StoredRecord {
  RepoRecord record;
  std::string key;
  std::string etag;
};
base::Result<std::optional<StoredRecord>> readStoredRecord(store::Bucket& bucket, const layout::Keys& keys,
                                                           const layout::RepoRef& repo, size_t limit = 64 << 10);

class RepoIndex;

class RepoRecords {
 public:
  // With an index, every write through this object brings the index's
  // entries of the repository up to date after it (a failure there is
  // logged; the write stands).
  RepoRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys, std::shared_ptr<RepoIndex> index = {});

  // The listing index kept by the writes (null without one).
  const std::shared_ptr<RepoIndex>& index() const { return index_; }
  // Brings the index up to date with the records of a repository that
  // changed elsewhere (a deletion removes records itself).
  void reindex(const layout::RepoRef& repo);

  // The record of a repository (its per-type record, else a record of an
  // earlier version that holds the type); nullopt when there is none.
  base::Result<std::optional<RepoRecord>> read(const layout::RepoRef& repo);
  // Writes a new record under the per-type key (record.type must be set);
  // kAlreadyExists when the repository has a record (a redirect record
  // left by a move is replaced).
  base::Error create(const RepoRecord& record);
  // Changes the record with `edit` and writes it back where it lies, again
  // from the stored record when another writer came first. kNotFound
  // without one.
  base::Error update(const layout::RepoRef& repo, const std::function<void(RepoRecord&)>& edit);
  // Writes the record under the per-type key whatever is there (a move's
  // redirect record).
  base::Error replace(const RepoRecord& record);
  // Removes the repository's per-type record (the key of earlier versions
  // is the deletion's business).
  base::Error remove(const layout::RepoRef& repo);
  // Every record of both keys (records that cannot be read are logged and
  // skipped; a failing store fails the call), in id order. A record of an
  // earlier version is left out where a per-type record of its id and type
  // exists.
  base::Result<std::vector<RepoRecord>> list();

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
  std::shared_ptr<RepoIndex> index_;
};

}  // namespace catalogue

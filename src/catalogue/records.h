// Repository records: the object that makes an id a custom repository of
// this server (metadata/repo/id.json), with its type, visibility, creation
// time and a summary of its default branch for the lists.
//
// Records of earlier versions hold only "id" and "private" and name no
// type: they make both the model and the dataset of the id custom.
//
// Thread-safe and stateless; updates are compare-and-swap cycles against
// the record's ETag, so concurrent updates on any servers all land.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  // Whether the record makes `type` of its id custom.
  bool holds(std::string_view t) const { return type.empty() || type == t; }
};

std::string encodeRecord(const RepoRecord& r);
base::Result<RepoRecord> decodeRecord(std::string_view text);

class RepoRecords {
 public:
  RepoRecords(std::shared_ptr<store::Bucket> bucket, layout::Keys keys);

  // The record of an id; nullopt when there is none.
  base::Result<std::optional<RepoRecord>> read(const std::string& id);
  // Writes a new record; kAlreadyExists when the id has one.
  base::Error create(const RepoRecord& record);
  // Changes the record with `edit` and writes it back, again from the
  // stored record when another writer came first. kNotFound without one.
  base::Error update(const std::string& id, const std::function<void(RepoRecord&)>& edit);
  // Every record (records that cannot be read are logged and skipped; a
  // failing store fails the call), in id order.
  base::Result<std::vector<RepoRecord>> list();

 private:
  std::shared_ptr<store::Bucket> bucket_;
  layout::Keys keys_;
};

}  // namespace catalogue

// The two routes the upload actions of the batch point at: PUT
// /api/lfs/upload/{type}/{org}/{repo_id}/{revision}/{path} writes content
// of up to 16 MiB into the store; POST /api/complete_multipart turns the
// parts a client put straight into the store into the object. Both are
// called without credentials by the official clients, so both take a signed
// link (or a bearer token) instead.
#include <algorithm>
#include <charconv>
#include <future>
#include <system_error>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "entities/json.h"
#include "hub/capability.h"
#include "hub/commit_path.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/lfs_actions.h"
#include "hub/uploads.h"
#include "interfaces/errors.h"
#include "s3/part_info.h"
#include "s3/types.h"
#include "utils/http.h"

namespace hub {

namespace {

const base::Error& errLengthRequired() {
  static const base::Error e = base::Error::New("missing Content-Length", base::Code::kInvalidArgument);
  return e;
}
const base::Error& errContentMismatch() {
  static const base::Error e =
      base::Error::New("content does not match its object ID", base::Code::kInvalidArgument);
  return e;
}
const base::Error& errFailedListingParts() {
  static const base::Error e = base::Error::New("failed listing object parts");
  return e;
}
const base::Error& errCompletingUpload() {
  static const base::Error e = base::Error::New("error completing multipart upload");
  return e;
}
const base::Error& errPartsMismatch() {
  static const base::Error e = base::Error::New("uploaded parts do not match", base::Code::kInvalidArgument);
  return e;
}

// Go's %v of a header map, with the Authorization value withheld.
std::string headersForLog(const base::Headers& headers) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : headers.entries())
    byName[k].push_back(base::equalsIgnoreCase(k, "Authorization") ? "[withheld]" : v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : byName) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

std::optional<int64_t> parseSize(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

bool isSha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string trimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The request body as the store reads it, remembering a failure to read it
// (the client went away or sent less than it announced).
class BodySource final : public base::Reader {
 public:
  explicit BodySource(base::Reader& body) : body_(body) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = body_.read(buf, n);
    if (!got) err_ = got.error();
    return got;
  }
  const base::Error& error() const { return err_; }

 private:
  base::Reader& body_;
  base::Error err_;
};

// The revision's upload record and the revision its files are stored under.
struct UploadRecord {
  std::string revision;  // R
  entities::UploadInfo record;
};

base::Result<UploadRecord> findUploadRecord(const App& app, const catalogue::RepoRef& repo, const std::string& type,
                                            const std::string& revision, const std::string& recordName) {
  if (app.repos->classifyRepo(type, repo.ID) == catalogue::repoKindMirrored) {
    auto [hash, resolved] = app.repos->resolveBranchToCommitHash(type, repo.ID, revision);
    auto record = app.object->GetUploadInfo(repo.ID, recordName, type);
    if (!record) return base::Fail(record.error());
    return UploadRecord{resolved ? hash : revision, std::move(*record)};
  }
  auto info = app.uploadRecords->getCustomRevisionInfo(type, repo.ID, recordName);
  if (!info) return base::Fail(info.error());
  if (!info->UploadInfo) return base::Fail(interfaces::errNotFound());
  return UploadRecord{info->Revision, *info->UploadInfo};
}

// The object id of the file at `path` in the record (the last entry of the
// path that carries one).
std::string recordOid(const entities::UploadInfo& record, const std::string& path) {
  std::string oid;
  if (record.Files)
    for (const auto& f : *record.Files)
      if (f.Path == path && !f.Oid.empty()) oid = f.Oid;
  return oid;
}

}  // namespace

void handlerLfsUpload(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerLfsUpload");
  TLOG("LFS Upload Headers: " + headersForLog(r.headers));
  if (refuseMethod(w, r, {"PUT"})) return;
  const LinkParams link = linkParamsOf(r, {kLinkRecord, kLinkOid, kLinkSize});
  if (auto err = authorizeLink(app, r, link)) return answerError(w, err, 401);

  // The length is known before anything is read, so no request makes the
  // server take an unknown amount of data; a signed link fixes it exactly.
  if (r.contentLength < 0) return answerError(w, errLengthRequired(), 411);
  const std::string& sizeText = link.at(std::string(kLinkSize));
  std::optional<int64_t> announced = parseSize(sizeText);
  if (!sizeText.empty() && !announced)
    return answerError(w, base::Errorf("invalid size " + base::quote(sizeText), base::Code::kInvalidArgument), 400);
  const int64_t limit = announced ? *announced : kMaxSinglePartSize;
  if (r.contentLength > limit)
    return answerError(w, base::Wrap(errRequestTooLarge(), base::Errorf(std::to_string(r.contentLength) +
                                                                          " bytes, at most " + std::to_string(limit))),
                       413);
  if (announced && r.contentLength != *announced)
    return answerError(w, base::Errorf("content length " + std::to_string(r.contentLength) +
                                           " does not match the object's size " + std::to_string(*announced),
                                       base::Code::kInvalidArgument),
                       400);

  const std::string type = r.vars["type"];
  const std::string revision = r.vars["revision"];
  const std::string path = r.vars["path"];
  std::string recordName = link.at(std::string(kLinkRecord));
  if (recordName.empty()) recordName = revision;
  if (auto err = checkUploadRoute(type, revision)) return answerError(w, err, 400);
  if (auto err = catalogue::validateKeyFragment(recordName, "revision")) return answerError(w, err, 400);
  if (auto err = checkCommitPath(path)) return answerError(w, err, 400);
  // The route names the type and a two-segment id, which needs no
  // canonicalising; ParseRepoID would also list the bucket twice to tell a
  // dataset reached without a type, two store calls of an upload that take
  // as long as sending 2 MiB.
  const catalogue::RepoRef ref{type, r.vars["org"] + "/" + r.vars["repo_id"]};
  if (auto err = catalogue::validateKeyFragment(ref.ID, "repository ID"))
    return answerError(w, base::WrapV(errMissingRepoID(), err), 400);
  const catalogue::RepoRef* repo = &ref;
  TLOG("handlerLfsUpload canonicalized repo ID: " + repo->ID);

  auto found = findUploadRecord(app, *repo, type, revision, recordName);
  if (!found) return answerError(w, base::Wrap(errFailedGettingUploadInfo(), found.error()), 500);
  const std::string key = app.keys.Key(repo->ID, found->revision, path, type);

  s3::PutObjectOptions opts;
  opts.UserMetadata = {{"commit", found->record.CommitID}};
  std::string oid = link.at(std::string(kLinkOid));
  if (oid.empty()) oid = recordOid(found->record, path);
  // The store checks the bytes against the object id when it is a SHA-256.
  if (isSha256Hex(oid)) opts.ContentSHA256 = base::toLower(oid);
  // Whether the revision has a resource info record is asked while the
  // content streams.
  const std::string metaKey = app.keys.ResourceMetadataKey(type, repo->ID, found->revision);
  auto askMissing = [&app, metaKey] { return app.object->DoesNotExist(metaKey); };
  std::future<bool> metaMissing;
  try {
    metaMissing = std::async(std::launch::async, askMissing);
  } catch (const std::system_error&) {
    metaMissing = std::async(std::launch::deferred, askMissing);
  }
  TLOG("uploading file content at: " + key + " (" + std::to_string(r.contentLength) + " bytes, oid " + oid + ")");
  BodySource source(*r.body);
  auto put = app.velmo->ClientPutObject(base::Context::SharedBackground(), app.velmo->Bucket(), key, source, r.contentLength, opts);
  if (!put) {
    if (source.error())
      return answerError(w, base::Wrap(interfaces::errInternal(), source.error()), 400);
    const s3::ErrorResponse* store = s3::findErrorResponse(put.error());
    if (store && (store->Code == "XAmzContentSHA256Mismatch" || store->Code == "BadDigest"))
      return answerError(w, base::Wrap(errContentMismatch(), base::Errorf(oid)), 400);
    return answerError(w, base::Wrap(interfaces::errFailedUploadingData(), put.error()), 500);
  }

  TLOG("Checking if metadata exists at key: " + metaKey);
  if (metaMissing.get()) {
    TLOG("Metadata does not exist, creating resource info for " + type + "/" + repo->ID + "/" + found->revision);
    app.resourceInfos->CreateResourceInfo(repo->ID, found->revision, type);
  } else {
    TLOG("Metadata already exists at key: " + metaKey);
  }
  w.writeHeader(200);
}

void handlerCompleteMultipart(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerCompleteMultipart");
  const std::string uploadID = r.query(kLinkUploadID);
  const std::string bucket = r.query(kLinkBucket);
  const std::string key = r.query(kLinkPrefix);
  const std::string commitID = r.query("commitId");
  if (refuseMethod(w, r, {"POST"})) return;
  const LinkParams link = linkParamsOf(r, {kLinkBucket, kLinkPrefix, kLinkUploadID, kLinkSize});
  if (auto err = authorizeLink(app, r, link)) return answerError(w, err, 401);
  if (bucket != app.velmo->Bucket())
    return answerError(w, base::Errorf("bucket " + base::quote(bucket) + " is not this server's bucket",
                                       base::Code::kInvalidArgument), 400);
  const std::string& sizeText = link.at(std::string(kLinkSize));
  std::optional<int64_t> announced = parseSize(sizeText);
  if (!sizeText.empty() && !announced)
    return answerError(w, base::Errorf("invalid size " + base::quote(sizeText), base::Code::kInvalidArgument), 400);

  // The parts the client says it uploaded, when its body lists them.
  auto body = readBody(r, kMaxJSONBody * 4);
  if (!body) return answerBodyError(w, body.error());
  std::optional<std::map<int, std::string>> claimed;
  if (!base::trimSpace(*body).empty()) {
    auto doc = entities::unmarshal(*body);
    if (!doc) return answerError(w, base::Wrap(interfaces::errInternal(), doc.error()), 400);
    if (doc->is_object() && doc->contains("parts") && (*doc)["parts"].is_array()) {
      claimed.emplace();
      for (const auto& p : (*doc)["parts"]) {
        if (!p.is_object() || !p.contains("partNumber") || !p["partNumber"].is_number_integer())
          return answerError(w, base::Wrap(errPartsMismatch(), base::Errorf("a part without a number")), 400);
        std::string etag = p.contains("etag") && p["etag"].is_string() ? p["etag"].get<std::string>() : "";
        (*claimed)[p["partNumber"].get<int>()] = trimQuotes(std::move(etag));
      }
    }
  }

  // Every part, however many pages the store lists them in.
  std::vector<s3::CompletePart> parts;
  int64_t total = 0;
  for (int marker = 0;;) {
    auto page = app.velmo->CoreListObjectParts(base::Context::SharedBackground(), bucket, key, uploadID, marker, 1000);
    if (!page) return answerError(w, base::Wrap(errFailedListingParts(), page.error()), 500);
    TLOG("ListObjectParts result: " + std::to_string(page->ObjectParts.size()) + " parts after part " +
         std::to_string(marker) + (page->IsTruncated ? ", more follow" : ""));
    for (const auto& p : page->ObjectParts) {
      parts.push_back({p.PartNumber, p.ETag, p.ChecksumCRC32, p.ChecksumCRC32C, p.ChecksumSHA1, p.ChecksumSHA256,
                       p.ChecksumCRC64NVME});
      total += p.Size;
    }
    if (!page->IsTruncated) break;
    if (page->NextPartNumberMarker <= marker || parts.size() > static_cast<size_t>(s3::kMaxPartsCount))
      return answerError(w, base::Wrap(errFailedListingParts(), base::Errorf("the part listing does not advance")),
                         500);
    marker = page->NextPartNumberMarker;
  }
  std::sort(parts.begin(), parts.end(),
            [](const s3::CompletePart& a, const s3::CompletePart& b) { return a.PartNumber < b.PartNumber; });

  // Never complete from a partial list: the parts are 1..n without a gap,
  // hold the announced size, and are the parts the client listed.
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].PartNumber != static_cast<int>(i + 1))
      return answerError(w, base::Wrap(errPartsMismatch(), base::Errorf("missing part number " + std::to_string(i + 1))),
                         400);
  if (announced && total != *announced)
    return answerError(w, base::Wrap(errPartsMismatch(), base::Errorf("the parts hold " + std::to_string(total) +
                                                                      " bytes, the object has " +
                                                                      std::to_string(*announced))),
                       400);
  if (claimed) {
    bool same = claimed->size() == parts.size();
    for (size_t i = 0; same && i < parts.size(); ++i) {
      auto it = claimed->find(parts[i].PartNumber);
      same = it != claimed->end() && it->second == parts[i].ETag;
    }
    if (!same)
      return answerError(w, base::Wrap(errPartsMismatch(), base::Errorf("the store holds " +
                                                                        std::to_string(parts.size()) +
                                                                        " parts that differ from the " +
                                                                        std::to_string(claimed->size()) +
                                                                        " parts of the request")),
                         400);
  }

  s3::PutObjectOptions opts;
  opts.UserMetadata = {{"commit", commitID}};
  auto done = app.velmo->CoreCompleteMultipartUpload(base::Context::SharedBackground(), bucket, key, uploadID, std::move(parts), opts);
  if (!done) return answerError(w, base::Wrap(errCompletingUpload(), done.error()), 500);
  w.writeHeader(200);
}

}  // namespace hub

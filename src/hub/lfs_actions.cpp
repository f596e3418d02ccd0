/*
 * Matches the objects of a Git LFS batch request to the files of an upload record and builds the
 * upload instructions for each object. The size decides between one signed PUT link to this server
 * and a multipart upload whose parts go to the store by presigned URLs. Both kinds of link are
 * made the same way: collect the parameters, sign them with the method and path, then encode the
 * URL. A failure while building an action is kept in that object's entry, so the other objects of
 * the batch are unaffected.
 */
#include "hub/lfs_actions.h"

#include <cstdio>

#include "base/strings.h"
#include "hub/capability.h"
#include "s3/encode.h"
#include "s3/part_info.h"
#include "service/velmo.h"

namespace hub {

namespace {

// Called after addLinkSignature, so that the signature parameters are in the query too. The path
// is encoded only here; the signature is made over the plain path.
std::string linkURL(const App& app, const std::string& path, const LinkParams& params) {
  s3::QueryValues query;
  for (const auto& [k, v] : params) query[k] = {v};
  return app.endpoint + s3::EncodePath(path) + "?" + s3::QueryEncode(query);
}

}  // namespace

// Take files A (id "x", 10 bytes) and B (no id, 10 bytes) with objects 0 (id "y") and 1 (id "x"),
// both 10 bytes. A takes object 1 by id, then B takes object 0 by size. With object 0 alone, B
// gets it and A stays unpaired.
std::vector<std::optional<size_t>> pairBatchObjects(const std::vector<entities::File>& files,
                                                    const std::vector<entities::LFSBatchReqObject>& objects) {
  std::vector<std::optional<size_t>> paired(files.size());
  std::vector<bool> used(objects.size(), false);
  // Gives file i the first free object that matches and marks it used. The return leaves only the
  // lambda; without a match the file keeps its empty optional, which callers must expect.
  auto take = [&](size_t i, auto matches) {
    for (size_t j = 0; j < objects.size(); ++j) {
      if (used[j] || !matches(objects[j])) continue;
      used[j] = true;
      paired[i] = j;
      return;
    }
  };
  // A file that already carries an object's id is that object's file.
  for (size_t i = 0; i < files.size(); ++i)
    if (!files[i].Oid.empty()) take(i, [&](const auto& o) { return o.Oid == files[i].Oid; });
  // Then by size: newly announced files (no id yet) first, so that an older
  // file of the same size does not take a new file's object.
  for (bool withOid : {false, true})
    for (size_t i = 0; i < files.size(); ++i)
      if (!paired[i] && files[i].Oid.empty() != withOid)
        take(i, [&](const auto& o) { return o.Size == files[i].Size; });
  return paired;
}

entities::LFSBatchRespObject getLFSBatchRespObj(const App& app, const UploadTarget& target, const std::string& path,
                                                const std::string& oid, int64_t size, const std::string& key,
                                                const std::string& authorization) {
  const auto validity = std::chrono::duration_cast<std::chrono::seconds>(kUploadLinkValidity);
  // The limit itself is still a single PUT: 16777216 bytes go through this server, 16777217 become
  // a multipart upload of two parts. Only the multipart branch uses the key, and only the single
  // one the path, oid and authorization.
  auto action = size > kMaxSinglePartSize
                    ? getActionForMultiPartUpload(app, key, size, validity, target.CommitID)
                    : getActionForSinglePartUpload(app, target, path, oid, size, validity, authorization);
  entities::LFSBatchRespObject obj;
  obj.Oid = oid;
  obj.Size = size;
  obj.Authenticated = true;
  if (action) obj.Actions.Upload = std::move(*action);
  else obj.Error = entities::LFSBatchRespError{500, "error preparing upload url: " + action.error().text()};
  return obj;
}

base::Result<entities::LFSBatchAction> getActionForSinglePartUpload(const App& app, const UploadTarget& target,
                                                                    const std::string& path, const std::string& oid,
                                                                    int64_t size, std::chrono::seconds validity,
                                                                    const std::string& authorization) {
  // The route takes the id as two segments and the revision as one.
  auto idParts = base::split(target.ID, '/');
  // "org/name" with revision "main" passes; revision "feature/x" is refused, as its slash would
  // shift the route's segments. The file path may hold slashes because it comes last. The key is
  // formed only for the message.
  if (idParts.size() != 2 || target.Revision.find('/') != std::string::npos)
    return base::Fail(base::Errorf("invalid object key format: " +
                                   app.keys.Key(target.ID, target.Revision, path, target.Type)));
  const std::string linkPath =
      "/api/lfs/upload/" + target.Type + "/" + target.ID + "/" + target.Revision + "/" + path;
  LinkParams params{{std::string(kLinkRecord), target.Record},
                    {std::string(kLinkOid), oid},
                    {std::string(kLinkSize), std::to_string(size)}};
  // All parameters must be in place before this call, since the link is signed for them. The
  // expiry uses the same validity that ExpiresIn announces.
  addLinkSignature(app.credentials->DeriveSecret(kUploadLinkPurpose), "PUT", linkPath, params,
                   std::chrono::system_clock::now() + validity);

  entities::LFSBatchAction action;
  action.Href = linkURL(app, linkPath, params);
  action.ExpiresIn = validity.count();
  // A Git LFS client sends an action's headers along with its upload, so the PUT arrives with the
  // commit id and the caller's own authorization.
  action.Header["x-commit-id"] = target.CommitID;
  if (!authorization.empty()) action.Header["Authorization"] = authorization;
  return action;
}

base::Result<entities::LFSBatchAction> getActionForMultiPartUpload(const App& app, const std::string& key,
                                                                   int64_t size, std::chrono::seconds validity,
                                                                   const std::string& commitID) {
  // Checked before the upload is started, so that a refused size leaves no
  // open upload in the store.
  auto parts = s3::OptimalPartInfo(size, static_cast<uint64_t>(kPartSize));
  if (!parts) return base::Fail(parts.error());

  const std::string bucket = app.velmo->Bucket();
  s3::PutObjectOptions opts;
  // An S3 store takes user metadata when a multipart upload is created, not with its parts or its
  // completion, so the commit has to be given here.
  opts.UserMetadata = {{"commit", commitID}};
  opts.PartSize = static_cast<uint64_t>(kPartSize);
  auto uploadID = app.velmo->CoreNewMultipartUpload(base::Context::SharedBackground(), bucket, key, opts);
  if (!uploadID) return base::Fail(uploadID.error());

  const std::string completionPath = "/api/complete_multipart";
  // The link carries everything that names the upload, so the completion request can be tied to
  // this bucket, key, upload id and size.
  LinkParams params{{std::string(kLinkBucket), bucket},
                    {std::string(kLinkPrefix), key},
                    {std::string(kLinkUploadID), *uploadID},
                    {std::string(kLinkSize), std::to_string(size)}};
  addLinkSignature(app.credentials->DeriveSecret(kUploadLinkPurpose), "POST", completionPath, params,
                   std::chrono::system_clock::now() + validity);

  entities::LFSBatchAction action;
  // The href is the completion route and not a place for content; the part URLs travel in the
  // header map instead.
  action.Href = linkURL(app, completionPath, params);
  action.ExpiresIn = validity.count();
  action.Header["chunk_size"] = std::to_string(kPartSize);
  const std::string publicHost = app.velmo->PublicHost();
  // Part numbers start at 1 in S3. For 40 MiB there are three parts, "00001" to "00003", the last
  // one holding 8 MiB.
  for (int64_t i = 1; i <= parts->totalPartsCount; ++i) {
    s3::QueryValues query{{"partNumber", {std::to_string(i)}}, {"uploadId", {*uploadID}}};
    auto url = app.velmo->CorePresign(base::Context::SharedBackground(), "PUT", bucket, key, validity, query);
    if (!url) return base::Fail(url.error());
    char name[24];
    // Padding keeps the names in numeric order when sorted as text: "00010" comes after "00002".
    // The buffer fits even the longest 64-bit number, 19 digits and the terminator.
    std::snprintf(name, sizeof name, "%05lld", static_cast<long long>(i));
    // The client sends the parts to the store itself, so each URL must name the host that is
    // reachable from outside.
    action.Header[name] = service::WithPublicHost(*url, publicHost);
  }
  return action;
}

}  // namespace hub

#include "hub/uploads.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "catalogue/resource_infos.h"
#include "commits/lfs_rules.h"
#include "commits/paths.h"
#include "commits/tree.h"
#include "entities/json.h"
#include "entities/lfs_batch.h"
#include "hub/commit_body.h"
#include "hub/common.h"
#include "hub/discussions.h"

namespace hub {

namespace {

// Query parameter names of the upload links.
constexpr std::string_view kLinkType = "type";
constexpr std::string_view kLinkRepo = "repo";
constexpr std::string_view kLinkOid = "oid";
constexpr std::string_view kLinkSize = "size";
constexpr std::string_view kLinkKey = "key";
constexpr std::string_view kLinkUploadID = "uploadId";
// Set on the upload link of an object beyond one store PUT: its body is
// streamed through this server.
constexpr std::string_view kLinkStream = "stream";
// Of the links of earlier versions.
constexpr std::string_view kLinkRecord = "record";
constexpr std::string_view kLinkBucket = "bucket";
constexpr std::string_view kLinkPrefix = "prefix";

constexpr std::string_view kCompletionPath = "/api/complete_multipart";
// The verify links of single PUTs straight into the store:
// /api/lfs/verify/TYPE/OWNER/NAME/OID.
constexpr std::string_view kVerifyPath = "/api/lfs/verify/";

// What Git LFS answers carry (its API's media type).
constexpr std::string_view kGitLfsJSON = "application/vnd.git-lfs+json";

BASE_DEFINE_ERROR(errLengthRequired, "missing Content-Length", base::Code::kLengthRequired)

// A request body of a known length (at most a single part), received whole.
base::Result<std::string> receiveBody(web::Request& r) {
  std::string bytes(static_cast<size_t>(r.contentLength), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = r.body->read(bytes.data() + got, bytes.size() - got);
    if (!n) return base::Fail(bodyReadError("cannot read the upload", n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (got != bytes.size())
    return base::Fail(bodyReadError("cannot read the upload", base::errUnexpectedEOF()));
  return bytes;
}

std::chrono::seconds linkValidity() { return std::chrono::duration_cast<std::chrono::seconds>(kUploadLinkValidity); }

// The branch a write route names (after "commit", "preupload"), whole: a
// name a branch can have.
base::Result<std::string> branchOf(const web::Request& r, const catalogue::RepoRef& repo) {
  std::string branch = wholeRevisionAfter(r, 2 + base::split(repo.ID, '/').size()).value_or("");
  if (branch.empty() || branch == "HEAD") branch = std::string(commits::kMainBranch);
  if (branch.starts_with("refs/heads/")) branch = branch.substr(11);
  if (auto err = catalogue::validateRevision(branch)) return base::Fail(err);
  return branch;
}

// The revision of a branch name a write route took (branchOf): the branch,
// or a pull request's ref.
std::string branchRevision(const std::string& branch) {
  return commits::pullRequestNumber(branch) ? branch : "refs/heads/" + branch;
}

// A parsed repository of a write route that is custom and present.
base::Result<catalogue::RepoRef> existingCustom(catalogue::Repos& repos, catalogue::RepoRef repo) {
  auto kind = repos.classifyRepo(repo);
  if (!kind) return base::Fail(kind.error());
  if (*kind == catalogue::repoKind::kMirrored) return base::Fail(mirroredIsReadOnly(repo));
  auto exists = hasRepo(repos, repo);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(repoNotFound(repo));
  return repo;
}

// The action of content up to 16 MiB: one PUT of the bytes to this server.
entities::LFSBatchAction singlePartAction(const UploadLinks& links, const catalogue::RepoRef& repo,
                                          const std::string& oid, int64_t size) {
  // Type, id and oid lie in the path, so the size is the one query parameter needed. lfsUpload
  // reads it back and holds the request to exactly that many bytes.
  const std::string path = "/api/lfs/objects/" + repo.Type + "/" + repo.ID + "/" + oid;
  LinkParams params{{std::string(kLinkSize), std::to_string(size)}};
  entities::LFSBatchAction action;
  action.Href = links.make("PUT", path, std::move(params), linkValidity());
  action.ExpiresIn = linkValidity().count();
  return action;
}

// The action of larger content: part URLs of the store, and the completion
// link to this server.
base::Result<entities::LFSBatchAction> multipartAction(const Uploads::Deps& d, const catalogue::RepoRef& repo,
                                                       const std::string& oid, int64_t size) {
  // This opens an upload in the store, so it belongs after the checks on the whole batch. It also
  // has to precede the link, which carries the key and upload id it returns.
  auto up = d.contents->startMultipart(repo, oid, size, kPartSize, linkValidity());
  if (!up) return base::Fail(up.error());
  // completeMultipart reads these same six names back from the query, so the two lists have to be
  // changed together.
  LinkParams params{{std::string(kLinkType), repo.Type},      {std::string(kLinkRepo), repo.ID},
                    {std::string(kLinkOid), oid},             {std::string(kLinkSize), std::to_string(size)},
                    {std::string(kLinkKey), up->key},         {std::string(kLinkUploadID), up->uploadId}};
  entities::LFSBatchAction action;
  action.Href = d.links->make("POST", std::string(kCompletionPath), std::move(params), linkValidity());
  action.ExpiresIn = linkValidity().count();
  action.Header["chunk_size"] = std::to_string(kPartSize);
  for (size_t i = 0; i < up->partURLs.size(); ++i) {
    // Part numbers start at 1 and are padded to five digits: the URL at index 0 goes under
    // "00001", the one at index 11 under "00012". The buffer has room for the 20 digits of the
    // largest 64-bit number and the terminator.
    char name[24];
    std::snprintf(name, sizeof name, "%05zu", i + 1);
    action.Header[name] = std::move(up->partURLs[i]);
  }
  return action;
}

bool offersTransfer(const entities::LFSBatchRequest& req, std::string_view name) {
  return std::find(req.Transfers.begin(), req.Transfers.end(), name) != req.Transfers.end();
}

// The actions of content a client that has only Git LFS's "basic" transfer
// uploads: one PUT of the whole content straight into the store (an
// incoming key, the length signed), and the verify link to this server
// that checks what arrived before it counts as held.
base::Result<entities::LFSBatchRespActions> singlePutActions(const Uploads::Deps& d, const catalogue::RepoRef& repo,
                                                             const std::string& oid, int64_t size) {
  auto up = d.contents->startSingle(repo, oid, size, linkValidity());
  if (!up) return base::Fail(up.error());
  entities::LFSBatchRespActions actions;
  entities::LFSBatchAction put;
  put.Href = std::move(up->url);
  put.ExpiresIn = linkValidity().count();
  put.Header = std::move(up->headers);
  actions.Upload = std::move(put);
  LinkParams params{{std::string(kLinkSize), std::to_string(size)}, {std::string(kLinkKey), up->key}};
  entities::LFSBatchAction verify;
  verify.Href = d.links->make("POST", std::string(kVerifyPath) + repo.Type + "/" + repo.ID + "/" + oid,
                              std::move(params), linkValidity());
  verify.ExpiresIn = linkValidity().count();
  actions.Verify = std::move(verify);
  return actions;
}

// The action of a Git LFS object beyond one store PUT: one PUT of the
// whole content to this server, streamed into the store as it arrives
// (checked on the way, so no verify).
entities::LFSBatchAction streamedAction(const UploadLinks& links, const catalogue::RepoRef& repo,
                                        const std::string& oid, int64_t size) {
  const std::string path = "/api/lfs/objects/" + repo.Type + "/" + repo.ID + "/" + oid;
  LinkParams params{{std::string(kLinkSize), std::to_string(size)}, {std::string(kLinkStream), "1"}};
  entities::LFSBatchAction action;
  action.Href = links.make("PUT", path, std::move(params), linkValidity());
  action.ExpiresIn = linkValidity().count();
  return action;
}

}  // namespace

// The request is const here, so the variables are read with count() and at(); operator[] would
// insert a missing name and does not compile on a const map. A missing variable becomes an empty
// string.
base::Result<catalogue::RepoRef> Uploads::routeRepo(catalogue::Repos& repos, const web::Request& r) {
  auto type = routeType(r.vars.count("type") ? r.vars.at("type") : std::string());
  if (!type) return base::Fail(type.error());
  std::string id = r.vars.count("repo_id") ? r.vars.at("repo_id") : std::string();
  // Some routes capture the owner apart from the name, others the whole id in one variable. With
  // org "a" and repo_id "b" the id is "a/b"; without org, repo_id is taken as it stands.
  if (auto org = r.vars.find("org"); org != r.vars.end() && !org->second.empty()) id = org->second + "/" + id;
  return writableRepo(repos, *type + "/" + id, r.principal);
}

base::Result<catalogue::RepoRef> Uploads::writableRepo(catalogue::Repos& repos, const std::string& typeAndID,
                                                      const web::Principal& who) {
  auto repo = parseRepo(repos, typeAndID, catalogue::IdUse::kWrite);
  if (!repo) return base::Fail(repo.error());
  if (auto err = allowed(repos, who, *repo, permissions::Right::kWrite)) return base::Fail(err);
  return existingCustom(repos, std::move(*repo));
}

base::Result<Uploads::WriteTarget> Uploads::writeTarget(const web::Request& r) const {
  auto type = routeType(r.vars.count("type") ? r.vars.at("type") : std::string());
  if (!type) return base::Fail(type.error());
  auto parsed = parseRepo(*d_.repos, *type + "/" + (r.vars.count("repo_id") ? r.vars.at("repo_id") : std::string()),
                          catalogue::IdUse::kWrite);
  if (!parsed) return base::Fail(parsed.error());
  WriteTarget t;
  auto branch = branchOf(r, *parsed);
  if (!branch) return base::Fail(branch.error());
  t.branch = std::move(*branch);
  t.createPullRequest = asksForPullRequest(r);
  t.pullRequest = commits::pullRequestNumber(t.branch);
  if (!t.createPullRequest && !t.pullRequest) {
    auto repo = writableRepo(*d_.repos, parsed->str(), r.principal);
    if (!repo) return base::Fail(repo.error());
    t.repo = std::move(*repo);
    return t;
  }
  // A pull request is offered by any caller with a token who may read the
  // repository; one that exists takes commits from its author and writers.
  if (!r.principal.authenticated()) return base::Fail(base::errUnauthorized());
  if (auto err = allowed(*d_.repos, r, *parsed, permissions::Right::kRead)) return base::Fail(err);
  auto repo = existingCustom(*d_.repos, std::move(*parsed));
  if (!repo) return base::Fail(repo.error());
  t.repo = std::move(*repo);
  if (t.createPullRequest && t.pullRequest)
    return base::Fail(base::Errorf("a pull request is opened onto a branch, not onto " + t.branch,
                                   base::Code::kInvalidArgument));
  if (t.pullRequest) {
    if (!d_.discussions) return base::Fail(revisionNotFound(t.repo, t.branch));
    if (auto err = d_.discussions->mayPush(t.repo, *t.pullRequest, r.principal)) return base::Fail(err);
  }
  if (t.createPullRequest && !d_.discussions)
    return base::Fail(base::Errorf("pull requests are not kept by this server", base::Code::kUnimplemented));
  return t;
}

// Differs from writableRepo in leaving out the permission check, so call it only once authorize
// has returned kSignedLink for the request.
base::Result<catalogue::RepoRef> Uploads::linkedRepo(catalogue::Repos& repos, const std::string& typeAndID) {
  auto repo = parseRepo(repos, typeAndID, catalogue::IdUse::kWrite);
  if (!repo) return base::Fail(repo.error());
  return existingCustom(repos, std::move(*repo));
}

void Uploads::preupload(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto target = writeTarget(r);
  if (!target) return reply::error(w, target.error());
  const catalogue::RepoRef* repo = &target->repo;
  const std::string* branch = &target->branch;
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return reply::error(w, body.error());
  auto doc = entities::unmarshal(*body);
  if (!doc || !doc->is_object())
    return reply::error(w, base::Errorf("preupload: the body is not a JSON object", base::Code::kInvalidArgument));

  // The branch the files go to: the Hub refuses one that does not exist
  // (main may still be a branch of an earlier version without a head).
  std::optional<commits::Snapshot> snap;
  if (auto s = d_.revisions->snapshot(*repo, branchRevision(*branch))) {
    snap = std::move(*s);
  } else if (!s.error().is(commits::errRevisionNotFound())) {
    return reply::error(w, s.error());
  } else if (*branch != commits::kMainBranch || target->createPullRequest) {
    return reply::error(w, revisionNotFound(*repo, *branch));
  }
  // The patterns: the .gitattributes the commit brings (the JavaScript
  // client sends it), else the branch's.
  std::string attributes;
  if (auto err = entities::takeMember(*doc, "gitAttributes", attributes)) return reply::error(w, err);
  if (!doc->contains("gitAttributes") || (*doc)["gitAttributes"].is_null()) {
    std::optional<commits::Entry> held;
    if (snap) {
      auto found = snap->tree->file(commits::kGitAttributesPath);
      if (!found) return reply::error(w, found.error());
      held = std::move(*found);
    }
    if (held) {
      auto text = d_.contents->read(r.ctx, *repo, *held, kMaxJSONBody);
      if (!text && text.error().code() != base::Code::kTooLarge) return reply::error(w, text.error());
      if (text) attributes = std::move(*text);
    }
  }
  const commits::LfsRules rules = commits::LfsRules::parse(attributes);

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  if (auto it = doc->find("files"); it != doc->end() && !it->is_null()) {
    if (!it->is_array())
      return reply::error(w, base::Errorf("preupload: \"files\" is not a list", base::Code::kInvalidArgument));
    for (const auto& f : *it) {
      std::string path, sample64, sample;
      int64_t size = 0;
      if (!f.is_object())
        return reply::error(w, base::Errorf("preupload: a file is not an object", base::Code::kInvalidArgument));
      for (auto err : {entities::takeMember(f, "path", path), entities::takeMember(f, "size", size),
                       entities::takeMember(f, "sample", sample64)})
        if (err) return reply::error(w, err);
      path = commits::normalizeCommitPath(path);
      if (auto err = commits::checkFilePath(path)) return reply::error(w, err);
      // A sample that is not base64 says nothing: the file is decided by
      // its name and size.
      if (!base::base64Decode(sample64, sample)) sample.clear();
      // A mode the client chose stands; otherwise the Hub's rules: small
      // text travels inline and is kept as a regular git file, weights,
      // archives, binaries and files beyond 10 MiB through Git LFS.
      std::string mode;
      (void)entities::takeMember(f, "uploadMode", mode);
      if (mode != "regular" && mode != "lfs")
        mode = commits::storedAsLfs(rules, path, size, sample) ? "lfs" : "regular";
      nlohmann::ordered_json answer = {{"path", path}, {"uploadMode", mode}, {"shouldIgnore", false}};
      // The file the branch holds at the path, as the clients compare it
      // with theirs to leave unchanged files out: the sha256 of LFS
      // content, the git blob id of a regular file.
      if (snap) {
        auto held = snap->tree->file(path);
        if (!held) return reply::error(w, held.error());
        if (*held && (*held)->lfs && !(*held)->sha256.empty()) answer["oid"] = (*held)->sha256;
        else if (*held && !(*held)->lfs && !(*held)->blob.empty()) answer["oid"] = (*held)->blob;
      }
      files.push_back(std::move(answer));
    }
  }
  reply::json(w, 201, {{"files", std::move(files)}});
}

void Uploads::lfsBatch(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return reply::gitLfsError(w, body.error());
  auto doc = entities::unmarshal(*body);
  auto req = doc ? entities::lfsBatchRequestFromJSON(*doc)
                 : base::Result<entities::LFSBatchRequest>(base::Fail(doc.error()));
  // A download needs the rights of a resolve, an upload those of a commit.
  if (req && req->Operation == "download") return lfsDownload(w, r, *req);
  // A client that offers neither multipart nor Xet (Git LFS itself, whose
  // only HTTP transfer is "basic") puts each object in one PUT, and is
  // answered as the Git LFS API has it: 200, its media type, and a fault
  // of one object as that object's error. The Hub's clients keep the
  // Hub's answers.
  const bool xet = req && d_.xet && Xet::offered(*req);
  const bool basicOnly = !xet && !(req && offersTransfer(*req, "multipart"));
  auto fail = [&](const base::Error& err) { basicOnly ? reply::gitLfsError(w, err) : reply::error(w, err); };
  auto repo = writableRepo(*d_.repos, r.vars["repo_id"], r.principal);
  // Content for a pull request comes from whoever may offer it, as on the
  // Hub: without a ref (what the clients send for create_pr) from any
  // caller with a token who may read the repository, for refs/pr/N from
  // whoever may push to that pull request. Only a branch named needs the
  // right to write it.
  bool forPullRequest = false;
  if (!repo && req && d_.discussions && r.principal.authenticated()) {
    const auto num = commits::pullRequestNumber(req->Ref.Name);
    if (req->Ref.Name.empty() || num) {
      auto parsed = parseRepo(*d_.repos, r.vars["repo_id"], catalogue::IdUse::kWrite);
      if (parsed && !allowed(*d_.repos, r, *parsed, permissions::Right::kRead))
        if (auto held = existingCustom(*d_.repos, *parsed);
            held && (!num || !d_.discussions->mayPush(*held, *num, r.principal))) {
          repo = std::move(*held);
          forPullRequest = true;
        }
    }
  }
  if (!repo) return fail(repo.error());
  if (!req) return fail(base::WithCode(base::Code::kInvalidArgument, req.error()));
  if (req->Operation != "upload")
    return fail(base::Errorf("unknown batch operation " + base::quote(req->Operation),
                                        base::Code::kInvalidArgument));
  if (req->Objects.size() > kMaxBatchObjects)
    return fail(base::Errorf("a batch takes at most " + std::to_string(kMaxBatchObjects) + " objects",
                                        base::Code::kTooLarge));
  std::vector<std::optional<entities::LFSBatchRespError>> refused(req->Objects.size());
  // Checked before any upload is started: a refused batch leaves nothing
  // open in the store.
  size_t parts = 0;
  for (size_t i = 0; i < req->Objects.size(); ++i) {
    auto& o = req->Objects[i];
    o.Oid = base::toLower(o.Oid);
    std::string fault;
    if (!commits::isSha256(o.Oid)) fault = "object id " + base::quote(o.Oid) + " is not a sha256";
    else if (o.Size < 0) fault = "negative object size";
    if (!fault.empty()) {
      if (!basicOnly) return fail(base::Errorf(fault, base::Code::kInvalidArgument));
      refused[i] = entities::LFSBatchRespError{422, fault};
    } else if (!basicOnly && o.Size > kMaxSinglePartSize) {
      parts += static_cast<size_t>((o.Size + kPartSize - 1) / kPartSize);
    }
  }
  if (!xet && parts > kMaxBatchParts)
    return fail(base::Errorf("the batch needs " + std::to_string(parts) + " part uploads, at most " +
                                            std::to_string(kMaxBatchParts) + " fit one answer",
                                        base::Code::kTooLarge));

  // Content the repository holds already needs no upload, whatever path it
  // was uploaded for.
  std::vector<base::Result<bool>> stored(req->Objects.size(), false);
  auto lookUp = [&](const std::vector<size_t>& which) {
    base::parallelFor(which.size(), 16, [&](size_t j) {
      const size_t i = which[j];
      if (refused[i]) return;
      stored[i] = d_.revisions->hasContent(*repo, req->Objects[i].Oid, req->Objects[i].Size);
    });
  };
  std::vector<size_t> all(req->Objects.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  lookUp(all);
  for (const auto& s : stored)
    if (!s) return fail(s.error());
  // What is answered as stored must stay for the commit that follows: it
  // is named in a keep record, and looked up again after it (a collection
  // may have removed it just before). The record is left for that commit;
  // a collection removes it after the grace period.
  if (d_.keeper) {
    std::vector<size_t> held;
    std::vector<std::string> shas;
    for (size_t i = 0; i < stored.size(); ++i)
      if (!refused[i] && *stored[i]) {
        held.push_back(i);
        shas.push_back(req->Objects[i].Oid);
      }
    if (!shas.empty()) {
      if (auto kept = d_.keeper->keep(r.ctx, *repo, shas, {}); !kept) return fail(kept.error());
      lookUp(held);
      for (const auto& s : stored)
        if (!s) return fail(s.error());
    }
  }
  if (d_.accounting) {
    int64_t extra = 0;
    for (size_t i = 0; i < stored.size(); ++i)
      if (!*stored[i] && !refused[i]) extra += req->Objects[i].Size;
    if (auto err = d_.accounting->admit(std::string(ownerOf(repo->ID)), extra)) return fail(err);
  }
  if (xet) {
    std::vector<bool> done;
    for (const auto& s : stored) done.push_back(*s);
    auto answer = d_.xet->batch(r, *repo, *req, done, forPullRequest);
    if (!answer) return fail(answer.error());
    return reply::json(w, 201, entities::toJSON(*answer));
  }

  entities::LFSBatchResponse answer;
  answer.HashAlgo = req->HashAlgo;
  answer.Transfer = "basic";
  for (const auto& o : req->Objects)
    if (!basicOnly && o.Size > kMaxSinglePartSize) answer.Transfer = "multipart";
  answer.Objects.emplace();
  for (size_t i = 0; i < req->Objects.size(); ++i) {
    const auto& o = req->Objects[i];
    entities::LFSBatchRespObject out;
    out.Oid = o.Oid;
    out.Size = o.Size;
    out.Authenticated = true;
    if (refused[i]) {
      out.Error = std::move(refused[i]);
    } else if (!*stored[i]) {
      if (basicOnly && o.Size > d_.maxSinglePut) {
        out.Actions.Upload = streamedAction(*d_.links, *repo, o.Oid, o.Size);
      } else if (basicOnly) {
        auto actions = singlePutActions(d_, *repo, o.Oid, o.Size);
        if (!actions) return fail(actions.error());
        out.Actions = std::move(*actions);
      } else if (o.Size > kMaxSinglePartSize) {
        auto action = multipartAction(d_, *repo, o.Oid, o.Size);
        if (!action) return fail(action.error());
        out.Actions.Upload = std::move(*action);
      } else {
        out.Actions.Upload = singlePartAction(*d_.links, *repo, o.Oid, o.Size);
      }
    }
    answer.Objects->push_back(std::move(out));
  }
  if (basicOnly) return reply::json(w, 200, entities::toJSON(answer), kGitLfsJSON);
  reply::json(w, 201, entities::toJSON(answer));
}

void Uploads::lfsDownload(web::ResponseWriter& w, web::Request& r, entities::LFSBatchRequest& req) const {
  // The rights of a resolve: read, a private repository answering as a
  // missing one to those who may not read it.
  auto repo = parseRepo(*d_.repos, r.vars["repo_id"]);
  if (!repo) return reply::gitLfsError(w, repo.error());
  if (auto err = allowed(*d_.repos, r, *repo, permissions::Right::kRead)) return reply::gitLfsError(w, err);
  auto kind = d_.repos->classifyRepo(*repo);
  if (!kind) return reply::gitLfsError(w, kind.error());
  const bool mirrored = *kind == catalogue::repoKind::kMirrored;
  if (!mirrored) {
    auto exists = d_.repos->hasAnyRecord(*repo);
    if (!exists) return reply::gitLfsError(w, exists.error());
    if (!*exists) return reply::gitLfsError(w, repoNotFound(*repo));
  }
  if (req.Objects.size() > kMaxBatchObjects)
    return reply::gitLfsError(w, base::Errorf("a batch takes at most " + std::to_string(kMaxBatchObjects) + " objects",
                                        base::Code::kTooLarge));
  // Each object the repository holds gets a presigned link to the store,
  // valid as long as a resolve's; one it does not hold (or a mirrored
  // repository's, whose files are downloaded through resolve) its own 404,
  // as the Git LFS batch API has it.
  std::vector<base::Result<std::optional<std::string>>> urls(req.Objects.size(), std::optional<std::string>());
  base::parallelFor(urls.size(), 16, [&](size_t i) {
    auto& o = req.Objects[i];
    o.Oid = base::toLower(o.Oid);
    if (mirrored || !commits::isSha256(o.Oid) || o.Size < 0) return;
    urls[i] = d_.contents->downloadURL(r.ctx, *repo, o.Oid, o.Size, kPresignExpiry);
  });
  entities::LFSBatchResponse answer;
  answer.Transfer = "basic";
  answer.HashAlgo = req.HashAlgo;
  answer.Objects.emplace();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!urls[i]) return reply::gitLfsError(w, urls[i].error());
    entities::LFSBatchRespObject out;
    out.Oid = req.Objects[i].Oid;
    out.Size = req.Objects[i].Size;
    out.Authenticated = true;
    if (!commits::isSha256(out.Oid)) {
      out.Error = entities::LFSBatchRespError{422, "object id " + base::quote(out.Oid) + " is not a sha256"};
    } else if (out.Size < 0) {
      out.Error = entities::LFSBatchRespError{422, "negative object size"};
    } else if (*urls[i]) {
      entities::LFSBatchAction action;
      action.Href = std::move(**urls[i]);
      action.ExpiresIn = kPresignExpiry.count();
      out.Actions.Download = std::move(action);
    } else {
      out.Error = entities::LFSBatchRespError{404, "Object does not exist"};
    }
    answer.Objects->push_back(std::move(out));
  }
  reply::json(w, 200, entities::toJSON(answer), kGitLfsJSON);
}

void Uploads::lfsUpload(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"PUT"})) return;
  // Links of this version carry the oid in the path; those of earlier
  // versions in the query (with the record they were made from).
  const bool earlier = !r.vars.count("oid");
  // (The signature covers the parameters a link has: "stream" only when
  // it is there.)
  std::vector<std::string_view> names = {kLinkSize};
  if (!earlier && !r.query(kLinkStream).empty()) names.push_back(kLinkStream);
  if (earlier) names = {kLinkRecord, kLinkOid, kLinkSize};
  const LinkParams link = linkParamsOf(r, names);
  auto proof = d_.links->authorize(r, link);
  if (!proof) return reply::error(w, proof.error());

  std::string oid = base::toLower(earlier ? link.at(std::string(kLinkOid)) : r.vars["oid"]);
  if (!commits::isSha256(oid))
    return reply::error(w, base::Errorf("object id " + base::quote(oid) + " is not a sha256",
                                        base::Code::kInvalidArgument));
  // The length is known before anything is read, so no request makes the
  // server take an unknown amount of data; a signed link fixes it exactly.
  if (r.contentLength < 0) return reply::error(w, errLengthRequired());
  const std::string& sizeText = link.at(std::string(kLinkSize));
  std::optional<int64_t> announced = base::parseCount(sizeText);
  if (!sizeText.empty() && !announced)
    return reply::error(w, base::Errorf("invalid size " + base::quote(sizeText), base::Code::kInvalidArgument));
  // The body is held whole, so never more than a single part, whatever
  // an unsigned size parameter says; a streamed one only as announced.
  const bool streamed = link.contains(kLinkStream) && link.at(std::string(kLinkStream)) == "1";
  if (streamed && !announced)
    return reply::error(w, base::Errorf("a streamed upload needs its size", base::Code::kInvalidArgument));
  const int64_t limit = streamed ? *announced : std::min(announced.value_or(kMaxSinglePartSize), kMaxSinglePartSize);
  if (r.contentLength > limit)
    return reply::error(w, base::Wrap(errRequestTooLarge(), base::Errorf(std::to_string(r.contentLength) +
                                                                         " bytes, at most " + std::to_string(limit))));
  if (announced && r.contentLength != *announced)
    return reply::error(w, base::Errorf("content length " + std::to_string(r.contentLength) +
                                            " does not match the object's size " + std::to_string(*announced),
                                        base::Code::kInvalidArgument));

  auto type = routeType(r.vars["type"]);
  if (!type) return reply::error(w, type.error());
  const std::string typeAndID = *type + "/" + r.vars["org"] + "/" + r.vars["repo_id"];
  // Admitted before any store call: what one client or one link may hold
  // of the uploads under way is bounded.
  auto ticket = gate_->enter(clientAddress(r.remoteAddr), typeAndID + "@" + oid,
                             streamed ? std::min<int64_t>(r.contentLength, kStreamedUploadWeight) : r.contentLength);
  if (!ticket) {
    w.header().set("Retry-After", "1");
    return reply::error(w, ticket.error());
  }
  // The link was made for a custom repository; one deleted since, or
  // turned mirrored (its id taken upstream), takes no writes. A bearer
  // token instead of a link must be one that may write it.
  auto writable = *proof == LinkProof::kSignedLink ? linkedRepo(*d_.repos, typeAndID)
                                                   : writableRepo(*d_.repos, typeAndID, r.principal);
  if (!writable) return reply::error(w, writable.error());
  const catalogue::RepoRef& repo = *writable;

  TLOG_DEBUG("upload of " + repo.str() + " content " + oid + " (" + std::to_string(r.contentLength) + " bytes)");
  if (streamed) {
    // Beyond one store PUT, so beyond what is held in memory: the body
    // goes on to the store in parts as it arrives (a store connection
    // waits on the client here), hashed on the way. New content passes
    // the owner's quota as at the batch.
    auto held = d_.revisions->hasContent(repo, oid, r.contentLength);
    if (!held) return reply::error(w, held.error());
    if (*held) return w.writeHeader(200);
    if (d_.accounting)
      if (auto err = d_.accounting->admit(std::string(ownerOf(repo.ID)), r.contentLength)) return reply::error(w, err);
    if (auto err = d_.contents->putStreamed(r.ctx, repo, oid, *r.body, r.contentLength)) return reply::error(w, err);
    return w.writeHeader(200);
  }
  // The whole body first: the store is written only once nothing is left
  // to wait for from the client, so no store connection waits on one.
  auto body = receiveBody(r);
  if (!body) return reply::error(w, body.error());
  base::StringReader bytes(std::move(*body));
  if (auto err = d_.contents->put(r.ctx, repo, oid, bytes, r.contentLength)) return reply::error(w, err);
  w.writeHeader(200);
}

void Uploads::lfsVerify(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  const LinkParams link = linkParamsOf(r, {kLinkSize, kLinkKey});
  auto proof = d_.links->authorize(r, link);
  if (!proof) return reply::gitLfsError(w, proof.error());
  const std::string oid = base::toLower(r.vars["oid"]);
  if (!commits::isSha256(oid))
    return reply::gitLfsError(w, base::Errorf("object id " + base::quote(oid) + " is not a sha256",
                                        base::Code::kInvalidArgument));
  const std::string& sizeText = link.at(std::string(kLinkSize));
  std::optional<int64_t> size = base::parseCount(sizeText);
  if (!size) return reply::gitLfsError(w, base::Errorf("invalid size " + base::quote(sizeText), base::Code::kInvalidArgument));
  // Git LFS names the object it uploaded; it must be the link's.
  auto body = readBody(r, kMaxJSONBody);
  if (!body) return reply::gitLfsError(w, body.error());
  if (!base::trimSpace(*body).empty()) {
    auto doc = entities::unmarshal(*body);
    if (!doc || !doc->is_object())
      return reply::gitLfsError(w, base::Errorf("verify: the body is not a JSON object", base::Code::kInvalidArgument));
    std::string bodyOid;
    int64_t bodySize = *size;
    for (auto err : {entities::takeMember(*doc, "oid", bodyOid), entities::takeMember(*doc, "size", bodySize)})
      if (err) return reply::gitLfsError(w, base::WithCode(base::Code::kInvalidArgument, err));
    if ((!bodyOid.empty() && base::toLower(bodyOid) != oid) || bodySize != *size)
      return reply::gitLfsError(w, base::Errorf("verify: the body names another object than the link",
                                          base::Code::kInvalidArgument));
  }
  auto type = routeType(r.vars["type"]);
  if (!type) return reply::gitLfsError(w, type.error());
  const std::string typeAndID = *type + "/" + r.vars["org"] + "/" + r.vars["repo_id"];
  auto writable = *proof == LinkProof::kSignedLink ? linkedRepo(*d_.repos, typeAndID)
                                                   : writableRepo(*d_.repos, typeAndID, r.principal);
  if (!writable) return reply::gitLfsError(w, writable.error());
  const catalogue::RepoRef& repo = *writable;
  const std::string& key = link.at(std::string(kLinkKey));
  const auto& ctx = base::Context::SharedBackground();
  // New content passes the owner's quota again: other uploads may have
  // landed since the batch let this one in. What is refused is removed.
  auto held = d_.revisions->hasContent(repo, oid, *size);
  if (!held) return reply::gitLfsError(w, held.error());
  if (!*held && d_.accounting)
    if (auto err = d_.accounting->admit(std::string(ownerOf(repo.ID)), *size)) {
      if (d_.bucket && key.starts_with(d_.repos->keys().incoming(repo, oid, ""))) (void)d_.bucket->remove(ctx, key);
      return reply::gitLfsError(w, err);
    }
  if (auto err = d_.contents->placeUpload(ctx, repo, oid, *size, key)) return reply::gitLfsError(w, err);
  TLOG_DEBUG("upload of " + repo.str() + " content " + oid + " (" + std::to_string(*size) + " bytes) verified");
  reply::json(w, 200, nlohmann::ordered_json::object(), kGitLfsJSON);
}

void Uploads::completeMultipart(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  // Links of earlier versions name the bucket and the key ("prefix") and
  // no repository; the client's body names the content.
  const bool earlier = r.query(kLinkKey).empty() && !r.query(kLinkPrefix).empty();
  std::vector<std::string_view> names = {kLinkType, kLinkRepo, kLinkOid, kLinkSize, kLinkKey, kLinkUploadID};
  // This form carries neither type, repository nor oid; they are recovered further down from the
  // key and from the client's body.
  if (earlier) names = {kLinkBucket, kLinkPrefix, kLinkUploadID, kLinkSize};
  const LinkParams link = linkParamsOf(r, names);
  auto proof = d_.links->authorize(r, link);
  if (!proof) return reply::error(w, proof.error());
  const std::string& sizeText = link.at(std::string(kLinkSize));
  // The size is required here: unlike in lfsUpload, there is no fallback for one that does not
  // parse.
  std::optional<int64_t> size = base::parseCount(sizeText);
  if (!size) return reply::error(w, base::Errorf("invalid size " + base::quote(sizeText), base::Code::kInvalidArgument));

  // The parts the client says it uploaded, when its body lists them.
  auto body = readBody(r, kMaxJSONBody * 4);
  if (!body) return reply::error(w, body.error());
  // Being optional, this keeps "no list sent" apart from "an empty list sent", and
  // completeMultipart of the store is given that difference. The map orders the parts by number,
  // whatever order the client used; for a number listed twice, the later etag stands.
  std::optional<std::map<int, std::string>> claimed;
  std::string bodyOid;
  // An empty or blank body is accepted. Text that is not JSON is refused, while valid JSON other
  // than an object is treated as if it listed nothing.
  if (!base::trimSpace(*body).empty()) {
    auto doc = entities::unmarshal(*body);
    if (!doc) return reply::error(w, base::WithCode(base::Code::kInvalidArgument, doc.error()));
    if (doc->is_object()) {
      (void)entities::takeMember(*doc, "oid", bodyOid);
      if (doc->contains("parts") && (*doc)["parts"].is_array()) {
        claimed.emplace();
        for (const auto& p : (*doc)["parts"]) {
          if (!p.is_object() || !p.contains("partNumber") || !p["partNumber"].is_number_integer())
            return reply::error(w, base::Wrap(commits::errPartsMismatch(), base::Errorf("a part without a number")));
          // A missing etag, or one that is not a string, is kept as an empty string. The type is
          // tested first because get<std::string>() throws on other types.
          std::string etag = p.contains("etag") && p["etag"].is_string() ? p["etag"].get<std::string>() : "";
          (*claimed)[p["partNumber"].get<int>()] = std::move(etag);
        }
      }
    }
  }

  catalogue::RepoRef repo;
  std::string oid, key;
  if (earlier) {
    // The key is type/owner/name/revision/path below the store prefix.
    key = link.at(std::string(kLinkPrefix));
    std::string relative = key;
    const std::string& prefix = d_.repos->keys().prefix();
    if (!prefix.empty()) {
      // The slash belongs to the comparison: with the prefix "a", the key "a/models/o/n/main/f" is
      // accepted and "ab/models/o/n/main/f" is not. Without a prefix the key is used whole.
      if (!relative.starts_with(prefix + "/"))
        return reply::error(w, base::Errorf("the link names a key of another prefix", base::Code::kInvalidArgument));
      relative = relative.substr(prefix.size() + 1);
    }
    auto segments = base::split(relative, '/');
    // Five is the least a file key can have: type, owner, name, revision and one path segment, as
    // in "models/o/n/main/f". Files in folders give more.
    if (segments.size() < 5)
      return reply::error(w, base::Errorf("the link names no repository file", base::Code::kInvalidArgument));
    // The repository comes out of the key itself, so the two cannot disagree; the newer form needs
    // a separate check for that.
    repo = {segments[0], segments[1] + "/" + segments[2]};
    oid = base::toLower(bodyOid);
  } else {
    auto type = routeType(link.at(std::string(kLinkType)));
    if (!type) return reply::error(w, type.error());
    repo = {*type, link.at(std::string(kLinkRepo))};
    oid = base::toLower(link.at(std::string(kLinkOid)));
    key = link.at(std::string(kLinkKey));
    // Repository and key are separate parameters here, and a bearer token proves a right to the
    // repository alone. This check ties the two, so that the right to one repository does not
    // reach an upload of another.
    if (!key.starts_with(d_.repos->keys().incomingPrefix(repo)))
      return reply::error(w, base::Errorf("the link names a key outside the repository's uploads",
                                          base::Code::kInvalidArgument));
  }
  if (!commits::isSha256(oid))
    return reply::error(w, base::Errorf("object id " + base::quote(oid) + " is not a sha256",
                                        base::Code::kInvalidArgument));
  // Both forms of link have filled in the repository by now, which is the earliest point at which
  // the caller's right to it can be checked.
  auto writable = *proof == LinkProof::kSignedLink ? linkedRepo(*d_.repos, repo.Type + "/" + repo.ID)
                                                   : writableRepo(*d_.repos, repo.Type + "/" + repo.ID, r.principal);
  if (!writable) return reply::error(w, writable.error());
  // Runs on the background context and not on r.ctx, so the completion is not tied to the life of
  // the client's request.
  if (auto err = d_.contents->completeMultipart(base::Context::SharedBackground(), repo, oid, *size, key,
                                                link.at(std::string(kLinkUploadID)), claimed))
    return reply::error(w, err);
  w.writeHeader(200);
}

void Uploads::commit(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto target = writeTarget(r);
  if (!target) return reply::error(w, target.error());
  const catalogue::RepoRef* repo = &target->repo;
  std::string branchName = target->branch;
  const std::string* branch = &branchName;

  commits::CommitRequest req;
  req.branch = *branch;
  req.createBranch = *branch == commits::kMainBranch && !target->createPullRequest;
  req.author = r.principal.name;
  // A body announced beyond the bound is refused before any of it is read.
  const CommitBodyLimits limits;
  if (r.contentLength > limits.maxBody)
    return reply::error(w, base::Wrap(errRequestTooLarge(),
                                      base::Errorf("a commit body of " + std::to_string(r.contentLength) +
                                                   " bytes; at most " + std::to_string(limits.maxBody))));
  CommitBodyReader lines(*r.body, limits);
  auto draft = d_.flow->draft(r.ctx, *repo);
  for (;;) {
    auto line = lines.next();
    if (!line) return reply::error(w, line.error());
    if (!*line) break;
    CommitLine& l = **line;
    switch (l.kind) {
      case CommitLine::Kind::kHeader:
        req.title = l.summary;
        req.message = l.description;
        req.expectedParent = l.parentCommit;
        break;
      case CommitLine::Kind::kFile:
        if (auto err = draft.addFile(std::move(l.path), std::move(l.content))) return reply::error(w, err);
        break;
      case CommitLine::Kind::kLfsFile: {
        commits::Operation op;
        op.path = l.path;
        op.entry.sha256 = l.oid;
        op.entry.size = l.size;
        op.entry.lfs = true;
        draft.add(std::move(op));
        break;
      }
      case CommitLine::Kind::kDeletedFile:
      case CommitLine::Kind::kDeletedFolder: {
        commits::Operation op;
        op.kind = l.kind == CommitLine::Kind::kDeletedFile ? commits::Operation::Kind::kDeleteFile
                                                           : commits::Operation::Kind::kDeleteFolder;
        op.path = l.path;
        draft.add(std::move(op));
        break;
      }
    }
  }
  if (req.title.empty()) req.title = "Update files";
  // A pull request keeps the commit it starts from while it is opened.
  std::vector<std::string> keepFrom;
  const bool commitID = req.expectedParent.size() == 40 &&
                        std::all_of(req.expectedParent.begin(), req.expectedParent.end(),
                                    [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (target->createPullRequest && commitID) keepFrom.push_back(base::toLower(req.expectedParent));
  auto ops = d_.flow->prepare(draft, *branch, r.principal.name, keepFrom);
  if (!ops) {
    if (ops.error().is(commits::errKeptCommitGone())) return reply::error(w, revisionNotFound(*repo, req.expectedParent));
    return reply::error(w, ops.error());
  }
  req.operations = std::move(*ops);

  // A pull request to open: from the commit the client based its changes
  // on, else the branch's head; the commit lands on its ref.
  std::optional<uint64_t> pullRequest = target->pullRequest;
  if (target->createPullRequest) {
    auto onto = d_.revisions->snapshot(*repo, "refs/heads/" + *branch);
    if (!onto) {
      if (onto.error().is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, *branch));
      return reply::error(w, onto.error());
    }
    std::string from = onto->commit->id;
    if (!req.expectedParent.empty()) {
      auto parent = d_.revisions->commit(*repo, base::toLower(req.expectedParent));
      if (!parent) {
        if (parent.error().is(commits::errRevisionNotFound()))
          return reply::error(w, revisionNotFound(*repo, req.expectedParent));
        return reply::error(w, parent.error());
      }
      from = (*parent)->id;
    }
    auto opened = d_.discussions->open(*repo, *branch, from, req.title, req.message, r.principal.name);
    if (!opened) return reply::error(w, opened.error());
    pullRequest = opened->num;
    branchName = commits::pullRequestRef(opened->num);
    req.branch = branchName;
    req.expectedParent = from;
    req.createBranch = false;
  }
  // A pull request opened here goes again when its first commit fails.
  struct Abandon {
    const Uploads& u;
    const catalogue::RepoRef& repo;
    bool armed;
    uint64_t num;
    ~Abandon() {
      if (armed) u.d_.discussions->abandon(repo, num);
    }
  } abandon{*this, *repo, target->createPullRequest && pullRequest.has_value(), pullRequest.value_or(0)};

  auto made = d_.flow->commit(r.ctx, *repo, req);
  if (!made) {
    const base::Error& err = made.error();
    if (err.is(commits::errRepositoryGone())) return reply::error(w, repoNotFound(*repo));
    if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, *branch));
    if (err.code() == base::Code::kNotFound) return reply::error(w, reply::withHubCode(err, reply::kEntryNotFound));
    // Other servers' commits kept winning: the client may try again soon.
    if (err.is(commits::errBranchBusy())) w.header().set("Retry-After", "1");
    return reply::error(w, err);
  }
  const commits::Commit& c = **made;
  abandon.armed = false;
  if (pullRequest)
    if (auto err = d_.discussions->addCommit(*repo, *pullRequest, c))
      TLOG("pull request " + std::to_string(*pullRequest) + " of " + repo->str() + " does not list commit " + c.id +
           ": " + err.text());

  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["commitOid"] = c.id;
  answer["commitUrl"] = d_.endpoint + (repo->Type == "datasets" ? "/datasets/" : "/") + repo->ID + "/commit/" + c.id;
  answer["commitMessage"] = c.title;
  if (pullRequest) {
    answer["pullRequestUrl"] = d_.discussions->url(*repo, *pullRequest);
    answer["pullRequestRevision"] = commits::pullRequestRef(*pullRequest);
  } else {
    answer["pullRequestUrl"] = nullptr;
  }
  reply::json(w, 200, answer);
}

void Uploads::duplicateLfsFiles(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto type = routeType(r.vars["type"]);
  if (!type) return reply::error(w, type.error());
  auto source = parseRepo(*d_.repos, *type + "/" + r.vars["repo_id"]);
  if (!source) return reply::error(w, source.error());
  if (auto err = allowed(*d_.repos, r, *source, permissions::Right::kRead)) return reply::error(w, err);
  auto kind = d_.repos->classifyRepo(*source);
  if (!kind) return reply::error(w, kind.error());
  if (*kind == catalogue::repoKind::kMirrored)
    return reply::error(w, base::Errorf("files of a mirrored repository are not held here to copy",
                                        base::Code::kInvalidArgument));
  auto exists = d_.repos->hasAnyRecord(*source);
  if (!exists) return reply::error(w, exists.error());
  if (!*exists) return reply::error(w, repoNotFound(*source));

  auto body = readBody(r, kMaxJSONBody);
  if (!body) return reply::error(w, body.error());
  auto doc = entities::unmarshal(*body);
  if (!doc || !doc->is_object())
    return reply::error(w, base::Errorf("duplicate: the body is not a JSON object", base::Code::kInvalidArgument));
  const nlohmann::json target = doc->value("target", nlohmann::json());
  std::string targetType, targetName;
  if (target.is_object())
    for (auto err : {entities::takeMember(target, "type", targetType), entities::takeMember(target, "name", targetName)})
      if (err) return reply::error(w, err);
  targetType = base::toLower(targetType);
  if (targetType.empty() || targetType == "model") targetType = "models";
  if (targetType == "dataset") targetType = "datasets";
  auto to = writableRepo(*d_.repos, targetType + "/" + targetName, r.principal);
  if (!to) return reply::error(w, to.error());

  const nlohmann::json files = doc->value("files", nlohmann::json::array());
  if (!files.is_array())
    return reply::error(w, base::Errorf("duplicate: \"files\" is not a list", base::Code::kInvalidArgument));
  if (files.size() > kMaxDuplicateFiles)
    return reply::error(w, base::Errorf("a duplicate request takes at most " + std::to_string(kMaxDuplicateFiles) +
                                            " files",
                                        base::Code::kTooLarge));
  std::vector<std::string> shas;
  for (const auto& f : files) {
    std::string sha;
    if (!f.is_object()) return reply::error(w, base::Errorf("duplicate: a file is not an object", base::Code::kInvalidArgument));
    if (auto err = entities::takeMember(f, "sha256", sha)) return reply::error(w, err);
    shas.push_back(base::toLower(sha));
  }

  // Each content: the target holds it already, or the source's object is
  // copied and its Xet registration shared; what the source does not hold
  // fails alone.
  std::vector<std::string> failures(shas.size());
  std::vector<base::Error> errs(shas.size());
  base::parallelFor(shas.size(), 16, [&](size_t i) {
    const std::string& sha = shas[i];
    if (!commits::isSha256(sha)) {
      failures[i] = "not a sha256";
      return;
    }
    auto held = d_.revisions->hasContent(*to, sha, -1);
    if (!held) return void(errs[i] = held.error());
    if (*held) return;
    auto copied = d_.contents->copyFrom(r.ctx, *source, *to, sha);
    if (!copied) return void(errs[i] = copied.error());
    bool shared = false;
    if (d_.xet) {
      auto s = d_.xet->shareFile(r.ctx, *source, *to, sha);
      if (!s) return void(errs[i] = s.error());
      shared = *s;
    }
    if (!*copied && !shared) failures[i] = "the source repository does not hold this file";
  });
  for (const auto& err : errs)
    if (err) return reply::error(w, err);
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (size_t i = 0; i < shas.size(); ++i)
    if (!failures[i].empty()) failed.push_back({{"sha256", shas[i]}, {"error", failures[i]}});
  TLOG("duplicated " + std::to_string(shas.size() - failed.size()) + " of " + std::to_string(shas.size()) +
       " contents from " + source->str() + " to " + to->str());
  reply::json(w, 200, {{"failed", std::move(failed)}});
}

}  // namespace hub

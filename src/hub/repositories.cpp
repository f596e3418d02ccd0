#include "hub/repositories.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "commits/lfs_rules.h"
#include "commits/paths.h"
#include "commits/tree.h"
#include "entities/json.h"
#include "hub/common.h"
#include "hub/uploads.h"

namespace hub {

namespace {

// Carries the same code as the answer for an id that already has a record, so both are the same
// conflict to a client and only the text differs.
BASE_DEFINE_ERROR(errMirroredExists, "the upstream hub holds this repository", base::Code::kAlreadyExists)
BASE_DEFINE_ERROR(errInvalidJSONPayload, "invalid json payload", base::Code::kInvalidArgument)
BASE_DEFINE_ERROR(errInvalidRepositoryType, "invalid repository type", base::Code::kInvalidArgument)

// A string member: absent or null is "", another type an error.
base::Error stringMember(const nlohmann::json& j, const char* key, std::string& out) {
  // An absent or null member leaves out untouched, so the "" default holds only because callers
  // pass in empty strings.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Invalid(std::string("json: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// A JSON object body; an empty body (or null) is an empty object.
base::Result<nlohmann::json> objectBody(web::Request& r, size_t limit) {
  // A read error keeps its own code; deleteRepo looks for kTooLarge among these to tell an
  // oversized body from a malformed one.
  auto body = readBody(r, limit);
  if (!body) return base::Fail(body.error());
  // Tested before parsing, since empty or blank text is not a JSON document and would be refused
  // as malformed.
  if (base::trimSpace(*body).empty()) return nlohmann::json::object();
  auto doc = entities::unmarshal(*body);
  // Whatever code the parser gave, a body that does not parse counts as the client's error.
  if (!doc) return base::Fail(base::WithCode(base::Code::kInvalidArgument, doc.error()));
  if (doc->is_null()) return nlohmann::json::object();
  // Arrays, strings and numbers stop here, so callers can look up members without testing the
  // document's type again.
  if (!doc->is_object()) return base::Fail(base::Invalid("json: the body is not an object"));
  return doc;
}

// "model" and "dataset" as the Hub's clients send them (any letter case);
// "" is a model.
base::Result<std::string> typeOfName(const std::string& name) {
  // Lowering first lets the comparisons be exact: "Dataset" becomes "dataset" and yields
  // "datasets". The result is the plural form used in paths and records.
  const std::string type = base::toLower(name);
  if (type.empty() || type == "model" || type == "models") return std::string("models");
  if (type == "dataset" || type == "datasets") return std::string("datasets");
  return base::Fail(base::Invalid("unsupported repository type " + base::quote(type)));
}

// A dataset a/b gives endpoint + "/datasets/a/b", while a model a/b has no type segment and gives
// endpoint + "/a/b".
std::string repoURL(const std::string& endpoint, const catalogue::RepoRef& repo) {
  return endpoint + (repo.Type == "datasets" ? "/datasets/" : "/") + repo.ID;
}

// Server-side copies run this many at a time.
constexpr size_t kCopyWorkers = 16;

const base::Context& bg() { return base::Context::SharedBackground(); }

// Every key under a prefix; a failing listing fails.
base::Result<std::vector<std::string>> keysUnder(store::Bucket& bucket, const std::string& prefix) {
  std::vector<std::string> keys;
  auto listing = bucket.list(bg(), store::ListOptions{prefix, true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    keys.push_back((*entry)->key);
  }
  return keys;
}

// Server-side copies (from, to), kCopyWorkers at a time; the first failure.
base::Error copyAll(store::Bucket& bucket, const std::vector<std::pair<std::string, std::string>>& copies) {
  return base::firstFailure(copies.size(), kCopyWorkers, [&](size_t i) -> base::Error {
    auto done = bucket.copy(bg(), copies[i].first, copies[i].second);
    return done ? base::Error() : done.error();
  });
}

// Gives `to` the use of every xorb `from` uses: the shared reference
// (xet/refs/xorb/type/id) first, so that no release of `from` can collect
// the xorb meanwhile, then the repository's own marker.
base::Error shareXorbs(store::Bucket& bucket, const layout::Keys& keys, const catalogue::RepoRef& from,
                       const catalogue::RepoRef& to) {
  const std::string prefix = keys.xetRepoXorbsPrefix(from);
  auto markers = keysUnder(bucket, prefix);
  if (!markers) return markers.error();
  std::vector<std::string> xorbs;
  for (const auto& key : *markers)
    if (auto name = layout::Keys::nameUnder(prefix, key); name && name->find('/') == std::string::npos)
      xorbs.push_back(std::move(*name));
  return base::firstFailure(xorbs.size(), kCopyWorkers, [&](size_t i) -> base::Error {
    if (auto ref = bucket.write(bg(), keys.xetRef(xorbs[i], to), ""); !ref) return ref.error();
    if (auto marker = bucket.write(bg(), keys.xetRepoXorb(to, xorbs[i]), ""); !marker) return marker.error();
    return {};
  });
}

// Whether a key exists (a failing store is an error).
base::Result<bool> present(store::Bucket& bucket, const std::string& key) {
  auto meta = bucket.stat(bg(), key);
  if (meta) return true;
  if (meta.error().code() == base::Code::kNotFound) return false;
  return base::Fail(meta.error());
}

base::Error alreadyExists(const catalogue::RepoRef& repo) {
  return base::Errorf("repository " + repo.str() + " already exists", base::Code::kAlreadyExists);
}

// "model" or "dataset", as the Hub names a type in its lists of settings.
std::string singular(const std::string& type) { return type == "datasets" ? "dataset" : "model"; }


// What a creation asks for, as read from its body.
struct CreateRequest {
  std::string name, organization, type;
  bool isPrivate = false;
  // The first commit's files: path and bytes.
  std::vector<std::pair<std::string, std::string>> files;
};

// The files of a creation's body (inline, base64 unless "encoding" says
// otherwise), with checked paths.
base::Result<std::vector<std::pair<std::string, std::string>>> createFilesOf(const nlohmann::json& doc) {
  std::vector<std::pair<std::string, std::string>> files;
  auto it = doc.find("files");
  if (it == doc.end() || it->is_null()) return files;
  if (!it->is_array()) return base::Fail(base::Invalid("json: \"files\" is not a list"));
  if (it->size() > Repositories::kMaxCreateFiles)
    return base::Fail(base::Errorf(
        "a creation takes at most " + std::to_string(Repositories::kMaxCreateFiles) + " files", base::Code::kTooLarge));
  for (const auto& f : *it) {
    if (!f.is_object()) return base::Fail(base::Invalid("json: a file is not an object"));
    std::string path, content, encoding;
    for (auto err : {stringMember(f, "path", path), stringMember(f, "content", content),
                     stringMember(f, "encoding", encoding)})
      if (err) return base::Fail(err);
    path = commits::normalizeCommitPath(path);
    if (auto err = commits::checkFilePath(path)) return base::Fail(err);
    std::string bytes;
    if (encoding.empty() || base::equalsIgnoreCase(encoding, "base64")) {
      if (!base::base64Decode(content, bytes))
        return base::Fail(base::Invalid("the content of " + path + " is not base64"));
    } else {
      bytes = std::move(content);
    }
    files.emplace_back(std::move(path), std::move(bytes));
  }
  return files;
}

// A creation's body read and checked; nothing is asked of the store.
base::Result<CreateRequest> createRequestOf(const nlohmann::json& doc) {
  CreateRequest req;
  std::string visibility, typeName;
  for (auto err : {stringMember(doc, "name", req.name), stringMember(doc, "organization", req.organization),
                   stringMember(doc, "visibility", visibility), stringMember(doc, "type", typeName)})
    if (err) return base::Fail(err);
  if (auto it = doc.find("private"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::Invalid("json: \"private\" is not a boolean"));
    req.isPrivate = it->get<bool>();
  }
  if (visibility == "private" || visibility == "protected") req.isPrivate = true;
  else if (visibility == "public") req.isPrivate = false;
  else if (!visibility.empty())
    return base::Fail(base::Invalid("unsupported visibility " + base::quote(visibility)));
  auto type = typeOfName(typeName);
  if (!type) return base::Fail(type.error());
  req.type = std::move(*type);
  auto files = createFilesOf(doc);
  if (!files) return base::Fail(files.error());
  req.files = std::move(*files);
  return req;
}

// Whether an id is free to create: not mirrored (creating it here would
// hide the upstream repository behind files of the creator's choice) and
// without a record. Both refusals are kAlreadyExists.
base::Error claimable(catalogue::Repos& repos, const catalogue::RepoRef& repo) {
  repos.forgetRepoKind(repo);
  auto kind = repos.classifyRepo(repo);
  if (!kind) return kind.error();
  if (*kind == catalogue::repoKind::kMirrored) return base::Wrap(errMirroredExists(), base::Errorf(repo.str()));
  auto exists = repos.hasAnyRecord(repo);
  if (!exists) return exists.error();
  if (*exists)
    return base::Errorf("You already created this " + std::string(repo.Type == "datasets" ? "dataset" : "model") +
                            " repo " + repo.ID,
                        base::Code::kAlreadyExists);
  return {};
}

}  // namespace

void Repositories::create(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto doc = objectBody(r, kMaxCreateBody);
  if (!doc) return reply::error(w, doc.error());
  auto req = createRequestOf(*doc);
  if (!req) return reply::error(w, req.error());

  // Without an owner ("organization": null, as `hf repos create NAME`
  // sends it) the repository is the caller's own, under its account's
  // name, as the Hub puts it under the caller's user name.
  if (req->organization.empty() && req->name.find('/') == std::string::npos) req->organization = r.principal.account;
  auto repo = parseRepo(*d_.repos, req->type + "/" + req->organization + "/" + req->name, catalogue::IdUse::kWrite);
  if (!repo) return reply::error(w, repo.error());
  const bool isPrivate = req->isPrivate;
  if (auto err = permitted(r.principal, *repo, permissions::Right::kWrite, isPrivate)) return reply::error(w, err);
  // The Hub's 409 names the repository's url, which clients that accept an
  // existing repository read (create_repo(exist_ok=True): every `hf upload`
  // and push_to_hub).
  if (auto err = claimable(*d_.repos, *repo)) {
    if (err.code() == base::Code::kAlreadyExists) return reply::error(w, err, {{"url", repoURL(d_.endpoint, *repo)}});
    return reply::error(w, err);
  }

  // The first commit's bytes within the owner's limit, checked before the
  // record exists: a refused creation leaves no repository behind.
  if (auto err = d_.flow->admitFirst(*repo, req->files)) return reply::error(w, err);

  // Whatever an earlier repository of this id left (a head a commit put
  // back while it was deleted, files of an earlier version without a
  // record) goes first: the new repository starts empty, and nothing of the
  // old one shows through it.
  if (auto err = clearLeftovers(*repo)) return reply::error(w, err);

  catalogue::RepoRecord record;
  record.id = repo->ID;
  record.type = repo->Type;
  record.isPrivate = isPrivate;
  record.createdAt = std::chrono::system_clock::now();
  if (auto err = d_.records->create(record)) return reply::error(w, err);
  d_.repos->forgetRepoKind(*repo);
  d_.repos->forgetRepoKind({repo->Type == "models" ? "datasets" : "models", repo->ID});

  auto made = d_.flow->commitFirst(r.ctx, *repo, std::move(req->files), r.principal.name);
  if (!made) {
    TLOG("create: the first commit of " + repo->str() + " failed: " + made.error().text());
    return reply::error(w, made.error());
  }
  TLOG("created " + repo->str() + (isPrivate ? " (private)" : ""));
  reply::json(w, 200,
              {{"private", isPrivate}, {"url", repoURL(d_.endpoint, *repo)}, {"name", repo->ID}, {"id", repo->ID}});
}

base::Error Repositories::clearLeftovers(const catalogue::RepoRef& repo) const {
  auto left = d_.remover->repositoryExists(repo);
  if (!left) return left.error();
  if (!*left) return {};
  TLOG("create: removing what an earlier repository " + repo.str() + " left");
  auto err = d_.remover->deleteRepository(repo);
  d_.revisions->forget(repo);
  if (err && !err.is(base::errNotFound())) return err;
  return {};
}

void Repositories::settings(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"PUT"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::optional<bool> isPrivate;
  if (auto it = doc->find("private"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return reply::error(w, base::Invalid("json: \"private\" is not a boolean"));
    isPrivate = it->get<bool>();
  }
  std::string visibility;
  if (auto err = stringMember(*doc, "visibility", visibility)) return reply::error(w, err);
  if (visibility == "private" || visibility == "protected") isPrivate = true;
  else if (visibility == "public") isPrivate = false;
  else if (!visibility.empty())
    return reply::error(w, base::Invalid("unsupported visibility " + base::quote(visibility)));
  if (isPrivate) {
    // Without its record there is no repository to change (it went
    // meanwhile): what is left of one never gets a record back here.
    auto err = d_.records->update(*repo, [&](catalogue::RepoRecord& rec) { rec.isPrivate = *isPrivate; });
    d_.repos->forgetRecord(*repo);
    if (err.code() == base::Code::kNotFound) return reply::error(w, repoNotFound(*repo));
    if (err) return reply::error(w, err);
  }
  reply::json(w, 200, nlohmann::ordered_json::object());
}

base::Result<commits::Kept> Repositories::keepSource(const base::Context& ctx, const catalogue::RepoRef& repo,
                                                     std::string_view revision) const {
  if (!d_.keeper) return commits::Kept{};
  // The commit the revision names now (the revision's own errors are the
  // ref's to answer); one of an earlier version has no record to keep.
  auto snap = d_.revisions->snapshot(repo, revision);
  if (!snap || snap->commit->legacy) return commits::Kept{};
  return d_.keeper->keep(ctx, repo, {}, {snap->commit->id});
}

void Repositories::branch(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "DELETE"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  const std::string name = wholeRevisionAfter(r, 2 + base::split(repo->ID, '/').size()).value_or("");
  if (r.method == "DELETE") {
    if (auto err = d_.revisions->deleteBranch(*repo, name)) {
      if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, name));
      return reply::error(w, err);
    }
    return reply::json(w, 200, nlohmann::ordered_json::object());
  }
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  // The source: "startingPoint" (the clients' name) or "revision"; main
  // when neither is given.
  std::string source, startingPoint;
  for (auto err : {stringMember(*doc, "revision", source), stringMember(*doc, "startingPoint", startingPoint)})
    if (err) return reply::error(w, err);
  if (!startingPoint.empty()) source = startingPoint;
  if (source.empty()) source = std::string(commits::kMainBranch);
  bool empty = false, overwrite = false;
  for (auto [key, flag] : {std::pair{"emptyBranch", &empty}, std::pair{"overwrite", &overwrite}})
    if (auto it = doc->find(key); it != doc->end() && it->is_boolean()) *flag = it->get<bool>();
  auto kept = empty ? base::Result<commits::Kept>(commits::Kept{}) : keepSource(r.ctx, *repo, source);
  if (!kept) return reply::error(w, kept.error());
  // The keep record stays (a collection removes it): a collection that
  // listed the refs before this branch learns of it only from the record.
  auto err = d_.revisions->createBranch(*repo, name, source, empty, overwrite, r.principal.name);
  if (err) {
    if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, source));
    return reply::error(w, err);
  }
  auto snap = d_.revisions->snapshot(*repo, "refs/heads/" + name);
  nlohmann::ordered_json answer = {{"ok", true}, {"revision", name}};
  if (snap) answer["sha"] = snap->commit->id;
  reply::json(w, 201, answer);
}

void Repositories::tag(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST", "DELETE"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  const std::string named = wholeRevisionAfter(r, 2 + base::split(repo->ID, '/').size()).value_or("");
  if (r.method == "DELETE") {
    if (auto err = d_.revisions->deleteTag(*repo, named)) {
      if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, named));
      return reply::error(w, err);
    }
    return reply::json(w, 200, nlohmann::ordered_json::object());
  }
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::string tag, message;
  for (auto err : {stringMember(*doc, "tag", tag), stringMember(*doc, "message", message)})
    if (err) return reply::error(w, err);
  if (tag.empty()) return reply::error(w, base::Invalid("missing tag"));
  auto kept = keepSource(r.ctx, *repo, named);
  if (!kept) return reply::error(w, kept.error());
  auto err = d_.revisions->createTag(*repo, tag, named, message);
  if (err) {
    if (err.is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, named));
    return reply::error(w, err);
  }
  reply::json(w, 200, {{"ok", true}, {"tag", tag}});
}

void Repositories::superSquash(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto repo = Uploads::routeRepo(*d_.repos, r);
  if (!repo) return reply::error(w, repo.error());
  const std::string branch = wholeRevisionAfter(r, 2 + base::split(repo->ID, '/').size()).value_or("");
  std::string message;
  // The client always sends a message; a body is optional for others.
  if (r.contentLength != 0) {
    auto doc = objectBody(r, kMaxJSONBody);
    if (!doc) return reply::error(w, doc.error());
    if (auto err = stringMember(*doc, "message", message)) return reply::error(w, err);
  }
  if (message.empty()) message = "Super-squash branch '" + branch + "'";
  commits::CommitRequest req;
  req.branch = branch;
  req.squash = true;
  req.author = r.principal.name;
  // The first line is the title, the rest the description, as a commit's.
  const auto newline = message.find('\n');
  req.title = message.substr(0, newline);
  if (newline != std::string::npos) req.message = base::trimSpace(message.substr(newline + 1));
  auto made = d_.flow->commit(r.ctx, *repo, req);
  if (!made) {
    if (made.error().is(commits::errRepositoryGone())) return reply::error(w, repoNotFound(*repo));
    if (made.error().is(commits::errRevisionNotFound())) return reply::error(w, revisionNotFound(*repo, branch));
    return reply::error(w, made.error());
  }
  reply::json(w, 200, {{"commitOid", (*made)->id}});
}

void Repositories::remove(web::ResponseWriter& w, const web::Principal& who, const std::string& type,
                          const std::string& id) const {
  auto repo = parseRepo(*d_.repos, type + "/" + id, catalogue::IdUse::kWrite);
  if (!repo) return reply::error(w, repo.error());
  if (auto err = allowed(*d_.repos, who, *repo, permissions::Right::kWrite)) return reply::error(w, err);
  const auto notFound = reply::withHubCode(base::errNotFound(), reply::kRepoNotFound);
  // A "models" path names the dataset of an id that holds one.
  if (repo->Type != type) return reply::error(w, notFound);
  if (auto err = d_.remover->deleteRepository(*repo)) {
    if (err.is(base::errNotFound())) return reply::error(w, notFound);
    return reply::error(w, err);
  }
  d_.revisions->forget(*repo);
  w.writeHeader(204);
}

void Repositories::deleteModel(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  remove(w, r.principal, "models", r.vars["repo_id"]);
}

void Repositories::deleteDataset(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  remove(w, r.principal, "datasets", r.vars["repo_id"]);
}

void Repositories::deleteRepo(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"DELETE"})) return;
  // The query's type is a default that a type in the body replaces; the body is read only when the
  // path carries no id.
  std::string typeName = base::toLower(r.query("type"));
  std::string id = r.vars["repo_id"];
  if (id.empty()) {
    // The Hub's call names the repository in its body.
    auto doc = objectBody(r, kMaxJSONBody);
    if (!doc) {
      // An oversized body keeps its own error, while other failures are wrapped as an invalid
      // payload.
      if (doc.error().code() == base::Code::kTooLarge) return reply::error(w, doc.error());
      return reply::error(w, base::WrapV(errInvalidJSONPayload(), doc.error()));
    }
    std::string name, organization, type;
    for (auto err : {stringMember(*doc, "name", name), stringMember(*doc, "organization", organization),
                     stringMember(*doc, "type", type)})
      if (err) return reply::error(w, base::WrapV(errInvalidJSONPayload(), err));
    if (!type.empty()) typeName = base::toLower(type);
    // Name "x" alone gives "x"; with organization "a" it gives "a/x".
    if (!name.empty()) id = organization.empty() ? name : organization + "/" + name;
  }
  auto type = typeOfName(typeName);
  if (!type) return reply::error(w, errInvalidRepositoryType());
  remove(w, r.principal, *type, id);
}

void Repositories::move(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::string fromID, toID, typeName;
  for (auto err : {stringMember(*doc, "fromRepo", fromID), stringMember(*doc, "toRepo", toID),
                   stringMember(*doc, "type", typeName)})
    if (err) return reply::error(w, err);
  auto type = typeOfName(typeName);
  if (!type) return reply::error(w, type.error());
  auto from = parseRepo(*d_.repos, *type + "/" + fromID, catalogue::IdUse::kWrite);
  if (!from) return reply::error(w, from.error());
  auto to = parseRepo(*d_.repos, *type + "/" + toID, catalogue::IdUse::kWrite);
  if (!to) return reply::error(w, to.error());
  // Both owners' write right. A refusal of the repository's own is 403
  // only to a caller who may read it, else the missing repository's
  // answer (as every refused write); the new id's is decided before
  // anything is looked up.
  if (auto err = allowed(*d_.repos, r, *from, permissions::Right::kWrite)) return reply::error(w, err);
  if (auto err = permitted(r.principal, *to, permissions::Right::kWrite, false)) return reply::error(w, err);
  if (from->ID == to->ID) return reply::error(w, base::Invalid("the repository is already " + to->ID));

  d_.repos->forgetRecord(*from);
  d_.repos->forgetRecord(*to);
  auto record = d_.repos->repositoryRecord(*from);
  if (!record) return reply::error(w, record.error());
  if (!*record) return reply::error(w, repoNotFound(*from));
  auto toKind = d_.repos->classifyRepo(*to);
  if (!toKind) return reply::error(w, toKind.error());
  if (*toKind == catalogue::repoKind::kMirrored)
    return reply::error(w, base::Wrap(errMirroredExists(), base::Errorf(to->str())));
  auto target = d_.repos->repositoryRecord(*to);
  if (!target) return reply::error(w, target.error());
  if (*target) return reply::error(w, alreadyExists(*to));
  // To another owner: what the repository holds counts against the new
  // owner's limit from now on.
  if (d_.accounting && ownerOf(from->ID) != ownerOf(to->ID)) {
    auto held = d_.accounting->usage(*from);
    if (!held) return reply::error(w, held.error());
    if (auto err = d_.accounting->admit(std::string(ownerOf(to->ID)), held->bytes)) return reply::error(w, err);
  }
  // Files of earlier versions are named by their id's keys in the
  // manifests that list them: they cannot follow the repository.
  const layout::Keys& keys = d_.repos->keys();
  for (const auto& prefix : {keys.filesPrefix(*from), keys.uploadRecordPrefix(*from)}) {
    auto held = d_.repos->hasAnyObjectWithPrefix(prefix);
    if (!held) return reply::error(w, held.error());
    if (*held)
      return reply::error(w, base::Errorf("repository " + from->str() +
                                              " holds files of an earlier version, which cannot be moved",
                                          base::Code::kFailedPrecondition));
  }
  if (auto err = clearLeftovers(*to)) return reply::error(w, err);

  // Commits to the old id are held off while its objects are copied.
  const std::vector<std::string> marked = {keys.repoPrefix(*from), keys.incomingPrefix(*from)};
  d_.remover->marks()->mark(marked);
  struct Release {
    const Repositories::Deps& d;
    const std::vector<std::string>& prefixes;
    ~Release() { d.remover->marks()->release(prefixes, std::chrono::milliseconds(0)); }
  } release{d_, marked};

  // The new record claims the new id first; the copies follow, branch heads
  // last, so the new id shows no branch before its commits are there.
  catalogue::RepoRecord moved = **record;
  moved.id = to->ID;
  moved.type = to->Type;
  moved.legacy = false;
  if (auto err = d_.records->create(moved)) return reply::error(w, err);
  d_.repos->forgetRepoKind(*to);
  auto undo = [&](const base::Error& err) {
    TLOG("move: " + from->str() + " -> " + to->str() + " failed: " + err.text() + "; the new id is removed");
    if (auto e = d_.remover->deleteRepository(*to); e && !e.is(base::errNotFound()))
      TLOG("move: removing " + to->str() + " failed: " + e.text());
    d_.revisions->forget(*to);
    reply::error(w, err);
  };
  auto objects = keysUnder(*d_.bucket, keys.repoPrefix(*from));
  if (!objects) return undo(objects.error());
  if (auto err = shareXorbs(*d_.bucket, keys, *from, *to)) return undo(err);
  const std::string fromPrefix = keys.repoPrefix(*from), toPrefix = keys.repoPrefix(*to);
  const std::string headsPrefix = keys.branchHeadsPrefix(*from);
  const std::string pullsPrefix = keys.pullRequestHeadsPrefix(*from);
  // Bodies (commits, manifests, contents, tags, Xet records, discussions)
  // by copies; the xorb markers were written above; branch and pull request
  // heads last, by value, each remembered with what it was written as.
  std::vector<std::pair<std::string, std::string>> bodies;
  std::vector<std::string> heads;
  for (const auto& key : *objects) {
    if (key.starts_with(keys.xetRepoXorbsPrefix(*from))) continue;
    if (key.starts_with(headsPrefix) || key.starts_with(pullsPrefix)) heads.push_back(key);
    else bodies.emplace_back(key, toPrefix + key.substr(fromPrefix.size()));
  }
  if (auto err = copyAll(*d_.bucket, bodies)) return undo(err);
  // The new id's head key -> the commit and ETag written there.
  std::map<std::string, std::pair<std::string, std::string>> copiedHeads;
  for (const auto& key : heads) {
    auto head = d_.bucket->read(bg(), key, 128);
    if (!head) {
      if (head.error().code() == base::Code::kNotFound) continue;
      return undo(head.error());
    }
    const std::string toKey = toPrefix + key.substr(fromPrefix.size());
    store::WriteOptions fresh;
    fresh.precondition = store::Precondition::absent();
    auto put = d_.bucket->write(bg(), toKey, head->bytes, fresh);
    if (!put) return undo(put.error());
    copiedHeads[toKey] = {head->bytes, put->etag};
  }

  // The old id answers with a redirect from now on.
  catalogue::RepoRecord redirect;
  redirect.id = from->ID;
  redirect.type = from->Type;
  redirect.isPrivate = (*record)->isPrivate;
  redirect.createdAt = (*record)->createdAt;
  redirect.movedTo = to->ID;
  if (auto err = d_.records->replace(redirect)) return undo(err);
  d_.repos->forgetRepoKind(*from);
  d_.revisions->forget(*from);
  d_.revisions->forget(*to);
  catchUp(*from, *to, *objects, copiedHeads);
  // What the old id kept is nothing without its record; a failure here
  // leaves objects that a later creation under the old id removes.
  if (auto err = d_.remover->deleteStorage(*from))
    TLOG("move: the objects of " + from->str() + " stay behind: " + err.text());
  TLOG("moved " + from->str() + " to " + to->str() + " (" + std::to_string(objects->size()) + " objects copied)");
  reply::json(w, 200, {{"url", repoURL(d_.endpoint, *to)}, {"id", to->ID}});
}

void Repositories::catchUp(const catalogue::RepoRef& from, const catalogue::RepoRef& to,
                           const std::vector<std::string>& copied,
                           const std::map<std::string, std::pair<std::string, std::string>>& heads) const {
  const layout::Keys& keys = d_.repos->keys();
  const std::string fromPrefix = keys.repoPrefix(from), toPrefix = keys.repoPrefix(to);
  const std::string headsPrefix = keys.branchHeadsPrefix(from);
  const std::string pullsPrefix = keys.pullRequestHeadsPrefix(from);
  const std::string discussionsPrefix = keys.discussionsPrefix(from);
  auto fail = [&](const base::Error& err) {
    TLOG("move: " + from.str() + " -> " + to.str() + ": what a late commit added is not copied: " + err.text());
  };
  auto now = keysUnder(*d_.bucket, fromPrefix);
  if (!now) return fail(now.error());
  const std::set<std::string> seen(copied.begin(), copied.end());
  std::vector<std::pair<std::string, std::string>> bodies;
  std::vector<std::string> moved;
  for (const auto& key : *now) {
    if (key.starts_with(keys.xetRepoXorbsPrefix(from))) continue;
    if (key.starts_with(headsPrefix) || key.starts_with(pullsPrefix)) moved.push_back(key);
    // Discussions change in place (a comment on another server during the
    // move): copied again, as they are now.
    else if (!seen.contains(key) || key.starts_with(discussionsPrefix))
      bodies.emplace_back(key, toPrefix + key.substr(fromPrefix.size()));
  }
  if (auto err = shareXorbs(*d_.bucket, keys, from, to)) return fail(err);
  if (auto err = copyAll(*d_.bucket, bodies)) return fail(err);
  for (const auto& key : moved) {
    auto head = d_.bucket->read(bg(), key, 128);
    if (!head) continue;
    const std::string toKey = toPrefix + key.substr(fromPrefix.size());
    store::WriteOptions opts;
    opts.precondition = store::Precondition::absent();
    if (auto it = heads.find(toKey); it != heads.end()) {
      if (it->second.first == head->bytes) continue;
      // Only a branch nobody moved under the new id since.
      opts.precondition = store::Precondition::matches(it->second.second);
    }
    if (auto put = d_.bucket->write(bg(), toKey, head->bytes, opts); !put)
      TLOG("move: " + to.str() + " keeps its head " + toKey + ": " + put.error().text());
    else
      TLOG("move: " + to.str() + ": " + toKey + " follows a commit that landed during the move");
  }
  d_.revisions->forget(to);
}

void Repositories::duplicate(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  auto type = routeType(r.vars["type"]);
  if (!type) return reply::error(w, type.error());
  auto source = parseRepo(*d_.repos, *type + "/" + r.vars["repo_id"]);
  if (!source) return reply::error(w, source.error());
  auto doc = objectBody(r, kMaxJSONBody);
  if (!doc) return reply::error(w, doc.error());
  std::string name, visibility;
  for (auto err : {stringMember(*doc, "repository", name), stringMember(*doc, "visibility", visibility)})
    if (err) return reply::error(w, err);
  std::optional<bool> isPrivate;
  if (auto it = doc->find("private"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return reply::error(w, base::Invalid("json: \"private\" is not a boolean"));
    isPrivate = it->get<bool>();
  }
  if (visibility == "private" || visibility == "protected") isPrivate = true;
  else if (visibility == "public") isPrivate = false;
  else if (!visibility.empty())
    return reply::error(w, base::Invalid("unsupported visibility " + base::quote(visibility)));
  if (name.empty()) return reply::error(w, base::Invalid("missing repository"));
  auto target = parseRepo(*d_.repos, source->Type + "/" + name, catalogue::IdUse::kWrite);
  if (!target) return reply::error(w, target.error());
  if (auto err = permitted(r.principal, *target, permissions::Right::kWrite, false))
    return reply::error(w, err);
  if (auto err = allowed(*d_.repos, r, *source, permissions::Right::kRead)) return reply::error(w, err);
  auto sourceKind = d_.repos->classifyRepo(*source);
  if (!sourceKind) return reply::error(w, sourceKind.error());
  if (*sourceKind == catalogue::repoKind::kMirrored)
    return reply::error(w, base::Errorf("repository " + source->str() + " is mirrored; only repositories held here "
                                        "are duplicated", base::Code::kUnimplemented));
  auto record = d_.repos->repositoryRecord(*source);
  if (!record) return reply::error(w, record.error());
  if (!*record) return reply::error(w, repoNotFound(*source));
  if (!isPrivate) isPrivate = (*record)->isPrivate;

  d_.repos->forgetRepoKind(*target);
  auto targetKind = d_.repos->classifyRepo(*target);
  if (!targetKind) return reply::error(w, targetKind.error());
  if (*targetKind == catalogue::repoKind::kMirrored)
    return reply::error(w, base::Wrap(errMirroredExists(), base::Errorf(target->str())));
  auto exists = d_.repos->hasAnyRecord(*target);
  if (!exists) return reply::error(w, exists.error());
  if (*exists) {
    // The clients read the url of the repository that is there.
    nlohmann::ordered_json answer = {{"error", "repository " + target->str() + " already exists"},
                                     {"url", repoURL(d_.endpoint, *target)}};
    return reply::json(w, 409, answer);
  }
  auto snap = d_.revisions->snapshot(*source, std::string(commits::kMainBranch));
  if (!snap && !snap.error().is(commits::errRevisionNotFound())) return reply::error(w, snap.error());
  // The copy's bytes within the target owner's limit, before anything is
  // copied or recorded.
  if (d_.accounting && snap) {
    auto contents = commits::Accounting::contentsOf(*snap->tree);
    if (!contents) return reply::error(w, contents.error());
    int64_t bytes = 0;
    for (const auto& [sha, size] : *contents) bytes += size;
    if (auto err = d_.accounting->admit(std::string(ownerOf(target->ID)), bytes)) return reply::error(w, err);
  }
  if (auto err = clearLeftovers(*target)) return reply::error(w, err);

  catalogue::RepoRecord made;
  made.id = target->ID;
  made.type = target->Type;
  made.isPrivate = *isPrivate;
  made.createdAt = std::chrono::system_clock::now();
  if (auto err = d_.records->create(made)) return reply::error(w, err);
  d_.repos->forgetRepoKind(*target);
  auto undo = [&](const base::Error& err) {
    TLOG("duplicate: " + source->str() + " -> " + target->str() + " failed: " + err.text() + "; removed");
    if (auto e = d_.remover->deleteRepository(*target); e && !e.is(base::errNotFound()))
      TLOG("duplicate: removing " + target->str() + " failed: " + e.text());
    d_.revisions->forget(*target);
    reply::error(w, err);
  };

  // The contents of main's files, copied within the bucket; the new
  // repository's one commit names them.
  const layout::Keys& keys = d_.repos->keys();
  commits::CommitRequest first;
  first.branch = std::string(commits::kMainBranch);
  first.createBranch = true;
  first.title = "Duplicate from " + source->ID;
  first.author = r.principal.name;
  std::vector<std::pair<std::string, std::string>> copies;
  std::set<std::string> copied;
  bool usesXet = false;
  base::Error failed;
  auto copy = [&](const commits::Entry& e) -> base::Error {
    if (!commits::isSha256(e.sha256))
      return base::Errorf(e.path + " of " + source->str() + " has no sha256 (a file of an earlier version)",
                          base::Code::kFailedPrecondition);
    commits::Operation op;
    op.path = e.path;
    op.entry = e;
    op.entry.at.clear();
    op.entry.commit.clear();
    first.operations.push_back(std::move(op));
    if (!copied.insert(e.sha256).second) return {};
    if (!e.xet.empty()) {
      usesXet = true;
      for (const auto& [from, to] : {std::pair{keys.xetFile(*source, e.xet), keys.xetFile(*target, e.xet)},
                                     std::pair{keys.xetSha256(*source, e.sha256), keys.xetSha256(*target, e.sha256)}}) {
        auto there = present(*d_.bucket, from);
        if (!there) return there.error();
        if (*there) copies.emplace_back(from, to);
      }
    }
    const std::string from = d_.contents->keyOf(*source, e);
    auto there = present(*d_.bucket, from);
    if (!there) return there.error();
    if (*there) copies.emplace_back(from, keys.content(*target, e.sha256));
    return {};
  };
  if (snap) {
    if (auto err = snap->tree->forEachFile([&](const commits::Entry& e) { return !(failed = copy(e)); }))
      return undo(err);
    if (failed) return undo(failed);
  }
  if (usesXet)
    if (auto err = shareXorbs(*d_.bucket, keys, *source, *target)) return undo(err);
  if (auto err = copyAll(*d_.bucket, copies)) return undo(err);
  // A new repository, right after what an earlier one of its id left was
  // removed (under deletion marks that linger).
  commits::Landing landing;
  landing.guardDeletion = false;
  auto head = d_.flow->commit(r.ctx, *target, first, landing);
  if (!head) return undo(head.error());
  TLOG("duplicated " + source->str() + " as " + target->str() + " (" + std::to_string(first.operations.size()) +
       " files)");
  reply::json(w, 200, {{"url", repoURL(d_.endpoint, *target)}, {"id", target->ID}, {"name", target->ID}});
}

void Repositories::listOwn(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"GET"})) return;
  const std::string ns = r.vars["namespace"];
  const auto who = principalOf(r.principal);
  if (!ns.empty() && !permissions::holdsOwner(who, ns))
    return reply::error(w, base::Errorf("the token does not hold " + base::quote(ns), base::Code::kPermissionDenied));
  auto records = d_.records->list();
  if (!records) return reply::error(w, records.error());
  struct Item {
    catalogue::RepoRef repo;
    const catalogue::RepoRecord* record;
    int64_t storage = 0;
    base::TimePoint updated{};
  };
  std::vector<Item> items;
  for (const auto& rec : *records) {
    const std::string_view owner = layout::ownerOf(rec.id);
    if (ns.empty() ? !permissions::holdsOwner(who, owner) : owner != ns) continue;
    // A record of an earlier version that names no type: the types whose
    // main branch is there (the model when neither is).
    std::vector<std::string> types = {rec.type};
    if (rec.type.empty()) types = {"models", "datasets"};
    for (const auto& t : types) {
      catalogue::RepoRef repo{t, rec.id};
      if (permissions::check(who, repo, permissions::Right::kRead, rec.isPrivate) != permissions::Decision::kAllowed)
        continue;
      items.push_back({std::move(repo), &rec, 0, rec.lastModified != base::TimePoint{} ? rec.lastModified : rec.createdAt});
    }
  }
  // One byte per item (not std::vector<bool>, whose bits share words the
  // workers would write at once).
  std::vector<char> found(items.size(), 1);
  auto failed = base::firstFailure(items.size(), kCopyWorkers, [&](size_t i) -> base::Error {
    auto snap = d_.revisions->snapshot(items[i].repo, std::string(commits::kMainBranch));
    if (!snap) {
      if (!snap.error().is(commits::errRevisionNotFound())) return snap.error();
      found[i] = 0;
      return {};
    }
    items[i].storage = snap->tree->totalBytes();
    if (snap->commit->date > items[i].updated) items[i].updated = snap->commit->date;
    // What the repository holds, every revision's contents, once a commit
    // counted them.
    if (d_.accounting) {
      auto usage = d_.accounting->usage(items[i].repo);
      if (!usage) return usage.error();
      if (usage->objects > 0 || usage->bytes > 0) items[i].storage = usage->bytes;
    }
    return {};
  });
  if (failed) return reply::error(w, failed);
  int64_t total = 0;
  std::vector<const Item*> listed;
  for (size_t i = 0; i < items.size(); ++i) {
    // Of an untyped record, the model stays when neither type has a main branch.
    if (items[i].record->type.empty() && !found[i]) {
      const bool other = i + 1 < items.size() && items[i + 1].record == items[i].record ? found[i + 1]
                         : i > 0 && items[i - 1].record == items[i].record          ? found[i - 1]
                                                                                    : false;
      if (other || items[i].repo.Type != "models") continue;
    }
    listed.push_back(&items[i]);
    total += items[i].storage;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Item* it : listed)
    out.push_back({{"id", it->repo.ID},
                   {"type", singular(it->repo.Type)},
                   {"updatedAt", commits::hubDate(it->updated)},
                   {"visibility", it->record->isPrivate ? "private" : "public"},
                   {"storage", it->storage},
                   {"storagePercent", total > 0 ? 100.0 * static_cast<double>(it->storage) / static_cast<double>(total)
                                                : 0.0}});
  reply::json(w, 200, out);
}

bool Repositories::redirectMoved(web::ResponseWriter& w, const web::Request& r) const {
  // The path as sent: "/api/TYPE/OWNER/NAME/..." or
  // "/[datasets/|models/]OWNER/NAME[.git]/...".
  const std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  std::vector<std::string> segments = base::split(raw.substr(raw.starts_with('/') ? 1 : 0), '/');
  size_t at = 0;
  std::string type = "models";
  if (segments.size() > 1 && segments[0] == "api") {
    if (segments[1] != "models" && segments[1] != "datasets") return false;
    type = segments[1];
    at = 2;
  } else if (!segments.empty() && (segments[0] == "datasets" || segments[0] == "models")) {
    type = segments[0];
    at = 1;
  }
  if (segments.size() < at + 2) return false;
  std::string owner, name;
  if (!base::percentDecode(segments[at], owner) || !base::percentDecode(segments[at + 1], name)) return false;
  const bool git = at < 2 && name.ends_with(".git");
  if (git) name.resize(name.size() - 4);
  const catalogue::RepoRef repo{type, owner + "/" + name};
  if (catalogue::validateKeyFragment(repo.ID, "repository ID")) return false;
  // The record as cached, not copied: every request of a repository path
  // asks this.
  auto movedTo = d_.repos->movedTo(repo);
  if (!movedTo || movedTo->empty()) return false;
  const catalogue::RepoRef now{type, *movedTo};
  // Only a caller who may read the repository learns where it went: as
  // the new id's record says now (made private since, or gone and taken
  // by a private one), not as the redirect remembers it.
  auto isPrivate = d_.repos->isPrivate(now);
  if (!isPrivate) return false;
  if (permitted(r.principal, now, permissions::Right::kRead, *isPrivate)) return false;
  const size_t slash = now.ID.find('/');
  segments[at] = base::percentEncode(now.ID.substr(0, slash), "-._~");
  segments[at + 1] = base::percentEncode(now.ID.substr(slash + 1), "-._~") + (git ? ".git" : "");
  std::string location;
  for (const auto& s : segments) location += "/" + s;
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  reply::json(w, 307, {{"error", "repository " + repo.str() + " moved to " + now.ID}, {"url", repoURL(d_.endpoint, now)}});
  return true;
}

void Repositories::validateYAML(web::ResponseWriter& w, web::Request& r) const {
  if (refuseMethod(w, r, {"POST"})) return;
  // Read and dropped; a body beyond the bound is left for the connection to
  // refuse.
  (void)base::discard(*r.body, 64LL << 20);
  reply::json(w, 200, {{"errors", nlohmann::ordered_json::array()}, {"valid", true},
                       {"warnings", nlohmann::ordered_json::array()}});
}

}  // namespace hub

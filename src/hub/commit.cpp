// POST /api/{type}/{repo_id}/commit/{revision}: the last step of an upload.
// The body (one JSON operation per line) names the committed files and
// their object ids; the answer gives the revision's commit id, and a
// background task writes the file list into the revision's resource info
// record. The whole body is read and checked before anything is written, so
// a commit that is refused changes nothing.
#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/repos.h"
#include "catalogue/upload_records.h"
#include "entities/json.h"
#include "hub/commit_path.h"
#include "hub/common.h"
#include "hub/handlers.h"
#include "hub/uploads.h"
#include "interfaces/errors.h"

namespace hub {

namespace {

const base::Error& errMissingPath() {
  static const base::Error e = base::Error::New("invalid json missing path", base::Code::kInvalidArgument);
  return e;
}
const base::Error& errMissingOid() {
  static const base::Error e = base::Error::New("invalid json missing oid", base::Code::kInvalidArgument);
  return e;
}

// Each line holds at most this many bytes (the Hub's own line limit).
constexpr size_t kMaxCommitLine = 64 * 1024;
// A commit names files, not content; the body stays far below this.
constexpr int64_t kMaxCommitBody = 64LL << 20;

// Lines of a body: a line ends at a line feed (a carriage return before it
// is dropped); the last line needs none, and a line feed at the very end
// does not make an empty line.
class LineReader {
 public:
  explicit LineReader(base::Reader& body) : body_(body) {}

  // The next line, nullopt at the end; an error for a line longer than
  // kMaxCommitLine, a body longer than kMaxCommitBody, or a read failure.
  base::Result<std::optional<std::string>> next() {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          if (line.empty()) return std::nullopt;
          return finish(std::move(line));
        }
        auto n = body_.read(buf_, sizeof buf_);
        if (!n) return base::Fail(n.error());
        total_ += static_cast<int64_t>(*n);
        if (total_ > kMaxCommitBody) return base::Fail(errRequestTooLarge());
        pos_ = 0;
        len_ = *n;
        if (*n == 0) eof_ = true;
        continue;
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (line.size() + take > kMaxCommitLine + 1)
        return base::Fail(base::Errorf("commit line longer than " + std::to_string(kMaxCommitLine) + " bytes",
                                       base::Code::kInvalidArgument));
      line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        return finish(std::move(line));
      }
    }
  }

 private:
  static base::Result<std::optional<std::string>> finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxCommitLine)
      return base::Fail(base::Errorf("commit line longer than " + std::to_string(kMaxCommitLine) + " bytes",
                                     base::Code::kInvalidArgument));
    return std::optional<std::string>(std::move(line));
  }

  base::Reader& body_;
  char buf_[64 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int64_t total_ = 0;
};

// One "file" or "lfsFile" line of the body.
struct CommitFile {
  std::string path;
  std::string oid;
  std::string mode;  // "regular" for file, "lfs" for lfsFile
};

// Reads and checks every line; answers the first fault.
std::optional<std::vector<CommitFile>> readCommitBody(ResponseWriter& w, base::Reader& body) {
  std::vector<CommitFile> files;
  LineReader lines(body);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      const base::Error& err = line.error();
      if (err.is(errRequestTooLarge())) answerError(w, err, 413);
      else if (err.code() == base::Code::kInvalidArgument) answerError(w, err, 400);
      else answerError(w, base::Wrap(interfaces::errInternal(), err), 400);
      return std::nullopt;
    }
    if (!*line) return files;
    auto doc = entities::unmarshal(**line);
    base::Error bad;
    if (!doc) bad = doc.error();
    else if (!doc->is_object()) bad = base::Errorf("json: commit line is not an object");
    else if (doc->contains("key") && !(*doc)["key"].is_string() && !(*doc)["key"].is_null())
      bad = base::Errorf("json: \"key\" is not a string");
    else if (doc->contains("value") && !(*doc)["value"].is_object() && !(*doc)["value"].is_null())
      bad = base::Errorf("json: \"value\" is not an object");
    if (bad) {
      answerError(w, base::Wrap(interfaces::errInternal(), bad), 400);
      return std::nullopt;
    }
    const std::string key = doc->value("key", nlohmann::json()).is_string() ? (*doc)["key"].get<std::string>() : "";
    if (key != "file" && key != "lfsFile") continue;
    const nlohmann::json value = doc->contains("value") ? (*doc)["value"] : nlohmann::json::object();
    const auto pathIt = value.find("path");
    if (pathIt == value.end() || !pathIt->is_string()) {
      answerError(w, errMissingPath(), 400);
      return std::nullopt;
    }
    CommitFile f;
    f.path = normalizeCommitPath(pathIt->get<std::string>());
    if (f.path.empty()) {
      answerError(w, errMissingPath(), 400);
      return std::nullopt;
    }
    if (auto err = checkCommitPath(f.path)) {
      answerError(w, err, 400);
      return std::nullopt;
    }
    if (auto oid = value.find("oid"); oid != value.end() && oid->is_string()) f.oid = oid->get<std::string>();
    if (f.oid.empty())
      if (auto blob = value.find("blobId"); blob != value.end() && blob->is_string()) f.oid = blob->get<std::string>();
    if (f.oid.empty()) {
      answerError(w, errMissingOid(), 400);
      return std::nullopt;
    }
    f.mode = key == "lfsFile" ? "lfs" : "regular";
    files.push_back(std::move(f));
  }
}

}  // namespace

void handlerCommit(const App& app, ResponseWriter& w, Request& r) {
  TLOG("handlerCommit");
  if (refuseMethod(w, r, {"POST"})) return;
  const std::string type = r.vars["type"];
  const std::string revision = r.vars["revision"];
  if (auto err = checkUploadRoute(type, revision)) return answerError(w, err, 400);
  auto repo = parseRepoOrAnswer(app, w, type + "/" + r.vars["repo_id"]);
  if (!repo) return;
  const std::string& id = repo->ID;
  TLOG("repoID: " + id);
  TLOG("revision: " + revision);

  auto [hash, resolved] = app.repos->resolveBranchToCommitHash(type, id, revision);
  auto record = app.object->GetUploadInfo(id, revision, type);
  if (!record) return answerError(w, base::Wrap(errFailedGettingUploadInfo(), record.error()), 500);
  const std::string effective = resolved ? hash : revision;

  auto committed = readCommitBody(w, *r.body);
  if (!committed) return;

  entities::UploadInfo& d = *record;
  if (app.repos->classifyRepo(type, id) != catalogue::repoKindMirrored) {
    auto changed = catalogue::normalizeCustomUploadInfo(id, effective, d);
    if (!changed) return answerError(w, base::Wrap(interfaces::errFailedUploadingData(), changed.error()), 500);
    if (*changed)
      if (auto err = app.uploadRecords->storeUploadInfo(type, id, effective, d))
        return answerError(w, base::Wrap(interfaces::errFailedUploadingData(), err), 500);
  }
  if (resolved) d.CommitID = effective;

  if (!d.Files) d.Files.emplace();
  std::vector<entities::File>& files = *d.Files;
  std::unordered_map<std::string, size_t> byPath;
  for (size_t j = 0; j < files.size(); ++j) {
    std::string normalized = normalizeCommitPath(files[j].Path);
    TLOG("commit precheck file[" + std::to_string(j) + "]: original=" + base::quote(files[j].Path) +
         " normalized=" + base::quote(normalized) + " mode=" + base::quote(files[j].UploadMode) +
         " oid=" + base::quote(files[j].Oid));
    files[j].Path = std::move(normalized);
    if (!files[j].Path.empty()) byPath[files[j].Path] = j;
  }
  for (auto& c : *committed) {
    auto it = byPath.find(c.path);
    if (it == byPath.end()) {
      entities::File added;
      added.UploadMode = c.mode;
      added.Path = c.path;
      files.push_back(std::move(added));
      it = byPath.emplace(c.path, files.size() - 1).first;
      TLOG("commit added missing file entry for path=" + base::quote(c.path) + " mode=" + base::quote(c.mode));
    }
    files[it->second].Oid = c.oid;
  }

  nlohmann::ordered_json answer;
  answer["success"] = true;
  answer["commitOid"] = d.CommitID;
  answer["commitUrl"] = app.endpoint + "/" + id + "/commit/" + d.CommitID;

  // The record of the revision's files, and the record under the name the
  // client used when that was resolved to a commit: each task owns copies
  // of what it needs.
  runInBackground("AddSiblingsAndCommitHashToResourceInfo",
                  [infos = app.resourceInfos, type, id, files, commit = d.CommitID, effective] {
                    if (auto err = infos->AddSiblingsAndCommitHashToResourceInfo(type, id, files, commit, effective))
                      TLOG("commit: updating the resource info of " + type + "/" + id + "/" + effective +
                           " failed: " + err.text());
                  });
  if (resolved)
    runInBackground("DeleteUploadInfo", [object = app.object, type, id, revision] {
      if (auto err = object->DeleteUploadInfo(id, revision, type))
        TLOG("commit: removing the upload record " + type + "/" + id + "/" + revision + " failed: " + err.text());
    });
  answerJSON(w, 200, answer);
}

}  // namespace hub

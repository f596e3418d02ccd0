/*
 * Builds the hub's services, handler families and route table in the test's own process and sends
 * requests to them without a socket. The constructor works from the bottom up: credentials and
 * upstream client first, then the services over one bucket, then the families over those services,
 * and the router last, so a step may use only what is already made. call() turns plain strings
 * into a request, runs the router on it and hands back what the recorder caught. createRepo,
 * commitFiles and head go through call(), while keysUnder looks straight into the bucket.
 */
#include "support/app/hub_app.h"

#include "commits/commit_flow.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "cas/materializer.h"
#include "cas/store.h"
#include "cas/tokens.h"
#include "catalogue/records.h"
#include "catalogue/repo_index.h"
#include "catalogue/repos.h"
#include "catalogue/resource_infos.h"
#include "commits/accounting.h"
#include "commits/contents.h"
#include "commits/discussions.h"
#include "commits/revisions.h"
#include "credentials/credentials.h"
#include "deletion/remover.h"
#include "httpc/client.h"
#include "hub/capability.h"
#include "hub/gated.h"
#include "store/deletion_marks.h"
#include "tessary/routes.h"
#include "upstream/budget.h"
#include "upstream/hub.h"
#include "upstream/mirror.h"
#include "web/testing.h"

namespace testsupport {

// What the families share, kept alive with them. Nothing here runs in the
// background (no token refresh, no upload sweep, no budget scan, no
// prefetch resume): the test drives every request.
struct HubApp::Services {
  std::shared_ptr<httpc::Transport> transport;
  std::shared_ptr<const upstream::Hub> upstream;
  std::shared_ptr<upstream::Mirror> mirror;
};

HubApp::HubApp(Options o)
    : bucket_(o.bucket ? o.bucket : std::make_shared<MemoryBucket>()), keys_(o.prefix), services_(new Services) {
  // The same object as bucket_, under the type the services take, so whatever a test does through
  // bucket() is seen by the services built below.
  const std::shared_ptr<store::Bucket> bucket = bucket_;
  const std::string& endpoint = o.endpoint;
  auto app = std::make_shared<tessary::App>();

  // The credentials as the server keeps them (the token list and a signing
  // key pair of this app's own: the process-wide list is left alone).
  const credentials::Files files(bucket, keys_);
  // A constructor has no other way to report failure, so a missing key pair is thrown and the test
  // ends in its set-up.
  auto pair = credentials::generateKeyPair();
  if (!pair) throw std::runtime_error("no signing key pair: " + pair.error().text());
  app->credentials = std::make_shared<credentials::objectConfig>(
      files, files.key(credentials::kTokensConfigKey), std::make_shared<entities::Tokens>(), *pair);

  services_->transport = std::make_shared<httpc::Transport>(httpc::TransportOptions{});
  upstream::HubOptions hubOptions;
  // The hub object is built even when mirroring is off, because the services below are handed it
  // either way. It then gets a loopback address, and policy.enabled further down is false.
  hubOptions.baseURL = o.upstreamURL.empty() ? "http://127.0.0.1:9" : o.upstreamURL;
  hubOptions.apiTimeout = std::chrono::seconds(5);
  hubOptions.longestRetryWait = std::chrono::milliseconds(0);
  services_->upstream = std::make_shared<const upstream::Hub>(services_->transport, hubOptions);
  const auto& upstreamHub = services_->upstream;

  // The services, as startServices builds them.
  catalogue::MirrorPolicy policy;
  policy.enabled = !o.upstreamURL.empty();
  // One freshness period for the mirror, the repository list, the index, the accounting and the
  // revisions, so that none of them holds an answer longer than the others are told to.
  const std::chrono::milliseconds freshFor = std::chrono::seconds(1);
  // One set of marks for the mirror, the remover, the discussions and the commit flow. Separate
  // objects would keep a mark made by one of them from the rest.
  auto marks = std::make_shared<store::DeletionMarks>();
  upstream::MirrorOptions mirrorOptions;
  mirrorOptions.workers = 2;
  mirrorOptions.freshFor = freshFor;
  services_->mirror = std::make_shared<upstream::Mirror>(bucket, upstreamHub, marks, mirrorOptions);
  const auto& mirror = services_->mirror;
  auto budget = std::make_shared<upstream::Budget>(bucket, keys_, upstream::BudgetOptions{});
  app->budget = budget;
  auto repos = std::make_shared<catalogue::Repos>(bucket, upstreamHub, keys_, policy, freshFor);
  catalogue::RepoIndexOptions indexOptions;
  indexOptions.freshFor = freshFor;
  auto records = std::make_shared<catalogue::RepoRecords>(
      bucket, keys_, std::make_shared<catalogue::RepoIndex>(bucket, keys_, indexOptions));
  auto infos = std::make_shared<catalogue::ResourceInfos>(bucket, keys_);
  auto accounting = std::make_shared<commits::Accounting>(bucket, keys_, freshFor, o.quotaBytes);
  app->accounting = accounting;
  app->records = records;
  commits::RevisionsOptions revisionOptions;
  revisionOptions.freshFor = freshFor;
  revisionOptions.accounting = accounting;
  auto revisions = std::make_shared<commits::Revisions>(bucket, keys_, revisionOptions);
  auto contents = std::make_shared<commits::Contents>(bucket, keys_);
  auto xetStore = std::make_shared<cas::Store>(bucket, keys_, cas::StoreOptions{});
  deletion::Options removerOptions;
  // Captures the records pointer by value, so the records live at least as long as the remover
  // that calls back into them.
  removerOptions.recordsRemoved = [records](const layout::RepoRef& repo) { records->reindex(repo); };
  auto remover = std::make_shared<deletion::Remover>(bucket, repos, marks, removerOptions, xetStore);

  // The families, as installHandlers builds them.
  auto links = std::make_shared<hub::UploadLinks>(app->credentials, endpoint);
  // Needs app->credentials, set above, and must come before the Xet and CAS families: both are
  // given this one object, so they work with the same derived secret.
  app->xetTokens = std::make_shared<const cas::Tokens>(app->credentials->DeriveSecret(cas::kTokenPurpose));
  hub::LinkExpiry linkExpiry;
  auto materializer = std::make_shared<cas::Materializer>(xetStore, bucket);
  hub::Xet::Deps xetDeps{repos, records, revisions, xetStore, materializer, bucket, app->xetTokens, endpoint};
  xetDeps.linkExpiry = linkExpiry;
  xetDeps.accounting = accounting;
  // Has to be set before the downloads, the commit check and the uploads below, which copy this
  // pointer; copied earlier it would be null.
  app->xet = std::make_shared<hub::Xet>(std::move(xetDeps));
  // Shared by the CAS API here and the uploads further down, so that both go through one gate with
  // one set of limits.
  auto uploadGate = std::make_shared<hub::UploadGate>(hub::UploadGateLimits{});
  hub::CasApi::Deps casDeps{repos, xetStore, app->xetTokens, bucket, false};
  casDeps.linkExpiry = linkExpiry;
  casDeps.gate = uploadGate;
  casDeps.accounting = accounting;
  app->casApi.emplace(std::move(casDeps));
  auto gated = std::make_shared<hub::GatedRepos>(hub::GatedRepos::Deps{upstreamHub, bucket, keys_, hub::GatedRule{}});
  // Process-wide in the server too; the newest app's rule is the one read.
  hub::installGatedRepos(gated);
  hub::Downloads::Deps downloadDeps{repos,   revisions,  contents, infos,  bucket, upstreamHub, mirror,
                                    app->xet, linkExpiry, gated,    budget, false};
  downloadDeps.accounting = accounting;
  app->downloads.emplace(std::move(downloadDeps));
  app->prefetcher = std::make_shared<hub::Prefetcher>(
      hub::Prefetcher::Deps{repos, upstreamHub, mirror, bucket, gated, hub::Prefetcher::Options{}});
  app->storage.emplace(hub::Storage::Deps{repos, revisions, accounting, bucket, endpoint});
  app->browse.emplace(hub::Browse::Deps{repos, revisions, bucket, upstreamHub, mirror, endpoint});
  app->describe.emplace(
      hub::Describe::Deps{repos, records, infos, revisions, bucket, upstreamHub, endpoint, accounting});
  // Every writer's commits, as the server runs them.
  commits::CommitFlow::Deps flowDeps{revisions, contents, repos, records, marks, bucket};
  // Captures the Xet family and not the app. The app holds the uploads, which hold the flow, which
  // holds this function, so capturing the app would close a ring of shared pointers that is never
  // freed.
  flowDeps.checkContents = [xet = app->xet](const base::Context& ctx, const layout::RepoRef& repo,
                                            const std::vector<commits::Operation>& ops, std::string_view account) {
    return xet->beforeCommit(ctx, repo, ops, account);
  };
  flowDeps.accounting = accounting;
  // Made once its check and accounting are filled in, since the dependencies are moved away here.
  // Discussions, uploads and repositories then share this one flow.
  auto flow = std::make_shared<const commits::CommitFlow>(std::move(flowDeps));
  app->discussions = std::make_shared<hub::Discussions>(hub::Discussions::Deps{
      repos, revisions, std::make_shared<commits::Discussions>(bucket, keys_), endpoint, marks, contents, flow});
  hub::Uploads::Deps uploadDeps{repos, revisions, contents, links, endpoint, app->xet, app->discussions};
  uploadDeps.accounting = accounting;
  uploadDeps.flow = flow;
  uploadDeps.bucket = bucket;
  app->uploads.emplace(std::move(uploadDeps), uploadGate);
  hub::Repositories::Deps repositoryDeps{repos, records, revisions, contents, remover, endpoint, bucket, accounting};
  repositoryDeps.flow = flow;
  app->repositories.emplace(std::move(repositoryDeps));

  // The app moves into its member first, because the router below is built from a reference to
  // *app_.
  app_ = std::move(app);
  // The route table with a middleware that lets every request through with
  // the principal call() gave it.
  router_ = std::make_unique<web::Router>(tessary::NewRouter(*app_, [](web::Handler next) { return next; }));
}

// Defined here and not in the header, because deleting the unique_ptr to Services needs the
// complete type.
HubApp::~HubApp() = default;

// With an owner, namespaces holds just that one name: writer("acme") gives {"acme"}. Without one
// it keeps its default. The account is "alice" in both cases.
web::Principal HubApp::writer(const std::string& owner) {
  web::Principal p;
  p.name = "writer";
  p.role = "write";
  p.account = "alice";
  if (!owner.empty()) p.namespaces = {owner};
  return p;
}

// Starts from writer() and changes the name and role alone, so a test that compares the two sees
// the effect of the role.
web::Principal HubApp::reader(const std::string& owner) {
  web::Principal p = writer(owner);
  p.name = "reader";
  p.role = "read";
  return p;
}

// The request borrows the body through a reader on this stack frame, which is enough because
// serve() has returned before the reader goes.
Answer HubApp::call(const std::string& method, const std::string& target, const std::string& body,
                    const web::Principal& who, const base::Headers& headers) {
  web::Request r = web::newTestRequest(method, target);
  for (const auto& [k, v] : headers.entries()) r.headers.set(k, v);
  base::StringReader reader(body);
  // An empty body leaves the request as newTestRequest made it, with no Content-Length added here.
  if (!body.empty()) {
    r.body = &reader;
    r.contentLength = static_cast<long long>(body.size());
    // A Content-Length from the caller wins, as its headers were copied first. A test can thus
    // send 5 bytes under a header that says 9, while r.contentLength stays 5.
    if (r.headers.get("Content-Length").empty()) r.headers.set("Content-Length", std::to_string(body.size()));
  }
  r.principal = who;
  web::ResponseRecorder w;
  router_->serve(w, r);
  Answer a;
  a.status = w.code();
  a.headers = w.headers;
  a.body = std::move(w.body);
  return a;
}

Answer HubApp::createRepo(const std::string& id, bool isPrivate) {
  const auto slash = id.find('/');
  // "acme/demo" gives the name "demo" and the organization "acme". Without a slash, find returns
  // npos and npos + 1 wraps to 0, so the whole id becomes the name and no organization is sent.
  nlohmann::json body{{"name", id.substr(slash + 1)}, {"type", "model"}, {"private", isPrivate}};
  if (slash != std::string::npos) body["organization"] = id.substr(0, slash);
  base::Headers h;
  h.set("Content-Type", "application/json");
  return call("POST", "/api/repos/create", body.dump(), writer(), h);
}

Answer HubApp::commitFiles(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
  // The body is one JSON object per line: a header with the summary, then a line for each file.
  // dump() without an indent writes no line breaks, so "\n" is a sure separator. Base64 lets a
  // file hold bytes that are not valid UTF-8, which dump() would refuse.
  std::string body = nlohmann::json{{"key", "header"}, {"value", {{"summary", "files"}}}}.dump();
  for (const auto& [path, content] : files)
    body += "\n" + nlohmann::json{{"key", "file"},
                                  {"value", {{"path", path}, {"content", base::base64Encode(content)},
                                             {"encoding", "base64"}}}}
                       .dump();
  return call("POST", "/api/models/" + id + "/commit/main", body);
}

std::string HubApp::head(const std::string& id, const std::string& branch) {
  // Asks through the API as a reader, so the result is what the server would tell a client and not
  // what the bucket holds.
  auto a = call("GET", "/api/models/" + id + "/revision/" + branch, "", reader());
  if (a.status != 200) return "";
  return a.json().value("sha", "");
}

std::vector<std::string> HubApp::keysUnder(const std::string& relative) const {
  const std::string from = keys_.withPrefix(relative);
  // The prefix alone, cut from each match so that results are relative to it. The match below is
  // on plain text, so a relative name without a closing slash also finds longer names that begin
  // the same way.
  const std::string strip = keys_.withPrefix("");
  std::vector<std::string> out;
  for (const auto& k : bucket_->keys())
    if (k.starts_with(from)) out.push_back(k.substr(strip.size()));
  return out;
}

}  // namespace testsupport

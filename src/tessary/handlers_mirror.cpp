// The admin routes of the mirror: prefetch jobs (POST /admin/mirror/prefetch,
// GET /admin/mirror/jobs and /admin/mirror/jobs/{id}). They take the store
// keys of an administrator, like the token routes.
#include "base/io.h"
#include "base/log.h"
#include "reply/reply.h"
#include "tessary/handlers.h"

namespace tessary {

namespace {

// A prefetch request names a repository, a revision and a few patterns.
constexpr size_t kMaxPrefetchBody = 64 << 10;

// Answers the request itself when there is no prefetcher, so a caller that gets false must return
// without writing anything more.
bool mirrorReady(const App& app, ResponseWriter& w) {
  if (app.prefetcher) return true;
  reply::error(w, base::Errorf("the mirror is off", base::Code::kNotFound));
  return false;
}

}  // namespace

// Checks run from cheap to costly: the mirror, the body's size, its contents, then submit. A
// request refused at any step queues no job. The 202 says the job was accepted, not that its files
// have been copied.
void handlerMirrorPrefetch(const App& app, ResponseWriter& w, Request& r) {
  if (!mirrorReady(app, w)) return;
  auto body = base::readAtMost(*r.body, kMaxPrefetchBody);
  if (!body)
    return reply::error(w, base::Errorf("cannot read the request body: " + body.error().text(),
                                        base::Code::kInvalidArgument));
  auto req = hub::parsePrefetchRequest(*body);
  if (!req) return reply::error(w, req.error());
  auto job = app.prefetcher->submit(*req);
  if (!job) return reply::error(w, job.error());
  reply::json(w, 202, job->toJSON());
}

// The list starts as an explicit array, so that no jobs answer as [] and not as null, which a
// default-made JSON value would give.
void handlerMirrorJobs(const App& app, ResponseWriter& w, Request&) {
  if (!mirrorReady(app, w)) return;
  auto jobs = app.prefetcher->jobs();
  if (!jobs) return reply::error(w, jobs.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& j : *jobs) list.push_back(j.toJSON());
  reply::json(w, 200, list);
}

// The id comes from the {id} segment of the route, and an error of the look-up is passed on as it
// is.
void handlerMirrorJob(const App& app, ResponseWriter& w, Request& r) {
  if (!mirrorReady(app, w)) return;
  auto job = app.prefetcher->job(r.vars["id"]);
  if (!job) return reply::error(w, job.error());
  reply::json(w, 200, job->toJSON());
}

}  // namespace tessary

namespace tessary {

// Tests the budget and not the prefetcher, so mirrorReady does not serve here: this route depends
// only on the object it reads.
void handlerMirrorUsage(const App& app, ResponseWriter& w, Request&) {
  if (!app.budget) return reply::error(w, base::Errorf("the mirror is off", base::Code::kNotFound));
  auto u = app.budget->usage();
  if (!u) return reply::error(w, u.error());
  nlohmann::ordered_json revisions = nlohmann::ordered_json::array();
  // The stored type is the plural of the bucket layout and the answer uses the singular:
  // "datasets" becomes "dataset".
  for (const auto& rev : u->revisions)
    revisions.push_back({{"type", rev.repo.Type == "datasets" ? "dataset" : "model"},
                         {"id", rev.repo.ID},
                         {"commit", rev.commit},
                         {"bytes", rev.bytes},
                         {"pinned", rev.pinned},
                         {"last_download", rev.lastDownload}});
  reply::json(w, 200,
              nlohmann::ordered_json{{"max_bytes", u->maxBytes},
                                     {"held_bytes", u->heldBytes},
                                     {"pinned_bytes", u->pinnedBytes},
                                     {"evicted_bytes", u->evictedBytes},
                                     {"evicted_revisions", u->evictedRevisions},
                                     {"revisions", revisions}});
}

}  // namespace tessary

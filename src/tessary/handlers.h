// The handlers of the server's own routes (the index, whoami and the admin
// token API) and the authentication middleware. The Hub API's handlers are
// in hub/handlers.h. A handler is a free function over the application, the
// response writer and the request.
#pragma once

#include "tessary/app.h"
#include "web/http.h"

namespace tessary {

using web::Request;
using web::ResponseWriter;

// Authenticates by route (open, token and administrator modes) and calls
// next; with anonymous reads on, requests without a token reach the read
// routes.
web::Handler authMW(const App& app, web::Handler next);

// TESSARY_ANONYMOUS_READ: "off" or "public"; anything else is an error
// naming the values.
base::Result<AnonymousRead> parseAnonymousRead(std::string_view value);

void handlerIndex(const App& app, ResponseWriter& w, Request& r);
// A route under a repository that this server does not have: 404 in the
// Hub's error shape.
void handlerUnknownRepoRoute(const App& app, ResponseWriter& w, Request& r);
// The web page: GET /ui/ and /ui/{file} answer the embedded files, /ui
// redirects to /ui/.
void handlerUI(const App& app, ResponseWriter& w, Request& r);
void handlerUIRedirect(const App& app, ResponseWriter& w, Request& r);
// GET and HEAD of /ui/files/{type}/{repo_id}/resolve/{revision}/{path}: a
// file's bytes (a range of them) for the page, read through this server
// with the resolve route's checks; at most 32 MiB an answer.
void handlerUIFile(const App& app, ResponseWriter& w, Request& r);
// PUT /ui/parts: one part of a multipart upload passed on to the store's
// part address in X-Part-Url (write tokens only), for a store without a
// CORS rule for the page; answers the store's ETag.
void handlerUIPart(const App& app, ResponseWriter& w, Request& r);
void handlerWhoAmI(const App& app, ResponseWriter& w, Request& r);
void handlerGetToken(const App& app, ResponseWriter& w, Request& r);
void handlerCreateToken(const App& app, ResponseWriter& w, Request& r);
void handlerUpdateToken(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteToken(const App& app, ResponseWriter& w, Request& r);
// The account's tokens, default and named, without their values.
void handlerGetAllTokens(const App& app, ResponseWriter& w, Request& r);
// Named tokens: POST /admin/tokens creates one, PUT and DELETE
// /admin/tokens/{name} rotate and delete it.
void handlerCreateNamedToken(const App& app, ResponseWriter& w, Request& r);
void handlerRotateNamedToken(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteNamedToken(const App& app, ResponseWriter& w, Request& r);
// The mirror's prefetch jobs: POST /admin/mirror/prefetch queues one (202
// and the job), GET /admin/mirror/jobs lists them, GET
// /admin/mirror/jobs/{id} answers one with its progress.
void handlerMirrorPrefetch(const App& app, ResponseWriter& w, Request& r);
void handlerMirrorJobs(const App& app, ResponseWriter& w, Request& r);
void handlerMirrorJob(const App& app, ResponseWriter& w, Request& r);
// GET /admin/mirror/usage: the bytes mirrored copies hold, pinned and
// evicted, and each copied revision (least recently downloaded first).
void handlerMirrorUsage(const App& app, ResponseWriter& w, Request& r);
// The audit trail: GET /admin/audit?repo=&type=&since=&until=&limit=.
void handlerAudit(const App& app, ResponseWriter& w, Request& r);
// Usage: GET /admin/usage (every owner) and /admin/usage/{owner}.
void handlerUsage(const App& app, ResponseWriter& w, Request& r);
void handlerOwnerUsage(const App& app, ResponseWriter& w, Request& r);
// PUT /admin/quotas/{owner} {"bytes": N} (0: none).
void handlerSetQuota(const App& app, ResponseWriter& w, Request& r);
// POST /admin/gc {"dry_run": bool}: one collection, answered with its
// summary (409 while this server runs one).
void handlerCollect(const App& app, ResponseWriter& w, Request& r);
// POST /admin/usage/recount {"repo"?: "owner/name", "type"?: "model"|"dataset"}:
// usage recomputed from the bucket (every repository without "repo").
void handlerRecountUsage(const App& app, ResponseWriter& w, Request& r);
// Every owner's usage, for /metrics (cached for a minute).
base::Result<std::vector<commits::OwnerUsage>> allUsage(const App& app);
// The process's metrics in the Prometheus text format.
void handlerMetrics(const App& app, ResponseWriter& w, Request& r);

}  // namespace tessary

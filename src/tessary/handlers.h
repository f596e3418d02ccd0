// Every handler of the route table and the authentication middleware. A
// handler is a free function over the application, the response writer and
// the request.
#pragma once

#include "tessary/app.h"
#include "web/http.h"

namespace tessary {

using web::Request;
using web::ResponseWriter;

// Authenticates by path (open, token and administrator modes) and calls next.
web::Handler authMW(const App& app, web::Handler next);

void handlerIndex(const App& app, ResponseWriter& w, Request& r);
void handlerResolve(const App& app, ResponseWriter& w, Request& r);
void handlerLfsBatch(const App& app, ResponseWriter& w, Request& r);
void handlerCreateRepo(const App& app, ResponseWriter& w, Request& r);
void handlerValidateYAML(const App& app, ResponseWriter& w, Request& r);
void handlerPreupload(const App& app, ResponseWriter& w, Request& r);
void handlerCommit(const App& app, ResponseWriter& w, Request& r);
void handlerCreateBranch(const App& app, ResponseWriter& w, Request& r);
void handlerRepoTree(const App& app, ResponseWriter& w, Request& r);
void handlerRepoPathsInfo(const App& app, ResponseWriter& w, Request& r);
void handlerDatasetRepoInfo(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteDatasetRepo(const App& app, ResponseWriter& w, Request& r);
void handlerModelRepoInfo(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteModelRepo(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteRepo(const App& app, ResponseWriter& w, Request& r);
void handlerMetadata(const App& app, ResponseWriter& w, Request& r);
void handlerLfsUpload(const App& app, ResponseWriter& w, Request& r);
void handlerModels(const App& app, ResponseWriter& w, Request& r);
void handlerDatasets(const App& app, ResponseWriter& w, Request& r);
void handlerCompleteMultipart(const App& app, ResponseWriter& w, Request& r);
void handlerDatasetInfo(const App& app, ResponseWriter& w, Request& r);
void handlerWhoAmI(const App& app, ResponseWriter& w, Request& r);
void handlerGetToken(const App& app, ResponseWriter& w, Request& r);
void handlerCreateToken(const App& app, ResponseWriter& w, Request& r);
void handlerUpdateToken(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteToken(const App& app, ResponseWriter& w, Request& r);
void handlerGetAllTokens(const App& app, ResponseWriter& w, Request& r);

}  // namespace tessary

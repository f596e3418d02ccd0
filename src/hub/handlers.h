// The handlers of the Hub API, one file per family: resolve (downloads),
// metadata and listings, tree and paths-info, uploads and commits,
// repositories and branches, deletion. Each is a free function over the
// application, the response writer and the request.
#pragma once

#include "hub/app.h"
#include "web/http.h"

namespace hub {

using web::Request;
using web::ResponseWriter;

// Downloads.
void handlerResolve(const App& app, ResponseWriter& w, Request& r);

// Metadata and listings.
void handlerMetadata(const App& app, ResponseWriter& w, Request& r);
void handlerModelRepoInfo(const App& app, ResponseWriter& w, Request& r);
void handlerDatasetRepoInfo(const App& app, ResponseWriter& w, Request& r);
void handlerDatasetInfo(const App& app, ResponseWriter& w, Request& r);
void handlerModels(const App& app, ResponseWriter& w, Request& r);
void handlerDatasets(const App& app, ResponseWriter& w, Request& r);

// Tree, paths-info and refs.
void handlerRepoTree(const App& app, ResponseWriter& w, Request& r);
void handlerRepoPathsInfo(const App& app, ResponseWriter& w, Request& r);
void handlerRepoRefs(const App& app, ResponseWriter& w, Request& r);
// Which files of a revision are in the bucket, and which this server is
// copying from the upstream hub.
void handlerRepoStored(const App& app, ResponseWriter& w, Request& r);

// Uploads and commits.
void handlerPreupload(const App& app, ResponseWriter& w, Request& r);
void handlerLfsBatch(const App& app, ResponseWriter& w, Request& r);
void handlerLfsUpload(const App& app, ResponseWriter& w, Request& r);
void handlerCompleteMultipart(const App& app, ResponseWriter& w, Request& r);
void handlerCommit(const App& app, ResponseWriter& w, Request& r);

// Repositories, branches and YAML validation.
void handlerCreateRepo(const App& app, ResponseWriter& w, Request& r);
void handlerCreateBranch(const App& app, ResponseWriter& w, Request& r);
void handlerValidateYAML(const App& app, ResponseWriter& w, Request& r);

// Deletion.
void handlerDeleteRepo(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteModelRepo(const App& app, ResponseWriter& w, Request& r);
void handlerDeleteDatasetRepo(const App& app, ResponseWriter& w, Request& r);

}  // namespace hub

// GET /ui/files/{models|datasets}/{repo_id}/resolve/{revision}/{path}: a
// file's bytes for the web page, from this server's own origin, so the page
// reads cards, text, images and header ranges without any CORS rule on the
// store. The answer is the resolve route's, taken inside the server (the
// same permission checks, the same revision and path rules, the same
// mirror copies), with the address it redirects to read here and passed on,
// Range included. Bounded: the page reads what it shows, and downloads go
// to the store's own address.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "reply/reply.h"
#include "tessary/handlers.h"

namespace tessary {

namespace {

// The most the page reads of one file at a time.
constexpr int64_t kPageFileLimit = 32LL << 20;
// The largest part the relay passes on (the batch's part size).
constexpr long long kMaxRelayedPart = 16LL << 20;

BASE_DEFINE_ERROR(errFileTooLarge, "the file is larger than the web page reads; download it instead",
                  base::Code::kTooLarge)
BASE_DEFINE_ERROR(errFileSource, "the file's bytes cannot be read", base::Code::kBadGateway)

// The resolve route's answer, kept here instead of sent: its status,
// headers and (small: error bodies, Xet bytes) body.
class CapturedAnswer final : public web::ResponseWriter {
 public:
  web::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Error write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (body_.size() + data.size() > static_cast<size_t>(kPageFileLimit)) {
      tooLarge_ = true;
      return errFileTooLarge();
    }
    body_.append(data);
    return {};
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  const web::Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  web::Headers headers_;
  int status_ = 0;
  std::string body_;
  bool tooLarge_ = false;
};

// Headers of every answer: the bytes are never taken for a page, a script
// or a style, even when opened on their own.
void setFileHeaders(web::Headers& h) {
  h.set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Disposition", "attachment");
  h.set("Cache-Control", "private, no-cache");
  h.set("Referrer-Policy", "no-referrer");
}

// "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" and nothing else
// (one range, digits only): what goes on to the store.
bool plainRange(std::string_view range) {
  if (!range.starts_with("bytes=")) return false;
  range.remove_prefix(6);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || range.size() > 41) return false;
  const std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
  if (first.empty() && last.empty()) return false;
  for (std::string_view part : {first, last})
    for (char c : part)
      if (c < '0' || c > '9') return false;
  return true;
}

void passHeaders(const web::Headers& from, web::Headers& to, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (std::string value = from.get(name); !value.empty()) to.set(std::string(name), value);
}

}  // namespace

void handlerUIFile(const App& app, ResponseWriter& w, Request& r) {
  setFileHeaders(w.header());
  if (!app.downloads) return reply::error(w, base::errNotFound());
  const std::string type = r.vars.at("type");
  const std::string id = r.vars.at("repo_id");
  const std::string range = r.header("Range");
  if (!range.empty() && !plainRange(range))
    return reply::error(w, base::Errorf("only one byte range is read", base::Code::kInvalidArgument));

  // The resolve route's request: the same caller, the path without the
  // page's prefix ("/ui/files/models" for a model, "/ui/files" for a
  // dataset, whose resolve path begins with "datasets/").
  const std::string_view strip = type == "datasets" ? "/ui/files" : "/ui/files/models";
  std::string_view rawPath = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  if (!rawPath.starts_with(strip)) return reply::error(w, base::errNotFound());
  Request inner = r;
  inner.method = "GET";
  inner.rawPath = std::string(rawPath.substr(strip.size()));
  inner.path = inner.rawPath;
  inner.route = "handlerResolve";
  inner.vars = {{"repo_id", type == "datasets" ? "datasets/" + id : id}};
  // A repository that moved: the same file under its new id, as the
  // repository routes answer (a 307 the page follows).
  if (app.repositories) {
    Request typed = inner;
    typed.rawPath = std::string(rawPath.substr(std::string_view("/ui/files").size()));
    CapturedAnswer moved;
    if (app.repositories->redirectMoved(moved, typed)) {
      w.header().set("Location", "/ui/files" + moved.headers().get("Location"));
      w.header().set("Content-Length", "0");
      return w.writeHeader(307);
    }
  }
  CapturedAnswer answer;
  // A caller without a token (anonymous reads) is answered as the resolve
  // route answers one: 401 for a repository it may not see.
  reply::AnonymousCaller anonymous(answer);
  const bool withoutToken = dynamic_cast<reply::AnonymousCaller*>(&w) != nullptr;
  app.downloads->resolve(withoutToken ? static_cast<web::ResponseWriter&>(anonymous) : answer, inner);

  const int status = answer.status();
  const std::string location = answer.headers().get("Location");
  passHeaders(answer.headers(), w.header(), {"X-Repo-Commit", "ETag", "X-Linked-Size", "X-Linked-Etag", "X-Xet-Hash"});
  if (answer.tooLarge()) return reply::error(w, errFileTooLarge());
  if (status < 300 || status >= 400 || location.empty()) {
    // An error, or bytes answered by the route itself (a Xet file read out
    // of its xorbs): passed on as they are.
    passHeaders(answer.headers(), w.header(),
                {"Content-Type", "Content-Range", "X-Error-Code", "X-Error-Message", "WWW-Authenticate"});
    if (status < 300) w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(answer.body().size()));
    w.writeHeader(status);
    if (r.method != "HEAD") (void)w.write(answer.body());
    return;
  }

  // The address the route redirects to: a presigned store address, or the
  // upstream hub's for a mirrored file not copied yet. Both were made by
  // this server, never taken from the request.
  const bool fromStore = !app.storeOrigin.empty() && location.starts_with(app.storeOrigin + "/");
  const std::shared_ptr<httpc::Transport>& transport = fromStore ? app.storeFiles : app.upstreamFiles;
  if (!transport) return reply::error(w, errFileSource());
  httpc::Request req;
  req.method = r.method == "HEAD" ? "HEAD" : "GET";
  req.url = location;
  if (!range.empty()) req.headers.set("Range", range);
  req.followRedirects = !fromStore;
  req.ctx = r.ctx;
  auto res = transport->roundTrip(std::move(req));
  if (!res) {
    TLOG("handlerUIFile: reading " + id + " failed: " + res.error().text());
    return reply::error(w, base::WrapV(errFileSource(), res.error()));
  }
  const int got = (*res)->status;
  if (got == 416) {
    passHeaders((*res)->headers, w.header(), {"Content-Range"});
    return reply::error(w, base::Errorf("the range is outside the file", base::Code::kRangeNotSatisfiable));
  }
  if (got != 200 && got != 206)
    return reply::error(w, base::WrapV(errFileSource(), base::Errorf("the source answered " + std::to_string(got))));
  const auto length = base::parseCount((*res)->headers.get("Content-Length"));
  if (!length) return reply::error(w, base::WrapV(errFileSource(), base::Errorf("no length")));
  if (*length > kPageFileLimit) return reply::error(w, errFileTooLarge());
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(*length));
  w.header().set("Accept-Ranges", "bytes");
  passHeaders((*res)->headers, w.header(), {"Content-Range"});
  w.writeHeader(got);
  if (r.method == "HEAD") return;
  char buf[64 * 1024];
  for (int64_t left = *length; left > 0;) {
    auto n = (*res)->body().read(buf, sizeof buf);
    if (!n || *n == 0) break;
    const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*n), left));
    if (w.write(std::string_view(buf, take))) break;
    left -= take;
  }
}

void handlerUIPart(const App& app, ResponseWriter& w, Request& r) {
  if (r.principal.role != "write") return reply::error(w, base::Errorf("uploads need a write token", base::Code::kPermissionDenied));
  const std::string url = r.header("X-Part-Url");
  // Only a part address of a multipart upload on the store: the store
  // checks its signature, so nothing is written that the batch did not
  // allow, and no other host is ever reached.
  if (app.storeOrigin.empty() || !url.starts_with(app.storeOrigin + "/") || url.find("uploadId=") == std::string::npos ||
      url.find("partNumber=") == std::string::npos || url.find_first_of(" \r\n") != std::string::npos)
    return reply::error(w, base::Errorf("X-Part-Url is no part address of the store", base::Code::kInvalidArgument));
  if (r.contentLength < 0) return reply::error(w, base::Errorf("a part needs its length", base::Code::kLengthRequired));
  if (r.contentLength > kMaxRelayedPart) return reply::error(w, base::Errorf("a part is at most 16 MiB", base::Code::kTooLarge));
  if (!app.storeFiles) return reply::error(w, errFileSource());
  httpc::Request req;
  req.method = "PUT";
  req.url = url;
  req.body = r.body;
  req.contentLength = r.contentLength;
  req.ctx = r.ctx;
  auto res = app.storeFiles->roundTrip(std::move(req));
  if (!res) return reply::error(w, base::WrapV(errFileSource(), res.error()));
  (void)base::readAll((*res)->body());
  if ((*res)->status != 200)
    return reply::error(w, base::WrapV(errFileSource(), base::Errorf("the store answered " + std::to_string((*res)->status))));
  w.header().set("ETag", (*res)->headers.get("ETag"));
  w.header().set("Content-Length", "0");
  w.writeHeader(200);
}

}  // namespace tessary

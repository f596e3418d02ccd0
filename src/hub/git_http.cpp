/*
 * Answers git's smart HTTP requests: one method advertises a repository's refs, and two run the
 * fetch and push services over a POST body. Each first goes through gitOpen, which parses the id,
 * checks the caller's rights and opens the repository, or answers the request itself and returns
 * null. The POST methods then wrap the body in a bounded reader and load the refs, all before the
 * 200 goes out, because later failures can no longer change the status. Protocol output passes
 * through GitOut, which needs a last flush.
 */
#include "hub/git_http.h"

#include <zlib.h>

#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "git/pktline.h"
#include "hub/common.h"
#include "reply/reply.h"

namespace hub {

namespace {

constexpr size_t kGitOutBuffer = 64 * 1024;

// Inflates on demand from a reader it does not own, so `inner` must outlive it. The limit counts
// inflated bytes, so a small body that expands enormously is still stopped.
class GunzipReader : public base::Reader {
 public:
  GunzipReader(base::Reader& inner, uint64_t limit) : inner_(inner), limit_(limit), in_(64 * 1024, '\0') {
    // Window bits 15 plus 16 make zlib accept only a gzip wrapper. A failure here surfaces at the
    // first read, and `live_` keeps the destructor from ending a stream that never started.
    if (inflateInit2(&z_, 15 + 16) == Z_OK) live_ = true;
  }
  ~GunzipReader() override {
    if (live_) inflateEnd(&z_);
  }
  base::Result<size_t> read(char* buf, size_t n) override {
    // A failure is final: repeated reads return the stored error and never resume a half-broken
    // stream.
    if (sticky_) return base::Fail(sticky_);
    if (!live_) return fail(base::Errorf("gzip: inflateInit failed"));
    if (ended_ || n == 0) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // zlib counts in uInt, so a larger size_t request is capped at 1 GiB rather than truncated by
    // the cast.
    z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt room = z_.avail_out;
    // Zero bytes would mean end of body to the caller, so the loop runs until something is
    // produced or the stream ends. The gzip header, for instance, consumes input without giving
    // output.
    while (z_.avail_out == room) {
      if (z_.avail_in == 0) {
        auto got = inner_.read(in_.data(), in_.size());
        if (!got) return fail(got.error());
        if (*got == 0) return fail(base::Invalid("gzip: the body ends inside the stream"));
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*got);
      }
      const int ret = inflate(&z_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible, and the next round refills the
      // input.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return fail(base::Invalid("gzip: corrupt data"));
    }
    const size_t got = room - z_.avail_out;
    out_ += got;
    // With a limit of 100, a total of exactly 100 passes; 90 bytes followed by 20 more make 110
    // and fail that read.
    if (out_ > limit_) return fail(base::Wrap(errRequestTooLarge(), base::Errorf("gzip: inflates past the bound")));
    return got;
  }

 private:
  base::Result<size_t> fail(base::Error err) {
    sticky_ = std::move(err);
    return base::Fail(sticky_);
  }
  base::Reader& inner_;
  uint64_t limit_;
  std::string in_;
  z_stream z_{};
  bool live_ = false;
  bool ended_ = false;
  uint64_t out_ = 0;
  base::Error sticky_;
};

// A body read up to a bound.
class BoundedReader : public base::Reader {
 public:
  BoundedReader(base::Reader& inner, uint64_t limit) : inner_(inner), limit_(limit) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    auto got = inner_.read(buf, n);
    if (!got) return got;
    // The total is never reset, so once it is past the limit later reads fail too.
    read_ += *got;
    if (read_ > limit_) return base::Fail(errRequestTooLarge());
    return got;
  }

 private:
  base::Reader& inner_;
  uint64_t limit_;
  uint64_t read_ = 0;
};

// The answer's bytes, written in pieces of up to 64 KiB.
class GitOut {
 public:
  explicit GitOut(web::ResponseWriter& w) : w_(w) {}
  base::Error write(std::string_view bytes) {
    // The bytes are appended whole before the size test, so a piece can pass the threshold: 65,000
    // held plus 1,000 new go out as 66,000.
    buf_.append(bytes);
    if (buf_.size() >= kGitOutBuffer) return flush();
    return {};
  }
  base::Error flush() {
    if (buf_.empty()) return {};
    auto err = w_.write(buf_);
    // Cleared even when the write failed, so a later flush does not send the same bytes again.
    buf_.clear();
    return err;
  }

 private:
  web::ResponseWriter& w_;
  std::string buf_;
};

void gitHeaders(web::ResponseWriter& w, std::string_view contentType) {
  w.header().set("Content-Type", std::string(contentType));
  w.header().set("Cache-Control", "no-cache, max-age=0, must-revalidate");
  w.header().set("Pragma", "no-cache");
  w.header().set("Expires", "Fri, 01 Jan 1980 00:00:00 GMT");
}

// An answer git shows as "remote error: <text>": an ERR packet in an
// answer of the type it expects.
void gitRemoteError(web::ResponseWriter& w, std::string_view contentType, const std::string& text) {
  gitHeaders(w, contentType);
  w.writeHeader(200);
  auto packet = git::pkt("ERR " + text + "\n");
  if (packet) (void)w.write(*packet);
}

enum class Service { kUpload, kReceive };

std::string_view serviceName(Service s) { return s == Service::kUpload ? "git-upload-pack" : "git-receive-pack"; }

// The request body, inflated when it comes gzip-compressed, and bounded.
struct GitBody {
  std::unique_ptr<base::Reader> gunzip;
  std::unique_ptr<base::Reader> bounded;
  // Points at whichever of the two readers was made. They live on the heap, so the pointer stays
  // valid when the struct is moved.
  base::Reader* reader = nullptr;
};

base::Result<GitBody> gitBody(web::Request& r, uint64_t limit) {
  GitBody body;
  const std::string encoding = base::toLower(base::trimSpace(r.header("Content-Encoding")));
  if (encoding == "gzip" || encoding == "x-gzip") {
    body.gunzip = gunzipReader(*r.body, limit);
    body.reader = body.gunzip.get();
  } else if (encoding.empty() || encoding == "identity") {
    body.bounded = std::make_unique<BoundedReader>(*r.body, limit);
    body.reader = body.bounded.get();
  } else {
    return base::Fail(base::Invalid("unsupported Content-Encoding " + base::quote(encoding)));
  }
  return body;
}

}  // namespace

std::unique_ptr<base::Reader> gunzipReader(base::Reader& inner, uint64_t limit) {
  return std::make_unique<GunzipReader>(inner, limit);
}

// "foo:version=2" counts as a request for v2; "version=1" does not and gets the v0 path.
bool wantsProtocolV2(const web::Request& r) {
  for (const auto& [name, value] : r.headers.entries()) {
    if (!base::equalsIgnoreCase(name, "Git-Protocol")) continue;
    for (const std::string& part : base::split(value, ':'))
      if (base::trimSpace(part) == "version=2") return true;
  }
  return false;
}

namespace {

// The repository of a git route that the caller may use for `service`;
// answered (and null) otherwise.
std::unique_ptr<commits::GitRepository> gitOpen(const GitHttp::Deps& d, web::ResponseWriter& w, web::Request& r,
                                                Service service, std::string_view contentType) {
  const bool write = service == Service::kReceive;
  auto repo = parseRepo(*d.repos, r.vars["repo_id"], write ? catalogue::IdUse::kWrite : catalogue::IdUse::kRead);
  if (!repo) {
    reply::error(w, repo.error());
    return nullptr;
  }
  // Rights are checked before the repository is opened, so a refused caller learns nothing from
  // how opening would have failed.
  if (auto err = allowed(*d.repos, r, *repo, write ? permissions::Right::kWrite : permissions::Right::kRead)) {
    reply::error(w, err);
    return nullptr;
  }
  auto opened = d.git->open(*repo);
  // Only kUnimplemented becomes an ERR packet under status 200, which lets git print its text;
  // other failures are ordinary error answers.
  if (!opened) {
    if (opened.error().code() == base::Code::kNotFound) reply::error(w, repoNotFound(*repo));
    else if (opened.error().code() == base::Code::kUnimplemented)
      gitRemoteError(w, contentType, opened.error().text());
    else
      reply::error(w, opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

}  // namespace

void GitHttp::infoRefs(web::ResponseWriter& w, web::Request& r) const {
  const std::string name = r.query("service");
  Service service;
  if (name == "git-upload-pack") service = Service::kUpload;
  else if (name == "git-receive-pack") service = Service::kReceive;
  else
    return reply::error(w, base::Invalid("only git's smart HTTP protocol is served: ask for "
                                         "info/refs?service=git-upload-pack or git-receive-pack"));
  // By now `name` is one of the two accepted literals, so no other query text reaches the header.
  const std::string contentType = "application/x-" + name + "-advertisement";
  auto repo = gitOpen(d_, w, r, service, contentType);
  if (!repo) return;
  auto refs = repo->refs();
  if (!refs) return reply::error(w, refs.error());
  std::string body;
  // A push advertisement keeps the older form even when the client asks for v2.
  if (service == Service::kUpload && wantsProtocolV2(r)) {
    // As git-http-backend: no service line before v2's capabilities.
    body = git::capabilityAdvertisementV2(d_.upload);
  } else {
    body = git::serviceHeader(serviceName(service));
    body += service == Service::kUpload ? git::uploadPackAdvertisementV0(*refs, d_.upload)
                                        : git::receivePackAdvertisement(*refs, d_.receive);
  }
  gitHeaders(w, contentType);
  w.writeHeader(200);
  (void)w.write(body);
}

void GitHttp::uploadPack(web::ResponseWriter& w, web::Request& r) const {
  const std::string_view contentType = "application/x-git-upload-pack-result";
  auto repo = gitOpen(d_, w, r, Service::kUpload, contentType);
  if (!repo) return;
  auto body = gitBody(r, d_.maxNegotiationBytes);
  if (!body) return reply::error(w, body.error());
  auto refs = repo->refs();
  if (!refs) return reply::error(w, refs.error());
  gitHeaders(w, contentType);
  w.writeHeader(200);
  GitOut out(w);
  const git::ByteSink sink = [&out](std::string_view b) { return out.write(b); };
  base::Error err = wantsProtocolV2(r) ? git::serveUploadPackV2(*repo, *refs, *body->reader, sink, d_.upload)
                                       : git::serveUploadPackV0(*repo, *refs, *body->reader, sink, d_.upload);
  // The 200 is already sent, so a failure is only logged, and whatever output was buffered is
  // still flushed.
  if (err) TLOG_DEBUG("git-upload-pack " + r.vars["repo_id"] + ": " + err.text());
  (void)out.flush();
}

void GitHttp::receivePack(web::ResponseWriter& w, web::Request& r) const {
  const std::string_view contentType = "application/x-git-receive-pack-result";
  auto repo = gitOpen(d_, w, r, Service::kReceive, contentType);
  if (!repo) return;
  // The bound is the sum of the pack limit, the drain limit and 16 MiB (16,777,216 bytes), counted
  // after inflation.
  auto body = gitBody(r, d_.receive.pack.maxPackBytes + d_.receive.maxDrainBytes + (uint64_t{16} << 20));
  if (!body) return reply::error(w, body.error());
  auto refs = repo->refs();
  if (!refs) return reply::error(w, refs.error());
  // The push is opened under the caller's account and name, and only once the body's encoding and
  // the refs have proved usable.
  auto sink = repo->push(commits::GitPusher{r.principal.account, r.principal.name});
  if (!sink) return reply::error(w, sink.error());
  gitHeaders(w, contentType);
  w.writeHeader(200);
  GitOut out(w);
  base::Error err = git::serveReceivePack(*repo, *refs, **sink, *body->reader,
                                          [&out](std::string_view b) { return out.write(b); }, d_.receive);
  if (err) TLOG("git-receive-pack " + r.vars["repo_id"] + ": " + err.text());
  (void)out.flush();
}

}  // namespace hub

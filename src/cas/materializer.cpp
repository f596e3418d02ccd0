#include "cas/materializer.h"

#include <chrono>
#include <cstdint>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "cas/reader.h"

namespace cas {

BASE_DEFINE_ERROR(errSha256Mismatch, "content does not match its sha256", base::Code::kInvalidArgument)

namespace {

// Files up to this size go as one streamed PUT (nothing held in memory);
// larger ones as a multipart upload (S3's single PUT limit).
constexpr uint64_t kMaxSinglePut = uint64_t{5} << 30;

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

Materializer::Materializer(std::shared_ptr<Store> store, std::shared_ptr<store::Bucket> bucket, size_t workers)
    : store_(std::move(store)),
      bucket_(std::move(bucket)),
      queue_(
          std::max<size_t>(workers, 1), SIZE_MAX, [this](Job& job) { run(job); },
          [](const char* what) { TLOG(std::string("xet: cannot start a worker: ") + what); }) {}

Materializer::~Materializer() { queue_.stop(); }

base::Error Materializer::materialize(const base::Context& ctx, const layout::RepoRef& repo,
                                      const FileRecord& file) {
  if (file.sha256.empty())
    return base::Errorf("file " + file.hash.hex() + " was registered without a sha256", base::Code::kInvalidArgument);
  const std::string key = store_->keys().content(repo, file.sha256);
  if (auto meta = bucket_->stat(ctx, key); meta && static_cast<uint64_t>(meta->size) == file.size) return {};
  else if (!meta && meta.error().code() != base::Code::kNotFound) return meta.error();

  const auto started = std::chrono::steady_clock::now();
  auto refute = [&] {
    // Refuted for good, so that no commit takes the claim again.
    if (auto err = store_->markMismatch(ctx, repo, file.sha256, file.hash))
      TLOG("xet: the claim of " + repo.str() + " " + file.sha256 + " not marked refuted: " + err.text());
    TLOG("xet: " + repo.str() + " file " + file.hash.hex() + " does not have the sha256 " + file.sha256 +
         " its shard claimed");
    return base::Wrap(errSha256Mismatch(), base::Errorf(file.sha256));
  };
  store::WriteOptions opts;
  opts.contentType = "application/octet-stream";
  if (file.size <= kMaxSinglePut) {
    opts.contentSha256 = file.sha256;
    opts.singleRequest = true;
  } else {
    // The store checks a hash only on one PUT, which takes 5 GiB at most:
    // larger files are read and hashed first, then written in parts (the
    // xorbs do not change, and every chunk is checked against its table
    // on both reads).
    auto reader = FileReader::open(ctx, *store_, bucket_, file);
    if (!reader) return reader.error();
    base::Sha256 digest;
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto got = (*reader)->read(buf.data(), buf.size());
      if (!got) return got.error();
      if (*got == 0) break;
      digest.update(std::string_view(buf.data(), *got));
    }
    if (base::hexEncode(digest.finish()) != base::toLower(file.sha256)) return refute();
  }
  auto reader = FileReader::open(ctx, *store_, bucket_, file);
  if (!reader) return reader.error();
  auto done = bucket_->put(ctx, key, **reader, static_cast<int64_t>(file.size), opts);
  if (!done) {
    if (!done.error().is(store::errContentHashMismatch())) return done.error();
    return refute();
  }
  // The store took the bytes under their sha256: the claim holds.
  if (auto err = store_->markVerified(ctx, repo, file.sha256, file)) return err;
  TLOG_DEBUG("xet: " + repo.str() + " " + file.sha256 + " (" + std::to_string(file.size) + " bytes) written whole in " +
             seconds(std::chrono::steady_clock::now() - started));
  return {};
}

bool Materializer::start(const layout::RepoRef& repo, const FileRecord& file) {
  std::lock_guard lock(mu_);
  const std::string key = store_->keys().content(repo, file.sha256);
  if (!claimed_.insert(key).second) return false;
  if (queue_.push(Job{repo, file}) == base::Pushed::kQueued) return true;
  claimed_.erase(key);
  return false;
}

bool Materializer::busy(const layout::RepoRef& repo, const std::string& sha256) const {
  std::lock_guard lock(mu_);
  return claimed_.contains(store_->keys().content(repo, sha256));
}

void Materializer::run(Job& job) {
  if (auto err = materialize(base::Context::SharedBackground(), job.repo, job.file))
    TLOG("xet: " + job.repo.str() + " " + job.file.sha256 + " not written whole: " + err.text());
  std::lock_guard lock(mu_);
  claimed_.erase(store_->keys().content(job.repo, job.file.sha256));
}

}  // namespace cas

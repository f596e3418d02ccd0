// Bucket region discovery and its cache.
#include <condition_variable>

#include "s3/core.h"
#include "s3/errors.h"
#include "s3/response.h"
#include "s3/signer.h"
#include "s3/xml.h"

namespace s3 {

// One location request in flight; later callers for the same bucket wait
// for its answer instead of sending their own.
struct ClientImpl::Flight {
  // Guards done and result. The flights_ map has its own lock, flightMu_, and the two are not held
  // together.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::string> result = std::string();
};

// Returns a copy, as the entry may change once the lock is released. "" means not cached.
std::string ClientImpl::cachedLocation(const std::string& bucket) const {
  std::shared_lock lk(cacheMu_);
  auto it = locationCache_.find(bucket);
  return it == locationCache_.end() ? std::string() : it->second;
}

void ClientImpl::setCachedLocation(const std::string& bucket, const std::string& region) {
  std::unique_lock lk(cacheMu_);
  locationCache_[bucket] = region;
}

// A region fixed on the client wins over the cache, and the cache over a request. The first caller
// to miss both becomes the leader and sends the request; the others share its result, errors
// included.
base::Result<std::string> ClientImpl::getBucketLocation(const base::Context& ctx, const std::string& bucket) {
  if (auto e = checkValidBucketName(bucket)) return base::Fail(e);
  if (!region_.empty()) return region_;
  if (auto cached = cachedLocation(bucket); !cached.empty()) return cached;

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lk(flightMu_);
    // Indexing inserts an empty pointer for a new bucket, which is how the first caller recognizes
    // itself as leader.
    auto& slot = flights_[bucket];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lk(flight->mu);
    // The predicate covers a waiter that gets here after the leader has finished: done is already
    // true and it does not block.
    flight->cv.wait(lk, [&] { return flight->done; });
    return flight->result;
  }

  auto result = fetchBucketLocation(ctx, bucket);
  // Stored before the flight is removed, so a caller arriving after the removal finds the region
  // in the cache. A failure is not stored, and a later call asks again.
  if (result) setCachedLocation(bucket, *result);
  {
    std::lock_guard lk(flightMu_);
    // Removes only the map's reference; leader and waiters hold their own shared_ptr to the
    // flight.
    flights_.erase(bucket);
  }
  {
    std::lock_guard lk(flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.notify_all();
  return result;
}

base::Result<std::string> ClientImpl::fetchBucketLocation(const base::Context& ctx, const std::string& bucket) {
  RequestMetadata meta;
  meta.bucketName = bucket;
  meta.queryValues["location"] = {""};
  meta.bucketLocation = "us-east-1";
  meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
  meta.locationRequest = true;
  auto ex = executeMethod(ctx, "GET", std::move(meta));
  if (!ex.err) {
    auto body = readBody(ex.resp->body(), 1 << 16);
    if (!body) return base::Fail(body.error());
    auto loc = xml::parseLocation(*body);
    if (!loc) return base::Fail(loc.error());
    // S3 reports its default region as an empty location and may use the old name "EU" for
    // eu-west-1, so both are mapped to names usable for signing.
    if (loc->empty()) return std::string("us-east-1");
    if (*loc == "EU") return std::string("eu-west-1");
    return *loc;
  }
  const ErrorResponse* er = asErrorResponse(ex.err);
  if (!er || !ex.resp) return base::Fail(ex.err);
  // These refusals can still name the region, which the error record takes from the body or the
  // x-amz-bucket-region header. The result counts as a success, so getBucketLocation caches it,
  // the us-east-1 fallback included.
  if (er->Code == "AccessDenied" || er->Code == "InvalidRegion" || er->Code == "AuthorizationHeaderMalformed")
    return er->Region.empty() ? std::string("us-east-1") : er->Region;
  if (er->Code == "NotImplemented") {
    std::string server = ex.resp->headers.get("Server");
    if (server == "cloudflare") return std::string("us-east-1");
    if (server == "AmazonSnowball") return std::string("snowball");
  }
  return base::Fail(ex.err);
}

}  // namespace s3

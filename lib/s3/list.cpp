// ListObjects: a pull-based lister over ListObjectsV2 or ListObjectVersions
// pages. A page is fetched only when the previous one is used up, so a
// consumer that stops reading causes no further requests.
#include <deque>
#include <utility>

#include "base/strings.h"
#include "s3/core.h"
#include "s3/errors.h"
#include "s3/response.h"
#include "s3/signer.h"
#include "s3/xml.h"

namespace s3 {

namespace {

// Listing pages of a few thousand keys stay well below this.
constexpr size_t kMaxPageBody = 64 << 20;

// Keys, prefixes and markers come url-encoded (encoding-type=url).
std::string decodeName(const std::string& s, bool encoded) {
  if (!encoded) return s;
  std::string out;
  // A name that does not decode is passed on as received instead of failing the page.
  if (!base::percentDecode(s, out, true)) return s;
  return out;
}

// next looks at queue_, then pending_, then finished_, and fetches only when none of them settles
// the answer. There is no lock, so calls on one lister must not overlap.
class Lister final : public ObjectLister {
 public:
  Lister(std::shared_ptr<ClientImpl> client, base::Context ctx, std::string bucket, ListObjectsOptions opts)
      : client_(std::move(client)), ctx_(std::move(ctx)), bucket_(std::move(bucket)), opts_(std::move(opts)) {}

  std::optional<ObjectInfo> next() override {
    // A loop, because a page may hold no records and still be truncated; the next page is then
    // fetched at once.
    while (queue_.empty()) {
      if (pending_) {
        // The page's records went out first; now the failure, then the end.
        ObjectInfo failed;
        // The exchange clears pending_, so the error is handed out once and the following call
        // reaches finished_ and ends the listing.
        failed.Err = std::exchange(pending_, base::Error());
        return failed;
      }
      if (finished_) return std::nullopt;
      if (auto e = fetch()) {
        // Stops further fetches after a failure. Records that fetch queued before it failed are
        // still delivered first.
        finished_ = true;
        pending_ = e;
      }
    }
    ObjectInfo o = std::move(queue_.front());
    queue_.pop_front();
    return o;
  }

 private:
  base::Error fetch() {
    if (auto e = ctx_.err()) return e;
    // ListObjects has no way to return an error, so a bad bucket name appears as the Err of the
    // first record.
    if (auto e = checkValidBucketName(bucket_)) return e;

    RequestMetadata meta;
    meta.bucketName = bucket_;
    meta.contentSHA256Hex = std::string(sigv4::kEmptySHA256);
    auto& q = meta.queryValues;
    q["encoding-type"] = {"url"};
    q["prefix"] = {opts_.Prefix};
    // With "/" the keys "a/1" and "a/2" come back as the single common prefix "a/"; an empty
    // delimiter lists each key.
    q["delimiter"] = {opts_.Recursive ? "" : "/"};
    if (opts_.MaxKeys > 0) q["max-keys"] = {std::to_string(opts_.MaxKeys)};
    if (opts_.WithVersions) {
      q["versions"] = {""};
      // Both markers are empty only before the first page, since a truncated page without either
      // is rejected below.
      if (!keyMarker_.empty() || !versionIdMarker_.empty()) {
        q["key-marker"] = {keyMarker_};
        q["version-id-marker"] = {versionIdMarker_};
      }
    } else {
      q["list-type"] = {"2"};
      q["fetch-owner"] = {"true"};
      if (!continuationToken_.empty()) q["continuation-token"] = {continuationToken_};
      if (!opts_.StartAfter.empty()) q["start-after"] = {opts_.StartAfter};
    }

    auto ex = client_->executeMethod(ctx_, "GET", std::move(meta));
    if (ex.err) return ex.err;
    auto body = readBody(ex.resp->body(), kMaxPageBody);
    if (!body) return body.error();
    auto page = opts_.WithVersions ? xml::parseListVersions(*body) : xml::parseListObjectsV2(*body);
    if (!page) return page.error();

    bool encoded = page->encodingType == "url";
    for (auto& o : page->objects) {
      o.Key = decodeName(o.Key, encoded);
      queue_.push_back(std::move(o));
    }
    // Prefixes become records with only Key set. They follow the page's objects, so the records of
    // a page are not in one merged key order.
    for (const auto& p : page->commonPrefixes) {
      ObjectInfo o;
      o.Key = decodeName(p, encoded);
      queue_.push_back(std::move(o));
    }

    if (!page->isTruncated) {
      // Set while this page's records are still queued; next drains the queue before it looks at
      // the flag.
      finished_ = true;
      return {};
    }
    if (opts_.WithVersions) {
      // Decoded because the query is encoded again when the URL is built: "a%20b" sent back as
      // received would become "a%2520b".
      keyMarker_ = decodeName(page->nextKeyMarker, encoded);
      versionIdMarker_ = page->nextVersionIdMarker;
      // Without a marker the next fetch would ask for the first page again, and the listing would
      // never end. The token check below guards against the same loop.
      if (keyMarker_.empty() && versionIdMarker_.empty())
        return base::Errorf("listObjectVersions is truncated without a key marker, " + client_->EndpointURL() +
                            " S3 server is buggy");
    } else {
      if (page->nextContinuationToken.empty())
        return base::Errorf("listObjectsV2 is truncated without continuationToken, " + client_->EndpointURL() +
                            " S3 server is buggy");
      // The token is sent back exactly as received, without decoding.
      continuationToken_ = page->nextContinuationToken;
    }
    return {};
  }

  std::shared_ptr<ClientImpl> client_;
  base::Context ctx_;
  std::string bucket_;
  ListObjectsOptions opts_;
  std::deque<ObjectInfo> queue_;
  bool finished_ = false;
  base::Error pending_;  // delivered after the records already queued
  std::string continuationToken_;
  std::string keyMarker_, versionIdMarker_;
};

}  // namespace

// Sends no request; the first call of next does. The lister keeps its own copy of the options and
// shares ownership of the client.
std::unique_ptr<ObjectLister> ClientImpl::ListObjects(const base::Context& ctx, const std::string& bucket,
                                                      const ListObjectsOptions& opts) {
  return std::make_unique<Lister>(shared_from_this(), ctx, bucket, opts);
}

}  // namespace s3

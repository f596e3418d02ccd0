/*
 * Turns an endpoint string into scheme, host and port, reads AWS regions out of host names, builds
 * request URLs and checks bucket and object names. parseEndpoint splits the text first and only
 * then passes the host through the IP and domain checks; the Endpoint it returns can render itself
 * with or without a default port. The functions share no mutable state and report rejected input
 * through their return values. URLs put the bucket in the path, which is why AWS hosts that begin
 * with a bucket name are turned down.
 */
#include "s3/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "s3/encode.h"
#include "s3/errors.h"

namespace s3 {

namespace {

// inet_pton needs a terminated string, which a view does not promise, hence the copy. It accepts
// only the full dotted form, so "10.1" is no address here.
bool ipv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool ipv6(std::string_view s) {
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// False for empty text, so a caller need not test for that separately.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isValidIP(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return ipv6(host.substr(1, host.size() - 2));
  return ipv4(host) || ipv6(host);
}

// Applies the DNS length limits, 255 for the name and 63 for a label, and also allows "_", so a
// host such as "store_1" passes. Empty labels fail, which rules out "a..b".
bool isValidDomain(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-') return false;
  for (const auto& label : base::split(host, '.')) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
  }
  return true;
}

// Leaves out the port when the scheme implies it: https with 443 gives the bare host, https with
// 80 keeps ":80". newRequest uses the result both as the signed host and in the URL.
std::string Endpoint::authority() const {
  bool defaultPort = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  return defaultPort ? host : host + ":" + port;
}

// Unlike authority, this keeps a port that was given explicitly, even a default one.
std::string Endpoint::url() const { return scheme + "://" + (port.empty() ? host : host + ":" + port); }

base::Result<Endpoint> parseEndpoint(std::string_view endpoint, bool secure) {
  if (endpoint.empty()) return base::Fail(errInvalidArgument("Endpoint url cannot be empty."));
  Endpoint ep;
  ep.scheme = secure ? "https" : "http";

  // Everything after the authority is a path (or a query), which an
  // endpoint must not have.
  auto end = endpoint.find_first_of("/?#");
  std::string_view authority = endpoint.substr(0, end);
  // A single trailing slash is tolerated, so "host:9000/" is accepted like "host:9000".
  if (end != std::string_view::npos && endpoint.substr(end) != "/")
    return base::Fail(errInvalidArgument("Endpoint url cannot have fully qualified paths."));

  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return base::Fail(errInvalidArgument("Endpoint: " + std::string(authority) +
                                           " does not follow ip address or domain name standards."));
    // The brackets stay part of the host, so that a port can be appended later without ambiguity:
    // "[::1]:9000" splits into "[::1]" and "9000".
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return base::Fail(errInvalidArgument("Endpoint: " + std::string(authority) +
                                             " does not follow ip address or domain name standards."));
      port = rest.substr(1);
    }
  } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
    // An IPv6 address needs its brackets.
    return base::Fail(errInvalidArgument("Endpoint: " + std::string(authority) +
                                         " does not follow ip address or domain name standards."));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // The second test catches "host:", where the port is empty although a colon was written; without
  // it this would pass as having no port.
  if (!port.empty() || authority.ends_with(":")) {
    int value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars would take "-1", so allDigits rules out signs. ec reports numbers too large for
    // an int, and the range test excludes 0 and anything above 65535.
    if (!allDigits(port) || ec != std::errc() || p != port.data() + port.size() || value < 1 || value > 65535)
      return base::Fail(errInvalidArgument("Endpoint url has an invalid port: " + std::string(authority)));
  }
  // Reached with input such as ":9000" or "/", where nothing is left for the host.
  if (host.empty()) return base::Fail(errInvalidArgument("Endpoint url cannot be empty."));
  if (!isValidIP(host) && !isValidDomain(host))
    return base::Fail(errInvalidArgument("Endpoint: " + std::string(host) +
                                         " does not follow ip address or domain name standards."));
  // Amazon and Google hosts must be their service hosts.
  std::string lower = base::toLower(host);
  // "s3.eu-west-1.amazonaws.com" passes, but "data.s3.amazonaws.com" does not.
  if ((lower.ends_with(".amazonaws.com") || lower.ends_with(".amazonaws.com.cn")) && !lower.starts_with("s3"))
    return base::Fail(errInvalidArgument("Amazon S3 endpoint should be 's3.amazonaws.com'."));
  if (lower.ends_with("googleapis.com") && lower != "storage.googleapis.com")
    return base::Fail(errInvalidArgument("Google Cloud Storage endpoint should be 'storage.googleapis.com'."));

  // The host keeps the caller's spelling; the lower-case copy served only the comparisons.
  ep.host = std::string(host);
  ep.port = std::string(port);
  return ep;
}

// Returns an empty string whenever the host names no region, and callers take that as unknown.
// "s3.amazonaws.com" is such a case: only "s3" remains once the suffix is gone, and it matches
// neither prefix below.
std::string regionFromHost(std::string_view host) {
  // s3.REGION.amazonaws.com, s3-REGION.amazonaws.com, s3.dualstack.REGION.amazonaws.com
  std::string h = base::toLower(host);
  std::string_view suffix;
  if (h.ends_with(".amazonaws.com")) suffix = ".amazonaws.com";
  else if (h.ends_with(".amazonaws.com.cn")) suffix = ".amazonaws.com.cn";
  else return {};
  std::string_view rest = std::string_view(h).substr(0, h.size() - suffix.size());
  // The longer prefix must be tried first. "s3." alone would leave "dualstack.eu-west-1", which
  // the dot check below rejects.
  if (rest.starts_with("s3.dualstack.")) rest.remove_prefix(13);
  else if (rest.starts_with("s3.") || rest.starts_with("s3-")) rest.remove_prefix(3);
  else return {};
  // A remaining dot means there is more than a region in front of the suffix, and "external-1" is
  // part of an endpoint name, not a region.
  if (rest.empty() || rest.find('.') != std::string_view::npos || rest == "external-1") return {};
  // rest points into the local string h, so it has to be copied out.
  return std::string(rest);
}

// Without a bucket the object name is ignored and the URL ends at the root slash. With a bucket
// and no object it ends in "/bucket/".
std::string makeTargetURL(const Endpoint& ep, const std::string& bucket, const std::string& object,
                          const QueryValues& query) {
  std::string url = ep.scheme + "://" + ep.authority() + "/";
  if (!bucket.empty()) {
    url += bucket;
    url += '/';
    url += EncodePath(object);
  }
  if (auto q = QueryEncode(query); !q.empty()) {
    url += '?';
    url += q;
  }
  return url;
}

// An empty error means the name is valid, so callers can write "if (auto e = ...)". Upper-case
// letters, "_" and ":" are accepted inside a name, which is looser than the current S3 naming
// rules.
base::Error checkValidBucketName(std::string_view bucket) {
  if (bucket.empty()) return errInvalidBucketName("Bucket name cannot be empty");
  if (bucket.size() < 3) return errInvalidBucketName("Bucket name cannot be shorter than 3 characters");
  if (bucket.size() > 63) return errInvalidBucketName("Bucket name cannot be longer than 63 characters");
  if (ipv4(bucket)) return errInvalidBucketName("Bucket name cannot be an ip address");
  if (bucket.find("..") != std::string_view::npos || bucket.find(".-") != std::string_view::npos ||
      bucket.find("-.") != std::string_view::npos)
    return errInvalidBucketName("Bucket name contains invalid characters");
  // Plain ASCII ranges, unlike isalnum, do not depend on the locale and are well defined for
  // negative char values.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The length check above guarantees that front and back exist.
  if (!alnum(bucket.front()) || !alnum(bucket.back()))
    return errInvalidBucketName("Bucket name contains invalid characters");
  for (char c : bucket)
    if (!alnum(c) && c != '.' && c != '-' && c != '_' && c != ':')
      return errInvalidBucketName("Bucket name contains invalid characters");
  return {};
}

// Spaces, slashes and other special characters are fine, since EncodePath deals with them when the
// URL is built. No length limit is applied here.
base::Error checkValidObjectName(std::string_view object) {
  if (object.empty()) return errInvalidArgument("Object name cannot be empty");
  if (!base::isValidUtf8(object)) return errInvalidArgument("Object name with non UTF-8 strings are not supported");
  return {};
}

}  // namespace s3

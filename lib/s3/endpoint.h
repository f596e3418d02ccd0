// The store's endpoint: parsing and validation at construction, the target
// URL of every request, and the checks of bucket and object names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "s3/types.h"

namespace s3 {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // name or address; an IPv6 address keeps its brackets
  std::string port;    // "" when none was given
  bool secure() const { return scheme == "https"; }
  // host[:port] as it goes into URLs and the Host header: a port equal to the
  // scheme's default is dropped.
  std::string authority() const;
  // scheme://host[:port] as given.
  std::string url() const;
};

// "https" when secure else "http", then "://" and the endpoint text. Errors
// are ErrorResponse records with Code "InvalidArgument".
base::Result<Endpoint> parseEndpoint(std::string_view endpoint, bool secure);

// The region an Amazon endpoint host names, else "".
std::string regionFromHost(std::string_view host);

// Path-style URL: scheme://authority/bucket/EncodePath(object)[?QueryEncode(query)].
// Every endpoint is addressed path-style (the store is a generic S3 endpoint).
std::string makeTargetURL(const Endpoint& ep, const std::string& bucket, const std::string& object,
                          const QueryValues& query);

// S3 bucket naming rules; errors carry Code "InvalidBucketName".
base::Error checkValidBucketName(std::string_view bucket);
// Non-empty, valid UTF-8; errors carry Code "InvalidArgument".
base::Error checkValidObjectName(std::string_view object);

// Host validation helpers.
bool isValidIP(std::string_view host);
bool isValidDomain(std::string_view host);

}  // namespace s3

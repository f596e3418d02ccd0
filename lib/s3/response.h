// Response wrappers of the request core.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "httpc/client.h"

namespace s3 {

// A body held in memory (an error answer, a small XML result).
class BufferedBody : public base::ReadCloser {
 public:
  explicit BufferedBody(std::string data) : reader_(std::move(data)) {}
  base::Result<size_t> read(char* buf, size_t n) override { return reader_.read(buf, n); }
  void close() override {}

 private:
  base::StringReader reader_;
};

// A response whose body was read whole; the status and headers are kept.
class BufferedResponse : public httpc::Response {
 public:
  BufferedResponse(const httpc::Response& from, std::string body) : body_(std::move(body)) {
    status = from.status;
    statusText = from.statusText;
    proto = from.proto;
    effectiveUrl = from.effectiveUrl;
    headers = from.headers;
  }
  base::ReadCloser& body() override { return body_; }

 private:
  BufferedBody body_;
};

// Error documents are small; a larger one is cut at this size.
inline constexpr size_t kMaxErrorBody = 1 << 20;
// XML results (a listing page, a completed upload) are cut at this size.
inline constexpr size_t kMaxResultBody = 16 << 20;

// Reads at most limit bytes of a body (error documents and XML results are
// small; a larger body is cut).
base::Result<std::string> readBody(base::Reader& r, size_t limit);

// The error of an answer whose status the operation does not accept: the
// store's error document when it sent one.
base::Error unexpectedAnswer(httpc::Response& resp, const std::string& bucket, const std::string& key);

}  // namespace s3

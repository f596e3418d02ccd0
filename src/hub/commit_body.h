// The body of a commit as the Hub's clients send it: one JSON object per
// line, {"key": ..., "value": {...}}, read as a stream so that only one line
// is held at a time. Lines:
//   header         {"summary", "description", "parentCommit"}
//   file           {"path", "content", "encoding": "base64"}   content inline
//   lfsFile        {"path", "algo": "sha256", "oid", "size"}    content uploaded before
//                  (without "size": a copy of content the repository holds)
//   deletedFile    {"path"}
//   deletedFolder  {"path"}
// Any other key is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace hub {

struct CommitLine {
  enum class Kind { kHeader, kFile, kLfsFile, kDeletedFile, kDeletedFolder };
  Kind kind = Kind::kHeader;
  // kHeader.
  std::string summary;
  std::string description;
  std::string parentCommit;
  // The others: the normalised, checked path.
  std::string path;
  // kFile: the decoded content.
  std::string content;
  // kLfsFile: the content's sha256 (lower case) and size (-1 when the line
  // names none: the size of the content held).
  std::string oid;
  int64_t size = 0;
};

struct CommitBodyLimits {
  // One line: an inline file of up to 10 MiB (the Hub's bound for regular
  // files) in base64 with its JSON around it.
  size_t maxLine = 14 << 20;
  // The whole body.
  int64_t maxBody = int64_t{64} << 20;
  // Lines other than the header.
  size_t maxOperations = 25000;
};

// Reads the lines of a commit body one at a time. Errors: kTooLarge for a
// line, body or operation count beyond the limits; kInvalidArgument for a
// line that is not one of the forms above (the text says which line and
// why); the body's own read error (kInvalidArgument: the body could not be
// read whole).
class CommitBodyReader {
 public:
  explicit CommitBodyReader(base::Reader& body, CommitBodyLimits limits = {});

  // The next line; nullopt at the end of the body.
  base::Result<std::optional<CommitLine>> next();

 private:
  base::Result<std::optional<std::string>> nextText();

  base::Reader& body_;
  CommitBodyLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
  int64_t total_ = 0;
  size_t lineNumber_ = 0;
  size_t operations_ = 0;
};

}  // namespace hub

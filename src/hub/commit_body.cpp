/*
 * Turns the byte stream of a commit body into checked CommitLine values, handed out one per call
 * of next(). nextText() cuts the text of a line out of a buffer refilled from the body; next()
 * parses it as JSON, picks the kind from "key" and checks the members that kind needs. Buffer,
 * position and counters stay in the reader between calls, so the limits on body size and
 * operations hold for the whole body. Lines are judged singly: their order and repeated paths pass
 * through to the caller.
 */
#include "hub/commit_body.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "commits/model.h"
#include "commits/paths.h"
#include "entities/json.h"
#include "hub/common.h"

namespace hub {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

base::Error lineError(size_t line, const std::string& why) {
  return base::Errorf("commit line " + std::to_string(line) + ": " + why, base::Code::kInvalidArgument);
}

// A string member of a line's value; absent is "".
base::Result<std::string> stringOf(const nlohmann::json& value, const char* key, size_t line) {
  auto it = value.find(key);
  // Null counts as absent, so a client may send either for an optional member.
  if (it == value.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(lineError(line, std::string("\"") + key + "\" is not a string"));
  return it->get<std::string>();
}

// A string member the line cannot do without: absent or null is refused,
// so that a line missing it never stands for an empty value (a file line
// without "content" would otherwise empty the file).
base::Result<std::string> requiredStringOf(const nlohmann::json& value, const char* key, size_t line) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return base::Fail(lineError(line, std::string("missing \"") + key + "\""));
  // The type check is left to stringOf. An empty string passes: a file line with "content": ""
  // makes an empty file.
  return stringOf(value, key, line);
}

}  // namespace

// Keeps a reference to the body, which must outlive the reader.
CommitBodyReader::CommitBodyReader(base::Reader& body, CommitBodyLimits limits) : body_(body), limits_(limits) {}

base::Result<std::optional<std::string>> CommitBodyReader::nextText() {
  for (;;) {
    // A complete line in the buffer (what was searched before is not again).
    const size_t from = std::max(pos_, scanned_);
    if (const char* nl = static_cast<const char*>(std::memchr(buf_.data() + from, '\n', buf_.size() - from))) {
      const size_t end = static_cast<size_t>(nl - buf_.data());
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = end + 1;
      scanned_ = pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Tested before reading on, so the unread part cannot grow past maxLine plus one kReadChunk:
    // 14 MiB and 64 KiB with the default limits.
    if (buf_.size() - pos_ > limits_.maxLine)
      return base::Fail(base::Errorf("commit line longer than " + std::to_string(limits_.maxLine) + " bytes",
                                     base::Code::kTooLarge));
    if (eof_) {
      // A body that ends in a line feed leaves nothing unread here and so yields no extra empty
      // line; otherwise the rest is the last line.
      if (pos_ == buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Keeps only the unread part, then reads more.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t had = buf_.size();
    // The kept bytes were just searched. Without this mark a 14 MiB line would be searched from
    // its start again after each of some 224 reads.
    scanned_ = had;
    buf_.resize(had + kReadChunk);
    auto n = body_.read(buf_.data() + had, kReadChunk);
    if (!n) {
      buf_.resize(had);
      return base::Fail(bodyReadError("cannot read the commit body", n.error()));
    }
    // A read may bring less than was asked for; the unfilled tail must go, or its zero bytes would
    // be taken for body text.
    buf_.resize(had + *n);
    total_ += static_cast<int64_t>(*n);
    // Counts raw bytes, line feeds and blank lines included; a body of exactly maxBody bytes
    // passes.
    if (total_ > limits_.maxBody) return base::Fail(errRequestTooLarge());
    if (*n == 0) eof_ = true;
  }
}

base::Result<std::optional<CommitLine>> CommitBodyReader::next() {
  for (;;) {
    auto text = nextText();
    if (!text) return base::Fail(text.error());
    if (!*text) return std::optional<CommitLine>();
    // Counted before blank lines are skipped, so the number in an error is the line's place in the
    // body, starting at 1.
    ++lineNumber_;
    if (base::trimSpace(**text).empty()) continue;
    // Bounded in depth while parsing; the value is read in place, never
    // copied.
    auto doc = entities::unmarshal(**text);
    if (!doc) {
      if (doc.error().is(entities::errTooDeep())) return base::Fail(lineError(lineNumber_, doc.error().text()));
      return base::Fail(lineError(lineNumber_, "not a JSON object"));
    }
    if (!doc->is_object()) return base::Fail(lineError(lineNumber_, "not a JSON object"));
    auto key = requiredStringOf(*doc, "key", lineNumber_);
    if (!key) return base::Fail(key.error());
    auto valueIt = doc->find("value");
    if (valueIt == doc->end() || valueIt->is_null()) return base::Fail(lineError(lineNumber_, "missing \"value\""));
    const nlohmann::json& value = *valueIt;
    if (!value.is_object()) return base::Fail(lineError(lineNumber_, "\"value\" is not an object"));

    CommitLine line;
    if (*key == "header") {
      line.kind = CommitLine::Kind::kHeader;
      auto summary = requiredStringOf(value, "summary", lineNumber_);
      auto description = stringOf(value, "description", lineNumber_);
      auto parent = stringOf(value, "parentCommit", lineNumber_);
      // The three results are checked before a value is moved out of them, as a failed one holds
      // no string.
      for (auto* r : {&summary, &description, &parent})
        if (!*r) return base::Fail(r->error());
      line.summary = std::move(*summary);
      line.description = std::move(*description);
      line.parentCommit = std::move(*parent);
      // Returns ahead of the operation count, so a header does not use up maxOperations.
      return std::optional<CommitLine>(std::move(line));
    }
    if (*key == "file") line.kind = CommitLine::Kind::kFile;
    else if (*key == "lfsFile") line.kind = CommitLine::Kind::kLfsFile;
    else if (*key == "deletedFile") line.kind = CommitLine::Kind::kDeletedFile;
    else if (*key == "deletedFolder") line.kind = CommitLine::Kind::kDeletedFolder;
    else return base::Fail(lineError(lineNumber_, "unknown key " + base::quote(*key)));
    // Incremented first: with a limit of 25000 the 25000th operation passes and the next is
    // refused.
    if (++operations_ > limits_.maxOperations)
      return base::Fail(base::Errorf("a commit may carry at most " + std::to_string(limits_.maxOperations) +
                                         " operations",
                                     base::Code::kTooLarge));

    auto path = requiredStringOf(value, "path", lineNumber_);
    if (!path) return base::Fail(path.error());
    line.path = commits::normalizeCommitPath(*path);
    // A folder may be named with slashes at its end, "data/" for "data". The test for an empty
    // path comes after this, so a path of slashes alone is refused too.
    if (line.kind == CommitLine::Kind::kDeletedFolder)
      while (!line.path.empty() && line.path.back() == '/') line.path.pop_back();
    if (line.path.empty()) return base::Fail(lineError(lineNumber_, "missing path"));
    const bool adds = line.kind == CommitLine::Kind::kFile || line.kind == CommitLine::Kind::kLfsFile;
    if (auto err = adds ? commits::checkFilePath(line.path) : commits::checkCommitPath(line.path))
      return base::Fail(lineError(lineNumber_, err.text()));

    if (line.kind == CommitLine::Kind::kFile) {
      auto content = requiredStringOf(value, "content", lineNumber_);
      auto encoding = stringOf(value, "encoding", lineNumber_);
      if (!content) return base::Fail(content.error());
      if (!encoding) return base::Fail(encoding.error());
      // Without an encoding the content is taken as base64; "utf-8" text is kept as it stands.
      if (encoding->empty() || base::equalsIgnoreCase(*encoding, "base64")) {
        if (!base::base64Decode(*content, line.content))
          return base::Fail(lineError(lineNumber_, "content is not base64"));
      } else if (base::equalsIgnoreCase(*encoding, "utf-8") || base::equalsIgnoreCase(*encoding, "utf8")) {
        line.content = std::move(*content);
      } else {
        return base::Fail(lineError(lineNumber_, "unknown encoding " + base::quote(*encoding)));
      }
    } else if (line.kind == CommitLine::Kind::kLfsFile) {
      auto oid = requiredStringOf(value, "oid", lineNumber_);
      if (!oid) return base::Fail(oid.error());
      auto algo = stringOf(value, "algo", lineNumber_);
      if (!algo) return base::Fail(algo.error());
      if (!algo->empty() && *algo != "sha256" && *algo != "sha_256")
        return base::Fail(lineError(lineNumber_, "unknown algo " + base::quote(*algo)));
      // Lowered before the check, so an oid sent in upper case is accepted and handed on in one
      // form.
      line.oid = base::toLower(*oid);
      if (!commits::isSha256(line.oid)) return base::Fail(lineError(lineNumber_, "oid is not a sha256"));
      // A copy of a file the repository holds names no size (`hf cp`): -1,
      // the held content's.
      auto size = value.find("size");
      // A client cannot send -1 itself, so that value stands for a line without a size. An
      // unsigned number of 2^63 or more turns negative as int64_t and is refused as well; a
      // fraction is not an integer.
      if (size == value.end() || size->is_null()) line.size = -1;
      else if (!size->is_number_integer() || size->get<int64_t>() < 0)
        return base::Fail(lineError(lineNumber_, "invalid size"));
      else line.size = size->get<int64_t>();
    }
    return std::optional<CommitLine>(std::move(line));
  }
}

}  // namespace hub

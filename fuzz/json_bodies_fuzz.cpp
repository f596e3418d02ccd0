// The JSON the server reads from clients and from the bucket: commit
// bodies, Git LFS batch requests, repository descriptions and records,
// commits and their file lists, the member replacement in upstream
// descriptions, commit paths; and the token list's YAML. Small inputs are
// also amplified into deep or wide commit lines (a fragment repeated up to
// 384 KiB, with its closing brackets), which random bytes alone seldom
// reach: whatever parses must be safe to copy and write out again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"

#include "entities/json.h"
#include "entities/lfs_batch.h"
#include "entities/resource_info.h"
#include "entities/tokens_codec.h"
#include "entities/upload_info.h"
#include "catalogue/records.h"
#include "commits/model.h"
#include "commits/paths.h"
#include "hub/commit_body.h"

namespace {

// Room for 60,000 nested objects of a one-letter key (a line that once
// overflowed a connection thread's stack).
constexpr size_t kMaxAmplified = 384 << 10;

// Reads every line of a commit body, refused or not.
void readLines(const std::string& body, hub::CommitBodyLimits limits) {
  base::StringReader reader{body};
  hub::CommitBodyReader lines(reader, limits);
  for (int i = 0; i < 1000; ++i) {
    auto line = lines.next();
    if (!line || !*line) break;
  }
}

// The input as a repeat count (its first two bytes) and a fragment (the
// rest), repeated within kMaxAmplified bytes and followed by the closing brackets of
// its opening ones, in the places of a commit line where a value may nest:
// the header's value, a member beside a file's content, the whole line.
void amplified(std::string_view text) {
  if (text.size() < 3) return;
  const std::string_view fragment = text.substr(2);
  const size_t wanted = static_cast<unsigned char>(text[0]) | (static_cast<unsigned char>(text[1]) << 8);
  const size_t times = std::min(wanted, kMaxAmplified / fragment.size());
  std::string closers;
  for (auto it = fragment.rbegin(); it != fragment.rend(); ++it)
    if (*it == '[' || *it == '{') closers.push_back(*it == '[' ? ']' : '}');
  std::string deep;
  deep.reserve(times * (fragment.size() + closers.size()) + 1);
  for (size_t i = 0; i < times; ++i) deep += fragment;
  deep += "1";
  for (size_t i = 0; i < times; ++i) deep += closers;

  const std::string header = R"({"key":"header","value":{"summary":"s"}})";
  for (const std::string& body :
       {R"({"key":"header","value":)" + deep + "}", header + "\n" + R"({"key":"file","value":{"path":"a","content":"","x":)" +
                                                      deep + "}}",
        header + "\n" + deep}) {
    readLines(body, {size_t{4} << 20, int64_t{8} << 20, 64});
    if (auto doc = entities::unmarshal(body)) {
      // Nesting is bounded, so the recursive walks are safe.
      const nlohmann::json copy = *doc;
      if (copy != *doc) __builtin_trap();
      (void)copy.dump();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  amplified(text);
  if (!commits::checkCommitPath(text)) (void)commits::normalizeCommitPath(text);
  // A commit body: every line read, or refused, never a crash.
  readLines(std::string(text), {1 << 16, 1 << 20, 64});
  if (auto files = commits::decodeManifest(text)) {
    // What was read can be written and read again, the same.
    auto again = commits::decodeManifest(commits::encodeManifest(*files));
    if (!again || *again != *files) __builtin_trap();
  }
  if (auto commit = commits::decodeCommit(text)) (void)commits::encodeCommit(*commit);
  if (auto record = catalogue::decodeRecord(text)) (void)catalogue::encodeRecord(*record);
  if (auto replaced = entities::setTopLevelMember(text, "revision", "main")) {
    // The result is still one JSON object.
    if (!entities::unmarshal(*replaced)) __builtin_trap();
  }
  (void)entities::tokensFromYAML(text);
  if (auto info = entities::decodeResourceInfo(text)) {
    // What was read can be written again.
    if (!entities::encode(*info)) __builtin_trap();
  }
  auto json = entities::unmarshal(text);
  if (!json) return 0;
  (void)entities::lfsBatchRequestFromJSON(*json);
  if (auto record = entities::uploadInfoFromJSON(*json)) (void)entities::marshal(entities::toJSON(*record));
  return 0;
}

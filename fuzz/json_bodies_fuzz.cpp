// The JSON the server reads from clients and from the bucket: commit
// bodies, Git LFS batch requests, repository descriptions and records,
// commits and their file lists, the member replacement in upstream
// descriptions, commit paths; and the token list's YAML.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!commits::checkCommitPath(text)) (void)commits::normalizeCommitPath(text);
  {
    // A commit body: every line read, or refused, never a crash.
    base::StringReader body{std::string(text)};
    hub::CommitBodyReader lines(body, {1 << 16, 1 << 20, 64});
    for (int i = 0; i < 1000; ++i) {
      auto line = lines.next();
      if (!line || !*line) break;
    }
  }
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

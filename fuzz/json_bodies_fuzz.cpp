// The JSON the server reads from clients and from the bucket: pre-upload
// bodies, Git LFS batch requests, repository descriptions, the member
// replacement in upstream descriptions, commit paths; and the token list's
// YAML.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "entities/json.h"
#include "entities/lfs_batch.h"
#include "entities/resource_info.h"
#include "entities/tokens_codec.h"
#include "entities/upload_info.h"
#include "hub/commit_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!hub::checkCommitPath(text)) (void)hub::normalizeCommitPath(text);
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

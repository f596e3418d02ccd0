#include "entities/tokens.h"

namespace entities {

TokenIndex::TokenIndex(const std::vector<TokenEntry>& entries) {
  for (const auto& e : entries)
    if (e.Info.Active) active_.push_back(e);
  // The views point into active_, which never changes from here on.
  byToken_.reserve(active_.size());
  for (const auto& e : active_) byToken_.emplace(e.Token, &e);
}

const TokenEntry* TokenIndex::find(std::string_view token) const {
  auto it = byToken_.find(token);
  return it == byToken_.end() ? nullptr : it->second;
}

}  // namespace entities

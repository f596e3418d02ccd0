// An ordered header list whose names match case-insensitively.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace base {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const {
    for (const auto& [k, v] : entries_)
      if (equalsIgnoreCase(k, name)) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& e : entries_)
      if (equalsIgnoreCase(e.first, name)) return true;
    return false;
  }
  // Replaces every value of `name` with one value.
  void set(std::string name, std::string value) {
    del(name);
    entries_.emplace_back(std::move(name), std::move(value));
  }
  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  void del(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoreCase(e.first, name); });
  }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace base

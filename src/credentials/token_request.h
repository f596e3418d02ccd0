// What an administrator asks for when creating a named token: its name, its
// role and the owners (namespaces) it is limited to. Parsed and checked
// here, before anything is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace credentials {

struct TokenRequest {
  std::string name;
  std::string role;                     // "read" or "write"
  std::vector<std::string> namespaces;  // empty: every owner
};

// Names and namespaces are 1 to 64 (namespaces 96) characters of letters,
// digits, ".", "_" and "-", beginning with a letter or digit, without "..":
// they appear in logs, as commit authors and in repository ids, and are
// compared exactly.
inline constexpr size_t kMaxTokenNameLength = 64;
inline constexpr size_t kMaxNamespaceLength = 96;
// The most namespaces one token may be limited to.
inline constexpr size_t kMaxNamespaces = 100;

base::Error validateTokenName(std::string_view name);
base::Error validateRole(std::string_view role);
base::Error validateNamespace(std::string_view ns);

// The JSON body {"name": ..., "role": "read"|"write", "namespaces": [...]}
// ("namespaces" optional; repeated ones are kept once, in order; an empty
// list or null is refused, since leaving the member out is how a token of
// every owner is asked for). Anything else, unknown members included, is
// kInvalidArgument with the reason.
base::Result<TokenRequest> parseTokenRequest(std::string_view body);

}  // namespace credentials

// Paths of files inside a repository as upload clients send them, and the
// check that keeps them from addressing other keys.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace commits {

// The path trimmed of white space, with "\" as "/", leading "./" pairs and
// then leading "/" removed; "." alone is "". "./dir\a.bin" gives "dir/a.bin";
// "a/./b" and "../x" are returned as they are (checkCommitPath refuses them).
std::string normalizeCommitPath(std::string_view path);

// A normalised path that is safe as the tail of an object key: not empty,
// no empty, "." or ".." segment (so no leading or trailing "/"), no control
// character. The error's code is kInvalidArgument; its text names the path.
base::Error checkCommitPath(std::string_view path);

}  // namespace commits

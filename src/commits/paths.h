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

// Whether a segment of the path is ".git" in any letter case: git keeps
// that name for the repository itself (a checkout would take such a file
// as its own configuration), and the Hub refuses it.
bool hasGitSegment(std::string_view path);

// A path a file may be added at: checkCommitPath, and no ".git" segment
// (kInvalidArgument). Deleting such a path, which only an earlier version
// could have stored, stays possible.
base::Error checkFilePath(std::string_view path);

}  // namespace commits

// Environment lookup: the .env file loader and the extended lookup with
// remote values (env:// and env+tls:// URLs).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace env {

// Loads KEY=VALUE lines of `path` into the process environment; variables
// already set keep their values. Also understood: "export " before a key,
// "#" comments, blank lines, 'literal' values, "double-quoted" values with
// \n \t \" escapes and $NAME / ${NAME} references (earlier lines of the
// file first, then the environment). An unreadable file or a malformed line
// is an error and sets nothing.
base::Error LoadDotEnv(const std::string& path);

// "invalid arguments": a remote value whose scheme is neither env nor env+tls.
const base::Error& ErrInvalidArguments();

struct LookupResult {
  std::string value;
  std::string user;
  std::string password;
  base::Error err;
};

// Whether a raw value names a remote value: it begins with "env://" or
// "env+tls://". Anything else, "envelope" included, is the value itself.
bool IsRemoteValue(std::string_view raw);

// The value of `key`; a remote value is fetched
// (env://user:password@host/path -> GET http://host/path?key=<key> with an
// HS512 bearer token signed with the password; env+tls:// uses https). A
// fetched value is also stored as "_"+key, which answers when a later fetch
// fails. Meant for start-up: it changes the process environment.
LookupResult LookupEnv(const std::string& key);
// LookupEnv's value trimmed when non-empty, else `def` trimmed. A remote
// value that cannot be fetched counts as empty.
std::string Get(const std::string& key, const std::string& def);

// Get for start-up settings: a remote value that can neither be fetched nor
// taken from its cached copy is an error naming the variable, rather than a
// silent fall-back to the default.
base::Result<std::string> GetStrict(const std::string& key, const std::string& def);
// A duration setting: a whole number of seconds ("30") or a number with the
// unit ms, s, m or h ("500ms", "2m"); "0" means none. Unset gives `def`.
base::Result<std::chrono::milliseconds> GetDuration(const std::string& key, std::chrono::milliseconds def);
// A whole-number setting within [min, max]. Unset gives `def`.
base::Result<long long> GetInt(const std::string& key, long long def, long long min, long long max);

}  // namespace env

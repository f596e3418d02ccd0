// Environment lookup: the .env file loader and the extended lookup with
// remote values (env:// and env+tls:// URLs).
#pragma once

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

// The value of `key`; a value beginning with "env" is fetched remotely
// (env://user:password@host/path -> GET http://host/path?key=<key> with an
// HS512 bearer token signed with the password; env+tls:// uses https). A
// fetched value is also stored as "_"+key, which answers when a later fetch
// fails. Meant for start-up: it changes the process environment.
LookupResult LookupEnv(const std::string& key);
// LookupEnv's value trimmed when non-empty, else `def` trimmed.
std::string Get(const std::string& key, const std::string& def);

}  // namespace env

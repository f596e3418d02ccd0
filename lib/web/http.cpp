/*
 * Looks up query parameters by parsing the raw query string again on each call, and defines the
 * body timeout error.
 */
#include "web/http.h"

#include "web/url.h"

namespace web {

BASE_DEFINE_ERROR(errBodyTimeout, "http: request body timed out (no data received)", base::Code::kRequestTimeout)

std::string Request::query(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == key) return v;
  // An absent key thus looks the same as one with an empty value; queryAll tells them apart.
  return {};
}

std::vector<std::string> Request::queryAll(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == key) out.push_back(std::move(v));
  return out;
}

}  // namespace web

/*
 * Supplies the defaults a repository inherits when it implements only the required calls, plus the
 * ref lookup and the ref name check. Both open() and readSmall() load the whole object through
 * read(), so a store with large blobs gains from overriding them.
 */
#include "git/transfer.h"

namespace git {

BASE_DEFINE_ERROR(errObjectMissing, "object not held", base::Code::kNotFound)

const Ref* RefList::find(std::string_view name) const {
  for (const Ref& r : refs)
    if (r.name == name) return &r;
  return nullptr;
}

base::Result<ObjectStream> ObjectSource::open(const Oid& id) {
  auto obj = read(id);
  if (!obj) return base::Fail(obj.error());
  ObjectStream s;
  s.kind = obj->kind;
  // Taken before the move below, after which the body no longer tells its size.
  s.size = obj->body.size();
  s.body = std::make_unique<base::StringReader>(std::move(obj->body));
  return s;
}

base::Result<std::optional<Object>> ObjectSource::readSmall(const Oid& id, Kind, uint64_t maxBytes) {
  auto obj = read(id);
  if (!obj) return base::Fail(obj.error());
  // The bound is inclusive: a body of exactly maxBytes is returned.
  if (obj->body.size() > maxBytes) return std::optional<Object>();
  return std::optional<Object>(std::move(*obj));
}

bool validRefName(std::string_view name) {
  if (name.empty() || name == "@" || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  if (name.find("//") != std::string_view::npos || name.front() == '/') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  }
  size_t start = 0;
  // "refs/heads/x.lock/y" is cut at its slashes and fails at the third part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace git

/*
 * Computes the ids of commits and files, and turns commits and file lists into stored JSON and
 * back. Each decoder checks the text its encoder wrote and reports damage through invalid as an
 * internal error, since the request is not at fault. File ids are hashed from bytes laid out as
 * git lays them out, so lfsPointer and gitBlobID must stay exact to the byte.
 */
#include "commits/model.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace commits {

namespace {

base::Error invalid(const std::string& what) {
  return base::Errorf("stored commit: " + what, base::Code::kInternal);
}

// The cast matters: isxdigit is undefined for negative values, which a plain char above 127 can
// have.
bool isHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool isSha256(std::string_view s) { return isHex(s, 64); }

// An LFS entry whose sha256 is not 64 hex digits falls through to blob, then to sha256 as it
// stands; the result is empty when both are.
std::string Entry::oid() const {
  if (lfs && isSha256(sha256)) return gitBlobID(lfsPointer(sha256, size));
  if (!blob.empty()) return blob;
  return sha256;
}

std::string lfsPointer(std::string_view sha256, int64_t size) {
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(sha256) + "\nsize " +
         std::to_string(size) + "\n";
}

// Git hashes a header before the content: for 6 bytes it is "blob 6" and a NUL. The NUL is pushed
// on its own because appending it as a C string would add nothing.
std::string gitBlobID(std::string_view content) {
  std::string object = "blob " + std::to_string(content.size());
  object.push_back('\0');
  object.append(content);
  return base::sha1Hex(object);
}

base::Result<std::string> newCommitID(std::string_view parent, std::string_view title) {
  std::string nonce = base::randomBytes(16);
  if (nonce.size() != 16) nonce = base::randomBytes(16);
  if (nonce.size() != 16) return base::Fail(base::Errorf("random source failed", base::Code::kInternal));
  // The nonce keeps ids apart when two commits share parent, title and clock reading.
  return base::sha1Hex(std::string(parent) + "\n" + base::formatRFC3339NanoUTC(std::chrono::system_clock::now()) +
                       "\n" + nonce + "\n" + std::string(title));
}

std::string hubDate(base::TimePoint t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division rounds towards zero, so times before 1970 need one second less: -1 ms gives second -1
  // and 999 ms, 23:59:59.999 on the last day of 1969.
  if (ms < 0 && ms % 1000 != 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string encodeCommit(const Commit& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["parents"] = c.parents;
  j["author"] = c.author;
  j["title"] = c.title;
  j["message"] = c.message;
  // Digits below the millisecond are dropped here, so a commit read back can differ slightly in
  // date from the one encoded.
  j["date"] = hubDate(c.date);
  j["files"] = c.fileCount;
  // With replace, bytes that are not valid UTF-8 become U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Commit> decodeCommit(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(invalid("not a JSON object"));
  Commit c;
  std::string date;
  // All members are taken before the first error is looked at, and the first in this order is
  // reported.
  for (auto err : {entities::takeMember(*doc, "id", c.id), entities::takeMember(*doc, "parents", c.parents),
                   entities::takeMember(*doc, "author", c.author), entities::takeMember(*doc, "title", c.title),
                   entities::takeMember(*doc, "message", c.message), entities::takeMember(*doc, "date", date),
                   entities::takeMember(*doc, "files", c.fileCount)})
    if (err) return base::Fail(invalid(err.text()));
  if (!isHex(c.id, 40)) return base::Fail(invalid("bad id"));
  auto when = base::parseRFC3339(date);
  if (!when) return base::Fail(invalid("bad date " + base::quote(date)));
  c.date = *when;
  return c;
}

namespace {

// Writes its comma first, so it may only follow another member; encodeManifest starts each entry
// with "path".
void appendMember(std::string& out, std::string_view name, const std::string& value) {
  out += ",\"";
  out += name;
  out += "\":";
  entities::appendString(out, value);
}

}  // namespace

std::string encodeManifest(const Manifest& files) {
  // Written member by member: a manifest of 100,000 files is encoded on
  // every commit to its repository, and a document tree of it would cost
  // several times its size in memory.
  std::string out = "{\"files\":[";
  out.reserve(files.size() * 192 + 16);
  bool first = true;
  for (const auto& e : files) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    entities::appendString(out, e.path);
    if (!e.sha256.empty()) appendMember(out, "sha256", e.sha256);
    out += ",\"size\":";
    out += std::to_string(e.size);
    out += e.lfs ? ",\"lfs\":true" : ",\"lfs\":false";
    if (!e.blob.empty()) appendMember(out, "blob", e.blob);
    if (!e.at.empty()) appendMember(out, "at", e.at);
    if (!e.commit.empty()) appendMember(out, "commit", e.commit);
    if (!e.xet.empty()) appendMember(out, "xet", e.xet);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

base::Result<Manifest> decodeManifest(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(invalid("file list is not a JSON object"));
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_array()) return base::Fail(invalid("file list without files"));
  Manifest out;
  out.reserve(files->size());
  for (const auto& f : *files) {
    if (!f.is_object()) return base::Fail(invalid("file entry is not an object"));
    Entry e;
    for (auto err : {entities::takeMember(f, "path", e.path), entities::takeMember(f, "sha256", e.sha256),
                     entities::takeMember(f, "size", e.size), entities::takeMember(f, "lfs", e.lfs),
                     entities::takeMember(f, "blob", e.blob), entities::takeMember(f, "at", e.at),
                     entities::takeMember(f, "commit", e.commit), entities::takeMember(f, "xet", e.xet)})
      if (err) return base::Fail(invalid(err.text()));
    if (e.path.empty()) return base::Fail(invalid("file entry without a path"));
    out.push_back(std::move(e));
  }
  // findEntry searches by halves and needs this order, whatever order the stored text has.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

}  // namespace commits

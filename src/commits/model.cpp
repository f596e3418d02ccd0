/*
 * Computes the ids of blobs and commits and turns commits and their file lists into stored JSON
 * and back. A commit is small and goes through a JSON document; a file list can be long, so
 * encodeManifest appends text directly and ManifestReader takes the parser's events one at a time.
 * Both decodeManifest overloads feed that reader, ask finish() for the outcome and pass the files
 * through sorted(). The streaming overload puts ReaderBuf between the byte source and the parser,
 * and has to check its error separately because the parser sees only an end of input. Stored text
 * that breaks the format comes back as a kInternal error.
 */
#include "commits/model.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <istream>
#include <limits>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"
#include "entities/json.h"

namespace commits {

namespace {

base::Error invalid(const std::string& what) {
  return base::Errorf("stored commit: " + what, base::Code::kInternal);
}

bool isHex(std::string_view s, size_t n) {
  // Upper-case and lower-case digits both pass.
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool isSha256(std::string_view s) { return isHex(s, 64); }

std::string Entry::oid() const {
  // What git holds for an LFS file is the small pointer text, so the id is the blob id of that
  // text and not of the content. Without a usable sha256 the stored blob id is taken, and the
  // sha256 only when there is no blob id.
  if (lfs && isSha256(sha256)) return gitBlobID(lfsPointer(sha256, size));
  if (!blob.empty()) return blob;
  return sha256;
}

std::string lfsPointer(std::string_view sha256, int64_t size) {
  // These bytes are hashed by Entry::oid, so a change of a space or line end here changes the id
  // of every LFS file.
  return "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(sha256) + "\nsize " +
         std::to_string(size) + "\n";
}

std::string gitBlobID(std::string_view content) {
  // Git hashes a header before the content: "hello" becomes "blob 5", a NUL byte, then "hello".
  // The NUL is pushed as a character because a C string literal appended here would stop at it.
  std::string object = "blob " + std::to_string(content.size());
  object.push_back('\0');
  object.append(content);
  return base::sha1Hex(object);
}

base::Result<std::string> newCommitID(std::string_view parent, std::string_view title) {
  // The nonce keeps two commits with the same parent, title and time apart. A short read is tried
  // once more before giving up.
  std::string nonce = base::randomBytes(16);
  if (nonce.size() != 16) nonce = base::randomBytes(16);
  if (nonce.size() != 16) return base::Fail(base::Errorf("random source failed", base::Code::kInternal));
  return base::sha1Hex(std::string(parent) + "\n" + base::formatRFC3339NanoUTC(std::chrono::system_clock::now()) +
                       "\n" + nonce + "\n" + std::string(title));
}

std::string hubDate(base::TimePoint t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Division rounds towards zero, so times before 1970 need a step back: ms = -1 gives 0, then -1
  // second, and the fraction below becomes 999, which prints 1969-12-31T23:59:59.999Z.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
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
  // Kept to the millisecond; anything finer is gone after a round trip.
  j["date"] = hubDate(c.date);
  j["files"] = c.fileCount;
  if (c.isGit()) {
    j["tree"] = c.tree;
    j["dir"] = c.root;
    j["bytes"] = c.bytes;
  }
  // Compact output. The replace handler puts U+FFFD in place of bytes that are not UTF-8, where
  // the default handler would throw on such a title or message.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Commit> decodeCommit(std::string_view text) {
  auto doc = entities::unmarshal(text);
  if (!doc || !doc->is_object()) return base::Fail(invalid("not a JSON object"));
  Commit c;
  std::string date;
  // The list is built before the loop starts, so all members are read first and the earliest
  // failure in this order is the one reported.
  for (auto err : {entities::takeMember(*doc, "id", c.id), entities::takeMember(*doc, "parents", c.parents),
                   entities::takeMember(*doc, "author", c.author), entities::takeMember(*doc, "title", c.title),
                   entities::takeMember(*doc, "message", c.message), entities::takeMember(*doc, "date", date),
                   entities::takeMember(*doc, "files", c.fileCount), entities::takeMember(*doc, "tree", c.tree),
                   entities::takeMember(*doc, "dir", c.root), entities::takeMember(*doc, "bytes", c.bytes)})
    if (err) return base::Fail(invalid(err.text()));
  if (!isHex(c.id, 40)) return base::Fail(invalid("bad id"));
  // "dir" and "tree" are checked together, as encodeCommit writes them together. A commit without
  // "dir" is accepted.
  if (!c.root.empty() && (!isHex(c.root, 64) || !isHex(c.tree, 40))) return base::Fail(invalid("bad tree"));
  auto when = base::parseRFC3339(date);
  if (!when) return base::Fail(invalid("bad date " + base::quote(date)));
  c.date = *when;
  return c;
}

namespace {

void appendMember(std::string& out, std::string_view name, const std::string& value) {
  // Starts with a comma, so it can only follow another member; encodeManifest writes "path" first
  // for that reason. The name is not escaped and has to be a plain literal.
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
  // 192 bytes an entry is only an estimate that saves regrowth; a longer list still fits.
  out.reserve(files.size() * 192 + 16);
  bool first = true;
  for (const auto& e : files) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    entities::appendString(out, e.path);
    // Empty strings are left out and come back as the defaults of Entry; "path", "size" and "lfs"
    // are written for each file.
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

namespace {

// The stored file list read event by event (nlohmann's SAX interface): no
// document tree is built, whose nodes cost a list of 100,000 files about
// 150 MiB beside the 40 MiB of its entries. Members are read as
// entities::takeMember reads them: absent and null leave the default, a
// value of the wrong kind is an error, unknown members are skipped.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Manifest files;
  base::Error err;

  bool null() override { return scalar(Kind::kNull); }
  bool boolean(bool v) override {
    flag_ = v;
    return scalar(Kind::kBool);
  }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return scalar(Kind::kInteger);
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Too large for int64_t: an error when it is the value of a known member, ignored under an
    // unknown one.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) return scalar(Kind::kOther);
    integer_ = static_cast<int64_t>(v);
    return scalar(Kind::kInteger);
  }
  bool number_float(number_float_t v, const string_t&) override {
    // Whole numbers in range only (the bounds are powers of two, exact as
    // doubles); converting any other float is undefined behaviour.
    constexpr double lo = static_cast<double>(std::numeric_limits<int64_t>::min());
    // The largest int64_t rounds up to 2^63 as a double and adding 1.0 leaves it there, so v >= hi
    // refuses 2^63 itself. 5.0 and 1e3 are taken as 5 and 1000.
    constexpr double hi = static_cast<double>(std::numeric_limits<int64_t>::max()) + 1.0;
    if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v >= hi) return scalar(Kind::kOther);
    integer_ = static_cast<int64_t>(v);
    return scalar(Kind::kInteger);
  }
  bool string(string_t& v) override {
    // Points at the parser's own string, so it has to be used before this callback returns;
    // member() moves the text out in time.
    text_ = &v;
    return scalar(Kind::kString);
  }
  bool binary(binary_t&) override { return scalar(Kind::kOther); }

  bool start_object(std::size_t) override {
    // While skipping, only the depth is tracked. For an unknown member {"a":[1]} it goes 1, 2, 1,
    // 0, and normal reading resumes after the last bracket.
    if (skip_) return ++skip_, true;
    switch (level_) {
      case Level::kOutside:
        level_ = Level::kTop;
        return true;
      case Level::kTop:
        if (key_ == "files") return fail("file list without files");
        skip_ = 1;
        return true;
      case Level::kFiles:
        // The previous entry was moved away, and members absent from this one must start from
        // their defaults.
        entry_ = Entry{};
        level_ = Level::kEntry;
        return true;
      case Level::kEntry:
        // member() fails for a known name with this kind, so the parse stops here and no skip
        // depth is needed.
        if (known(key_)) return member(Kind::kOther);
        skip_ = 1;
        return true;
    }
    return true;
  }
  bool end_object() override {
    if (skip_) return --skip_, true;
    if (level_ == Level::kEntry) {
      // Catches a path that is absent, null or empty.
      if (entry_.path.empty()) return fail("file entry without a path");
      files.push_back(std::move(entry_));
      level_ = Level::kFiles;
    } else if (level_ == Level::kTop) {
      level_ = Level::kOutside;
      done_ = true;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    switch (level_) {
      case Level::kOutside:
        return fail("file list is not a JSON object");
      case Level::kTop:
        if (key_ != "files") {
          skip_ = 1;
          return true;
        }
        files.clear();  // a repeated member: the last one counts
        sawFiles_ = true;
        level_ = Level::kFiles;
        return true;
      case Level::kFiles:
        return fail("file entry is not an object");
      case Level::kEntry:
        if (known(key_)) return member(Kind::kOther);
        skip_ = 1;
        return true;
    }
    return true;
  }
  bool end_array() override {
    if (skip_) return --skip_, true;
    if (level_ == Level::kFiles) level_ = Level::kTop;
    return true;
  }
  bool key(string_t& k) override {
    if (!skip_) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!err) err = invalid(std::string("file list: ") + e.what());
    return false;
  }

  // After the parse: what was missing.
  base::Error finish() {
    if (err) return err;
    if (!done_) return invalid("file list is not a JSON object");
    if (!sawFiles_) return invalid("file list without files");
    return {};
  }

 private:
  // Where the reader stands: before or after the top object, in it, in its "files" array, or in
  // one entry of that array.
  enum class Level { kOutside, kTop, kFiles, kEntry };
  enum class Kind { kNull, kBool, kInteger, kString, kOther };

  static bool known(std::string_view k) {
    return k == "path" || k == "sha256" || k == "size" || k == "lfs" || k == "blob" || k == "at" || k == "commit" ||
           k == "xet";
  }

  // Returning false makes the parser stop. The first error is kept, as it is the cause of what
  // follows.
  bool fail(const std::string& what) {
    if (!err) err = invalid(what);
    return false;
  }

  bool scalar(Kind kind) {
    if (skip_) return true;
    switch (level_) {
      case Level::kOutside:
        return fail("file list is not a JSON object");
      case Level::kTop:
        // Null counts here too: "files": null is an error, unlike null for a member of an entry.
        if (key_ == "files") return fail("file list without files");
        return true;
      case Level::kFiles:
        return fail("file entry is not an object");
      case Level::kEntry:
        return member(kind);
    }
    return true;
  }

  // One member of an entry.
  bool member(Kind kind) {
    if (kind == Kind::kNull || !known(key_)) return true;
    auto wrong = [&] { return fail("json: cannot decode \"" + key_ + "\": wrong kind of value"); };
    if (key_ == "size") {
      if (kind != Kind::kInteger) return wrong();
      entry_.size = integer_;
      return true;
    }
    if (key_ == "lfs") {
      if (kind != Kind::kBool) return wrong();
      entry_.lfs = flag_;
      return true;
    }
    if (kind != Kind::kString) return wrong();
    // The last branch takes whatever is left, which is "xet" only as long as each other name in
    // known() is handled above. A new name needs its own branch or it would overwrite xet.
    std::string* out = key_ == "path"     ? &entry_.path
                       : key_ == "sha256" ? &entry_.sha256
                       : key_ == "blob"   ? &entry_.blob
                       : key_ == "at"     ? &entry_.at
                       : key_ == "commit" ? &entry_.commit
                                          : &entry_.xet;
    *out = std::move(*text_);
    return true;
  }

  Level level_ = Level::kOutside;
  int skip_ = 0;  // depth inside a value that is skipped
  bool done_ = false;
  bool sawFiles_ = false;
  std::string key_;
  Entry entry_;
  bool flag_ = false;
  int64_t integer_ = 0;
  string_t* text_ = nullptr;
};

// A std::streambuf over a reader, refusing more than `limit` bytes.
class ReaderBuf final : public std::streambuf {
 public:
  // Holds a reference, so the reader must outlive this buffer.
  ReaderBuf(base::Reader& in, size_t limit) : in_(in), limit_(limit) {}
  base::Error err;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // An error is final: later calls report the end again without reading on.
    if (err) return traits_type::eof();
    auto n = in_.read(buf_, sizeof buf_);
    if (!n) {
      err = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    total_ += *n;
    // The total counts the block just read, which is withheld from the parser when it passes the
    // limit; a list of exactly `limit` bytes is accepted.
    if (total_ > limit_) {
      err = base::Errorf("stored commit: file list larger than " + std::to_string(limit_) + " bytes",
                         base::Code::kTooLarge);
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Reader& in_;
  size_t limit_;
  size_t total_ = 0;
  char buf_[64 * 1024];
};

base::Result<Manifest> sorted(Manifest files) {
  // Written sorted; sorting again costs one pass when it is.
  if (!std::is_sorted(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; }))
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return files;
}

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view text) {
  ManifestReader reader;
  try {
    // The returned bool is not needed: syntax errors reach the reader through parse_error, and
    // finish() reports them. The catch is for what is thrown, such as a failed allocation.
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& e) {
    return base::Fail(invalid(std::string("file list: ") + e.what()));
  }
  if (auto err = reader.finish()) return base::Fail(err);
  return sorted(std::move(reader.files));
}

base::Result<Manifest> decodeManifest(base::Reader& in, size_t limit, size_t expectedFiles) {
  ManifestReader reader;
  // Only a hint to avoid regrowth; the list may turn out longer or shorter.
  reader.files.reserve(expectedFiles);
  ReaderBuf buf(in, limit);
  std::istream stream(&buf);
  try {
    nlohmann::json::sax_parse(stream, &reader);
  } catch (const std::exception& e) {
    // The read error goes first, so that a list over the limit is reported as kTooLarge and not as
    // kInternal.
    if (buf.err) return base::Fail(buf.err);
    return base::Fail(invalid(std::string("file list: ") + e.what()));
  }
  // A failed read looks like the end of the text to the parser.
  if (buf.err) return base::Fail(buf.err);
  if (auto err = reader.finish()) return base::Fail(err);
  return sorted(std::move(reader.files));
}

}  // namespace commits

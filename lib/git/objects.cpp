/*
 * Converts git objects and LFS pointers between structs and the bytes git stores, and hashes those
 * bytes into ids. On the way out, a body encoder's result goes to objectId or encodeObject, which
 * put the kind and size header in front; on the way in, parseObject checks and strips that header
 * and leaves a body for the parser of its kind. The line-based parsers share a cursor, pos, that
 * objNextLine moves past one line at a time, so their steps must run in the order of the format.
 * Encoders and parsers use the same validation helpers and return an error at the first problem.
 * ObjectHasher is the one piece with lasting state: construct, update, then finish.
 */
#include "git/objects.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

namespace git {

namespace {

// A decimal number as git writes it: digits only, no sign, no leading zero
// unless it is "0", within `max`.
bool objParseDecimal(std::string_view text, uint64_t max, uint64_t& out) {
  // UINT64_MAX has 20 digits, so a longer text can't fit. out is written only on success, and a
  // caller's value survives a refusal.
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing it, since that product could wrap. With max 25 and
    // v 2, digit 5 gives (25 - 5) / 10 = 2 and passes, while digit 6 gives 19 / 10 = 1 and is
    // refused. max must be at least 9, or max - d itself could wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// True for an empty text as well, so callers must check the length themselves, as objIsSha256Hex
// does.
bool objIsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Folds ASCII letters only and ignores the locale; other bytes, including those of UTF-8
// sequences, must match exactly.
bool objEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a checkout would write `name` as the repository's own .git on
// some file system: ".git" in any case; on NTFS also with trailing dots or
// spaces, with an alternate data stream (".git::$INDEX_ALLOCATION") or as
// the short name "git~1"; on HFS+ also with the code points it ignores
// (zero-width joiners and the like) anywhere in it.
bool objIsDotGitAlias(std::string_view name) {
  // NTFS: ".git" or "git~1", then only dots and spaces, or a ':'.
  for (std::string_view stem : {std::string_view(".git"), std::string_view("git~1")}) {
    if (name.size() < stem.size() || !objEqualsIgnoreCase(name.substr(0, stem.size()), stem)) continue;
    // For ".git. ." the rest is ". ." and the name is refused; for ".gitignore" it is "ignore",
    // which is neither a stream nor padding, so the name is not an alias by this rule. An empty
    // rest also yields npos, which is how plain ".git" is caught here.
    const std::string_view rest = name.substr(stem.size());
    if (!rest.empty() && rest[0] == ':') return true;
    if (rest.find_first_not_of(". ") == std::string_view::npos) return true;
  }
  // HFS+: drop U+200C..U+200F, U+202A..U+202E, U+206A..U+206F and U+FEFF
  // (three bytes each in UTF-8) and compare what is left.
  std::string folded;
  for (size_t i = 0; i < name.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(name[i + k]); };
    // Three bytes must remain before b(2) may be read; a shorter tail can't hold an ignorable code
    // point and is copied as it is.
    if (i + 2 < name.size()) {
      const bool ignorable = (b(0) == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x8c && b(2) <= 0x8f) || (b(2) >= 0xaa && b(2) <= 0xae))) ||
                             (b(0) == 0xe2 && b(1) == 0x81 && b(2) >= 0xaa && b(2) <= 0xaf) ||
                             (b(0) == 0xef && b(1) == 0xbb && b(2) == 0xbf);
      if (ignorable) {
        i += 3;
        continue;
      }
    }
    folded += name[i++];
    // A fifth kept byte already rules out ".git", so a long name stops here instead of being
    // copied whole. ".g", U+200C, "it" keeps just four bytes and goes on to the comparison.
    if (folded.size() > 4) return false;
  }
  return objEqualsIgnoreCase(folded, ".git");
}

// The next line of `text` from `pos` without its "\n"; false when no
// newline follows.
bool objNextLine(std::string_view text, size_t& pos, std::string_view& line) {
  const size_t nl = text.find('\n', pos);
  // On failure pos and line keep their old values; parseTag relies on pos staying put. A last line
  // without a newline counts as no line at all.
  if (nl == std::string_view::npos) return false;
  line = text.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

// Header lines after the fixed ones, up to the blank line: each is "key
// value" or a continuation (" ..."), kept verbatim. `pos` ends after the
// blank line.
base::Result<std::string> objExtraHeaders(std::string_view body, size_t& pos, std::string_view what) {
  const size_t start = pos;
  bool first = true;
  while (true) {
    std::string_view line;
    if (!objNextLine(body, pos, line)) return base::Fail(base::Invalid(std::string(what) + ": no blank line after the headers"));
    // Only a truly empty line ends the headers. A line holding a single space is a continuation,
    // which is how an empty line inside a multi-line value such as a signature is carried.
    if (line.empty()) break;
    if (line.find('\0') != std::string_view::npos) return base::Fail(base::Invalid(std::string(what) + ": NUL in a header"));
    if (line[0] == ' ') {
      // The first line has no header before it to continue, so a leading space there has nothing
      // to belong to.
      if (first) return base::Fail(base::Invalid(std::string(what) + ": continuation line without a header"));
    } else {
      const size_t sp = line.find(' ');
      // The key must be followed by a space, though the value after it may be empty. sp can't be 0
      // here, because the branch above took lines that start with a space.
      if (sp == 0 || sp == std::string_view::npos) return base::Fail(base::Invalid(std::string(what) + ": malformed header line"));
    }
    first = false;
  }
  // pos - 1 is the newline of the blank line, so the result keeps the last header's own newline
  // but not the blank line. For "encoding X\n\nmsg" read from 0, pos ends at 12 and 11 bytes are
  // returned, "encoding X\n". With no extra headers the length is 0.
  return std::string(body.substr(start, pos - 1 - start));
}

// Checks headers for an encoder by running the parser over them with the closing blank line added,
// so both directions accept the same lines.
base::Error objCheckExtraHeaders(std::string_view extra, std::string_view what) {
  if (extra.empty()) return {};
  if (extra.back() != '\n') return base::Invalid(std::string(what) + ": extra headers must end in a newline");
  std::string probe(extra);
  probe += '\n';
  size_t pos = 0;
  auto parsed = objExtraHeaders(probe, pos, what);
  if (!parsed) return parsed.error();
  // The parser stops at the first blank line, so ending early means there was one inside, and the
  // remaining headers would be read back as message text. "a b\n\nc d\n" makes a 10-byte probe,
  // and parsing stops at 5.
  if (pos != probe.size()) return base::Invalid(std::string(what) + ": blank line inside the extra headers");
  return {};
}

bool objHasNameOrEmailForbidden(std::string_view s) {
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return s.find_first_of(std::string_view("<>\n\0", 4)) != std::string_view::npos;
}

base::Error objCheckOffset(std::string_view tz) {
  // The length test comes first, so tz[0] is not read from an empty text. The exact length also
  // refuses anything trailing the offset.
  if (tz.size() != 5 || (tz[0] != '+' && tz[0] != '-') ||
      !std::all_of(tz.begin() + 1, tz.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Invalid("signature: timezone offset must be [+-]HHMM");
  return {};
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kCommit: return "commit";
    case Kind::kTree: return "tree";
    case Kind::kBlob: return "blob";
    case Kind::kTag: return "tag";
  }
  // Reached only by a value outside the enum; kindFromName does not accept this text back.
  return "unknown";
}

base::Result<Kind> kindFromName(std::string_view name) {
  if (name == "commit") return Kind::kCommit;
  if (name == "tree") return Kind::kTree;
  if (name == "blob") return Kind::kBlob;
  if (name == "tag") return Kind::kTag;
  return base::Fail(base::Invalid("unknown object kind"));
}

std::string objectHeader(Kind kind, uint64_t size) {
  std::string out(kindName(kind));
  out += ' ';
  out += std::to_string(size);
  // Appended as a char because a "\0" literal would append nothing. The NUL is part of the hashed
  // bytes: kind blob and size 5 give the 7 bytes "blob 5\0".
  out += '\0';
  return out;
}

std::string encodeObject(Kind kind, std::string_view body) {
  std::string out = objectHeader(kind, body.size());
  out += body;
  return out;
}

// Feeds header and body to the hash in turn, which gives the id of encodeObject's result without
// building that copy.
Oid objectId(Kind kind, std::string_view body) {
  Sha1 sha;
  sha.update(objectHeader(kind, body.size()));
  sha.update(body);
  return sha.finish();
}

base::Result<ObjectView> parseObject(std::string_view encoded) {
  const size_t nul = encoded.find('\0');
  // The longest header the checks below can accept is "commit " and 20 digits, 27 bytes, so a NUL
  // found beyond 32 belongs to something else.
  if (nul == std::string_view::npos || nul > 32) return base::Fail(base::Invalid("object: no header"));
  const std::string_view header = encoded.substr(0, nul);
  const size_t sp = header.find(' ');
  if (sp == std::string_view::npos) return base::Fail(base::Invalid("object: malformed header"));
  auto kind = kindFromName(header.substr(0, sp));
  if (!kind) return base::Fail(kind.error());
  uint64_t size = 0;
  if (!objParseDecimal(header.substr(sp + 1), std::numeric_limits<uint64_t>::max(), size))
    return base::Fail(base::Invalid("object: malformed size"));
  const std::string_view body = encoded.substr(nul + 1);
  // Refuses both a truncated body and surplus bytes after it. The returned view points into
  // encoded, which must outlive it.
  if (body.size() != size) return base::Fail(base::Invalid("object: size in the header is not the body's"));
  return ObjectView{*kind, body};
}

// The header goes into the hash before any body byte, which is why the size must be known up
// front.
ObjectHasher::ObjectHasher(Kind kind, uint64_t size) : size_(size) { sha_.update(objectHeader(kind, size)); }

void ObjectHasher::update(std::string_view piece) {
  // Counted before the test, so the piece that crosses the declared size is not hashed, not even
  // in part. With size 5 and two pieces of 3 bytes, received_ becomes 6, the second piece is
  // skipped and finish reports the mismatch.
  received_ += piece.size();
  if (ok()) sha_.update(piece);
}

base::Result<Oid> ObjectHasher::finish() {
  // Catches too few bytes as well as too many. The hash is not finished on this path, since a
  // digest of a body that contradicts its header would be no object's id.
  if (received_ != size_)
    return base::Fail(base::Invalid("object: got " + std::to_string(received_) + " bytes of a declared " +
                                    std::to_string(size_)));
  return sha_.finish();
}

// ---- Trees ----

std::string_view modeText(Mode mode) {
  switch (mode) {
    case Mode::kFile: return "100644";
    case Mode::kExecutable: return "100755";
    case Mode::kSymlink: return "120000";
    case Mode::kTree: return "40000";
    case Mode::kGitlink: return "160000";
  }
  // encodeTree takes the empty text as the sign of a value outside the enum.
  return "";
}

Kind modeKind(Mode mode) {
  switch (mode) {
    case Mode::kTree: return Kind::kTree;
    case Mode::kGitlink: return Kind::kCommit;
    // Regular files, executables and symlinks all land here; a symlink's blob holds its target
    // path.
    default: return Kind::kBlob;
  }
}

// Shared by encodeTree and parseTree, so a name refused in one direction is refused in the other.
// An empty error means the name is valid.
base::Error validateEntryName(std::string_view name) {
  if (name.empty()) return base::Invalid("tree entry: empty name");
  if (name.find('/') != std::string_view::npos) return base::Invalid("tree entry: name contains '/'");
  if (name.find('\0') != std::string_view::npos) return base::Invalid("tree entry: name contains NUL");
  if (name == "." || name == "..") return base::Invalid("tree entry: name is '.' or '..'");
  if (objIsDotGitAlias(name)) return base::Invalid("tree entry: name is .git");
  return {};
}

bool treeEntryBefore(const TreeEntry& a, const TreeEntry& b) {
  const std::string_view x = a.name, y = b.name;
  const size_t n = std::min(x.size(), y.size());
  // Compares bytes as unsigned, as string_view does for char, so UTF-8 names sort after ASCII
  // ones.
  const int c = x.substr(0, n).compare(y.substr(0, n));
  if (c != 0) return c < 0;
  // One name is a prefix of the other: the next byte is the longer name's,
  // or "/" for a directory whose name ended, or nothing for a file.
  auto at = [n](const TreeEntry& e) -> int {
    if (e.name.size() > n) return static_cast<unsigned char>(e.name[n]);
    return e.mode == Mode::kTree ? '/' : 0;
  };
  // For directory "a" and file "a.txt", n is 1 and the values are '/' (47) and '.' (46), so the
  // file comes first. A file "a" gives 0 and precedes both. Same name and same ending give equal
  // values, so neither is before the other, as a strict order for sorting requires.
  return at(a) < at(b);
}

void sortTree(std::vector<TreeEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), treeEntryBefore); }

base::Result<std::string> encodeTree(std::vector<TreeEntry> entries) {
  sortTree(entries);
  // Holds views into the names in entries, so entries must not be sorted or changed from here on.
  std::unordered_set<std::string_view> names;
  std::string out;
  for (const TreeEntry& e : entries) {
    if (auto err = validateEntryName(e.name)) return base::Fail(err);
    if (modeText(e.mode).empty()) return base::Fail(base::Invalid("tree entry: unknown mode"));
    // Comparing neighbours would not do: a file "a" and a directory "a" differ in sort order, and
    // "a.txt" can stand between them.
    if (!names.insert(e.name).second) return base::Fail(base::Invalid("tree: two entries named " + e.name));
    out += modeText(e.mode);
    out += ' ';
    out += e.name;
    out += '\0';
    out += e.oid.raw();
  }
  return out;
}

base::Result<std::vector<TreeEntry>> parseTree(std::string_view body) {
  std::vector<TreeEntry> entries;
  // Views into body rather than into the parsed entries, whose strings move when they are pushed
  // and when the vector grows.
  std::unordered_set<std::string_view> names;
  size_t pos = 0;
  // An empty body skips the loop and yields no entries, which is a valid empty tree.
  while (pos < body.size()) {
    const size_t sp = body.find(' ', pos);
    // The longest mode text is 6 characters, so a space further away can't end a mode.
    if (sp == std::string_view::npos || sp - pos > 6) return base::Fail(base::Invalid("tree: malformed mode"));
    const std::string_view mode = body.substr(pos, sp - pos);
    TreeEntry e;
    if (mode == "100644") e.mode = Mode::kFile;
    else if (mode == "100755") e.mode = Mode::kExecutable;
    else if (mode == "120000") e.mode = Mode::kSymlink;
    else if (mode == "40000") e.mode = Mode::kTree;
    else if (mode == "160000") e.mode = Mode::kGitlink;
    else return base::Fail(base::Invalid("tree: unknown mode"));
    // The name runs to the NUL, so it may contain spaces itself.
    const size_t nul = body.find('\0', sp + 1);
    if (nul == std::string_view::npos) return base::Fail(base::Invalid("tree: truncated entry name"));
    const std::string_view name = body.substr(sp + 1, nul - sp - 1);
    if (auto err = validateEntryName(name)) return base::Fail(err);
    // nul is inside body, so nul + 1 is at most its size and the subtraction can't wrap. The check
    // also guarantees that fromRaw below gets exactly kOidBytes bytes.
    if (body.size() - (nul + 1) < kOidBytes) return base::Fail(base::Invalid("tree: truncated object id"));
    e.name = std::string(name);
    e.oid = *Oid::fromRaw(body.substr(nul + 1, kOidBytes));
    pos = nul + 1 + kOidBytes;
    // Needed besides the order check, because a file and a directory of one name can both appear
    // in correct order.
    if (!names.insert(name).second) return base::Fail(base::Invalid("tree: two entries of one name"));
    if (!entries.empty() && !treeEntryBefore(entries.back(), e)) return base::Fail(base::Invalid("tree: entries out of order"));
    entries.push_back(std::move(e));
  }
  return entries;
}

// ---- Commits and tags ----

base::Result<std::string> encodeSignature(const Signature& sig) {
  // The format has no escaping, so one of these bytes would move the point where the parser splits
  // the fields or ends the line.
  if (objHasNameOrEmailForbidden(sig.name) || objHasNameOrEmailForbidden(sig.email))
    return base::Fail(base::Invalid("signature: '<', '>', newline or NUL in a name or email"));
  if (sig.time < 0) return base::Fail(base::Invalid("signature: negative time"));
  if (auto err = objCheckOffset(sig.offset)) return base::Fail(err);
  return sig.name + " <" + sig.email + "> " + std::to_string(sig.time) + " " + sig.offset;
}

base::Result<Signature> parseSignature(std::string_view text) {
  const size_t lt = text.find('<');
  // The space before '<' is a separator, not part of the name. " <x>" therefore has an empty name,
  // while "<x>" is refused.
  if (lt == std::string_view::npos || lt == 0 || text[lt - 1] != ' ')
    return base::Fail(base::Invalid("signature: want \"name <email> time offset\""));
  const size_t gt = text.find('>', lt);
  if (gt == std::string_view::npos) return base::Fail(base::Invalid("signature: unterminated email"));
  Signature sig;
  // In "A <x> 5 +0100", lt is 2 and gt is 4, which gives name "A" and email "x"; the rest then
  // splits at its next space into time 5 and offset "+0100".
  sig.name = std::string(text.substr(0, lt - 1));
  sig.email = std::string(text.substr(lt + 1, gt - lt - 1));
  // Cutting at the first '<' and the next '>' still lets a '>' through in the name and a '<' in
  // the email, as in "A <x<y>", so both are checked again.
  if (objHasNameOrEmailForbidden(sig.name) || objHasNameOrEmailForbidden(sig.email))
    return base::Fail(base::Invalid("signature: '<', '>', newline or NUL in a name or email"));
  std::string_view rest = text.substr(gt + 1);
  if (rest.empty() || rest[0] != ' ') return base::Fail(base::Invalid("signature: no time"));
  rest.remove_prefix(1);
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return base::Fail(base::Invalid("signature: no timezone offset"));
  uint64_t t = 0;
  // The limit is the largest int64_t, so the cast below can't turn the time negative.
  if (!objParseDecimal(rest.substr(0, sp), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), t))
    return base::Fail(base::Invalid("signature: malformed time"));
  sig.time = static_cast<int64_t>(t);
  sig.offset = std::string(rest.substr(sp + 1));
  if (auto err = objCheckOffset(sig.offset)) return base::Fail(err);
  return sig;
}

base::Result<std::string> encodeCommit(const Commit& commit) {
  auto author = encodeSignature(commit.author);
  if (!author) return base::Fail(author.error());
  auto committer = encodeSignature(commit.committer);
  if (!committer) return base::Fail(committer.error());
  // Checked before it is copied in verbatim below; a blank line here would end the headers early
  // and change what parses as the message.
  if (auto err = objCheckExtraHeaders(commit.extraHeaders, "commit")) return base::Fail(err);
  std::string out = "tree " + commit.tree.hex() + "\n";
  for (const Oid& p : commit.parents) out += "parent " + p.hex() + "\n";
  out += "author " + *author + "\n";
  out += "committer " + *committer + "\n";
  out += commit.extraHeaders;
  out += "\n";
  out += commit.message;
  return out;
}

base::Result<Commit> parseCommit(std::string_view body) {
  Commit c;
  size_t pos = 0;
  std::string_view line;
  // The key carries its trailing space, so the id starts right after it and the error reads "want
  // a tree line".
  auto oidAfter = [](std::string_view line, std::string_view key) -> base::Result<Oid> {
    if (!line.starts_with(key)) return base::Fail(base::Invalid("commit: want a " + std::string(key) + "line"));
    return Oid::parse(line.substr(key.size()), true);
  };
  if (!objNextLine(body, pos, line)) return base::Fail(base::Invalid("commit: no tree line"));
  auto tree = oidAfter(line, "tree ");
  if (!tree) return base::Fail(tree.error());
  c.tree = *tree;
  while (true) {
    if (!objNextLine(body, pos, line)) return base::Fail(base::Invalid("commit: no author line"));
    // Leaves the loop with the first line that is not a parent still in line; the author check
    // below uses it without reading another. A root commit gets here at once with no parents.
    if (!line.starts_with("parent ")) break;
    auto parent = oidAfter(line, "parent ");
    if (!parent) return base::Fail(parent.error());
    c.parents.push_back(*parent);
  }
  if (!line.starts_with("author ")) return base::Fail(base::Invalid("commit: no author line"));
  auto author = parseSignature(line.substr(7));
  if (!author) return base::Fail(author.error());
  c.author = std::move(*author);
  if (!objNextLine(body, pos, line) || !line.starts_with("committer "))
    return base::Fail(base::Invalid("commit: no committer line"));
  auto committer = parseSignature(line.substr(10));
  if (!committer) return base::Fail(committer.error());
  c.committer = std::move(*committer);
  auto extra = objExtraHeaders(body, pos, "commit");
  if (!extra) return base::Fail(extra.error());
  c.extraHeaders = std::move(*extra);
  // pos is just past the blank line and may equal the body's size, which gives an empty message.
  // No bytes of the message are checked or changed.
  c.message = std::string(body.substr(pos));
  return c;
}

base::Result<std::string> encodeTag(const Tag& tag) {
  // The length 2 keeps the NUL in the set of refused bytes. A newline would end the tag line early
  // and turn the rest of the name into a header.
  if (tag.name.empty() || tag.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
    return base::Fail(base::Invalid("tag: empty name, or a newline or NUL in it"));
  if (auto err = objCheckExtraHeaders(tag.extraHeaders, "tag")) return base::Fail(err);
  std::string out = "object " + tag.object.hex() + "\n";
  out += "type " + std::string(kindName(tag.type)) + "\n";
  out += "tag " + tag.name + "\n";
  if (tag.tagger) {
    auto tagger = encodeSignature(*tag.tagger);
    if (!tagger) return base::Fail(tagger.error());
    out += "tagger " + *tagger + "\n";
  }
  out += tag.extraHeaders;
  out += "\n";
  out += tag.message;
  return out;
}

base::Result<Tag> parseTag(std::string_view body) {
  Tag t;
  size_t pos = 0;
  std::string_view line;
  if (!objNextLine(body, pos, line) || !line.starts_with("object ")) return base::Fail(base::Invalid("tag: no object line"));
  auto object = Oid::parse(line.substr(7), true);
  if (!object) return base::Fail(object.error());
  t.object = *object;
  if (!objNextLine(body, pos, line) || !line.starts_with("type ")) return base::Fail(base::Invalid("tag: no type line"));
  auto type = kindFromName(line.substr(5));
  if (!type) return base::Fail(type.error());
  t.type = *type;
  if (!objNextLine(body, pos, line) || !line.starts_with("tag ")) return base::Fail(base::Invalid("tag: no tag line"));
  t.name = std::string(line.substr(4));
  // A newline can't occur here, since the name came out of a single line; a NUL still can.
  if (t.name.empty() || t.name.find('\0') != std::string::npos) return base::Fail(base::Invalid("tag: malformed name"));
  // An optional tagger line, then optional extra headers.
  const size_t save = pos;
  if (objNextLine(body, pos, line) && line.starts_with("tagger ")) {
    auto tagger = parseSignature(line.substr(7));
    if (!tagger) return base::Fail(tagger.error());
    t.tagger = std::move(*tagger);
  } else {
    // The line just read may be an extra header or the blank line itself, so it is handed back.
    // Without this, a tag with no tagger and no extra headers would lose its blank line, and its
    // message would be parsed as headers.
    pos = save;
  }
  auto extra = objExtraHeaders(body, pos, "tag");
  if (!extra) return base::Fail(extra.error());
  t.extraHeaders = std::move(*extra);
  t.message = std::string(body.substr(pos));
  return t;
}

// ---- Git LFS pointers ----

namespace {

bool objIsSha256Hex(std::string_view hex) { return hex.size() == 64 && objIsLowerHex(hex); }

bool objIsExtensionName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

base::Result<std::string> encodeLfsPointer(const LfsPointer& pointer) {
  if (!objIsSha256Hex(pointer.oid)) return base::Fail(base::Invalid("LFS pointer: oid must be 64 lower-case hex digits"));
  std::string out(kLfsVersionLine);
  // Starting at -1 admits priority 0 and refuses negative ones. Extensions are not sorted here as
  // tree entries are: the caller must pass them in ascending order, and a repeated priority fails
  // the same test.
  int last = -1;
  for (const LfsExtension& e : pointer.extensions) {
    if (e.priority <= last || e.priority > 9) return base::Fail(base::Invalid("LFS pointer: extension priorities must ascend within 0..9"));
    if (!objIsExtensionName(e.name) || !objIsSha256Hex(e.oid)) return base::Fail(base::Invalid("LFS pointer: malformed extension"));
    last = e.priority;
    out += "ext-" + std::to_string(e.priority) + "-" + e.name + " sha256:" + e.oid + "\n";
  }
  out += "oid sha256:" + pointer.oid + "\n";
  out += "size " + std::to_string(pointer.size) + "\n";
  // Uses the parser's own limit. A long extension name is what can push the text this far, as
  // there are at most ten extension lines.
  if (out.size() >= kLfsPointerMaxBytes) return base::Fail(base::Invalid("LFS pointer: 1024 bytes or more"));
  return out;
}

base::Result<LfsPointer> parseLfsPointer(std::string_view blob) {
  auto bad = [](std::string why) { return base::Fail(base::Invalid("not an LFS pointer: " + why)); };
  if (blob.size() >= kLfsPointerMaxBytes) return bad("1024 bytes or more");
  if (!blob.starts_with(kLfsVersionLine)) return bad("no version line");
  size_t pos = kLfsVersionLine.size();
  std::string_view line;
  LfsPointer p;
  while (true) {
    if (!objNextLine(blob, pos, line)) return bad("want \"oid sha256:<hex>\"");
    if (!line.starts_with("ext-")) break;
    // ext-<digit>-<name> sha256:<hex>
    if (line.size() < 7 || line[4] < '0' || line[4] > '9' || line[5] != '-') return bad("malformed extension");
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return bad("malformed extension");
    LfsExtension e;
    e.priority = line[4] - '0';
    // The first six characters are known to hold no space, so sp is at least 6 and the length
    // can't wrap. A space right at 6 gives an empty name, which is refused below.
    e.name = std::string(line.substr(6, sp - 6));
    const std::string_view value = line.substr(sp + 1);
    if (!objIsExtensionName(e.name) || !value.starts_with("sha256:") || !objIsSha256Hex(value.substr(7)))
      return bad("malformed extension");
    // Strictly greater than the previous one, so a repeated priority is refused too. With a single
    // digit per line, that allows ten extensions at most.
    if (!p.extensions.empty() && e.priority <= p.extensions.back().priority) return bad("extension priorities out of order");
    e.oid = std::string(value.substr(7));
    p.extensions.push_back(std::move(e));
  }
  // line is the one that ended the loop, so it has been read but not yet checked.
  if (!line.starts_with("oid sha256:")) return bad("want \"oid sha256:<hex>\"");
  p.oid = std::string(line.substr(11));
  if (!objIsSha256Hex(p.oid)) return bad("oid is not 64 lower-case hex digits");
  if (!objNextLine(blob, pos, line) || !line.starts_with("size ")) return bad("want \"size <n>\"");
  if (!objParseDecimal(line.substr(5), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), p.size))
    return bad("malformed size");
  // pos is past the size line's newline. Anything left, even one more newline, would give the same
  // pointer a second spelling.
  if (pos != blob.size()) return bad("text after the size line");
  return p;
}

}  // namespace git

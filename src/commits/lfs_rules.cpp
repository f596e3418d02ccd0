/*
 * Decides whether a file is kept as an LFS object from its path, size and first bytes.
 * LfsRules::parse reduces .gitattributes text to the lines that settle the filter, byPattern asks
 * them through matchesAttributePattern, and storedAsLfs joins that answer with the size limit and
 * looksBinary. The matching is done by one recursive function, wild, which walks pattern and path
 * side by side and leaves bracket classes to matchClass. The two default texts are ordinary input
 * for parse.
 */
#include "commits/lfs_rules.h"

#include "base/strings.h"

namespace commits {

namespace {

// One string joined from adjacent literals, so each piece needs its own "\n". Without it two lines
// would run together, and parse would take the second pattern for an attribute of the first.
constexpr std::string_view kModelAttributes =
    "*.7z filter=lfs diff=lfs merge=lfs -text\n"
    "*.arrow filter=lfs diff=lfs merge=lfs -text\n"
    "*.bin filter=lfs diff=lfs merge=lfs -text\n"
    "*.bz2 filter=lfs diff=lfs merge=lfs -text\n"
    "*.ckpt filter=lfs diff=lfs merge=lfs -text\n"
    "*.ftz filter=lfs diff=lfs merge=lfs -text\n"
    "*.gz filter=lfs diff=lfs merge=lfs -text\n"
    "*.h5 filter=lfs diff=lfs merge=lfs -text\n"
    "*.joblib filter=lfs diff=lfs merge=lfs -text\n"
    "*.lfs.* filter=lfs diff=lfs merge=lfs -text\n"
    "*.mlmodel filter=lfs diff=lfs merge=lfs -text\n"
    "*.model filter=lfs diff=lfs merge=lfs -text\n"
    "*.msgpack filter=lfs diff=lfs merge=lfs -text\n"
    "*.npy filter=lfs diff=lfs merge=lfs -text\n"
    "*.npz filter=lfs diff=lfs merge=lfs -text\n"
    "*.onnx filter=lfs diff=lfs merge=lfs -text\n"
    "*.ot filter=lfs diff=lfs merge=lfs -text\n"
    "*.parquet filter=lfs diff=lfs merge=lfs -text\n"
    "*.pb filter=lfs diff=lfs merge=lfs -text\n"
    "*.pickle filter=lfs diff=lfs merge=lfs -text\n"
    "*.pkl filter=lfs diff=lfs merge=lfs -text\n"
    "*.pt filter=lfs diff=lfs merge=lfs -text\n"
    "*.pth filter=lfs diff=lfs merge=lfs -text\n"
    "*.rar filter=lfs diff=lfs merge=lfs -text\n"
    "*.safetensors filter=lfs diff=lfs merge=lfs -text\n"
    "saved_model/**/* filter=lfs diff=lfs merge=lfs -text\n"
    "*.tar.* filter=lfs diff=lfs merge=lfs -text\n"
    "*.tar filter=lfs diff=lfs merge=lfs -text\n"
    "*.tflite filter=lfs diff=lfs merge=lfs -text\n"
    "*.tgz filter=lfs diff=lfs merge=lfs -text\n"
    "*.wasm filter=lfs diff=lfs merge=lfs -text\n"
    "*.xz filter=lfs diff=lfs merge=lfs -text\n"
    "*.zip filter=lfs diff=lfs merge=lfs -text\n"
    "*.zst filter=lfs diff=lfs merge=lfs -text\n"
    "*tfevents* filter=lfs diff=lfs merge=lfs -text\n";

// Repeats the model patterns and adds "*.lz4", "*.mds" and the media formats, so a pattern meant
// for both types has to be added to both lists. parse skips the "#" headings.
constexpr std::string_view kDatasetAttributes =
    "*.7z filter=lfs diff=lfs merge=lfs -text\n"
    "*.arrow filter=lfs diff=lfs merge=lfs -text\n"
    "*.bin filter=lfs diff=lfs merge=lfs -text\n"
    "*.bz2 filter=lfs diff=lfs merge=lfs -text\n"
    "*.ckpt filter=lfs diff=lfs merge=lfs -text\n"
    "*.ftz filter=lfs diff=lfs merge=lfs -text\n"
    "*.gz filter=lfs diff=lfs merge=lfs -text\n"
    "*.h5 filter=lfs diff=lfs merge=lfs -text\n"
    "*.joblib filter=lfs diff=lfs merge=lfs -text\n"
    "*.lfs.* filter=lfs diff=lfs merge=lfs -text\n"
    "*.lz4 filter=lfs diff=lfs merge=lfs -text\n"
    "*.mds filter=lfs diff=lfs merge=lfs -text\n"
    "*.mlmodel filter=lfs diff=lfs merge=lfs -text\n"
    "*.model filter=lfs diff=lfs merge=lfs -text\n"
    "*.msgpack filter=lfs diff=lfs merge=lfs -text\n"
    "*.npy filter=lfs diff=lfs merge=lfs -text\n"
    "*.npz filter=lfs diff=lfs merge=lfs -text\n"
    "*.onnx filter=lfs diff=lfs merge=lfs -text\n"
    "*.ot filter=lfs diff=lfs merge=lfs -text\n"
    "*.parquet filter=lfs diff=lfs merge=lfs -text\n"
    "*.pb filter=lfs diff=lfs merge=lfs -text\n"
    "*.pickle filter=lfs diff=lfs merge=lfs -text\n"
    "*.pkl filter=lfs diff=lfs merge=lfs -text\n"
    "*.pt filter=lfs diff=lfs merge=lfs -text\n"
    "*.pth filter=lfs diff=lfs merge=lfs -text\n"
    "*.rar filter=lfs diff=lfs merge=lfs -text\n"
    "*.safetensors filter=lfs diff=lfs merge=lfs -text\n"
    "saved_model/**/* filter=lfs diff=lfs merge=lfs -text\n"
    "*.tar.* filter=lfs diff=lfs merge=lfs -text\n"
    "*.tar filter=lfs diff=lfs merge=lfs -text\n"
    "*.tflite filter=lfs diff=lfs merge=lfs -text\n"
    "*.tgz filter=lfs diff=lfs merge=lfs -text\n"
    "*.wasm filter=lfs diff=lfs merge=lfs -text\n"
    "*.xz filter=lfs diff=lfs merge=lfs -text\n"
    "*.zip filter=lfs diff=lfs merge=lfs -text\n"
    "*.zst filter=lfs diff=lfs merge=lfs -text\n"
    "*tfevents* filter=lfs diff=lfs merge=lfs -text\n"
    "# Audio files - uncompressed\n"
    "*.pcm filter=lfs diff=lfs merge=lfs -text\n"
    "*.sam filter=lfs diff=lfs merge=lfs -text\n"
    "*.raw filter=lfs diff=lfs merge=lfs -text\n"
    "# Audio files - compressed\n"
    "*.aac filter=lfs diff=lfs merge=lfs -text\n"
    "*.flac filter=lfs diff=lfs merge=lfs -text\n"
    "*.mp3 filter=lfs diff=lfs merge=lfs -text\n"
    "*.ogg filter=lfs diff=lfs merge=lfs -text\n"
    "*.wav filter=lfs diff=lfs merge=lfs -text\n"
    "# Image files - uncompressed\n"
    "*.bmp filter=lfs diff=lfs merge=lfs -text\n"
    "*.gif filter=lfs diff=lfs merge=lfs -text\n"
    "*.png filter=lfs diff=lfs merge=lfs -text\n"
    "*.tiff filter=lfs diff=lfs merge=lfs -text\n"
    "# Image files - compressed\n"
    "*.jpg filter=lfs diff=lfs merge=lfs -text\n"
    "*.jpeg filter=lfs diff=lfs merge=lfs -text\n"
    "*.webp filter=lfs diff=lfs merge=lfs -text\n"
    "# Video files - compressed\n"
    "*.mp4 filter=lfs diff=lfs merge=lfs -text\n"
    "*.webm filter=lfs diff=lfs merge=lfs -text\n";

// One character of a "[...]" class at p[pi] (pi just after "["); the
// index after the class, or npos when the class is not closed.
size_t matchClass(std::string_view p, size_t pi, char c, bool& matched) {
  bool negate = false;
  if (pi < p.size() && (p[pi] == '!' || p[pi] == '^')) {
    negate = true;
    ++pi;
  }
  bool hit = false;
  bool first = true;
  // `first` makes a "]" right after the opening or the negation a member: "[]a]" matches "]" or
  // "a" and ends at the second "]".
  while (pi < p.size() && (first || p[pi] != ']')) {
    first = false;
    char lo = p[pi];
    if (lo == '\\' && pi + 1 < p.size()) lo = p[++pi];
    char hi = lo;
    // A "-" makes a range only with a character on both sides, so in "[a-]" it is a plain member.
    // For "[a-f]" hi becomes "f" and pi moves onto it.
    if (pi + 2 < p.size() && p[pi + 1] == '-' && p[pi + 2] != ']') {
      hi = p[pi + 2];
      if (hi == '\\' && pi + 3 < p.size()) hi = p[++pi + 2];
      pi += 2;
    }
    if (lo <= c && c <= hi) hit = true;
    ++pi;
  }
  if (pi >= p.size()) return std::string_view::npos;
  matched = hit != negate;
  return pi + 1;
}

// True when the pattern from pi on matches all of the path from ti on. Plain characters advance
// both indexes; a star tries its possible lengths by calling wild on the rest of the pattern and
// returns from within its own branch. Whole strings are passed with indexes because the "**" test
// looks back at p[pi - 1].
bool wild(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      const bool twice = pi + 1 < p.size() && p[pi + 1] == '*';
      if (twice && (pi == 0 || p[pi - 1] == '/') && (pi + 2 == p.size() || p[pi + 2] == '/')) {
        // "**" as a whole segment: any number of folders.
        if (pi + 2 == p.size()) return true;
        for (size_t k = ti;;) {
          if (wild(p, pi + 3, t, k)) return true;
          const size_t slash = t.find('/', k);
          if (slash == std::string_view::npos) return false;
          k = slash + 1;
        }
      }
      // "*" (and "**" inside a segment): anything but "/".
      size_t next = pi + (twice ? 2 : 1);
      // The rest is tried before t[k] is looked at, so a star may match nothing and may end right
      // before a "/". With "*.bin" and "a.bin", ".bin" fails at k = 0 and matches at k = 1.
      for (size_t k = ti;; ++k) {
        if (wild(p, next, t, k)) return true;
        if (k >= t.size() || t[k] == '/') return false;
      }
    }
    if (ti >= t.size()) return false;
    if (c == '?') {
      if (t[ti] == '/') return false;
    } else if (c == '[') {
      // Checked before the class, since a negated one such as "[!a]" would otherwise accept "/".
      if (t[ti] == '/') return false;
      bool matched = false;
      const size_t after = matchClass(p, pi + 1, t[ti], matched);
      if (after == std::string_view::npos) {
        if (t[ti] != '[') return false;  // an unclosed "[" is itself
      } else {
        if (!matched) return false;
        pi = after;
        ++ti;
        continue;
      }
    } else if (c == '\\' && pi + 1 < p.size()) {
      ++pi;
      if (p[pi] != t[ti]) return false;
    } else if (c != t[ti]) {
      return false;
    }
    ++pi;
    ++ti;
  }
  // Path text left over means no match, so "*.tar" does not take "a.tar.gz".
  return ti == t.size();
}

// The blank-separated fields of a line.
std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string_view defaultGitAttributes(std::string_view type) {
  // Any type other than "datasets" gets the model list. The view points at a constant and stays
  // valid for the life of the program.
  return type == "datasets" ? kDatasetAttributes : kModelAttributes;
}

bool matchesAttributePattern(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || pattern.back() == '/') return false;  // a folder pattern names no file
  // Tested before the leading "/" is dropped, so "/a.bin" matches only at the root, while "a.bin"
  // also matches "x/a.bin".
  if (pattern.find('/') == std::string_view::npos) {
    const size_t slash = path.rfind('/');
    return wild(pattern, 0, slash == std::string_view::npos ? path : path.substr(slash + 1), 0);
  }
  if (pattern.front() == '/') pattern.remove_prefix(1);
  return wild(pattern, 0, path, 0);
}

LfsRules LfsRules::parse(std::string_view text) {
  LfsRules out;
  for (const std::string& raw : base::split(text, '\n')) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    // Stays empty when no attribute touches the filter, as in "*.txt text"; such a line makes no
    // rule, so an earlier matching line still decides. Within a line the last filter attribute
    // wins.
    std::optional<bool> lfs;
    for (size_t i = 1; i < fields.size(); ++i) {
      const std::string& a = fields[i];
      if (a == "filter=lfs") lfs = true;
      else if (a == "-filter" || a == "!filter" || (a.starts_with("filter=") && a != "filter=lfs")) lfs = false;
    }
    if (lfs) out.rules_.push_back({fields[0], *lfs});
  }
  return out;
}

std::optional<bool> LfsRules::byPattern(std::string_view path) const {
  // Walks backwards so that the first match found is the last matching line: after "*.bin
  // filter=lfs" and "small.bin -filter", "small.bin" gives false and "big.bin" true.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
    if (matchesAttributePattern(it->pattern, path)) return it->lfs;
  return std::nullopt;
}

bool looksBinary(std::string_view s) {
  size_t controls = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0) return true;
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\b' && b != 0x1b) || b == 0x7f)
        ++controls;
      ++i;
      continue;
    }
    size_t len = 0;
    // The lead byte fixes the length; 0x80 to 0xc1 and 0xf5 upwards cannot begin a UTF-8
    // character.
    if (b >= 0xc2 && b <= 0xdf) len = 2;
    else if (b >= 0xe0 && b <= 0xef) len = 3;
    else if (b >= 0xf0 && b <= 0xf4) len = 4;
    else return true;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return false;  // cut at the end of the sample
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return true;
    }
    i += len;
  }
  // In 512 bytes, 51 controls are still text (510) and 52 are binary (520). An empty sample gives
  // 0 > 0 and counts as text.
  return controls * 10 > s.size();
}

bool storedAsLfs(const LfsRules& rules, std::string_view path, int64_t size, std::string_view sample) {
  // Comes before the patterns, so an empty "a.bin" is regular too.
  if (size == 0) return false;
  // Only a true answer settles it. A path with "-filter" falls through and is still LFS when it is
  // large or looks binary.
  if (auto byPattern = rules.byPattern(path); byPattern && *byPattern) return true;
  if (size > kMaxRegularSize) return true;
  return looksBinary(sample.substr(0, kSampleSize));
}

}  // namespace commits

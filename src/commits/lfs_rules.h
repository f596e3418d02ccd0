// Which files a repository keeps as Git LFS objects and which as regular
// git files, decided as the Hub decides them when a client announces its
// files (preupload):
//   - an empty file is regular;
//   - a path the revision's .gitattributes gives "filter=lfs" is LFS, one it
//     unsets the filter for ("-filter", "!filter", another filter) is not
//     LFS by pattern; the last matching line wins, as in git;
//   - a file larger than 10 MiB is LFS;
//   - a file whose first bytes (the client's 512-byte sample) look binary
//     is LFS;
//   - everything else (small text: configs, cards, tokenizers) is regular.
// A new repository starts with the Hub's default .gitattributes
// (defaultGitAttributes), so "*.safetensors", "*.bin" and the other weight
// and archive formats are LFS at any size.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commits {

// The largest file the Hub keeps as a regular git file.
inline constexpr int64_t kMaxRegularSize = 10LL << 20;
// The bytes of a file a client sends as its sample.
inline constexpr size_t kSampleSize = 512;
// The path of the attributes file that holds the patterns.
inline constexpr std::string_view kGitAttributesPath = ".gitattributes";

// The .gitattributes the Hub writes into a new repository of a type
// ("models" or "datasets"; datasets add audio, image and video formats).
std::string_view defaultGitAttributes(std::string_view type);

// The LFS lines of a .gitattributes file.
class LfsRules {
 public:
  LfsRules() = default;
  static LfsRules parse(std::string_view gitattributes);

  // true: the last line matching `path` sets filter=lfs; false: it unsets
  // or changes the filter; nullopt: no line decides.
  std::optional<bool> byPattern(std::string_view path) const;

 private:
  struct Rule {
    std::string pattern;
    bool lfs = false;
  };
  std::vector<Rule> rules_;
};

// Git's wildmatch of a .gitattributes pattern against a repository path:
// a pattern without "/" matches the file name at any depth; one with "/"
// matches the whole path from the root ("**" spans folders); "*", "?" and
// "[...]" never match "/".
bool matchesAttributePattern(std::string_view pattern, std::string_view path);

// Whether the first bytes of a file look binary: a NUL byte, bytes that are
// not UTF-8 (a character cut at the sample's end is not counted), or more
// than a tenth control characters other than tab, line feeds, form feed and
// escape.
bool looksBinary(std::string_view sample);

// The decision above for a file of `size` bytes whose first bytes are
// `sample` (empty when the client sent none).
bool storedAsLfs(const LfsRules& rules, std::string_view path, int64_t size, std::string_view sample);

}  // namespace commits

#include "commits/summary.h"

#include "base/log.h"
#include "catalogue/resource_infos.h"
#include "commits/tree.h"

namespace commits {
namespace {

constexpr std::string_view kReadme = "README.md";
// The most of a README read for its card.
constexpr size_t kMaxReadmeBytes = 1 << 20;

bool touchesReadme(const std::vector<commits::Operation>& operations) {
  for (const auto& op : operations) {
    if (op.path == kReadme) return true;
    if (op.kind == commits::Operation::Kind::kDeleteFolder && (op.path.empty() || op.path == "/")) return true;
  }
  return false;
}

// The card of the README at `commitID`: empty without a README; nullopt
// when it cannot be read or parsed (the record keeps its old card).
std::optional<catalogue::FrontMatter> cardAt(const SummarySources& from, const base::Context& ctx,
                                             const catalogue::RepoRef& repo, const std::string& commitID) {
  auto snap = from.revisions.snapshot(repo, commitID);
  if (!snap) return std::nullopt;
  auto readme = snap->tree->file(kReadme);
  if (!readme) {
    TLOG("summary of " + repo.str() + ": README not looked up: " + readme.error().text());
    return std::nullopt;
  }
  if (!*readme) return catalogue::FrontMatter{};
  auto text = from.contents.read(ctx, repo, **readme, kMaxReadmeBytes);
  if (!text) {
    TLOG("summary of " + repo.str() + ": README not read: " + text.error().text());
    return std::nullopt;
  }
  auto card = catalogue::parseFrontMatter(*text);
  if (!card) return catalogue::FrontMatter{};
  return std::move(*card);
}

}  // namespace

void summarizeMainHead(const SummarySources& from, const base::Context& ctx, const catalogue::RepoRef& repo,
                       const commits::Commit& head, const std::vector<commits::Operation>& operations) {
  std::optional<catalogue::FrontMatter> card;
  if (touchesReadme(operations)) card = cardAt(from, ctx, repo, head.id);
  auto err = from.records.update(repo, [&](catalogue::RepoRecord& record) {
    // A slower commit that landed earlier does not take the summary back.
    if (record.lastModified <= head.date) {
      record.sha = head.id;
      record.lastModified = head.date;
    }
    if (card) {
      record.tags = card->tags.value_or(std::vector<std::string>{});
      record.libraryName = card->libraryName.value_or("");
    }
  });
  if (err && err.code() != base::Code::kNotFound)
    TLOG("the record of " + repo.str() + " keeps its old summary: " + err.text());
}

}  // namespace commits

#include "commits/commit_flow.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "commits/discussions.h"
#include "commits/lfs_rules.h"
#include "commits/summary.h"
#include "commits/tree.h"
#include "commits/tree_diff.h"

namespace commits {

BASE_DEFINE_ERROR(errRepositoryGone, "the repository is being deleted", base::Code::kNotFound)
BASE_DEFINE_ERROR(errKeptCommitGone, "a commit to keep is gone", base::Code::kNotFound)

namespace {

// The revision of a branch a writer names: the branch, or a pull request's
// ref.
std::string branchRevision(const std::string& branch) {
  return pullRequestNumber(branch) ? branch : "refs/heads/" + branch;
}

}  // namespace

CommitFlow::CommitFlow(Deps deps, CommitFlowOptions opts) : d_(std::move(deps)), opts_(opts) {}

CommitFlow::Draft CommitFlow::draft(const base::Context& ctx, const layout::RepoRef& repo) const {
  return Draft(*this, ctx, repo);
}

base::Error CommitFlow::Draft::addFile(std::string path, std::string bytes) {
  Operation op;
  op.path = std::move(path);
  op.entry.size = static_cast<int64_t>(bytes.size());
  op.entry.lfs = false;
  op.entry.blob = gitBlobID(bytes);
  ops_.push_back(std::move(op));
  pendingBytes_ += bytes.size();
  pending_.emplace_back(ops_.size() - 1, std::move(bytes));
  if (pending_.size() >= flow_->opts_.batchFiles || pendingBytes_ >= flow_->opts_.batchBytes) return flush();
  return {};
}

void CommitFlow::Draft::add(Operation op) { ops_.push_back(std::move(op)); }

base::Error CommitFlow::Draft::flush() {
  if (pending_.empty()) return {};
  // Stored before the commit names them: a commit that fails later leaves
  // content nothing names, never a changed file.
  std::vector<std::string> shas(pending_.size());
  auto err = base::firstFailure(pending_.size(), flow_->opts_.writers, [&](size_t i) {
    auto sha = flow_->d_.contents->putBytes(*ctx_, repo_, pending_[i].second);
    if (!sha) return sha.error();
    shas[i] = std::move(*sha);
    return base::Error();
  });
  if (err) return err;
  for (size_t i = 0; i < pending_.size(); ++i) {
    Operation& op = ops_[pending_[i].first];
    op.entry.sha256 = std::move(shas[i]);
    op.stored = true;
  }
  pending_.clear();
  pendingBytes_ = 0;
  return {};
}

base::Result<std::vector<Operation>> CommitFlow::prepare(Draft& draft, const std::string& branch,
                                                         std::string_view account,
                                                         const std::vector<std::string>& keepFrom) const {
  if (auto err = draft.flush()) return base::Fail(err);
  std::vector<Operation> ops = std::move(draft.ops_);
  draft.ops_.clear();
  // The content the commit names goes into a keep record before anything
  // checks that the repository holds it. The record stays for a collection
  // to remove after its grace period: a collection that listed the refs
  // before this commit's head moved learns of what it names only from it.
  if (d_.keeper) {
    std::vector<std::string> shas;
    for (const auto& op : ops)
      if (op.kind == Operation::Kind::kPut && !op.entry.sha256.empty()) shas.push_back(op.entry.sha256);
    auto kept = d_.keeper->keep(*draft.ctx_, draft.repo_, shas, keepFrom);
    if (!kept) {
      if (kept.error().code() == base::Code::kNotFound) return base::Fail(base::Wrap(errKeptCommitGone(), kept.error()));
      return base::Fail(kept.error());
    }
  }
  if (auto err = sizeCopies(draft.repo_, branch, ops)) return base::Fail(err);
  if (d_.checkContents)
    if (auto err = d_.checkContents(*draft.ctx_, draft.repo_, ops, account)) return base::Fail(err);
  return ops;
}

base::Error CommitFlow::sizeCopies(const layout::RepoRef& repo, const std::string& branch,
                                   std::vector<Operation>& ops) const {
  // The sizes the branch's files give, read in one walk of them.
  std::map<std::string, int64_t, std::less<>> held;
  for (const auto& op : ops)
    if (op.kind == Operation::Kind::kPut && op.entry.size < 0) held.emplace(op.entry.sha256, -1);
  if (held.empty()) return {};
  auto snap = d_.revisions->snapshot(repo, branchRevision(branch));
  if (snap) {
    size_t left = held.size();
    if (auto err = snap->tree->forEachFile([&](const Entry& e) {
          auto it = held.find(e.sha256);
          if (it != held.end() && it->second < 0) {
            it->second = e.size;
            --left;
          }
          return left > 0;
        }))
      return err;
  } else if (!snap.error().is(errRevisionNotFound())) {
    return snap.error();
  }
  for (auto& op : ops) {
    if (op.kind != Operation::Kind::kPut || op.entry.size >= 0) continue;
    if (int64_t size = held.at(op.entry.sha256); size >= 0) {
      op.entry.size = size;
      continue;
    }
    auto size = d_.revisions->heldSize(repo, op.entry.sha256);
    if (!size) return size.error();
    if (!*size)
      return base::Wrap(errContentMissing(),
                        base::Errorf("no content " + op.entry.sha256 + " to copy to " + base::quote(op.path)));
    op.entry.size = **size;
  }
  return {};
}

base::Result<std::shared_ptr<const Commit>> CommitFlow::commit(const base::Context& ctx, const layout::RepoRef& repo,
                                                               const CommitRequest& request, Landing landing) const {
  // A commit that raced a deletion (here or on another server) is taken
  // back instead of answering success in a repository that is gone.
  const std::string head = d_.revisions->headKey(repo, request.branch);
  const bool guard = landing.guardDeletion;
  if (guard && d_.marks && d_.marks->covers(head)) return base::Fail(errRepositoryGone());
  auto made = d_.revisions->commit(repo, request);
  if (!made) return made;
  const Commit& c = **made;
  if (guard) {
    base::Result<bool> still = true;
    if (d_.repos) {
      d_.repos->forgetRecord(repo);
      still = d_.repos->hasAnyRecord(repo);
    }
    if ((d_.marks && d_.marks->covers(head)) || (still && !*still)) {
      TLOG("commit " + c.id + " on " + repo.str() + "@" + request.branch +
           " raced the deletion of the repository; taken back");
      if (auto err = takeBack(head, c, still && !*still))
        TLOG("the head of " + repo.str() + "@" + request.branch + " stays at " + c.id + ": " + err.text());
      d_.revisions->forget(repo);
      return base::Fail(errRepositoryGone());
    }
  }
  TLOG("commit " + c.id + " on " + repo.str() + "@" + request.branch + ": " +
       std::to_string(request.operations.size()) + " operations, " + std::to_string(c.fileCount) + " files");
  if (request.branch == kMainBranch) noteMainHead(ctx, repo, c, request.operations);
  return made;
}

base::Error CommitFlow::advance(const base::Context& ctx, const layout::RepoRef& repo, const std::string& branch,
                                const std::string& from, const std::string& to) const {
  if (auto err = d_.revisions->advanceBranch(repo, branch, from, to)) return err;
  if (branch != kMainBranch || !d_.records) return {};
  // The lists show main's head (and its README's card): the operations
  // that would have made it, for the summary to see what changed.
  auto before = d_.revisions->snapshot(repo, from);
  auto after = d_.revisions->snapshot(repo, to);
  if (!before || !after) return {};
  // Only what differs is read.
  auto moved = diffTrees(*before->tree, *after->tree, 1000000);
  if (!moved) return {};
  std::vector<Operation> ops;
  for (const auto& c : changesOf(moved->before, moved->after)) {
    Operation op;
    op.path = c.path;
    if (c.after) op.entry = *c.after;
    else op.kind = Operation::Kind::kDeleteFile;
    ops.push_back(std::move(op));
  }
  if (!ops.empty()) noteMainHead(ctx, repo, *after->commit, ops);
  return {};
}

void CommitFlow::noteMainHead(const base::Context& ctx, const layout::RepoRef& repo, const Commit& head,
                              const std::vector<Operation>& ops) const {
  if (!d_.records) return;
  summarizeMainHead({*d_.records, *d_.revisions, *d_.contents}, ctx, repo, head, ops);
}

base::Error CommitFlow::takeBack(const std::string& head, const Commit& c, bool gone) const {
  if (!d_.bucket) return {};
  const auto& ctx = base::Context::SharedBackground();
  // Only while the head is still this commit's: away when the repository
  // is gone or the commit made the branch; else back to where it was (a
  // move copying the repository keeps the branch as it was).
  auto now = d_.bucket->read(ctx, head, 128);
  if (!now) return now.error().code() == base::Code::kNotFound ? base::Error() : now.error();
  if (base::trimSpace(now->bytes) != c.id) return {};
  if (gone || c.parents.empty()) return d_.bucket->remove(ctx, head);
  store::WriteOptions swap;
  swap.precondition = store::Precondition::matches(now->etag);
  auto back = d_.bucket->write(ctx, head, c.parents.front(), swap);
  return back ? base::Error() : back.error();
}

std::vector<std::pair<std::string, std::string>> CommitFlow::firstFiles(
    const layout::RepoRef& repo, std::vector<std::pair<std::string, std::string>> files) {
  if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.first == kGitAttributesPath; }))
    files.emplace(files.begin(), std::string(kGitAttributesPath), std::string(defaultGitAttributes(repo.Type)));
  return files;
}

base::Error CommitFlow::admitFirst(const layout::RepoRef& repo,
                                   const std::vector<std::pair<std::string, std::string>>& files) const {
  if (!d_.accounting) return {};
  int64_t bytes = 0;
  for (const auto& f : firstFiles(repo, files)) bytes += static_cast<int64_t>(f.second.size());
  return d_.accounting->admit(std::string(layout::ownerOf(repo.ID)), bytes);
}

base::Result<std::shared_ptr<const Commit>> CommitFlow::commitFirst(
    const base::Context& ctx, const layout::RepoRef& repo, std::vector<std::pair<std::string, std::string>> files,
    const std::string& author) const {
  CommitRequest first;
  first.branch = std::string(kMainBranch);
  first.createBranch = true;
  first.title = "initial commit";
  first.author = author;
  auto d = draft(ctx, repo);
  for (auto& [path, bytes] : firstFiles(repo, std::move(files)))
    if (auto err = d.addFile(std::move(path), std::move(bytes))) return base::Fail(err);
  // Regular files only: nothing to size or to check.
  if (auto err = d.flush()) return base::Fail(err);
  first.operations = std::move(d.ops_);
  Landing landing;
  landing.guardDeletion = false;
  return commit(ctx, repo, first, landing);
}

}  // namespace commits

/*
 * Serves git clients from the stored revisions: reads commits, trees and blobs for a fetch, and
 * takes in the objects and ref updates of a push. open() admits a repository, StoredGitRepository
 * answers reads from encoded git objects and blob records, and its push() makes a StoredPushSink.
 * The sink gathers a push in memory through object(); apply() then writes blobs, trees and commits
 * in that order and moves the refs after them, one by one. For a ref, an empty string means done,
 * a text is the reason it was refused, and a failed Result ends the push.
 */
#include "commits/git_backend.h"

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "git/objects.h"

namespace commits {

namespace {

// Contents of a push are written under this context, not under one handed in by the caller.
const base::Context& gitCtx() { return base::Context::SharedBackground(); }

// Whole blobs read back (delta bases of a thin push) are at most this big.
constexpr size_t kMaxBlobRead = size_t{256} << 20;

// Holds one push until apply(). Nothing is written to the store before that, so a push refused
// while its objects come in leaves none of them behind.
class StoredPushSink final : public git::PushSink {
 public:
  StoredPushSink(const StoredGitRepositories::Deps& d, layout::RepoRef repo, GitPusher pusher)
      : d_(d), repo_(std::move(repo)), pusher_(std::move(pusher)) {}

  base::Error object(git::Kind kind, const git::Oid& id, std::string_view body) override {
    // Counts every kind of object, tags too, before it is copied, so what the maps hold stays
    // within maxHeldBytes.
    held_ += body.size();
    if (held_ > d_.options.maxHeldBytes)
      return base::Errorf("the push holds more than " + std::to_string(d_.options.maxHeldBytes >> 20) +
                              " MiB of commits, trees and files: push fewer commits at a time",
                          base::Code::kTooLarge);
    if (kind != git::Kind::kBlob) {
      // Commits, trees and tags share this map; newCommits() and tagTarget() look ids up in it.
      objects_.emplace(id, git::Object{kind, std::string(body)});
      return {};
    }
    Blob b;
    if (auto pointer = git::parseLfsPointer(body)) {
      // A pointer is accepted only when the repository holds that content at that size; otherwise
      // a commit could name a file that cannot be fetched.
      auto held = d_.revisions->hasContent(repo_, pointer->oid, static_cast<int64_t>(pointer->size));
      if (!held) return held.error();
      if (!*held)
        return base::Errorf("LFS object " + pointer->oid + " (" + std::to_string(pointer->size) +
                                " bytes) is not stored in this repository: upload it first (git lfs push)",
                            base::Code::kFailedPrecondition);
      b.record = Revisions::GitBlob{pointer->oid, static_cast<int64_t>(pointer->size), true, ""};
      // Only the hash and size of a pointer are kept, not its text, so its bytes come off the
      // count again.
      held_ -= body.size();
    } else {
      if (body.size() > d_.options.maxRegularFileBytes) return tooLargeFile(body.size());
      // A regular file has two hashes: its git id, the key in blobs_, and the sha256 of its bytes,
      // kept in the record. The bytes wait here for writeObjects().
      b.record = Revisions::GitBlob{base::sha256Hex(body), static_cast<int64_t>(body.size()), false, ""};
      b.bytes = std::string(body);
    }
    // When an id comes twice, emplace keeps the first.
    blobs_.emplace(id, std::move(b));
    return {};
  }
  // Only blobs beyond the pack reader's memory bound come in pieces: far
  // beyond what a regular file may be.
  base::Error beginBlob(uint64_t size) override { return tooLargeFile(size); }
  // beginBlob() has refused the blob by now, so its pieces are dropped.
  base::Error blobData(std::string_view) override { return {}; }
  base::Error endBlob(const git::Oid&) override { return {}; }

  // Looks in this push alone: an empty optional says nothing about what the repository holds. The
  // text of an LFS blob is made again from its record, as its bytes were not kept.
  base::Result<std::optional<git::Object>> received(const git::Oid& id) override {
    if (auto it = objects_.find(id); it != objects_.end()) return std::optional<git::Object>(it->second);
    if (auto it = blobs_.find(id); it != blobs_.end()) {
      const Blob& b = it->second;
      return std::optional<git::Object>(
          git::Object{git::Kind::kBlob, b.record.lfs ? lfsPointer(b.record.sha256, b.record.size) : b.bytes});
    }
    return std::optional<git::Object>();
  }

  void discard() override {
    objects_.clear();
    blobs_.clear();
    // Reset together with the maps, so the limit counts afresh.
    held_ = 0;
  }

  base::Result<std::vector<std::string>> apply(const std::vector<git::RefUpdate>& updates) override {
    // Done once, ahead of all updates, so no ref comes to name a pushed commit before its objects
    // are written.
    if (auto err = writeObjects()) return base::Fail(err);
    std::vector<std::string> out;
    for (const auto& u : updates) {
      auto why = applyOne(u);
      // A refusal concerns one ref and the others go on. A failure stops the loop, with earlier
      // updates already in effect. The answers keep the order of `updates`.
      if (!why) return base::Fail(why.error());
      out.push_back(*why);
    }
    return out;
  }

 private:
  struct Blob {
    Revisions::GitBlob record;
    std::string bytes;  // a regular file's
  };

  base::Error tooLargeFile(uint64_t size) const {
    return base::Errorf("a file of " + std::to_string(size) + " bytes is over the " +
                            std::to_string(d_.options.maxRegularFileBytes >> 20) +
                            " MiB that git may push without LFS: track it with Git LFS (git lfs track)",
                        base::Code::kTooLarge);
  }

  // Contents and blob records first, then trees and commits: whatever
  // names an object is written after it.
  base::Error writeObjects() {
    // The list gives the workers an index to share out. blobs_ is not changed while they run, so
    // the pointers into it stay valid.
    std::vector<std::pair<const git::Oid*, Blob*>> blobs;
    for (auto& [id, b] : blobs_) blobs.emplace_back(&id, &b);
    if (auto err = base::firstFailure(blobs.size(), d_.options.writers, [&](size_t i) -> base::Error {
          Blob& b = *blobs[i].second;
          // object() found the content of an LFS file in the store, so only its record is written.
          // For a regular file the content goes first, because the record names it.
          if (!b.record.lfs) {
            auto put = d_.contents->putBytes(gitCtx(), repo_, b.bytes);
            if (!put) return put.error();
          }
          return d_.revisions->writeGitBlob(repo_, blobs[i].first->hex(), b.record);
        }))
      return err;
    std::vector<const git::Object*> trees, commits;
    for (const auto& [id, o] : objects_) {
      if (o.kind == git::Kind::kTree) trees.push_back(&o);
      if (o.kind == git::Kind::kCommit) commits.push_back(&o);
    }
    // The batch of trees is finished before the commits begin. Tag objects are in neither list;
    // applyOne() uses just their target and message.
    for (auto* list : {&trees, &commits})
      if (auto err = base::firstFailure(list->size(), d_.options.writers, [&](size_t i) {
            return d_.revisions->writeGitObject(repo_, (*list)[i]->kind, (*list)[i]->body);
          }))
        return err;
    return {};
  }

  // The pushed commits `tip` reaches, parents before children.
  std::vector<git::Oid> newCommits(const git::Oid& tip) {
    // Depth-first with its own stack, so a long history cannot exhaust the call stack. A commit
    // goes back on the stack marked expanded and is put out once its parents are done. With C on B
    // on A, where A was not pushed, A is dropped, then B and C come out in that order.
    std::vector<git::Oid> order;
    std::unordered_set<git::Oid, git::OidHasher> seen;
    std::vector<std::pair<git::Oid, bool>> stack{{tip, false}};
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        order.push_back(id);
        continue;
      }
      auto it = objects_.find(id);
      // The walk ends at ids the push did not bring, and `seen` keeps a commit reached along two
      // lines of a merge from coming out twice.
      if (it == objects_.end() || it->second.kind != git::Kind::kCommit || !seen.insert(id).second) continue;
      stack.emplace_back(id, true);
      // A commit that does not parse stays in the order without its parents, so importFor() still
      // meets it.
      if (auto c = git::parseCommit(it->second.body))
        for (const auto& p : c->parents) stack.emplace_back(p, false);
    }
    return order;
  }

  // The commit a pushed tag names in the end (annotated tags peeled).
  std::optional<std::pair<git::Oid, std::string>> tagTarget(const git::Oid& id) {
    git::Oid at = id;
    std::string message;
    // Bounds a chain of tags. Seven tags resolve, as the eighth turn finds the commit; a chain of
    // eight gives nullopt.
    for (int hops = 0; hops < 8; ++hops) {
      auto it = objects_.find(at);
      // Nothing is proved about this id here; importFor() checks that the repository has such a
      // commit.
      if (it == objects_.end()) return std::make_pair(at, message);  // a commit of the repository, or pushed
      if (it->second.kind == git::Kind::kCommit) return std::make_pair(at, message);
      if (it->second.kind != git::Kind::kTag) return std::nullopt;
      auto tag = git::parseTag(it->second.body);
      if (!tag) return std::nullopt;
      // The outermost tag that has a message supplies it.
      if (message.empty()) message = tag->message;
      at = tag->object;
    }
    return std::nullopt;
  }

  // Three outcomes: an empty string when a ref may name the tip, a text when the pushed history is
  // refused, and a failed Result when the store fails.
  base::Result<std::string> importFor(const git::Oid& tip) {
    // Parents come first, so a commit is imported after those of its parents that came in the same
    // push.
    for (const git::Oid& c : newCommits(tip)) {
      auto imported = d_.revisions->importGitCommit(repo_, c.hex(), d_.options.maxTreeDepth);
      if (!imported) {
        if (imported.error().code() == base::Code::kInvalidArgument || imported.error().is(errRevisionNotFound()))
          return "commit " + c.hex() + " refused: " + imported.error().text();
        return base::Fail(imported.error());
      }
    }
    // The tip itself may be a commit of the repository already.
    auto there = d_.revisions->commit(repo_, tip.hex());
    if (!there) {
      if (there.error().is(errRevisionNotFound())) return "commit " + tip.hex() + " is not a commit of the repository";
      return base::Fail(there.error());
    }
    // refs() does not advertise such a commit, so a ref moved to it would vanish from git's view.
    if (!(*there)->isGit()) return "commit " + tip.hex() + " has no git form";
    return std::string();
  }

  // The current value of a ref, "" when it does not exist.
  base::Result<std::string> current(const std::string& name) {
    auto refs = d_.revisions->refs(repo_);
    if (!refs) return base::Fail(refs.error());
    const bool tag = name.starts_with("refs/tags/");
    // "refs/tags/" has 10 characters and "refs/heads/" 11, so "refs/heads/main" gives "main". A
    // name not under tags is taken for a branch.
    const std::string shortName = name.substr(tag ? 10 : 11);
    for (const auto& r : tag ? refs->tags : refs->branches)
      if (r.name == shortName) return r.commit;
    return std::string();
  }

  // The order matters: the commit is imported, then named in a keep record, and the ref moves
  // last. A refusal at an earlier step leaves the ref as it was.
  base::Result<std::string> applyOne(const git::RefUpdate& u) {
    const bool tag = u.name.starts_with("refs/tags/");
    const std::string shortName = u.name.substr(tag ? 10 : 11);
    if (u.deletes()) {
      auto now = current(u.name);
      if (!now) return base::Fail(now.error());
      // Compares with the value the client last saw, so a delete does not drop work that landed
      // since.
      if (*now != u.oldId.hex()) return std::string("stale info: the ref moved since it was read");
      base::Error err = tag ? d_.revisions->deleteTag(repo_, shortName) : d_.revisions->deleteBranch(repo_, shortName);
      if (err) return refusal(err);
      return std::string();
    }
    git::Oid commit = u.newId;
    std::string message;
    if (tag) {
      // Tags are only made or deleted here; createTag() is given no old value to compare with.
      if (!u.creates()) return std::string("a tag cannot be moved: delete it, then push it again");
      auto target = tagTarget(u.newId);
      if (!target) return std::string("a tag must name a commit");
      // From here on the commit stands for the tag, so a ref made from an annotated tag names the
      // commit itself.
      commit = target->first;
      message = target->second;
    }
    auto imported = importFor(commit);
    if (!imported) return base::Fail(imported.error());
    if (!imported->empty()) return *imported;
    // What the ref will name is named in a keep record first: a collection
    // running now keeps it and everything below it.
    if (d_.keeper) {
      auto c = d_.revisions->commit(repo_, commit.hex());
      if (!c) return base::Fail(c.error());
      KeepRecord keep;
      keep.commits.push_back(commit.hex());
      if ((*c)->isGit()) keep.dirs.push_back((*c)->root);
      auto kept = d_.keeper->keep(base::Context::SharedBackground(), repo_, std::move(keep));
      if (!kept) {
        // Refuses this ref only, as pushing again can bring the objects back; other failures end
        // the push.
        if (kept.error().code() == base::Code::kNotFound)
          return std::string("what the push named was removed meanwhile; push again");
        return base::Fail(kept.error());
      }
    }
    // A tag or a new branch is created. An existing branch is advanced with the old id the client
    // named, through `flow` when one is set and directly otherwise.
    base::Error err;
    if (tag) err = d_.revisions->createTag(repo_, shortName, commit.hex(), message);
    else if (u.creates()) {
      err = d_.revisions->createBranch(repo_, shortName, commit.hex(), false, false, pusher_.name);
      // A branch git was not shown: its head is a commit of an earlier
      // version, which has no git form until a commit is made on it.
      if (err && err.code() == base::Code::kAlreadyExists)
        if (auto now = current(u.name); now && !now->empty())
          if (auto head = d_.revisions->commit(repo_, *now); head && !(*head)->isGit())
            return "the branch exists with commits of an earlier version, which git does not see: make one commit "
                   "through the API (or the web page) first, then fetch and push again";
    }
    else if (d_.flow)
      err = d_.flow->advance(base::Context::SharedBackground(), repo_, shortName, u.oldId.hex(), commit.hex());
    else err = d_.revisions->advanceBranch(repo_, shortName, u.oldId.hex(), commit.hex());
    if (err) return refusal(err);
    return std::string();
  }

  // A refused ref update's reason for the client; a store failure fails
  // the push.
  base::Result<std::string> refusal(const base::Error& err) {
    // Tested before the codes, so a moved branch gets its own advice whatever code the error
    // carries.
    if (err.is(errBranchMoved())) return std::string("stale info: the branch moved (a commit landed first); fetch and try again");
    switch (err.code()) {
      case base::Code::kAlreadyExists:
        return std::string("stale info: the ref exists already");
      case base::Code::kNotFound:
      case base::Code::kPermissionDenied:
      case base::Code::kInvalidArgument:
      case base::Code::kFailedPrecondition:
      case base::Code::kTooLarge:
        return err.text();
      default:
        return base::Fail(err);
    }
  }

  // A reference, so the StoredGitRepositories this came from must outlive the sink.
  const StoredGitRepositories::Deps& d_;
  layout::RepoRef repo_;
  GitPusher pusher_;
  std::unordered_map<git::Oid, git::Object, git::OidHasher> objects_;
  std::unordered_map<git::Oid, Blob, git::OidHasher> blobs_;
  // Bytes counted against maxHeldBytes; LFS pointers are taken off again.
  uint64_t held_ = 0;
};

class StoredGitRepository final : public GitRepository {
 public:
  StoredGitRepository(const StoredGitRepositories::Deps& d, layout::RepoRef repo) : d_(d), repo_(std::move(repo)) {}

  // Looks for an encoded object first, then for a blob. Only kNotFound leads on to the second
  // look, so a store failure is not taken for a missing object.
  base::Result<git::Object> read(const git::Oid& id) override {
    auto encoded = d_.revisions->readGitObject(repo_, id.hex());
    if (encoded) return decode(id, *encoded);
    if (encoded.error().code() != base::Code::kNotFound) return base::Fail(encoded.error());
    auto stream = openBlob(id);
    if (!stream) return base::Fail(stream.error());
    // The size comes from the record, so a blob over 256 MiB is refused before its bytes are read
    // into memory.
    if (stream->size > kMaxBlobRead)
      return base::Fail(base::Errorf("blob " + id.hex() + " is too large to read whole", base::Code::kTooLarge));
    auto bytes = base::readAtMost(*stream->body, static_cast<size_t>(stream->size));
    if (!bytes) return base::Fail(bytes.error());
    return git::Object{git::Kind::kBlob, std::move(*bytes)};
  }

  // Asked for blobs mostly (commits and trees the walk read are kept).
  base::Result<git::ObjectStream> open(const git::Oid& id) override {
    // Tries blobs first, the reverse of read(). Only errObjectMissing goes on to the general way;
    // other failures are returned as they are.
    auto stream = openBlob(id);
    if (stream || !stream.error().is(git::errObjectMissing())) return stream;
    // Called by its class name, so this override does not call itself.
    return git::ObjectSource::open(id);
  }

  base::Result<std::optional<git::Object>> readSmall(const git::Oid& id, git::Kind kind, uint64_t maxBytes) override {
    if (kind == git::Kind::kBlob) {
      auto blob = d_.revisions->gitBlob(repo_, id.hex());
      if (!blob) return base::Fail(blob.error());
      if (*blob) {
        const uint64_t size = blobSize(**blob);
        // Decided from the record, before the content is opened. An empty optional here means too
        // big, not missing.
        if (size > maxBytes) return std::optional<git::Object>();
        auto body = d_.revisions->openGitBlob(repo_, **blob);
        if (!body) return base::Fail(body.error());
        auto bytes = base::readAtMost(**body, static_cast<size_t>(size));
        (*body)->close();
        if (!bytes) return base::Fail(bytes.error());
        return std::optional<git::Object>(git::Object{git::Kind::kBlob, std::move(*bytes)});
      }
    }
    // Takes the other kinds, and blobs that have no record.
    return git::ObjectSource::readSmall(id, kind, maxBytes);
  }
  size_t concurrentReads() const override { return d_.options.readers; }

  // A blob counts as held when its record is there; its content is not opened.
  base::Result<bool> has(const git::Oid& id) override {
    auto encoded = d_.revisions->readGitObject(repo_, id.hex());
    if (encoded) return true;
    if (encoded.error().code() != base::Code::kNotFound) return base::Fail(encoded.error());
    auto blob = d_.revisions->gitBlob(repo_, id.hex());
    if (!blob) return base::Fail(blob.error());
    return blob->has_value();
  }

  base::Result<git::RefList> refs() override {
    auto refs = d_.revisions->refs(repo_);
    if (!refs) return base::Fail(refs.error());
    git::RefList out;
    out.head = "refs/heads/main";
    std::vector<git::Ref> named;
    // Leaves out a ref whose commit is not found instead of failing, so the other refs can still
    // be fetched. Other errors end the whole listing.
    auto add = [&](const std::string& name, const std::string& commitID) -> base::Error {
      auto c = d_.revisions->commit(repo_, commitID);
      if (!c) {
        if (c.error().is(errRevisionNotFound())) return {};
        return c.error();
      }
      // Commits of earlier versions have no git form: not advertised.
      if (!(*c)->isGit()) return {};
      auto id = git::Oid::parse((*c)->id);
      if (!id) return {};
      named.push_back(git::Ref{name, *id, "", std::nullopt});
      return {};
    };
    for (const auto& b : refs->branches)
      if (auto err = add("refs/heads/" + b.name, b.commit)) return base::Fail(err);
    for (const auto& t : refs->tags)
      if (auto err = add("refs/tags/" + t.name, t.commit)) return base::Fail(err);
    // Names may come short or whole: "7" becomes "refs/pr/7", while one that starts with "refs/"
    // stays as it is.
    for (const auto& p : refs->pullRequests)
      if (auto err = add(p.name.starts_with("refs/") ? p.name : "refs/pr/" + p.name, p.commit)) return base::Fail(err);
    std::sort(named.begin(), named.end(), [](const git::Ref& a, const git::Ref& b) { return a.name < b.name; });
    // HEAD comes first, and only when refs/heads/main itself is advertised; without that branch
    // the list has no HEAD entry.
    for (const auto& r : named)
      if (r.name == out.head) out.refs.push_back(git::Ref{"HEAD", r.oid, out.head, std::nullopt});
    for (auto& r : named) out.refs.push_back(std::move(r));
    return out;
  }

  base::Result<std::unique_ptr<git::PushSink>> push(const GitPusher& pusher) override {
    // The sink gets its own copies of the repository and the pusher, but shares d_ by reference.
    return std::unique_ptr<git::PushSink>(new StoredPushSink(d_, repo_, pusher));
  }

 private:
  static base::Result<git::Object> decode(const git::Oid& id, const std::string& encoded) {
    auto view = git::parseObject(encoded);
    // Hashes the body again and compares it with the id asked for, so an object whose stored bytes
    // changed is reported instead of being sent under a name it does not match.
    if (!view || git::objectId(view->kind, view->body) != id)
      return base::Fail(base::Errorf("the git object " + id.hex() + " is damaged", base::Code::kInternal));
    return git::Object{view->kind, std::string(view->body)};
  }

  static uint64_t blobSize(const Revisions::GitBlob& blob) {
    // Git sees the pointer of an LFS file, so the size is that of the pointer's text. A file of 5
    // GiB counts as a few short lines here.
    return blob.lfs ? lfsPointer(blob.sha256, blob.size).size() : static_cast<uint64_t>(blob.size);
  }

  base::Result<git::ObjectStream> openBlob(const git::Oid& id) {
    auto blob = d_.revisions->gitBlob(repo_, id.hex());
    if (!blob) return base::Fail(blob.error());
    // open() tests for exactly this error before it tries the other kinds.
    if (!*blob) return base::Fail(git::errObjectMissing());
    auto body = d_.revisions->openGitBlob(repo_, **blob);
    if (!body) return base::Fail(body.error());
    git::ObjectStream s;
    s.kind = git::Kind::kBlob;
    // read() takes this many bytes from the body, so the size must be that of the git blob, not of
    // the LFS content.
    s.size = blobSize(**blob);
    s.body = std::move(*body);
    return s;
  }

  // As in the sink, the StoredGitRepositories behind this must outlive the repository object.
  const StoredGitRepositories::Deps& d_;
  layout::RepoRef repo_;
};

}  // namespace

base::Result<std::unique_ptr<GitRepository>> StoredGitRepositories::open(const layout::RepoRef& repo) {
  auto kind = d_.repos->classifyRepo(repo);
  if (!kind) return base::Fail(kind.error());
  // Tested before the records, so the client learns where to clone from instead of hearing "not
  // found".
  if (*kind == catalogue::repoKind::kMirrored)
    return base::Fail(base::Errorf("git clone and push of a mirrored repository are not offered here: clone " +
                                       repo.ID + " from the upstream hub",
                                   base::Code::kUnimplemented));
  auto held = d_.repos->hasAnyRecord(repo);
  if (!held) return base::Fail(held.error());
  // Without this, a name that holds no record would still get a repository object.
  if (!*held) return base::Fail(base::errNotFound());
  return std::unique_ptr<GitRepository>(new StoredGitRepository(d_, repo));
}

}  // namespace commits

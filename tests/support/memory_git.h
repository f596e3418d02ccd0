// An in-memory commits::GitRepositories for tests of git's transfer
// protocols: each repository's objects and refs in maps, loaded from a
// real repository on disk (git cat-file --batch-all-objects) or filled by
// pushes, with the compare-and-swap of ref updates and the staging of a
// push's objects that the real backend has. Header-only, so that only the
// test areas that use it link lib/git. Thread-safe.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "commits/git_repository.h"
#include "git/objects.h"

namespace testsupport {

// Each repository's state is one shared object that the test and the git code both hold.
// MemoryGitRepositories finds it by name and wraps it in a new MemoryGitRepository on each open,
// so a change through one handle shows in the others. A push collects its objects in a Sink of its
// own, and they reach the shared maps only in apply(), which then moves the refs one by one. The
// mutex guards the maps, and it is not recursive: code that holds it must not call has() on the
// state. loadGitRepository fills a state from git's output, before or between uses.
struct MemoryGitState {
  std::mutex mu;
  std::unordered_map<git::Oid, git::Object, git::OidHasher> objects;
  std::map<std::string, git::Oid> refs;  // "refs/heads/main" -> id
  std::string head = "refs/heads/main";
  // Pushes applied and discarded, for the tests to look at.
  int applied = 0;
  int discarded = 0;
  // When set, apply() moves this ref first, as a racing writer would.
  std::function<void(MemoryGitState&)> beforeApply;

  bool has(const git::Oid& id) {
    std::lock_guard lock(mu);
    return objects.contains(id);
  }
};

class MemoryGitRepository : public commits::GitRepository {
 public:
  explicit MemoryGitRepository(std::shared_ptr<MemoryGitState> s) : s_(std::move(s)) {}

  base::Result<git::Object> read(const git::Oid& id) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->objects.find(id);
    if (it == s_->objects.end()) return base::Fail(git::errObjectMissing());
    return it->second;
  }
  base::Result<bool> has(const git::Oid& id) override {
    std::lock_guard lock(s_->mu);
    return s_->objects.contains(id);
  }
  // Reads ahead of a pack on several threads, as the store's backend does.
  size_t concurrentReads() const override { return 4; }
  base::Result<git::RefList> refs() override {
    std::lock_guard lock(s_->mu);
    git::RefList list;
    list.head = s_->head;
    // HEAD is listed first, and only when the ref it names exists. An empty repository therefore
    // gives an empty list, with list.head still set.
    if (auto it = s_->refs.find(s_->head); it != s_->refs.end())
      list.refs.push_back(git::Ref{"HEAD", it->second, s_->head, std::nullopt});
    for (const auto& [name, id] : s_->refs) {
      git::Ref r{name, id, "", std::nullopt};
      git::Oid at = id;
      // Follows a tag that points at another tag, for at most 8 steps. With tag A -> tag B ->
      // commit C, peeled becomes B, then C, and the loop ends because C is not a tag. A ref to a
      // commit leaves at the first check, with peeled unset.
      for (int i = 0; i < 8; ++i) {
        auto o = s_->objects.find(at);
        if (o == s_->objects.end() || o->second.kind != git::Kind::kTag) break;
        auto tag = git::parseTag(o->second.body);
        if (!tag) break;
        at = tag->object;
        r.peeled = at;
      }
      list.refs.push_back(std::move(r));
    }
    return list;
  }
  base::Result<std::unique_ptr<git::PushSink>> push(const commits::GitPusher&) override {
    // The sink shares ownership of the state, so it stays usable after this repository object is
    // gone.
    return std::unique_ptr<git::PushSink>(new Sink(s_));
  }

 private:
  class Sink : public git::PushSink {
   public:
    explicit Sink(std::shared_ptr<MemoryGitState> s) : s_(std::move(s)) {}
    base::Error object(git::Kind kind, const git::Oid& id, std::string_view body) override {
      staged_[id] = git::Object{kind, std::string(body)};
      return {};
    }
    base::Error beginBlob(uint64_t) override {
      large_.clear();
      return {};
    }
    base::Error blobData(std::string_view piece) override {
      large_.append(piece);
      return {};
    }
    base::Error endBlob(const git::Oid& id) override {
      // The id is known only here, after the last piece, so the pieces gather in large_ until now.
      // The move leaves large_ in an unspecified state, hence the clear.
      staged_[id] = git::Object{git::Kind::kBlob, std::move(large_)};
      large_.clear();
      return {};
    }
    base::Result<std::optional<git::Object>> received(const git::Oid& id) override {
      auto it = staged_.find(id);
      // An object that this push has not staged is a success with an empty optional, not an error.
      // The shared objects are not searched.
      if (it == staged_.end()) return std::optional<git::Object>();
      return std::optional<git::Object>(it->second);
    }
    void discard() override {
      staged_.clear();
      std::lock_guard lock(s_->mu);
      ++s_->discarded;
    }
    base::Result<std::vector<std::string>> apply(const std::vector<git::RefUpdate>& updates) override {
      // Runs before the lock is taken, so the hook can lock mu itself, and the comparison below
      // sees the refs it moved.
      if (s_->beforeApply) s_->beforeApply(*s_);
      std::lock_guard lock(s_->mu);
      // emplace keeps an object that is already stored under the id. The objects stay even when
      // every ref update below is refused.
      for (auto& [id, obj] : staged_) s_->objects.emplace(id, std::move(obj));
      staged_.clear();
      ++s_->applied;
      std::vector<std::string> out;
      for (const auto& u : updates) {
        auto it = s_->refs.find(u.name);
        // A missing ref counts as the default Oid, so creating a ref needs that value as oldId. If
        // main is at A and the update says B -> C, it is refused and main stays at A.
        const git::Oid current = it == s_->refs.end() ? git::Oid{} : it->second;
        if (current != u.oldId) {
          out.push_back("stale info: the ref moved since it was read");
          continue;
        }
        if (u.deletes()) s_->refs.erase(u.name);
        else s_->refs[u.name] = u.newId;
        // One entry per update, in the same order, with an empty text for success. A refused
        // update does not stop or undo the others.
        out.push_back("");
      }
      return out;
    }

   private:
    std::shared_ptr<MemoryGitState> s_;
    std::unordered_map<git::Oid, git::Object, git::OidHasher> staged_;
    std::string large_;
  };
  std::shared_ptr<MemoryGitState> s_;
};

class MemoryGitRepositories : public commits::GitRepositories {
 public:
  // A repository "type/id" ("models/o/n"), empty.
  std::shared_ptr<MemoryGitState> add(const std::string& typeAndId) {
    std::lock_guard lock(mu_);
    auto& s = repos_[typeAndId];
    // Adding a name again returns the existing state with its contents.
    if (!s) s = std::make_shared<MemoryGitState>();
    return s;
  }
  void markMirrored(const std::string& typeAndId) {
    std::lock_guard lock(mu_);
    mirrored_.insert(typeAndId);
  }
  base::Result<std::unique_ptr<commits::GitRepository>> open(const layout::RepoRef& repo) override {
    std::lock_guard lock(mu_);
    // Checked before the lookup, so a mirrored name gets this answer even if it was never added.
    if (mirrored_.contains(repo.str()))
      return base::Fail(base::Errorf("git access to a mirrored repository is not offered", base::Code::kUnimplemented));
    auto it = repos_.find(repo.str());
    if (it == repos_.end()) return base::Fail(base::errNotFound());
    return std::unique_ptr<commits::GitRepository>(new MemoryGitRepository(it->second));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MemoryGitState>> repos_;
  std::set<std::string> mirrored_;
};

// Loads every object and ref of the repository at `gitDir` (bare or a
// .git folder) into `state`, replacing its refs; HEAD as the repository's.
// False when git fails or its output does not parse.
inline bool loadGitRepository(const std::string& gitDir, MemoryGitState& state) {
  auto run = [&](const std::string& args, std::string& out) {
    const std::string cmd = "git --git-dir='" + gitDir + "' " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return pclose(p) == 0;
  };
  std::string objects, refs, head;
  if (!run("cat-file --batch-all-objects --batch --unordered", objects)) return false;
  if (!run("for-each-ref --format='%(objectname) %(refname)'", refs)) return false;
  (void)run("symbolic-ref HEAD 2>/dev/null", head);
  // Locked only after git has finished, so other users of the state do not wait for the child
  // processes.
  std::lock_guard lock(state.mu);
  size_t pos = 0;
  while (pos < objects.size()) {
    // Each record is "<id> <kind> <size>", a newline, size bytes of body and one more newline. The
    // body is cut by its size because it may contain newlines itself.
    const size_t nl = objects.find('\n', pos);
    if (nl == std::string::npos) return false;
    const std::string header = objects.substr(pos, nl - pos);
    const size_t sp1 = header.find(' '), sp2 = header.rfind(' ');
    // A header with a single space, such as "<id> missing", has no size and fails the load.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    auto id = git::Oid::parse(header.substr(0, sp1));
    auto kind = git::kindFromName(header.substr(sp1 + 1, sp2 - sp1 - 1));
    const size_t size = std::stoull(header.substr(sp2 + 1));
    if (!id || !kind || nl + 1 + size > objects.size()) return false;
    state.objects[*id] = git::Object{*kind, objects.substr(nl + 1, size)};
    // Skips the body and the newline after it: with size 12, the next header starts at nl + 14.
    pos = nl + 1 + size + 1;
  }
  // Reached only when every object parsed, so a failure above leaves the old refs in place, though
  // objects read so far remain.
  state.refs.clear();
  pos = 0;
  while (pos < refs.size()) {
    const size_t nl = refs.find('\n', pos);
    const std::string line = refs.substr(pos, nl - pos);
    pos = nl == std::string::npos ? refs.size() : nl + 1;
    // 40 hex digits, a space and at least one character of name make 42; shorter lines are
    // skipped.
    if (line.size() < 42) continue;
    auto id = git::Oid::parse(line.substr(0, 40));
    if (!id) return false;
    state.refs[line.substr(41)] = *id;
  }
  while (!head.empty() && head.back() == '\n') head.pop_back();
  // With no symbolic HEAD (a detached one) git prints nothing here, and the state keeps the head
  // it had.
  if (!head.empty()) state.head = head;
  return true;
}

}  // namespace testsupport

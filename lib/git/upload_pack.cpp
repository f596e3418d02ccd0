/*
 * Serves git fetch and clone over protocol v0 and v2: it writes the advertisements, parses
 * requests, works out which objects the client lacks and streams them as a pack. Planner turns the
 * wants, and the haves the repository knows, into an ordered PackPlan without duplicates;
 * upWritePack then writes that plan, reading ahead on threads when the source allows it. The
 * planner must outlive the writing, because bodies cached during its walk are used again there. A
 * refusal ahead of the pack is an ERR packet, while a failure inside side-band data goes to
 * channel 3.
 */
#include "git/upload_pack.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "git/pack.h"

namespace git {

namespace {

using OidSet = std::unordered_set<Oid, OidHasher>;

std::string_view upChomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The line serves only the message, which quotes at most 80 bytes of it, so that a long one is not
// echoed whole.
base::Result<Oid> upOid(std::string_view hex, std::string_view line) {
  auto id = Oid::parse(hex);
  if (!id) return base::Fail(base::Invalid("upload-pack: not an object id in '" + std::string(line.substr(0, 80)) + "'"));
  return *id;
}

void upAddPkt(std::string& out, std::string_view payload) { (void)appendPkt(out, payload); }

// The capabilities of v0's first advertised line.
std::string upV0Capabilities(const RefList& refs, const UploadLimits& limits) {
  std::string caps =
      "multi_ack_detailed side-band-64k thin-pack ofs-delta shallow no-progress include-tag allow-tip-sha1-in-want";
  // Tells a cloning client which branch HEAD names; the id alone cannot when several branches
  // share it.
  caps += " symref=HEAD:" + refs.head;
  caps += " object-format=sha1 agent=" + limits.agent;
  return caps;
}

// ---- The walk ----

struct CommitInfo {
  Oid tree;
  std::vector<Oid> parents;
  // The committer's time, by which walkByDate orders commits.
  int64_t time = 0;
};

// The order of objects is the order of the pack, and no id is in it twice because Planner::add
// lets each in once. The two shallow lists are filled only by walkByDepth and stay empty without a
// depth.
struct PackPlan {
  std::vector<std::pair<Oid, Kind>> objects;
  std::vector<Oid> shallow;    // new shallow boundary commits
  std::vector<Oid> unshallow;  // client shallow commits now deepened
};

// Good for one plan() call: sent_ keeps the ids already planned and plan_ is moved out at the end,
// so a second call would leave out what the first one listed. The cached bodies remain for
// upWritePack.
class Planner {
 public:
  Planner(ObjectSource& source, const RefList& refs, const UploadLimits& limits)
      : source_(source), refs_(refs), limits_(limits) {}

  base::Result<PackPlan> plan(const FetchRequest& req, const std::vector<Oid>& common);
  // A body read during the walk, if it was kept.
  const std::string* cached(const Oid& id) const {
    // The pointer leads into cache_, from which nothing is erased, so it holds as long as the
    // planner does.
    auto it = cache_.find(id);
    return it == cache_.end() ? nullptr : &it->second;
  }

 private:
  base::Result<Object> readObject(const Oid& id);
  base::Result<const CommitInfo*> commit(const Oid& id);
  base::Result<std::vector<TreeEntry>> tree(const Oid& id);
  void add(const Oid& id, Kind kind) {
    if (sent_.insert(id).second) plan_.objects.emplace_back(id, kind);
  }
  base::Error addWant(const Oid& id, std::vector<Oid>& commits);
  base::Error walkByDate(const std::vector<Oid>& wants, const std::vector<Oid>& common, const OidSet& shallows,
                         std::vector<Oid>& out, OidSet& held);
  base::Error walkByDepth(const std::vector<Oid>& wants, const std::vector<Oid>& common, const OidSet& shallows,
                          uint32_t depth, std::vector<Oid>& out, OidSet& held, OidSet& boundary);
  base::Error walkTree(const Oid& id, std::optional<Oid> base, uint32_t depth);
  // Reads these trees at once on the source's concurrent readers, so that
  // the walk below finds them read (failures are left for it to meet).
  void prefetchTrees(const std::vector<Oid>& ids);
  // A tree body fetched ahead and not kept in cache_ (over its bound).
  bool keep(const Oid& id, std::string body);

  ObjectSource& source_;
  const RefList& refs_;
  const UploadLimits& limits_;
  std::unordered_map<Oid, std::string, OidHasher> cache_;
  uint64_t cachedBytes_ = 0;
  // Trees read ahead when cache_ had no room for them. tree() drops each one as it parses it, so
  // an entry serves a single read.
  std::unordered_map<Oid, std::string, OidHasher> prefetched_;
  std::unordered_map<Oid, CommitInfo, OidHasher> commits_;
  // The ids already in the plan; walkTree also stops at a tree it finds here.
  OidSet sent_;
  PackPlan plan_;
};

base::Result<Object> Planner::readObject(const Oid& id) {
  auto obj = source_.read(id);
  if (!obj) return base::Fail(obj.error());
  // The body is hashed again, so that a store returning wrong bytes shows up as an error here and
  // not as a wrong object in the plan.
  if (objectId(obj->kind, obj->body) != id)
    return base::Fail(base::Errorf("upload-pack: object " + id.hex() + " read back with another id", base::Code::kInternal));
  // Blobs are left out so that they do not crowd out the commits, trees and tags the walk parses.
  // Nothing is evicted at the bound: later objects go uncached and are read again when the pack is
  // written.
  if (cachedBytes_ + obj->body.size() <= limits_.maxCachedBytes && obj->kind != Kind::kBlob) {
    cachedBytes_ += obj->body.size();
    cache_.emplace(id, obj->body);
  }
  return obj;
}

base::Result<const CommitInfo*> Planner::commit(const Oid& id) {
  if (auto it = commits_.find(id); it != commits_.end()) return &it->second;
  auto obj = readObject(id);
  if (!obj) return base::Fail(obj.error());
  if (obj->kind != Kind::kCommit) return base::Fail(base::Invalid("upload-pack: " + id.hex() + " is not a commit"));
  auto c = parseCommit(obj->body);
  if (!c) return base::Fail(c.error());
  CommitInfo info{c->tree, std::move(c->parents), c->committer.time};
  // The pointer stays good while more commits are added: an unordered_map does not move its
  // elements when it grows, and nothing is erased from commits_.
  return &commits_.emplace(id, std::move(info)).first->second;
}

base::Result<std::vector<TreeEntry>> Planner::tree(const Oid& id) {
  // Looks in the kept bodies first, then among the trees read ahead, and goes to the source only
  // when both miss.
  if (const std::string* body = cached(id)) return parseTree(*body);
  if (auto it = prefetched_.find(id); it != prefetched_.end()) {
    auto entries = parseTree(it->second);
    prefetched_.erase(it);
    return entries;
  }
  auto obj = readObject(id);
  if (!obj) return base::Fail(obj.error());
  if (obj->kind != Kind::kTree) return base::Fail(base::Invalid("upload-pack: " + id.hex() + " is not a tree"));
  return parseTree(obj->body);
}

// A want that is a tag goes with the tag and what it names.
base::Error Planner::addWant(const Oid& id, std::vector<Oid>& commits) {
  Oid at = id;
  // Each round reads one object. Behind 15 nested tags the target is still reached on the 16th
  // read; 16 tags use up the rounds and are refused, which bounds the work a long chain can cause.
  for (int hops = 0; hops < 16; ++hops) {
    auto obj = readObject(at);
    if (!obj) return obj.error();
    switch (obj->kind) {
      case Kind::kCommit:
        commits.push_back(at);
        return {};
      case Kind::kTree:
        // Nothing tells which parts of a directly wanted tree the client has, so it is walked
        // without a base.
        return walkTree(at, std::nullopt, 0);
      case Kind::kBlob:
        add(at, Kind::kBlob);
        return {};
      case Kind::kTag: {
        auto tag = parseTag(obj->body);
        if (!tag) return tag.error();
        add(at, Kind::kTag);
        at = tag->object;
        break;
      }
    }
  }
  return base::Invalid("upload-pack: tag chain too long at " + id.hex());
}

// Without a depth: the commits the wants reach and the common haves do not,
// newest first, both sides walked together so that the haves' history is
// read only as far back as the wants' goes. A client's shallow commit is
// held but its parents are not (and are not wanted).
base::Error Planner::walkByDate(const std::vector<Oid>& wants, const std::vector<Oid>& common, const OidSet& shallows,
                                std::vector<Oid>& out, OidSet& held) {
  struct Queued {
    int64_t time;
    Oid id;
    // A priority_queue yields its largest element, so the newest commit comes out first; equal
    // times fall back to the id, which keeps the order repeatable.
    bool operator<(const Queued& o) const { return time < o.time || (time == o.time && id < o.id); }
  };
  std::priority_queue<Queued> queue;
  OidSet queued, pending;  // ever queued; in the queue now
  size_t interesting = 0;  // entries in the queue not (yet) held
  auto push = [&](const Oid& id, bool isHeld) -> base::Error {
    // A commit queued for a want may later be reached from a have. It turns held while still
    // waiting, so the count has to drop now; the pop below lowers it only for commits that are not
    // held.
    if (isHeld && held.insert(id).second && pending.contains(id)) --interesting;
    if (queued.contains(id)) return {};
    auto info = commit(id);
    if (!info) return info.error();
    queued.insert(id);
    pending.insert(id);
    if (!held.contains(id)) ++interesting;
    queue.push({(*info)->time, id});
    return {};
  };
  // The haves go in first, so a commit that is both wanted and common is already held and is never
  // counted as interesting.
  for (const Oid& h : common)
    if (auto err = push(h, true)) return err;
  // Marked but not queued: the client lacks their parents, so being held must not spread from
  // them.
  for (const Oid& s : shallows) held.insert(s);
  for (const Oid& w : wants)
    if (auto err = push(w, false)) return err;
  std::vector<Oid> candidates;
  // Take history A, B, C with rising dates, C wanted and A common. The count starts at 1 for C;
  // popping C lowers it to 0 and queueing B raises it to 1 again. Popping B finds A queued
  // already, so the loop ends at 0 with C and B as candidates and A's parents unread.
  while (!queue.empty() && interesting > 0) {
    const Oid id = queue.top().id;
    queue.pop();
    pending.erase(id);
    const bool isHeld = held.contains(id);
    if (!isHeld) --interesting;
    auto info = commit(id);
    if (!info) return info.error();
    if (!isHeld) candidates.push_back(id);
    if (shallows.contains(id)) continue;
    const std::vector<Oid> parents = (*info)->parents;
    for (const Oid& p : parents)
      if (auto err = push(p, isHeld)) return err;
  }
  // Asked again because a candidate may have been popped as missing and marked held only later,
  // through a have whose date is older than its parent's.
  for (const Oid& c : candidates)
    if (!held.contains(c)) out.push_back(c);
  return {};
}

// With a depth: breadth first from the wants (each at depth 1), down to
// the depth; commits at it that have parents become the new shallow
// boundary, the client's shallow commits above it are deepened. What the
// client holds (a common have, a shallow commit) is passed through, not sent.
base::Error Planner::walkByDepth(const std::vector<Oid>& wants, const std::vector<Oid>& common,
                                 const OidSet& shallows, uint32_t depth, std::vector<Oid>& out, OidSet& held,
                                 OidSet& boundary) {
  std::deque<std::pair<Oid, uint32_t>> queue;
  // Breadth first means a commit with several paths to it is met at its smallest depth, so the
  // first sighting can settle its depth for good.
  OidSet seen;
  for (const Oid& h : common) held.insert(h);
  for (const Oid& s : shallows) held.insert(s);
  for (const Oid& w : wants)
    if (seen.insert(w).second) queue.emplace_back(w, 1);
  while (!queue.empty()) {
    // Copied out, since pop_front destroys the element.
    auto [id, d] = queue.front();
    queue.pop_front();
    auto info = commit(id);
    if (!info) return info.error();
    const std::vector<Oid> parents = (*info)->parents;
    const bool clientShallow = shallows.contains(id);
    if (!held.contains(id)) out.push_back(id);
    // A root commit has no parents to cut off, so it is no boundary even at the last depth.
    if (parents.empty()) continue;
    // Take history A, B, C with C wanted and depth 2: C is at 1, B at 2 becomes the shallow
    // boundary, and A is not reached. A client already shallow at C is not sent C again; it is
    // told to unshallow C and gets B as its new boundary.
    if (d >= depth) {
      // A client commit that stays shallow needs no line, as its boundary has not changed.
      if (!clientShallow && !held.contains(id)) {
        plan_.shallow.push_back(id);
        boundary.insert(id);
      }
      continue;
    }
    if (clientShallow) plan_.unshallow.push_back(id);
    for (const Oid& p : parents)
      if (seen.insert(p).second) queue.emplace_back(p, d + 1);
  }
  return {};
}

// The tree and what it holds that `base` (a tree the client holds or that
// is sent too) does not: entries equal to base's are skipped whole.
base::Error Planner::walkTree(const Oid& id, std::optional<Oid> base, uint32_t depth) {
  if (base && *base == id) return {};
  if (sent_.contains(id)) return {};
  // The root is at depth 0, so a bound of 2 admits trees at depths 0, 1 and 2.
  if (depth > limits_.maxTreeDepth) return base::Invalid("upload-pack: trees nested too deep at " + id.hex());
  add(id, Kind::kTree);
  auto entries = tree(id);
  if (!entries) return entries.error();
  // Keyed by name, so the comparison follows paths. A file that was renamed finds no match and is
  // listed, even though the base holds the same blob under its old name.
  std::unordered_map<std::string, TreeEntry> old;
  if (base) {
    auto baseEntries = tree(*base);
    if (!baseEntries) return baseEntries.error();
    for (auto& e : *baseEntries) old.emplace(e.name, std::move(e));
  }
  // The subtrees the walk goes into next, and what they are compared
  // with, read at once.
  std::vector<Oid> next;
  // Uses skips like those of the loop below, so that mostly trees it will open are read. A changed
  // directory brings along its old version, which becomes the base one level down.
  for (const TreeEntry& e : *entries) {
    if (e.mode != Mode::kTree || sent_.contains(e.oid)) continue;
    auto it = old.find(e.name);
    if (it != old.end() && it->second.oid == e.oid) continue;
    next.push_back(e.oid);
    if (it != old.end() && it->second.mode == Mode::kTree) next.push_back(it->second.oid);
  }
  prefetchTrees(next);
  for (const TreeEntry& e : *entries) {
    if (e.mode == Mode::kGitlink) continue;
    auto it = old.find(e.name);
    const TreeEntry* was = it == old.end() ? nullptr : &it->second;
    // Only the kinds are compared, not the modes: a file that merely became executable still names
    // the same blob and is skipped.
    if (was && was->oid == e.oid && modeKind(was->mode) == modeKind(e.mode)) continue;
    if (e.mode == Mode::kTree) {
      std::optional<Oid> sub;
      // Where a directory has replaced a file there is no old tree to compare with, and sub stays
      // empty.
      if (was && was->mode == Mode::kTree) sub = was->oid;
      if (auto err = walkTree(e.oid, sub, depth + 1)) return err;
    } else {
      add(e.oid, Kind::kBlob);
    }
  }
  return {};
}

void Planner::prefetchTrees(const std::vector<Oid>& ids) {
  const size_t readers = std::min<size_t>(source_.concurrentReads(), 32);
  std::vector<Oid> wanted;
  for (const Oid& id : ids)
    if (!cache_.contains(id) && !prefetched_.contains(id)) wanted.push_back(id);
  // A single tree gains nothing from another thread. Without concurrent readers, tree() reads each
  // one when the walk gets there.
  if (readers == 0 || wanted.size() < 2) return;
  std::vector<std::optional<Object>> got(wanted.size());
  // Each call writes only its own element of got, so the workers need no lock; the planner's maps
  // are changed in the loop below, on the calling thread.
  base::parallelFor(wanted.size(), readers, [&](size_t i) {
    // A tree over 16 MiB, a failed read or an object of another kind leaves its element empty, and
    // tree() reads it again and meets the error itself.
    auto obj = source_.readSmall(wanted[i], Kind::kTree, uint64_t{16} << 20);
    if (obj && *obj && (*obj)->kind == Kind::kTree) got[i] = std::move(**obj);
  });
  for (size_t i = 0; i < wanted.size(); ++i)
    if (got[i] && objectId(Kind::kTree, got[i]->body) == wanted[i]) keep(wanted[i], std::move(got[i]->body));
}

bool Planner::keep(const Oid& id, std::string body) {
  if (cachedBytes_ + body.size() <= limits_.maxCachedBytes) {
    cachedBytes_ += body.size();
    cache_.emplace(id, std::move(body));
    return true;
  }
  prefetched_.emplace(id, std::move(body));
  return false;
}

base::Result<PackPlan> Planner::plan(const FetchRequest& req, const std::vector<Oid>& common) {
  std::vector<Oid> wantCommits;
  for (const Oid& w : req.wants)
    if (auto err = addWant(w, wantCommits)) return base::Fail(err);
  // Common haves that are tags count as the commits they name.
  std::vector<Oid> commonCommits;
  for (const Oid& h : common) {
    auto obj = source_.read(h);
    // A have that cannot be read is passed over. The client may then be sent objects it already
    // has, which costs bytes but leaves nothing out.
    if (!obj) continue;
    if (obj->kind == Kind::kCommit) commonCommits.push_back(h);
    if (obj->kind == Kind::kTag)
      if (auto tag = parseTag(obj->body); tag && tag->type == Kind::kCommit) commonCommits.push_back(tag->object);
  }
  OidSet shallows(req.shallows.begin(), req.shallows.end());
  std::vector<Oid> commits;
  OidSet held, boundary;
  if (req.deepen > 0) {
    if (auto err = walkByDepth(wantCommits, commonCommits, shallows, req.deepen, commits, held, boundary))
      return base::Fail(err);
  } else if (auto err = walkByDate(wantCommits, commonCommits, shallows, commits, held)) {
    return base::Fail(err);
  }
  // Commits first (oldest first, as git writes them), then each one's
  // trees and blobs against its first parent's when the client holds that
  // parent or gets it too.
  std::reverse(commits.begin(), commits.end());
  OidSet sending(commits.begin(), commits.end());
  for (const Oid& c : commits) add(c, Kind::kCommit);
  for (const Oid& c : commits) {
    auto info = commit(c);
    if (!info) return base::Fail(info.error());
    const Oid root = (*info)->tree;
    std::optional<Oid> base;
    // A boundary commit reaches the client without its parents, so its tree is listed in full and
    // not as a difference.
    if (!(*info)->parents.empty() && !boundary.contains(c)) {
      const Oid parent = (*info)->parents.front();
      if (sending.contains(parent) || held.contains(parent)) {
        auto p = commit(parent);
        if (!p) return base::Fail(p.error());
        base = (*p)->tree;
      }
    }
    if (auto err = walkTree(root, base, 0)) return base::Fail(err);
  }
  // include-tag: the annotated tags of what is sent go along.
  if (req.includeTag)
    for (const Ref& r : refs_.refs)
      if (r.peeled && sent_.contains(*r.peeled) && !sent_.contains(r.oid)) add(r.oid, Kind::kTag);
  return std::move(plan_);
}

// ---- Writing the pack ----

// Pack bytes cut into side-band packets of the largest size.
class SidebandPack {
 public:
  SidebandPack(PktWriter& writer, bool sideband, const ByteSink& raw) : writer_(writer), sideband_(sideband), raw_(raw) {}
  base::Error write(std::string_view bytes) {
    if (!sideband_) return raw_(bytes);
    buf_.append(bytes);
    if (buf_.size() >= kSidebandMaxPayload) {
      // Only whole packets leave here. With 140000 bytes buffered, 131030 go out as two packets of
      // 65515 and 8970 wait for the next write.
      auto err = writer_.packData(std::string_view(buf_).substr(0, buf_.size() - buf_.size() % kSidebandMaxPayload));
      buf_.erase(0, buf_.size() - buf_.size() % kSidebandMaxPayload);
      return err;
    }
    return {};
  }
  // Needed after the last write, or up to 65514 bytes would stay in the buffer.
  base::Error flush() {
    if (buf_.empty()) return {};
    auto err = writer_.packData(buf_);
    buf_.clear();
    return err;
  }

 private:
  PktWriter& writer_;
  bool sideband_;
  const ByteSink& raw_;
  std::string buf_;
};

// Reads the objects of a pack ahead of its writing, on the source's
// concurrent readers: at most `window` objects ahead, each held whole only
// up to kReadAheadObjectBytes (a larger one is left to be opened as a
// stream when its turn comes), so memory stays within window times that.
constexpr size_t kReadAheadWindow = 64;
// With the window of 64 objects this comes to at most 32 MiB waiting to be taken.
constexpr uint64_t kReadAheadObjectBytes = 512 * 1024;

// Workers claim indexes under the lock, read without it and leave the results in done_ for take().
// The caller has to take 0, 1, 2 and so on without a gap, because the window moves only with
// consumed_. The planner and the object list are shared by reference and must not change until the
// destructor has joined the threads.
class ReadAhead {
 public:
  using Slot = base::Result<std::optional<Object>>;
  ReadAhead(ObjectSource& source, const Planner& planner, const std::vector<std::pair<Oid, Kind>>& objects,
            size_t readers)
      : source_(source), planner_(planner), objects_(objects) {
    for (size_t i = 0; i < readers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a worker between testing its condition and going to sleep
      // cannot miss it. This also runs when the writing fails midway; the join then waits for
      // reads still under way.
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Object i, read whole; nullopt when it is to be opened as a stream (or
  // the walk kept its body).
  Slot take(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.contains(i); });
    Slot slot = std::move(done_.at(i));
    done_.erase(i);
    // Moves the window on: once object 0 is taken, a worker may claim index 64.
    consumed_ = i + 1;
    // Workers and the taker wait on the same condition variable for different things, so waking
    // just one thread could pick one that cannot go on.
    cv_.notify_all();
    return slot;
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (next_ < objects_.size() && next_ < consumed_ + kReadAheadWindow); });
        if (stop_) return;
        // Claimed while the lock is held, so no two workers read the same object.
        i = next_++;
      }
      const auto& [id, kind] = objects_[i];
      // The writer gets a cached body from the planner itself, so an empty result stands in for
      // it. cached() only looks up, which lets several workers call it without a lock.
      Slot slot = planner_.cached(id) ? Slot(std::optional<Object>()) : source_.readSmall(id, kind, kReadAheadObjectBytes);
      {
        std::lock_guard lock(mu_);
        done_.emplace(i, std::move(slot));
      }
      cv_.notify_all();
    }
  }

  ObjectSource& source_;
  const Planner& planner_;
  const std::vector<std::pair<Oid, Kind>>& objects_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Keyed by index because reads finish out of order while take() wants them in order.
  std::map<size_t, Slot> done_;
  size_t next_ = 0;
  size_t consumed_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

base::Error upWritePack(ObjectSource& source, Planner& planner, const PackPlan& plan, PktWriter& writer,
                        const ByteSink& raw, bool sideband, bool progress) {
  const size_t n = plan.objects.size();
  if (progress && sideband)
    if (auto err = writer.progress("Enumerating objects: " + std::to_string(n) + ", done.\n")) return err;
  SidebandPack out(writer, sideband, raw);
  // A pack states its object count in its header, which is why the plan has to be complete before
  // the first byte is written.
  PackWriter pack([&out](std::string_view b) { return out.write(b); }, static_cast<uint32_t>(n));
  size_t done = 0;
  int lastPercent = -1;
  std::optional<ReadAhead> ahead;
  if (const size_t readers = std::min<size_t>(source.concurrentReads(), 32); readers > 0 && n > 1)
    ahead.emplace(source, planner, plan.objects, readers);
  for (size_t i = 0; i < n; ++i) {
    const auto& [id, kind] = plan.objects[i];
    // A placeholder that each path below replaces, unless it returns first.
    base::Result<Oid> written = base::Fail(base::Errorf("unset"));
    std::optional<Object> whole;
    if (ahead) {
      // Taken for cached objects as well, since the workers' window moves only with take().
      auto slot = ahead->take(i);
      if (!slot) return slot.error();
      whole = std::move(*slot);
    }
    // The body comes from the walk's cache if it is there, else from the read ahead; a stream is
    // opened for what was too large for that, or when there are no readers.
    if (const std::string* body = planner.cached(id)) {
      written = pack.add(kind, *body);
    } else if (whole) {
      if (whole->kind != kind)
        return base::Errorf("upload-pack: object " + id.hex() + " changed kind", base::Code::kInternal);
      written = pack.add(kind, whole->body);
    } else {
      auto stream = source.open(id);
      if (!stream) return stream.error();
      if (stream->kind != kind)
        return base::Errorf("upload-pack: object " + id.hex() + " changed kind", base::Code::kInternal);
      if (auto err = pack.begin(kind, stream->size)) return err;
      auto copied = base::copy(*stream->body, [&pack](std::string_view piece) { return pack.write(piece); });
      if (!copied) return copied.error();
      written = pack.end();
    }
    if (!written) return written.error();
    // The id is known only after the bytes have gone through the writer, so part of the object may
    // be out already; returning here stops the pack before finish().
    if (*written != id)
      return base::Errorf("upload-pack: object " + id.hex() + " read back with another id", base::Code::kInternal);
    ++done;
    // Integer division makes many objects share a percentage. With 1000 objects a line appears at
    // object 1 (0%), then at 50 (5%), and lastPercent keeps objects 51 to 59 from repeating it.
    const int percent = static_cast<int>(done * 100 / n);
    if (progress && sideband && percent != lastPercent && (percent % 5 == 0 || done == n)) {
      lastPercent = percent;
      std::string line = "Sending objects: " + std::to_string(percent) + "% (" + std::to_string(done) + "/" +
                         std::to_string(n) + ")" + (done == n ? ", done.\n" : "\r");
      // Pack bytes still in the side-band buffer go out ahead of the line that counts them, at the
      // price of one short packet.
      if (auto err = out.flush()) return err;
      if (auto err = writer.progress(line)) return err;
    }
  }
  if (auto sum = pack.finish(); !sum) return sum.error();
  if (auto err = out.flush()) return err;
  if (progress && sideband)
    if (auto err = writer.progress("Total " + std::to_string(n) + " (delta 0), reused 0 (delta 0), pack-reused 0\n"))
      return err;
  return {};
}

// Each want must be an object of the repository.
base::Error upCheckWants(ObjectSource& source, const std::vector<Oid>& wants) {
  for (const Oid& w : wants) {
    auto held = source.has(w);
    if (!held) return held.error();
    if (!*held) return base::Invalid("upload-pack: not our ref " + w.hex());
  }
  return {};
}

// The haves the repository holds, in the client's order.
base::Result<std::vector<Oid>> upCommon(ObjectSource& source, const std::vector<Oid>& haves) {
  std::vector<Oid> common;
  // A have sent twice is looked up and acknowledged once. The order of the rest matters, as v0
  // names the last common id in its final ACK.
  OidSet seen;
  for (const Oid& h : haves) {
    if (!seen.insert(h).second) continue;
    auto held = source.has(h);
    if (!held) return base::Fail(held.error());
    if (*held) common.push_back(h);
  }
  return common;
}

base::Error upRefuse(PktWriter& writer, const base::Error& err) {
  std::string text = err.text();
  if (text.size() > 1000) text.resize(1000);
  (void)writer.data("ERR " + text + "\n");
  // The original error is returned whatever becomes of the ERR packet, so a caller can report and
  // fail in one statement.
  return err;
}

base::Error upLsRefs(const RefList& refs, const LsRefsRequest& req, PktWriter& writer) {
  auto matches = [&](std::string_view name) {
    // These are plain string prefixes, not path components: "refs/heads/ma" matches both
    // refs/heads/main and refs/heads/master. No prefix at all matches every ref.
    if (req.prefixes.empty()) return true;
    return std::any_of(req.prefixes.begin(), req.prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
  };
  bool headSent = false;
  for (const Ref& r : refs.refs) {
    if (!matches(r.name)) continue;
    std::string line = r.oid.hex() + " " + r.name;
    if (r.name == "HEAD") headSent = true;
    if (req.symrefs && !r.symref.empty()) line += " symref-target:" + r.symref;
    if (req.peel && r.peeled) line += " peeled:" + r.peeled->hex();
    if (auto err = writer.data(line + "\n")) return err;
  }
  // Without a HEAD entry in the list, a client that asked for unborn still learns the default
  // branch, provided its prefixes admit HEAD.
  if (!headSent && req.unborn && matches("HEAD") && !refs.head.empty()) {
    std::string line = "unborn HEAD";
    if (req.symrefs) line += " symref-target:" + refs.head;
    if (auto err = writer.data(line + "\n")) return err;
  }
  return writer.flush();
}

base::Error upShallowLines(const PackPlan& plan, PktWriter& writer) {
  for (const Oid& s : plan.shallow)
    if (auto err = writer.data("shallow " + s.hex() + "\n")) return err;
  for (const Oid& s : plan.unshallow)
    if (auto err = writer.data("unshallow " + s.hex() + "\n")) return err;
  return {};
}

base::Error upFetchV2(ObjectSource& source, const RefList& refs, const FetchRequest& req, PktWriter& writer,
                      const ByteSink& out, const UploadLimits& limits) {
  if (req.wants.empty()) return writer.flush();
  if (auto err = upCheckWants(source, req.wants)) return upRefuse(writer, err);
  auto common = upCommon(source, req.haves);
  if (!common) return common.error();
  // A client that has said done, or has no haves, expects no acknowledgments and goes straight on
  // to the sections below.
  if (!req.haves.empty() && !req.done) {
    if (auto err = writer.data("acknowledgments\n")) return err;
    if (common->empty())
      if (auto err = writer.data("NAK\n")) return err;
    for (const Oid& c : *common)
      if (auto err = writer.data("ACK " + c.hex() + "\n")) return err;
    // Ready once anything is common: the client sends its nearest
    // commits first, and what more it has costs at most some objects again.
    if (common->empty()) return writer.flush();
    if (auto err = writer.data("ready\n")) return err;
    if (auto err = writer.delim()) return err;
  }
  // Built only now, so that a round that ends in NAK costs no walk.
  Planner planner(source, refs, limits);
  auto plan = planner.plan(req, *common);
  if (!plan) return upRefuse(writer, plan.error());
  // A shallow client that does not deepen gets this section too, but empty, as only walkByDepth
  // fills the lists.
  if (req.deepen > 0 || !req.shallows.empty()) {
    if (auto err = writer.data("shallow-info\n")) return err;
    if (auto err = upShallowLines(*plan, writer)) return err;
    if (auto err = writer.delim()) return err;
  }
  if (auto err = writer.data("packfile\n")) return err;
  // After the packfile line the client reads side-band packets, so a failure is told on channel 3
  // and no longer as an ERR packet.
  if (auto err = upWritePack(source, planner, *plan, writer, out, true, !req.noProgress)) {
    (void)writer.error("upload-pack: " + err.text() + "\n");
    return err;
  }
  return writer.flush();
}

}  // namespace

std::string serviceHeader(std::string_view service) {
  std::string out;
  upAddPkt(out, "# service=" + std::string(service) + "\n");
  out += kPktFlush;
  return out;
}

std::string capabilityAdvertisementV2(const UploadLimits& limits) {
  std::string out;
  upAddPkt(out, "version 2\n");
  upAddPkt(out, "agent=" + limits.agent + "\n");
  upAddPkt(out, "ls-refs=unborn\n");
  upAddPkt(out, "fetch=shallow\n");
  upAddPkt(out, "object-format=sha1\n");
  out += kPktFlush;
  return out;
}

std::string uploadPackAdvertisementV0(const RefList& refs, const UploadLimits& limits) {
  std::string out;
  const std::string caps = upV0Capabilities(refs, limits);
  bool first = true;
  for (const Ref& r : refs.refs) {
    std::string line = r.oid.hex() + " " + r.name;
    if (first) line += std::string(1, '\0') + caps;
    first = false;
    upAddPkt(out, line + "\n");
    // The peeled line lets a client see which object a tag leads to without fetching the tag.
    if (r.peeled) upAddPkt(out, r.peeled->hex() + " " + r.name + "^{}\n");
  }
  if (first) upAddPkt(out, Oid{}.hex() + " capabilities^{}" + std::string(1, '\0') + caps + "\n");
  out += kPktFlush;
  return out;
}

base::Result<std::optional<V2Command>> readV2Command(PktReader& reader, const UploadLimits& limits) {
  auto first = reader.next();
  if (!first) return base::Fail(first.error());
  // An end or a flush where a command would start means there are no more commands.
  if (first->type == PktType::kEnd || first->type == PktType::kFlush) return std::nullopt;
  if (first->type != PktType::kData) return base::Fail(base::Invalid("protocol v2: expected a command"));
  const std::string_view head = upChomp(first->payload);
  if (!head.starts_with("command=") || head.size() == 8)
    return base::Fail(base::Invalid("protocol v2: expected a command, got '" + std::string(head.substr(0, 80)) + "'"));
  V2Command cmd;
  // Copied now because head points into the packet, which the next read replaces.
  cmd.name = std::string(head.substr(8));
  bool inArgs = false;
  // The arguments are stored before they are parsed, so they are bounded here as well: three lists
  // of up to maxLines each (wants, haves and shallows), with 64 lines over for the rest.
  const size_t maxLines = 3 * limits.maxLines + 64;
  for (;;) {
    auto p = reader.next();
    if (!p) return base::Fail(p.error());
    if (p->type == PktType::kFlush) return cmd;
    // Only the first delimiter is taken; a second one falls through to the error below, as does a
    // body that ends early.
    if (p->type == PktType::kDelim && !inArgs) {
      inArgs = true;
      continue;
    }
    if (p->type != PktType::kData) return base::Fail(base::Invalid("protocol v2: request ends before its flush"));
    if (cmd.capabilities.size() + cmd.args.size() >= maxLines)
      return base::Fail(base::Invalid("protocol v2: too many lines in one request"));
    (inArgs ? cmd.args : cmd.capabilities).emplace_back(upChomp(p->payload));
  }
}

base::Result<LsRefsRequest> parseLsRefsArgs(const std::vector<std::string>& args) {
  LsRefsRequest req;
  for (const std::string& a : args) {
    if (a == "peel") req.peel = true;
    else if (a == "symrefs") req.symrefs = true;
    else if (a == "unborn") req.unborn = true;
    else if (a.starts_with("ref-prefix ") && a.size() > 11) req.prefixes.push_back(a.substr(11));
    else return base::Fail(base::Invalid("ls-refs: unexpected argument '" + a.substr(0, 80) + "'"));
  }
  return req;
}

namespace {

base::Result<uint32_t> upDepth(std::string_view text) {
  uint32_t v = 0;
  // from_chars accepts no sign or leading space and reports overflow, and p must reach the end of
  // the text. So "5" gives 5, while "5x", "-1" and "4294967296" are refused; "0" is too, because a
  // depth of 0 stands for no deepening.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0)
    return base::Fail(base::Invalid("upload-pack: bad depth '" + std::string(text.substr(0, 20)) + "'"));
  return v;
}

// One want/have/shallow/deepen line, common to both versions; false when
// the line is none of them.
base::Result<bool> upFetchLine(std::string_view line, FetchRequest& req, const UploadLimits& limits) {
  // The limit holds for each list on its own, not for their sum.
  auto take = [&](std::vector<Oid>& into, std::string_view hex) -> base::Result<bool> {
    if (into.size() >= limits.maxLines) return base::Fail(base::Invalid("upload-pack: too many lines"));
    auto id = upOid(hex, line);
    if (!id) return base::Fail(id.error());
    into.push_back(*id);
    return true;
  };
  if (line.starts_with("want ")) return take(req.wants, line.substr(5));
  if (line.starts_with("have ")) return take(req.haves, line.substr(5));
  if (line.starts_with("shallow ")) return take(req.shallows, line.substr(8));
  // The space is part of the test, so "deepen-since" does not match and comes back as unknown. A
  // later deepen line replaces an earlier one.
  if (line.starts_with("deepen ")) {
    auto d = upDepth(line.substr(7));
    if (!d) return base::Fail(d.error());
    req.deepen = *d;
    return true;
  }
  return false;
}

}  // namespace

base::Result<FetchRequest> parseFetchArgs(const std::vector<std::string>& args, const UploadLimits& limits) {
  FetchRequest req;
  for (const std::string& a : args) {
    auto known = upFetchLine(a, req, limits);
    if (!known) return base::Fail(known.error());
    if (*known) continue;
    if (a == "done") req.done = true;
    else if (a == "no-progress") req.noProgress = true;
    else if (a == "include-tag") req.includeTag = true;
    else if (a == "thin-pack" || a == "ofs-delta" || a == "deepen-relative") continue;
    else return base::Fail(base::Invalid("fetch: unsupported argument '" + a.substr(0, 80) + "'"));
  }
  // Version 2 has no side-band capability to ask for; its packfile section is always multiplexed.
  req.sideband = true;
  return req;
}

base::Result<std::optional<FetchRequest>> readV0Request(PktReader& reader, const UploadLimits& limits) {
  // Reading goes in two phases: wants, shallows and a depth up to a flush, then haves up to a
  // done, a flush or the end of the body.
  FetchRequest req;
  bool first = true;
  for (;;) {
    auto p = reader.next();
    if (!p) return base::Fail(p.error());
    if (p->type == PktType::kEnd) {
      if (first) return std::nullopt;
      return base::Fail(base::Invalid("upload-pack: request ends before its flush"));
    }
    if (p->type == PktType::kFlush) break;
    if (p->type != PktType::kData) return base::Fail(base::Invalid("upload-pack: unexpected packet"));
    std::string_view line = upChomp(p->payload);
    // Capabilities count only on the first line and only behind a want. The search starts at index
    // 5, past "want ", so that the space before the id is not taken for the separator.
    if (first && line.starts_with("want ")) {
      // "want <id> cap cap ..."; a NUL may separate them too.
      const size_t sep = line.find_first_of(std::string_view(" \0", 2), 5);
      if (sep != std::string_view::npos) {
        std::string_view caps = line.substr(sep + 1);
        line = line.substr(0, sep);
        while (!caps.empty()) {
          const size_t sp = caps.find(' ');
          const std::string_view cap = caps.substr(0, sp);
          if (cap == "side-band-64k") req.sideband = true;
          else if (cap == "no-progress") req.noProgress = true;
          else if (cap == "include-tag") req.includeTag = true;
          if (sp == std::string_view::npos) break;
          caps.remove_prefix(sp + 1);
        }
      }
    }
    first = false;
    auto known = upFetchLine(line, req, limits);
    if (!known) return base::Fail(known.error());
    // Haves belong to the second phase, but upFetchLine accepts them, so they have to be refused
    // here by name.
    if (!*known || line.starts_with("have "))
      return base::Fail(base::Invalid("upload-pack: unsupported line '" + std::string(line.substr(0, 80)) + "'"));
  }
  if (req.wants.empty()) return std::nullopt;
  for (bool firstHave = true;; firstHave = false) {
    auto p = reader.next();
    if (!p) return base::Fail(p.error());
    // Marks a body that stops right after the first flush; serveUploadPackV0 then answers with the
    // shallow list at most, without a NAK or a pack.
    if (p->type == PktType::kEnd && firstHave) req.wantsOnly = true;
    if (p->type == PktType::kEnd || p->type == PktType::kFlush) break;
    if (p->type != PktType::kData) return base::Fail(base::Invalid("upload-pack: unexpected packet"));
    const std::string_view line = upChomp(p->payload);
    if (line == "done") {
      req.done = true;
      break;
    }
    if (!line.starts_with("have "))
      return base::Fail(base::Invalid("upload-pack: expected have, got '" + std::string(line.substr(0, 80)) + "'"));
    auto known = upFetchLine(line, req, limits);
    if (!known) return base::Fail(known.error());
  }
  return req;
}

base::Error serveUploadPackV2(ObjectSource& source, const RefList& refs, base::Reader& body, const ByteSink& out,
                              const UploadLimits& limits) {
  PktReader reader(body);
  PktWriter writer(out);
  // One body may hold several commands. They share the reader, so each round starts where the
  // previous command's flush ended.
  for (;;) {
    auto cmd = readV2Command(reader, limits);
    if (!cmd) return upRefuse(writer, cmd.error());
    if (!*cmd) return {};
    for (const std::string& cap : (*cmd)->capabilities)
      if (cap.starts_with("object-format=") && cap != "object-format=sha1")
        return upRefuse(writer, base::Invalid("unsupported " + cap));
    if ((*cmd)->name == "ls-refs") {
      auto req = parseLsRefsArgs((*cmd)->args);
      if (!req) return upRefuse(writer, req.error());
      if (auto err = upLsRefs(refs, *req, writer)) return err;
    } else if ((*cmd)->name == "fetch") {
      auto req = parseFetchArgs((*cmd)->args, limits);
      if (!req) return upRefuse(writer, req.error());
      if (auto err = upFetchV2(source, refs, *req, writer, out, limits)) return err;
    } else {
      return upRefuse(writer, base::Invalid("unknown command '" + (*cmd)->name.substr(0, 80) + "'"));
    }
  }
}

base::Error serveUploadPackV0(ObjectSource& source, const RefList& refs, base::Reader& body, const ByteSink& out,
                              const UploadLimits& limits) {
  PktReader reader(body);
  PktWriter writer(out);
  auto req = readV0Request(reader, limits);
  if (!req) return upRefuse(writer, req.error());
  if (!*req) return {};
  const FetchRequest& f = **req;
  if (auto err = upCheckWants(source, f.wants)) return upRefuse(writer, err);
  auto common = upCommon(source, f.haves);
  if (!common) return common.error();
  Planner planner(source, refs, limits);
  // Filled early for a deepening fetch and otherwise only when a pack is due, so that plan() runs
  // at most once on this planner.
  std::optional<PackPlan> plan;
  if (f.deepen > 0) {
    // The shallow list comes first in every answer of a deepening fetch.
    auto p = planner.plan(f, *common);
    if (!p) return upRefuse(writer, p.error());
    plan = std::move(*p);
    if (auto err = upShallowLines(*plan, writer)) return err;
    if (auto err = writer.flush()) return err;
  }
  if (f.wantsOnly) return {};
  for (const Oid& c : *common)
    if (auto err = writer.data("ACK " + c.hex() + " common\n")) return err;
  // While the client has not said done, this round ends without a pack: ready tells it that it
  // need not look for more common commits, and NAK closes the answer.
  if (!f.done) {
    if (!common->empty())
      if (auto err = writer.data("ACK " + common->back().hex() + " ready\n")) return err;
    return writer.data("NAK\n");
  }
  // Exactly one line stands before the pack: an ACK of the last common id, or a NAK when nothing
  // is common.
  if (auto err = writer.data(common->empty() ? std::string("NAK\n") : "ACK " + common->back().hex() + "\n")) return err;
  if (!plan) {
    auto p = planner.plan(f, *common);
    if (!p) {
      if (f.sideband) (void)writer.error("upload-pack: " + p.error().text() + "\n");
      return p.error();
    }
    plan = std::move(*p);
  }
  if (auto err = upWritePack(source, planner, *plan, writer, out, f.sideband, !f.noProgress)) {
    if (f.sideband) (void)writer.error("upload-pack: " + err.text() + "\n");
    return err;
  }
  // Without side-band the pack itself ends the reply, and a flush would be stray bytes behind it.
  return f.sideband ? writer.flush() : base::Error();
}

}  // namespace git

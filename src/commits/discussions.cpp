/*
 * Keeps discussions as JSON objects in the bucket and works out the diffs and merges of pull
 * requests. Text read from the store goes through decodeDiscussion, is changed in memory and goes
 * back through encodeDiscussion under a precondition: absent for create(), the ETag just read for
 * update(), so servers share no lock. The diff side is pure: changesOf pairs two path-sorted file
 * lists, mergeOf compares what two sides changed, and diffText turns the pairs into git-style text
 * through unifiedHunks. The pairs point into the lists they came from, so those lists must outlive
 * them.
 */
#include "commits/discussions.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace commits {

namespace {

// A discussion with many long comments stays far below this.
constexpr size_t kMaxDiscussionBytes = size_t{16} << 20;
// Attempts at a change that keeps losing races to other writers.
constexpr int kMaxChangeAttempts = 16;
// Bounds how many reads list() has in flight, whatever the number of discussions.
constexpr size_t kDiscussionReads = 16;

// Store calls here take no context from the caller, so a caller's cancellation does not reach
// them.
const base::Context& storeCtx() { return base::Context::SharedBackground(); }

// kInternal tells a damaged object apart from an absent one, which read() answers with kNotFound.
base::Error damagedDiscussion(const std::string& why) {
  return base::Errorf("a stored discussion is damaged: " + why, base::Code::kInternal);
}

// Four fields are common and the rest depend on the type. An event of another type keeps just the
// common ones, so a new type needs a branch here as well as its fields in decodeDiscussion.
nlohmann::ordered_json encodeStoredEvent(const DiscussionEvent& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["type"] = e.type;
  j["author"] = e.author;
  j["createdAt"] = hubDate(e.createdAt);
  if (e.type == "comment") {
    j["content"] = e.content;
    j["edited"] = e.edited;
    j["hidden"] = e.hidden;
    j["updatedAt"] = hubDate(e.updatedAt);
    j["history"] = e.history;
  } else if (e.type == "status-change") {
    j["status"] = e.status;
  } else if (e.type == "commit") {
    j["oid"] = e.oid;
    j["subject"] = e.subject;
  } else if (e.type == "title-change") {
    j["from"] = e.from;
    j["to"] = e.to;
  }
  return j;
}

// Sets `out` only when the key is there, not null and of a fitting type. Otherwise `out` keeps the
// value it had, which is how member defaults such as the status "open" stand in for absent fields.
template <class T>
void takeStored(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) {
    // get() throws on a type it cannot convert. The assignment has not happened by then, so a bad
    // field is skipped here instead of ending the decode.
    try {
      out = it->get<T>();
    } catch (const std::exception&) {
    }
  }
}

// Text that does not parse gives the default TimePoint, not an error.
base::TimePoint storedDate(const nlohmann::json& j, const char* key) {
  std::string text;
  takeStored(j, key, text);
  return base::parseRFC3339(text).value_or(base::TimePoint{});
}

}  // namespace

size_t Discussion::comments() const {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [](const DiscussionEvent& e) { return e.type == "comment"; }));
}

// The pointer goes into `events`, so adding or removing events can make it invalid.
DiscussionEvent* Discussion::event(std::string_view id) {
  for (auto& e : events)
    if (base::equalsIgnoreCase(e.id, id)) return &e;
  return nullptr;
}

// The three pull request fields are left out for a plain discussion; decodeDiscussion then leaves
// them at their defaults.
nlohmann::ordered_json encodeDiscussion(const Discussion& d) {
  nlohmann::ordered_json j;
  j["num"] = d.num;
  j["title"] = d.title;
  j["isPullRequest"] = d.isPullRequest;
  j["status"] = d.status;
  j["author"] = d.author;
  j["createdAt"] = hubDate(d.createdAt);
  if (d.isPullRequest) {
    j["target"] = d.target;
    j["base"] = d.base;
    j["mergeCommit"] = d.mergeCommit;
  }
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : d.events) events.push_back(encodeStoredEvent(e));
  j["events"] = std::move(events);
  return j;
}

base::Result<Discussion> decodeDiscussion(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, tested on the next line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(damagedDiscussion("not a JSON object"));
  Discussion d;
  takeStored(j, "num", d.num);
  takeStored(j, "title", d.title);
  takeStored(j, "isPullRequest", d.isPullRequest);
  takeStored(j, "status", d.status);
  takeStored(j, "author", d.author);
  d.createdAt = storedDate(j, "createdAt");
  takeStored(j, "target", d.target);
  takeStored(j, "base", d.base);
  takeStored(j, "mergeCommit", d.mergeCommit);
  // create() starts numbers at 1, so 0 means the field was absent or unusable.
  if (d.num == 0) return base::Fail(damagedDiscussion("no number"));
  if (auto it = j.find("events"); it != j.end() && it->is_array()) {
    for (const auto& ej : *it) {
      // An element that is no object is dropped and the other events are kept.
      if (!ej.is_object()) continue;
      DiscussionEvent e;
      takeStored(ej, "id", e.id);
      takeStored(ej, "type", e.type);
      takeStored(ej, "author", e.author);
      e.createdAt = storedDate(ej, "createdAt");
      takeStored(ej, "content", e.content);
      takeStored(ej, "edited", e.edited);
      takeStored(ej, "hidden", e.hidden);
      e.updatedAt = storedDate(ej, "updatedAt");
      takeStored(ej, "history", e.history);
      takeStored(ej, "status", e.status);
      takeStored(ej, "oid", e.oid);
      takeStored(ej, "subject", e.subject);
      takeStored(ej, "from", e.from);
      takeStored(ej, "to", e.to);
      d.events.push_back(std::move(e));
    }
  }
  return d;
}

DiscussionEvent newEvent(std::string type, std::string author) {
  DiscussionEvent e;
  // 12 random bytes give the 24 hex digits. Uniqueness rests on randomness, with no counter shared
  // between servers.
  e.id = base::hexEncode(base::randomBytes(12));
  e.type = std::move(type);
  e.author = std::move(author);
  e.createdAt = std::chrono::system_clock::now();
  e.updatedAt = e.createdAt;
  return e;
}

// Walks both lists in step. With before [a, b] and after [b, c], a comes out as deleted, b is
// compared with b, and c comes out as added. On unsorted input a path held by both sides could
// come out as one deletion and one addition.
std::vector<FileChange> changesOf(const Manifest& before, const Manifest& after) {
  std::vector<FileChange> out;
  size_t i = 0, j = 0;
  // Both lists are sorted by path.
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].path < after[j].path)) {
      out.push_back({before[i].path, &before[i], nullptr});
      ++i;
    } else if (i == before.size() || after[j].path < before[i].path) {
      out.push_back({after[j].path, nullptr, &after[j]});
      ++j;
    } else {
      const Entry& a = before[i];
      const Entry& b = after[j];
      // Other fields of an Entry may differ without making a change. sameFileContent compares the
      // same four fields, and the two tests must agree.
      if (a.sha256 != b.sha256 || a.size != b.size || a.lfs != b.lfs || a.blob != b.blob)
        out.push_back({a.path, &a, &b});
      ++i;
      ++j;
    }
  }
  return out;
}

namespace {

// Two absent files are the same: a path both sides deleted is no conflict, while a deletion
// against an edit is one.
bool sameFileContent(const Entry* a, const Entry* b) {
  if (!a || !b) return a == b;
  return a->sha256 == b->sha256 && a->size == b->size && a->lfs == b->lfs && a->blob == b->blob;
}

}  // namespace

namespace {

// Looks up each of their changes among ours. If both sides edit f differently and theirs also adds
// g, f is a conflict and the operation for g is dropped with it. Had both edited f alike, the
// operation for g would be the whole plan.
MergePlan mergeChanges(const std::vector<FileChange>& ourChanges, const std::vector<FileChange>& theirChanges) {
  MergePlan plan;
  std::map<std::string, const FileChange*> oursByPath;
  for (const auto& c : ourChanges) oursByPath.emplace(c.path, &c);
  for (const auto& c : theirChanges) {
    if (auto it = oursByPath.find(c.path); it != oursByPath.end()) {
      if (!sameFileContent(it->second->after, c.after)) plan.conflicts.push_back(c.path);
      // Ours holds this result already, or the path is a conflict; either way there is nothing to
      // bring over.
      continue;
    }
    Operation op;
    op.path = c.path;
    if (c.after) {
      // A copy, so the plan does not depend on the lists the changes point into.
      op.entry = *c.after;
    } else {
      op.kind = Operation::Kind::kDeleteFile;
    }
    plan.operations.push_back(std::move(op));
  }
  // A file on one side where the other made a folder of that name is left
  // to applyOperations, which refuses it.
  if (!plan.conflicts.empty()) plan.operations.clear();
  return plan;
}

}  // namespace

MergePlan mergeOf(const Manifest& base, const Manifest& ours, const Manifest& theirs) {
  // Both sides are compared with the same base, so a path that one side alone touched passes
  // without conflict.
  return mergeChanges(changesOf(base, ours), changesOf(base, theirs));
}

MergePlan mergeOf(const TreeDiff& ours, const TreeDiff& theirs) {
  return mergeChanges(changesOf(ours.before, ours.after), changesOf(theirs.before, theirs.after));
}

namespace {

// Each line keeps its newline, so a last line with one differs from the same line without. "a\nb"
// gives "a\n" and "b", and an empty text gives no lines. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size() - 1;
    out.push_back(text.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
}

// One line of an edit script: ' ' kept, '-' removed, '+' added.
struct DiffLine {
  char op;
  std::string_view text;
};

// The shortest edit script between two line lists (Myers' O((N+M)D)).
std::vector<DiffLine> editScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // x counts the lines used of `a`, y those of `b`, and k = x - y names a diagonal. v[k + max]
  // holds the furthest x reached on diagonal k; adding `max` keeps the index from going negative.
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int max = n + m;
  std::vector<int> v(2 * static_cast<size_t>(max) + 2, 0);
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max && found < 0; ++d) {
    // Saves the result of round d - 1 for the way back. At the limit of 1000 lines a side this can
    // grow to 2001 copies of 4002 ints, about 32 MB with 4-byte ints, so raising kMaxDiffLines
    // raises memory with its square.
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      const size_t ki = static_cast<size_t>(k + max);
      // Diagonal k is reached from k + 1 by adding a line of `b` (x stays) or from k - 1 by
      // removing a line of `a` (x grows by one), whichever gets further. At the edges k = -d and k
      // = d there is only one neighbour to come from.
      int x = (k == -d || (k != d && v[ki - 1] < v[ki + 1])) ? v[ki + 1] : v[ki - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[static_cast<size_t>(x)] == b[static_cast<size_t>(y)]) ++x, ++y;
      v[ki] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  std::vector<DiffLine> out;
  // Walks back from the end through the saved rounds, choosing neighbours by the same test as the
  // forward pass; the two tests must stay alike. Each round gives its kept lines, then one added
  // or removed line.
  int x = n, y = m;
  for (int d = found; d > 0; --d) {
    const std::vector<int>& pv = trace[static_cast<size_t>(d)];
    const int k = x - y;
    const size_t ki = static_cast<size_t>(k + max);
    const bool down = k == -d || (k != d && pv[ki - 1] < pv[ki + 1]);
    const int pk = down ? k + 1 : k - 1;
    const int px = pv[static_cast<size_t>(pk + max)], py = px - pk;
    while (x > px && y > py) out.push_back({' ', a[static_cast<size_t>(--x)]}), --y;
    if (down) out.push_back({'+', b[static_cast<size_t>(--y)]});
    else out.push_back({'-', a[static_cast<size_t>(--x)]});
  }
  while (x > 0 && y > 0) out.push_back({' ', a[static_cast<size_t>(--x)]}), --y;
  // The lines were gathered from the end. For [A, B] against [A, C] they were +C, -B, A, and now
  // read A kept, B removed, C added.
  std::reverse(out.begin(), out.end());
  return out;
}

// `start` counts from 1, so an empty side at the top, start 1 and count 0, steps back to "0,0";
// start 4 with count 7 gives "4,7".
std::string range(size_t start, size_t count) {
  // git: "-0,0" for an empty side, "-5" for one line.
  if (count == 0) return std::to_string(start == 0 ? 0 : start - 1) + ",0";
  if (count == 1) return std::to_string(start);
  return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::string unifiedHunks(std::string_view before, std::string_view after) {
  if (before == after) return "";
  const auto a = linesOf(before), b = linesOf(after);
  // Bounds the time and memory of editScript. The caller gets the same empty result as for equal
  // texts.
  if (a.size() > kMaxDiffLines || b.size() > kMaxDiffLines) return "";
  const auto script = editScript(a, b);
  constexpr size_t kContext = 3;
  std::string out;
  size_t i = 0;
  while (i < script.size()) {
    // The next change, and the hunk around it (changes closer than twice
    // the context join one hunk).
    while (i < script.size() && script[i].op == ' ') ++i;
    if (i == script.size()) break;
    size_t start = i >= kContext ? i - kContext : 0;
    size_t end = i;
    // Runs on while gaps are six kept lines or fewer. Changes at 10 and 17 have six between them
    // and share a hunk. Changes at 10 and 18 have seven, so the first hunk ends before 14 and the
    // next starts at 15.
    for (size_t j = i; j < script.size(); ++j) {
      if (script[j].op != ' ') end = j;
      else if (j - end > 2 * kContext) break;
    }
    const size_t stop = std::min(script.size(), end + kContext + 1);
    // Line numbers where the hunk starts on each side.
    size_t lineA = 1, lineB = 1;
    // An added line is not in `before` and a removed one not in `after`, so each moves the number
    // of one side only.
    for (size_t j = 0; j < start; ++j) {
      if (script[j].op != '+') ++lineA;
      if (script[j].op != '-') ++lineB;
    }
    size_t countA = 0, countB = 0;
    std::string body;
    for (size_t j = start; j < stop; ++j) {
      if (script[j].op != '+') ++countA;
      if (script[j].op != '-') ++countB;
      body += script[j].op;
      body += script[j].text;
      // linesOf keeps newlines, so this can be true only of the last line of a text.
      if (!script[j].text.ends_with('\n')) body += "\n\\ No newline at end of file\n";
    }
    out += "@@ -" + range(lineA, countA) + " +" + range(lineB, countB) + " @@\n" + body;
    // Goes on after the trailing context, so hunks do not overlap.
    i = stop;
  }
  return out;
}

std::string diffText(const std::vector<FileChange>& changes, const TextOf& textOf) {
  constexpr std::string_view kNoBlob = "0000000000000000000000000000000000000000";
  std::string out;
  for (const auto& c : changes) {
    const std::string before = c.before ? c.before->oid() : std::string(kNoBlob);
    const std::string after = c.after ? c.after->oid() : std::string(kNoBlob);
    out += "diff --git a/" + c.path + " b/" + c.path + "\n";
    if (!c.before) out += "new file mode 100644\n";
    if (!c.after) out += "deleted file mode 100644\n";
    // The mode follows the ids only when both sides exist; otherwise the new or deleted line above
    // has given it.
    out += "index " + before.substr(0, 7) + ".." + after.substr(0, 7) + (c.before && c.after ? " 100644\n" : "\n");
    if (!textOf) {
      out += std::string("--- ") + (c.before ? "a/" + c.path : "/dev/null") + "\n";
      out += std::string("+++ ") + (c.after ? "b/" + c.path : "/dev/null") + "\n";
      continue;
    }
    // An absent side counts as an empty text, so a new file shows as added lines throughout. A
    // nullopt from textOf ends the block after its index line.
    std::optional<std::string> a = c.before ? textOf(*c.before) : std::optional<std::string>("");
    std::optional<std::string> b = c.after ? textOf(*c.after) : std::optional<std::string>("");
    if (!a || !b) continue;
    if (a->find('\0') != std::string::npos || b->find('\0') != std::string::npos) {
      out += "Binary files " + (c.before ? "a/" + c.path : std::string("/dev/null")) + " and " +
             (c.after ? "b/" + c.path : std::string("/dev/null")) + " differ\n";
      continue;
    }
    const std::string hunks = unifiedHunks(*a, *b);
    if (hunks.empty()) continue;
    out += std::string("--- ") + (c.before ? "a/" + c.path : "/dev/null") + "\n";
    out += std::string("+++ ") + (c.after ? "b/" + c.path : "/dev/null") + "\n";
    out += hunks;
  }
  return out;
}

Discussions::Discussions(std::shared_ptr<store::Bucket> bucket, layout::Keys keys)
    : bucket_(std::move(bucket)), keys_(std::move(keys)) {}

// Hands back the ETag with the discussion, so update() can make its write depend on nothing having
// changed since.
base::Result<Discussions::Read> Discussions::read(const layout::RepoRef& repo, uint64_t num) {
  auto blob = bucket_->read(storeCtx(), keys_.discussion(repo, num), kMaxDiscussionBytes);
  if (!blob) {
    if (blob.error().code() == base::Code::kNotFound)
      return base::Fail(base::Errorf("discussion " + std::to_string(num) + " not found", base::Code::kNotFound));
    return base::Fail(blob.error());
  }
  auto d = decodeDiscussion(blob->bytes);
  if (!d) return base::Fail(d.error());
  // The key decides the number, whatever the stored text says.
  d->num = num;
  return Read{std::move(*d), std::move(blob->etag)};
}

base::Result<Discussion> Discussions::get(const layout::RepoRef& repo, uint64_t num) {
  auto r = read(repo, num);
  if (!r) return base::Fail(r.error());
  return std::move(r->d);
}

base::Result<std::vector<Discussion>> Discussions::list(const layout::RepoRef& repo) {
  std::vector<uint64_t> nums;
  auto listing = bucket_->list(storeCtx(), store::ListOptions{keys_.discussionsPrefix(repo), true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    if (auto n = keys_.discussionNumber(repo, (*entry)->key)) nums.push_back(*n);
  }
  // Sorted as numbers, so 10 follows 9 however the keys were listed.
  std::sort(nums.begin(), nums.end());
  std::vector<std::optional<Discussion>> found(nums.size());
  std::vector<base::Error> errs(nums.size());
  // Each worker writes its own slots of `found` and `errs`, so no lock is needed and the order of
  // numbers is kept.
  base::parallelFor(nums.size(), kDiscussionReads, [&](size_t i) {
    auto r = read(repo, nums[i]);
    // A discussion removed between the listing and this read is left out instead of failing the
    // list.
    if (r) found[i] = std::move(r->d);
    else if (r.error().code() != base::Code::kNotFound) errs[i] = r.error();
  });
  for (const auto& err : errs)
    if (err) return base::Fail(err);
  std::vector<Discussion> out;
  for (auto& d : found)
    if (d) out.push_back(std::move(*d));
  return out;
}

base::Result<Discussion> Discussions::create(const layout::RepoRef& repo, Discussion d,
                                             const std::function<base::Error(const Discussion&)>& made) {
  // The next number after the highest listed; a number another server took
  // meanwhile refuses the write, and the next one is tried.
  uint64_t next = 1;
  // Finding 1, 2 and 5 makes 6 the first try; gaps are not filled.
  auto listing = bucket_->list(storeCtx(), store::ListOptions{keys_.discussionsPrefix(repo), true, {}});
  for (;;) {
    auto entry = listing->next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    if (auto n = keys_.discussionNumber(repo, (*entry)->key)) next = std::max(next, *n + 1);
  }
  // Tries up to 64 numbers. `continue` also runs ++next, so a taken number is not tried twice.
  for (int attempt = 0; attempt < kMaxChangeAttempts * 4; ++attempt, ++next) {
    d.num = next;
    store::WriteOptions once;
    once.precondition = store::Precondition::absent();
    once.contentType = "application/json";
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    auto done = bucket_->write(storeCtx(), keys_.discussion(repo, next),
                               encodeDiscussion(d).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                               once);
    if (!done) {
      if (done.error().code() == base::Code::kFailedPrecondition) continue;
      return base::Fail(done.error());
    }
    if (made) {
      // Other servers can already read the discussion while `made` runs. On failure the caller
      // gets the error from `made`, not the outcome of the removal.
      if (auto err = made(d)) {
        (void)remove(repo, next);
        return base::Fail(err);
      }
    }
    return d;
  }
  return base::Fail(base::Errorf("no free discussion number; try again", base::Code::kUnavailable));
}

base::Result<Discussion> Discussions::update(const layout::RepoRef& repo, uint64_t num,
                                             const std::function<base::Error(Discussion&)>& change) {
  for (int attempt = 0; attempt < kMaxChangeAttempts; ++attempt) {
    auto r = read(repo, num);
    if (!r) return base::Fail(r.error());
    // Runs again on a fresh read after a lost race, so `change` must work from the discussion it
    // is given and have no outside effect that must not be repeated.
    if (auto err = change(r->d)) return base::Fail(err);
    store::WriteOptions swap;
    swap.precondition = store::Precondition::matches(r->etag);
    swap.contentType = "application/json";
    auto done = bucket_->write(storeCtx(), keys_.discussion(repo, num),
                               encodeDiscussion(r->d).dump(-1, ' ', false,
                                                           nlohmann::ordered_json::error_handler_t::replace),
                               swap);
    if (done) return std::move(r->d);
    if (done.error().code() != base::Code::kFailedPrecondition) {
      // A lost answer to a write that landed: the stored object says.
      auto now = read(repo, num);
      // Compares the encoded forms, which hold just what the store keeps.
      if (now && encodeDiscussion(now->d) == encodeDiscussion(r->d)) return std::move(r->d);
      return base::Fail(done.error());
    }
    TLOG_DEBUG("discussion " + repo.str() + "#" + std::to_string(num) + " changed meanwhile; applying again");
    // Waits 2, 4, 8 ms and so on, and 128 ms from the seventh attempt on: about 1.4 s over all
    // sixteen, on the calling thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 << std::min(attempt, 6)));
  }
  return base::Fail(base::Errorf("the discussion kept changing; try again", base::Code::kUnavailable));
}

// Has no precondition: it removes whatever the number holds at that moment.
base::Error Discussions::remove(const layout::RepoRef& repo, uint64_t num) {
  return bucket_->remove(storeCtx(), keys_.discussion(repo, num));
}

}  // namespace commits

// Discussions over HTTP: their events, the list's filters and pages, who
// may do what (a table of caller by action), two servers writing one
// discussion, and discussions going with their repository when it is
// deleted or moved.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "fixture.h"

namespace {

using discussiontest::Answer;
using discussiontest::DiscussionTest;

// Talks to a running server over HTTP: post writes discussions, commitAs and openPullRequest add
// files to them, and details, download and plain GET calls read the outcome back. Each test starts
// its server before it makes a repository, and the steps after that build on one another.
// Discussions and pull requests of a repository share one sequence of numbers that starts at 1, so
// a path such as /1/merge holds only while the order of creation stays as it is. An empty token
// stands for a caller without one.
class Discussions : public DiscussionTest {};

// Keeps the order of the events, so that one comparison checks both which events there are and how
// they follow each other.
std::vector<std::string> types(const nlohmann::json& d) {
  std::vector<std::string> out;
  for (const auto& e : d["events"]) out.push_back(e["type"]);
  return out;
}

// One discussion carries the whole test: the id from the comment's answer is used to edit and
// later hide it, and the details read at the end must show what every accepted step left behind.
TEST_F(Discussions, EventsOfADiscussionAsTheClientsReadThem) {
  startServer();
  makeRepo("acme/demo", false);
  // The title goes out with spaces around it; the rename further down reports the old title as "A
  // question", so it is kept trimmed. The description becomes the first event, a comment.
  auto made = post(token(), "acme/demo", "", {{"title", " A question "}, {"description", "Why?"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["num"], 1);
  EXPECT_EQ(made.json()["url"], baseUrl() + "/acme/demo/discussions/1");

  auto c = post(token(), "acme/demo", "/1/comment", {{"comment", "Because."}});
  ASSERT_EQ(c.status, 200) << c.body;
  const auto comment = c.json()["newMessage"];
  EXPECT_EQ(comment["type"], "comment");
  EXPECT_EQ(comment["data"]["latest"]["raw"], "Because.");
  // The made-up id in the bad input below has 24 characters too, so its 404 is about an unknown
  // comment and not about the length of the id.
  const std::string id = comment["id"];
  EXPECT_EQ(id.size(), 24u);

  auto edited = post(token(), "acme/demo", "/1/comment/" + id + "/edit", {{"content", "Because!"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["updatedComment"]["data"]["latest"]["raw"], "Because!");
  EXPECT_EQ(edited.json()["updatedComment"]["data"]["edited"], true);
  // The history holds the first text as well as the new one: one edit gives two entries.
  EXPECT_EQ(edited.json()["updatedComment"]["data"]["history"].size(), 2u);

  auto renamed = post(token(), "acme/demo", "/1/title", {{"title", "A better question"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["newTitle"]["data"]["from"], "A question");
  EXPECT_EQ(renamed.json()["newTitle"]["data"]["to"], "A better question");

  // A status change may bring a comment along. It becomes an event of its own, placed before the
  // status change.
  auto closed = post(token(), "acme/demo", "/1/status", {{"status", "closed"}, {"comment", "done"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["newStatus"]["data"]["status"], "closed");
  // Closing what is closed is refused, and so is setting "merged" by way of the status. Neither
  // attempt leaves an event, as the list of types below shows.
  EXPECT_EQ(post(token(), "acme/demo", "/1/status", {{"status", "closed"}}).status, 400);
  EXPECT_EQ(post(token(), "acme/demo", "/1/status", {{"status", "merged"}}).status, 400);
  ASSERT_EQ(post(token(), "acme/demo", "/1/status", {{"status", "open"}}).status, 200);

  auto hidden = post(token(), "acme/demo", "/1/comment/" + id + "/hide", nlohmann::json::object());
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.json()["updatedComment"]["data"]["hidden"], true);
  // What was hidden cannot be read any more, nor edited.
  EXPECT_EQ(hidden.json()["updatedComment"]["data"]["latest"]["raw"].get<std::string>().find("Because"),
            std::string::npos);
  EXPECT_EQ(post(token(), "acme/demo", "/1/comment/" + id + "/edit", {{"content", "x"}}).status, 400);

  auto d = details("acme/demo", 1);
  EXPECT_EQ(d["title"], "A better question");
  EXPECT_EQ(d["status"], "open");
  EXPECT_EQ(d["isPullRequest"], false);
  EXPECT_EQ(d["repo"]["name"], "acme/demo");
  EXPECT_EQ(d["repo"]["type"], "model");
  EXPECT_FALSE(d.contains("changes"));
  // In order: the description, the comment, the rename, the "done" sent with the closing, the
  // closing, the reopening. Editing and hiding change the second event in place and add none.
  EXPECT_EQ(types(d), (std::vector<std::string>{"comment", "comment", "title-change", "comment", "status-change",
                                                "status-change"}));
  EXPECT_EQ(d["events"][0]["data"]["latest"]["raw"], "Why?");
  EXPECT_EQ(d["events"][1]["data"]["hidden"], true);
  // Searches the whole answer and not just the latest text, because the history held both
  // "Because." and "Because!"; hiding has to take the words out of there too.
  EXPECT_EQ(d.dump().find("Because"), std::string::npos) << d.dump();

  // Bad input: no title, no comment, an unknown comment or discussion.
  EXPECT_EQ(post(token(), "acme/demo", "", {{"title", "  "}}).status, 400);
  EXPECT_EQ(post(token(), "acme/demo", "/1/comment", {{"comment", ""}}).status, 400);
  EXPECT_EQ(post(token(), "acme/demo", "/1/comment/0123456789abcdef01234567/edit", {{"content", "x"}}).status, 404);
  EXPECT_EQ(post(token(), "acme/demo", "/7/comment", {{"comment", "x"}}).status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/demo/discussions/7").status, 404);
  EXPECT_EQ(call("GET", "/api/models/acme/nothing/discussions").header("X-Error-Code"), "RepoNotFound");
  EXPECT_EQ(post(token(), "acme/demo", "", std::string("not json")).status, 400);
}

// A pull request can be opened through the discussions call without any files, and takes its
// commits afterwards through its ref.
TEST_F(Discussions, AnEmptyPullRequestStartsAtMain) {
  startServer();
  makeRepo("acme/demo", false);
  auto made = post(token(), "acme/demo", "", {{"title", "Empty"}, {"pullRequest", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["isPullRequest"], true);
  // Compared before the commit below, which moves the head of the pull request away from main.
  EXPECT_EQ(headOf("acme/demo", "refs/pr/1"), headOf("acme/demo", "main"));
  ASSERT_EQ(commitAs(token(), "acme/demo", "refs/pr/1", {accesstest::inlineFile("n.txt", "n")}).status, 200);
  ASSERT_EQ(post(token(), "acme/demo", "/1/merge", nlohmann::json::object()).status, 200);
  EXPECT_EQ(download("acme/demo", "main", "n.txt"), "n");
}

TEST_F(Discussions, TheListFiltersAndPagesNewestFirst) {
  startServer();
  makeRepo("acme/demo", false);
  // A token that can only read is enough to open discussions. Rita opens the even topics, 2 to 52,
  // which makes 26.
  const std::string rita = named("rita", "read");
  for (int i = 1; i <= 53; ++i)
    ASSERT_EQ(post(i % 2 ? token() : rita, "acme/demo", "", {{"title", "topic " + std::to_string(i)}}).status, 200);
  // Opened after the 53 topics, so it has number 54 and leads the first page.
  openPullRequest(token(), "acme/demo", {accesstest::inlineFile("p.txt", "p")}, "Weights update");
  ASSERT_EQ(post(token(), "acme/demo", "/3/status", {{"status", "closed"}}).status, 200);

  auto page = [&](const std::string& query) {
    auto a = call("GET", "/api/models/acme/demo/discussions" + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    return a.json();
  };
  auto first = page("");
  EXPECT_EQ(first["count"], 54);
  EXPECT_EQ(first["start"], 0);
  ASSERT_EQ(first["discussions"].size(), 50u);
  EXPECT_EQ(first["discussions"][0]["num"], 54);
  EXPECT_EQ(first["discussions"][0]["isPullRequest"], true);
  // Pages count from 0 and hold 50 entries: p=1 starts at entry 50 and has the remaining 54 - 50 =
  // 4, numbers 4 down to 1.
  auto second = page("?p=1");
  EXPECT_EQ(second["start"], 50);
  ASSERT_EQ(second["discussions"].size(), 4u);
  EXPECT_EQ(second["discussions"][3]["num"], 1);

  auto prs = page("?type=pull_request");
  ASSERT_EQ(prs["count"], 1);
  EXPECT_EQ(prs["discussions"][0]["title"], "Weights update");
  // The pull request is left out here, which leaves the 53 topics. The open ones below are also
  // 53, but for another reason: 52 topics and the pull request, without the closed topic 3.
  EXPECT_EQ(page("?type=discussion")["count"], 53);
  auto closed = page("?status=closed");
  ASSERT_EQ(closed["count"], 1);
  EXPECT_EQ(closed["discussions"][0]["num"], 3);
  EXPECT_EQ(page("?status=open")["count"], 53);
  EXPECT_EQ(page("?status=merged")["count"], 0);
  EXPECT_EQ(page("?author=rita")["count"], 26);
  // The titles are in lower case, so this also shows that the search ignores case. "topic 15" does
  // not match, since the text must appear as one piece.
  EXPECT_EQ(page("?search=TOPIC%205")["count"], 5);  // 5 and 50 to 53
  // All filters must hold at once: topics 2, 20, 22, 24, 26 and 28 match the text, are even and so
  // Rita's, and are open.
  EXPECT_EQ(page("?type=discussion&status=open&author=rita&search=topic%202")["count"], 6);
  // A filter value or page that makes no sense is refused, not ignored; otherwise a mistyped type
  // would return the full list.
  EXPECT_EQ(call("GET", "/api/models/acme/demo/discussions?type=issues").status, 400);
  EXPECT_EQ(call("GET", "/api/models/acme/demo/discussions?p=-1").status, 400);
}

// Who may do what: a table of caller by action, each on a fresh subject so
// that one refusal or success says nothing of the next.
TEST_F(Discussions, RightsByCallerAndAction) {
  // Lets callers without a token read public repositories. Without it the 200s of the last column,
  // for the list and the details, would be 401.
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  makeRepo("team/open", false);
  makeRepo("team/secret", true);
  // Author and other hold the same kind of token, so where their columns differ, the reason is who
  // opened the subject.
  const std::string author = named("author", "read");  // opens the subjects
  const std::string other = named("other", "read");
  const std::string writer = token();

  // Subjects, made by `author`: a discussion with a comment and a pull request.
  struct Subject {
    uint64_t discussion = 0, pr = 0;
    std::string comment;
  };
  // Checks with EXPECT because the lambda returns a value, and gtest's ASSERT macros work only in
  // functions that return void.
  auto subject = [&](const std::string& id) {
    Subject s;
    auto d = post(author, id, "", {{"title", "by the author"}});
    EXPECT_EQ(d.status, 200) << d.body;
    s.discussion = d.json().value("num", 0);
    auto c = post(author, id, "/" + std::to_string(s.discussion) + "/comment", {{"comment", "mine"}});
    s.comment = c.json()["newMessage"].value("id", "");
    s.pr = openPullRequest(author, id, {accesstest::inlineFile("p.txt", "p")});
    return s;
  };

  // The values index both tokens and the want array in the loop, so all three must keep the same
  // order.
  enum Who { kAuthor, kOther, kWriter, kNobody };
  const std::string tokens[] = {author, other, writer, ""};
  struct Action {
    const char* name;
    std::function<Answer(const std::string& tok, const std::string& id, const Subject& s)> run;
    int author, other, writer, nobody;  // the status each caller gets on the public repository
  };
  auto n = [](uint64_t v) { return "/" + std::to_string(v); };
  // Two rows set the roles apart. Editing is refused even to the writer, who may hide a comment
  // but not change another's words; merging is refused to the author, since it writes to main.
  const std::vector<Action> actions = {
      {"list", [&](auto& t, auto& id, auto&) { return as(t, "GET", api(id) + "/discussions"); }, 200, 200, 200, 200},
      {"details", [&](auto& t, auto& id, auto& s) { return as(t, "GET", api(id) + "/discussions" + n(s.pr)); }, 200,
       200, 200, 200},
      {"open a discussion", [&](auto& t, auto& id, auto&) { return post(t, id, "", {{"title", "t"}}); }, 200, 200, 200,
       401},
      {"open a pull request",
       [&](auto& t, auto& id, auto&) {
         // Names main, yet a reader may send it: with create_pr=1 the commit becomes a pull
         // request and leaves main alone.
         return commitAs(t, id, "main", {accesstest::inlineFile("q.txt", "q")}, "create_pr=1");
       },
       200, 200, 200, 401},
      {"comment", [&](auto& t, auto& id, auto& s) { return post(t, id, n(s.discussion) + "/comment", {{"comment", "c"}}); },
       200, 200, 200, 401},
      {"push to the pull request",
       [&](auto& t, auto& id, auto& s) {
         return commitAs(t, id, "refs/pr/" + std::to_string(s.pr), {accesstest::inlineFile("r.txt", "r")});
       },
       200, 403, 200, 401},
      {"edit the comment",
       [&](auto& t, auto& id, auto& s) {
         return post(t, id, n(s.discussion) + "/comment/" + s.comment + "/edit", {{"content", "e"}});
       },
       200, 403, 403, 401},
      {"hide the comment",
       [&](auto& t, auto& id, auto& s) {
         return post(t, id, n(s.discussion) + "/comment/" + s.comment + "/hide", nlohmann::json::object());
       },
       200, 403, 200, 401},
      {"rename", [&](auto& t, auto& id, auto& s) { return post(t, id, n(s.discussion) + "/title", {{"title", "r"}}); },
       200, 403, 200, 401},
      {"close the pull request",
       [&](auto& t, auto& id, auto& s) { return post(t, id, n(s.pr) + "/status", {{"status", "closed"}}); }, 200, 403,
       200, 401},
      {"merge", [&](auto& t, auto& id, auto& s) { return post(t, id, n(s.pr) + "/merge", nlohmann::json::object()); },
       403, 403, 200, 401},
  };
  // 11 actions by 4 callers on 2 repositories make 88 subjects. A shared one would spoil later
  // rows, as closing or merging changes what the next caller meets.
  for (const auto& action : actions) {
    for (int who = kAuthor; who <= kNobody; ++who) {
      const int want[] = {action.author, action.other, action.writer, action.nobody};
      const Subject open = subject("team/open");
      auto a = action.run(tokens[who], "team/open", open);
      EXPECT_EQ(a.status, want[who]) << action.name << " by caller " << who << ": " << a.body;
      // The private repository is hidden from all but the writer: the
      // readers' tokens are of every owner here, so they read it too, and
      // only nobody is refused (as a missing repository).
      const Subject secret = subject("team/secret");
      auto b = action.run(tokens[who], "team/secret", secret);
      // Differs from the public repository only for the list and the details, where a caller
      // without a token now gets 401 in place of 200.
      EXPECT_EQ(b.status, who == kNobody ? 401 : want[who]) << action.name << " (private) by " << who << ": " << b.body;
    }
  }
  // A token limited to other owners reads neither the private repository
  // nor its discussions.
  const std::string outsider = named("outsider", "read", {"elsewhere"});
  EXPECT_EQ(as(outsider, "GET", api("team/secret") + "/discussions").status, 404);
  // Number 1 does exist by now, made by the loop above, so the 404 comes from the hidden
  // repository and not from a missing discussion.
  EXPECT_EQ(as(outsider, "GET", api("team/secret") + "/discussions/1").status, 404);
  EXPECT_EQ(post(outsider, "team/secret", "", {{"title", "t"}}).status, 404);
  EXPECT_EQ(as(outsider, "GET", api("team/open") + "/discussions").status, 200);
  EXPECT_EQ(as("", "GET", api("team/secret") + "/discussions").status, 401);
}

// LFS content of a pull request comes through the batch as the clients ask
// for it: without a ref for create_pr (from any caller with a token who may
// read), with refs/pr/N from whoever may push to it; a branch named needs
// the right to write it.
TEST_F(Discussions, ReadersOfferLfsFilesInPullRequests) {
  startServer();
  makeRepo("team/open", false);
  makeRepo("team/secret", true);
  const std::string author = named("author", "read");
  const std::string other = named("other", "read");
  const std::string outsider = named("outsider", "read", {"elsewhere"});
  auto batchAs = [&](const std::string& tok, const std::string& id, const std::string& bytes,
                     const std::optional<std::string>& ref) {
    nlohmann::json body = {{"operation", "upload"},
                           {"transfers", {"basic", "multipart"}},
                           {"objects", {{{"oid", base::sha256Hex(bytes)}, {"size", bytes.size()}}}},
                           {"hash_algo", "sha256"}};
    // Without a ref the key is left out altogether, which is how the create_pr case is asked for;
    // naming main instead needs the right to write it.
    if (ref) body["ref"] = {{"name", *ref}};
    return as(tok, "POST", "/" + id + ".git/info/lfs/objects/batch", body.dump());
  };
  // Asks the batch for an upload address and puts the bytes there. The file shows up in a revision
  // only once a commit names it.
  auto uploadAs = [&](const std::string& tok, const std::string& id, const std::string& bytes,
                      const std::optional<std::string>& ref) {
    auto b = batchAs(tok, id, bytes, ref);
    EXPECT_EQ(b.status, 201) << b.body;
    const std::string href = b.json()["objects"][0]["actions"]["upload"].value("href", "");
    EXPECT_EQ(fetchPut(href, bytes).status, 200);
  };

  // create_pr with an LFS file, as huggingface_hub and the JavaScript
  // client send it (the batch names no ref).
  const std::string weights = "weights of the proposal";
  uploadAs(author, "team/open", weights, std::nullopt);
  auto opened = commitAs(author, "team/open", "main", {hubtest::HubServerTest::lfsFile("w.bin", weights)}, "create_pr=1");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string ref = opened.json()["pullRequestRevision"];
  // The revision is a single segment of the path, so its slashes are encoded: refs/pr/1 becomes
  // refs%2Fpr%2F1.
  EXPECT_EQ(download("team/open", base::percentEncode(ref, "-._~"), "w.bin"), weights);
  EXPECT_EQ(download("team/open", "main", "w.bin"), "<404>");

  // More to it through its ref; others may not.
  const std::string more = "more weights";
  EXPECT_EQ(batchAs(other, "team/open", more, ref).status, 403);
  // A pull request that does not exist gives no right to push, not even to someone who has opened
  // another one.
  EXPECT_EQ(batchAs(author, "team/open", more, "refs/pr/99").status, 403);
  uploadAs(author, "team/open", more, ref);
  ASSERT_EQ(commitAs(author, "team/open", ref, {hubtest::HubServerTest::lfsFile("w2.bin", more)}).status, 200);
  EXPECT_EQ(download("team/open", base::percentEncode(ref, "-._~"), "w2.bin"), more);

  // A branch named is the branch's writers'; a repository one may not read
  // stays hidden; nobody needs a token.
  EXPECT_EQ(batchAs(author, "team/open", more, "main").status, 403);
  EXPECT_EQ(batchAs(outsider, "team/secret", more, std::nullopt).status, 404);
  EXPECT_EQ(batchAs("", "team/open", more, std::nullopt).status, 401);
  // Author and outsider both have read tokens; only the outsider's is limited to another owner,
  // hence 201 here and 404 above.
  EXPECT_EQ(batchAs(author, "team/secret", more, std::nullopt).status, 201);
}

TEST_F(Discussions, AnonymousReadsAreOffByDefault) {
  startServer();
  makeRepo("team/open", false);
  // Opened first, so that the 401 for discussion 1 below cannot be put down to a missing
  // discussion.
  ASSERT_EQ(post(token(), "team/open", "", {{"title", "t"}}).status, 200);
  EXPECT_EQ(as("", "GET", api("team/open") + "/discussions").status, 401);
  EXPECT_EQ(as("", "GET", api("team/open") + "/discussions/1").status, 401);
}

// Two servers on one bucket: comments posted on both at once all land, and
// discussions opened on both get numbers of their own.
TEST_F(Discussions, TwoServersLoseNoCommentAndShareNoNumber) {
  startServer();
  makeRepo("acme/demo", false);
  auto other = startAnother();
  ASSERT_TRUE(other);
  ASSERT_EQ(post(token(), "acme/demo", "", {{"title", "busy"}}).status, 200);
  // The other server learns the token from the store within its period.
  ASSERT_TRUE(eventually([&] { return asAt(*other, token(), "GET", api("acme/demo") + "/discussions").status == 200; }));

  // Gives 16 threads and, with the first one, 17 discussions. The list is read as a single page of
  // 50 below, so more than 24 each would need paging.
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  // Failures are counted and checked after the join, since an ASSERT inside a thread would end
  // only that thread's function.
  std::atomic<int> failed{0};
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < kEach; ++i)
      threads.emplace_back([&, s, i] {
        const testsupport::ServerProcess& at = s == 0 ? server() : *other;
        const std::string text = "from " + std::to_string(s) + " #" + std::to_string(i);
        auto a = asAt(at, token(), "POST", api("acme/demo") + "/discussions/1/comment",
                      nlohmann::json{{"comment", text}}.dump());
        if (a.status != 200) ++failed;
        auto b = asAt(at, token(), "POST", api("acme/demo") + "/discussions",
                      nlohmann::json{{"title", "t " + text}}.dump());
        if (b.status != 200) ++failed;
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto d = details("acme/demo", 1);
  std::set<std::string> texts;
  for (const auto& e : d["events"]) texts.insert(e["data"]["latest"]["raw"].get<std::string>());
  // Every thread writes a different text, so a comment lost to a concurrent write makes the set
  // smaller than 16.
  EXPECT_EQ(texts.size(), 2u * kEach) << d.dump();
  auto list = call("GET", api("acme/demo") + "/discussions").json();
  EXPECT_EQ(list["count"], 1 + 2 * kEach);
  std::set<int> nums;
  for (const auto& e : list["discussions"]) nums.insert(e["num"].get<int>());
  EXPECT_EQ(nums.size(), 1u + 2 * kEach);
  // With 17 different numbers counted from 1, a highest number of 17 also means that none was
  // skipped.
  EXPECT_EQ(*nums.rbegin(), 1 + 2 * kEach);

  // A pull request opened on one server merges on the other.
  const uint64_t n = openPullRequest(token(), "acme/demo", {accesstest::inlineFile("p.txt", "p")});
  auto m = asAt(*other, token(), "POST", api("acme/demo") + "/discussions/" + std::to_string(n) + "/merge", "{}");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(download("acme/demo", "main", "p.txt"), "p");
}

TEST_F(Discussions, DeletedAndMovedWithTheirRepository) {
  startServer();
  makeRepo("acme/old", false);
  ASSERT_EQ(post(token(), "acme/old", "", {{"title", "kept"}}).status, 200);
  openPullRequest(token(), "acme/old", {accesstest::inlineFile("p.txt", "p")});
  auto moved = callJSON("POST", "/api/repos/move", {{"fromRepo", "acme/old"}, {"toRepo", "acme/new"}, {"type", "model"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto list = call("GET", api("acme/new") + "/discussions").json();
  EXPECT_EQ(list["count"], 2) << list.dump();
  // Newest first: the pull request, number 2, is at index 0 and the discussion at index 1.
  EXPECT_EQ(list["discussions"][1]["title"], "kept");
  // The commits of the pull request have to move along with its entry in the list, or neither this
  // download nor the merge below would work.
  EXPECT_EQ(download("acme/new", "refs%2Fpr%2F2", "p.txt"), "p");
  ASSERT_EQ(post(token(), "acme/new", "/2/merge", nlohmann::json::object()).status, 200);

  auto del = callJSON("DELETE", "/api/repos/delete", {{"name", "new"}, {"organization", "acme"}, {"type", "model"}});
  ASSERT_TRUE(del.status == 200 || del.status == 204) << del.status << " " << del.body;
  // Waits, as keys may still be going after the answer. The prefix covers acme/old as well as
  // acme/new, so leftovers of the move would show up too.
  EXPECT_TRUE(eventually([&] { return listKeys("repos/models/acme/").empty(); })) << listKeys("repos/models/acme/").size();
  EXPECT_EQ(call("GET", api("acme/new") + "/discussions").status, 404);
  EXPECT_EQ(call("GET", api("acme/new") + "/discussions/1").status, 404);
}

}  // namespace

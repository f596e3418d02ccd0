// Repository ids, classification and revision resolution against the real
// store and a fake upstream hub.
#include "integration/catalogue/fixture.h"

#include "support/memory_bucket.h"

#include "base/strings.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr auto repoKindCustom = catalogue::repoKind::kCustom;
constexpr auto repoKindMirrored = catalogue::repoKind::kMirrored;
using testsupport::HubCall;

// Checks how a path becomes a typed repository id, how that id is classed as custom or mirrored,
// and how a revision becomes a commit id. Tests write records into the bucket with put, shape the
// upstream's answers through hub_, and often count upstream requests, so the cost of an answer is
// checked beside the answer. A Repos object remembers what it learned, so the order of steps
// matters: the counters are reset before a count begins, and a remembered kind is forgotten before
// a new record is expected to show. Tests that need another policy or store build their own Repos
// object.
class Repos : public catatest::CatalogueTest {};

TEST_F(Repos, ParseRepoIDTypesAndDatasetDetection) {
  struct Case {
    const char* path;
    const char* type;
    const char* id;
  };
  // In the last row both type prefixes are stripped and the later one wins: "datasets/models/x"
  // ends as the model "x". The hub has no such model, so the id comes back as given.
  const Case cases[] = {
      {"owner/name", "models", "owner/name"},
      {"models/owner/name", "models", "owner/name"},
      {"datasets/owner/name", "datasets", "owner/name"},
      {"datasets/models/x", "models", "x"},
  };
  for (const auto& c : cases) {
    auto ref = repos_->ParseRepoID(c.path);
    ASSERT_TRUE(ref) << c.path << ": " << ref.error().text();
    EXPECT_EQ(ref->Type, c.type) << c.path;
    EXPECT_EQ(ref->ID, c.id) << c.path;
  }
  // Two-segment ids are never asked upstream.
  EXPECT_EQ(hub_->count(HubCall::Info), 1) << "only the single-segment x";

  // Dataset records (or dataset upload records) in the bucket make a path
  // without a type name the dataset. An answer is reused for a few seconds,
  // so records written behind this process's back count once it is dropped.
  put("metadata/datasets/owner/name/main.json", R"({"id":"owner/name","private":false})");
  // The table above already resolved owner/name as a model; without this call that answer could
  // still be reused and the new dataset record would go unseen.
  repos_->forgetRepoKind({"models", "owner/name"});
  EXPECT_EQ(repos_->ParseRepoID("owner/name")->Type, "datasets");
  // owner/other has not been asked about before, so nothing has to be forgotten first. An upload
  // record with an empty commitID is enough to make it a dataset.
  put("metadata/upload/datasets/owner/other/main.json", R"({"commitID":"","files":null,"id":"owner/other"})");
  EXPECT_EQ(repos_->ParseRepoID("owner/other")->Type, "datasets");
  EXPECT_EQ(repos_->ParseRepoID("models/owner/third")->Type, "models");
}

TEST_F(Repos, ParseRepoIDRefusesIdsThatCouldAddressOtherKeysBeforeAskingAnyone) {
  // The list covers parent and current directory segments, an empty segment, an empty path, a type
  // with no id after it, and a trailing newline. The counters are reset for each path, so a
  // request is charged to the path that caused it.
  for (const char* path : {"o/../x", "datasets/../../config", "o//n", "o/./n", "", "datasets/", "o/n\n", ".."}) {
    hub_->reset();
    auto ref = repos_->ParseRepoID(path);
    ASSERT_FALSE(ref) << base::quote(path);
    EXPECT_EQ(ref.error().code(), base::Code::kInvalidArgument) << ref.error().text();
    EXPECT_EQ(upstreamRequests(), 0) << base::quote(path);
  }
}

TEST_F(Repos, CanonicalizeSingleSegmentIds) {
  hub_->addModel("acme/demo").alias("demo");

  EXPECT_EQ(repos_->ParseRepoID("demo")->ID, "acme/demo") << "renamed id followed to its owner/name";
  EXPECT_EQ(repos_->ParseRepoID("unknown")->ID, "unknown") << "upstream 401: id as given";

  // A 200 whose body is not JSON is an error, unlike the 401 above and the outage below, which
  // both fall back to the id as given.
  hub_->addModel("nojson").answer(HubCall::Info, 200, "<html>");
  // Called directly first to see the inner message alone; ParseRepoID below must put its own
  // prefix in front of that same message.
  auto bad = repos_->canonicalizeRepoID("nojson", "models");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::startsWith(bad.error().text(), "failed to decode repository info for models/nojson: "))
      << bad.error().text();
  auto parsed = repos_->ParseRepoID("nojson");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(base::startsWith(parsed.error().text(),
                               "failed to canonicalize repository ID models/nojson: failed to decode repository info for"))
      << parsed.error().text();

  ASSERT_TRUE(hub_->setUnreachable(true));
  // The same id gave "acme/demo" at the start of this test, so the completed name is looked up
  // again on each of these calls and not kept through an outage.
  EXPECT_EQ(repos_->ParseRepoID("demo")->ID, "demo") << "unreachable: id as given, no error";
  ASSERT_TRUE(hub_->setUnreachable(false));
}

// Ids of more than owner/name nest below other repositories' keys
// (models/bob/ holds models/bob/a/...): refused for every use; writes and
// deletions take exactly owner/name.
TEST_F(Repos, IdsBeyondOwnerNameAreRefusedAndWritesTakeExactlyOwnerName) {
  struct Case {
    const char* path;
    catalogue::IdUse use;
    bool ok;
  };
  // Segments are counted after the type prefix is removed: "models/alice/r1/main" has three and is
  // refused even for reading, while "models/bob" has one and is refused for writing only. "bob"
  // appears twice to show that the use alone decides.
  const Case cases[] = {
      {"a/b/c", catalogue::IdUse::kRead, false},          {"models/alice/r1/main", catalogue::IdUse::kRead, false},
      {"datasets/carol/r1/main", catalogue::IdUse::kWrite, false}, {"bob", catalogue::IdUse::kWrite, false},
      {"models/bob", catalogue::IdUse::kWrite, false},    {"bob/a", catalogue::IdUse::kWrite, true},
      {"datasets/bob/a", catalogue::IdUse::kWrite, true}, {"bob", catalogue::IdUse::kRead, true},
  };
  for (const auto& c : cases) {
    hub_->reset();
    auto ref = repos_->ParseRepoID(c.path, c.use);
    EXPECT_EQ(ref.has_value(), c.ok) << c.path;
    // Requests are counted for refused ids only, because reading the accepted one-segment "bob"
    // may ask upstream for its full name.
    if (!ref) {
      EXPECT_EQ(ref.error().code(), base::Code::kInvalidArgument) << ref.error().text();
      EXPECT_EQ(upstreamRequests(), 0) << c.path << ": refused before asking anyone";
    }
  }
}

// A store failure while telling a dataset from a model is an error, never
// a guess that is then remembered.
TEST_F(Repos, AFailedDatasetLookupIsAnErrorAndIsNotRemembered) {
  auto failing = std::make_shared<testsupport::MemoryBucket>();
  // Only "list" fails, so the error can reach ParseRepoID only through its search for dataset
  // records. The code must come out unchanged as kUnavailable.
  failing->setFaults([](std::string_view op, const std::string&) {
    return op == "list" ? base::Errorf("SlowDown", base::Code::kUnavailable) : base::Error();
  });
  catalogue::Repos flaky(failing, upstream_, keys_);
  auto ref = flaky.ParseRepoID("owner/name");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().code(), base::Code::kUnavailable);
  failing->setFaults(nullptr);
  // Written straight to the bucket, and the same Repos object is asked again: had it kept "model"
  // from the failed call, this record would be missed. The body is just "{}", so the record's
  // presence decides and not its fields.
  failing->putRaw(keys_.resourceInfo({"datasets", "owner/name"}, "main"), "{}");
  ref = flaky.ParseRepoID("owner/name");
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(ref->Type, "datasets") << "the failure was not remembered as \"no dataset\"";
}

// Names of repositories this server holds, or may not mirror, never go to
// the upstream hub.
TEST_F(Repos, TheMirrorPolicyKeepsNamesHome) {
  hub_->addModel("up/public");
  hub_->addModel("other/public");
  struct Case {
    catalogue::MirrorPolicy policy;
    const char* id;
    catalogue::repoKind want;
    int requests;
  };
  // With the flag off, nothing is asked. With it on and "up" listed, only ids owned by "up" are
  // asked: "other/public" exists upstream and is still custom, and "solo" has no owner that could
  // match.
  const Case cases[] = {
      {{false, {}}, "up/public", repoKindCustom, 0},
      {{false, {}}, "solo", repoKindCustom, 0},
      {{true, {"up"}}, "up/public", repoKindMirrored, 1},
      {{true, {"up"}}, "other/public", repoKindCustom, 0},
      {{true, {"up"}}, "solo", repoKindCustom, 0},
  };
  for (const auto& c : cases) {
    // A new object for each row, since up/public is custom under the first policy and mirrored
    // under the third; a shared one could carry the first answer over.
    catalogue::Repos repos(bucket_, upstream_, keys_, c.policy);
    hub_->reset();
    auto ref = repos.ParseRepoID(c.id);
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(repos.classifyRepo(*ref), c.want) << c.id;
    // The count covers both calls. Parsing a two-segment id costs no request, so the single
    // request of the third row comes from classifyRepo.
    EXPECT_EQ(upstreamRequests(), c.requests) << c.id;
  }
  // A one-segment id with a record here is never completed upstream.
  put("metadata/repo/mine.json", R"({"id":"mine","private":true})");
  hub_->reset();
  EXPECT_EQ(repos_->ParseRepoID("mine")->ID, "mine");
  EXPECT_EQ(upstreamRequests(), 0);
}

TEST_F(Repos, ClassificationByRecordAndUpstreamAnswers) {
  hub_->addModel("up/public");
  hub_->addModel("up/gated").setGated();
  hub_->addModel("up/private").setPrivate();
  hub_->addModel("up/gone").answer(HubCall::Info, 404, R"({"error":"gone"})");
  hub_->addModel("up/shouting").answer(HubCall::Info, 401, R"({"error":"INVALID USERNAME OR PASSWORD."})");
  hub_->addModel("up/other401").answer(HubCall::Info, 401, R"({"error":"Access to this repository is restricted"})");
  struct Case {
    const char* id;
    catalogue::repoKind want;
  };
  // A 401 alone does not mean the repository is absent: up/other401 stays mirrored because its
  // message speaks of restricted access. The invalid-credentials message does make it custom,
  // matched without regard to case, as up/shouting shows.
  const Case cases[] = {
      {"up/public", repoKindMirrored},  {"up/gated", repoKindMirrored},   {"up/other401", repoKindMirrored},
      {"up/private", repoKindCustom},   {"up/shouting", repoKindCustom},  {"up/gone", repoKindCustom},
      {"nobody/knows", repoKindCustom},
  };
  for (const auto& c : cases) EXPECT_EQ(repos_->classifyRepo({"models", c.id}), c.want) << c.id;

  // Cached: the same questions cost nothing the second time.
  hub_->reset();
  // Custom answers are remembered as well as mirrored ones, so the 404 and the unknown repository
  // cost nothing here either.
  for (const auto& c : cases) EXPECT_EQ(repos_->classifyRepo({"models", c.id}), c.want) << c.id;
  EXPECT_EQ(upstreamRequests(), 0);

  // A repository record makes both types custom without asking upstream.
  put("metadata/repo/up/mine.json", R"({"id":"up/mine","private":true})");
  // The hub holds up/mine too, so a lookup would have answered mirrored; custom shows that the
  // local record is consulted first.
  hub_->addModel("up/mine");
  EXPECT_EQ(repos_->classifyRepo({"models", "up/mine"}), repoKindCustom);
  EXPECT_EQ(repos_->classifyRepo({"datasets", "up/mine"}), repoKindCustom);
  EXPECT_EQ(upstreamRequests(), 0);

  EXPECT_EQ(repos_->classifyRepo({"models", ""}), repoKindCustom);
}

TEST_F(Repos, UpstreamOutageIsNotRememberedAsCustom) {
  hub_->addModel("up/public");
  ASSERT_TRUE(hub_->setUnreachable(true));
  // Custom is the fallback while upstream cannot be reached. It must stay provisional, or one
  // outage would hide a mirrored repository after it ended.
  EXPECT_EQ(repos_->classifyRepo({"models", "up/public"}), repoKindCustom);
  ASSERT_TRUE(hub_->setUnreachable(false));
  EXPECT_EQ(repos_->classifyRepo({"models", "up/public"}), repoKindMirrored) << "asked again after the outage";

  hub_->setFailAll(503);
  EXPECT_EQ(repos_->classifyRepo({"models", "up/other"}), repoKindCustom);
  hub_->setFailAll(0);
  // Added only after the 503 is lifted, so the mirrored answer below can come only from a new
  // request.
  hub_->addModel("up/other");
  EXPECT_EQ(repos_->classifyRepo({"models", "up/other"}), repoKindMirrored) << "a 5xx is not a definite answer";

  repos_->forgetRepoKind({"models", "up/public"});
  hub_->reset();
  EXPECT_EQ(repos_->classifyRepo({"models", "up/public"}), repoKindMirrored);
  EXPECT_EQ(hub_->count(HubCall::Info), 1) << "forgotten entries are asked again";
}

// A store that cannot say whether it holds the id makes no guess: the
// classification is the store's error, nothing is asked upstream (that
// could name a private repository there) and nothing is remembered; the
// same holds for the remembered branch heads read while upstream is away.
TEST_F(Repos, AStoreFailureClassifiesNothing) {
  hub_->addModel("up/public");
  auto failing = std::make_shared<testsupport::MemoryBucket>();
  std::string failOp = "read";
  failing->setFaults([&](std::string_view op, const std::string&) {
    return op == failOp ? base::Errorf("SlowDown", base::Code::kUnavailable) : base::Error();
  });
  catalogue::Repos flaky(failing, upstream_, keys_);
  hub_->reset();
  auto kind = flaky.classifyRepo({"models", "up/public"});
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().code(), base::Code::kUnavailable);
  EXPECT_EQ(upstreamRequests(), 0);
  auto priv = flaky.isPrivate({"models", "up/public"});
  ASSERT_FALSE(priv) << "a failed classification is no visibility";

  failOp = "list";
  ASSERT_TRUE(hub_->setUnreachable(true));
  kind = flaky.classifyRepo({"models", "up/public"});
  ASSERT_FALSE(kind) << "the remembered heads could not be read";
  EXPECT_EQ(kind.error().code(), base::Code::kUnavailable);
  ASSERT_TRUE(hub_->setUnreachable(false));

  failing->setFaults(nullptr);
  EXPECT_EQ(flaky.classifyRepo({"models", "up/public"}), repoKindMirrored) << "the failure was not remembered";
}

TEST_F(Repos, RevisionResolution) {
  auto& up = hub_->addModel("up/model");
  up.tag("v1");
  const std::string mainSha = up.sha("main");
  // 39 characters, one short of a commit id, inside an otherwise valid 200 answer.
  hub_->addModel("up/odd").answer(HubCall::Revision, 200, R"({"sha":")" + std::string(39, 'a') + R"("})");
  put("metadata/repo/me/custom.json", R"({"id":"me/custom","private":false})");

  // Forty capital hex digits count as a commit id and come back unchanged, not lowered. The
  // repository named with them need not exist.
  const std::string upper(40, 'A');
  hub_->reset();
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "anything/at-all"}, upper), std::pair(upper, true));
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "up/model"}, ""), std::pair(std::string(), false));
  EXPECT_EQ(upstreamRequests(), 0) << "commit ids and empty revisions are not asked";

  // The second value tells whether the first is a commit id. A name that cannot be resolved comes
  // back as it was given, with false, as "nope" does below.
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "up/model"}, "main"), std::pair(mainSha, true));
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "up/model"}, "v1"), std::pair(mainSha, true));
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "up/model"}, "nope"), std::pair(std::string("nope"), false));
  // The malformed sha is dropped and not passed on as a commit id.
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "up/odd"}, "main"), std::pair(std::string("main"), false));

  hub_->reset();
  EXPECT_EQ(repos_->resolveBranchToCommitHash({"models", "me/custom"}, "main"), std::pair(std::string("main"), false));
  EXPECT_EQ(hub_->count(HubCall::Revision), 0) << "custom repositories are not asked";
}

// Many requests for a mirrored branch whose answer expired, with a slow
// upstream: one of them asks upstream again and the others meanwhile get
// the last answer; the new commit is what comes after.
TEST_F(Repos, AnExpiredBranchIsAskedUpstreamOnce) {
  using namespace std::chrono_literals;
  auto& up = hub_->addModel("up/busy");
  const layout::RepoRef repo{"models", "up/busy"};
  const std::string before = up.sha("main");
  ASSERT_EQ(repos_->resolveBranchToCommitHash(repo, "main"), std::pair(before, true));
  up.commit();
  const std::string after = up.sha("main");
  ASSERT_NE(before, after);
  hub_->setDelay(200ms);
  std::this_thread::sleep_for(1100ms);  // the default period (1 s) is over
  hub_->reset();

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        auto [sha, resolved] = repos_->resolveBranchToCommitHash(repo, "main");
        if (!resolved || (sha != before && sha != after)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(hub_->count(HubCall::Revision), 1);
  EXPECT_EQ(repos_->resolveBranchToCommitHash(repo, "main"), std::pair(after, true));
}

}  // namespace

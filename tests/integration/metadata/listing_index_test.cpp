// The model lists from the listing index through two real servers on one
// bucket: a bucket of an earlier version (records, no index) of a few
// hundred repositories is listed as its records say, page by page, and the
// changes one server makes (visibility, commits, a move, a deletion) are
// listed by it at once and by the other within its cache period; a
// private repository is never listed to a caller without a token, also
// when its record was changed without this version's writes. The
// expected lists come from every record, as they were made before the
// index.
#include <map>

#include "catalogue/records.h"
#include "catalogue/resource_infos.h"
#include "commits/model.h"
#include "hub/listing.h"
#include "hub/paging.h"
#include "integration/hub_fixture.h"
#include "store/s3_bucket.h"
#include "web/testing.h"

namespace {

class ListingIndexServers : public hubtest::HubServerTest {
 protected:
  // The pages a server answers for a query: per page, each entry's id,
  // visibility and sha.
  std::vector<std::string> pagesAt(const std::string& base, const std::string& target, bool withToken = true) {
    std::vector<std::string> out;
    std::string url = base + target;
    for (int pages = 0; pages < 200 && !url.empty(); ++pages) {
      auto a = callAt(url.substr(0, url.find("/api/")), "GET", url.substr(url.find("/api/")), "", {}, withToken);
      EXPECT_EQ(a.status, 200) << url << ": " << a.body;
      if (a.status != 200) break;
      for (const auto& e : a.json())
        out.push_back(e.value("id", "") + (e.value("private", false) ? " private " : " public ") + e.value("sha", ""));
      out.push_back("-- page");
      const std::string link = a.header("Link");
      url = link.size() > 2 && link.front() == '<' ? link.substr(1, link.find('>') - 1) : "";
    }
    return out;
  }

  // The same pages made from every record in the bucket.
  std::vector<std::string> fromRecords(const std::string& target, bool anonymous = false) {
    store::Config cfg;
    cfg.host = cfg.publicHost = env_.host;
    cfg.accessKey = env_.accessKey;
    cfg.secretKey = env_.secretKey;
    cfg.bucket = env_.bucket;
    cfg.prefix = prefix_;
    auto bucket = store::openS3Bucket(cfg, std::make_shared<httpc::Transport>(httpc::TransportOptions{}));
    EXPECT_TRUE(bucket);
    if (!bucket) return {};
    layout::Keys keys(prefix_);
    catalogue::RepoRecords records(*bucket, keys);
    catalogue::ResourceInfos infos(*bucket, keys);
    auto all = catalogue::listRepositories(records, infos, "models");
    EXPECT_TRUE(all);
    if (!all) return {};
    if (anonymous) std::erase_if(*all, [](const catalogue::ListedResource& e) { return e.Info.Private; });
    std::vector<std::string> out;
    std::string cursor;
    for (int pages = 0; pages < 200; ++pages) {
      std::string t = target;
      if (!cursor.empty()) t += "&cursor=" + hub::encodeCursor(cursor);
      auto r = web::newTestRequest("GET", t);
      auto q = hub::listingQueryFrom(r);
      EXPECT_TRUE(q);
      auto page = hub::selectListing(*all, *q);
      for (const auto& e : page.items)
        out.push_back(e.Info.ID + (e.Info.Private ? " private " : " public ") + e.Info.Sha);
      out.push_back("-- page");
      if (page.next.empty()) break;
      cursor = page.next;
    }
    return out;
  }
};

const char* const kQueries[] = {
    "/api/models?limit=50",
    "/api/models?limit=7&search=REPO1",
    "/api/models?limit=9&author=owner3",
    "/api/models?limit=13&sort=lastModified&direction=-1",
    "/api/models?limit=20&sort=id&direction=-1",
    "/api/models?limit=5&search=zzz",
};

TEST_F(ListingIndexServers, BothServersListWhatTheRecordsSayThroughChanges) {
  // An earlier version's bucket: per-type records and records of the
  // earlier key, with summaries, a quarter of them private.
  for (int i = 0; i < 240; ++i) {
    const std::string id = "owner" + std::to_string(i % 8) + "/repo" + std::to_string(i);
    const std::string priv = i % 4 == 0 ? "true" : "false";
    const std::string date = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z";
    if (i % 10 == 9)
      putObject("metadata/repo/" + id + ".json", R"({"id":")" + id + R"(","private":)" + priv + R"(,"type":"models"})");
    else
      putObject("metadata/repos/models/" + id + ".json",
                R"({"id":")" + id + R"(","private":)" + priv + R"(,"type":"models","createdAt":")" + date +
                    R"(","sha":")" + std::string(40, "0123456789abcdef"[i % 16]) + R"(","lastModified":")" + date +
                    R"("})");
  }
  startServer({{"TESSARY_ANONYMOUS_READ", "public"}});
  auto other = startAnother({{"TESSARY_ANONYMOUS_READ", "public"}, {"TESSARY_CACHE_TTL", "500ms"}});
  ASSERT_TRUE(other);
  const std::string otherBase = other->baseUrl();
  // The other server learns the token from the store.
  ASSERT_TRUE(eventually([&] { return callAt(*other, "GET", "/api/models?limit=1").status == 200; }));

  auto expectListed = [&](const std::string& when) {
    for (const char* q : kQueries) {
      const auto want = fromRecords(q);
      EXPECT_EQ(pagesAt(baseUrl(), q), want) << when << ": " << q;
      // The other server within its cache period.
      EXPECT_TRUE(eventually([&] { return pagesAt(otherBase, q) == want; }, std::chrono::seconds(5)))
          << when << ", other server: " << q;
      EXPECT_EQ(pagesAt(baseUrl(), q, false), fromRecords(q, true)) << when << ", without a token: " << q;
    }
  };
  expectListed("an earlier version's bucket");
  // Rebuilt on a thread of its own by the first server that listed.
  EXPECT_TRUE(eventually([&] { return getObject("metadata/index/models/complete.json").has_value(); }));

  // Visibility both ways, a commit that moves main, a move and a deletion,
  // all made on the first server.
  ASSERT_EQ(callJSON("PUT", "/api/models/owner1/repo1/settings", {{"private", true}}).status, 200);
  ASSERT_EQ(callJSON("PUT", "/api/models/owner0/repo0/settings", {{"private", false}}).status, 200);
  ASSERT_EQ(callJSON("PUT", "/api/models/owner1/repo9/settings", {{"private", true}}).status, 200);
  EXPECT_FALSE(put("owner2/repo2", {{"a.bin", "new bytes"}}).empty());
  ASSERT_EQ(callJSON("POST", "/api/repos/move", {{"fromRepo", "owner3/repo3"}, {"toRepo", "owner7/moved3"}, {"type", "model"}})
                .status,
            200);
  ASSERT_EQ(call("DELETE", "/api/models/owner5/repo5").status, 204);
  ASSERT_LT(createRepo("owner6/fresh").status, 300);
  // A private repository is at once out of the lists for callers without a token.
  auto anonymous = pagesAt(baseUrl(), "/api/models?limit=500", false);
  for (const auto& e : anonymous) EXPECT_EQ(e.find("owner1/repo1 "), std::string::npos);
  expectListed("after the changes");

  // Records changed without this version's writes (by hand, or by an
  // earlier version on the same bucket): a page never shows a repository
  // whose record went, nor a private one to a caller without a token, and
  // the index is brought up to date from what the page found.
  ASSERT_FALSE(store_->RemoveObject(ctx_, env_.bucket, key("metadata/repos/models/owner0/repo8.json"), {}));
  putObject("metadata/repos/models/owner0/repo16.json",
            R"({"id":"owner0/repo16","private":true,"type":"models","createdAt":"2026-08-16T10:00:00Z"})");
  putObject("metadata/repos/models/owner0/repo24.json",
            R"({"id":"owner0/repo24","private":true,"type":"models"})");
  for (const std::string& base : {baseUrl(), otherBase}) {
    EXPECT_TRUE(eventually([&] {
      auto pages = pagesAt(base, "/api/models?limit=500&author=owner0", false);
      for (const auto& e : pages)
        if (e.starts_with("owner0/repo8 ") || e.starts_with("owner0/repo16 ") || e.starts_with("owner0/repo24 "))
          return false;
      return true;
    }, std::chrono::seconds(5))) << base;
  }
  // To a caller who may read them: gone, and private.
  for (const std::string& base : {baseUrl(), otherBase}) {
    EXPECT_TRUE(eventually([&] {
      int privateOnes = 0;
      for (const auto& e : pagesAt(base, "/api/models?limit=500&author=owner0")) {
        if (e.starts_with("owner0/repo8 ")) return false;
        if (e.starts_with("owner0/repo16 private") || e.starts_with("owner0/repo24 private")) ++privateOnes;
      }
      return privateOnes == 2;
    }, std::chrono::seconds(5))) << base;
  }
}

}  // namespace

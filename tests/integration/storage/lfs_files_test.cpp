// The LFS files of a repository and their permanent deletion over HTTP
// against the real store, as huggingface_hub's list_lfs_files (Link-paged
// GET .../lfs-files) and permanently_delete_lfs_files (POST
// .../lfs-files/batch {"deletions": {"sha": [...], "rewriteHistory": true}})
// call them.
#include <set>

#include "integration/access/fixture.h"

namespace {

using accesstest::Answer;
using accesstest::inlineFile;

// Drives a running server through uploads, commits, listing and purging, and checks the answers
// against SHA-256 ids computed here from the same bytes. One helper gathers a paged listing into a
// single array, the other posts a deletion and hands back the raw answer, so a test can expect a
// refusal as well as a success. Both depend on a started server and an existing repository.
class LfsFiles : public accesstest::AccessTest {
 protected:
  // Every item, following the Link header as the clients do.
  nlohmann::json listAll(const std::string& id, const std::string& query = "") {
    nlohmann::json all = nlohmann::json::array();
    std::string url = baseUrl() + "/api/models/" + id + "/lfs-files" + query;
    // The cap ends the test even if the server keeps answering with a next link; a listing longer
    // than 100 pages would be cut there.
    for (int pages = 0; !url.empty() && pages < 100; ++pages) {
      // The base is empty because url is already absolute, whether built above or taken from a
      // Link header.
      auto a = callAt("", "GET", url);
      EXPECT_EQ(a.status, 200) << a.body;
      for (const auto& item : a.json()) all.push_back(item);
      const std::string link = a.header("Link");
      // Cleared first, so that an answer without a next link ends the loop.
      url.clear();
      // Only the first bracketed address is read: in <abc>; rel="next" the brackets are at 0 and
      // 4, so substr(1, 3) gives abc.
      if (auto open = link.find('<'), close = link.find('>'); open != std::string::npos && close != std::string::npos &&
                                                               link.find("rel=\"next\"") != std::string::npos)
        url = link.substr(open + 1, close - open - 1);
    }
    return all;
  }
  // An empty tok means the fixture's default token, so this helper can't send a request without
  // one.
  Answer purge(const std::string& id, const std::vector<std::string>& shas, const std::string& tok = "") {
    nlohmann::json body = {{"deletions", {{"sha", shas}, {"rewriteHistory", true}}}};
    return as(tok.empty() ? token() : tok, "POST", "/api/models/" + id + "/lfs-files/batch", body.dump());
  }
};

TEST_F(LfsFiles, ListedWithNamesSizesPushedTimeAndCommitsAndPaged) {
  startServer();
  ASSERT_EQ(createRepo("acme/w").status, 200);
  const std::string a(150 * 1024, 'a'), b(160 * 1024, 'b'), c(170 * 1024, 'c');
  const std::string first = put("acme/w", {{"weights/a.bin", a}, {"b.bin", b}});
  const std::string second = put("acme/w", {{"weights/a.bin", c}});
  auto third = commit("acme/w", {inlineFile("README.md", "not lfs")});
  ASSERT_EQ(third.status, 200);

  auto items = listAll("acme/w", "?expand=commits");
  // Items count contents, not paths: weights/a.bin contributes two and b.bin one, while the inline
  // README adds none.
  ASSERT_EQ(items.size(), 3u) << items.dump();
  std::map<std::string, nlohmann::json> bySha;
  for (const auto& i : items) bySha[i["fileOid"].get<std::string>()] = i;
  const auto& ia = bySha[base::sha256Hex(a)];
  EXPECT_EQ(ia["oid"], base::sha256Hex(a));
  EXPECT_EQ(ia["size"], a.size());
  EXPECT_EQ(ia["filename"], "weights/a.bin");
  // The second commit replaced these bytes, so only the first one holds them.
  EXPECT_EQ(ia["commits"], nlohmann::json::array({first}));
  EXPECT_TRUE(ia["ref"].is_null()) << ia.dump();  // replaced on main since
  EXPECT_EQ(ia["pushedAt"].get<std::string>().size(), 24u);
  EXPECT_EQ(bySha[base::sha256Hex(c)]["commits"].size(), 2u);  // second and third
  EXPECT_NE(bySha[base::sha256Hex(c)]["commits"].dump().find(second), std::string::npos);
  EXPECT_NE(bySha[base::sha256Hex(c)]["commits"].dump().find(third.json().value("commitOid", "-")), std::string::npos);
  EXPECT_EQ(bySha[base::sha256Hex(c)]["ref"], "refs/heads/main");
  std::set<std::string> bCommits;
  for (const auto& id : bySha[base::sha256Hex(b)]["commits"]) bCommits.insert(id.get<std::string>());
  EXPECT_TRUE(bCommits.contains(first) && bCommits.contains(second));

  // One a page: the same three, each once.
  auto paged = listAll("acme/w", "?limit=1");
  std::set<std::string> shas;
  for (const auto& i : paged) shas.insert(i["fileOid"].get<std::string>());
  // The total alone would also pass if one item came twice and another was skipped; the set of ids
  // rules that out.
  EXPECT_EQ(paged.size(), 3u);
  EXPECT_EQ(shas.size(), 3u);
  EXPECT_FALSE(paged[0].contains("commits"));
}

TEST_F(LfsFiles, PurgedContentIsGoneAndEveryRevisionNamingItSaysSo) {
  startServer();
  ASSERT_EQ(createRepo("acme/p").status, 200);
  ASSERT_EQ(createRepo("acme/other").status, 200);
  const std::string secret(200 * 1024, 's'), kept(200 * 1024, 'k');
  const std::string first = put("acme/p", {{"secret.bin", secret}, {"kept.bin", kept}});
  ASSERT_EQ(commit("acme/p", {inlineFile("README.md", "x")}).status, 200);
  // Another repository holding the same bytes keeps them.
  put("acme/other", {{"copy.bin", secret}});
  const std::string sha = base::sha256Hex(secret);
  const std::string reader = named("reader", "read");

  // The refusals run before the successful purge, while the content is still there to be deleted.
  EXPECT_EQ(purge("acme/p", {sha}, reader).status, 403);
  EXPECT_EQ(purge("acme/p", {"not-a-sha"}).status, 400);
  auto done = purge("acme/p", {sha});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(exists("repos/models/acme/p/objects/" + sha));
  EXPECT_TRUE(exists("repos/models/acme/p/objects/" + base::sha256Hex(kept)));

  // The README commit left secret.bin in place, so both the head and the older commit name the
  // purged content.
  for (const std::string& rev : {std::string("main"), first}) {
    auto a = call("GET", "/acme/p/resolve/" + rev + "/secret.bin");
    EXPECT_EQ(a.status, 404) << rev << ": " << a.body;
    EXPECT_EQ(a.header("X-Error-Code"), "EntryNotFound") << rev;
    // The error code is the general one for a missing entry; the body tells that the content was
    // purged.
    EXPECT_NE(a.body.find("purged"), std::string::npos) << a.body;
    EXPECT_EQ(download("acme/p", rev, "kept.bin"), kept) << rev;
  }
  EXPECT_EQ(download("acme/other", "main", "copy.bin"), secret);
  // No longer listed; purging again is harmless.
  for (const auto& i : listAll("acme/p")) EXPECT_NE(i["fileOid"], sha);
  EXPECT_EQ(purge("acme/p", {sha}).status, 200);

  // Each purge request is in the audit trail, the refused one too.
  auto lines = call("GET", "/admin/audit?repo=acme/p", "", adminHeaders(), false).json();
  // A multiset, since the two successful purges must count separately and the order of the records
  // doesn't matter.
  std::multiset<int> purges;
  for (const auto& l : lines)
    if (l.value("route", "") == "handlerDeleteLfsFiles") purges.insert(l.value("status", 0));
  EXPECT_EQ(purges, (std::multiset<int>{200, 200, 400, 403})) << lines.dump();

  // Uploaded and committed again, it is served again.
  put("acme/p", {{"secret.bin", secret}});
  EXPECT_EQ(download("acme/p", "main", "secret.bin"), secret);
}

}  // namespace

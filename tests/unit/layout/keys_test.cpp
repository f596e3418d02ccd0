/*
 * Pins the text of the storage keys for repository records, uploads, audit, quotas, mirror state
 * and more, so that a change which would leave stored data out of reach fails here. One direction
 * builds keys from a prefix, a repository and names, and compares them with literals. The other
 * hands keys to the parsing methods, which must give back the same names, or nothing for a key of
 * another kind. In between, a test checks that one repository's prefixes do not match the keys of
 * its neighbours. The tests share just two constant repositories, and those that need a Keys
 * object make their own.
 */
#include "layout/keys.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// This and the next differ in type, owner and name, so a key built from the wrong part does not
// match by accident.
const layout::RepoRef kModel{"models", "owner/name"};
const layout::RepoRef kDataset{"datasets", "o/n"};

TEST(Keys, LayoutWithAndWithoutPrefix) {
  for (const std::string prefix : {"", "tenant", "tenant/"}) {
    layout::Keys k(prefix);
    // The separator belongs to a nonempty prefix: with "" the keys begin at "metadata/", not at
    // "/metadata/".
    const std::string p = prefix.empty() ? "" : prefix + "/";
    // As long as a SHA-256 digest and a git commit id in hex, with different letters so that a
    // mix-up of the two shows.
    const std::string sha(64, 'a'), commit(40, 'c');
    // Rules worth knowing before changing a key: indexShard writes its number as two lowercase hex
    // digits, 0 as "00" and 0x3f as "3f". An empty revision in resourceInfo means main. A "/" in a
    // branch name is kept, so feature/x lies one level deeper than main. The Level forms are the
    // record's key without ".json" and without a closing "/", while the Prefix and Root forms end
    // in "/". Incoming uploads lie outside repoPrefix, under a root of their own.
    const std::pair<std::string, std::string> cases[] = {
        {k.repoRecord(kModel), p + "metadata/repos/models/owner/name.json"},
        {k.repoRecord({"datasets", "owner/name"}), p + "metadata/repos/datasets/owner/name.json"},
        {k.repoRecordLevel(kModel), p + "metadata/repos/models/owner/name"},
        {k.repoRecordsPrefix(), p + "metadata/repos/"},
        {k.indexShard("models", 0), p + "metadata/index/models/00.json"},
        {k.indexShard("datasets", 0x3f), p + "metadata/index/datasets/3f.json"},
        {k.indexComplete("models"), p + "metadata/index/models/complete.json"},
        {k.legacyRepoRecord("owner/name"), p + "metadata/repo/owner/name.json"},
        {k.legacyRepoRecordLevel("owner/name"), p + "metadata/repo/owner/name"},
        {k.legacyRepoRecordsPrefix(), p + "metadata/repo/"},
        {k.repoPrefix(kModel), p + "repos/models/owner/name/"},
        {k.branchHead(kModel, "main"), p + "repos/models/owner/name/refs/heads/main"},
        {k.branchHead(kModel, "feature/x"), p + "repos/models/owner/name/refs/heads/feature/x"},
        {k.tag(kDataset, "v1"), p + "repos/datasets/o/n/refs/tags/v1"},
        {k.commit(kModel, commit), p + "repos/models/owner/name/commits/" + commit + ".json"},
        {k.commitFiles(kModel, commit), p + "repos/models/owner/name/trees/" + commit + ".json"},
        {k.content(kModel, sha), p + "repos/models/owner/name/objects/" + sha},
        {k.incoming(kModel, sha, "n1"), p + "incoming/models/owner/name/" + sha + "/n1"},
        {k.incomingPrefix(kModel), p + "incoming/models/owner/name/"},
        {k.incomingRoot(), p + "incoming/"},
        {k.resourceInfo(kModel, ""), p + "metadata/models/owner/name/main.json"},
        {k.resourceInfo(kDataset, "dev"), p + "metadata/datasets/o/n/dev.json"},
        {k.file({"datasets", "owner/name"}, "main", "dir/file.bin"), p + "datasets/owner/name/main/dir/file.bin"},
        {k.uploadRecord(kModel, "main"), p + "metadata/upload/models/owner/name/main.json"},
        {k.repoMetadata(kModel), p + "metadata/models/owner/name.json"},
        {k.datasetInfo("owner/name"), p + "metadata/info/datasets/owner/name.json"},
        {k.withPrefix("config/tokens.yaml"), p + "config/tokens.yaml"},
        {k.filesPrefix({"models", "o/n"}), p + "models/o/n/"},
        {k.resourceInfoPrefix(kDataset), p + "metadata/datasets/o/n/"},
        {k.uploadRecordPrefix({"models", "o/n"}), p + "metadata/upload/models/o/n/"},
        {k.resourceTypePrefix("models"), p + "metadata/models/"},
        {k.mirrorHead({"models", "o/n"}, "main"), p + "metadata/models/o/n/.mirror-heads/main"},
        {k.mirrorHeadsPrefix(kDataset), p + "metadata/datasets/o/n/.mirror-heads/"},
        {k.auditDayPrefix("2027-01-04"), p + "audit/2027-01-04/"},
        {k.auditBatch("2027-01-04", "101500123-u"), p + "audit/2027-01-04/101500123-u.jsonl"},
        {k.usageRecord(kModel), p + "repos/models/owner/name/usage.json"},
        {k.counted(kModel, sha), p + "repos/models/owner/name/counted/" + sha},
        {k.purged(kModel, sha), p + "repos/models/owner/name/purged/" + sha},
        {k.purgedPrefix(kDataset), p + "repos/datasets/o/n/purged/"},
        {k.quota("acme"), p + "quotas/acme.json"},
        {k.ownerReposPrefix("models", "owner"), p + "repos/models/owner/"},
        {k.directory(kModel, sha), p + "repos/models/owner/name/dirs/" + sha + ".json"},
        {k.gitObject(kModel, "abc"), p + "repos/models/owner/name/git/objects/abc"},
        {k.gitBlob(kModel, "abc"), p + "repos/models/owner/name/git/blobs/abc"},
        {k.keptRecord(kModel, "17-u"), p + "repos/models/owner/name/kept/17-u.json"},
        {k.collecting(kModel), p + "repos/models/owner/name/collecting"},
        {k.commitsPrefix(kModel), p + "repos/models/owner/name/commits/"},
        {k.commitFilesPrefix(kModel), p + "repos/models/owner/name/trees/"},
        {k.xetClaimsRoot(kModel), p + "repos/models/owner/name/xet/claims/"},
        {k.xetXorbsRoot(), p + "xet/xorbs/"},
        {k.xetRefsRoot(), p + "xet/refs/"},
        {k.gcClock("n"), p + "gc/clock/n"},
    };
    // The same table runs once for each prefix, so the message has to say which one failed.
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want) << "prefix '" << prefix << "'";
  }
  // A prefix ending in "/" is used verbatim: the slash doubles.
  EXPECT_EQ(layout::Keys("tenant/").repoRecord(kDataset), "tenant//metadata/repos/datasets/o/n.json");
}

// Everything of a repository lies below prefixes that end after its name:
// no repository's prefix holds another's keys.
TEST(Keys, NoRepositoryPrefixHoldsAnothersKeys) {
  layout::Keys k("t");
  // The neighbours most easily confused with a: b has an id that begins with a's id, and c has the
  // same id under another type. Without the closing "/", the prefix "t/repos/models/o/n" would
  // also match "t/repos/models/o/n2/refs/heads/main", and anything that lists or deletes by prefix
  // would reach into b.
  const layout::RepoRef a{"models", "o/n"}, b{"models", "o/n2"}, c{"datasets", "o/n"};
  for (const auto& prefix : {k.repoPrefix(a), k.filesPrefix(a), k.resourceInfoPrefix(a), k.uploadRecordPrefix(a),
                             k.incomingPrefix(a)}) {
    for (const auto& other : {b, c}) {
      // Crosses each prefix of a with many kinds of key of the other two. A new kind of key that
      // belongs to a repository should be added here as well as to the table above.
      for (const auto& key : {k.branchHead(other, "main"), k.content(other, std::string(64, 'a')),
                              k.file(other, "main", "x"), k.resourceInfo(other, "main"), k.uploadRecord(other, "main"),
                              k.incoming(other, std::string(64, 'a'), "n"), k.commit(other, std::string(40, 'c')),
                              k.usageRecord(other), k.counted(other, std::string(64, 'a')),
                              k.purged(other, std::string(64, 'a')), k.directory(other, "x"), k.gitObject(other, "x"),
                              k.gitBlob(other, "x"), k.keptRecord(other, "x"), k.collecting(other)})
        EXPECT_FALSE(key.starts_with(prefix)) << prefix << " holds " << key;
    }
  }
}

// The owner is the text before the "/". An id without one has no owner, and "/x" gives the same
// empty answer, so the result alone does not tell the two apart.
TEST(Keys, OwnerOfAnId) {
  EXPECT_EQ(layout::ownerOf("team/model"), "team");
  EXPECT_EQ(layout::ownerOf("gpt2"), "");
  EXPECT_EQ(layout::ownerOf("/x"), "");
  EXPECT_EQ(layout::ownerOf(""), "");
}

TEST(Keys, NamesBackFromKeys) {
  layout::Keys k("t");
  // The name is what remains between the repository's prefix and ".json". It may hold slashes
  // itself, as refs/pr/1 does below, so it must not be cut at the last "/".
  EXPECT_EQ(k.uploadRecordRevision({"models", "o/n"}, "t/metadata/upload/models/o/n/main.json"), "main");
  EXPECT_EQ(k.uploadRecordRevision({"models", "o/n"}, "t/metadata/upload/models/o/n/refs/pr/1.json"), "refs/pr/1");
  EXPECT_EQ(k.resourceInfoRevision(kDataset, "t/metadata/datasets/o/n/v1.json"), "v1");
  // Other repositories, other suffixes and empty names give nothing.
  for (const char* key : {"t/metadata/upload/models/o/n2/main.json", "t/metadata/upload/models/o/n/main.txt",
                          "t/metadata/upload/models/o/n/.json", "metadata/upload/models/o/n/main.json"})
    EXPECT_FALSE(k.uploadRecordRevision({"models", "o/n"}, key)) << key;
  // A remembered branch head is not a record.
  EXPECT_FALSE(k.resourceInfoRevision({"models", "o/n"}, k.mirrorHead({"models", "o/n"}, "main")));
  // The older layout has no type in its keys, so the whole rest, "o/n", is the id.
  EXPECT_EQ(k.legacyRepoRecordID("t/metadata/repo/o/n.json"), "o/n");
  EXPECT_FALSE(k.legacyRepoRecordID("t/metadata/repo/o/n.txt"));
  // The records of this layout and of earlier versions never read as each other's.
  EXPECT_FALSE(k.legacyRepoRecordID(k.repoRecord(kModel)));
  // The id "models/x" makes the legacy key look like a type followed by a name. What tells them
  // apart is "metadata/repo/" against "metadata/repos/".
  EXPECT_FALSE(k.repoRecordRepo(k.legacyRepoRecord("models/x")));
  // A record's key reads back when the prefix is followed by a known type, then an id of one or
  // two nonempty segments, then ".json". So "datasets/single.json" is a repository without an
  // owner, while "spaces/o/n.json" fails on the type, "models/o/n/x.json" on its third segment and
  // "models/o/.json" on the empty name.
  const std::pair<const char*, std::optional<layout::RepoRef>> records[] = {
      {"t/metadata/repos/models/o/n.json", layout::RepoRef{"models", "o/n"}},
      {"t/metadata/repos/datasets/o/n.json", layout::RepoRef{"datasets", "o/n"}},
      {"t/metadata/repos/datasets/single.json", layout::RepoRef{"datasets", "single"}},
      // An owner named like a type is an owner.
      {"t/metadata/repos/models/datasets/n.json", layout::RepoRef{"models", "datasets/n"}},
      {"t/metadata/repos/spaces/o/n.json", std::nullopt},
      {"t/metadata/repos/models/o/n/x.json", std::nullopt},
      {"t/metadata/repos/models/o/n.txt", std::nullopt},
      {"t/metadata/repos/models/.json", std::nullopt},
      {"t/metadata/repos/models.json", std::nullopt},
      {"t/metadata/repos/models/o/.json", std::nullopt},
      {"metadata/repos/models/o/n.json", std::nullopt},
  };
  for (const auto& [key, want] : records) EXPECT_EQ(k.repoRecordRepo(key), want) << key;
  EXPECT_EQ(layout::Keys::nameUnder(k.branchHeadsPrefix(kModel), k.branchHead(kModel, "feature/x")), "feature/x");
  // A key equal to the prefix leaves an empty name, which counts as no name.
  EXPECT_FALSE(layout::Keys::nameUnder(k.branchHeadsPrefix(kModel), k.branchHeadsPrefix(kModel)));
}

}  // namespace

// The mirror's own state: under the repository's record prefix (a deletion
// takes it along), never taken for a record, and jobs named back by id.
TEST(Keys, MirrorState) {
  for (std::string prefix : {"", "tenant"}) {
    layout::Keys k(prefix);
    const std::string p = prefix.empty() ? "" : prefix + "/";
    const layout::RepoRef repo{"models", "o/n"};
    EXPECT_EQ(k.mirrorAccess(repo), p + "metadata/models/o/n/.mirror-access");
    EXPECT_EQ(k.mirrorPin(repo, std::string(40, 'c')), p + "metadata/models/o/n/.mirror-pins/" + std::string(40, 'c'));
    EXPECT_EQ(k.mirrorPinsPrefix(repo), p + "metadata/models/o/n/.mirror-pins/");
    // Jobs belong to no repository and lie under a root of their own, so the id in the key is what
    // leads back to the job.
    EXPECT_EQ(k.mirrorJob("j1"), p + "mirror/jobs/j1.json");
    EXPECT_EQ(k.mirrorJobID(k.mirrorJob("j1")), "j1");
    // These keys share a prefix with the repository's revision records, so a listing of that
    // prefix meets both. They must give no revision, or mirror state would be read as a revision's
    // record.
    for (const auto& key : {k.mirrorAccess(repo), k.mirrorPin(repo, std::string(40, 'c'))}) {
      EXPECT_TRUE(key.starts_with(k.resourceInfoPrefix(repo))) << key;
      EXPECT_FALSE(k.resourceInfoRevision(repo, key)) << key;
    }
    // Unlike the access and pin keys, this one lies outside the repository's record prefix, so
    // removing that prefix does not remove it.
    EXPECT_EQ(k.mirrorUsed(repo, "c1"), p + "mirror/used/models/o/n/c1");
    // The key is read from both ends: in "models/o/n/c1" the first segment is the type, the last
    // is the revision, and what lies between is the id.
    auto used = k.mirrorUsedRevision(k.mirrorUsed(repo, "c1"));
    ASSERT_TRUE(used);
    EXPECT_EQ(used->first.Type, "models");
    EXPECT_EQ(used->first.ID, "o/n");
    EXPECT_EQ(used->second, "c1");
    // With an id of one segment, "datasets/squad/c2" must not take "squad/c2" for the id.
    auto single = k.mirrorUsedRevision(k.mirrorUsed({"datasets", "squad"}, "c2"));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->first.ID, "squad");
    // Refused in turn for an unknown type, for having no segment left for the id, for an id of
    // three segments, and for an empty segment inside the id.
    for (const std::string& key : {k.mirrorUsedPrefix() + "spaces/o/n/c", k.mirrorUsedPrefix() + "models/c",
                                   k.mirrorUsedPrefix() + "models/a/b/c/d", k.mirrorUsedPrefix() + "models/o//c"})
      EXPECT_FALSE(k.mirrorUsedRevision(key)) << key;
    // An empty id, an id with a "/", another suffix and a key outside the jobs prefix name no job.
    for (const std::string& key : {k.mirrorJobsPrefix() + ".json", k.mirrorJobsPrefix() + "a/b.json",
                                   k.mirrorJobsPrefix() + "j1.txt", std::string("elsewhere/j1.json")})
      EXPECT_FALSE(k.mirrorJobID(key)) << key;
  }
}

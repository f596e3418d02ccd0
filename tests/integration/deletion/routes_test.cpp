// The four deletion routes as a client calls them: the Hub's body forms, the
// query type forms, bad input and type mismatches, against the server
// binary and the shared (unversioned) bucket.
#include "fixture.h"

namespace {

// Writes repositories as bare objects and lists what is left of them, so a test can judge a
// deletion by the keys in the bucket as well as by the answer.
class DeleteRoutesTest : public hubtest::HubServerTest {
 protected:
  // Puts one object in each place that leftOf looks: four for a model, three for a dataset, which
  // gets no metadata/repo/ record. The tests compare against these counts, so an object added here
  // changes them. `type` is the plural key segment ("models"), not the "model" of a request body.
  void makeRepository(const std::string& type, const std::string& id) {
    if (type == "models") putObject("metadata/repo/" + id + ".json", R"({"id":")" + id + R"(","private":false})");
    putObject("metadata/" + type + "/" + id + "/main.json", "{}");
    putObject("metadata/upload/" + type + "/" + id + "/main.json", "{}");
    putObject(type + "/" + id + "/main/a.txt", "a");
  }
  // Keys of the repository still in the bucket.
  std::vector<std::string> leftOf(const std::string& type, const std::string& id) {
    std::vector<std::string> out;
    // The closing slash keeps neighbours out: "models/o/m1/" does not match keys of an id such as
    // o/m10. The last entry is a whole key and is looked up for datasets too, where it adds
    // nothing unless a model of the same id has a record.
    for (const auto& p : {type + "/" + id + "/", "metadata/" + type + "/" + id + "/",
                          "metadata/upload/" + type + "/" + id + "/", "metadata/repo/" + id + ".json"})
      for (auto& k : listKeys(p)) out.push_back(k);
    return out;
  }
};

// The cases share one server and one bucket, so each repository id appears in one case only; a
// repeated id would let one case's deletion change another's count.
TEST_F(DeleteRoutesTest, BodyAndQueryFormsAndBadInput) {
  struct Case {
    const char* what;
    std::string type;  // repository written before the call ("" for none)
    std::string id;
    std::string path;
    std::string body;
    // For refusals this is also the number expected under "code" in the JSON answer.
    int status;
    std::string error;  // beginning of the error text
  };
  // The oversized body is 1 << 21 = 2097152 spaces, twice the 1 MiB limit.
  const std::vector<Case> cases = {
      {"body name, organization and type dataset", "datasets", "o/ds1", "/api/repos/delete",
       R"({"name":"ds1","organization":"o","type":"dataset"})", 204, ""},
      {"body with a whole id and no type: a model", "models", "o/m1", "/api/repos/delete", R"({"name":"o/m1"})", 204,
       ""},
      {"query type in any case; the body is not read", "datasets", "o/ds2", "/api/repos/delete/o/ds2?type=DATASETS",
       "not json", 204, ""},
      {"query type beside a body id", "datasets", "o/ds3", "/api/repos/delete?type=Dataset",
       R"({"name":"ds3","organization":"o","unknown":[1]})", 204, ""},
      {"route id without type: a model", "models", "o/m2", "/api/repos/delete/o/m2", "", 204, ""},
      {"models route", "models", "o/m3", "/api/models/o/m3", "", 204, ""},
      {"datasets route", "datasets", "o/ds4", "/api/datasets/o/ds4", "", 204, ""},
      // A one-segment id would take the keys of every repository of that
      // owner with it: never deleted.
      {"single-segment id", "models", "solo", "/api/repos/delete", R"({"name":"solo"})", 400,
       "missing repo ID: invalid repository ID"},
      {"empty body, no query", "", "", "/api/repos/delete", "", 400, "missing repo ID"},
      {"body without a name", "", "", "/api/repos/delete", R"({"type":"model"})", 400, "missing repo ID"},
      {"body not JSON", "", "", "/api/repos/delete", R"({"name": )", 400, "invalid json payload: "},
      {"name not a string", "", "", "/api/repos/delete", R"({"name": 5})", 400, "invalid json payload: "},
      {"body an array", "", "", "/api/repos/delete", "[]", 400, "invalid json payload: "},
      {"query type space", "models", "o/m4", "/api/repos/delete?type=space", R"({"name":"o/m4"})", 400,
       "invalid repository type"},
      {"body type Space", "models", "o/m5", "/api/repos/delete", R"({"name":"o/m5","type":"Space"})", 400,
       "invalid repository type"},
      {"models route naming a dataset", "datasets", "o/ds5", "/api/models/o/ds5", "", 404, "not found"},
      {"route id without type naming a dataset", "datasets", "o/ds6", "/api/repos/delete/o/ds6", "", 404,
       "not found"},
      {"nothing in the bucket", "", "", "/api/models/o/none", "", 404, "not found"},
      {"\"..\" as the name", "", "", "/api/repos/delete", R"({"name":"..","organization":"o"})", 400,
       "missing repo ID: invalid repository ID"},
      {"\"..\" inside the id", "models", "o/m6", "/api/repos/delete", R"({"name":"o/m6/.."})", 400,
       "missing repo ID: invalid repository ID"},
      {"empty segment", "", "", "/api/repos/delete", R"({"name":"o//x"})", 400,
       "missing repo ID: invalid repository ID"},
      {"body over 1 MiB", "", "", "/api/repos/delete", std::string(1 << 21, ' '), 413, "request body too large"},
  };
  startServer();
  // Everything is written before the first deletion, so a call that removes too much also shows up
  // as a short count in a later refused case.
  for (const auto& c : cases)
    if (!c.type.empty()) makeRepository(c.type, c.id);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call("DELETE", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A 204 has an empty body, so only the other branch parses the answer as JSON.
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(leftOf(c.type, c.id), std::vector<std::string>{});
    } else {
      // rfind with position 0 can match only at the start, so 0 means "begins with". That lets
      // "invalid json payload: " pass whatever detail follows it.
      EXPECT_EQ(a.json()["error"].get<std::string>().rfind(c.error, 0), 0u) << a.body;
      EXPECT_EQ(a.json()["code"], c.status);
      if (!c.type.empty()) {
        // A refused call must leave the repository whole. For o/ds5, sent to the models route, all
        // three dataset keys must still be there.
        EXPECT_EQ(leftOf(c.type, c.id).size(), c.type == "models" ? 4u : 3u);
      }
    }
  }
}

TEST_F(DeleteRoutesTest, NeedsAToken) {
  startServer();
  makeRepository("models", "o/kept");
  // Only the model o/kept exists, so a 401 on the datasets route shows that the token is checked
  // before the repository is looked up. The last path carries no id, which is why the body names
  // one.
  for (const char* path : {"/api/models/o/kept", "/api/datasets/o/kept", "/api/repos/delete/o/kept",
                           "/api/repos/delete"}) {
    auto a = call("DELETE", path, R"({"name":"o/kept"})", {}, false);
    EXPECT_EQ(a.status, 401) << path << " " << a.body;
  }
  // Counted once after all four calls: a removal by any one of them would leave fewer than the
  // four keys written.
  EXPECT_EQ(leftOf("models", "o/kept").size(), 4u);
}

}  // namespace

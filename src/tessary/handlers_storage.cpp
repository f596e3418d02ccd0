// The administrator routes of storage: the audit trail, usage and quotas.
// authMW proved the store keys before any of these runs.
#include <cctype>
#include <chrono>
#include <optional>
#include <set>

#include "base/io.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "reply/reply.h"
#include "tessary/handlers.h"

namespace tessary {

namespace {

// A time of the query: RFC 3339, or a day (YYYY-MM-DD, its start in UTC).
base::Result<base::TimePoint> queryTime(const Request& r, const char* name, base::TimePoint fallback) {
  // An absent or empty parameter gives the fallback. A day such as 2024-05-01 fails the first
  // parse and passes the second as 2024-05-01T00:00:00Z. A value that fails both is an error
  // naming the parameter, so the client learns which one to correct.
  const std::string value = r.query(name);
  if (value.empty()) return fallback;
  if (auto t = base::parseRFC3339(value)) return *t;
  if (auto t = base::parseRFC3339(value + "T00:00:00Z")) return *t;
  return base::Fail(base::Invalid(std::string(name) + ": not a time (RFC 3339 or YYYY-MM-DD): " + value));
}

}  // namespace

// Builds one query from the parameters and refuses a malformed time or limit before the trail is
// read.
void handlerAudit(const App& app, ResponseWriter& w, Request& r) {
  if (!app.audit) return reply::error(w, base::Errorf("the audit trail is off", base::Code::kUnimplemented));
  const auto now = std::chrono::system_clock::now();
  AuditQuery q;
  q.repo = r.query("repo");
  q.type = r.query("type");
  // Takes the plural as well as the singular: "datasets" becomes "dataset". An empty type stays
  // empty.
  if (q.type.ends_with('s')) q.type.pop_back();
  // The end must be read before the start, whose default hangs on it: until=2024-05-02 alone gives
  // a window from 2024-05-01 to 2024-05-02, both at midnight UTC. With neither given, the window
  // is the last 24 hours.
  auto until = queryTime(r, "until", now);
  if (!until) return reply::error(w, until.error());
  auto since = queryTime(r, "since", *until - std::chrono::hours(24));
  if (!since) return reply::error(w, since.error());
  q.since = *since;
  q.until = *until;
  // Without a limit, q.limit keeps the default AuditQuery gives it. std::stoul reports bad input
  // by throwing, so the catch turns that into an error answer instead of letting it leave the
  // handler.
  if (const std::string limit = r.query("limit"); !limit.empty()) {
    try {
      q.limit = std::stoul(limit);
    } catch (...) {
      return reply::error(w, base::Invalid("limit: not a number: " + limit));
    }
  }
  auto entries = app.audit->read(r.ctx, q);
  if (!entries) return reply::error(w, entries.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : *entries) list.push_back(toJSON(e));
  reply::json(w, 200, list);
}

}  // namespace tessary

namespace tessary {

namespace {

// The one shape of an owner's usage, shared by handlerUsage and handlerOwnerUsage, so a change
// here shows in both answers.
nlohmann::ordered_json usageJSON(const commits::OwnerUsage& u) {
  nlohmann::ordered_json repos = nlohmann::ordered_json::array();
  for (const auto& [repo, usage] : u.repos)
    repos.push_back({{"id", repo.ID},
                     {"type", repo.Type == "datasets" ? "dataset" : "model"},
                     {"usedStorage", usage.bytes},
                     {"objects", usage.objects}});
  // A quota of 0 or less is sent as null: 500 stays 500, 0 becomes null. A client must not take
  // the null for a limit of zero bytes.
  return {{"owner", u.owner}, {"usedStorage", u.bytes}, {"objects", u.objects},
          {"quota", u.quota > 0 ? nlohmann::ordered_json(u.quota) : nlohmann::ordered_json()},
          {"repos", std::move(repos)}};
}

// A name an owner may have: what repository ids allow for their first part.
bool plausibleOwner(std::string_view owner) {
  // "." and ".." consist of allowed characters and would pass the loop below, so they are refused
  // by name. The slash is not an allowed character, so an owner stays a single segment.
  if (owner.empty() || owner.size() > 96 || owner == "." || owner == "..") return false;
  // The cast matters: std::isalnum is undefined for a negative char, which bytes above 127 are
  // where char is signed.
  for (char c : owner)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

// Finds the owners through the repository records, then asks the accounting for each. An owner
// without a recorded repository is therefore absent, even if a quota was set for it. Without
// accounting or records the result is an empty list, not an error.
base::Result<std::vector<commits::OwnerUsage>> allUsage(const App& app) {
  if (!app.accounting || !app.records) return std::vector<commits::OwnerUsage>{};
  auto records = app.records->list();
  if (!records) return base::Fail(records.error());
  // The set keeps each owner once and in sorted order: "acme/a" and "acme/b" give a single "acme".
  // An id without a slash has no owner part and is skipped.
  std::set<std::string> owners;
  for (const auto& rec : *records) {
    auto slash = rec.id.find('/');
    if (slash != std::string::npos) owners.insert(rec.id.substr(0, slash));
  }
  std::vector<commits::OwnerUsage> out;
  for (const auto& owner : owners) {
    auto u = app.accounting->ownerUsage(owner);
    // One failed owner fails the whole call, so a caller never gets a partial list, or a total
    // made from one.
    if (!u) return base::Fail(u.error());
    out.push_back(std::move(*u));
  }
  return out;
}

// Tests the accounting itself, because allUsage would answer its absence with an empty list that
// looks like a server holding nothing.
void handlerUsage(const App& app, ResponseWriter& w, Request&) {
  if (!app.accounting) return reply::error(w, base::Errorf("usage is not kept", base::Code::kUnimplemented));
  auto all = allUsage(app);
  if (!all) return reply::error(w, all.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int64_t total = 0;
  for (const auto& u : *all) {
    total += u.bytes;
    list.push_back(usageJSON(u));
  }
  reply::json(w, 200, {{"usedStorage", total}, {"defaultQuota", app.accounting->defaultQuota()}, {"owners", list}});
}

// Asks the accounting directly and not through allUsage, so the owner needs no repository record
// to be looked up. The name is checked first, before it reaches the accounting.
void handlerOwnerUsage(const App& app, ResponseWriter& w, Request& r) {
  if (!app.accounting) return reply::error(w, base::Errorf("usage is not kept", base::Code::kUnimplemented));
  const std::string owner = r.vars["owner"];
  if (!plausibleOwner(owner)) return reply::error(w, base::Invalid("not an owner: " + owner));
  auto u = app.accounting->ownerUsage(owner);
  if (!u) return reply::error(w, u.error());
  reply::json(w, 200, usageJSON(*u));
}

void handlerSetQuota(const App& app, ResponseWriter& w, Request& r) {
  if (!app.accounting) return reply::error(w, base::Errorf("usage is not kept", base::Code::kUnimplemented));
  const std::string owner = r.vars["owner"];
  if (!plausibleOwner(owner)) return reply::error(w, base::Invalid("not an owner: " + owner));
  auto body = base::readAtMost(*r.body, 4096);
  if (!body) return reply::error(w, base::Invalid("cannot read the request body"));
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails the next test.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // The order matters: the key must be known to exist before doc["bytes"] reads it, as operator[]
  // on a non-const object would insert a null. Strings, fractions such as 1.5 and negative numbers
  // are refused.
  if (!doc.is_object() || !doc.contains("bytes") || !doc["bytes"].is_number_integer() || doc["bytes"].get<int64_t>() < 0)
    return reply::error(w, base::Invalid("expected {\"bytes\": N} with N a whole number, 0 for no limit"));
  const int64_t bytes = doc["bytes"].get<int64_t>();
  if (auto err = app.accounting->setQuota(owner, bytes)) return reply::error(w, err);
  reply::json(w, 200, {{"owner", owner}, {"quota", bytes}});
}

// An empty or blank body is a real run, as dryRun starts false; only an explicit "dry_run": true
// asks for a dry one.
void handlerCollect(const App& app, ResponseWriter& w, Request& r) {
  if (!app.collector) return reply::error(w, base::Errorf("collections are off", base::Code::kUnimplemented));
  auto body = base::readAtMost(*r.body, 4096);
  if (!body) return reply::error(w, base::Invalid("cannot read the request body"));
  bool dryRun = false;
  if (!base::trimSpace(*body).empty()) {
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object()) return reply::error(w, base::Invalid("expected {\"dry_run\": bool}"));
    if (auto it = doc.find("dry_run"); it != doc.end()) {
      if (!it->is_boolean()) return reply::error(w, base::Invalid("dry_run: expected true or false"));
      dryRun = it->get<bool>();
    }
  }
  // The run belongs to no request: a client that leaves does not stop it
  // half way (it would only be repeated).
  auto sum = app.collector->run(base::Context::SharedBackground(), dryRun);
  if (!sum) {
    // This one error is expected when runs overlap, so it gets its own code and text; other
    // failures are passed on unchanged.
    if (sum.error().is(collection::errCollectionRunning()))
      return reply::error(w, base::Errorf("a collection is running on this server", base::Code::kAlreadyExists));
    return reply::error(w, sum.error());
  }
  // summaryJSON already returns text, so it is sent as it stands and not through reply::json. The
  // headers have to be set before writeHeader sends them.
  w.header().set("Content-Type", "application/json");
  const std::string text = collection::summaryJSON(*sum);
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(200);
  (void)w.write(text);
}

// Leaves "only" unset for an empty body or one without "repo", which asks for every repository.
// The type is looked at only when a repository is named.
void handlerRecountUsage(const App& app, ResponseWriter& w, Request& r) {
  if (!app.collector || !app.accounting)
    return reply::error(w, base::Errorf("usage is not kept", base::Code::kUnimplemented));
  auto body = base::readAtMost(*r.body, 4096);
  if (!body) return reply::error(w, base::Invalid("cannot read the request body"));
  std::optional<layout::RepoRef> only;
  if (!base::trimSpace(*body).empty()) {
    auto doc = nlohmann::json::parse(*body, nullptr, false);
    if (!doc.is_object()) return reply::error(w, base::Invalid("expected {\"repo\": \"owner/name\", \"type\": \"model\"}"));
    const std::string id = doc.value("repo", "");
    const std::string type = doc.value("type", "model");
    if (!id.empty()) {
      // Exactly one slash with text on both sides: in "acme/bert" it is at 4 of 9 characters.
      // "/bert", "acme/" and "a/b/c" each fail one of these tests, and both halves must then pass
      // plausibleOwner.
      auto slash = id.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == id.size() || id.find('/', slash + 1) != std::string::npos ||
          !plausibleOwner(id.substr(0, slash)) || !plausibleOwner(id.substr(slash + 1)))
        return reply::error(w, base::Invalid("repo: expected owner/name"));
      if (type != "model" && type != "dataset") return reply::error(w, base::Invalid("type: model or dataset"));
      // RepoRef takes the plural type, so "dataset" becomes "datasets". The check above limits
      // what can reach this to two values.
      only = layout::RepoRef{type + "s", id};
    }
  }
  auto done = app.collector->recount(base::Context::SharedBackground(), only);
  if (!done) return reply::error(w, done.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Each entry pairs the figures held before the recount with the recomputed ones, so an
  // administrator can see how far the usage had drifted.
  for (const auto& rc : *done)
    list.push_back({{"id", rc.repo.ID},
                    {"type", rc.repo.Type == "datasets" ? "dataset" : "model"},
                    {"before", {{"usedStorage", rc.before.bytes}, {"objects", rc.before.objects}}},
                    {"after", {{"usedStorage", rc.after.bytes}, {"objects", rc.after.objects}}}});
  reply::json(w, 200, {{"repos", list}});
}

}  // namespace tessary

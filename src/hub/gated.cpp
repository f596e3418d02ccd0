#include "hub/gated.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "entities/json.h"
#include "reply/reply.h"

namespace hub {

namespace {

BASE_DEFINE_ERROR(errGatedAnonymous, "this repository is gated: a token is needed to read it",
                  base::Code::kUnauthenticated)
BASE_DEFINE_ERROR(errGatedRefused, "this repository is gated: this token may not read it",
                  base::Code::kPermissionDenied)

// How long what the upstream said of a repository is reused.
constexpr std::chrono::seconds kKnownFor{30};
constexpr size_t kMaxKnown = 4096;
// How long what the bucket says is reused while the upstream cannot say.
constexpr std::chrono::seconds kFallbackFor{5};

// "gated", "private" or "public" from an upstream description; "" when it
// says neither.
std::string accessOf(const std::string& body) {
  auto doc = entities::unmarshal(body);
  if (!doc || !doc->is_object()) return "";
  if (auto it = doc->find("private"); it != doc->end() && it->is_boolean() && it->get<bool>()) return "private";
  if (auto it = doc->find("gated"); it != doc->end()) {
    if (it->is_boolean() && !it->get<bool>()) return "public";
    if (it->is_null()) return "public";
    return "gated";
  }
  return "public";
}

}  // namespace

namespace {
std::shared_ptr<GatedRepos>& installed() {
  static std::shared_ptr<GatedRepos> g;
  return g;
}
}  // namespace

void installGatedRepos(std::shared_ptr<GatedRepos> gated) { installed() = std::move(gated); }
GatedRepos* installedGatedRepos() { return installed().get(); }

bool GatedRule::admits(const web::Principal& who) const {
  if (!who.authenticated()) return false;
  if (anyToken) return true;
  return std::ranges::find(names, who.name) != names.end() || std::ranges::find(roles, who.role) != roles.end();
}

base::Result<GatedRule> parseGatedRule(std::string_view text) {
  const std::string t = base::trimSpace(text);
  GatedRule rule;
  if (t.empty() || t == "tokens") return rule;
  rule.anyToken = false;
  if (t == "none") return rule;
  for (const auto& part : base::split(t, ',')) {
    std::string item = base::trimSpace(part);
    if (item.empty()) continue;
    if (item.starts_with("role:")) {
      std::string role = item.substr(5);
      if (role != "read" && role != "write")
        return base::Fail(base::Errorf("unknown role " + base::quote(role) + " (read or write)",
                                       base::Code::kInvalidArgument));
      rule.roles.push_back(std::move(role));
    } else {
      rule.names.push_back(std::move(item));
    }
  }
  if (rule.names.empty() && rule.roles.empty())
    return base::Fail(base::Errorf("expected tokens, none, or token names and role:ROLE", base::Code::kInvalidArgument));
  return rule;
}

base::Error GatedRepos::check(const web::Principal& who, const catalogue::RepoRef& repo) {
  // Asked whoever calls (reused for 30 s), so that what the upstream said
  // is in the bucket before it is needed while the upstream is down.
  auto gated = restricted(repo);
  if (d_.rule.admits(who)) return {};
  if (!gated) return gated.error();
  if (!*gated) return {};
  return reply::withHubCode(who.authenticated() ? errGatedRefused() : errGatedAnonymous(), reply::kGatedRepo);
}

std::string GatedRepos::askUpstream(const catalogue::RepoRef& repo) {
  auto reply = d_.hub->repoInfo(repo.Type, repo.ID);
  if (upstream::isUnreachable(reply)) return "";
  if (reply->status == 200) return accessOf(reply->body);
  // The upstream refuses the server's token: whatever a download asks of
  // it, the answer is its refusal; here it counts as gated.
  if (reply->status == 401 || reply->status == 403) return "gated";
  return "";
}

base::Result<bool> GatedRepos::restricted(const catalogue::RepoRef& repo) {
  const std::string name = repo.Type + "/" + repo.ID;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(name); it != known_.end() && now < it->second.until) return it->second.access != "public";
  }
  const std::string key = d_.keys.mirrorAccess(repo);
  std::string access = askUpstream(repo);
  if (access.empty()) {
    // The upstream could not say: what it said last, else restricted.
    auto stored = d_.bucket->read(base::Context::SharedBackground(), key, 64);
    if (stored) {
      access = base::trimSpace(stored->bytes);
    } else if (stored.error().code() != base::Code::kNotFound) {
      return base::Fail(stored.error());
    }
    if (access != "public" && access != "gated" && access != "private") access = "gated";
    // Reused briefly: while the upstream is away every request would read
    // the bucket otherwise.
    std::lock_guard lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_[name] = {access, now + kFallbackFor};
    return access != "public";
  }
  auto stored = d_.bucket->read(base::Context::SharedBackground(), key, 64);
  if (!stored || base::trimSpace(stored->bytes) != access) {
    if (auto put = d_.bucket->write(base::Context::SharedBackground(), key, access); !put)
      TLOG("Failed to record the access of " + repo.str() + ": " + put.error().text());
  }
  std::lock_guard lock(mu_);
  if (known_.size() >= kMaxKnown) known_.clear();
  known_[name] = {access, now + kKnownFor};
  return access != "public";
}

}  // namespace hub

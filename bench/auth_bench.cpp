// One token-mode authentication as authMW does it: strip the bearer prefix,
// verify the Ed25519 JWT, find the token in a list of 1,000 entries and set
// the request's principal (name, role, namespaces). Half the entries are
// named tokens with a role and three namespaces, as an account with many
// tokens would have. Beside it, in the same run, the check as it was before
// roles and namespaces (BM_CheckBeforeRoles: the first active entry of the
// token found by a scan of the list under its lock and copied out, on a list
// of default tokens only), which the check with roles must stay within 10%
// of. The verification and the look-up are also measured alone.
// A token's signature is verified once and then remembered, so the first
// check of a token (BM_FirstCheck: full signature verification) and the
// later ones (BM_AuthenticateToken) are measured apart.
#include <benchmark/benchmark.h>

#include <chrono>

#include "credentials/credentials.h"
#include "web/http.h"

namespace {

constexpr int kEntries = 1000;

struct Fixture {
  std::shared_ptr<credentials::objectConfig> svc;
  std::vector<std::string> tokens;
  // The same tokens as default entries only: the list before named tokens.
  entities::Tokens defaultsOnly;

  Fixture() {
    auto keys = credentials::generateKeyPair();
    if (!keys) std::abort();
    auto list = std::make_shared<entities::Tokens>();
    // No store: nothing here reads or writes the token file.
    svc = std::make_shared<credentials::objectConfig>(credentials::Files(nullptr, layout::Keys()), "config/tokens.yaml",
                                                      list, *keys);
    for (int i = 0; i < kEntries; ++i) {
      auto key = "admin-" + std::to_string(i % 10);
      auto token = svc->GenerateAccessToken(key);
      if (!token) std::abort();
      entities::TokenEntry e;
      e.Token = *token;
      e.Info.AccessKey = key;
      e.Info.CreatedAt = std::chrono::system_clock::now();
      e.Info.Active = true;
      defaultsOnly.Entries.push_back(e);
      if (i % 2 == 1) {
        e.Info.Name = "ci-runner-" + std::to_string(i);
        e.Info.Role = i % 4 == 1 ? "read" : "write";
        e.Info.Namespaces = {"team-" + std::to_string(i % 7), "lab", "shared-models"};
      }
      list->Entries.push_back(e);
      tokens.push_back(*token);
    }
    list->Reindex();
  }
};

// The principal authMW sets from a list entry.
void setPrincipal(web::Principal& p, const entities::TokenEntry& e) {
  p.name = e.Info.displayName();
  p.role = std::string(e.Info.role());
  p.namespaces = e.Info.Namespaces;
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The token's position in the list: first, middle or last (a full scan).
const std::string& tokenAt(const benchmark::State& state) {
  auto& f = fixture();
  return f.tokens[static_cast<size_t>(state.range(0)) * (kEntries - 1) / 2];
}

void BM_AuthenticateToken(benchmark::State& state) {
  auto& f = fixture();
  const std::string header = "Bearer " + tokenAt(state);
  for (auto _ : state) {
    auto entry = credentials::authenticate(*f.svc, credentials::BearerToken(header));
    if (!entry) state.SkipWithError("token refused");
    web::Principal p;
    setPrincipal(p, *entry);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_AuthenticateToken)->Arg(0)->Arg(1)->Arg(2);

void BM_CheckBeforeRoles(benchmark::State& state) {
  auto& f = fixture();
  const std::string header = "Bearer " + tokenAt(state);
  for (auto _ : state) {
    std::string token = credentials::BearerToken(header);
    if (!f.svc->ValidateJWT(token)) state.SkipWithError("token refused");
    entities::TokenEntry found;
    bool ok = false;
    {
      std::lock_guard lock(f.defaultsOnly.mu);
      for (const auto& e : f.defaultsOnly.Entries)
        if (e.Info.Active && e.Token == token) {
          found = e;
          ok = true;
          break;
        }
    }
    if (!ok) state.SkipWithError("token not listed");
    web::Principal p;
    p.name = found.Info.AccessKey;
    p.role = "write";
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CheckBeforeRoles)->Arg(0)->Arg(1)->Arg(2);

void BM_ValidateJWTOnly(benchmark::State& state) {
  auto& f = fixture();
  const std::string& token = tokenAt(state);
  for (auto _ : state) benchmark::DoNotOptimize(f.svc->ValidateJWT(token));
}
BENCHMARK(BM_ValidateJWTOnly)->Arg(2);

void BM_FirstCheck(benchmark::State& state) {
  auto& f = fixture();
  const std::string header = "Bearer " + tokenAt(state);
  for (auto _ : state) {
    std::string token = credentials::BearerToken(header);
    auto keySet = f.svc->pubKeySet();
    if (!keySet) state.SkipWithError("no key set");
    auto verified = credentials::verifyCompact(token, *keySet);
    if (!verified) state.SkipWithError("token refused");
    auto found = f.svc->TokenExists(token);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FirstCheck)->Arg(2);

void BM_TokenExistsOnly(benchmark::State& state) {
  auto& f = fixture();
  const std::string& token = tokenAt(state);
  for (auto _ : state) benchmark::DoNotOptimize(f.svc->TokenExists(token));
}
BENCHMARK(BM_TokenExistsOnly)->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

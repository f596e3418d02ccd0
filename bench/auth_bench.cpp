// One token-mode authentication as authMW does it: strip the bearer prefix,
// verify the Ed25519 JWT, and find the token in a list of 1,000 entries. The
// verification and the look-up are also measured alone for comparison.
// A token's signature is verified once and then remembered, so the first
// check of a token (BM_FirstCheck: full signature verification) and the
// later ones (BM_AuthenticateToken) are measured apart.
#include <benchmark/benchmark.h>

#include <chrono>

#include "credentials/credentials.h"

namespace {

constexpr int kEntries = 1000;

struct Fixture {
  std::shared_ptr<credentials::objectConfig> svc;
  std::vector<std::string> tokens;

  Fixture() {
    auto keys = credentials::generateKeyPair();
    if (!keys) std::abort();
    auto list = std::make_shared<entities::Tokens>();
    svc = std::make_shared<credentials::objectConfig>(nullptr, "config/tokens.yaml", list, *keys);
    for (int i = 0; i < kEntries; ++i) {
      auto key = "admin-" + std::to_string(i);
      auto token = svc->GenerateAccessToken(key);
      if (!token) std::abort();
      entities::TokenEntry e;
      e.Token = *token;
      e.Info.AccessKey = key;
      e.Info.CreatedAt = std::chrono::system_clock::now();
      e.Info.Active = true;
      list->Entries.push_back(e);
      tokens.push_back(*token);
    }
  }
};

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
    std::string token = credentials::BearerToken(header);
    auto parsed = f.svc->ValidateJWT(token);
    if (!parsed) state.SkipWithError("token refused");
    auto found = f.svc->TokenExists(token);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_AuthenticateToken)->Arg(0)->Arg(1)->Arg(2);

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

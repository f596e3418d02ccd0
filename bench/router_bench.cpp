// Route matching of the API's route table for paths of growing length,
// the worst kind for a backtracking matcher: "/resolve" repeated, so that
// every occurrence is a candidate split, ending in a newline that "." does
// not match, so that no split succeeds. Time per match should grow
// linearly with the length (BigO close to N); matching used to be
// quadratic (a 1 MB path cost 1.2 s of CPU). The server refuses control
// characters in paths before routing; the router stays linear without it.
#include <benchmark/benchmark.h>

#include <string>

#include "tessary/routes.h"
#include "web/testing.h"

namespace {

void BM_MatchRepeatedSegments(benchmark::State& state) {
  static tessary::App app;
  static web::Router router = tessary::NewRouter(app, [](web::Handler next) { return next; });
  std::string path;
  while (path.size() < static_cast<size_t>(state.range(0))) path += "/resolve";
  path += "/x%0A";
  web::Request r = web::newTestRequest("GET", path);
  for (auto _ : state) {
    web::ResponseRecorder w;
    router.serve(w, r);
    benchmark::DoNotOptimize(w.status);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchRepeatedSegments)->RangeMultiplier(4)->Range(256, 64 << 10)->Complexity();

}  // namespace

BENCHMARK_MAIN();

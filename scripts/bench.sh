#!/usr/bin/env bash
# Builds the release benchmarks in build-rel/ and runs every one of them
# against the local store, then prints each figure beside its baseline in
# one table:
#   bash scripts/bench.sh [benchmark names, e.g. resolve_bench upload_bench]
#   bash scripts/bench.sh --table   (the table of the last run again)
#   TESSARY_BEFORE=/path/to/earlier/tessary bash scripts/bench.sh resolve_bench server_bench
#     runs each named benchmark a second time against that server binary
#     (an earlier build) and prints its figures as "before" beside "after".
# The full output of each benchmark is kept in build-rel/bench-logs/.
# Expect about twenty minutes; the 1 GiB copies and the soak (five minutes
# of load and one idle; TESSARY_SOAK_SECONDS=60 shortens the load) dominate.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$REPO_DIR"

logs=build-rel/bench-logs

# The table: every line of a benchmark that sets a figure beside its
# baseline (a ratio, "Nx the ...", a peak memory, a growth order) and the
# timings of the hot functions.
print_table() {
  echo "Benchmarks on $(hostname) ($(nproc) cores, $(date -u -r "$logs" +%Y-%m-%d))"
  printf '%-18s %s\n' "benchmark" "figure beside its baseline"
  for name in "$@"; do
    # A run with TESSARY_BEFORE left the earlier binary's figures beside.
    if [ -f "$logs/$name.before.txt" ]; then
      figures "$logs/$name.before.txt" | while IFS= read -r line; do printf '%-18s before: %s\n' "$name" "$line"; done
      figures "$logs/$name.txt" | while IFS= read -r line; do printf '%-18s after:  %s\n' "$name" "$line"; done
      continue
    fi
    figures "$logs/$name.txt" | while IFS= read -r line; do printf '%-18s %s\n' "$name" "$line"; done
  done
}

# The lines of one benchmark log that set a figure beside its baseline.
figures() {
  grep -E '\bratio\b|[0-9.]+x |x the|peak|RSS|p99|_BigO|aim|instructions per request|^BM_(AuthenticateToken|CheckBeforeRoles|FirstCheck|ChunkSignature|Sha256Baseline)' \
      "$1" 2>/dev/null | sed -e 's/^ *//' -e 's/  */ /g'
}

all_names() { for src in bench/*_bench.cpp; do basename "$src" .cpp; done; }

if [ "${1:-}" = --table ]; then
  # shellcheck disable=SC2046
  print_table $(all_names) resolve_instructions
  exit 0
fi

bash scripts/install-deps.sh

echo "bench: building build-rel (Release)"
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The server, the fake upstream hub and the benchmarks; not the tests.
targets=(tessary fake_hub)
for src in bench/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-rel --target "${targets[@]}"

export_store_settings
started_store=""
trap '[ -n "$started_store" ] && bash scripts/store.sh stop || true' EXIT
if wants_local_store; then
  bash scripts/store.sh status >/dev/null 2>&1 || started_store=1
  bash scripts/store.sh start </dev/null
fi

# Each benchmark with the arguments of a complete but short run; the
# Google Benchmark ones get a minimum time so that the whole set stays short.
declare -A args=(
  [auth_bench]="--benchmark_min_time=0.2"
  [router_bench]="--benchmark_min_time=0.2"
  [server_bench]="3 16 10000"
  [listing_bench]="100000 16 1"
  # 12 writers over 3 servers, 4 commits each, to one branch (plain and versioned bucket)
  [hot_branch_bench]="12 3 4"
  [soak_bench]="${TESSARY_SOAK_SECONDS:-300}"
)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  mapfile -t names < <(all_names)
fi

mkdir -p "$logs"
failed=0
for name in "${names[@]}"; do
  echo "bench: $name"
  # shellcheck disable=SC2086
  if ! "build-rel/bench/$name" ${args[$name]:-} </dev/null >"$logs/$name.txt" 2>&1; then
    echo "bench: $name failed (see $logs/$name.txt)"
    failed=1
  fi
  rm -f "$logs/$name.before.txt"
  if [ -n "${TESSARY_BEFORE:-}" ]; then
    echo "bench: $name against $TESSARY_BEFORE"
    # shellcheck disable=SC2086
    if ! TESSARY_BINARY="$TESSARY_BEFORE" "build-rel/bench/$name" ${args[$name]:-} </dev/null >"$logs/$name.before.txt" 2>&1; then
      echo "bench: $name (before) failed (see $logs/$name.before.txt)"
      failed=1
    fi
  fi
done
# The prefetch of a 1 GiB revision of 20 files, beside curl copying them.
if printf '%s\n' "${names[@]}" | grep -qx mirror_bench; then
  echo "bench: mirror_bench prefetch"
  if ! build-rel/bench/mirror_bench prefetch 1024 20 </dev/null >"$logs/mirror_prefetch.txt" 2>&1; then
    echo "bench: mirror_bench prefetch failed (see $logs/mirror_prefetch.txt)"
    failed=1
  fi
  names+=(mirror_prefetch)
fi

# Instructions per request (callgrind), when valgrind is installed and the
# whole set runs: the one figure here that the machine's load does not move.
if [ "$#" -eq 0 ] && command -v valgrind >/dev/null; then
  echo "bench: resolve_instructions"
  if ! bash bench/resolve_instructions.sh build-rel/tessary </dev/null >"$logs/resolve_instructions.txt" 2>&1; then
    echo "bench: resolve_instructions failed (see $logs/resolve_instructions.txt)"
    failed=1
  fi
  names+=(resolve_instructions)
fi

echo
print_table "${names[@]}"
exit $failed

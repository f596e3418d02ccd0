#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in the sanitizer build build-test/
# (clang, AddressSanitizer and UndefinedBehaviorSanitizer; the one that
# scripts/test.sh builds) and runs each for a bounded time, starting from
# its seed inputs in fuzz/corpus/NAME/:
#   bash scripts/fuzz.sh [seconds per target, default 20] [target names]
# As many targets run at once as there are cores (TESSARY_FUZZ_JOBS), each
# for the full time. Inputs a run finds interesting are kept in
# build-test/fuzz/corpus/NAME/ (add the useful ones to fuzz/corpus/ by
# hand); a crash leaves its input in build-test/fuzz/crashes/ and makes the
# script fail.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$REPO_DIR"

seconds="${1:-20}"
shift || true

echo "fuzz: building the fuzzers in $TEST_BUILD_DIR"
configure_test_build
cmake --build "$TEST_BUILD_DIR" --target fuzzers

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi

out="$TEST_BUILD_DIR/fuzz"
mkdir -p "$out/crashes"
# fuzz_one NAME: one bounded run; its output goes to $out/NAME.log, its exit
# status to $out/NAME.status.
fuzz_one() {
  local name="$1" status=0
  mkdir -p "$out/corpus/$name"
  # New inputs go to the first directory; the seeds are only read.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$out/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$name-" "$out/corpus/$name" "fuzz/corpus/$name" \
    >"$out/$name.log" 2>&1 </dev/null || status=$?
  echo "$status" >"$out/$name.status"
}

jobs_max="${TESSARY_FUZZ_JOBS:-$(nproc)}"
for name in "${names[@]}"; do
  rm -f "$out/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  echo "fuzz: $name for ${seconds}s"
  fuzz_one "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$out/$name.status" 2>/dev/null || echo 1)" != 0 ]; then
    echo "fuzz: $name FAILED; the log is $out/$name.log:"
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "$out/$name.log" | head -20
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$out/$name.log" | tail -2 | sed "s/^/fuzz: $name: /"
  fi
done
exit $failed

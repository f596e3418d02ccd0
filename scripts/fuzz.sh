#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each for a bounded
# time, starting from its seed inputs in fuzz/corpus/NAME/:
#   bash scripts/fuzz.sh [seconds per target, default 20] [target names]
# Inputs a run finds interesting are kept in build-fuzz/corpus/NAME/ (add
# the useful ones to fuzz/corpus/ by hand); a crash leaves its input in
# build-fuzz/crashes/ and makes the script fail.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$REPO_DIR"

seconds="${1:-20}"
shift || true

CXX_FUZZ="${CXX_FUZZ:-clang++-19}"
# The C compiler too: BLAKE3's C sources (lib/xet) get the same flags.
CC_FUZZ="${CC_FUZZ:-clang-19}"
if ! command -v "$CXX_FUZZ" >/dev/null; then
  echo "fuzz: $CXX_FUZZ not found (scripts/install-deps.sh installs clang-19)" >&2
  exit 1
fi

echo "fuzz: building build-fuzz ($CXX_FUZZ)"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC="$CC_FUZZ" CXX="$CXX_FUZZ" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_FUZZ=ON \
  "${launcher[@]}" >/dev/null
cmake --build build-fuzz

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi

mkdir -p build-fuzz/crashes
failed=0
for name in "${names[@]}"; do
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the first directory; the seeds are only read.
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "build-fuzz/fuzz/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$name-" "$work" "fuzz/corpus/$name" \
      >"build-fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED; the log is build-fuzz/$name.log:"
    grep -E "ERROR|runtime error|SUMMARY|Test unit written" "build-fuzz/$name.log" | head -20
    failed=1
  else
    grep -E "stat::number_of_executed_units|cov:" "build-fuzz/$name.log" | tail -2 | sed "s/^/fuzz: $name: /"
  fi
done
exit $failed

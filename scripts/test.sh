#!/usr/bin/env bash
# Builds the tests and the fuzzers with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/ and runs every test (unit,
# integration, end-to-end; in parallel) against the local store, then each
# fuzzer for a bounded time (scripts/fuzz.sh):
#   bash scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Router]
# Exits non-zero when the build or any test fails. The store is stopped at
# the end when this script started it; a store that was already running is
# left running.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$REPO_DIR"

t0=$SECONDS
bash scripts/install-deps.sh

if [ -f tests/e2e/package.json ]; then
  echo "test: installing the JavaScript client (tests/e2e)"
  if [ -f tests/e2e/package-lock.json ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund </dev/null)
  else
    (cd tests/e2e && npm install --no-audit --no-fund </dev/null)
  fi
fi

export_store_settings
started_store=""
store_pid=""
store_log="$(mktemp)"
stop_store() {
  if [ -n "$store_pid" ]; then wait "$store_pid" 2>/dev/null || true; fi
  if [ -n "$started_store" ]; then
    bash scripts/store.sh stop || true
  fi
}
trap stop_store EXIT
# The store starts while the tests build: it mostly waits on its daemons,
# the build on the compiler.
if wants_local_store; then
  if ! bash scripts/store.sh status >/dev/null 2>&1; then
    started_store=1
  fi
  bash scripts/store.sh start </dev/null >"$store_log" 2>&1 &
  store_pid=$!
else
  echo "test: using the store at $VELMO_HOST"
fi

echo "test: building $TEST_BUILD_DIR (clang, sanitizers) [$((SECONDS - t0))s]"
configure_test_build
build_status=0
# -k 0: build every target that can be built, so the tests of intact parts
# still run and report.
cmake --build "$TEST_BUILD_DIR" -- -k 0 || build_status=$?
[ $build_status -eq 0 ] || echo "test: the build failed (status $build_status); running the tests that were built"

if [ -n "$store_pid" ]; then
  store_status=0
  wait "$store_pid" || store_status=$?
  store_pid=""
  cat "$store_log"
  if [ $store_status -ne 0 ]; then
    echo "test: the store did not start (status $store_status)"
    exit 1
  fi
fi

# Undefined behaviour is reported with the stack that led to it.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# run_ctest ARGS...: ctest in a process group of its own, so that a server
# a test left behind can be found and stopped afterwards; sets ctest_status.
run_ctest() {
  set +e
  setsid ctest --test-dir "$TEST_BUILD_DIR" --output-on-failure --timeout 600 "$@" </dev/null &
  ctest_pid=$!
  trap 'kill -TERM -- -$ctest_pid 2>/dev/null; exit 130' INT TERM
  wait $ctest_pid
  ctest_status=$?
  set -e
  trap - INT TERM
  if kill -0 -- -"$ctest_pid" 2>/dev/null; then
    echo "test: stopping processes the tests left running"
    kill -TERM -- -"$ctest_pid" 2>/dev/null || true
    sleep 1
    kill -KILL -- -"$ctest_pid" 2>/dev/null || true
  fi
}

echo "test: running ctest [$((SECONDS - t0))s]"
# The tests wait on the store and on servers more than they compute, so
# more of them run at once than there are cores (TESSARY_TEST_JOBS).
rm -f "$TEST_BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
run_ctest -j "${TESSARY_TEST_JOBS:-4}" "$@"
test_status=$ctest_status
# A few tests hold a server to a deadline of a second or two (a stalled
# client is cut, a copy still runs); on two busy cores beside the other
# tests they can miss it. What failed runs again, one test at a time: only
# what fails alone fails the run, and what passed only alone is named.
if [ $test_status -ne 0 ] && [ -s "$TEST_BUILD_DIR/Testing/Temporary/LastTestsFailed.log" ]; then
  cp "$TEST_BUILD_DIR/Testing/Temporary/LastTestsFailed.log" "$TEST_BUILD_DIR/failed-in-parallel.log"
  echo "test: running the failed tests again, one at a time"
  run_ctest --rerun-failed "$@"
  test_status=$ctest_status
  if [ $test_status -eq 0 ]; then
    echo "test: these failed beside other tests and passed alone:"
    sed 's/^/test:   /' "$TEST_BUILD_DIR/failed-in-parallel.log"
  fi
fi

# The fuzzers run for a bounded time on the whole run (not when ctest got
# arguments that pick a subset).
fuzz_status=0
if [ $# -eq 0 ]; then
  echo "test: fuzzing (${TESSARY_FUZZ_SECONDS:-10}s per target) [$((SECONDS - t0))s]"
  bash scripts/fuzz.sh "${TESSARY_FUZZ_SECONDS:-10}" </dev/null || fuzz_status=$?
fi

echo "test: finished in $((SECONDS - t0))s (build status $build_status, test status $test_status, fuzz status $fuzz_status)"
[ $build_status -eq 0 ] && [ $test_status -eq 0 ] && [ $fuzz_status -eq 0 ]

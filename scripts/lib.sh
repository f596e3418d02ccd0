# shellcheck shell=bash
# Shared by scripts/run.sh and scripts/test.sh (sourced, not run).

# shellcheck disable=SC2034  # used by the scripts that source this file
REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The object-store settings, with the local store's development defaults for
# those not set, exported for the server and the tests.
export_store_settings() {
  export VELMO_HOST="${VELMO_HOST:-127.0.0.1:7480}"
  export VELMO_ACCESS_KEY="${VELMO_ACCESS_KEY:-tessary-dev-access}"
  export VELMO_SECRET_KEY="${VELMO_SECRET_KEY:-tessary-dev-secret}"
  export VELMO_BUCKET="${VELMO_BUCKET:-tessary}"
}

# True when the settings name the local store that scripts/store.sh runs: a
# loopback VELMO_HOST, and TESSARY_LOCAL_STORE not "off". A store of one's
# own (another host, or TESSARY_LOCAL_STORE=off) is used as it is.
wants_local_store() {
  [ "${TESSARY_LOCAL_STORE:-on}" != off ] || return 1
  case "${VELMO_HOST%:*}" in
    127.0.0.1 | localhost) return 0 ;;
    *) return 1 ;;
  esac
}

# The sanitizer build that scripts/test.sh and scripts/fuzz.sh share:
# clang with AddressSanitizer and UndefinedBehaviorSanitizer, the tests and
# the libFuzzer targets in one tree, no benchmarks (scripts/bench.sh builds
# those in build-rel/). TESSARY_TEST_CXX picks the compiler (default
# clang++-19); ccache is used when installed.
# shellcheck disable=SC2034  # used by the scripts that source this file
TEST_BUILD_DIR=build-test
configure_test_build() {
  local cxx="${TESSARY_TEST_CXX:-clang++-19}"
  # The C compiler too: BLAKE3's C sources (lib/xet) get the same flags.
  local cc="${TESSARY_TEST_CC:-clang-19}"
  if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null; then
    echo "$cxx or $cc not found (scripts/install-deps.sh installs clang-19)" >&2
    return 1
  fi
  # -O0: -O1 doubled the compile time (four sources: 27 s of CPU against
  # 58 s), more than the tests gain, which mostly wait on the store.
  # -gline-tables-only: file and line in the sanitizers' reports, without
  # the full debug information that makes objects and links slow.
  local args=(-G Ninja -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" -DCMAKE_C_COMPILER="$(command -v "$cc")"
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only" "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only"
    -DTESSARY_FUZZ=ON -DTESSARY_PCH=ON -DTESSARY_BENCH=OFF
    # One translation unit per target: the headers' templates are
    # instantiated and compiled once per target instead of once per source
    # (a clean build took 245 s instead of 371 s).
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
  if command -v ccache >/dev/null; then
    args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$REPO_DIR}"
    # Needed for ccache to cache sources built with a precompiled header.
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  else
    args+=(-DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=)
  fi
  cmake -S "$REPO_DIR" -B "$REPO_DIR/$TEST_BUILD_DIR" "${args[@]}" >/dev/null
}

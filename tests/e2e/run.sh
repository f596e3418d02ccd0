#!/usr/bin/env bash
# The ctest entries e2e_NAME: Node's test runner over the given test files
# (all of tests/e2e without any). Skipped (exit 77) while the JavaScript
# client is not installed (npm ci in tests/e2e, which scripts/test.sh runs).
#   bash tests/e2e/run.sh [tests/e2e/NAME.test.mjs...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
if ! command -v node >/dev/null 2>&1; then
  echo "e2e: skipped: node is not installed"
  exit 77
fi
if [ ! -d tests/e2e/node_modules ]; then
  echo "e2e: skipped: tests/e2e/node_modules is missing (run 'npm ci' in tests/e2e)"
  exit 77
fi
binary="${TESSARY_BINARY:-build-test/tessary}"
if [ ! -x "$binary" ]; then
  echo "e2e: skipped: server binary $binary is missing (build the target tessary first)"
  exit 77
fi
if [ $# -eq 0 ]; then
  set -- tests/e2e/
fi
exec node --test "$@"

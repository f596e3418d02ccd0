#!/usr/bin/env bash
# Builds and runs Tessary against the local store:
#   bash scripts/run.sh [server options, e.g. --env my.env]
# Installs the packages it needs, builds the release binary in build/,
# starts the local store (scripts/store.sh) unless VELMO_HOST names another
# store, and runs the server in the foreground (TESSARY_PORT, default 6000).
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$REPO_DIR"

bash scripts/install-deps.sh

echo "run: building build/tessary (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_BENCH=OFF >/dev/null
cmake --build build --target tessary

export_store_settings
if wants_local_store; then
  bash scripts/store.sh start </dev/null
else
  echo "run: using the store at $VELMO_HOST"
fi

echo "run: starting build/tessary"
exec build/tessary "$@"

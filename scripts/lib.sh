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

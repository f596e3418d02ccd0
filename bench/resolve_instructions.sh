#!/usr/bin/env bash
# Instructions the server spends per request, counted by callgrind (which
# does not change with the machine's load, unlike wall-clock rates): GET /,
# resolve of a custom file at a branch and at a commit id, 1,000 requests
# each on one kept-open connection after 20 to warm up, the counters zeroed
# in between.
#   bash bench/resolve_instructions.sh [server binary, build-rel/tessary by default]
# Needs valgrind and curl, and the store (VELMO_* as scripts/lib.sh sets).
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
cd "$REPO_DIR"
export_store_settings
bin=${1:-build-rel/tessary}
n=1000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # kind -> instructions per request
  local kind=$1 port vpid b tok cid url
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])')
  VELMO_PREFIX="bench-instructions/$(cat /proc/sys/kernel/random/uuid)" TESSARY_PORT=$port \
    TESSARY_UPSTREAM_ENDPOINT=http://127.0.0.1:1 \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$kind" "$bin" >"$work/server.$kind.log" 2>&1 &
  vpid=$!
  b=http://127.0.0.1:$port
  for _ in $(seq 1 240); do curl -s -o /dev/null "$b/" && break; sleep 0.5; done
  tok=$(curl -s -X PUT -H "x-velmo-access-key: $VELMO_ACCESS_KEY" -H "x-velmo-secret-key: $VELMO_SECRET_KEY" \
    "$b/admin/token" | sed 's/.*"token":"\([^"]*\)".*/\1/')
  curl -s -o /dev/null -H "Authorization: Bearer $tok" -H 'Content-Type: application/json' -X POST \
    "$b/api/repos/create" -d '{"name":"bench","organization":"acme","type":"model"}'
  printf '%s\n%s\n' '{"key":"header","value":{"summary":"w"}}' \
    '{"key":"file","value":{"path":"weights/model.bin","content":"abc","encoding":"utf-8"}}' >"$work/commit"
  cid=$(curl -s -H "Authorization: Bearer $tok" -X POST --data-binary @"$work/commit" \
    "$b/api/models/acme/bench/commit/main" | sed 's/.*"commitOid":"\([0-9a-f]*\)".*/\1/')
  case $kind in
    root) url=$b/ ;;
    branch) url=$b/acme/bench/resolve/main/weights/model.bin ;;
    commit) url=$b/acme/bench/resolve/$cid/weights/model.bin ;;
  esac
  for _ in $(seq 1 20); do echo "url = $url"; echo "output = /dev/null"; done >"$work/warm"
  curl -s -H "Authorization: Bearer $tok" -K "$work/warm"
  callgrind_control -z "$vpid" >/dev/null 2>&1
  for _ in $(seq 1 $n); do echo "url = $url"; echo "output = /dev/null"; done >"$work/urls"
  curl -s -H "Authorization: Bearer $tok" -K "$work/urls"
  callgrind_control -d "$vpid" >/dev/null 2>&1
  sleep 1
  kill "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  callgrind_annotate "$work/cg.$kind.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print int($1 / '"$n"')}'
}

root=$(count root)
branch=$(count branch)
commit=$(count commit)
echo "instructions per request ($bin): GET / $root; resolve at a branch $branch ($(awk "BEGIN {printf \"%.1f\", $branch / $root}")x GET /); at a commit id $commit ($(awk "BEGIN {printf \"%.1f\", $commit / $root}")x GET /)"

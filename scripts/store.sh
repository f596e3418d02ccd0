#!/usr/bin/env bash
# The local object store: a single-node Ceph cluster (one monitor, one OSD,
# one RADOS Gateway) on 127.0.0.1 that speaks S3 with real SigV4 checks,
# presigned URLs, versioning and multipart uploads.
#
#   scripts/store.sh start            start (first run: create the cluster)
#   scripts/store.sh stop             stop the daemons this script started
#   scripts/store.sh status           show daemons and whether S3 answers
#   scripts/store.sh versioning on|off  bucket versioning (off = Suspended)
#   scripts/store.sh slowdown on|off  at most 2 concurrent requests (503 SlowDown)
#   scripts/store.sh cors ORIGIN...|off  let web pages of these origins read the
#                                     bucket's objects (the web page's README and downloads)
#   scripts/store.sh env              print export lines for the VELMO_* settings
#
# Settings (environment):
#   TESSARY_STORE_DIR      data directory (default <repo>/.store); everything
#                          the cluster writes stays inside it
#   TESSARY_STORE_MON_PORT monitor port chosen at first start (default: the
#                          first free port from 7470)
#   VELMO_HOST             127.0.0.1:PORT or localhost:PORT (default 127.0.0.1:7480)
#   VELMO_ACCESS_KEY, VELMO_SECRET_KEY, VELMO_BUCKET
#                          the S3 account and bucket (development defaults
#                          tessary-dev-access / tessary-dev-secret / tessary)
set -euo pipefail

REPO_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STORE_DIR="${TESSARY_STORE_DIR:-$REPO_DIR/.store}"

VELMO_HOST="${VELMO_HOST:-127.0.0.1:7480}"
VELMO_ACCESS_KEY="${VELMO_ACCESS_KEY:-tessary-dev-access}"
VELMO_SECRET_KEY="${VELMO_SECRET_KEY:-tessary-dev-secret}"
VELMO_BUCKET="${VELMO_BUCKET:-tessary}"

RGW_NAME="client.rgw.a"
RGW_UID="tessary"
EMPTY_SHA256="e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

say() { printf 'store: %s\n' "$*"; }
die() { printf 'store: error: %s\n' "$*" >&2; exit 1; }

# --- store address -----------------------------------------------------------

RGW_HOST="${VELMO_HOST%:*}"
RGW_PORT="${VELMO_HOST##*:}"
[ "$RGW_HOST" != "$VELMO_HOST" ] || RGW_PORT=80
case "$RGW_HOST" in
  127.0.0.1 | localhost) ;;
  *) LOCAL_HOST_ERROR="VELMO_HOST=$VELMO_HOST is not a loopback address; this script only runs a local store" ;;
esac
case "$RGW_PORT" in
  '' | *[!0-9]*) die "VELMO_HOST=$VELMO_HOST has no valid port" ;;
esac
ENDPOINT="http://127.0.0.1:$RGW_PORT"

need_local() { [ -z "${LOCAL_HOST_ERROR:-}" ] || die "$LOCAL_HOST_ERROR"; }

# --- paths -------------------------------------------------------------------

CONF="$STORE_DIR/ceph.conf"
STATE="$STORE_DIR/store.state"   # fsid, monitor port, OSD uuid (written at creation)
READY="$STORE_DIR/.initialized"  # present once the cluster was created completely
PIDS="$STORE_DIR/pids"           # PIDs of the daemons this script started
LOGS="$STORE_DIR/log"

cephc() { ceph -c "$CONF" --connect-timeout 10 "$@"; }

# --- S3 requests (SigV4 signed by curl) ---------------------------------------

# s3 METHOD PATH [BODY]: prints the HTTP status, the response body goes to
# $STORE_DIR/last-response.xml. RGW requires x-amz-content-sha256 on every
# signed request, and curl does not add it by itself.
s3() {
  local method="$1" path="$2" body="${3:-}" sha="$EMPTY_SHA256"
  local args=(-sS -o "$STORE_DIR/last-response.xml" -w '%{http_code}' --max-time 10
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$VELMO_ACCESS_KEY:$VELMO_SECRET_KEY")
  if [ -n "$body" ]; then
    sha="$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)"
    args+=(-H "Content-Type: application/xml" --data-binary "$body"
      -H "Content-MD5: $(printf '%s' "$body" | openssl md5 -binary | base64)")
  fi
  if [ "$method" = HEAD ]; then args+=(--head); else args+=(-X "$method"); fi
  args+=(-H "x-amz-content-sha256: $sha")
  curl "${args[@]}" "$ENDPOINT$path" 2>/dev/null || echo 000
}

last_error_code() { sed -n 's:.*<Code>\([^<]*\)</Code>.*:\1:p' "$STORE_DIR/last-response.xml" 2>/dev/null | head -1; }

# True when anything answers HTTP on the store port.
port_answers() { curl -s -o /dev/null --max-time 2 "$ENDPOINT/" 2>/dev/null; }

# --- daemons -----------------------------------------------------------------

DAEMONS=(mon.a osd.0 "$RGW_NAME")

daemon_binary() {
  case "$1" in
    mon.*) echo ceph-mon ;;
    osd.*) echo ceph-osd ;;
    client.rgw.*) echo radosgw ;;
  esac
}

# PID of a daemon this script started, when that process is still running it.
daemon_pid() {
  local name="$1" pid
  [ -f "$PIDS/$name" ] || return 1
  pid="$(cat "$PIDS/$name")"
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  # Guard against a recycled PID: the process must be the daemon binary
  # running on our configuration file.
  local cmd
  cmd="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" || return 1
  case "$cmd" in
    *"$(daemon_binary "$name")"*"$CONF"*) echo "$pid" ;;
    *) return 1 ;;
  esac
}

# launch NAME ARGS...: starts a daemon in the foreground of its own session,
# output appended to log/NAME.out, PID recorded. File descriptors inherited
# from the caller (the start lock, pipes of a test runner) are closed first so
# that the daemon holds none of them.
launch() {
  local name="$1"; shift
  (
    for fd in "/proc/$BASHPID/fd/"*; do
      fd="${fd##*/}"
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    exec setsid "$@" </dev/null >>"$LOGS/$name.out" 2>&1
  ) &
  echo $! >"$PIDS/$name"
}

start_mon() { launch mon.a ceph-mon -c "$CONF" -f -i a; }
start_osd() { launch osd.0 ceph-osd -c "$CONF" -f -i 0; }
start_rgw() { launch "$RGW_NAME" radosgw -c "$CONF" -f -n "$RGW_NAME"; }

# wait_for WHAT SECONDS COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local what="$1" limit="$2"; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || die "$what not ready after ${limit}s (logs in $LOGS)"
    sleep 0.5
  done
}

mon_ready() { cephc mon stat; }
osd_up() { cephc osd stat 2>/dev/null | grep -q '1 up'; }
rgw_answers() { port_answers; }

# --- configuration -------------------------------------------------------------

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

write_conf() {
  # FSID, MON_PORT, OSD_UUID
  # shellcheck disable=SC1090
  . "$STATE"
  # shellcheck disable=SC2153
  cat >"$CONF" <<EOF
# Written by scripts/store.sh at every start; edits are overwritten.
[global]
fsid = $FSID
mon_host = [v2:127.0.0.1:$MON_PORT]
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_msgr2 = true
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_max_pg_per_osd = 1000
osd_crush_chooseleaf_type = 0
mon_data_avail_warn = 2
mon_data_avail_crit = 1
run_dir = $STORE_DIR/run
crash_dir = $STORE_DIR/crash
log_file = $LOGS/\$name.log
mon_cluster_log_file = $LOGS/cluster.log
mon_data = $STORE_DIR/mon/\$cluster-\$id
osd_data = $STORE_DIR/osd/\$cluster-\$id
rgw_data = $STORE_DIR/rgw/\$cluster-\$id

[mon]
keyring = $STORE_DIR/mon/\$cluster-\$id/keyring
admin_socket = $STORE_DIR/run/\$name.asok
pid_file = $STORE_DIR/run/\$name.pid

[osd]
keyring = $STORE_DIR/osd/\$cluster-\$id/keyring
admin_socket = $STORE_DIR/run/\$name.asok
pid_file = $STORE_DIR/run/\$name.pid
osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = 21474836480
bluestore_fsck_on_mount = false
osd_memory_target = 1073741824
osd_op_num_shards = 2

[client.admin]
keyring = $STORE_DIR/keyring/client.admin.keyring

[$RGW_NAME]
keyring = $STORE_DIR/keyring/$RGW_NAME.keyring
admin_socket = $STORE_DIR/run/$RGW_NAME.asok
pid_file = $STORE_DIR/run/$RGW_NAME.pid
rgw_frontends = beast endpoint=127.0.0.1:$RGW_PORT tcp_nodelay=1
rgw_thread_pool_size = 64
# Space of removed objects goes back within a minute or two instead of the
# default two hours: tests and benchmarks write and remove gigabytes, and the
# 20 GiB device filled up with garbage waiting for collection (measured: 19
# GiB held, 0.5 GiB live).
rgw_gc_obj_min_wait = 60
rgw_gc_processor_period = 60
rgw_gc_processor_max_time = 60
EOF
}

# --- creation of a fresh cluster --------------------------------------------------

create_cluster() {
  say "creating a new cluster in $STORE_DIR"
  mkdir -p "$STORE_DIR"/{keyring,run,crash,mon,osd,rgw} "$LOGS" "$PIDS"

  local mon_port="${TESSARY_STORE_MON_PORT:-}"
  if [ -z "$mon_port" ]; then
    mon_port=7470
    while ! port_free "$mon_port" || [ "$mon_port" = "$RGW_PORT" ]; do mon_port=$((mon_port + 1)); done
  fi
  printf 'FSID=%s\nMON_PORT=%s\nOSD_UUID=%s\n' "$(uuidgen)" "$mon_port" "$(uuidgen)" >"$STATE"
  write_conf

  local kr="$STORE_DIR/keyring"
  ceph-authtool --create-keyring "$kr/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$kr/client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool "$kr/mon.keyring" --import-keyring "$kr/client.admin.keyring" >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$MON_PORT]" --fsid "$FSID" "$STORE_DIR/monmap" >/dev/null
  ceph-mon -c "$CONF" --mkfs -i a --monmap "$STORE_DIR/monmap" --keyring "$kr/mon.keyring" \
    >>"$LOGS/mkfs.out" 2>&1 || die "ceph-mon --mkfs failed (see $LOGS/mkfs.out)"

  say "starting monitor on 127.0.0.1:$MON_PORT"
  start_mon
  wait_for "monitor" 90 mon_ready

  say "creating OSD (bluestore on a sparse file)"
  local secret osd_id
  secret="$(ceph-authtool --gen-print-key)"
  printf '{"cephx_secret": "%s"}\n' "$secret" >"$kr/osd.0.secrets.json"
  osd_id="$(cephc osd new "$OSD_UUID" -i "$kr/osd.0.secrets.json")"
  [ "$osd_id" = 0 ] || die "expected OSD id 0, got '$osd_id'"
  mkdir -p "$STORE_DIR/osd/ceph-0"
  ceph-authtool --create-keyring "$STORE_DIR/osd/ceph-0/keyring" --name osd.0 --add-key "$secret" >/dev/null
  ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$OSD_UUID" >>"$LOGS/mkfs.out" 2>&1 ||
    die "ceph-osd --mkfs failed (see $LOGS/mkfs.out)"
  say "starting OSD"
  start_osd
  wait_for "OSD" 120 osd_up

  cephc auth get-or-create "$RGW_NAME" mon 'allow rw' osd 'allow rwx' -o "$kr/$RGW_NAME.keyring" >/dev/null 2>&1
  say "creating S3 user $RGW_UID (creates the gateway pools)"
  radosgw-admin -c "$CONF" user create --uid="$RGW_UID" --display-name="Tessary" \
    --access-key="$VELMO_ACCESS_KEY" --secret-key="$VELMO_SECRET_KEY" >/dev/null 2>>"$LOGS/mkfs.out" ||
    die "radosgw-admin user create failed (see $LOGS/mkfs.out)"
  touch "$READY"
}

# --- start ---------------------------------------------------------------------

# Makes the configured keys valid for the S3 user (they may have changed since
# the cluster was created).
ensure_keys() {
  say "adding access key $VELMO_ACCESS_KEY to S3 user $RGW_UID"
  radosgw-admin -c "$CONF" key create --uid="$RGW_UID" --key-type=s3 \
    --access-key="$VELMO_ACCESS_KEY" --secret-key="$VELMO_SECRET_KEY" >/dev/null 2>>"$LOGS/admin.out" ||
    die "radosgw-admin key create failed (see $LOGS/admin.out)"
}

list_buckets_ok() { [ "$(s3 GET /)" = 200 ]; }

wait_for_s3() {
  wait_for "gateway" 120 rgw_answers
  local status deadline=$((SECONDS + 30)) keys_fixed=""
  while :; do
    status="$(s3 GET /)"
    [ "$status" = 200 ] && return 0
    if [ "$status" = 403 ] && [ -z "$keys_fixed" ]; then
      ensure_keys
      keys_fixed=1
    fi
    [ $SECONDS -lt $deadline ] || die "signed ListBuckets answers $status $(last_error_code) (logs in $LOGS)"
    sleep 0.5
  done
}

ensure_bucket() {
  local status
  status="$(s3 HEAD "/$VELMO_BUCKET")"
  [ "$status" = 200 ] && return 0
  [ "$status" = 404 ] || die "bucket $VELMO_BUCKET: HEAD answers $status"
  status="$(s3 PUT "/$VELMO_BUCKET")"
  case "$status" in
    200) say "created bucket $VELMO_BUCKET" ;;
    *) die "creating bucket $VELMO_BUCKET: HTTP $status $(last_error_code)" ;;
  esac
}

cmd_start() {
  need_local
  mkdir -p "$STORE_DIR"
  exec 9>"$STORE_DIR/.lock"
  flock -w 180 9 || die "another store.sh holds $STORE_DIR/.lock"
  local t0=$SECONDS

  if [ ! -f "$READY" ]; then
    if [ -f "$STATE" ]; then
      say "removing an incomplete cluster left in $STORE_DIR"
      stop_daemons
      find "$STORE_DIR" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
    elif [ -n "$(find "$STORE_DIR" -mindepth 1 -maxdepth 1 ! -name .lock -print -quit)" ]; then
      die "$STORE_DIR is not empty and holds no store; choose another TESSARY_STORE_DIR"
    fi
    if port_answers; then die "port $RGW_PORT already answers HTTP (another process); set VELMO_HOST to a free port"; fi
    create_cluster
  else
    mkdir -p "$LOGS" "$PIDS" "$STORE_DIR/run"
    write_conf
    if ! daemon_pid mon.a >/dev/null; then
      say "starting monitor on 127.0.0.1:$MON_PORT"
      start_mon
    fi
    wait_for "monitor" 90 mon_ready
    if ! daemon_pid osd.0 >/dev/null; then
      say "starting OSD"
      start_osd
    fi
    wait_for "OSD" 120 osd_up
  fi

  if ! daemon_pid "$RGW_NAME" >/dev/null; then
    port_answers && die "port $RGW_PORT already answers HTTP (another process); set VELMO_HOST to a free port"
    say "starting gateway on $ENDPOINT"
    start_rgw
  fi
  wait_for_s3
  ensure_bucket
  say "ready at $VELMO_HOST, bucket $VELMO_BUCKET ($((SECONDS - t0))s)"
}

# --- stop ------------------------------------------------------------------------

# True while the process runs (a zombie waiting for its parent does not).
process_alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  case "${stat%% *}" in Z | X) return 1 ;; esac
}

stop_daemons() {
  local name pid deadline
  # Gateway first, monitor last, each gone before the next: a gateway whose
  # cluster disappears under it hangs in its shutdown.
  for name in "$RGW_NAME" osd.0 mon.a; do
    if pid="$(daemon_pid "$name")"; then
      say "stopping $name (pid $pid)"
      kill -TERM "$pid" 2>/dev/null || true
      deadline=$((SECONDS + 10))
      while process_alive "$pid"; do
        if [ $SECONDS -ge $deadline ]; then
          say "killing $name (pid $pid)"
          kill -KILL "$pid" 2>/dev/null || true
          break
        fi
        sleep 0.1
      done
    fi
    rm -f "$PIDS/$name"
  done
}

cmd_stop() {
  [ -d "$STORE_DIR" ] || { say "no store in $STORE_DIR"; return 0; }
  exec 9>"$STORE_DIR/.lock"
  flock -w 180 9 || die "another store.sh holds $STORE_DIR/.lock"
  stop_daemons
  say "stopped"
}

# --- status, versioning, slowdown, env -------------------------------------------

cmd_status() {
  local name pid running=0
  for name in "${DAEMONS[@]}"; do
    if pid="$(daemon_pid "$name")"; then
      say "$name running (pid $pid)"
      running=$((running + 1))
    else
      say "$name not running"
    fi
  done
  if [ -d "$STORE_DIR" ] && list_buckets_ok; then
    say "S3 answers at $VELMO_HOST"
    [ $running -eq ${#DAEMONS[@]} ] && return 0
  else
    say "S3 does not answer at $VELMO_HOST"
  fi
  return 3
}

cmd_versioning() {
  local status
  case "${1:-}" in
    on) status=Enabled ;;
    off) status=Suspended ;;
    *) die "usage: store.sh versioning on|off" ;;
  esac
  mkdir -p "$STORE_DIR"
  local body="<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>$status</Status></VersioningConfiguration>"
  local code
  # "versioning=": this curl signs a bare query key without the "=" that
  # the canonical request of SigV4 has.
  code="$(s3 PUT "/$VELMO_BUCKET?versioning=" "$body")"
  [ "$code" = 200 ] || die "PutBucketVersioning answers $code $(last_error_code)"
  say "versioning of bucket $VELMO_BUCKET: $status"
}

# One CORS rule: GET and HEAD of any object from the given origins, with the
# headers a page needs to read a file (Range for the first bytes of a README).
cmd_cors() {
  [ $# -gt 0 ] || die "usage: store.sh cors ORIGIN...|off"
  mkdir -p "$STORE_DIR"
  local code
  if [ "$1" = off ]; then
    code="$(s3 DELETE "/$VELMO_BUCKET?cors=")"
    case "$code" in 200 | 204) ;; *) die "DeleteBucketCors answers $code $(last_error_code)" ;; esac
    say "no CORS rule on bucket $VELMO_BUCKET"
    return
  fi
  local origins="" origin pattern='^https?://[][A-Za-z0-9.:-]+$'
  for origin in "$@"; do
    [[ "$origin" =~ $pattern ]] || die "not an origin (scheme://host[:port]): $origin"
    origins+="<AllowedOrigin>$origin</AllowedOrigin>"
  done
  local body="<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><CORSRule>$origins"
  body+="<AllowedMethod>GET</AllowedMethod><AllowedMethod>HEAD</AllowedMethod><AllowedHeader>*</AllowedHeader>"
  body+="<ExposeHeader>Content-Length</ExposeHeader><ExposeHeader>Content-Range</ExposeHeader><ExposeHeader>ETag</ExposeHeader>"
  body+="<MaxAgeSeconds>3600</MaxAgeSeconds></CORSRule></CORSConfiguration>"
  code="$(s3 PUT "/$VELMO_BUCKET?cors=" "$body")"
  [ "$code" = 200 ] || die "PutBucketCors answers $code $(last_error_code)"
  say "bucket $VELMO_BUCKET: pages of $* may read objects"
}

cmd_slowdown() {
  local limit
  case "${1:-}" in
    on) limit=2 ;;
    off) limit=1024 ;;
    *) die "usage: store.sh slowdown on|off" ;;
  esac
  daemon_pid "$RGW_NAME" >/dev/null || die "the gateway is not running"
  ceph --admin-daemon "$STORE_DIR/run/$RGW_NAME.asok" config set rgw_max_concurrent_requests "$limit" >/dev/null ||
    die "setting rgw_max_concurrent_requests failed"
  say "rgw_max_concurrent_requests = $limit"
}

cmd_env() {
  local v
  for v in VELMO_HOST VELMO_ACCESS_KEY VELMO_SECRET_KEY VELMO_BUCKET; do
    printf 'export %s=%q\n' "$v" "${!v}"
  done
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  versioning) cmd_versioning "${2:-}" ;;
  slowdown) cmd_slowdown "${2:-}" ;;
  cors) shift && cmd_cors "$@" ;;
  env) cmd_env ;;
  *)
    echo "usage: $0 start|stop|status|versioning on|off|slowdown on|off|env" >&2
    exit 2
    ;;
esac

# Test servers for bash scripts (benchmarks, manual runs). Source this file:
#   . tests/servers/servers.sh
#   hm_test_ca                      # sets HM_TRUST (the CA alone; use as SSL_CERT_FILE / --cacert)
#   hm_start_nginx ROOT [PORT]      # sets HM_NGINX_PORT, HM_NGINX_URL, HM_NGINX_PID, HM_NGINX_WORK
#                                   # (HM_NGINX_CONF=FILE: another config with the same markers)
#   hm_start_patchserver ROUTES [PORT]   # sets HM_PATCH_PORT, HM_PATCH_URL, HM_PATCH_PID, HM_PATCH_LOG
#   hm_start_relay TARGET_PORT DELAY_MS [RATE_MBIT]   # a player's line in front of a server (linerelay.py):
#                                   # sets HM_RELAY_PORT, HM_RELAY_URL, HM_RELAY_PID, HM_RELAY_WORK
# PORT is for a client that was built for one address (a stamped exe); by
# default each server takes a free port.
#   hm_stop_nginx; hm_stop_patchserver; hm_stop_relay   (or: trap hm_stop_all EXIT)
# Call the start functions in the script's own shell, not inside $(...): a
# server stops by itself once the shell that started it has gone.

_hm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_hm_python=/usr/bin/python3
[ -x "$_hm_python" ] || _hm_python=python3

hm_test_ca() {
  local dir=${HOLLOWMERE_TEST_CA:-/tmp/hollowmere-test-ca}
  bash "$_hm_dir/make-ca.sh" "$dir" || return 1
  HM_CA_DIR=$dir
  HM_TRUST=$dir/trust.pem
}

# _hm_start VAR_PREFIX SCRIPT WORK ARGS...: starts SCRIPT in the background
# and waits for its ready file.
_hm_start() {
  local prefix=$1 script=$2 work=$3; shift 3
  # No pipe of the caller's stays open in the server: a caller that reads
  # this shell's output must not wait for the server to end.
  "$_hm_python" "$_hm_dir/$script" "$@" --ready-file "$work/ready.json" --stderr "$work/server.err" \
    </dev/null >/dev/null 2>>"$work/server.err" &
  local pid=$! i
  for ((i = 0; i < 1000; i++)); do
    [ -s "$work/ready.json" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$script did not start:" >&2; cat "$work/server.err" >&2; rm -rf "$work"; return 1
    fi
    sleep 0.02
  done
  [ -s "$work/ready.json" ] || { kill -KILL "$pid" 2>/dev/null || true; echo "$script did not start in 20 s" >&2; return 1; }
  local port
  port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$work/ready.json")
  printf -v "${prefix}_PORT" %s "$port"
  printf -v "${prefix}_URL" %s "https://localhost:$port"
  printf -v "${prefix}_PID" %s "$pid"
  printf -v "${prefix}_WORK" %s "$work"
}

# _hm_stop PID: SIGTERM, then SIGKILL after 10 s. Safe under set -e.
_hm_stop() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

hm_start_nginx() {
  local root=$1 port=${2:-} work
  [ -d "$root" ] || { echo "hm_start_nginx: no folder $root" >&2; return 1; }
  hm_test_ca || return 1
  work=$(mktemp -d "${TMPDIR:-/tmp}/hm-nginx-XXXXXX")
  local conf=()
  [ -n "${HM_NGINX_CONF:-}" ] && conf=(--conf "$HM_NGINX_CONF")
  _hm_start HM_NGINX nginxserver.py "$work" --root "$root" --ca-dir "$HM_CA_DIR" --work "$work" "${conf[@]}" \
    ${port:+--port "$port"} || return 1
  HM_NGINX_MASTER=$(sed -n 's/.*"nginxPid": *\([0-9]*\).*/\1/p' "$work/ready.json")
}

hm_stop_nginx() {
  _hm_stop "${HM_NGINX_PID:-}"
  # Should the runner have died first, its nginx group goes too.
  if [ -n "${HM_NGINX_MASTER:-}" ]; then kill -KILL -- "-$HM_NGINX_MASTER" 2>/dev/null || true; fi
  if [ -n "${HM_NGINX_WORK:-}" ]; then rm -rf "$HM_NGINX_WORK"; fi
  HM_NGINX_PID= HM_NGINX_MASTER= HM_NGINX_WORK=
  return 0
}

hm_start_patchserver() {
  local routes=$1 port=${2:-} work
  [ -f "$routes" ] || { echo "hm_start_patchserver: no routes file $routes" >&2; return 1; }
  hm_test_ca || return 1
  work=$(mktemp -d "${TMPDIR:-/tmp}/hm-patchsrv-XXXXXX")
  HM_PATCH_LOG=$work/requests.jsonl
  _hm_start HM_PATCH patchserver.py "$work" --cert "$HM_CA_DIR/server.pem" --key "$HM_CA_DIR/server.key" \
    --routes "$(cd "$(dirname "$routes")" && pwd)/$(basename "$routes")" --log "$HM_PATCH_LOG" ${port:+--port "$port"}
}

hm_stop_patchserver() {
  _hm_stop "${HM_PATCH_PID:-}"
  if [ -n "${HM_PATCH_WORK:-}" ]; then rm -rf "$HM_PATCH_WORK"; fi
  HM_PATCH_PID= HM_PATCH_WORK=
  return 0
}

hm_start_relay() {
  local target=$1 delay=$2 rate=${3:-0} work
  work=$(mktemp -d "${TMPDIR:-/tmp}/hm-relay-XXXXXX")
  _hm_start HM_RELAY linerelay.py "$work" --target-port "$target" --delay-ms "$delay" --rate-mbit "$rate" \
    --stats-file "$work/stats.json"
}

hm_stop_relay() {
  _hm_stop "${HM_RELAY_PID:-}"
  if [ -n "${HM_RELAY_WORK:-}" ]; then rm -rf "$HM_RELAY_WORK"; fi
  HM_RELAY_PID= HM_RELAY_WORK=
  return 0
}

hm_stop_all() {
  hm_stop_relay
  hm_stop_nginx
  hm_stop_patchserver
}

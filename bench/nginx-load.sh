#!/usr/bin/env bash
# Load on deploy/nginx.conf over loopback with wrk: requests per second and
# throughput for the manifest and for a 1 MiB blob at 64, 512 and 2048 connections,
# with the errors wrk saw. Side by side: the same load on a reference copy of
# the configuration with each line marked "# tuned, was: OLD" put back to OLD.
# Prints figures only; it asserts nothing.
#
# wrk and the server share this machine's processors, so the figures are a
# floor, not the server's capacity; on a busy machine they are noisy.
#
# Environment:
#   HOLLOWMERE_PUBLISH  the publisher (default: build/native/publisher/hollowmere-publish)
#   BENCH_SECONDS       length of each run (10)
#   BENCH_CONNECTIONS   connection counts (64 512 2048)
#   BENCH_THREADS       wrk threads (2)
#   BENCH_KEEP_LOG      copy wrk's own output of every run to this file
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
exe=${HOLLOWMERE_PUBLISH:-$here/build/native/publisher/hollowmere-publish}
seconds=${BENCH_SECONDS:-10}
read -r -a connections <<<"${BENCH_CONNECTIONS:-64 512 2048}"
threads=${BENCH_THREADS:-2}

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "nginx-load: $tool is required (apt-get install wrk nginx-light python3)" >&2; exit 2; }
done
[ -x "$exe" ] || { echo "nginx-load: $exe not found; run scripts/build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hm-nginx-load.XXXXXX")
. "$here/tests/servers/servers.sh"
trap 'hm_stop_nginx; [ -n "${BENCH_KEEP_LOG:-}" ] && cp "$work/wrk.log" "$BENCH_KEEP_LOG"; rm -rf "$work"' EXIT

# A published store: the client and a 1 MiB blob.
mkdir -p "$work/game/bin64" "$work/game/data"
head -c 65536 /dev/urandom >"$work/game/bin64/vesk.bin"
head -c 1048576 /dev/urandom >"$work/game/data/one-mib.pak"
"$exe" build --version bench "$work/game" "$work/store" >/dev/null
blob=$(sha256sum "$work/game/data/one-mib.pak" | cut -d' ' -f1).bin
manifest_bytes=$(stat -c %s "$work/store/launcher/manifest.json")

# The reference: each "# tuned, was: OLD" line back to OLD; "(not set)" drops the line.
python3 - "$here/deploy/nginx.conf" >"$work/reference.conf" <<'PY'
import re, sys
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r"(\s*).*#\s*tuned, was:\s*(.*)$", line)
    if m:
        if m.group(2).strip() != "(not set)":
            print(m.group(1) + m.group(2).strip())
    else:
        print(line, end="")
PY

# run CONF URL CONNECTIONS: prints "requests_per_second mib_per_second errors"
run() {
  local conf=$1 path=$2 conns=$3 out
  HM_NGINX_CONF=$conf hm_start_nginx "$work/store" >/dev/null
  wrk -t"$threads" -c"$conns" -d2s --timeout 60s "$HM_NGINX_URL$path" >/dev/null 2>&1 || true  # warm up
  # A request may take as long as the launcher lets a stalled transfer wait
  # (60 s); wrk's own 2 s would count slow 1 MiB answers at 512 connections as errors.
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 60s "$HM_NGINX_URL$path" 2>&1)
  echo "$out" >>"$work/wrk.log"
  hm_stop_nginx
  python3 - "$out" <<'PY'
import re, sys
text = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
m = re.search(r"Transfer/sec:\s*([\d.]+)(\w+)", text)
scale = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}[m.group(2)]
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors += int(non2xx.group(1)) if non2xx else 0
print(f"{rps:.0f} {float(m.group(1)) * scale:.1f} {errors}")
PY
}

echo "nginx load benchmark (deploy/nginx.conf on 127.0.0.1, wrk over HTTPS, keep-alive)"
echo "  processors: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $seconds s per run, $threads wrk threads"
echo "  reference: deploy/nginx.conf with its '# tuned, was:' lines as they were"
printf '  %-28s%6s%12s%10s%8s%14s%10s%8s%9s\n' "" conns "req/s" "MiB/s" errors "ref req/s" "ref MiB/s" "ref err" "ratio"
for target in "manifest ($manifest_bytes bytes)|/launcher/manifest.json" "1 MiB blob|/launcher/files/$blob"; do
  label=${target%%|*} path=${target#*|}
  for conns in "${connections[@]}"; do
    read -r rps mib err < <(run "$here/deploy/nginx.conf" "$path" "$conns")
    read -r rrps rmib rerr < <(run "$work/reference.conf" "$path" "$conns")
    printf '  %-28s%6s%12s%10s%8s%14s%10s%8s%8.2fx\n' "$label" "$conns" "$rps" "$mib" "$err" "$rrps" "$rmib" "$rerr" \
      "$(awk -v a="$rps" -v b="$rrps" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
done

#!/usr/bin/env bash
# Throughput and peak memory of hollowmere-publish against sha256sum over the
# same files: one set of large files and one of many small ones. Prints
# figures only; it asserts nothing.
#
# Goals on the 2-core build machine: publishing at least 1.7x the throughput
# of sha256sum, peak resident memory under 64 MiB.
#
# Environment (defaults give the full run, which takes several minutes):
#   HOLLOWMERE_PUBLISH  the executable (default: build/native/publisher/hollowmere-publish)
#   BENCH_BIG_BYTES     total size of the large set (2147483648)
#   BENCH_BIG_FILES     number of large files (20)
#   BENCH_SMALL_FILES   number of small files (10000)
#   BENCH_SMALL_MAX     largest small file in bytes; sizes are uniform from 0 (32768)
#   BENCH_REPEAT        runs per measurement; the fastest is shown (3)
#   BENCH_JOBS          --jobs for the publisher (default: its own, one per processor)
#   BENCH_TMPDIR        where the data goes (default: $TMPDIR or /tmp)
# Quick run: BENCH_BIG_BYTES=67108864 BENCH_SMALL_FILES=500 BENCH_REPEAT=1 bench/publish-bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
exe=${HOLLOWMERE_PUBLISH:-$here/build/native/publisher/hollowmere-publish}
big_bytes=${BENCH_BIG_BYTES:-2147483648}
big_files=${BENCH_BIG_FILES:-20}
small_files=${BENCH_SMALL_FILES:-10000}
small_max=${BENCH_SMALL_MAX:-32768}
repeat=${BENCH_REPEAT:-3}
jobs_args=()
[ -n "${BENCH_JOBS:-}" ] && jobs_args=(--jobs "$BENCH_JOBS")

if [ ! -x "$exe" ]; then
  echo "publish-bench: $exe not found; build first: cmake --preset native && cmake --build --preset native" >&2
  exit 2
fi
for tool in python3 sha256sum xargs /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "publish-bench: $tool is required (scripts/setup-test installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/hm-publish-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # as a served store's folders are: verify checks that nginx could enter them

# Runs a command with its output discarded; prints "seconds peak_rss_kib".
# The peak is /usr/bin/time's "maximum resident set size" (wait4's rusage),
# which covers the command and the children it waited for.
measure() {
  local start end
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') $(tail -n 1 "$work/rss")"
}

# best_of SETUP_FUNCTION COMMAND...: fastest of $repeat runs, highest peak.
best_of() {
  local setup=$1; shift
  local best="" peak=0 t rss
  for _ in $(seq "$repeat"); do
    "$setup"
    read -r t rss < <(measure "$@")
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  echo "$best $peak"
}

nothing() { :; }
empty_store() { rm -rf "$work/store"; sync; }
empty_copy() { rm -rf "$work/copy"; sync; }

make_big() {
  local dir=$work/data/big each last i
  mkdir -p "$dir"
  each=$((big_bytes / big_files))
  last=$((big_bytes - each * (big_files - 1)))
  for i in $(seq 1 "$big_files"); do
    head -c "$([ "$i" -eq "$big_files" ] && echo "$last" || echo "$each")" /dev/urandom >"$dir/part$(printf %03d "$i").bin"
  done
  # The publisher refuses a game folder without the client: the first part is it.
  mkdir -p "$dir/bin64" && mv "$dir/part001.bin" "$dir/bin64/vesk.bin"
}

make_small() {
  python3 - "$work/data/small" "$small_files" "$small_max" <<'PY'
import os, random, sys
root, count, largest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(7)
for i in range(count):
    # The publisher refuses a game folder without the client: the first file is it.
    folder = os.path.join(root, "bin64" if i == 0 else f"d{i % 100:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "vesk.bin" if i == 0 else f"f{i:05d}.dat"), "wb") as f:
        f.write(os.urandom(rng.randint(0, largest)))
PY
}

report_line() {  # label seconds rss_kib bytes base_seconds
  awk -v label="$1" -v s="$2" -v rss="$3" -v size="$4" -v base="$5" 'BEGIN {
    printf "  %-26s%9.3f%11.1f%13.2fx%12.1f\n", label, s, size / 1048576 / s, base / s, rss / 1024 }'
}

run_set() {  # name folder
  local name=$1 dir=$2 files bytes list
  list=$work/$name.list
  (cd "$dir" && find . -type f -print0 | sort -z) >"$list"
  files=$(tr -cd '\0' <"$list" | wc -c)
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
  (cd "$dir" && xargs -0 -a "$list" cat >/dev/null)  # both sides start from a warm cache

  echo
  echo "$name: $files files, $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB)"
  printf '  %-26s%9s%11s%14s%12s\n' "" "seconds" "MiB/s" "vs sha256sum" "peak MiB"
  local sha copy pub again ver
  sha=$(best_of nothing sh -c 'cd "$1" && xargs -0 -a "$2" sha256sum' sh "$dir" "$list")
  # What any publisher that makes its copy durable must at least spend.
  copy=$(best_of empty_copy sh -c 'cp -r "$1" "$2" && sync' sh "$dir" "$work/copy")
  pub=$(best_of empty_store "$exe" build --version bench "${jobs_args[@]}" "$dir" "$work/store")
  again=$(best_of nothing "$exe" build --version bench "${jobs_args[@]}" "$dir" "$work/store")
  ver=$(best_of nothing "$exe" verify "${jobs_args[@]}" "$work/store")
  local base=${sha% *}
  report_line "sha256sum" ${sha} "$bytes" "$base"
  report_line "cp -r + sync (reference)" ${copy} "$bytes" "$base"
  report_line "publish (empty store)" ${pub} "$bytes" "$base"
  report_line "publish (all reused)" ${again} "$bytes" "$base"
  report_line "verify" ${ver} "$bytes" "$base"
  rm -rf "$work/store" "$work/copy"
}

echo "hollowmere-publish benchmark"
echo "  processors: $(nproc); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  fastest of $repeat run(s) each; peak = highest resident set of any run"
echo "  goals: publish >= 1.70x sha256sum throughput, peak < 64 MiB"
echo "  making data in $work ..."
make_big
make_small
sync  # the publisher's final flush should not also write out the test data

run_set "large files" "$work/data/big"
run_set "small files" "$work/data/small"

#!/usr/bin/env bash
# The launcher's update path against the plain tools, on loopback HTTPS from
# nginx running deploy/nginx.conf. Prints figures only; it asserts nothing.
#
#  1. APPLY UPDATES of about 2,000 small files (512 B to 128 KiB) into an
#     empty game folder, against one `curl` process fetching the same blobs
#     over one connection (a config file of url/output pairs) followed by
#     `sha256sum --check`. Goals: the first APPLY at most 3x the reference,
#     later ones at most 2x. Each launcher
#     process applies three times (emptied again in between): the first run
#     is a player's, the others show it after the warm-up. One more first
#     APPLY runs without tiered compilation (as .NET Framework compiles).
#  2. The same through a relay that delays everything by 10 ms each way
#     (a 20 ms round trip, connecting costs one; tests/servers/linerelay.py
#     without a rate limit), against the same one-connection `curl`. Goal: at
#     most 0.5x (requests kept in flight beat a sequential client);
#     `curl --parallel --parallel-max 4` for comparison.
#  5. A player's line (tests/servers/linerelay.py: one rate shared by every
#     connection in each direction, a fixed one-way delay, a round trip to
#     connect) at 100 Mbit/s with a 30 ms round trip and at 20 Mbit/s with
#     80 ms, for 2,000 small files (512 B to 128 KiB, spread evenly over
#     their logarithm, about 45 MiB) and 100 large ones (256 KiB to 4 MiB):
#     the line's limit (payload / rate), `curl --parallel --parallel-max 8`
#     through the same line, and the launcher's first APPLY UPDATES in a
#     fresh PowerShell, as it starts and without tiered compilation (as in 1),
#     each as a share of the line. Goals: small files at 100 Mbit/s, 30 ms at
#     least 60 % of the line; large files at least 90 %.
#  7. A first install through the player's line (100 Mbit/s, 30 ms): the
#     same two sets with the client file added, into a folder that does not
#     exist, CHECK / REPAIR and then INSTALL answered Yes, in a fresh
#     PowerShell, as it starts and without tiered compilation, against the
#     line's limit and `curl --parallel --parallel-max 8`, and beside them
#     APPLY UPDATES of the same files into a folder that holds only a client
#     (no tiering), measured in the same runs: the install is APPLY's loop.
#     Goals as in 5: small files at least 60 % of the line, large at least 90 %.
#  8. CHECK / REPAIR of an empty folder for a 10,000-entry manifest (the
#     tree of 4 with the client file) on loopback: its time, and how many
#     files it hashed. Goal: none.
#  3. Download + verify of one large blob: the launcher's own Download-Item
#     (run on the test bench, tests/launcher) against `curl -o` of the same
#     URL followed by `sha256sum --check`. Goal: at most 1.25x the reference.
#     Then how far the PowerShell host's resident set rises above where it
#     stood while Download-Item runs, for a small and a large blob, each
#     measured after a warm-up download and a full collection in the same
#     host, without tiered compilation. Goal: the two within 16 MiB.
#  4. CHECK / REPAIR over a game folder where every file matches the
#     manifest, against one `openssl dgst -sha256` process over the same
#     files (and `sha256sum --check`), all from a warm page cache. Goal: at
#     most 0.7x openssl.
#
# Environment (defaults give the full run: 2,000 small files, 1 GiB blob,
# 64 MiB for the memory comparison, 2 GiB in 10,000 files, the lines; about
# 4.9 GiB of disk, 7 to 12 minutes):
#   BENCH_SCALE            full (default) or small (300 small files, 64 MiB
#                          blob, 16 MiB for the memory comparison, 200 MiB in
#                          1,000 files, 2 runs)
#   BENCH_APPLY_FILES      number of small files for 1 and 2
#   BENCH_DELAY_MS         the relay's delay per chunk and direction for 2 (10)
#   BENCH_DOWNLOAD_BYTES   blob size for 1 and the large size for 2
#   BENCH_MEMORY_BYTES     the small size for 2
#   BENCH_TREE_BYTES       total size of the game folder for 3
#   BENCH_TREE_FILES       number of files in it
#   BENCH_REPEAT           runs per measurement; the fastest time and the
#                          highest memory peak are shown (full 3, small 2)
#   BENCH_ONLY             comma list of apply, latency, download, memory, check,
#                          line, install, empty-check (all eight)
#   BENCH_LINES            the lines for 5, "MBIT/RTT_MS" blank-separated
#                          ("100/30 20/80")
#   BENCH_LINE_FILES       small and large file counts for 5 ("2000 100";
#                          small scale "300 20")
#   BENCH_INSTALL_LINES    the lines for 7 ("100/30")
#   BENCH_LINE_REPEAT      runs per measurement in 5 and 7 (1: a run at 20 Mbit/s
#                          moves 100 MiB in 45 s)
#   BENCH_LAUNCHER         the launcher script to measure (default: build/launcher/
#                          HollowmereLauncher.ps1)
#   BENCH_COMPARE          a second script, e.g. an edited copy made with
#                          New-LauncherCopy: measured in the same runs,
#                          interleaved, on rows of its own
#   BENCH_TMPDIR           where the data goes (default: $TMPDIR or /tmp)
#   PWSH                   PowerShell 7 (default: ~/.dotnet/tools/pwsh)
# Quick run: BENCH_SCALE=small bench/launcher-bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
case ${BENCH_SCALE:-full} in
  full) d_bytes=1073741824 m_bytes=67108864 t_bytes=2147483648 t_files=10000 d_repeat=3 a_files=2000 l_files="2000 100" ;;
  small) d_bytes=67108864 m_bytes=16777216 t_bytes=209715200 t_files=1000 d_repeat=2 a_files=300 l_files="300 20" ;;
  *) echo "launcher-bench: BENCH_SCALE is full or small" >&2; exit 2 ;;
esac
download_bytes=${BENCH_DOWNLOAD_BYTES:-$d_bytes}
memory_bytes=${BENCH_MEMORY_BYTES:-$m_bytes}
tree_bytes=${BENCH_TREE_BYTES:-$t_bytes}
tree_files=${BENCH_TREE_FILES:-$t_files}
repeat=${BENCH_REPEAT:-$d_repeat}
apply_files=${BENCH_APPLY_FILES:-$a_files}
delay_ms=${BENCH_DELAY_MS:-10}
read -r line_small line_large <<<"${BENCH_LINE_FILES:-$l_files}"
lines=${BENCH_LINES:-100/30 20/80}
line_repeat=${BENCH_LINE_REPEAT:-1}
install_lines=${BENCH_INSTALL_LINES:-100/30}
only=,${BENCH_ONLY:-apply,latency,download,memory,check,line,install,empty-check},
pwsh=${PWSH:-$HOME/.dotnet/tools/pwsh}
wants() { [[ $only == *,$1,* ]]; }

for tool in "$pwsh" python3 curl sha256sum openssl nginx; do
  command -v "$tool" >/dev/null || { echo "launcher-bench: $tool is required (scripts/setup-test installs it)" >&2; exit 2; }
done
if [ -z "${BENCH_LAUNCHER:-}" ]; then
  [ -f "$here/build/launcher/HollowmereLauncher.ps1" ] || { echo "$(basename "$0"): no launcher script in build/launcher; run scripts/build first" >&2; exit 2; }
fi
launchers=("$(realpath "${BENCH_LAUNCHER:-$here/build/launcher/HollowmereLauncher.ps1}")")
labels=("launcher")
if [ -n "${BENCH_COMPARE:-}" ]; then
  launchers+=("$(realpath "$BENCH_COMPARE")")
  labels+=("compare")
fi
for script in "${launchers[@]}"; do
  [ -f "$script" ] || { echo "launcher-bench: no launcher script at $script" >&2; exit 2; }
done

# shellcheck source=../tests/servers/servers.sh
. "$here/tests/servers/servers.sh"
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/hm-launcher-bench.XXXXXX")
cleanup() { hm_stop_all; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/tmp" "$work/site/launcher/files" "$work/out"
export TMPDIR=$work/tmp  # the bench's APPDATA folders land here too

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
fastest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
row() {  # label seconds bytes runs...
  local label=$1 s=$2 bytes=$3; shift 3
  printf '  %-34s%9.3f%9.1f   (runs: %s)\n' "$label" "$s" "$(awk -v b="$bytes" -v s="$s" 'BEGIN { print b / 1048576 / s }')" "$*"
}
# A row for each launcher and its ratio to the reference; RUNS names an array
# of blank-separated run lists, one per launcher.
launcher_rows() {  # action bytes runs reference-name reference-seconds goal
  local action=$1 bytes=$2 reference=$4 reference_seconds=$5 goal=$6 i fastest_run
  local -n runs_of=$3
  for i in "${!launchers[@]}"; do
    # shellcheck disable=SC2086 # the runs are a blank-separated list
    fastest_run=$(fastest ${runs_of[$i]})
    # shellcheck disable=SC2086
    row "${labels[$i]} $action" "$fastest_run" "$bytes" ${runs_of[$i]}
    echo "  ${labels[$i]} / $reference: $(ratio "$fastest_run" "$reference_seconds")   (goal: $goal)"
  done
}
mem_row() {  # label kib runs
  printf '  %-34s%9.1f MiB   (runs: %s KiB)\n' "$1" "$(awk -v k="$2" 'BEGIN { print k / 1024 }')" "$3"
}

# Runs the measuring script in a fresh PowerShell on launcher number $1; its
# key=value lines go to $work/result. PowerShell trusts the test CA only when
# it starts with it.
measure_launcher() {
  local which=$1; shift
  if ! SSL_CERT_FILE=$HM_TRUST "$pwsh" -NoProfile -NonInteractive -File "$here/bench/launcher/Measure-Launcher.ps1" \
      -BaseUri "${base_url:-$HM_NGINX_URL}" -Launcher "${launchers[$which]}" "$@" >"$work/result" 2>"$work/result.err"; then
    echo "launcher-bench: the run of ${launchers[$which]} failed:" >&2
    cat "$work/result" "$work/result.err" >&2
    exit 1
  fi
}
result() { sed -n "s/^$1=//p" "$work/result"; }

# One Download-Item call in its own host, after a warm-up download of the
# blob named by sha and bytes 4 and 5 when given; sets dl_seconds and
# dl_rise_kib (peak resident set during the call over the set before it).
launcher_download() {  # which sha bytes [warm-sha warm-bytes]
  local warm=()
  [ -z "${4:-}" ] || warm=(-WarmBlob "$4.bin" -WarmSize "$5" -WarmSha "$4")
  rm -f "$work/out/blob"; sync
  measure_launcher "$1" -Mode Download -Blob "$2.bin" -BlobSize "$3" -BlobSha "$2" -TempFile "$work/out/blob" "${warm[@]}"
  dl_seconds=$(result download_seconds)
  dl_rise_kib=$(( $(result download_peak_kib) - $(result rss_before_kib) ))
  rm -f "$work/out/blob"
}

declare -A blob_sha
blob_for() {  # bytes: makes the blob once; sets sha
  if [ -z "${blob_sha[$1]:-}" ]; then
    blob_sha[$1]=$(python3 "$here/bench/launcher/make-data.py" blob "$work/site/launcher/files" "$1")
  fi
  sha=${blob_sha[$1]}
}

echo "launcher benchmark"
for i in "${!launchers[@]}"; do echo "  ${labels[$i]}: ${launchers[$i]}"; done
echo "  $("$pwsh" -NoProfile -Command '"PowerShell $($PSVersionTable.PSVersion)"'), $(nproc) processors"
echo "  load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  fastest time and highest memory peak of $repeat run(s) each"

# Data first, so that nginx starts on a complete tree.
if wants apply || wants latency; then
  python3 "$here/bench/launcher/make-data.py" files "$work/apply-site" "$apply_files" 512 131072 "$work/apply.list"
fi
if wants line || wants install; then
  python3 "$here/bench/launcher/make-data.py" files "$work/line-small" "$line_small" 512 131072 "$work/line-small.list" log
  python3 "$here/bench/launcher/make-data.py" files "$work/line-large" "$line_large" 262144 4194304 "$work/line-large.list" log
fi
if wants install; then
  for set in line-small line-large; do
    python3 "$here/bench/launcher/make-data.py" install "$work/$set-install" "$work/$set" "$work/$set-install.list" >"$work/$set-install.bytes"
  done
fi
if wants download || wants memory; then blob_for "$download_bytes"; fi
if wants memory; then blob_for "$memory_bytes"; fi
if wants check || wants empty-check; then
  python3 "$here/bench/launcher/make-data.py" tree "$work/game" "$work/site" "$tree_bytes" "$tree_files" "$work/game.sums"
fi
sync

# An empty game folder for APPLY (the launcher) and for the curl reference.
fresh_game() {  # dir
  rm -rf "$1"
  mkdir -p "$1/bin64"
  printf client >"$1/bin64/vesk.bin"
}
# One curl process for every blob of the tree that $apply_list lists, from
# base URL $1 into folder $2, then sha256sum over what it wrote; more curl
# options after them.
curl_apply() {  # base dir curl-options...
  local base=$1 dir=$2; shift 2
  fresh_game "$dir"
  awk -v base="$base" -v dir="$dir" '{ printf "url = \"%s/launcher/files/%s.bin\"\noutput = \"%s/%s\"\n", base, $1, dir, $2 }' \
    "$apply_list" >"$work/curl.config"
  awk '{ printf "%s  %s\n", $1, $2 }' "$apply_list" >"$work/apply.sums"
  curl -sS --fail --cacert "$HM_TRUST" --create-dirs "$@" -K "$work/curl.config"
  (cd "$dir" && sha256sum --check --quiet "$work/apply.sums")
}
apply_section() {  # number title base-url goal parallel-curl(yes/no) applies-per-window [goal-of-later-applies]
  local number=$1 title=$2 base=$3 goal=$4 parallel=$5 per_window=$6 later_goal=${7:-$4}
  local theirs=() parallels=() i
  declare -A applies=() agains=() untiered=()
  for _ in $(seq "$repeat"); do
    for i in "${!launchers[@]}"; do
      fresh_game "$work/apply-game"
      base_url=$base measure_launcher "$i" -Mode Apply -GameDir "$work/apply-game" -Repeat "$per_window"
      applies[$i]+=" $(result apply_seconds | head -n 1)"
      agains[$i]+=" $(result apply_seconds | tail -n +2 | tr '\n' ' ')"
      if [ "$per_window" -gt 1 ]; then
        fresh_game "$work/apply-game"
        DOTNET_TieredCompilation=0 base_url=$base measure_launcher "$i" -Mode Apply -GameDir "$work/apply-game" -Repeat 1
        untiered[$i]+=" $(result apply_seconds)"
      fi
    done
    start=$EPOCHREALTIME
    curl_apply "$base" "$work/curl-game"
    theirs+=("$(since "$start")")
    if [ "$parallel" = yes ]; then
      start=$EPOCHREALTIME
      curl_apply "$base" "$work/curl-game" --parallel --parallel-max 4 --no-progress-meter
      parallels+=("$(since "$start")")
    fi
  done
  best_theirs=$(fastest "${theirs[@]}")
  echo
  echo "$number. $title"
  printf '  %-34s%9s%9s\n' "" seconds MiB/s
  row "curl (one connection) + sha256sum" "$best_theirs" "$apply_bytes" "${theirs[@]}"
  if [ "$parallel" = yes ]; then
    row "curl --parallel-max 4 + sha256sum" "$(fastest "${parallels[@]}")" "$apply_bytes" "${parallels[@]}"
  fi
  launcher_rows "APPLY UPDATES" "$apply_bytes" applies "one-connection curl" "$best_theirs" "$goal"
  if [ "$per_window" -gt 1 ]; then
    launcher_rows "APPLY again" "$apply_bytes" agains "one-connection curl" "$best_theirs" "$later_goal"
    launcher_rows "APPLY, no tiering" "$apply_bytes" untiered "one-connection curl" "$best_theirs" "$goal"
    echo "  (APPLY UPDATES: the first in a fresh PowerShell, as a player's; APPLY again: the ones after it in"
    echo "   the same window, after the warm-up of PowerShell and of .NET's tiered compilation; APPLY, no"
    echo "   tiering: the first in a fresh PowerShell with DOTNET_TieredCompilation=0, which compiles every"
    echo "   method once, fully optimised, as .NET Framework under Windows PowerShell 5.1 does, instead of"
    echo "   running it unoptimised first: the nearest this bench comes to a player's first APPLY)"
  fi
}

site_bytes() { find "$1/launcher/files" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }'; }

if wants apply || wants latency; then
  apply_list=$work/apply.list
  apply_bytes=$(site_bytes "$work/apply-site")
  hm_start_nginx "$work/apply-site"
  echo "  nginx at $HM_NGINX_URL (deploy/nginx.conf) for 1 and 2"
  if wants apply; then
    apply_section 1 "APPLY UPDATES of $apply_files files, $(mib "$apply_bytes") MiB (512 B to 128 KiB each), HTTPS on loopback" \
      "$HM_NGINX_URL" "at most 3x" no 3 "at most 2x"
  fi
  if wants latency; then
    hm_start_relay "$HM_NGINX_PORT" "$delay_ms"
    apply_section 2 "the same through a relay adding ${delay_ms} ms each way ($((2 * delay_ms)) ms round trip)" \
      "$HM_RELAY_URL" "at most 0.5x" yes 1
    hm_stop_relay
  fi
  hm_stop_nginx
fi

pct() { awk -v line="$1" -v s="$2" 'BEGIN { printf "%.0f %%", 100 * line / s }'; }
# One set of files through each line: the line's limit, curl with 8 in
# flight, the launcher's first APPLY in a fresh PowerShell.
line_goal() {  # set spec
  case $1,$2 in
    line-small,100/30) echo "at least 60 %" ;;
    line-large,*) echo "at least 90 %" ;;
    *) echo "none at this line" ;;
  esac
}
line_section() {  # number set title
  local number=$1 set=$2 title=$3 spec rate rtt limit i
  apply_list=$work/$set.list
  apply_bytes=$(site_bytes "$work/$set")
  hm_start_nginx "$work/$set"
  echo
  echo "$number. $title, $(mib "$apply_bytes") MiB, through a line (each direction shared by all connections)"
  printf '  %-34s%9s%9s   %s\n' "" seconds MiB/s "of the line"
  for spec in $lines; do
    rate=${spec%/*} rtt=${spec#*/}
    hm_start_relay "$HM_NGINX_PORT" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" "$rate"
    limit=$(awk -v b="$apply_bytes" -v r="$rate" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) }')
    local curls=() start
    declare -A firsts=() untiered=()
    for _ in $(seq "$line_repeat"); do
      start=$EPOCHREALTIME
      curl_apply "$HM_RELAY_URL" "$work/curl-game" --parallel --parallel-max 8 --no-progress-meter
      curls+=("$(since "$start")")
      for i in "${!launchers[@]}"; do
        fresh_game "$work/apply-game"
        base_url=$HM_RELAY_URL measure_launcher "$i" -Mode Apply -GameDir "$work/apply-game" -Repeat 1
        firsts[$i]+=" $(result apply_seconds | head -n 1)"
        fresh_game "$work/apply-game"
        DOTNET_TieredCompilation=0 base_url=$HM_RELAY_URL measure_launcher "$i" -Mode Apply -GameDir "$work/apply-game" -Repeat 1
        untiered[$i]+=" $(result apply_seconds)"
      done
    done
    echo "  $rate Mbit/s, $rtt ms round trip:"
    row "the line's limit (payload / rate)" "$limit" "$apply_bytes" "-"
    local best
    best=$(fastest "${curls[@]}")
    row "curl --parallel-max 8 + sha256sum" "$best" "$apply_bytes" "${curls[@]}"
    echo "  curl: $(pct "$limit" "$best") of the line"
    for i in "${!launchers[@]}"; do
      # shellcheck disable=SC2086 # the runs are a blank-separated list
      best=$(fastest ${firsts[$i]})
      # shellcheck disable=SC2086
      row "${labels[$i]} first APPLY UPDATES" "$best" "$apply_bytes" ${firsts[$i]}
      echo "  ${labels[$i]}: $(pct "$limit" "$best") of the line   (goal: $(line_goal "$set" "$spec"))"
      # shellcheck disable=SC2086
      best=$(fastest ${untiered[$i]})
      # shellcheck disable=SC2086
      row "${labels[$i]} first APPLY, no tiering" "$best" "$apply_bytes" ${untiered[$i]}
      echo "  ${labels[$i]}, no tiering: $(pct "$limit" "$best") of the line   (goal: $(line_goal "$set" "$spec"))"
    done
    hm_stop_relay
  done
  hm_stop_nginx
}

if wants download || wants memory || wants check; then
hm_start_nginx "$work/site"
echo
echo "  nginx at $HM_NGINX_URL (deploy/nginx.conf) for 3 and 4"

declare -A large_rises small_rises
if wants download; then
  blob_for "$download_bytes"
  url="$HM_NGINX_URL/launcher/files/$sha.bin"
  declare -A ours
  theirs=() curl_parts=() sum_parts=()
  for _ in $(seq "$repeat"); do
    for i in "${!launchers[@]}"; do
      launcher_download "$i" "$sha" "$download_bytes"
      ours[$i]+=" $dl_seconds"
    done
    rm -f "$work/out/blob"; sync
    start=$EPOCHREALTIME
    curl -sS --fail --cacert "$HM_TRUST" -o "$work/out/blob" "$url"
    mid=$EPOCHREALTIME
    (cd "$work/out" && echo "$sha  blob" | sha256sum --check --quiet)
    theirs+=("$(since "$start")")
    curl_parts+=("$(awk -v a="$start" -v b="$mid" 'BEGIN { printf "%.3f", b - a }')")
    sum_parts+=("$(since "$mid")")
    rm -f "$work/out/blob"
  done
  best_theirs=$(fastest "${theirs[@]}")
  echo
  echo "3. download + verify of one $(mib "$download_bytes") MiB blob, HTTPS on loopback"
  printf '  %-34s%9s%9s\n' "" seconds MiB/s
  row "curl -o + sha256sum --check" "$best_theirs" "$download_bytes" "${theirs[@]}"
  printf '  %-52s(curl %s; sha256sum %s)\n' "" "${curl_parts[*]}" "${sum_parts[*]}"
  launcher_rows Download-Item "$download_bytes" ours reference "$best_theirs" "at most 1.25x"
fi

if wants memory; then
  blob_for "$memory_bytes"
  small_sha=$sha
  blob_for "$download_bytes"
  large_sha=$sha
  for _ in $(seq "$repeat"); do
    for i in "${!launchers[@]}"; do
      # Without tiered compilation: a long download otherwise recompiled hot
      # code half-way (10 to 20 MiB more for 512 MiB than for 16 MiB, and
      # more under load), which is no growth of the script's own.
      DOTNET_TieredCompilation=0 launcher_download "$i" "$small_sha" "$memory_bytes" "$small_sha" "$memory_bytes"
      small_rises[$i]+=" $dl_rise_kib"
      DOTNET_TieredCompilation=0 launcher_download "$i" "$large_sha" "$download_bytes" "$small_sha" "$memory_bytes"
      large_rises[$i]+=" $dl_rise_kib"
    done
  done
  echo
  echo "3b. rise of the PowerShell host's resident set while Download-Item runs"
  echo "   (peak during the call over the resident set just before it. Each host first"
  echo "   downloads the small blob once and collects its garbage: the start-up set"
  echo "   varied by 20 MiB between hosts, and the first download's compiling and the"
  echo "   collector's first regions by 10 MiB. Tiered compilation is off: its"
  echo "   recompiling during a long download added 10 to 20 MiB. The stand-in forms"
  echo "   layer's journal is emptied every 1000 message pumps, so that what could"
  echo "   grow with the file is the script's own)"
  for i in "${!launchers[@]}"; do
    # shellcheck disable=SC2086
    small=$(highest ${small_rises[$i]}) large=$(highest ${large_rises[$i]})
    mem_row "${labels[$i]}, $(mib "$memory_bytes") MiB blob" "$small" "${small_rises[$i]# }"
    mem_row "${labels[$i]}, $(mib "$download_bytes") MiB blob" "$large" "${large_rises[$i]# }"
    printf '  %-34s%9.1f MiB   (goal: within 16 MiB)\n' "${labels[$i]}, difference" \
      "$(awk -v a="$large" -v b="$small" 'BEGIN { print (a - b) / 1024 }')"
  done
fi

if wants check; then
  # Both sides read from a warm page cache: every file is read once first.
  (cd "$work/game" && find . -type f -print0 | xargs -0 cat >/dev/null)
  theirs=() sums=()
  declare -A checks
  mapfile -t tree_paths < <(awk '{ print $2 }' "$work/game.sums")
  for _ in $(seq "$repeat"); do
    start=$EPOCHREALTIME
    (cd "$work/game" && openssl dgst -sha256 "${tree_paths[@]}" >/dev/null)
    theirs+=("$(since "$start")")
    start=$EPOCHREALTIME
    (cd "$work/game" && sha256sum --check --quiet "$work/game.sums")
    sums+=("$(since "$start")")
  done
  for i in "${!launchers[@]}"; do
    measure_launcher "$i" -Mode Check -GameDir "$work/game" -Repeat "$repeat"
    checks[$i]=$(result check_seconds | tr '\n' ' ')
  done
  best_theirs=$(fastest "${theirs[@]}")
  echo
  echo "4. CHECK over $tree_files files, $(mib "$tree_bytes") MiB, every file up to date (warm page cache)"
  printf '  %-34s%9s%9s\n' "" seconds MiB/s
  row "openssl dgst -sha256 (one process)" "$best_theirs" "$tree_bytes" "${theirs[@]}"
  row "sha256sum --check" "$(fastest "${sums[@]}")" "$tree_bytes" "${sums[@]}"
  launcher_rows "CHECK / REPAIR" "$tree_bytes" checks openssl "$best_theirs" "at most 0.7x"
  echo "  (CHECK's time is the whole action: settings, manifest request and parse, every file;"
  echo "   its runs are clicks in one window, the first one in a fresh PowerShell)"
fi

hm_stop_nginx
fi

if wants line; then
  line_section 5 line-small "APPLY UPDATES of $line_small small files (512 B to 128 KiB)"
  line_section 6 line-large "APPLY UPDATES of $line_large large files (256 KiB to 4 MiB)"
fi

# A first install of a set through each install line: the line's limit, curl
# with 8 in flight, the launcher's CHECK and INSTALL in a fresh PowerShell.
install_section() {  # number set title
  local number=$1 set=$2 title=$3 spec rate rtt limit i best
  apply_list=$work/$set-install.list
  apply_bytes=$(cat "$work/$set-install.bytes")
  hm_start_nginx "$work/$set-install"
  echo
  echo "$number. $title, $(mib "$apply_bytes") MiB, a first install through a line"
  printf '  %-34s%9s%9s   %s\n' "" seconds MiB/s "of the line"
  for spec in $install_lines; do
    rate=${spec%/*} rtt=${spec#*/}
    hm_start_relay "$HM_NGINX_PORT" "$(awk -v r="$rtt" 'BEGIN { print r / 2 }')" "$rate"
    limit=$(awk -v b="$apply_bytes" -v r="$rate" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) }')
    local curls=() start
    declare -A firsts=() untiered=() applies=()
    for _ in $(seq "$line_repeat"); do
      start=$EPOCHREALTIME
      curl_apply "$HM_RELAY_URL" "$work/curl-game" --parallel --parallel-max 8 --no-progress-meter
      curls+=("$(since "$start")")
      for i in "${!launchers[@]}"; do
        fresh_game "$work/apply-game"
        DOTNET_TieredCompilation=0 base_url=$HM_RELAY_URL measure_launcher "$i" -Mode Apply -GameDir "$work/apply-game" -Repeat 1
        applies[$i]+=" $(result apply_seconds)"
        rm -rf "$work/install-game"
        base_url=$HM_RELAY_URL measure_launcher "$i" -Mode Install -GameDir "$work/install-game/Vesk48"
        firsts[$i]+=" $(result install_seconds)"
        rm -rf "$work/install-game"
        DOTNET_TieredCompilation=0 base_url=$HM_RELAY_URL measure_launcher "$i" -Mode Install -GameDir "$work/install-game/Vesk48"
        untiered[$i]+=" $(result install_seconds)"
      done
    done
    echo "  $rate Mbit/s, $rtt ms round trip:"
    row "the line's limit (payload / rate)" "$limit" "$apply_bytes" "-"
    best=$(fastest "${curls[@]}")
    row "curl --parallel-max 8 + sha256sum" "$best" "$apply_bytes" "${curls[@]}"
    echo "  curl: $(pct "$limit" "$best") of the line"
    for i in "${!launchers[@]}"; do
      # shellcheck disable=SC2086 # the runs are a blank-separated list
      best=$(fastest ${firsts[$i]})
      # shellcheck disable=SC2086
      row "${labels[$i]} first INSTALL" "$best" "$apply_bytes" ${firsts[$i]}
      echo "  ${labels[$i]}: $(pct "$limit" "$best") of the line   (goal: $(line_goal "$set" "$spec"))"
      # shellcheck disable=SC2086
      best=$(fastest ${untiered[$i]})
      # shellcheck disable=SC2086
      row "${labels[$i]} first INSTALL, no tiering" "$best" "$apply_bytes" ${untiered[$i]}
      echo "  ${labels[$i]}, no tiering: $(pct "$limit" "$best") of the line   (goal: $(line_goal "$set" "$spec"))"
      # shellcheck disable=SC2086
      best=$(fastest ${applies[$i]})
      # shellcheck disable=SC2086
      row "${labels[$i]} APPLY, same files, no tiering" "$best" "$apply_bytes" ${applies[$i]}
      echo "  ${labels[$i]} APPLY, no tiering: $(pct "$limit" "$best") of the line"
    done
    hm_stop_relay
  done
  hm_stop_nginx
}

if wants install; then
  install_section 7 line-small "INSTALL of $line_small small files (512 B to 128 KiB) and the client"
  install_section 7b line-large "INSTALL of $line_large large files (256 KiB to 4 MiB) and the client"
fi
if wants empty-check; then
  # The reference: CHECK of the tree's own manifest with every file present (each one hashed).
  hm_start_nginx "$work/site"
  declare -A full_checks
  for i in "${!launchers[@]}"; do
    measure_launcher "$i" -Mode Check -GameDir "$work/game" -Repeat "$repeat"
    full_checks[$i]=$(result check_seconds | tr '\n' ' ')
  done
  hm_stop_nginx
  python3 "$here/bench/launcher/make-data.py" install "$work/site-install" "$work/site" "$work/site-install.list" >/dev/null
  hm_start_nginx "$work/site-install"
  echo
  echo "8. CHECK / REPAIR of a folder that does not exist, for a manifest of $(wc -l <"$work/site-install.list") entries, HTTPS on loopback"
  for i in "${!launchers[@]}"; do
    # shellcheck disable=SC2086
    printf '  %-34s%9.3f s   (runs: %s)\n' "${labels[$i]} CHECK, every file present" "$(fastest ${full_checks[$i]})" "${full_checks[$i]% }"
    checks=() hashes=()
    for _ in $(seq "$repeat"); do
      rm -rf "$work/install-game"
      measure_launcher "$i" -Mode Install -CheckOnly -GameDir "$work/install-game/Vesk48"
      checks+=("$(result check_seconds)") hashes+=("$(result check_hashes)")
    done
    printf '  %-34s%9.3f s   (runs: %s)\n' "${labels[$i]} CHECK / REPAIR" "$(fastest "${checks[@]}")" "${checks[*]}"
    echo "  ${labels[$i]} files hashed: $(highest "${hashes[@]}")   (goal: none; planned: $(result install_files))"
  done
  hm_stop_nginx
fi

echo
echo "  load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

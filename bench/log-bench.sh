#!/usr/bin/env bash
# What the launcher log costs CHECK / REPAIR: the launcher against a copy of
# itself whose Write-Log does nothing, on the same up-to-date game folder
# (10,000 files by default) served by nginx with deploy/nginx.conf. The two
# alternate, each round in a fresh PowerShell with a fresh APPDATA; every
# round clicks CHECK several times. Prints the fastest and the median CHECK
# of each and their ratios (goal: logging at most 1.02x). Asserts nothing.
#
#   BENCH_TREE_FILES   files in the game folder (10000)
#   BENCH_TREE_BYTES   their total size (209715200: small files, so that what
#                      a CHECK does per file, not hashing, dominates)
#   BENCH_ROUNDS       rounds per script (5)
#   BENCH_REPEAT       CHECKs per round (4; the first of each is left out)
#   BENCH_TMPDIR       where the data goes (default: $TMPDIR or /tmp)
#   PWSH               PowerShell 7 (default: ~/.dotnet/tools/pwsh)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
files=${BENCH_TREE_FILES:-10000}
bytes=${BENCH_TREE_BYTES:-209715200}
rounds=${BENCH_ROUNDS:-5}
repeat=${BENCH_REPEAT:-4}
pwsh=${PWSH:-$HOME/.dotnet/tools/pwsh}
for tool in "$pwsh" python3 nginx; do
  command -v "$tool" >/dev/null || { echo "log-bench: $tool is required (scripts/setup-test installs it)" >&2; exit 2; }
done

# shellcheck source=../tests/servers/servers.sh
. "$here/tests/servers/servers.sh"
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/hm-log-bench.XXXXXX")
cleanup() { hm_stop_all; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/tmp" "$work/site/launcher/files"
export TMPDIR=$work/tmp  # the runs' APPDATA folders land here too

[ -f "$here/build/launcher/HollowmereLauncher.ps1" ] || { echo "$(basename "$0"): no launcher script in build/launcher; run scripts/build first" >&2; exit 2; }
with_log=$here/build/launcher/HollowmereLauncher.ps1
without_log=$work/without-log/HollowmereLauncher.ps1
"$pwsh" -NoProfile -NonInteractive -Command "
  \$ErrorActionPreference = 'Stop'
  Import-Module '$here/tests/launcher/bench/LauncherBench.psm1'
  [void](New-LauncherCopy -Destination '$without_log' -Edit {
    param(\$text)
    \$text -replace '(?s)\nfunction Write-Log\(\[string\]\\\$text\) \{\n.*?\n\}\n', \"\`nfunction Write-Log([string]\`\$text) { }\`n\"
  })"

python3 "$here/bench/launcher/make-data.py" tree "$work/game" "$work/site" "$bytes" "$files" "$work/game.sums"
sync
hm_start_nginx "$work/site"
(cd "$work/game" && find . -type f -print0 | xargs -0 cat >/dev/null)  # warm page cache

checks() {  # script: prints the CHECK seconds of one round; notes the log's size in $work/log_bytes
  SSL_CERT_FILE=$HM_TRUST "$pwsh" -NoProfile -NonInteractive -File "$here/bench/launcher/Measure-Launcher.ps1" \
    -Mode Check -BaseUri "$HM_NGINX_URL" -Launcher "$1" -GameDir "$work/game" -Repeat "$repeat" >"$work/result"
  sed -n 's/^log_bytes=//p' "$work/result" >"$work/log_bytes"
  sed -n 's/^log_lines=//p' "$work/result" >"$work/log_lines"
  # The first CHECK of a fresh PowerShell also compiles the script's code.
  sed -n 's/^check_seconds=//p' "$work/result" | tail -n +2
}
fastest() { tr ' ' '\n' | grep . | sort -g | head -n 1; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3fx", a / b }'; }

logged='' unlogged=''
for _ in $(seq "$rounds"); do
  logged+=" $(checks "$with_log" | tr '\n' ' ')"
  # A broken log would show as a win: the logging runs must have written theirs.
  [ "$(cat "$work/log_bytes")" -gt 0 ] || { echo "log-bench: the launcher wrote no log" >&2; exit 1; }
  cp "$work/log_lines" "$work/logged_lines"
  unlogged+=" $(checks "$without_log" | tr '\n' ' ')"
  [ "$(cat "$work/log_bytes")" = 0 ] || { echo "log-bench: the copy without logging wrote a log" >&2; exit 1; }
done

# The same from the other side, which the machine's noise hardly touches:
# what one line costs, times the lines a CHECK writes.
lines_per_check=$(awk -v l="$(cat "$work/logged_lines")" -v r="$repeat" 'BEGIN { printf "%.1f", (l - 1) / r }')
write_ms=$("$pwsh" -NoProfile -NonInteractive -Command "
  \$ErrorActionPreference = 'Stop'
  Import-Module '$here/tests/launcher/bench/LauncherBench.psm1'
  \$run = Invoke-Launcher -Path '$with_log' -Scenario {
    \$clock = [Diagnostics.Stopwatch]::StartNew()
    for (\$i = 0; \$i -lt 2000; \$i++) { Write-Log \"download data/maps/file\$i.pak: 1234567 bytes in 0.012 s\" }
    \$clock.Elapsed.TotalMilliseconds / 2000
  }
  \$run.Output[0].ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)")

echo "launcher log benchmark: CHECK / REPAIR over $files files, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB, all up to date"
echo "  $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds each, alternating, of $repeat CHECKs"
echo "  in a fresh PowerShell (the first CHECK of a round, which compiles the script, left out)"
printf '  %-22s%10s%10s   %s\n' "" fastest median "runs (seconds)"
printf '  %-22s%10.3f%10.3f  %s\n' "with the log" "$(fastest <<<"$logged")" "$(median <<<"$logged")" "$logged"
printf '  %-22s%10.3f%10.3f  %s\n' "Write-Log doing nothing" "$(fastest <<<"$unlogged")" "$(median <<<"$unlogged")" "$unlogged"
echo "  with / without: fastest $(ratio "$(fastest <<<"$logged")" "$(fastest <<<"$unlogged")"), median $(ratio "$(median <<<"$logged")" "$(median <<<"$unlogged")")   (goal: at most 1.02x)"
echo "  one log line costs $write_ms ms (2000 lines in a row); a CHECK writes $lines_per_check lines:"
echo "  $(awk -v w="$write_ms" -v n="$lines_per_check" -v c="$(fastest <<<"$unlogged")" 'BEGIN { printf "%.3f ms, %.4f%% of the fastest CHECK without the log", w * n, 100 * w * n / (c * 1000) }')"

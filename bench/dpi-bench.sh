#!/usr/bin/env bash
# What declaring DPI awareness costs the launcher's start-up, each way, in a
# fresh PowerShell per round: Reflection.Emit (the launcher's way) against
# Add-Type -MemberDefinition (which compiles C#: Roslyn in PowerShell 7, a
# csc.exe process in Windows PowerShell 5.1). Prints the median and fastest of
# each and their ratio. Asserts nothing.
#
#   BENCH_ROUNDS   rounds per way (7)
#   PWSH           PowerShell 7 (default: ~/.dotnet/tools/pwsh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${BENCH_ROUNDS:-7}
pwsh=${PWSH:-$HOME/.dotnet/tools/pwsh}
[ -f "$here/build/launcher/HollowmereLauncher.ps1" ] || { echo "$(basename "$0"): no launcher script in build/launcher; run scripts/build first" >&2; exit 2; }
launcher=$here/build/launcher/HollowmereLauncher.ps1

measure() {  # WAY: one millisecond figure per round, the ways taking turns with the caller
  "$pwsh" -NoProfile -NonInteractive -File "$here/bench/launcher/Measure-DpiDeclaration.ps1" -Way "$1" -Launcher "$launcher" |
    sed -n 's/^ms=//p'
}
emit=() add=()
for ((i = 0; i < rounds; i++)); do
  emit+=("$(measure Emit)")
  add+=("$(measure AddType)")
done
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f %.1f", v[int((NR + 1) / 2)], v[1] }'; }
read -r emit_median emit_fastest <<<"$(stats "${emit[@]}")"
read -r add_median add_fastest <<<"$(stats "${add[@]}")"
echo "DPI declaration at start-up, $rounds fresh PowerShell $("$pwsh" -NoProfile -Command '$PSVersionTable.PSVersion.ToString()') processes each:"
printf '  %-36s median %8.1f ms   fastest %8.1f ms\n' "Reflection.Emit (the launcher)" "$emit_median" "$emit_fastest"
printf '  %-36s median %8.1f ms   fastest %8.1f ms\n' "Add-Type -MemberDefinition" "$add_median" "$add_fastest"
awk -v a="$add_median" -v e="$emit_median" -v af="$add_fastest" -v ef="$emit_fastest" \
  'BEGIN { printf "  Add-Type / Emit: %.1fx (median), %.1fx (fastest)\n", a / e, af / ef }'

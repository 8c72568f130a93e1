#!/usr/bin/env bash
# Black-box tests of HollowmereLauncher.exe under Wine.
#
#   tests/wine/run.sh [CASE...]
#
# CASE names a case function below (e.g. case_update_swap) to run only those.
# Builds the exe (windows preset) and the bench programs in this folder, makes
# a fresh Wine prefix in a temporary directory, puts the fake script host where
# the exe looks for powershell.exe, and runs every case. Prints one PASS/FAIL
# line per case; exits non-zero on any failure or when Wine could not start.
#
# Results are read from files the programs leave, never from Wine's exit code
# (it keeps only 8 bits). Run as root, the cases run as the unprivileged user
# "nobody": Wine honours read-only files only for a user that cannot override
# Unix permissions.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# ---------------------------------------------------------------------------
# Phase 1 (the caller): build, stage the programs, start phase 2.
if [ "${1:-}" != "--bench" ]; then
  set -e
  cd "$root"
  [ -f build/windows/build.ninja ] || cmake --preset windows >/dev/null
  cmake --build --preset windows >/dev/null
  cmake -S tests/wine -B build/wine-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build build/wine-bench >/dev/null
  # A second exe of other bytes for the self-update cases: the same source
  # stamped with another launcher version, so the script a host reads tells
  # which of the two exes ran it.
  cmake --preset windows -B build/wine-v2 -DHOLLOWMERE_LAUNCHER_VERSION=2.0.0-wine >/dev/null
  cmake --build build/wine-v2 >/dev/null
  set +e

  if [ "$(id -u)" = 0 ]; then
    work=$(mktemp -d /tmp/hollowmere-wine.XXXXXX)
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/hollowmere-wine.XXXXXX")
  fi
  mkdir -p "$work/bin" "$work/home"
  # Copies, so that the unprivileged user can read them whatever the umask.
  cp build/windows/bootstrap/HollowmereLauncher.exe build/wine-bench/fakehost.exe build/wine-bench/starter.exe \
     build/wine-bench/probe.exe build/wine-bench/argvcheck.exe build/wine-bench/holder.exe "$work/bin/" &&
    cp build/windows/bootstrap/HollowmereLauncher.ps1 "$work/bin/stamped.ps1" &&
    cp build/wine-v2/bootstrap/HollowmereLauncher.exe "$work/bin/HollowmereLauncher-v2.exe" &&
    cp build/wine-v2/bootstrap/HollowmereLauncher.ps1 "$work/bin/stamped-v2.ps1" &&
    cp build/launcher/HollowmereLauncher.ps1 "$work/bin/source.ps1" &&
    cp tests/wine/run.sh "$work/bin/run.sh" && cp tests/wintest/cases.sh "$work/bin/cases.sh" || exit 1

  as_user=()
  if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$work"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  timeout 600 "${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 \
    bash "$work/bin/run.sh" --bench "$work" "$@"
  status=$?
  if [ "$status" = 0 ]; then
    rm -rf "$work"
  else
    rm -rf "$work/prefix"
    echo "wine bench: exit $status; files and wine.log kept in $work"
  fi
  exit "$status"
fi

# ---------------------------------------------------------------------------
# Phase 2: the cases, in a fresh prefix under the work directory.
work=$2
bin=$work/bin
files=$work/files   # temporary directories and the exe's working directory
out=$work/out       # what the starter keeps of each run
rec=$work/rec       # what the fake host records
log=$work/wine.log
mkdir -p "$files/temp" "$files/cwd" "$out" "$rec"

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
unset DISPLAY WAYLAND_DISPLAY

# wineserver and its helpers inherit the stderr of the first wine call: all
# wine output goes to the log, and the server is stopped on every way out.
trap 'timeout 30 "$wineserver" -k >/dev/null 2>&1; timeout 30 "$wineserver" -w >/dev/null 2>&1' EXIT
trap 'exit 143' TERM INT HUP

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
w() { timeout 90 "$wine" "$@" >>"$log" 2>&1 </dev/null; }
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# shellcheck source=../wintest/cases.sh
. "$bin/cases.sh"
keep_failure() {  # keep_failure DIR: the temporary folder and what the fake host and the starter recorded
  cp -a "$temp_unix" "$rec" "$out" "$1/" 2>/dev/null
}

field() { sed -n "s/^$2=//p" "$1" | head -n 1; }
is() { [ "$1" = "$2" ]; }
empty_dir() { [ -z "$(ls -A "$1")" ]; }
only_report_in() { [ "$(ls -A "$1")" = "HollowmereLauncher-error.txt" ]; }

host_dir=$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0
host_win='C:\windows\System32\WindowsPowerShell\v1.0\powershell.exe'

set_temp() {  # the user's temporary directory, as Wine takes it from the registry
  temp_unix=$1
  temp_win=$(winpath "$1")
  w reg add 'HKCU\Environment' /v TEMP /t REG_SZ /d "$temp_win" /f &&
    w reg add 'HKCU\Environment' /v TMP /t REG_SZ /d "$temp_win" /f
}

new_case() {  # clears what the previous case left and the fake host's orders
  chmod -R u+w "$temp_unix"
  rm -rf "${rec:?}"/* "${out:?}"/* "${temp_unix:?}"/*
  unset HM_FAKE_OUT HM_FAKE_CHILD HM_FAKE_LINGER HM_FAKE_EXIT HM_FAKE_EXITS HM_FAKE_STAGE HM_FAKE_TAG
  export HM_FAKE_RECORD
  HM_FAKE_RECORD=$(winpath "$rec")
}

# run_exe COUNT [starter options...] -- [exe arguments...]
run_exe() {
  local count=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  w "$bin/starter.exe" "${options[@]}" "$(winpath "$out")" "$count" "$(winpath "$bin/HollowmereLauncher.exe")" "$@"
  local i
  for ((i = 0; i < count; i++)); do
    check "exe $i ended with exit code 0 (got '$(cat "$out/exit-$i.txt" 2>/dev/null)')" is "$(cat "$out/exit-$i.txt" 2>/dev/null)" 0
    check "exe $i printed nothing" test -f "$out/stdio-$i.bin" -a ! -s "$out/stdio-$i.bin"
  done
}

records() { ls "$rec"/host-*.txt 2>/dev/null; }

# The host's record of one run: how it was started and what it was given.
check_host_record() {  # RECORD
  local r=$1 pid script number
  pid=$(field "$r" pid)
  script=$(field "$r" argv5)
  check "argc is 6 (got $(field "$r" argc))" is "$(field "$r" argc)" 6
  check "argv0 is the host path (got $(field "$r" argv0))" is "$(field "$r" argv0)" "$host_win"
  check "argv1..4 are -NoProfile -ExecutionPolicy Bypass -File" \
    is "$(field "$r" argv1) $(field "$r" argv2) $(field "$r" argv3) $(field "$r" argv4)" "-NoProfile -ExecutionPolicy Bypass -File"
  check "the script lies in a private directory of the temporary directory (got $script)" \
    eval '[[ $script == "$temp_win\\hollowmere-launcher-"*"\\HollowmereLauncher.ps1" ]]'
  number=${script#"$temp_win\\hollowmere-launcher-"}
  number=${number%"\\HollowmereLauncher.ps1"}
  check "the directory number is an unsigned 32-bit decimal without leading zeros (got $number)" \
    eval '[[ $number =~ ^(0|[1-9][0-9]{0,9})$ ]] && (( number <= 4294967295 ))'
  check "standard handles and SW_HIDE are set in the start-up information" \
    is "$(field "$r" usestdhandles)$(field "$r" useshowwindow)/$(field "$r" showwindow)" "11/0"
  check "standard input is the null device (type $(field "$r" stdin_type), read $(field "$r" stdin_read))" \
    is "$(field "$r" stdin_type)/$(field "$r" stdin_read)" "2/0"
  check "standard output and error are one pipe" is "$(field "$r" stdout_type)/$(field "$r" stdout_is_stderr)" "3/1"
  check "the host read the script" is "$(field "$r" script_read)" 1
  check "the written script is the stamped launcher script, byte for byte" cmp -s "$rec/script-$pid.bin" "$bin/stamped.ps1"
}

# ---------------------------------------------------------------------------
case_exe_file() {
  local exe=$bin/HollowmereLauncher.exe dump dlls dll
  dump=$(x86_64-w64-mingw32-objdump -p "$exe")
  check "PE32+" grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$dump"
  check "GUI subsystem" grep -Eq '^Subsystem[[:space:]]+00000002[[:space:]]+\(Windows GUI\)' <<<"$dump"
  dlls=$(sed -n 's/^\tDLL Name: //p' <<<"$dump")
  check "imports some DLL" test -n "$dlls"
  for dll in $dlls; do
    check "imports only Windows system DLLs (found $dll)" \
      grep -qix -e kernel32.dll -e msvcrt.dll -e bcrypt.dll -e advapi32.dll -e ntdll.dll <<<"$dll"
  done
  check "manifest asks for asInvoker" grep -q 'level="asInvoker"' < <(x86_64-w64-mingw32-strings "$exe")
  for id in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
            1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    check "manifest names supported OS $id" grep -q "{$id}" < <(x86_64-w64-mingw32-strings "$exe")
  done
  local strings16
  strings16=$(x86_64-w64-mingw32-strings -el "$exe")
  check "version resource: ProductName" is "$(grep -x -A1 ProductName <<<"$strings16" | tail -n 1)" "Hollowmere Launcher"
  check "version resource: ProductVersion 0.1.0" is "$(grep -x -A1 ProductVersion <<<"$strings16" | tail -n 1)" "0.1.0"
  # The embedded copy differs from the checked-in script only in the stamped values.
  check "stamped script = build/launcher/HollowmereLauncher.ps1 apart from the two stamped lines" \
    cmp -s <(grep -av -e '^\$script:PublicHost = ' -e '^\$script:LanServer = ' "$bin/stamped.ps1") \
           <(grep -av -e '^\$script:PublicHost = ' -e '^\$script:LanServer = ' "$bin/source.ps1")
  check "stamped script starts with a UTF-8 byte-order mark" is "$(head -c 3 "$bin/stamped.ps1" | od -An -tx1 | tr -d ' ')" efbbbf
  finish "exe: PE32+, GUI subsystem, system DLLs only, manifest and version resource"
}

case_success() {
  new_case
  export HM_FAKE_OUT="o:$(hex 'printed, but')" HM_FAKE_EXIT=0 HM_FAKE_TAG=environment-passed
  run_exe 1 --cwd "$(winpath "$files/cwd")" --
  local r
  r=$(records)
  check "the fake host ran exactly once" is "$(wc -w <<<"$r")" 1
  if [ -n "$r" ]; then
    check_host_record "$r"
    check "the command line is exactly the host path, the four options and the script path" \
      is "$(field "$r" cmdline)" "$host_win -NoProfile -ExecutionPolicy Bypass -File $(field "$r" argv5)"
    check "environment passed on" is "$(field "$r" tag)" environment-passed
    check "working directory passed on (got $(field "$r" cwd))" is "$(field "$r" cwd)" "$(winpath "$files/cwd")"
  fi
  check "no report, and the private directory is gone" empty_dir "$temp_unix"
  finish "success: exact command line and start-up, script byte for byte, no report, directory removed"
}

case_arguments() {
  new_case
  printf 'report of an earlier run' >"$temp_unix/HollowmereLauncher-error.txt"
  export HM_FAKE_EXIT=0
  run_exe 1 -- -NoProfile "x y" '/?' --help ''
  local r
  r=$(records)
  check "the fake host ran exactly once" is "$(wc -w <<<"$r")" 1
  [ -n "$r" ] && check_host_record "$r"
  check "an earlier report is left alone by a successful run" \
    is "$(cat "$temp_unix/HollowmereLauncher-error.txt")" "report of an earlier run"
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "arguments given to the exe change nothing; a success leaves an old report alone"
}

case_blank_temp() {
  new_case
  mkdir -p "$files/temp dir"
  set_temp "$files/temp dir"
  export HM_FAKE_EXIT=0
  run_exe 1 --
  local r
  r=$(records)
  check "the fake host ran exactly once" is "$(wc -w <<<"$r")" 1
  if [ -n "$r" ]; then
    check_host_record "$r"
    check "the script path is quoted on the command line" \
      is "$(field "$r" cmdline)" "$host_win -NoProfile -ExecutionPolicy Bypass -File \"$(field "$r" argv5)\""
  fi
  check "no report, and the private directory is gone" empty_dir "$temp_unix"
  set_temp "$files/temp"
  finish "temporary directory with a blank: the script path arrives as one argument"
}

case_output() {
  new_case
  # Longer than the new report, to show that the old one is truncated.
  head -c 4096 /dev/zero | tr '\0' 'z' >"$temp_unix/HollowmereLauncher-error.txt"
  export HM_FAKE_EXIT=3
  export HM_FAKE_OUT="o:$(hex $'out 1\n');e:$(hex $'err 1\n');o:fffec3280a;e:$(hex 'err 2');e:00;o:$(hex $'\r\nend')"
  run_exe 1 --
  printf 'exit status 3: out 1\nerr 1\n\xff\xfe\xc3\x28\nerr 2\x00\r\nend' >"$work/expected"
  check "report = \"exit status 3: \" + output and error in order, bytes unchanged" \
    cmp -s "$temp_unix/HollowmereLauncher-error.txt" "$work/expected"
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "output and error interleaved in order, invalid UTF-8 kept byte for byte"
}

case_large_output() {
  new_case
  # Exactly the limit: kept whole, with no line about left-out bytes.
  export HM_FAKE_EXIT=1 HM_FAKE_OUT="O:65536:$(hex $'0123456789abcde\n')"
  run_exe 1 --
  { printf 'exit status 1: '; yes 0123456789abcde | head -n 65536; } >"$work/expected"
  check "report holds all 1 MiB of output (got $(stat -c %s "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null) bytes)" \
    cmp -s "$temp_unix/HollowmereLauncher-error.txt" "$work/expected"
  finish "1 MiB of output is read while the host runs and kept whole"
}

# What the exe may use while it reads any amount of output: the kept MiB, the
# report made from it, and the runtime's own.
memory_bound=$((24 << 20))

case_huge_output() {
  new_case
  # 100 MiB between a first line and a last one; the report keeps the last MiB.
  local lines=6553600 limit=1048576 total report=$temp_unix/HollowmereLauncher-error.txt
  export HM_FAKE_EXIT=1 HM_FAKE_OUT="o:$(hex $'first\n');O:$lines:$(hex $'0123456789abcde\n');o:$(hex 'the end')"
  run_exe 1 --
  total=$((6 + lines * 16 + 7))
  { printf 'exit status 1: \r\n[%d earlier bytes of output left out]\r\n' $((total - limit))
    { printf 'first\n'; yes 0123456789abcde | head -n "$lines"; printf 'the end'; } | tail -c "$limit"
  } >"$work/expected"
  local size
  size=$(stat -c %s "$report" 2>/dev/null)
  check "report is at most 1 MiB and two header lines (got ${size:-no} bytes)" test "${size:-999999999}" -le $((limit + 100))
  check "first line is the failure text (got '$(head -n 1 "$report" 2>/dev/null | head -c 80)')" \
    is "$(head -n 1 "$report" 2>/dev/null)" $'exit status 1: \r'
  check "report = failure, count of left-out bytes, then the last 1 MiB of output" cmp -s "$report" "$work/expected"
  local memory
  memory=$(field "$out/memory-0.txt" peak_private_bytes)
  check "the exe's private memory stayed below $((memory_bound >> 20)) MiB while it ran (most seen: ${memory:-none} bytes)" \
    test "${memory:-0}" -gt 0 -a "${memory:-0}" -lt "$memory_bound"
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "100 MiB of output: the report keeps the last 1 MiB and says how much was left out"
}

case_exit_codes() {
  local code expected
  for code in 1:1 65535:65535 65536:0x10000 0xC0000005:0xc0000005; do
    expected=${code#*:}
    code=${code%%:*}
    new_case
    export HM_FAKE_EXIT=$code HM_FAKE_OUT="o:$(hex 'tail')"
    run_exe 1 --
    check "report is 'exit status $expected: tail' (got '$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null)')" \
      is "$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null)" "exit status $expected: tail"
    check "the private directory is gone" only_report_in "$temp_unix"
      finish "host exit code $code: report \"exit status $expected: \""
  done
}

case_late_output() {
  new_case
  # The host exits at once; a process it started keeps the output pipe and
  # writes after a pause.
  export HM_FAKE_EXIT=4 HM_FAKE_OUT="o:$(hex $'host\n')" HM_FAKE_CHILD="s:1500;o:$(hex $'late\n')"
  run_exe 1 --
  check "report has the output written after the host exited" \
    is "$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null)" $'exit status 4: host\nlate'
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "waits for the end of the output, not only for the host's exit"
}

case_missing_host() {
  new_case
  mv "$host_dir/powershell.exe" "$host_dir/powershell.exe.away"
  export HM_FAKE_EXIT=0
  run_exe 1 --
  mv "$host_dir/powershell.exe.away" "$host_dir/powershell.exe"
  local report message
  report=$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null; printf x)
  report=${report%x}
  message=${report#"fork/exec $host_win: "}
  check "report starts with 'fork/exec <host path>: ' (got '$report')" test "$message" != "$report"
  check "then a system message and ': ' for the empty output" eval '[[ $message == ?*": " && $message != ": " ]]'
  check "no host ran" is "$(records)" ""
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "host missing: report \"fork/exec <host path>: <message>: \""
}

case_missing_temp() {
  new_case
  set_temp "$files/no such directory"
  local before after
  before=$(find "$files" -printf '%p %s %T@\n' | sort)
  export HM_FAKE_EXIT=9
  run_exe 1 --cwd "$(winpath "$files/cwd")" --
  after=$(find "$files" -printf '%p %s %T@\n' | sort)
  check "the temporary directory was not created" test ! -e "$files/no such directory"
  check "nothing changed in the test area" is "$after" "$before"
  check "nothing of the exe anywhere in the prefix" \
    is "$(find "$WINEPREFIX/drive_c" \( -name 'hollowmere-launcher-*' -o -name 'HollowmereLauncher*' \) -print -quit)" ""
  check "no host ran" is "$(records)" ""
  set_temp "$files/temp"
  finish "temporary directory missing: nothing written anywhere, exit code 0"
}

case_readonly_report() {
  new_case
  printf 'read-only report' >"$temp_unix/HollowmereLauncher-error.txt"
  chmod 444 "$temp_unix/HollowmereLauncher-error.txt"
  export HM_FAKE_EXIT=6 HM_FAKE_OUT="o:$(hex 'new failure')"
  run_exe 1 --
  check "the report is unchanged" is "$(cat "$temp_unix/HollowmereLauncher-error.txt")" "read-only report"
  check "the report is still read-only" is "$(stat -c %a "$temp_unix/HollowmereLauncher-error.txt")" 444
  check "the host did run (a failure was there to report)" test -n "$(records)"
  check "the private directory is gone" only_report_in "$temp_unix"
  finish "an existing read-only report is silently left as it is"
}

case_two_at_once() {
  new_case
  export HM_FAKE_EXIT=0 HM_FAKE_LINGER=1500
  run_exe 2 --
  local r first second
  r=$(records)
  check "two hosts ran" is "$(wc -w <<<"$r")" 2
  if [ "$(wc -w <<<"$r")" = 2 ]; then
    first=$(head -n 1 <<<"$r")
    second=$(tail -n 1 <<<"$r")
    check_host_record "$first"
    check_host_record "$second"
    check "they used two different directories" test "$(field "$first" argv5)" != "$(field "$second" argv5)"
    local gap=$(($(field "$first" tick) - $(field "$second" tick)))
    check "they ran at the same time (starts ${gap#-} ms apart, each lasting 1500 ms)" test "${gap#-}" -lt 1500
  fi
  check "no report, and both directories are gone" empty_dir "$temp_unix"
  finish "two bootstraps at once use two directories"
}

case_handles() {
  new_case
  w "$bin/probe.exe" parent "$(winpath "$rec/probe.txt")"
  local p=$rec/probe.txt
  check "the probe ran" test -s "$p"
  check "child started through runChild and ended (exit $(field "$p" list_exit))" \
    is "$(field "$p" list_started)/$(field "$p" list_exit)" 1/7
  check "the extra inheritable handle was unusable in the child: $(field "$p" list_output)" \
    eval '[[ $(field "$p" list_output) == "leak-write failed "* ]]'
  check "the file behind it got nothing (size $(field "$p" list_leak_bytes))" is "$(field "$p" list_leak_bytes)" 0
  check "standard input, output and error worked in the child" \
    eval '[[ $(field "$p" list_output) == *"|stdin ok 0|"*"stderr ok|" ]]'
  check "control: a child inheriting everything could write it (size $(field "$p" control_leak_bytes))" \
    is "$(field "$p" control_leak_bytes)" 20
  finish "the host inherits only its three standard handles"
}

case_windows_dir() {
  new_case
  w "$bin/probe.exe" windir "$(winpath "$rec/windir.txt")"
  local p=$rec/windir.txt system
  system=$(field "$p" system)
  check "the system reports an absolute Windows directory (got '$system')" eval '[[ $system =~ ^[A-Za-z]:\\ ]]'
  check "SystemRoot set: taken as it is" is "$(field "$p" custom)" 'Z:\some where\win'
  check "SystemRoot empty: the system's Windows directory" is "$(field "$p" empty)" "$system"
  check "SystemRoot unset: the system's Windows directory" is "$(field "$p" unset)" "$system"
  finish "Windows directory: SystemRoot, else the system's, never a relative path"
}

case_argv_round_trip() {
  new_case
  w "$bin/argvcheck.exe" "$(winpath "$rec/argv.txt")"
  local p=$rec/argv.txt
  check "ran over at least 20000 generated vectors (got '$(field "$p" cases)')" test "$(field "$p" cases)" -ge 20000 2>/dev/null
  check "CommandLineToArgvW gave back every element: $(grep '^failed=' "$p" 2>/dev/null | head -n 3 | tr '\n' ' ')" \
    is "$(field "$p" failures)" 0
  finish "command-line encoding round trip through CommandLineToArgvW"
}

case_long_temp() {
  # TEMP and TMP of exactly 300 characters: too long for GetTempPathW.
  local dir=$files/long-temp component last
  component=$(printf 'x%.0s' {1..100})
  while [ $(($(winpath "$dir" | wc -c) + 102)) -lt 300 ]; do dir=$dir/$component; done
  last=$((300 - $(winpath "$dir" | wc -c) - 1))
  dir=$dir/$(printf 'y%.0s' $(seq "$last"))
  mkdir -p "$dir"
  set_temp "$dir"
  check "the temporary directory is 300 characters long (got ${#temp_win})" is "${#temp_win}" 300

  new_case
  export HM_FAKE_EXIT=0
  run_exe 1 --
  local r
  r=$(records)
  check "the fake host ran exactly once" is "$(wc -w <<<"$r")" 1
  if [ -n "$r" ]; then
    check "the host read the script" is "$(field "$r" script_read)" 1
    check "the written script is the stamped launcher script" cmp -s "$rec/script-$(field "$r" pid).bin" "$bin/stamped.ps1"
    local script
    script=$(field "$r" argv5)
    check "the host got the script's short form, below MAX_PATH (got ${#script} characters: $script)" \
      eval '[[ ${#script} -lt 260 && $script == Z:\\* ]]'
  fi
  check "no report, and the private directory is gone" empty_dir "$temp_unix"

  new_case
  export HM_FAKE_EXIT=5 HM_FAKE_OUT="o:$(hex 'failed')"
  run_exe 1 --
  check "the report lies in the long temporary directory (got '$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null)')" \
    is "$(cat "$temp_unix/HollowmereLauncher-error.txt" 2>/dev/null)" "exit status 5: failed"
  check "the private directory is gone" only_report_in "$temp_unix"
  set_temp "$files/temp"
  finish "temporary directory of 300 characters: the host runs on the short path, the report is written there"
}


# ---------------------------------------------------------------------------
# The exe replacing itself. A is the exe under test, B the same source with
# another stamped launcher version; each case starts with A as the canonical exe in
# a folder of its own and starts it as Explorer would, waiting for every exe
# that start leads to.
exe_a=$bin/HollowmereLauncher.exe
exe_b=$bin/HollowmereLauncher-v2.exe
sha_a=$(sha256sum "$exe_a" | cut -d' ' -f1)
sha_b=$(sha256sum "$exe_b" | cut -d' ' -f1)
app=$files/app
canon=$app/HollowmereLauncher.exe
prev=$app/HollowmereLauncher.previous.exe
staged_b=$app/HollowmereLauncher.$sha_b.exe
report=$files/temp/HollowmereLauncher-error.txt

new_app() {
  new_case
  chmod -R u+w "$app" 2>/dev/null
  rm -rf "$app" && mkdir -p "$app" && cp "$exe_a" "$canon"
}

start_app() {  # start_app EXE [starter options...]
  local exe=$1
  shift
  rm -f "$out/exit-0.txt" "$out/stdio-0.bin"
  w "$bin/starter.exe" --job all "$@" "$(winpath "$out")" 1 "$(winpath "$exe")"
  check "the start ended with exit code 0 (got '$(cat "$out/exit-0.txt" 2>/dev/null)')" is "$(cat "$out/exit-0.txt" 2>/dev/null)" 0
  check "the start printed nothing" test -f "$out/stdio-0.bin" -a ! -s "$out/stdio-0.bin"
}

host_count() { find "$rec" -name 'host-*.txt' | wc -l; }
run_record() { grep -lx "run=$1" "$rec"/host-*.txt 2>/dev/null | head -n 1; }
bytes_of() {  # which exe a file holds: A, B, none or other
  if cmp -s "$1" "$exe_a"; then echo A; elif cmp -s "$1" "$exe_b"; then echo B; elif [ -e "$1" ]; then echo other; else echo none; fi
}
folder() { ls -A "$app" | sed "s/$sha_a/<A>/;s/$sha_b/<B>/" | sort | tr '\n' ' '; }
expect_folder() {  # expect_folder NAME...: the exe folder holds exactly these (<A>, <B> for the hashes)
  local want
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  check "the folder holds $want(got $(folder))" is "$(folder)" "$want"
}
expect_files() {  # expect_files CANONICAL PREVIOUS: the bytes under the two names
  check "the canonical exe holds $1's bytes (got $(bytes_of "$canon"))" is "$(bytes_of "$canon")" "$1"
  check "the previous exe holds $2's bytes (got $(bytes_of "$prev"))" is "$(bytes_of "$prev")" "$2"
}

# check_run N EXE EVENT: the N-th host run was EXE's script, given EVENT
# ("(unset)" for none), the canonical path, and no promotion variable.
check_run() {
  local r pid ran=none
  r=$(run_record "$1")
  if [ -n "$r" ]; then
    pid=$(field "$r" pid)
    ran=other
    cmp -s "$rec/script-$pid.bin" "$bin/stamped.ps1" && ran=A
    cmp -s "$rec/script-$pid.bin" "$bin/stamped-v2.ps1" && ran=B
  fi
  check "host run $1 was $2's script (got $ran)" is "$ran" "$2"
  [ -n "$r" ] || return
  check "host run $1 got the event '$3' (got '$(field "$r" launcher_event)')" is "$(field "$r" launcher_event)" "$3"
  check "host run $1 got the canonical path (got '$(field "$r" launcher_exe)')" \
    is "$(field "$r" launcher_exe)" "$(winpath "$canon")"
  check "host run $1 got no promotion variable (got '$(field "$r" promote)')" is "$(field "$r" promote)" "(unset)"
}

wait_for() {  # wait_for DESCRIPTION SECONDS SHELL-TEST
  local end=$((SECONDS + $2))
  until eval "$3"; do
    if [ $SECONDS -ge $end ]; then
      problems+=("$1 (waited $2 s)")
      return 1
    fi
    sleep 0.2
  done
}

# hold MODE FILE: starts holder.exe in the background (its shell's pid in
# $holder) and waits until it holds FILE; it lets go once $out/release exists.
hold() {
  rm -f "$out/held" "$out/release"
  w "$bin/holder.exe" "$1" "$(winpath "$2")" "$(winpath "$out/release")" "$(winpath "$out/held")" &
  holder=$!
  wait_for "the holder opened $(basename "$2")" 60 '[ -s "$out/held" ]'
  check "the holder holds $(basename "$2") (got '$(cat "$out/held" 2>/dev/null)')" is "$(cat "$out/held" 2>/dev/null)" held
}

case_update_swap() {
  new_app
  cp "$exe_b" "$staged_b"
  export HM_FAKE_EXIT=0
  start_app "$canon"
  check "one host ran" is "$(host_count)" 1
  check_run 0 B "updated $sha_a $sha_b"
  expect_files B A
  expect_folder HollowmereLauncher.exe HollowmereLauncher.previous.exe
  check "no report" test ! -e "$report"
  start_app "$canon"
  check_run 1 B "(unset)"
  expect_files B A
  finish "self-update: A starts the staged B, which takes the canonical name, keeps A as previous and tells its script"
}

case_update_staged_wrong() {
  local row staged event
  for row in damaged many; do
    new_app
    staged=("HollowmereLauncher.<B>.exe")
    if [ "$row" = damaged ]; then
      head -c 100000 "$exe_b" >"$staged_b"   # cut off mid-write
      event="staged-damaged $sha_b"
      staged=()
    else
      cp "$exe_b" "$staged_b"
      cp "$exe_b" "$app/HollowmereLauncher.$sha_a.exe"
      staged+=("HollowmereLauncher.<A>.exe")
      event=staged-many
    fi
    export HM_FAKE_EXIT=0
    start_app "$canon"
    check "one host ran" is "$(host_count)" 1
    check_run 0 A "$event"
    expect_files A none
    expect_folder HollowmereLauncher.exe "${staged[@]}"
    finish "self-update, staged file $row: A runs and says so ($event), ${staged[*]:-nothing} left"
  done
}

case_update_second_instance() {
  new_app
  export HM_FAKE_EXIT=0
  mkdir -p "$out/first"
  # The first launcher stays open until the second start is over.
  w "$bin/starter.exe" --job all --set HM_FAKE_UNTIL="$(winpath "$out/close-first")" "$(winpath "$out/first")" 1 \
    "$(winpath "$canon")" &
  local first=$!
  wait_for "the first launcher's host runs" 60 '[ -n "$(run_record 0)" ]'
  cp "$exe_b" "$staged_b"
  local took=$SECONDS
  start_app "$canon"
  took=$((SECONDS - took))
  check "the first launcher was still open" test ! -e "$out/first/exit-0.txt"
  touch "$out/close-first"
  check_run 1 B "promote-failed $sha_b 5"
  check "the rename was given up within the bound (took $took s)" test "$took" -lt 45
  expect_files A A
  expect_folder HollowmereLauncher.exe HollowmereLauncher.previous.exe "HollowmereLauncher.<B>.exe"
  wait "$first"
  start_app "$canon"
  check_run 2 B "updated $sha_a $sha_b"
  expect_files B A
  expect_folder HollowmereLauncher.exe HollowmereLauncher.previous.exe
  finish "self-update while another launcher is open: B runs from its own name, the next start promotes it"
}

case_update_held() {
  # Antivirus scanning a file holds it for a while; holder.exe stands in for it.
  local row mode left code
  for row in "write HollowmereLauncher.<B>.exe" "write-del HollowmereLauncher.<B>.failed"; do
    mode=${row%% *}
    left=${row#* }
    new_app
    cp "$exe_b" "$staged_b"
    export HM_FAKE_EXIT=0
    hold "$mode" "$staged_b"
    start_app "$canon"
    touch "$out/release"
    wait "$holder"
    check_run 0 A "start-failed $sha_b 32"
    expect_files A none
    expect_folder HollowmereLauncher.exe "$left"
    finish "self-update, staged exe held open ($mode): it cannot start, A runs and says so, it is left as $left"
  done

  # Held while B makes its first attempts: B copies the old exe to the
  # previous name right before it renames itself, so the copy appearing
  # means the rename is being tried; the holder lets go a second later.
  new_app
  cp "$exe_b" "$staged_b"
  export HM_FAKE_EXIT=0
  hold read "$canon"
  rm -f "$out/exit-0.txt"
  w "$bin/starter.exe" --job all "$(winpath "$out")" 1 "$(winpath "$canon")" &
  local start=$!
  wait_for "B copied the old exe aside" 60 '[ -e "$prev" ]'
  sleep 1
  check "B was still waiting for the canonical name a second later" is "$(bytes_of "$canon")" A
  touch "$out/release"
  wait "$start"
  wait "$holder"
  check "the start ended with exit code 0" is "$(cat "$out/exit-0.txt" 2>/dev/null)" 0
  check_run 0 B "updated $sha_a $sha_b"
  expect_files B A
  expect_folder HollowmereLauncher.exe HollowmereLauncher.previous.exe
  finish "self-update, canonical exe held open while B renames itself: the rename is retried until it succeeds"
}

case_update_rolled_back() {
  new_app
  cp "$exe_b" "$staged_b"
  export HM_FAKE_EXITS=1,0 HM_FAKE_OUT="o:$(hex 'B failed')"
  start_app "$canon"
  check "two hosts ran" is "$(host_count)" 2
  check_run 0 B "updated $sha_a $sha_b"
  check_run 1 A "rolled-back $sha_b 1"
  check "B's failure is reported (got '$(cat "$report" 2>/dev/null)')" is "$(cat "$report" 2>/dev/null)" "exit status 1: B failed"
  expect_files A none
  expect_folder HollowmereLauncher.exe
  start_app "$canon"
  check_run 2 A "(unset)"
  expect_folder HollowmereLauncher.exe
  finish "self-update, B's script fails on its first run: A is put back and told, nothing is tried again"
}

case_update_failed_from_side_name() {
  new_app
  cp "$exe_b" "$staged_b"
  # A read-only previous copy cannot be replaced, so the promotion stops
  # before the rename and B runs from its own name.
  cp "$exe_a" "$prev" && chmod 444 "$prev"
  export HM_FAKE_EXITS=1,0
  start_app "$canon"
  check_run 0 B "promote-failed $sha_b 5"
  expect_files A A
  expect_folder HollowmereLauncher.exe HollowmereLauncher.previous.exe "HollowmereLauncher.<B>.failed"
  check "B's failure is reported" is "$(cat "$report" 2>/dev/null)" "exit status 1: "
  start_app "$canon"
  check_run 1 A "(unset)"
  finish "self-update, B fails while running from its own name: it becomes .failed and A runs next time"
}

case_update_readonly_folder() {
  new_app
  cp "$exe_b" "$staged_b"
  chmod 555 "$app"
  export HM_FAKE_EXIT=0
  start_app "$canon"
  check_run 0 B "promote-failed $sha_b 5"
  expect_files A none
  expect_folder HollowmereLauncher.exe "HollowmereLauncher.<B>.exe"
  chmod 755 "$app"
  finish "self-update in a folder that cannot be written: B runs from its own name, nothing changes"
}

case_update_restart() {
  new_app
  # A's script stages B and asks for a restart: B runs in the same start.
  export HM_FAKE_EXITS=3010,0 HM_FAKE_STAGE="$(winpath "$exe_b")|$(winpath "$staged_b")"
  start_app "$canon"
  check "two hosts ran" is "$(host_count)" 2
  check_run 0 A "(unset)"
  check_run 1 B "updated $sha_a $sha_b"
  check "no report" test ! -e "$report"
  expect_files B A
  finish "RESTART: the staged exe is started at once and takes over"

  new_app
  export HM_FAKE_EXITS=3010,3010,0
  start_app "$canon"
  check "two hosts ran, not three" is "$(host_count)" 2
  check_run 0 A "(unset)"
  check_run 1 A "(unset)"
  check "the second RESTART is reported (got '$(cat "$report" 2>/dev/null)')" is "$(cat "$report" 2>/dev/null)" "exit status 3010: "
  expect_folder HollowmereLauncher.exe
  finish "RESTART with nothing staged: the script runs once more, a second RESTART is a failure"
}

case_update_self_heal() {
  new_app
  mv "$canon" "$prev"
  export HM_FAKE_EXIT=0
  start_app "$prev"
  check_run 0 A "(unset)"
  expect_files A none
  expect_folder HollowmereLauncher.exe
  finish "canonical exe gone: the previous one started takes its name"
}

# ---------------------------------------------------------------------------
case_exe_file

if ! timeout 180 "$wine" wineboot --init >>"$log" 2>&1 </dev/null || [ ! -d "$host_dir" ]; then
  echo "FAIL  wine: could not make a prefix (see $log)"
  exit 1
fi
cp "$bin/fakehost.exe" "$host_dir/powershell.exe"
echo "wine prefix ready ($((SECONDS - case_start))s)"
case_start=$SECONDS
if ! set_temp "$files/temp"; then
  echo "FAIL  wine: could not set the temporary directory (see $log)"
  exit 1
fi

all_cases=(case_success case_arguments case_blank_temp case_output case_large_output case_huge_output
  case_exit_codes case_late_output case_missing_host case_missing_temp case_long_temp case_readonly_report
  case_two_at_once case_handles case_windows_dir case_argv_round_trip
  case_update_swap case_update_staged_wrong case_update_second_instance case_update_held case_update_rolled_back
  case_update_failed_from_side_name case_update_readonly_folder case_update_restart case_update_self_heal)
chosen=("${@:3}")
[ ${#chosen[@]} -gt 0 ] || chosen=("${all_cases[@]}")
for name in "${chosen[@]}"; do
  "$name"
done

summary "wine bench"

#!/usr/bin/env bash
# The Windows stage: the real HollowmereLauncher.exe, the Windows build of
# PowerShell and real Windows Forms under Wine, on an Xvfb display, against
# the deployment's nginx configuration, driven through the window.
#
#   tests/winstage/run.sh [--screenshot FILE.png] [--dpi N] [SCENARIO...]
#
# Builds the inspector and the stand-in client in this folder and an exe
# stamped for localhost:<port> (the build's own stamping step), reads the
# window's layout from the script that exe carries (layout.ps1), makes a fresh
# Wine prefix in a temporary directory from packages only (Debian's Wine and
# fonts, the win-x64 .NET runtime packs from NuGet, the Windows build that the
# PowerShell tool package carries), trusts the test CA there, and runs every
# scenario. Prints one PASS/FAIL line per scenario; exits non-zero on any
# failure or when Wine, Xvfb or a server cannot start. --screenshot keeps a
# picture of the window after a check (README.md shows it). --dpi N runs the
# stage at that display DPI (96, 100 %, when not given; 144 is 150 %); without
# scenarios, the start-up scenario also runs at 120, 144 and 192 DPI.
#
# Assertions read the window through the inspector (texts, bounds, enabled,
# message boxes) and the files the launcher leaves, never pixels. Run as root,
# the scenarios run as the unprivileged user "nobody": Wine honours read-only
# files only for a user that cannot override Unix permissions.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# The version that scripts/setup-test fetches; the prefix gets exactly this one.
runtime_version=10.0.12
powershell_version=7.6.9

# ---------------------------------------------------------------------------
# Phase 1 (the caller): build, stage the files, start phase 2.
if [ "${1:-}" != "--stage" ]; then
  screenshot=
  dpi=96
  while [ $# -gt 0 ]; do
    case $1 in
      --screenshot) screenshot=$(realpath -m "$2"); shift 2 ;;
      --dpi) dpi=$2; shift 2 ;;
      *) break ;;
    esac
  done
  [[ $dpi =~ ^[1-9][0-9]*$ ]] || { echo "winstage: --dpi takes a whole number (96 is 100 %)"; exit 2; }
  set -e
  cd "$root"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Wine's TLS ignores IP addresses in certificates: the name, not 127.0.0.1.
  # Signed as the release is when the caller signs (scripts/test does).
  cmake --preset windows -B build/winstage-exe -DHOLLOWMERE_PUBLIC_HOST="localhost:$port" \
    -DHOLLOWMERE_LAN_SERVER=192.168.77.10 -DHOLLOWMERE_MIRRORS= -DHOLLOWMERE_SIGN_PKCS12="${HOLLOWMERE_SIGN_PKCS12:-}" \
    -DHOLLOWMERE_SIGN_PASSWORD_FILE="${HOLLOWMERE_SIGN_PASSWORD_FILE:-}" -DHOLLOWMERE_TIMESTAMP_URL= \
    -DHOLLOWMERE_MANIFEST_KEYS= >/dev/null
  cmake --build build/winstage-exe >/dev/null
  # The same exe pinning the test signing key, as an operator's signed release
  # is built, as launcher 1.0.0; and its next version, 2.0.0, which the
  # self-update scenario publishes for 1.0.0 to replace itself with.
  for signed in 1.0.0:winstage-signed-exe 2.0.0:winstage-signed-v2-exe; do
    cmake --preset windows -B "build/${signed#*:}" -DHOLLOWMERE_PUBLIC_HOST="localhost:$port" \
      -DHOLLOWMERE_LAN_SERVER=192.168.77.10 -DHOLLOWMERE_MIRRORS= -DHOLLOWMERE_SIGN_PKCS12="${HOLLOWMERE_SIGN_PKCS12:-}" \
      -DHOLLOWMERE_SIGN_PASSWORD_FILE="${HOLLOWMERE_SIGN_PASSWORD_FILE:-}" -DHOLLOWMERE_TIMESTAMP_URL= \
      -DHOLLOWMERE_MANIFEST_KEYS="$root/tests/signing/primary.pub.pem" -DHOLLOWMERE_LAUNCHER_VERSION="${signed%%:*}" >/dev/null
    cmake --build "build/${signed#*:}" >/dev/null
  done
  cmake -S tests/winstage -B build/winstage-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build build/winstage-bench >/dev/null
  [ -f build/native/build.ninja ] || cmake --preset native >/dev/null
  cmake --build --preset native --target hollowmere-publish >/dev/null

  nuget=$(dotnet nuget locals global-packages --list | sed 's/^global-packages: *//')
  core=$nuget/microsoft.netcore.app.runtime.win-x64/$runtime_version/runtimes/win-x64
  desktop=$nuget/microsoft.windowsdesktop.app.runtime.win-x64/$runtime_version/runtimes/win-x64
  pwsh_win=$HOME/.dotnet/tools/.store/powershell/$powershell_version/powershell/$powershell_version/tools/net10.0/any/win
  for need in "$core/lib/net10.0/Microsoft.NETCore.App.deps.json" "$desktop/lib/net10.0/System.Windows.Forms.dll" \
              "$pwsh_win/pwsh.exe"; do
    [ -f "$need" ] || { echo "winstage: missing $need (run scripts/setup-test)"; exit 1; }
  done

  work=$(mktemp -d /tmp/hollowmere-winstage.XXXXXX)
  mkdir -p "$work/bin" "$work/home" "$work/stage/dotnet/host/fxr/$runtime_version" \
    "$work/stage/dotnet/shared/Microsoft.NETCore.App/$runtime_version" \
    "$work/stage/dotnet/shared/Microsoft.WindowsDesktop.App/$runtime_version" "$work/stage/powershell"
  # The layout of an installed .NET: host resolver, then one folder per framework.
  cp -r "$core/lib/net10.0/." "$core/native/." "$work/stage/dotnet/shared/Microsoft.NETCore.App/$runtime_version/"
  mv "$work/stage/dotnet/shared/Microsoft.NETCore.App/$runtime_version/hostfxr.dll" \
    "$work/stage/dotnet/host/fxr/$runtime_version/"
  cp -r "$desktop/lib/net10.0/." "$desktop/native/." \
    "$work/stage/dotnet/shared/Microsoft.WindowsDesktop.App/$runtime_version/"
  cp -r "$pwsh_win/." "$work/stage/powershell/"
  cp build/winstage-exe/bootstrap/HollowmereLauncher.exe build/winstage-bench/inspector.exe \
    build/winstage-bench/client.exe build/native/publisher/hollowmere-publish "$work/bin/"
  mkdir -p "$work/bin/signed" "$work/bin/signed-v2"
  cp build/winstage-signed-exe/bootstrap/HollowmereLauncher.exe "$work/bin/signed/"
  cp build/winstage-signed-v2-exe/bootstrap/HollowmereLauncher.exe "$work/bin/signed-v2/"
  cp tests/signing/primary.key.pem "$work/bin/"
  cp tests/winstage/run.sh "$work/bin/run.sh"
  # The window's layout, from the script the exe carries: the stage keeps no copy of it.
  PATH="$HOME/.dotnet/tools:$PATH" pwsh -NoProfile -NonInteractive -File tests/winstage/layout.ps1 \
    build/winstage-exe/bootstrap/HollowmereLauncher.ps1 "$work/bin/layout.txt"
  cp tests/wintest/cases.sh "$work/bin/cases.sh"
  # The test servers find the deployment's nginx.conf beside them, as in the repository.
  mkdir -p "$work/tests" "$work/deploy"
  cp -r tests/servers "$work/tests/servers"
  cp deploy/nginx.conf "$work/deploy/nginx.conf"
  set +e

  as_user=()
  if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$work"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  timeout 900 "${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" USER=nobody \
    LC_ALL=C.UTF-8 bash "$work/bin/run.sh" --stage "$work" "$port" "$dpi" "$@"
  status=$?
  if [ -n "$screenshot" ]; then
    if [ -s "$work/window.png" ]; then cp "$work/window.png" "$screenshot" && echo "screenshot: $screenshot"
    else echo "winstage: no screenshot was taken"; status=1; fi
  fi
  if [ "$status" = 0 ]; then
    rm -rf "$work"
  else
    rm -rf "$work/prefix" "$work/stage"
    echo "winstage: exit $status; files and logs kept in $work"
  fi
  exit "$status"
fi

# ---------------------------------------------------------------------------
# Phase 2: the scenarios, in a fresh prefix under the work directory.
work=$2
port=$3
dpi=$4
shift 4
bin=$work/bin
log=$work/wine.log
res=$work/inspector.txt
mkdir -p "$work/srv/launcher"

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# mscoree stays: with it disabled the runtime cannot load IL-only assemblies.
export WINEDLLOVERRIDES='mshtml=;winedbg.exe=d'
export HOLLOWMERE_TEST_CA=$work/ca
unset WAYLAND_DISPLAY

# Limits of this stage, in seconds.
window_wait=60        # exe start to window (about 6 s warm, more on a cold prefix)
action_wait=60        # one CHECK or APPLY against the local server
exit_wait=20          # window gone to exe gone
box_wait=30           # action to its message box

xvfb_pid=
# wineserver and its helpers inherit the stderr of the first wine call: all
# wine output goes to the log, and the server is stopped on every way out, as
# are Xvfb and the test servers.
cleanup() {
  timeout 30 "$wineserver" -k >/dev/null 2>&1
  timeout 30 "$wineserver" -w >/dev/null 2>&1
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
  hm_stop_all
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# shellcheck source=../servers/servers.sh
. "$work/tests/servers/servers.sh"

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
w() { timeout 120 "$wine" "$@" >>"$log" 2>&1 </dev/null; }
field() { sed -n "s/^$2=//p" "$1" | head -n 1; }
is() { [ "$1" = "$2" ]; }
matches() { [[ $1 =~ $2 ]]; }
sha() { sha256sum "$1" | cut -d' ' -f1; }

# shellcheck source=../wintest/cases.sh
. "$bin/cases.sh"
keep_failure() {  # keep_failure DIR: the inspector's findings, the screen, the log and the client's record
  cp "$res" "$1/" 2>/dev/null
  [ -n "${DISPLAY:-}" ] && import -display "$DISPLAY" -window root "$1/screen.png" 2>/dev/null
  cp -r "$appdata/Hollowmere" "$1/appdata" 2>/dev/null
  cp "$game"/*record* "$1/" 2>/dev/null
}

# --- the inspector ----------------------------------------------------------
# insp COMMAND ARGS...: runs it; its findings are then read with val KEY.
insp() {
  rm -f "$res"
  timeout 120 "$wine" "$bin/inspector.exe" "$(winpath "$res")" "$@" >>"$log" 2>&1 </dev/null
  [ "$(field "$res" status)" = 0 ]
}
val() { field "$res" "$1"; }
text_at() { insp text "$1" && val text; }
# expect_text DESCRIPTION X,Y TEXT: waits (for an action to get there) and checks.
expect_text() {
  insp wait-text "$2" "$3" $((action_wait * 1000))
  check "$1: '$3' (got '$(val text)')" is "$(val matched)" 1
}
# expect_box MESSAGE: the warning box with MESSAGE (and where the log is) is
# shown; pressing OK closes it.
expect_box() {
  insp box $((box_wait * 1000))
  check "a message box appeared (for '$1')" is "$(val found)" 1
  check "box caption 'Hollowmere Launcher' (got '$(val caption)')" is "$(val caption)" "Hollowmere Launcher"
  check "box text '$1' and the log's place (got '$(val text)')" is "$(val text)" "$1$box_tail"
  check "box has one button, OK (got '$(val buttons)')" is "$(val buttons)" OK
  insp press OK
  check "OK pressed" is "$(val pressed)" 1
}
enabled_at() {  # the enabled flag of the control of that name
  insp controls
  sed -n 's/^control=//p' "$res" | awk -F'|' -v name="$1" '$2 == name { print $4 }'
}
# label_fits NAME: whether that label shows all of its text in the layout's font for it.
label_fits() {
  local face points weight
  IFS='|' read -r face points weight < <(layout_controls | awk -F'|' -v name="$1" -v OFS='|' '$1 == name { print $5, $6, $7 }')
  insp fits "$1" "$face" "$points" "$weight"
}

# scaled N: N pixels of the 96-DPI layout at the stage's DPI, rounded as the
# script rounds (to the nearest, halves to even).
scaled() { awk -v n="$1" -v d="$dpi" 'BEGIN { printf "%.0f", n * d / 96 }'; }

# The window as the script lays it out (layout.ps1 wrote it): its size and
# title, and each control's name, class, bounds at 96 DPI, enabled state, font
# and start-up text, in creation order.
layout=$bin/layout.txt
layout_controls() { sed -n 's/^control|//p' "$layout"; }
# The controls that the scenarios work, by their names in the window: the
# inspector asks Windows Forms for a control's name, so no place is copied here.
at_path=txtPath
at_version=lblVersion
at_status=lblStatus
at_check=btnCheck
at_apply=btnUpdate
at_play=btnPlay
at_footer=lblFooter

# --- the exe ------------------------------------------------------------------
exe_pid=
exe=$bin/HollowmereLauncher.exe  # the signed scenario starts the build that pins a key
start_exe() {
  timeout 600 "$wine" "$exe" >>"$log" 2>&1 </dev/null &
  exe_pid=$!
  insp window $((window_wait * 1000))
  check "the window appeared within ${window_wait}s" is "$(val found)" 1
}
# exe_exited SECONDS: true once the exe has ended, waiting at most SECONDS.
exe_exited() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$exe_pid" 2>/dev/null || { wait "$exe_pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  return 1
}
# client_started SECONDS RECORD: true once the stand-in client has written its
# record, waiting at most SECONDS: the window closes as soon as the client's
# process exists, and Wine may take a moment more to run its first line.
client_started() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ -s "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# close_window: the close box while nothing runs; the window goes, the exe ends.
close_window() {
  insp close
  insp gone $((exit_wait * 1000))
  check "the window closed on a close request" is "$(val gone)" 1
  check "the exe ended within ${exit_wait}s of its window" exe_exited "$exit_wait"
}
stop_exe() {  # after a failure: nothing of this run may linger into the next
  if [ -n "$exe_pid" ] && kill -0 "$exe_pid" 2>/dev/null; then
    timeout 30 "$wine" taskkill /f /im powershell.exe >>"$log" 2>&1 </dev/null
    exe_exited 30 || kill -KILL "$exe_pid" 2>/dev/null
  fi
  exe_pid=
}

# --- game folders and patches ---------------------------------------------------
# new_game DIR: a game folder (DIR emptied first) with the stand-in client as bin64/vesk.bin.
new_game() {
  rm -rf "$1"
  add_client "$1"
}
add_client() {  # add_client DIR: the marker and stand-in client in DIR, nothing removed
  mkdir -p "$1/bin64"
  cp "$bin/client.exe" "$1/bin64/vesk.bin"
}
# serve VERSION PATH=FILE...: a hand-made manifest and its blobs on the server
# (paths as given, so also paths the publisher would refuse).
serve() {
  local version=$1 entry path file digest entries=()
  shift
  rm -rf "$work/srv/launcher"
  mkdir -p "$work/srv/launcher/files"
  for entry in "$@"; do
    path=${entry%%=*}
    file=${entry#*=}
    digest=$(sha "$file")
    cp "$file" "$work/srv/launcher/files/$digest.bin"
    path=${path//\\/\\\\}
    entries+=("{\"path\": \"$path\", \"size\": $(stat -c %s "$file"), \"sha256\": \"$digest\", \"blob\": \"$digest.bin\"}")
  done
  local IFS=,
  printf '{"schema": 1, "version": "%s", "files": [%s]}\n' "$version" "${entries[*]}" \
    >"$work/srv/launcher/manifest.json"
}
# write_settings LANMODE: the settings file as Windows PowerShell 5.1 writes it, for the game folder.
write_settings() {
  mkdir -p "$appdata/Hollowmere"
  printf '\xef\xbb\xbf{\r\n    "gamePath":  "C:\\\\Games\\\\Vesk48",\r\n    "lanMode":  %s,\r\n    "saved":  "2026-01-01T00:00:00.0000000Z"\r\n}\r\n' \
    "$1" >"$settings"
}
no_download_files() { [ -z "$(find "$1" -name '.hm-download-*')" ]; }
# Only partial downloads kept to be continued: of the exact form, beside data/'s files.
only_partials() {
  [ -z "$(find "$1" -regextype posix-extended -name '.hm-download-*' ! -regex '.*/data/\.hm-download-[0-9a-f]{32}\.tmp')" ]
}
temp_clean() {  # the private folder removed, and no report (other files may stay)
  [ -z "$(find "$temp_unix" -maxdepth 1 \( -name 'hollowmere-launcher-*' -o -name 'HollowmereLauncher-error.txt' \))" ]
}

# ---------------------------------------------------------------------------
# The stage: display, prefix, runtime, trust, servers.
setup_start=$SECONDS
# -displayfd: Xvfb picks a free display and says which once it accepts clients.
# Room for the window at 200 %.
exec 8< <(Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp 2>>"$work/xvfb.log" & echo "pid $!")
read -r _ xvfb_pid <&8
display=
read -r -t 30 display <&8
if [ -z "$display" ]; then
  echo "FAIL  Xvfb did not start (see $work/xvfb.log)"
  exit 1
fi
export DISPLAY=:$display

if ! timeout 180 "$wine" wineboot --init >>"$log" 2>&1 </dev/null ||
   [ ! -d "$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0" ]; then
  echo "FAIL  wine: could not make a prefix (see $log)"
  exit 1
fi
drive_c=$WINEPREFIX/drive_c
host_dir=$drive_c/windows/system32/WindowsPowerShell/v1.0
mv "$work/stage/dotnet" "$drive_c/Program Files/dotnet"
cp -r "$work/stage/powershell/." "$host_dir/"
# Windows PowerShell's place and name, in place of Wine's stub (which exits 0 doing nothing).
cp "$host_dir/pwsh.exe" "$host_dir/powershell.exe"
cp /usr/share/wine/fonts/*.ttf "$drive_c/windows/Fonts/"
mkdir -p "$drive_c/temp"
temp_unix=$drive_c/temp

# The test CA as Windows keeps a trusted root: a certificate property (id 0x20,
# flags 1, length, DER) under the certificate's SHA-1.
if ! hm_test_ca >>"$log" 2>&1; then
  echo "FAIL  could not make the test CA"
  exit 1
fi
openssl x509 -in "$HOLLOWMERE_TEST_CA/trust.pem" -outform DER -out "$work/ca.der"
ca_thumb=$(sha1sum "$work/ca.der" | cut -d' ' -f1 | tr a-f A-F)
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4,\3,\2,\1/'; }
ca_blob="$(le32 32),$(le32 1),$(le32 "$(stat -c %s "$work/ca.der")"),$(od -An -v -tx1 "$work/ca.der" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')"

# Windows Forms needs: W^X off for CoreCLR under Wine, Windows 7 (Wine 8 lacks
# a call that Forms makes on Windows 10), a font for "Segoe UI", and a virtual
# desktop for title bars without a window manager.
cat >"$work/stage.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment]
"DOTNET_EnableWriteXorExecute"="0"

[HKEY_CURRENT_USER\\Environment]
"TEMP"="C:\\\\temp"
"TMP"="C:\\\\temp"

[HKEY_CURRENT_USER\\Software\\Wine]
"Version"="win7"

[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]
"Segoe UI"="DejaVu Sans"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]
"Desktop"="Default"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$ca_thumb]
"Blob"=hex:$ca_blob
REG
# Registry changes are written out once wineserver has finished: -w before any -k.
if ! w regedit /S "$(winpath "$work/stage.reg")" || ! timeout 60 "$wineserver" -w; then
  echo "FAIL  wine: could not write the registry (see $log)"
  exit 1
fi

# set_dpi N: the display's DPI for the programs started from now on (Windows'
# "LogPixels"), on a virtual desktop of 1024x700 at 96 DPI and 1920x1200 (a
# laptop's screen at 150 %) above it. A program reads both when it starts.
desktop_w= desktop_h=
set_dpi() {
  dpi=$1
  if [ "$dpi" = 96 ]; then desktop_w=1024 desktop_h=700; else desktop_w=1920 desktop_h=1200; fi
  w reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f &&
    w reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d "${desktop_w}x$desktop_h" /f &&
    timeout 60 "$wineserver" -w
}
if ! set_dpi "$dpi"; then
  echo "FAIL  wine: could not set the display to $dpi DPI (see $log)"
  exit 1
fi
appdata=$drive_c/users/nobody/AppData/Roaming
settings=$appdata/Hollowmere/launcher-settings.json
launcher_log=$appdata/Hollowmere/launcher.log
log_lines() { tr -d '\r' <"$launcher_log" 2>/dev/null; }
# The inspector writes a box's line ends as \r and \n.
box_tail='\r\n\r\nDetails are in the launcher log: C:\users\nobody\AppData\Roaming\Hollowmere\launcher.log'

serve 0 # an empty manifest until a scenario publishes
if ! hm_start_nginx "$work/srv" "$port"; then
  echo "FAIL  nginx did not start on port $port"
  exit 1
fi
echo "stage ready at $dpi DPI ($((SECONDS - setup_start))s)"
case_start=$SECONDS

# ---------------------------------------------------------------------------
# Scenarios. Each starts the real exe and ends with no exe running.

game=$drive_c/Games/Vesk48
game_win='C:\Games\Vesk48'
release=$work/release

# The window at start-up, at the stage's DPI: the script's layout scaled,
# every control inside the client area, every label's text within its label,
# the window centred, and at 100 % and 125 % within a 1366x768 screen less a
# taskbar (40 pixels at 100 %).
startup_checks() {  # startup_checks PATH-IN-BOX
  local title size
  IFS='|' read -r _ size title < <(grep '^window|' "$layout")
  insp window
  check "title (got '$(val title)')" is "$(val title)" "$title"
  local ow oh cw ch
  ow=$(scaled "${size%,*}") oh=$(scaled "${size#*,}")
  check "outer size ${ow}x$oh at $dpi DPI (got $(val outer))" eval '[[ $(val outer) == *,*,$ow,$oh ]]'
  check "centred on the ${desktop_w}x$desktop_h desktop (got $(val outer))" \
    eval '[[ $(val outer) == $(((desktop_w - ow) / 2)),$(((desktop_h - oh) / 2)),* ]]'
  if [ "$dpi" -le 120 ]; then
    check "fits a 1366x768 screen at $((dpi * 100 / 96)) % (${ow}x$oh)" \
      eval '[ "$ow" -le 1366 ] && [ "$oh" -le $((768 - $(scaled 40))) ]'
  fi
  check "fixed border, no maximise box, a minimise box" \
    is "$(val sizable)$(val maximizebox)$(val minimizebox)" 001
  check "the path box holds the focus (focus on '$(val focusname)')" is "$(val focusname)" "$at_path"
  cw=$(val client | cut -d, -f1) ch=$(val client | cut -d, -f2)
  insp controls
  local got want
  got=$(sed -n 's/^control=//p' "$res" | awk -F'|' '{
    k = $1; sub(/^WindowsForms10\./, "", k); sub(/\.app\..*$/, "", k)
    t = $7; for (i = 8; i <= NF; i++) t = t "|" $i
    print $2 "|" k "|" $3 "|" $4 "|" t }')
  # The path box holds what the scenario put there; every other text is the script's.
  want=$(layout_controls | box_path=$1 path_box=$at_path awk -F'|' -v OFS='|' -v d="$dpi" '{
    n = split($3, b, ","); $3 = ""
    for (i = 1; i <= n; i++) $3 = $3 (i > 1 ? "," : "") sprintf("%.0f", b[i] * d / 96)
    t = $8; for (i = 9; i <= NF; i++) t = t "|" $i
    if ($1 == ENVIRON["path_box"]) t = ENVIRON["box_path"]
    print $1, $2, $3, $4, t }')
  check "controls, names, bounds, enabled and texts as the script lays them out, at $dpi DPI:
$(diff <(echo "$want") <(echo "$got") | sed 's/^/            /')" is "$got" "$want"
  check "every control visible" eval "! sed -n 's/^control=//p' '$res' | awk -F'|' '\$5 != 1' | grep -q ."
  local outside
  outside=$(sed -n 's/^control=//p' "$res" | awk -F'|' -v w="$cw" -v h="$ch" '{ split($3, b, ",")
    if (b[1] < 0 || b[2] < 0 || b[1] + b[3] > w || b[2] + b[4] > h) print "            outside: " $0 }')
  check "every control inside the ${cw}x$ch client area:
$outside" is "$outside$cw" "$cw"
  check "progress bar empty, from 0 to 1000 (got $(grep -o '|[0-9]*/[0-9]*-[0-9]*|' "$res"))" \
    grep -q '^control=[^|]*msctls_progress32[^|]*|[^|]*|[^|]*|1|1|0/0-1000|' "$res"
  # Every label's text, wrapped at its width in its own font, within its height
  # (Wine draws Segoe UI as the wider DejaVu Sans: what fits here fits on Windows).
  # A label without a name is addressed by its place in creation order.
  local n=0 name class face points weight text id
  while IFS='|' read -r name class _ _ face points weight text; do
    n=$((n + 1))
    [ "$class" = Static ] || continue
    id=${name:-#$n}
    # Once again when the inspector itself failed (it crashed once under Wine
    # at 192 DPI without an answer); the check still needs its "fits".
    insp fits "$id" "$face" "$points" "$weight" || insp fits "$id" "$face" "$points" "$weight"
    check "the label $id ('${text:0:30}') shows all of its text (needs $(val needed))" is "$(val fits)" 1
  done < <(layout_controls)
  check "the process declared itself DPI-aware: $(log_lines | grep -m1 'display scaling: not declared')" \
    eval "! log_lines | grep -q 'display scaling: not declared'"
}

scenario_first_start() {
  # No settings yet: the launcher looks for a game beside its script's folder.
  rm -rf "$appdata/Hollowmere"
  new_game "$temp_unix/Vesk48"
  start_exe
  startup_checks 'C:\temp\Vesk48'
  check "no settings written at start-up" test ! -e "$settings"
  check "the log names the engine and the stamped host: $(log_lines | grep -m1 ' start: ')" \
    eval "log_lines | grep -Eq '^[0-9-]+ [0-9:.]+ UTC  start: launcher 0\.1\.0, PowerShell 7\.[0-9.]+, \.NET 10\.[0-9.]+, .*host localhost:$port, LAN server 192\.168\.77\.10, updates are not signed\$'"

  # An empty path box.
  insp set-text "$at_path" ''
  insp click "$at_check"
  expect_box 'Select an existing VESK game directory first.'
  expect_text "status line" "$at_status" 'ERROR: Select an existing VESK game directory first.'
  check "no settings written for a refused folder" test ! -e "$settings"
  close_window
  check "no report, the private folder removed" temp_clean
  stop_exe
  finish "first start at $dpi DPI: window and controls as laid out, the path probe, an empty path refused"
}

# tab_away: Tab, then waits (at most 5 s) until the focus has left the control
# that held it; the window as last read is left in $res.
tab_away() {
  local was i
  insp window
  was=$(val focus)
  insp key tab
  for ((i = 0; i < 50; i++)); do
    insp window
    [ "$(val focus)" != "$was" ] && return 0
    sleep 0.1
  done
  return 1
}

scenario_keyboard() {
  # Tab walks the window in reading order, past the disabled APPLY UPDATES and
  # back to the path box; Enter presses the button that has the focus.
  rm -rf "$appdata/Hollowmere"
  new_game "$temp_unix/Vesk48"
  start_exe
  # What Tab should reach: the enabled boxes and buttons (check boxes are
  # buttons too) in creation order, which the window section keeps in reading
  # order, and then the first again.
  local want=() order=() name class enabled i
  while IFS='|' read -r name class _ enabled _; do
    if [[ $class == Edit || $class == Button ]] && [ "$enabled" = 1 ]; then want+=("$name"); fi
  done < <(layout_controls)
  want+=("${want[0]}")
  insp window
  order+=("$(val focusname)")
  for ((i = 1; i < ${#want[@]}; i++)); do
    tab_away
    order+=("$(val focusname)")
  done
  check "Tab order: the enabled boxes and buttons in the order the script creates them, and round
          (focus went ${order[*]}; wanted ${want[*]})" is "${order[*]}" "${want[*]}"
  for name in "${want[@]}"; do
    [ "$name" != "$at_check" ] || break
    tab_away
  done
  insp window
  check "Tab on to CHECK / REPAIR: it has the focus (focus on '$(val focusname)')" is "$(val focusname)" "$at_check"
  insp key enter
  # Whatever the check finds, the log says it ran.
  local ran=0
  for ((i = 0; i < action_wait * 10; i++)); do
    if log_lines | grep -q 'action .*Check-Updates.* \(succeeded\|failed\) in'; then ran=1; break; fi
    sleep 0.1
  done
  check "Enter pressed CHECK / REPAIR: the check ran ($(log_lines | grep -m1 'Check-Updates'))" is "$ran" 1
  insp box 2000 && [ "$(val found)" = 1 ] && insp press OK
  close_window
  stop_exe
  finish "keyboard at $dpi DPI: Tab in reading order, Enter presses the focused button"
}

# The start-up scenario's window checks at further display scales: cheap, the
# window and nothing else.
scenario_scaled_starts() {
  local was=$dpi d
  for d in 120 144 192; do
    if ! set_dpi "$d"; then problems+=("could not set $d DPI"); finish "start-up at $d DPI"; continue; fi
    rm -rf "$appdata/Hollowmere"
    new_game "$temp_unix/Vesk48"
    start_exe
    startup_checks 'C:\temp\Vesk48'
    close_window
    stop_exe
    finish "start-up at $d DPI ($((d * 100 / 96)) %): the window scaled, every control inside it, every label's text whole"
  done
  set_dpi "$was" || problems+=("could not set $was DPI again")
}

scenario_check_and_apply() {
  # A release of three changed files and one unchanged, published by the operator's tool.
  rm -rf "$release"
  new_game "$release"
  mkdir -p "$release/data/maps"
  printf 'common v2\n' >"$release/data/common.pak"
  head -c 300000 /dev/urandom >"$release/data/maps/harbor.map"
  printf 'new in 4.8.2\n' >"$release/data/new.txt"
  printf 'same\n' >"$release/data/same.txt"
  new_game "$game"
  mkdir -p "$game/data/maps"
  printf 'common v1\n' >"$game/data/common.pak"
  printf 'old harbor\n' >"$game/data/maps/harbor.map"
  printf 'same\n' >"$game/data/same.txt"
  rm -rf "$work/srv/launcher"
  "$bin/hollowmere-publish" build --version 4.8.2 "$release" "$work/srv" >>"$work/publish.log" 2>&1
  check "published" test -s "$work/srv/launcher/manifest.json"

  start_exe
  insp set-text "$at_path" "$game_win"
  insp click "$at_check"
  expect_text "status line" "$at_status" '3 file(s) require update or repair. Click APPLY UPDATES.'
  check "banner (got '$(text_at "$at_version")')" is "$(text_at "$at_version")" 'GAME PATCH: 4.8.2    |    FILES TO UPDATE: 3'
  check "APPLY UPDATES enabled by the plan" is "$(enabled_at "$at_apply")" 1
  check "settings saved with the folder" grep -qF '"gamePath":  "C:\\Games\\Vesk48"' "$settings"
  check "settings saved with the LAN box as it started: unticked" grep -qF '"lanMode":  false' "$settings"
  take_screenshot

  insp click "$at_apply"
  expect_text "status line" "$at_status" 'Update completed. Client matches patch 4.8.2. Ready to play.'
  local f backups
  for f in data/common.pak data/maps/harbor.map data/new.txt data/same.txt bin64/vesk.bin; do
    check "$f is the published file" cmp -s "$game/$f" "$release/$f"
  done
  backups=$(find "$game/.hollowmere-backups" -mindepth 1 -maxdepth 1 -type d 2>/dev/null)
  check "one backup batch (got: $backups)" is "$(wc -l <<<"$backups")" 1
  check "the old common.pak in the backup" is "$(cat "$backups/data/common.pak" 2>/dev/null)" 'common v1'
  check "the old harbor.map in the backup" is "$(cat "$backups/data/maps/harbor.map" 2>/dev/null)" 'old harbor'
  check "only replaced files backed up" is "$(cd "$backups" 2>/dev/null && find . -type f | sort | tr '\n' ' ')" \
    './data/common.pak ./data/maps/harbor.map '
  check "no .hm-download- file left" no_download_files "$game"
  check "APPLY UPDATES disabled again" is "$(enabled_at "$at_apply")" 0
  check "the log has the check's result" eval "log_lines | grep -q ' check: manifest 4\.8\.2, 5 entries, 3 planned'"
  check "the log has each backup and install" \
    is "$(log_lines | grep -Eo ' (backup|install) [^ ]+' | sort | tr '\n' ' ')" \
    ' backup data/common.pak  backup data/maps/harbor.map  install data/common.pak  install data/maps/harbor.map  install data/new.txt '
  close_window
  check "no report, the private folder removed" temp_clean
  stop_exe
  finish "CHECK against nginx: banner and status; APPLY: files replaced, old ones backed up"
}

scenario_play() {
  # Settings as a player left them: the folder and the LAN box ticked.
  write_settings true
  [ -f "$game/bin64/vesk.bin" ] || new_game "$game"
  local record=$game/client-record.txt
  rm -f "$record" "$record.release"
  export HM_CLIENT_RECORD="$game_win\\client-record.txt"
  start_exe
  check "settings restored: the folder (got '$(text_at "$at_path")')" is "$(text_at "$at_path")" "$game_win"
  insp click "$at_play"
  insp gone $((action_wait * 1000))
  check "the window closed after the game started" is "$(val gone)" 1
  check "the exe ended within ${exit_wait}s, while the game runs on" exe_exited "$exit_wait"
  check "the client was started" client_started "$exit_wait" "$record"
  check "the client still runs (the exe did not wait for it)" eval "! grep -q '^ended=' '$record'"
  check "command line (got '$(field "$record" cmdline)')" is "$(field "$record" cmdline)" \
    "\"$game_win\\bin64\\vesk.bin\" -ip:192.168.77.10 -port:2106 -loginex -st -webshopevent:2"
  check "the LAN choice restored and saved again" grep -qF '"lanMode":  true' "$settings"
  check "working folder is the game folder (got '$(field "$record" cwd)')" is "$(field "$record" cwd)" "$game_win"
  check "the log has the launch with the client's PID ($(field "$record" pid))" \
    grep -qF " launch: $game_win\bin64\vesk.bin -ip:192.168.77.10 -port:2106 -loginex -st -webshopevent:2, PID $(field "$record" pid)" "$launcher_log"
  check "no pipe of the launcher inherited (handles: $(field "$record" handles))" is "$(field "$record" pipes)" 0
  check "no report, the private folder removed" temp_clean
  touch "$record.release"
  unset HM_CLIENT_RECORD
  stop_exe

  # Control: the client does see a pipe that it inherits.
  export HM_CLIENT_RECORD='C:\temp\control-record.txt'
  touch "$temp_unix/control-record.txt.release"
  insp spawn-inheriting "$game_win\\bin64\\vesk.bin"
  check "control: a client started with an inheritable pipe reports it (pipes=$(field "$temp_unix/control-record.txt" pipes))" \
    test "$(field "$temp_unix/control-record.txt" pipes)" -ge 1 2>/dev/null
  rm -f "$temp_unix"/control-record.txt*
  unset HM_CLIENT_RECORD
  finish "PLAY: settings restored, client started with its arguments and folder, no handle inherited, exe gone at once"
}

scenario_cancel_apply() {
  # A patch whose one file trickles in: the close box arrives during its download.
  [ -f "$game/bin64/vesk.bin" ] || new_game "$game"
  mkdir -p "$game/data"
  write_settings false
  printf 'slow v1\n' >"$game/data/slow.pak"
  # About 75 s at the trickle's pace: the looks at the status line, the fit
  # check and the screenshot before the close request each take a Wine start.
  head -c 6000000 /dev/urandom >"$work/slow.pak"
  serve 4.8.3 "data/slow.pak=$work/slow.pak"
  local digest
  digest=$(sha "$work/slow.pak")
  cat >"$work/routes.json" <<JSON
{"/launcher/manifest.json": {"contentType": "application/json; charset=utf-8", "bodyFile": "$work/srv/launcher/manifest.json"},
 "/launcher/files/$digest.bin": {"bodyFile": "$work/slow.pak", "trickle": {"bytes": 16384, "intervalMs": 200}}}
JSON
  hm_stop_nginx
  if ! hm_start_patchserver "$work/routes.json" "$port"; then
    problems+=("the slow server did not start on port $port")
    finish "close request during a slow APPLY"
    return
  fi
  start_exe
  insp click "$at_check"
  expect_text "status line" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_text "download under way" "$at_status" 'Downloading 1 / 1: data/slow.pak (*'
  # About 80 KB/s: the speed after the first look, the time left once steady.
  local shown waited
  for waited in $(seq 1 $((action_wait * 4))); do
    shown=$(text_at "$at_status")
    [[ $shown == *' left)' ]] && break
    sleep 0.25
  done
  check "bytes, speed and time left in the status line (got '$shown')" \
    matches "$shown" '^Downloading 1 / 1: data/slow\.pak \([0-9.]+ of 5\.7 MB, [0-9.]+ MB/s, [0-9]+:[0-9]{2} left\)$'
  label_fits "$at_status"
  check "the status line shows all of its text (needs $(val needed))" is "$(val fits)" 1
  take_screenshot
  insp close
  expect_box 'Update canceled. You may resume by clicking Check / Repair.'
  expect_text "status line" "$at_status" 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
  check "the game file untouched" is "$(cat "$game/data/slow.pak")" 'slow v1'
  check "only a partial download kept" only_partials "$game"
  close_window
  check "no report, the private folder removed" temp_clean
  stop_exe
  hm_stop_patchserver
  hm_start_nginx "$work/srv" "$port" || problems+=("nginx did not start again on port $port")
  # The next APPLY continues the partial file: opened on Windows without
  # following a link there, asked for with a range, verified whole.
  local held
  held=$(find "$game/data" -name '.hm-download-*' -printf '%s\n' | head -n 1)
  check "the partial download holds part of the file (${held:-no file} bytes)" eval "[ '${held:-0}' -gt 0 ] && [ '${held:-0}' -lt 6000000 ]"
  start_exe
  insp click "$at_check"
  expect_text "status line" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_text "status line" "$at_status" 'Update completed. Client matches patch 4.8.3. Ready to play.'
  check "the file continued and installed whole" is "$(sha "$game/data/slow.pak" 2>/dev/null)" "$digest"
  check "asked nginx only for the rest (got: $(grep -o '"GET [^"]*" [0-9]* [0-9]*' "$HM_NGINX_WORK/access.log" | grep "$digest" | tr '\n' ' '))" \
    grep -Eq "GET /launcher/files/$digest.bin HTTP/[0-9.]+\" 206 $((6000000 - ${held:-0})) " "$HM_NGINX_WORK/access.log"
  check "no .hm-download- file left" no_download_files "$game"
  close_window
  stop_exe
  finish "close request during a slow APPLY: canceled, nothing lost, the exe exits; the next APPLY continues the partial file"
}

scenario_first_install() {
  # A new player: no settings, no game beside the launcher, a release published
  # with the client; the folder typed (the folder dialog is Windows' own).
  rm -rf "$appdata/Hollowmere" "$temp_unix/Vesk48" "$drive_c/Games/New"
  rm -rf "$release"
  new_game "$release"
  mkdir -p "$release/data/maps"
  printf 'common\n' >"$release/data/common.pak"
  head -c 300000 /dev/urandom >"$release/data/maps/harbor.map"
  rm -rf "$work/srv/launcher"
  "$bin/hollowmere-publish" build --version 4.8.2 "$release" "$work/srv" >>"$work/publish.log" 2>&1
  check "published" test -s "$work/srv/launcher/manifest.json"
  local target='C:\Games\New\Vesk48' target_unix=$drive_c/Games/New/Vesk48 buttons yes size
  size=$(find "$release" -type f -printf '%s\n' | awk '{ t += $1 } END { printf "%.1f MB", t / 1048576 }')
  local record=$target_unix/client-record.txt
  export HM_CLIENT_RECORD="$target\\client-record.txt"

  start_exe
  check "the box suggests a folder under LOCALAPPDATA (got '$(text_at "$at_path")')" \
    is "$(text_at "$at_path")" 'C:\users\nobody\AppData\Local\Programs\Hollowmere\Vesk48'
  check "the status line says so (got '$(text_at "$at_status")')" \
    is "$(text_at "$at_status")" 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'
  check "nothing saved at start" test ! -e "$settings"
  insp set-text "$at_path" "$target"
  insp click "$at_check"
  expect_text "status line" "$at_status" "The game is not installed here: 3 files, $size to download; *"
  check "status names the free space on C: (got '$(text_at "$at_status")')" \
    matches "$(text_at "$at_status")" '; [0-9.,]+ (MB|GB) free on C:\. Click INSTALL\.$'
  check "banner (got '$(text_at "$at_version")')" is "$(text_at "$at_version")" "GAME PATCH: 4.8.2    |    NOT INSTALLED: 3 FILES, $size"
  check "APPLY UPDATES reads INSTALL (got '$(text_at "$at_apply")')" is "$(text_at "$at_apply")" 'INSTALL'
  check "CHECK created nothing" test ! -e "$drive_c/Games/New"
  check "nothing saved by the check" test ! -e "$settings"
  label_fits "$at_status"
  check "the status line shows all of its text (needs $(val needed))" is "$(val fits)" 1
  take_screenshot

  insp click "$at_apply"
  insp box $((box_wait * 1000))
  check "a confirmation box appeared" is "$(val found)" 1
  check "box caption 'Hollowmere Launcher' (got '$(val caption)')" is "$(val caption)" "Hollowmere Launcher"
  check "box names the folder, the size and the free space (got '$(val text)')" \
    matches "$(val text)" '^Install VESK 4\.8\.2 into C:\\Games\\New\\Vesk48\?\\r\\n\\r\\n3 files, '"${size//./\\.}"' to download; [0-9.,]+ (MB|GB) free on C:\.'
  buttons=$(val buttons)
  check "box has two buttons, Yes and No (got '$buttons')" matches "$buttons" '^&?Yes,&?No$'
  yes=${buttons%%,*}
  insp press "$yes"
  check "Yes pressed" is "$(val pressed)" 1
  expect_text "status line" "$at_status" 'Installation complete. Click PLAY.'
  local f
  for f in bin64/vesk.bin data/common.pak data/maps/harbor.map; do
    check "$f is the published file" cmp -s "$target_unix/$f" "$release/$f"
  done
  check "no install-state file left" test ! -e "$target_unix/.hollowmere-install.json"
  check "no .hm-download- file left" no_download_files "$target_unix"
  check "the settings remember the folder" grep -qF '"gamePath":  "C:\\Games\\New\\Vesk48"' "$settings"
  check "the button reads APPLY UPDATES again (got '$(text_at "$at_apply")')" is "$(text_at "$at_apply")" 'APPLY UPDATES'
  check "the client went in last" is "$(log_lines | grep -Eo ' install [^ :]+$' | tail -n 1)" ' install bin64/vesk.bin'

  insp click "$at_play"
  insp gone $((action_wait * 1000))
  check "the window closed after the game started" is "$(val gone)" 1
  check "the installed client was started" client_started "$exit_wait" "$record"
  check "working folder is the new game folder (got '$(field "$record" cwd)')" is "$(field "$record" cwd)" "$target"
  touch "$record.release"
  unset HM_CLIENT_RECORD
  check "the exe ended" exe_exited "$exit_wait"
  stop_exe
  finish "first install: the suggested folder, a typed new folder, CHECK, INSTALL confirmed in its box, PLAY"
}

scenario_signed() {
  # A build that pins a key and two releases signed by the operator's tool:
  # the newer is checked, applied and played; a byte changed in it, its
  # signature gone and the older one served again are each refused, with
  # nothing planned and the game folder untouched.
  local folder=$drive_c/Games/Signed folder_win='C:\Games\Signed' f
  rm -rf "$release" "$appdata/Hollowmere"
  new_game "$release"
  mkdir -p "$release/data"
  rm -rf "$work/srv/launcher"
  for f in 6.0.0 6.0.1; do
    printf 'signed %s\n' "$f" >"$release/data/signed.pak"
    "$bin/hollowmere-publish" build --version "$f" --sign-key "$bin/primary.key.pem" "$release" "$work/srv" \
      >>"$work/publish.log" 2>&1
    check "$f published and signed" test -s "$work/srv/launcher/manifest.json.sig"
    cp "$work/srv/launcher/manifest.json" "$work/manifest-$f.json"
    cp "$work/srv/launcher/manifest.json.sig" "$work/manifest-$f.json.sig"
  done
  new_game "$folder"
  local record=$folder/client-record.txt
  export HM_CLIENT_RECORD="$folder_win\\client-record.txt"
  exe=$bin/signed/HollowmereLauncher.exe
  start_exe
  check "the log's start line says how many keys are pinned: $(log_lines | grep -m1 ' start: ')" \
    eval "log_lines | grep -q ' start: .*, updates signed, 1 key(s) pinned\$'"
  insp set-text "$at_path" "$folder_win"
  insp click "$at_check"
  expect_text "signed release: status line" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  check "signed release: the serial accepted and recorded (got '$(tr -d '\r\n' <"$appdata/Hollowmere/manifest-serials.json" 2>/dev/null)')" \
    grep -qF "\"https://localhost:$port\":  2" "$appdata/Hollowmere/manifest-serials.json"
  insp click "$at_apply"
  expect_text "signed release: status line" "$at_status" 'Update completed. Client matches patch 6.0.1. Ready to play.'
  check "signed release: the file installed" cmp -s "$folder/data/signed.pak" "$release/data/signed.pak"

  # Each refusal: the player's box and status line, APPLY UPDATES disabled, nothing changed.
  local before
  before=$(cd "$folder" && find . -type f ! -name 'client-record*' -printf '%p %s %T@\n' | sort | sha256sum)
  sed 's/6\.0\.1/6.0.2/' "$work/manifest-6.0.1.json" >"$work/srv/launcher/manifest.json"
  insp click "$at_check"
  expect_box "Patch manifest signature does not match this launcher's keys; the update was refused and nothing was changed."
  rm "$work/srv/launcher/manifest.json.sig"
  cp "$work/manifest-6.0.1.json" "$work/srv/launcher/manifest.json"
  insp click "$at_check"
  expect_box 'Patch manifest is not signed; this launcher installs only signed updates. The update was refused and nothing was changed.'
  cp "$work/manifest-6.0.0.json" "$work/srv/launcher/manifest.json"
  cp "$work/manifest-6.0.0.json.sig" "$work/srv/launcher/manifest.json.sig"
  insp click "$at_check"
  expect_box 'Patch manifest is older than one this PC already accepted (serial 1, accepted 2); the update was refused and nothing was changed.'
  check "after the refusals: APPLY UPDATES disabled" is "$(enabled_at "$at_apply")" 0
  check "after the refusals: the game folder untouched" \
    is "$(cd "$folder" && find . -type f ! -name 'client-record*' -printf '%p %s %T@\n' | sort | sha256sum)" "$before"
  check "after the refusals: still the newer file" cmp -s "$folder/data/signed.pak" "$release/data/signed.pak"

  # The current release again: up to date, and PLAY starts the game.
  cp "$work/manifest-6.0.1.json" "$work/srv/launcher/manifest.json"
  cp "$work/manifest-6.0.1.json.sig" "$work/srv/launcher/manifest.json.sig"
  insp click "$at_check"
  expect_text "signed release again: status line" "$at_status" 'VESK client is up to date for published patch 6.0.1.'
  insp click "$at_play"
  insp gone $((action_wait * 1000))
  check "PLAY: the window closed after the game started" is "$(val gone)" 1
  check "PLAY: the exe ended within ${exit_wait}s" exe_exited "$exit_wait"
  check "PLAY: the client was started" client_started "$exit_wait" "$record"
  touch "$record.release"
  unset HM_CLIENT_RECORD
  stop_exe
  exe=$bin/HollowmereLauncher.exe
  finish "signed build: a signed release checked, applied and played; a changed byte, a stripped signature and an older release refused"
}

scenario_self_update() {
  # A player on launcher 1.0.0 (pinning the test key, in a folder of their
  # own) clicks CHECK / REPAIR; the operator's signed release names launcher
  # 2.0.0 as required, so the launcher downloads it, restarts, and the exe
  # puts 2.0.0 in its own place, keeping 1.0.0 as the previous copy. Required,
  # not "from the next start": the restart happens within this one start.
  local dir=$drive_c/Hollowmere dir_win='C:\Hollowmere'
  local canon=$drive_c/Hollowmere/HollowmereLauncher.exe v1=$bin/signed/HollowmereLauncher.exe
  local v2=$bin/signed-v2/HollowmereLauncher.exe sha1 sha2 served log_from member
  local footer_tail='  •  Files verified with SHA-256  •  Launcher closes when game starts'
  sha1=$(sha "$v1") sha2=$(sha "$v2")
  rm -rf "$dir" "$release" "$appdata/Hollowmere" "$work/srv/launcher"
  mkdir -p "$dir" && cp "$v1" "$canon"
  new_game "$release"
  mkdir -p "$release/data"
  printf 'self-update\n' >"$release/data/self.pak"
  "$bin/hollowmere-publish" build --version 7.0.0 --sign-key "$bin/primary.key.pem" \
    --launcher "$v2" --launcher-required "$release" "$work/srv" >>"$work/publish.log" 2>&1
  member=$(python3 -c 'import json, sys; m = json.load(open(sys.argv[1])).get("launcher") or {}
print(m.get("version"), m.get("sha256"), m.get("required"))' "$work/srv/launcher/manifest.json" 2>&1)
  check "the release names launcher 2.0.0 by its digest, required (got '$member'; see publish.log)" \
    is "$member" "2.0.0 $sha2 True"
  # A returning player: the game folder is saved, and lacks the release's new file.
  new_game "$game"
  write_settings false
  log_from=$(($(wc -l <"$HM_NGINX_WORK/access.log") + 1))

  exe=$canon
  start_exe
  check "launcher 1.0.0's footer (got '$(text_at "$at_footer")')" is "$(text_at "$at_footer")" "Launcher 1.0.0$footer_tail"
  insp click "$at_check"
  insp box $((action_wait * 1000))
  check "a box tells the player the patch needs launcher 2.0.0 (got '$(val text)')" \
    is "$(val text)" 'This patch needs launcher 2.0.0. The launcher restarts now.'
  insp press OK
  insp gone $((exit_wait * 1000))
  check "launcher 1.0.0's window closed for the restart" is "$(val gone)" 1
  check "launcher 1.0.0's first exe ended within ${exit_wait}s" exe_exited "$exit_wait"
  exe_pid=

  # The same start goes on in launcher 2.0.0, from the same name, and it
  # checks the player's folder again by itself: the launcher it runs is the
  # one the release names, so the check goes on to the game's files.
  insp window $((window_wait * 1000))
  check "the window appeared again within ${window_wait}s of the restart" is "$(val found)" 1
  expect_text "after the restart, the check resumed: status line" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  check "after the restart: the folder box holds the player's folder (got '$(text_at "$at_path")')" \
    is "$(text_at "$at_path")" "$game_win"
  check "after the restart: launcher 2.0.0's footer (got '$(text_at "$at_footer")')" \
    is "$(text_at "$at_footer")" "Launcher 2.0.0$footer_tail"
  check "the exe on disk holds 2.0.0's bytes (got $(sha "$canon"))" cmp -s "$canon" "$v2"
  check "HollowmereLauncher.previous.exe holds 1.0.0's bytes" cmp -s "$dir/HollowmereLauncher.previous.exe" "$v1"
  check "the exe's folder holds the exe and its previous copy only (got $(ls -A "$dir" | tr '\n' ' '))" \
    is "$(ls -A "$dir" | tr '\n' ' ')" 'HollowmereLauncher.exe HollowmereLauncher.previous.exe '
  check "the log has the exe's report of the swap (got '$(log_lines | grep -m1 'event from the exe')')" \
    eval "log_lines | grep -q 'launcher: event from the exe: updated $sha1 $sha2\$'"
  check "the log says the check was taken up again (got '$(log_lines | grep -m1 'checking again')')" \
    eval "log_lines | grep -qF 'launcher: checking again for $game_win'"
  take_screenshot
  served=$(tail -n +"$log_from" "$HM_NGINX_WORK/access.log" | grep '"GET /launcher/manifest.json ' |
    grep -o 'HollowmereLauncher/[^ "]*' | uniq -c | awk '{ printf "%s x%s ", $2, $1 }')
  check "nginx served the manifest once to 1.0.0, then once to 2.0.0 (User-Agents: $served)" \
    is "$served" 'HollowmereLauncher/1.0.0 x1 HollowmereLauncher/2.0.0 x1 '
  check "launcher 2.0.0 downloaded once (got $(tail -n +"$log_from" "$HM_NGINX_WORK/access.log" | grep -c "GET /launcher/files/$sha2.bin ") requests)" \
    is "$(tail -n +"$log_from" "$HM_NGINX_WORK/access.log" | grep -c "GET /launcher/files/$sha2.bin ")" 1

  # The close box ends launcher 2.0.0 too; nothing may linger into the next scenario.
  insp close
  insp gone $((exit_wait * 1000))
  if [ "$(val gone)" != 1 ]; then
    problems+=("launcher 2.0.0's window did not close on a close request")
    timeout 30 "$wine" taskkill /f /im powershell.exe >>"$log" 2>&1 </dev/null
  fi
  insp exes-gone "$dir_win" $((exit_wait * 1000))
  check "no exe from $dir_win still runs ${exit_wait}s after the window closed (ids: $(val running))" is "$(val gone)" 1
  local pid
  for pid in $(val running | tr , ' '); do timeout 30 "$wine" taskkill /f /pid "$pid" >>"$log" 2>&1 </dev/null; done
  check "no report, the private folder removed" temp_clean
  exe=$bin/HollowmereLauncher.exe
  finish "self-update: launcher 1.0.0 CHECKs a release naming 2.0.0 as required, restarts as 2.0.0 from its own name and checks again, 1.0.0 kept as previous"
}

# A failure the guard reports: the box's text, and the status line "ERROR: " + it.
expect_failure() {  # DESCRIPTION
  insp box $((box_wait * 1000))
  local text
  text=$(val text)
  check "$1: a warning box" is "$(val found)" 1
  check "$1: the box ends with the log's place (got '$text')" eval '[[ $text == ?*"$box_tail" ]]'
  text=${text%"$box_tail"}
  insp press OK
  expect_text "$1: status line" "$at_status" "ERROR: $text"
  echo "        ($1: the player reads '$text')"
}

scenario_win32() {
  start_exe
  # A bare drive is the drive's root, not the current folder on that drive.
  add_client "$drive_c"
  printf 'root of C\n' >"$work/c-root.txt"
  serve 5.0.1 "data/c-root.txt=$work/c-root.txt"
  insp set-text "$at_path" 'C:'
  insp click "$at_check"
  expect_text "'C:' as the folder" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_text "'C:' as the folder" "$at_status" 'Update completed. Client matches patch 5.0.1. Ready to play.'
  check "'C:': the file went to C:\\data\\c-root.txt" cmp -s "$drive_c/data/c-root.txt" "$work/c-root.txt"

  # Backslashes in the folder (a trailing one too) and in the manifest's paths.
  [ -f "$game/bin64/vesk.bin" ] || new_game "$game"
  printf 'back\n' >"$work/back.txt"
  serve 5.0.2 'data\sub\back.txt'="$work/back.txt"
  insp set-text "$at_path" "$game_win\\"
  insp click "$at_check"
  expect_text "backslash paths" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_text "backslash paths" "$at_status" 'Update completed. Client matches patch 5.0.2. Ready to play.'
  check "backslash paths: data\\sub\\back.txt in place" cmp -s "$game/data/sub/back.txt" "$work/back.txt"
  check "settings keep the folder as typed, trimmed" grep -qF '"gamePath":  "C:\\Games\\Vesk48\\"' "$settings"

  # Device names: Windows opens the device, whatever the folder or extension.
  local name
  for name in CON.txt data/aux data/Com1.pak 'data/NUL .log'; do
    serve 5.0.3 "$name=$work/back.txt"
    insp click "$at_check"
    expect_box "Unsafe patch path: $name"
    check "$name: nothing created" eval "[ -z \"\$(find '$game' -newer '$work/back.txt' -iname '$(basename "${name%% *}")*')\" ]"
  done

  # A read-only target: Windows refuses to replace it; the old file stays.
  mkdir -p "$game/data"
  printf 'read-only v1\n' >"$game/data/ro.pak"
  chmod 444 "$game/data/ro.pak"
  printf 'read-only v2\n' >"$work/ro.pak"
  serve 5.0.4 "data/ro.pak=$work/ro.pak"
  insp click "$at_check"
  expect_text "read-only target" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_failure "read-only target"
  check "read-only target: unchanged" is "$(cat "$game/data/ro.pak" 2>/dev/null)" 'read-only v1'
  check "read-only target: only its verified download kept" only_partials "$game"
  chmod 644 "$game/data/ro.pak"

  # A target that another program holds open: Windows refuses to replace it.
  printf 'held v1\n' >"$game/data/held.pak"
  printf 'held v2\n' >"$work/held.pak"
  serve 5.0.5 "data/held.pak=$work/held.pak"
  rm -f "$work/hold.txt" "$work/release-hold"
  timeout 300 "$wine" "$bin/inspector.exe" "$(winpath "$work/hold.txt")" hold "$game_win\\data\\held.pak" \
    "$(winpath "$work/release-hold")" 120000 >>"$log" 2>&1 </dev/null &
  local holder=$! i
  for ((i = 0; i < 300; i++)); do [ -s "$work/hold.txt" ] && break; sleep 0.1; done
  check "the file is held open by another process" is "$(field "$work/hold.txt" held)" 1
  insp click "$at_check"
  expect_text "held target" "$at_status" '1 file(s) require update or repair. Click APPLY UPDATES.'
  insp click "$at_apply"
  expect_failure "held target"
  check "held target: unchanged" is "$(cat "$game/data/held.pak" 2>/dev/null)" 'held v1'
  check "held target: only its verified download kept" only_partials "$game"
  check "held target: APPLY UPDATES offered again" is "$(enabled_at "$at_apply")" 1
  check "held target: the log has the system's exception" grep -q 'failed in .*System\.IO\.IOException' "$launcher_log"
  touch "$work/release-hold"
  wait "$holder"
  close_window
  check "no report, the private folder removed" temp_clean
  stop_exe
  finish "Win32 paths and files: 'C:', backslashes, device names, read-only and held targets"
}

scenario_host_fails() {
  # The script host cannot start: a framework it needs is missing.
  local framework="$drive_c/Program Files/dotnet/shared/Microsoft.WindowsDesktop.App"
  mv "$framework" "$framework.away"
  rm -f "$temp_unix/HollowmereLauncher-error.txt"
  timeout 600 "$wine" "$bin/HollowmereLauncher.exe" >>"$log" 2>&1 </dev/null &
  exe_pid=$!
  check "the exe ended within ${window_wait}s" exe_exited "$window_wait"
  mv "$framework.away" "$framework"
  local report=$temp_unix/HollowmereLauncher-error.txt
  check "a report was written" test -s "$report"
  check "the report starts with the host's exit status (got '$(head -c 80 "$report" 2>/dev/null)')" \
    eval "head -n 1 '$report' | grep -Eq '^exit status (0x[0-9a-f]+|[0-9]+): '"
  check "the report holds what the host printed (got '$(head -c 200 "$report" 2>/dev/null | tr '\n' ' ')')" \
    grep -q 'Microsoft.WindowsDesktop.App' "$report"
  check "the private folder removed" eval "[ -z \"\$(find '$temp_unix' -maxdepth 1 -name 'hollowmere-launcher-*')\" ]"
  echo "        (the report begins: '$(head -c 160 "$report" 2>/dev/null | tr '\r\n' '  ')')"
  stop_exe
  finish "a host that cannot start: the exe's report with its exit status and output"
}

take_screenshot() {
  local geometry
  insp window
  # outer=x,y,w,h on the virtual desktop, which sits at the screen's top left.
  geometry=$(val outer | awk -F, '{ printf "%dx%d+%d+%d", $3, $4, $1, $2 }')
  import -display "$DISPLAY" -window root -crop "$geometry" +repage "$work/window.png" 2>>"$work/xvfb.log" ||
    problems+=("screenshot failed")
}

scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(first_start keyboard check_and_apply play cancel_apply first_install win32 signed self_update host_fails scaled_starts)
for scenario in "${scenarios[@]}"; do "scenario_$scenario"; done

summary winstage

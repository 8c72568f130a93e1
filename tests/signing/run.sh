#!/usr/bin/env bash
# run.sh CERTDIR EXE
#
# Checks a signed HollowmereLauncher.exe (CERTDIR from make-cert.sh, which the
# build signed with) and how the build signs: the signature verifies against
# the issuing CA and no other, covers the embedded script, and a build follows
# its signing settings (unsigned and said so once without them; signed again,
# then unsigned again, as they change) in a throwaway build folder.
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 CERTDIR EXE" >&2; exit 2; }
certs=$(cd "$1" && pwd)
exe=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # NAME COMMAND...: passes when the command succeeds
  local name=$1; shift
  if "$@" >"$work/out.txt" 2>&1; then echo "PASS $name"; else echo "FAIL $name"; sed 's/^/    /' "$work/out.txt"; failures=$((failures + 1)); fi
}
verifies() { osslsigncode verify -CAfile "$2" -in "$1" 2>&1 | tee "$work/verify.txt" | grep -q '^Succeeded'; }
refused() { ! verifies "$@"; }
signed_by_test_publisher() { verifies "$1" "$certs/ca.pem" && grep -q 'Subject: /CN=Hollowmere Test Publisher' "$work/verify.txt"; }

check "the built exe is signed by the test publisher" signed_by_test_publisher "$exe"
check "the signature does not verify against another CA" refused "$exe" "$certs/other-ca.pem"

# One byte of the embedded script changed after signing.
tampered() {
  local at
  at=$(grep -obUaF 'HOLLOWMERE 4.8  |  LAUNCHER' "$exe" | head -n1 | cut -d: -f1)
  [ -n "$at" ] || { echo "the window title is not in $exe"; return 1; }
  cp "$exe" "$work/tampered.exe"
  printf 'h' | dd of="$work/tampered.exe" bs=1 seek="$at" conv=notrunc status=none
  cmp -s "$exe" "$work/tampered.exe" && { echo "the copy was not changed"; return 1; }
  refused "$work/tampered.exe" "$certs/ca.pem"
}
check "the signature covers the embedded script" tampered

# The build follows its settings: configure and relink in a folder of its own.
build="$work/build"
configure() { # extra -D arguments
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DHOLLOWMERE_SIGN_PKCS12= -DHOLLOWMERE_SIGN_PASSWORD_FILE= -DHOLLOWMERE_TIMESTAMP_URL= \
    -DHOLLOWMERE_LAUNCHER_VERSION= "$@" \
    >"$work/configure.out" 2>"$work/configure.err"
}
relink() { cmake --build "$build" --target HollowmereLauncher >"$work/build.out" 2>&1 || { cat "$work/build.out"; return 1; }; }
built="$build/bootstrap/HollowmereLauncher.exe"
unsigned_said_once() {
  configure || { cat "$work/configure.err"; return 1; }
  [ "$(grep -c 'HollowmereLauncher.exe will be unsigned' "$work/configure.err")" = 1 ] || { cat "$work/configure.err"; return 1; }
  relink && refused "$built" "$certs/ca.pem"
}
check "without a certificate the exe is unsigned, and the build says so once" unsigned_said_once
signed_after_settings() {
  configure -DHOLLOWMERE_SIGN_PKCS12="$certs/signer.p12" -DHOLLOWMERE_SIGN_PASSWORD_FILE="$certs/password.txt" ||
    { cat "$work/configure.err"; return 1; }
  ! grep -q 'will be unsigned' "$work/configure.err" && relink && signed_by_test_publisher "$built"
}
check "given a certificate, the same build folder signs the exe" signed_after_settings
check "without it again, the exe is unsigned again" unsigned_said_once
new_certificate() {
  mkdir -p "$work/renewed"
  cp "$certs/signer.p12" "$certs/password.txt" "$work/renewed/"
  configure -DHOLLOWMERE_SIGN_PKCS12="$work/renewed/signer.p12" -DHOLLOWMERE_SIGN_PASSWORD_FILE="$work/renewed/password.txt" &&
    relink && signed_by_test_publisher "$built" || return 1
  # A renewed certificate in the same file, from another CA.
  "$root/tests/signing/make-cert.sh" "$work/renewed" >/dev/null && relink &&
    verifies "$built" "$work/renewed/ca.pem" && refused "$built" "$certs/ca.pem"
}
check "a new certificate in the same file signs anew" new_certificate
wrong_password() {
  echo wrong >"$work/wrong.txt"
  configure -DHOLLOWMERE_SIGN_PKCS12="$certs/signer.p12" -DHOLLOWMERE_SIGN_PASSWORD_FILE="$work/wrong.txt" || return 1
  ! relink && said_wrong_password && [ ! -e "$built.signed" ] &&
    # and stays failed: a second build must not take the unsigned exe for done.
    ! relink && said_wrong_password
}
# CMake wraps its message at the width of the paths in it.
said_wrong_password() { tr -s ' \n' '  ' <"$work/build.out" | grep -q 'sign.cmake: signing .*(Wrong password?)'; }
check "a wrong password fails the build, and the next build too" wrong_password
check "a password file without a certificate is refused" \
  bash -c '! "$@"' _ configure -DHOLLOWMERE_SIGN_PASSWORD_FILE="$certs/password.txt"

# The exe carries the launcher version the build was given, the project's
# when none: the embedded script's one version line says it.
embeds_version() { # GIVEN EXPECTED
  configure -DHOLLOWMERE_LAUNCHER_VERSION="$1" || { cat "$work/configure.err"; return 1; }
  relink || return 1
  grep -aF -e "\$script:CurrentVersion = '" "$built" >"$work/version-lines.txt"
  [ "$(grep -acF -e "\$script:CurrentVersion = '$2'" "$built")" = 1 ] && [ "$(wc -l <"$work/version-lines.txt")" = 1 ] ||
    { echo "version lines in the exe:"; cat "$work/version-lines.txt"; return 1; }
}
project_version=$(sed -n 's/^project(Hollowmere VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
check "the exe embeds the launcher version it was given" embeds_version 7.3.0-test 7.3.0-test
check "the exe embeds the project's version when given none" embeds_version "" "$project_version"

# scripts/build hands every setting to CMake on every run, from the
# environment alone, so that the cache never keeps an earlier run's value;
# files named relative to where the build was started are made absolute. A
# stand-in cmake first on PATH records the Windows configure line.
build_settings() { # EXPECTED [NAME=VALUE]: scripts/build, started in $work, passes EXPECTED
  local expected=$1; shift
  mkdir -p "$work/stand-in"
  cat >"$work/stand-in/cmake" <<STANDIN
#!/bin/sh
[ "\$1 \$2" = "--preset windows" ] && printf '%s\n' "\$@" >"$work/configure-args.txt"
exit 0
STANDIN
  chmod +x "$work/stand-in/cmake"
  rm -f "$work/configure-args.txt"
  (cd "$work" && env -u HOLLOWMERE_MANIFEST_KEYS -u HOLLOWMERE_MIRRORS -u HOLLOWMERE_LAUNCHER_VERSION PATH="$work/stand-in:$PATH" "$@" "$root/scripts/build") >/dev/null || return 1
  grep -qxF -- "$expected" "$work/configure-args.txt" || { cat "$work/configure-args.txt"; return 1; }
}
while IFS='|' read -r name expected setting; do
  check "scripts/build passes $name" build_settings "$expected" ${setting:+"$setting"}
done <<CASES
no manifest keys when none are set|-DHOLLOWMERE_MANIFEST_KEYS=|
manifest keys named relative to where it started as absolute paths|-DHOLLOWMERE_MANIFEST_KEYS=$work/keys/a.pub.pem;$work/keys/b.pub.pem|HOLLOWMERE_MANIFEST_KEYS=keys/a.pub.pem;keys/b.pub.pem
absolute manifest key paths as they are|-DHOLLOWMERE_MANIFEST_KEYS=/srv/keys/primary.pub.pem|HOLLOWMERE_MANIFEST_KEYS=/srv/keys/primary.pub.pem
no mirrors when none are set|-DHOLLOWMERE_MIRRORS=|
the mirrors as given|-DHOLLOWMERE_MIRRORS=cdn1.example.net;cdn2.example.net:8443|HOLLOWMERE_MIRRORS=cdn1.example.net;cdn2.example.net:8443
no launcher version when none is set|-DHOLLOWMERE_LAUNCHER_VERSION=|
the launcher version as given|-DHOLLOWMERE_LAUNCHER_VERSION=2.1.0-rc.1|HOLLOWMERE_LAUNCHER_VERSION=2.1.0-rc.1
CASES

if [ "$failures" -gt 0 ]; then echo "signing: $failures failed"; exit 1; fi
echo "signing: all passed"

#!/usr/bin/env bash
# make-cert.sh OUTDIR
#
# Makes a throwaway code-signing certificate for the build to sign with, the
# way an operator's real one is shaped (a leaf for code signing under a CA):
#   OUTDIR/ca.pem                 the CA that issued it: osslsigncode verify -CAfile
#   OUTDIR/signer.p12             the certificate and its key (PKCS#12)
#   OUTDIR/password.txt           the PKCS#12 password
#   OUTDIR/other-ca.pem           a CA that issued nothing here
# Every run makes new ones; nothing leaves OUTDIR.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ca() { # NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$tmp/$1.key" -out "$out/$1.pem" 2>/dev/null
}
ca ca "/CN=Hollowmere Test Code Signing CA"
ca other-ca "/CN=Hollowmere Unrelated Test CA"

openssl req -newkey rsa:2048 -nodes -subj "/CN=Hollowmere Test Publisher" \
  -keyout "$tmp/signer.key" -out "$tmp/signer.csr" 2>/dev/null
cat >"$tmp/signer.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT
openssl x509 -req -in "$tmp/signer.csr" -CA "$out/ca.pem" -CAkey "$tmp/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
  -days 30 -extfile "$tmp/signer.ext" -out "$tmp/signer.pem" 2>/dev/null
openssl rand -hex 16 >"$out/password.txt"
openssl pkcs12 -export -inkey "$tmp/signer.key" -in "$tmp/signer.pem" -certfile "$out/ca.pem" \
  -name "Hollowmere Test Publisher" -passout "file:$out/password.txt" -out "$out/signer.p12"

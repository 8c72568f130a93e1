#!/usr/bin/env bash
# make-ca.sh OUTDIR
#
# Makes a throwaway certificate authority and a server certificate for
# 127.0.0.1 and localhost signed by it, for the test servers only:
#   OUTDIR/ca.key, OUTDIR/ca.pem       the CA (never leaves this machine)
#   OUTDIR/trust.pem                   the CA certificate alone: give it to test
#                                      processes as SSL_CERT_FILE
#   OUTDIR/server.key, OUTDIR/server.pem   the servers' key and certificate
#   OUTDIR/expired.key, OUTDIR/expired.pem     the same names, signed by the CA,
#                                      but valid only in January 2020
#   OUTDIR/untrusted.key, OUTDIR/untrusted.pem the same names, self-signed
#   OUTDIR/expiring.key, OUTDIR/expiring.pem   the same names, from the CA, valid
#                                      for 5 days from when it was made (at least 1 left)
#
# Idempotent: a CA that is still valid for a week is kept (processes that
# already trust it keep working); the server certificate is reissued only when
# it is missing, expiring, or not signed by the current CA. Runs under a lock so
# parallel callers do not race.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)

exec 9>"$out/.lock"
flock 9

week=604800
days=90

valid_cert() { # FILE: exists, parses and stays valid for another week
  [ -s "$1" ] && openssl x509 -in "$1" -noout -checkend "$week" >/dev/null 2>&1
}

key_matches() { # CERT KEY
  [ -s "$2" ] || return 1
  local a b
  a=$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null) || return 1
  b=$(openssl pkey -in "$2" -pubout 2>/dev/null) || return 1
  [ "$a" = "$b" ]
}

tmp=$(mktemp -d "$out/.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if ! { valid_cert "$out/ca.pem" && key_matches "$out/ca.pem" "$out/ca.key" \
       && cmp -s "$out/ca.pem" "$out/trust.pem"; }; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ca.key" 2>/dev/null
  openssl req -x509 -new -key "$tmp/ca.key" -sha256 -days "$days" \
    -subj "/CN=Hollowmere test CA $(date -u +%Y%m%dT%H%M%SZ)" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$tmp/ca.pem"
  chmod 600 "$tmp/ca.key"
  # The key goes in first: a reader that sees the new CA also finds its key.
  mv -f "$tmp/ca.key" "$out/ca.key"
  mv -f "$tmp/ca.pem" "$out/ca.pem"
  rm -f "$out/server.pem"   # signed by the old CA
fi
# trust.pem is a copy, not a link, so a later CA change never alters a file a
# running process already loaded behind its back.
cmp -s "$out/ca.pem" "$out/trust.pem" 2>/dev/null || { cp "$out/ca.pem" "$tmp/trust.pem"; mv -f "$tmp/trust.pem" "$out/trust.pem"; }

# What a server certificate for the test servers carries.
cat >"$tmp/ext.cnf" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF

if ! { valid_cert "$out/server.pem" && key_matches "$out/server.pem" "$out/server.key" \
       && openssl verify -CAfile "$out/ca.pem" "$out/server.pem" >/dev/null 2>&1; }; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/server.key" 2>/dev/null
  openssl req -new -key "$tmp/server.key" -subj "/CN=localhost" -out "$tmp/server.csr"
  openssl x509 -req -in "$tmp/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAcreateserial -CAserial "$tmp/ca.srl" -sha256 -days "$((days - 1))" \
    -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
  chmod 600 "$tmp/server.key"
  mv -f "$tmp/server.key" "$out/server.key"
  mv -f "$tmp/server.pem" "$out/server.pem"
fi

# Certificates that a client must refuse, for the tests of its error texts.
if ! { [ -s "$out/expired.pem" ] && key_matches "$out/expired.pem" "$out/expired.key" \
       && openssl verify -no_check_time -CAfile "$out/ca.pem" "$out/expired.pem" >/dev/null 2>&1; }; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/expired.key" 2>/dev/null
  openssl req -new -key "$tmp/expired.key" -subj "/CN=localhost" -out "$tmp/expired.csr"
  # `openssl x509` cannot date a certificate in the past; `openssl ca` can.
  : >"$tmp/index.txt"
  echo 01 >"$tmp/serial"
  cat >"$tmp/ca.cnf" <<EOF
[ca]
default_ca = past
[past]
database = $tmp/index.txt
new_certs_dir = $tmp
serial = $tmp/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[ext]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EOF
  openssl ca -batch -config "$tmp/ca.cnf" -cert "$out/ca.pem" -keyfile "$out/ca.key" -in "$tmp/expired.csr" \
    -out "$tmp/expired.pem" -startdate 20200101000000Z -enddate 20200201000000Z -extensions ext -notext 2>/dev/null
  chmod 600 "$tmp/expired.key"
  mv -f "$tmp/expired.key" "$out/expired.key"
  mv -f "$tmp/expired.pem" "$out/expired.pem"
fi
# A certificate that is valid but ends within days: an operator's check warns of it.
if ! { [ -s "$out/expiring.pem" ] && openssl x509 -in "$out/expiring.pem" -noout -checkend 86400 >/dev/null 2>&1 \
       && key_matches "$out/expiring.pem" "$out/expiring.key" \
       && openssl verify -CAfile "$out/ca.pem" "$out/expiring.pem" >/dev/null 2>&1; }; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/expiring.key" 2>/dev/null
  openssl req -new -key "$tmp/expiring.key" -subj "/CN=localhost" -out "$tmp/expiring.csr"
  openssl x509 -req -in "$tmp/expiring.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAcreateserial -CAserial "$tmp/ca.srl" -sha256 -days 5 \
    -extfile "$tmp/ext.cnf" -out "$tmp/expiring.pem" 2>/dev/null
  chmod 600 "$tmp/expiring.key"
  mv -f "$tmp/expiring.key" "$out/expiring.key"
  mv -f "$tmp/expiring.pem" "$out/expiring.pem"
fi
if ! { valid_cert "$out/untrusted.pem" && key_matches "$out/untrusted.pem" "$out/untrusted.key"; }; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/untrusted.key" 2>/dev/null
  openssl req -x509 -new -key "$tmp/untrusted.key" -sha256 -days "$days" -subj "/CN=localhost" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -out "$tmp/untrusted.pem"
  chmod 600 "$tmp/untrusted.key"
  mv -f "$tmp/untrusted.key" "$out/untrusted.key"
  mv -f "$tmp/untrusted.pem" "$out/untrusted.pem"
fi

#!/usr/bin/env bash
# Creates the throwaway material that the local stand-in service and the tests use:
# a self-signed certificate for 127.0.0.1/localhost (CA:TRUE, so it is both the
# server certificate and the trust anchor), server certificates it signed, and a
# passwordless minisign key pair.
set -euo pipefail
out=$1
mkdir -p "$out/tls" "$out/minisign"
if [ ! -f "$out/tls/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
    -subj "/CN=ORMI local service" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=digitalSignature,keyEncipherment,keyCertSign" \
    -keyout "$out/tls/key.pem" -out "$out/tls/cert.pem" 2>/dev/null
  # A second, unrelated certificate: a server the shell must not trust.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 \
    -subj "/CN=Untrusted" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$out/tls/untrusted-key.pem" -out "$out/tls/untrusted-cert.pem" 2>/dev/null
fi
# Server certificates that the first one, as an authority, signed: one for 127.0.0.1 and
# localhost, one for another name only. Trusting the authority means trusting the first
# for this host, and not the second.
for name in signed signed-other; do
  if [ ! -f "$out/tls/$name-cert.pem" ]; then
    san="IP:127.0.0.1,DNS:localhost"
    [ "$name" = signed-other ] && san="DNS:other.invalid"
    openssl req -new -newkey rsa:2048 -nodes -subj "/CN=ORMI $name server" \
      -keyout "$out/tls/$name-key.pem" -out "$out/tls/$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
      "$san" > "$out/tls/$name.ext"
    openssl x509 -req -in "$out/tls/$name.csr" -CA "$out/tls/cert.pem" -CAkey "$out/tls/key.pem" \
      -CAcreateserial -CAserial "$out/tls/ca.srl" -days 3650 -extfile "$out/tls/$name.ext" \
      -out "$out/tls/$name-cert.pem" 2>/dev/null
    rm -f "$out/tls/$name.csr" "$out/tls/$name.ext"
  fi
done
if [ ! -f "$out/minisign/key.pub" ]; then
  rm -f "$out/minisign/key.sec" "$out/minisign/key.pubfile"
  minisign -G -W -p "$out/minisign/key.pubfile" -s "$out/minisign/key.sec" >/dev/null
  base64 -w0 "$out/minisign/key.pubfile" > "$out/minisign/key.pub"
fi

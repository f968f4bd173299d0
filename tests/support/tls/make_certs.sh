#!/usr/bin/env bash
# make_certs.sh OUTDIR: a certificate authority of its own and two server certificates for
# 127.0.0.1, for HTTPS origins in tests and benchmarks:
#   ca.pem                     the authority's certificate (name it in SSL_CERT_FILE to trust it)
#   server.pem, server.key     signed by that authority
#   untrusted.pem, untrusted.key  signed by itself (no authority vouches for it)
# Short-lived P-256 keys; nothing of the system's trust is touched.
set -euo pipefail
out="${1:?usage: make_certs.sh OUTDIR}"
mkdir -p "$out"
cd "$out"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj /CN=vidnative-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
openssl req -x509 "${ec[@]}" -keyout untrusted.key -out untrusted.pem -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
rm -f server.csr server.ext ca.srl

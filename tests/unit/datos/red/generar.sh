#!/bin/sh
# Makes the TLS test files once (they are committed; valid for 100 years).
#   ca.pem            a test root, trusted by the tests through SSL_CERT_FILE
#   servidor.pem/key  signed by that root, for localhost and 127.0.0.1
#   otro.pem/key      signed by that root, for otro.invalid only (name mismatch)
#   ajeno.pem/key     self-signed, for localhost and 127.0.0.1 (unknown issuer)
set -e
cd "$(dirname "$0")"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
dias=36525
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$t/ca.key" -out ca.pem -days $dias \
  -subj "/CN=Forjadex prueba CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
firmar() {  # nombre SAN
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$t/$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$t/$1.ext"
  openssl x509 -req -in "$t/$1.csr" -CA ca.pem -CAkey "$t/ca.key" -CAserial "$t/ca.srl" -CAcreateserial \
    -out "$1.pem" -days $dias -extfile "$t/$1.ext"
}
firmar servidor "DNS:localhost,IP:127.0.0.1"
firmar otro "DNS:otro.invalid"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ajeno.key -out ajeno.pem -days $dias \
  -subj "/CN=ajeno" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"

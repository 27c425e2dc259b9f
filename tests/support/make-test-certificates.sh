#!/usr/bin/env bash
# Makes a throw-away certificate authority and two server certificates signed by it, for
# the tests' HTTPS server on 127.0.0.1:
#   ca.pem                      the authority (trusted only where a test puts it in the CA bundle)
#   server.pem, server.key      for 127.0.0.1 and localhost
#   wrong-host.pem, .key        for another host name only
set -euo pipefail
dir=${1:?usage: make-test-certificates.sh <directory>}
mkdir -p "$dir"
cd "$dir"

newKey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

openssl req -x509 "${newKey[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=VELMIR test authority" 2>/dev/null

makeServerCertificate()
{
    local name=$1 names=$2
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$names" > "$name.ext"
    openssl req -new "${newKey[@]}" -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
        -days 2 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

makeServerCertificate server "IP:127.0.0.1,DNS:localhost"
makeServerCertificate wrong-host "DNS:other-host.invalid"

#!/usr/bin/env bash
# Runs a test program where the system's CA bundle also trusts a throw-away test authority,
# so that HTTPS through the product's own code can be tried against the tests' server.
#
# The bundle is replaced only inside a private mount namespace that ends with the program;
# the machine's own bundle is never touched. The certificates' directory is handed to the
# program in VELMIR_TEST_TLS_DIR. Exits 77 (skipped) when no mount namespace can be made.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bundle=/etc/ssl/certs/ca-certificates.crt

work=$(mktemp -d /tmp/velmir-test-ca-XXXXXX)
trap 'rm -rf "$work"' EXIT

bash "$here/make-test-certificates.sh" "$work"
cat "$bundle" "$work/ca.pem" > "$work/bundle.crt"

unshareOptions=(--mount --propagation private)
[ "$(id -u)" -eq 0 ] || unshareOptions+=(--map-root-user)

if ! unshare "${unshareOptions[@]}" true 2>/dev/null; then
    echo "run-with-test-ca: cannot make a mount namespace here; skipped" >&2
    exit 77
fi

export VELMIR_TEST_TLS_DIR="$work"
unshare "${unshareOptions[@]}" bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
    run-with-test-ca "$work/bundle.crt" "$bundle" "$@"

#!/usr/bin/env bash
# Shows the whole product at work on a machine without the device or a display: sets up, builds
# the application, and runs it unchanged in a sandbox (tools/sandbox.sh) against the simulated
# TW38 (tools/device_simulator) and a local copy of the maker's web server. A full update is
# performed by clicking the window's button, and a screenshot of each stage is left in
# demo-screenshots/: 1-ready, 2-looking, 3-downloading, 4-preparing, 5-updating, 6-restarting,
# 7-done. The sandbox's namespaces need root: as another user it asks sudo.
#
#   bash scripts/demo.sh [build directory]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
out="$root/demo-screenshots"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target VelmirTW38Updater

rm -rf "$out"
work=$(mktemp -d /tmp/velmir-demo.XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || sudo rm -rf "$work"' EXIT

asRoot=()
[ "$(id -u)" -eq 0 ] || asRoot=(sudo)

status=0
"${asRoot[@]}" /usr/bin/python3 "$root/tests/e2e/scenarios.py" run demo \
    --app "$build/VelmirTW38Updater_artefacts/Release/VelmirTW38Updater" --work "$work" --out "$out" || status=$?

if [ "$status" -ne 0 ]; then
    echo "demo: the update did not go as shown above" >&2
    exit "$status"
fi
echo "Screenshots of every stage are in $out:"
ls -1 "$out"

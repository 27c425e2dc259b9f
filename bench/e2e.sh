#!/usr/bin/env bash
# End-to-end figures of the real application against the simulated device, each part in its own
# sandbox (tools/sandbox.sh), printed as one table:
#   - click to final report for a 2 MiB image with a device that answers at once, against the
#     time of curl for the same body from the same server, plus dd bs=32768 oflag=dsync onto the
#     same drive, plus 0.8 s (the polling and the 100 ms signal);
#   - the CPU that the application uses while a wait runs its full 30 s;
#   - the time from start to the window being mapped, median of 5;
#   - the peak resident memory of a full update with a 16 MiB image.
# Not a test: the figures depend on the machine and its load. Needs root, for the sandboxes.
#
#   bash bench/e2e.sh [build directory]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target VelmirTW38Updater >/dev/null

work=$(mktemp -d /tmp/velmir-e2e-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/e2e_bench.py" run --app "$build/VelmirTW38Updater_artefacts/Release/VelmirTW38Updater" \
    --work "$work"

#!/usr/bin/env bash
# End-to-end figures of the real application against the simulated device, each part in its own
# sandbox (tools/sandbox.sh), printed as one table:
#   - click to final report for a 2 MiB image with a device that answers at once, less the time
#     of curl for the same body from the same server and of cp onto the same drive;
#   - with the terminal command, from each change of the device (drive mounted, drive removed,
#     port added) to the updater's next step (its first write, its final report);
#   - the CPU (and the wake-ups of every thread) that the window and the command use while a wait
#     runs its full 30 s, and the window on its first screen, also with the desktop's
#     accessibility bus there (no screen reader, and assistive technology on); the command's
#     while another process changes /dev in a loop (with udisks there too, udisksd's and the bus
#     daemon's as well);
#   - the time from start to the window being mapped, median of 5;
#   - the peak resident memory of a full update with a 16 MiB image.
# Not a test: the figures depend on the machine and its load. Needs root, for the sandboxes.
#
#   bash bench/e2e.sh [build directory] [--parts click-to-report,change-to-action,...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
shift || true

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target VelmirTW38Updater VelmirTW38UpdateCommand >/dev/null

work=$(mktemp -d /tmp/velmir-e2e-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/e2e_bench.py" run --app "$build/VelmirTW38Updater_artefacts/Release/VelmirTW38Updater" \
    --command "$build/velmir-tw38-update" --work "$work" "$@"

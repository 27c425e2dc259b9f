#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (on a virtual display when none is set).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"

cd "$build"
if [ -n "${DISPLAY:-}" ]; then
    ctest --output-on-failure "$@"
else
    xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" ctest --output-on-failure "$@"
fi

# The same tests under AddressSanitizer and ThreadSanitizer (all but the end-to-end ones),
# then each fuzzer for a bounded time.
bash "$root/scripts/run-sanitizers.sh" "$@"
bash "$root/scripts/run-fuzzers.sh"

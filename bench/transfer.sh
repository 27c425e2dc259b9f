#!/usr/bin/env bash
# Benchmarks of the firmware transfer, against public tools on the same machine in the
# same run: the download against curl, the image check against a loop that reads one word
# per block, the copy against dd, and the download's peak memory. Prints one table of
# medians. Not a test: the figures depend on the machine and its load.
#
#   bash bench/transfer.sh [build directory] [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${2:-9}

for tool in curl dd; do
    command -v "$tool" >/dev/null || { echo "transfer.sh: needs $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target TransferBench >/dev/null
"$build/bench/TransferBench" --runs "$runs"

#!/usr/bin/env bash
# Sets everything up, builds the application and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target VelmirTW38Updater
exec "$build/VelmirTW38Updater_artefacts/Release/VelmirTW38Updater"

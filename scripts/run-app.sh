#!/usr/bin/env bash
# Installs what building and running needs (scripts/setup.sh --run), builds the application and
# starts it. The tests are not built here; scripts/run-tests.sh sets up and builds them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"

bash "$root/scripts/setup.sh" --run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target VelmirTW38Updater
exec "$build/VelmirTW38Updater_artefacts/Release/VelmirTW38Updater"

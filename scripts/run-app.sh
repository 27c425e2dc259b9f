#!/usr/bin/env bash
# Installs what building and running needs (scripts/setup.sh --run), builds the application and
# starts it. The tests are not built here; scripts/run-tests.sh sets up and builds them.
#
# The run command builds in a directory of its own, build-run/, in CMake's Quick configuration
# (see CMakeLists.txt): not optimised, so JUCE compiles soonest, with JUCE's debug checks off as
# in the package. build/ is left to the test command and package.sh, which make the release build
# that is tested and packed; neither reads build-run/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-run"
buildType=Quick

# A build-run/ left by a run as root (with sudo) or as another user cannot be written here, and
# Ninja would say only "Error writing to build log: Permission denied".
if [ -d "$build" ] && [ -n "$(find "$build" ! -type l ! -writable -print -quit)" ]; then
    echo "run-app: $build holds files that $(id -un) may not change (left by a run as root or as another user):" \
         "remove it (sudo rm -rf \"$build\") and run again" >&2
    exit 1
fi

# Two runs at once in one clone would install, fetch and configure over each other (apt's lock,
# JUCE's unpacking, CMake's compiler checks all fail then): the second waits for the first's
# build. The lock is let go before the application starts, so a second run still reaches it
# (and is told there what holds the device).
mkdir -p "$build"
exec 9>"$build/.run-app.lock"
if ! flock -n 9; then
    echo "run-app: another run in this clone is setting up or building; waiting for it"
    flock 9
fi

bash "$root/scripts/setup.sh" --run
# A configured tree reconfigures itself when a CMake file changes; one configured for another
# build type (an older run command's) is configured again.
if [ ! -f "$build/build.ninja" ] || ! grep -qsx "CMAKE_BUILD_TYPE:STRING=$buildType" "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$buildType" -DVELMIR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target VelmirTW38Updater
exec 9>&-
exec "$build/VelmirTW38Updater_artefacts/$buildType/VelmirTW38Updater"

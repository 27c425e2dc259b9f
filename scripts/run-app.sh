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

bash "$root/scripts/setup.sh" --run
# A configured tree reconfigures itself when a CMake file changes; one configured for another
# build type (an older run command's) is configured again.
if [ ! -f "$build/build.ninja" ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$buildType" "$build/CMakeCache.txt"; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$buildType" -DVELMIR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target VelmirTW38Updater
exec "$build/VelmirTW38Updater_artefacts/$buildType/VelmirTW38Updater"

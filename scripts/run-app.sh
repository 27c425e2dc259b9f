#!/usr/bin/env bash
# Installs what building and running needs (scripts/setup.sh --run), builds the application and
# starts it. The tests are not built here; scripts/run-tests.sh sets up and builds them.
#
# The run command builds in a directory of its own, build-run/, without the release build's -O3
# and link-time optimisation: CMake's MinSizeRel (-Os, NDEBUG, so the same code as the package
# with JUCE's debug checks off) compiles JUCE's large modules in less time, and compiling JUCE
# is most of a first run. build/ is left to the test command and package.sh, which make the
# release build that is tested and packed; neither reads build-run/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-run"
buildType=MinSizeRel

bash "$root/scripts/setup.sh" --run
# A configured tree reconfigures itself when a CMake file changes.
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$buildType" -DVELMIR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target VelmirTW38Updater
exec "$build/VelmirTW38Updater_artefacts/$buildType/VelmirTW38Updater"

#!/usr/bin/env bash
# Builds the Debian package of the updater from this checkout: sets up, builds (in build/, the
# same tree as the test command's) and packs build/package/velmir-tw38-updater_VERSION-1_ARCH.deb
# with CPack. Its last line of output is the package's path.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
out="$build/package"

bash "$root/scripts/setup.sh"
# A configured tree reconfigures itself when a CMake file changes; configuring it again
# regardless would regenerate the resources and relink every program.
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CPackConfig.cmake" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build"

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack --config CPackConfig.cmake -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"

shopt -s nullglob
packages=("$out"/*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "package: expected one .deb in $out, found ${#packages[@]}" >&2; exit 1; }
echo "${packages[0]}"

#!/usr/bin/env bash
# Builds the Debian package of the updater from this checkout: sets up, builds and packs
# BUILD/package/velmir-tw38-updater_VERSION-1_ARCH.deb with CPack. Its last line of output is the
# package's path.
#
#   bash scripts/package.sh                 for this machine, in build/ (the test command's tree)
#   bash scripts/package.sh --arch arm64    cross-compiled for 64-bit ARM in build-arm64/
#                                           (cmake/aarch64-linux-gnu.cmake)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=$(dpkg --print-architecture)
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        *) echo "package: unknown argument '$1' (--arch ARCH)" >&2; exit 2 ;;
    esac
done

configureArguments=()
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    build="$root/build"
elif [ "$arch" = arm64 ]; then
    build="$root/build-arm64"
    configureArguments=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake")
else
    echo "package: no cross build for '$arch' (arm64 only)" >&2
    exit 2
fi
out="$build/package"

bash "$root/scripts/setup.sh"
# A configured tree reconfigures itself when a CMake file changes; configuring it again
# regardless would regenerate the resources and relink every program.
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CPackConfig.cmake" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${configureArguments[@]}" >/dev/null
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

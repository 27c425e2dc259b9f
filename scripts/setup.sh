#!/usr/bin/env bash
# Prepares a Debian machine to build the updater, and fetches JUCE 8 into .deps/ beside the
# sources. Safe to run again; quiet when nothing is missing.
#
#   bash scripts/setup.sh --run    what building and starting the application needs: the
#                                  compilers, CMake, Ninja and the libraries that JUCE and the
#                                  updater link. Nothing else on the machine is changed.
#   bash scripts/setup.sh          that, and everything the test command's parts need: the test
#                                  tools (Xvfb, OCR, GoogleTest, clang, udisks, lintian,
#                                  mmdebstrap, ccache), the arm64 cross compilers with qemu, and the
#                                  :arm64 libraries, for which it adds the arm64 architecture to
#                                  dpkg once.
set -euo pipefail
# apt-get, given Ctrl-C while dpkg installs, lets dpkg finish and exits with success, and bash
# then goes on as if nothing had been pressed: the fetch and the build would follow. So Ctrl-C
# ends this script once the step it interrupted is over, by the same signal, so that the run
# command stops too.
trap 'trap - INT; kill -INT $$' INT

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"
juceVersion="8.0.6"
juceDir="$deps/juce"

forTests=yes
case ${1:-} in
    --run) forTests="" ;;
    "") ;;
    *) echo "setup: unknown option '$1' (--run, or none for everything the tests need)" >&2; exit 2 ;;
esac

# Building and running: the compilers and build tools, what fetching JUCE needs (apt's own keys,
# dpkg-source, xz, patch), and the development packages of the libraries JUCE and the updater link.
packages=(
    build-essential cmake ninja-build pkg-config dpkg-dev xz-utils patch ca-certificates debian-archive-keyring
    libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libsystemd-dev libusb-1.0-0-dev
)

testPackages=(
    libgtest-dev googletest
    xvfb xauth x11-utils x11-apps xdotool imagemagick tesseract-ocr
    openssl python3 util-linux iproute2 procps
    libssl-dev curl
    dbus-daemon python3-dbus python3-gi udisks2 polkitd systemd udev e2fsprogs
    # The window with a screen reader: the accessibility bus and registry, Orca, and pyatspi.
    orca python3-pyatspi at-spi2-core dbus dbus-x11
    clang libclang-rt-14-dev ccache
    lintian desktop-file-utils appstream mmdebstrap librsvg2-bin
    # The arm64 build: cross compilers, and qemu to run its programs and make an arm64 root.
    g++-aarch64-linux-gnu qemu-user-static binfmt-support arch-test
)

# The arm64 build's libraries, installed beside this machine's own (multiarch): the development
# packages of the build packages above, and the run-time libraries its programs need under qemu.
arm64Packages=(
    pkgconf libstdc++6
    libcurl4-openssl-dev libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libgtest-dev libssl-dev libsystemd-dev libusb-1.0-0-dev
)

if [ -n "$forTests" ]; then
    packages+=("${testPackages[@]}" "${arm64Packages[@]/%/:arm64}")
fi

sudoIfNeeded()
{
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# dpkg takes packages of another architecture only once it is told so: a change to the machine's
# package configuration, made once.
addArm64Architecture()
{
    dpkg --print-foreign-architectures | grep -qx arm64 && return 0
    echo "Adding the arm64 architecture to dpkg (for the arm64 build's libraries)"
    sudoIfNeeded dpkg --add-architecture arm64
}

# An installation stopped half-way (Ctrl-C, a closed terminal, a second run's kill) leaves dpkg's
# journal behind, and apt then installs nothing until `dpkg --configure -a` has been run: the
# run command would fail on every later try. That step is what apt asks for, and finishes only
# what was already begun.
finishInterruptedInstall()
{
    [ -z "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ] && [ -z "$(dpkg --audit 2>/dev/null)" ] && return 0
    echo "Finishing an interrupted package installation (dpkg --configure -a)"
    sudoIfNeeded env DEBIAN_FRONTEND=noninteractive dpkg --configure -a >/dev/null
}

installMissingPackages()
{
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    finishInterruptedInstall
    echo "Installing: ${missing[*]}"
    sudoIfNeeded apt-get update -qq
    sudoIfNeeded env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# debianMirror: the mirror this machine already uses for Debian.
source "$root/scripts/debian-mirror.sh"

# Our changes to JUCE, applied in name order to the unpacked sources; each file says what it
# changes and why.
jucePatchDir="$root/scripts/juce-patches"
# In .deps/juce, the sha256 of the patch set it was patched with: a tree patched with another set
# (or none, from before the patches) is unpacked and patched again.
jucePatchStamp="$juceDir/.velmir-patches.sha256"

jucePatches()
{
    (shopt -s nullglob; cd "$jucePatchDir" && for p in *.patch; do echo "$jucePatchDir/$p"; done) | LC_ALL=C sort
}

patchSetSum()
{
    local p
    { while read -r p; do basename "$p"; sha256sum < "$p"; done < <(jucePatches); } | sha256sum | cut -d' ' -f1
}

applyJucePatches()
{
    local dir=$1 p
    while read -r p; do
        echo "Patching JUCE: $(basename "$p")"
        patch -d "$dir" -p1 --batch --forward --quiet < "$p" \
            || { echo "setup: $(basename "$p") does not apply to JUCE $juceVersion" >&2; exit 1; }
    done < <(jucePatches)
    patchSetSum > "$dir/$(basename "$jucePatchStamp")"
}

fetchJuce()
{
    [ -f "$juceDir/CMakeLists.txt" ] && [ "$(cat "$jucePatchStamp" 2>/dev/null)" = "$(patchSetSum)" ] && return 0
    rm -rf "$deps"/juce-* "$juceDir.tmp"
    echo "Fetching JUCE $juceVersion from Debian's next release (source package juce)..."
    local work="$deps/apt"
    rm -rf "$work"
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debianMirror) trixie main" > "$work/sources.list"
    local aptOptions=(
        -o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=-
        -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
        -o APT::Sandbox::User=root -qq
    )
    apt-get "${aptOptions[@]}" update
    (cd "$work/src" && apt-get "${aptOptions[@]}" source --download-only juce)
    local dsc
    dsc=$(ls "$work"/src/juce_"$juceVersion"*.dsc | head -n 1)
    rm -rf "$juceDir.tmp"
    # apt has already checked the files against the signed release index.
    dpkg-source -x "$dsc" "$juceDir.tmp" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }
    grep -q "project(JUCE VERSION 8\." "$juceDir.tmp/CMakeLists.txt" || { echo "setup: the fetched JUCE is not JUCE 8" >&2; exit 1; }
    applyJucePatches "$juceDir.tmp"
    rm -rf "$juceDir"
    mv "$juceDir.tmp" "$juceDir"
    rm -rf "$work" "$deps"/juce_*.orig.tar.*
}

[ -z "$forTests" ] || addArm64Architecture
installMissingPackages
mkdir -p "$deps"
fetchJuce

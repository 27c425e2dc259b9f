#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it as Debian and a device owner
# would meet it:
#
#   - its name, its control fields (dependencies found by dpkg-shlibdeps, udisks2 recommended)
#     and its file list (packaging/linux/package-files.txt);
#   - lintian (no error, no warning), desktop-file-validate and appstreamcli validate;
#   - the maintainer scripts: the udev rule reloaded and only the TW38's serial port triggered
#     where udev runs, nothing where it does not;
#   - its Depends against the names that Debian has and Ubuntu lacks
#     (packaging/linux/debian-only-packages.txt);
#   - a whole update against the simulated device with each of the package's own programs
#     (unpacked from the .deb, not the build tree's; arm64 ones run under qemu): the window's
#     (end-to-end scenario "success-from-normal-mode") and the terminal command's, as over ssh
#     ("command-success-from-normal-mode"), and the command's where nothing mounts the boot drive,
#     through the boot loader's USB interface ("command-drive-not-mounted-no-udisks-written-over-usb");
#   - on clean roots of Debian 12 and Debian 13 (of Debian 12 for arm64, under qemu), each in a
#     private mount namespace over a throw-away overlay: `apt-get install ./the.deb` pulls its
#     dependencies, the udev rule is in place, the installed command opens its window on Xvfb
#     (screenshot), the menu entry's icon is rendered from the installed files (screenshot),
#     and `apt-get purge` leaves the root as it was.
#
#   bash scripts/check-package.sh                 the package for this machine (build/)
#   bash scripts/check-package.sh --arch arm64    the cross-compiled arm64 one (build-arm64/)
#
# Each clean root is made once with mmdebstrap from the mirror in this machine's apt
# configuration and kept in /var/cache/velmir-tw38-updater (or the user's cache directory),
# together with the packages that apt downloads into it; it is made again only when missing,
# in a folder of its own that is renamed into place when complete, so that runs side by side
# never see half a root. The host is not changed: every mount lives in the private namespace
# and ends with it.
#
# Logs and screenshots go to BUILD/package-check/. Needs root for the clean roots and the
# end-to-end scenario; without it those checks are skipped. Exits non-zero when a check fails,
# and when one was skipped unless VELMIR_ALLOW_SKIPS=1 asks for skips; the last line is
# "N passed, N failed, N skipped".
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
appId="com.velmir.TW38Updater"
command="velmir-tw38-updater"
windowTitle="VelmirTW38Updater Version"

arch=$(dpkg --print-architecture)
mode=main
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --clean-root|--maintainer-scripts) mode=$1; shift; break ;;
        *) echo "check-package: unknown argument '$1' (--arch ARCH)" >&2; exit 2 ;;
    esac
done

# The clean roots that the package is installed on, by the name of their folder in the cache.
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    state="$root/build/package-check"
    cleanRoots=(debian-12 debian-13)
else
    state="$root/build-$arch/package-check"
    cleanRoots=("debian-12-$arch")
fi
results="$state/results"

if [ "$(id -u)" -eq 0 ]; then
    cache=/var/cache/velmir-tw38-updater
else
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/velmir-tw38-updater"
fi

#===============================================================================
# Each check runs in a subshell with -e, its output in a log of its own; the result is one line
# of $results, so that the checks made inside the namespace are counted with the others.
check()
{
    local name=$1
    shift
    local log="$state/logs/$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-').log"
    # Not in an || list: there, bash would ignore the subshell's -e.
    ( set -e; "$@" ) >"$log" 2>&1
    local status=$?
    if [ $status -eq 0 ]; then
        echo "passed $name" >>"$results"
        echo "PASS  $name"
    elif [ $status -eq 77 ]; then
        echo "skipped $name" >>"$results"
        echo "SKIP  $name ($(tail -n 1 "$log"))"
    else
        echo "failed $name" >>"$results"
        echo "FAIL  $name (log: $log)"
        tail -n 25 "$log" | sed 's/^/      /'
    fi
    return 0
}

needsRoot()
{
    if [ "$(id -u)" -ne 0 ]; then
        echo "needs root (namespaces and mounts)"
        exit 77
    fi
}

noCleanRoot()
{
    needsRoot
    fail "there is no clean root"
}

fail()
{
    echo "$*" >&2
    exit 1
}

summary()
{
    local passed failed skipped
    passed=$(grep -c '^passed ' "$results")
    failed=$(grep -c '^failed ' "$results")
    skipped=$(grep -c '^skipped ' "$results")
    local verdict=""
    if [ "$skipped" -gt 0 ] && [ "${VELMIR_ALLOW_SKIPS:-0}" != 1 ]; then
        verdict=" (a skip fails the check unless VELMIR_ALLOW_SKIPS=1 asks for skips)"
    fi
    echo "$passed passed, $failed failed, $skipped skipped$verdict"
    [ "$failed" -eq 0 ] && [ -z "$verdict" ]
}

controlField()
{
    dpkg-deb --field "$deb" "$1"
}

#===============================================================================
# The package as a file.

buildPackage()
{
    bash "$root/scripts/package.sh" --arch "$arch" | tee "$state/package-path"
    deb=$(tail -n 1 "$state/package-path")
    [ -f "$deb" ]
}

checkName()
{
    local version
    version=$(sed -n 's/^project *(VELMIR_TW38_UPDATER VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    echo "package: $(basename "$deb"), project version $version"
    [ "$(controlField Package)" = "$command" ] || fail "the package is called $(controlField Package)"
    [[ "$(controlField Version)" == "$version"-* ]] || fail "version $(controlField Version), not $version-N"
    [ "$(controlField Architecture)" = "$arch" ] || fail "the package is for $(controlField Architecture), not $arch"
    [ "$(basename "$deb")" = "${command}_$(controlField Version)_$(controlField Architecture).deb" ] \
        || fail "the file is not named after the package, its version and architecture"
}

checkControlFields()
{
    dpkg-deb --info "$deb"
    local depends recommends
    depends=$(controlField Depends)
    recommends=$(controlField Recommends)
    # Versioned entries for the linked libraries come from dpkg-shlibdeps only.
    for library in 'libc6 (>=' 'libcurl4 (>=' 'libstdc++6 (>=' 'libfreetype6 (>=' libx11-6 'libusb-1.0-0 (>='; do
        [[ ", $depends," == *", $library"* ]] || fail "Depends lacks $library: $depends"
    done
    [[ "$depends" != *udisks2* ]] || fail "udisks2 is required, not recommended"
    [ "$recommends" = "udisks2" ] || fail "Recommends is '$recommends', not udisks2"
}

# Every dependency must be installable on Ubuntu too. Ubuntu's archive is not asked (the check
# needs no network): the names that Debian has and Ubuntu lacks are kept, each with its reason,
# in a reviewed list. An entry with alternatives passes when one of them is not on the list.
checkDependsOnUbuntu()
{
    local list="$root/packaging/linux/debian-only-packages.txt" entry alternative found=0
    local debianOnly
    debianOnly=$(sed 's/#.*//' "$list" | awk 'NF { print $1 }')
    [ -n "$debianOnly" ] || fail "$list names no package"
    while read -r entry; do
        local everyAlternativeMissing=yes
        for alternative in $(echo "$entry" | sed 's/([^)]*)//g; s/:any//g' | tr '|' ' '); do
            grep -qxF "$alternative" <<< "$debianOnly" || everyAlternativeMissing=""
        done
        if [ -n "$everyAlternativeMissing" ]; then
            echo "Depends: $entry: not in Ubuntu: $(grep -E "^${entry%% *}[[:space:]]" "$list" | sed 's/^[^[:space:]]*[[:space:]]*//')"
            found=1
        fi
    done < <(controlField Depends | tr ',' '\n' | sed 's/^ *//; /^$/d')
    [ "$found" -eq 0 ] || fail "the package cannot be installed on Ubuntu"
    echo "Depends: $(controlField Depends)"
    echo "none of them is among the $(wc -l <<< "$debianOnly") names that Ubuntu lacks"
}

checkFileList()
{
    dpkg-deb --contents "$deb"
    diff -u "$root/packaging/linux/package-files.txt" \
         <(dpkg-deb --contents "$deb" | awk '$6 !~ /\/$/ { print $6 }' | LC_ALL=C sort)
    # Everything belongs to root; nothing is writable by others.
    if dpkg-deb --contents "$deb" | awk '$2 != "root/root" || $1 ~ /w.$/ || $1 ~ /^.....w/' | grep .; then
        fail "owned by another user than root, or writable by others"
    fi
}

checkLintian()
{
    lintian --version
    lintian --fail-on error,warning --display-info "$deb"
    echo "overridden, each with its reason:"
    lintian --fail-on none --show-overrides "$deb" | grep -E '^[NO]: '
}

checkDesktopEntry()
{
    desktop-file-validate "$unpacked/usr/share/applications/$appId.desktop"
    [ -z "$(desktop-file-validate "$unpacked/usr/share/applications/$appId.desktop")" ]
    grep -qx "StartupWMClass=VelmirTW38Updater" "$unpacked/usr/share/applications/$appId.desktop"
}

checkMetainfo()
{
    local report
    report=$(appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$appId.metainfo.xml")
    echo "$report"
    if echo "$report" | grep -qE '^[EWI]: '; then
        fail "not clean"
    fi
}

checkEndToEnd()
{
    needsRoot
    [ "$arch" = "$(dpkg --print-architecture)" ] || { source "$root/scripts/arm64-emulation.sh"; enableArm64Emulation; }
    /usr/bin/python3 "$root/tests/e2e/scenarios.py" run success-from-normal-mode \
        --app "$unpacked/usr/bin/$command" --work "$state/e2e"
}

# The terminal command's whole update, on a pseudo-terminal as over ssh (a Raspberry Pi without a
# desktop is where it serves most); the window's binary is given only for the scenarios' options.
checkCommandEndToEnd()
{
    needsRoot
    [ "$arch" = "$(dpkg --print-architecture)" ] || { source "$root/scripts/arm64-emulation.sh"; enableArm64Emulation; }
    /usr/bin/python3 "$root/tests/e2e/command_scenarios.py" run command-success-from-normal-mode \
        --command "$unpacked/usr/bin/velmir-tw38-update" --app "$unpacked/usr/bin/$command" --work "$state/e2e"
}

# The terminal command's update where nothing mounts the boot drive (no udisks, as on a Raspberry Pi
# Lite over ssh): the firmware goes in through the boot loader's USB interface, which the sandbox
# reaches through the USB library stand-in of the package's architecture, built in the same tree.
checkCommandOverUsb()
{
    needsRoot
    [ "$arch" = "$(dpkg --print-architecture)" ] || { source "$root/scripts/arm64-emulation.sh"; enableArm64Emulation; }
    local build
    build=$(dirname "$state")
    cmake --build "$build" --target UsbLibraryStandIn >/dev/null
    /usr/bin/python3 "$root/tests/e2e/command_scenarios.py" run command-drive-not-mounted-no-udisks-written-over-usb \
        --command "$unpacked/usr/bin/velmir-tw38-update" --app "$unpacked/usr/bin/$command" --work "$state/e2e" \
        --usb-library "$build/tests/libvelmir-usb-standin.so"
}

#===============================================================================
# The maintainer scripts, against a made-up /sys and a stand-in udevadm that notes its calls,
# in a private mount namespace: with udev running (its control socket exists) and without.

checkMaintainerScripts()
{
    needsRoot
    dpkg-deb --control "$deb" "$state/control"
    unshare --mount --propagation private /bin/bash "${BASH_SOURCE[0]}" --arch "$arch" --maintainer-scripts "$state/control"
}

maintainerScriptsInside()
{
    local control=$1 fake="$state/udev-stand-in"
    mkdir -p "$fake/bin"
    printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$fake" > "$fake/bin/udevadm"
    chmod 755 "$fake/bin/udevadm"
    mount -t tmpfs velmir-sys /sys
    mount -t tmpfs velmir-run /run
    addTty ttyACM0 usb1/1-2 16d0 13a1    # the TW38
    addTty ttyACM1 usb1/1-3 16d0 0abc    # another board of the same maker
    addTty ttyUSB0 usb1/1-4 0403 6001    # a serial adapter
    mkdir -p /sys/devices/platform/serial8250/tty/ttyS0
    ln -s ../../devices/platform/serial8250/tty/ttyS0 /sys/class/tty/ttyS0
    ln -s ../.. /sys/devices/platform/serial8250/tty/ttyS0/device

    echo "without udev:"
    runMaintainerScript "$control/postinst" configure
    runMaintainerScript "$control/postrm" purge
    [ ! -s "$fake/calls" ] || fail "udevadm was called without udev: $(cat "$fake/calls")"

    echo "with udev:"
    mkdir -p /run/udev
    python3 -c 'import socket, sys; socket.socket (socket.AF_UNIX).bind (sys.argv[1])' /run/udev/control
    runMaintainerScript "$control/postinst" configure
    diff -u <(printf 'control --reload-rules\ntrigger --action=change /sys/class/tty/ttyACM0\n') "$fake/calls"
    : > "$fake/calls"
    runMaintainerScript "$control/postrm" remove
    diff -u <(printf 'control --reload-rules\n') "$fake/calls"
}

runMaintainerScript()
{
    echo "  $(basename "$1") $2"
    PATH="$state/udev-stand-in/bin:$PATH" sh -e "$@"
}

# A serial port as the kernel shows a USB one: the tty's "device" is the USB interface, whose
# parent carries the ids.
addTty()
{
    local name=$1 usb=/sys/devices/pci0000:00/0000:00:14.0/$2 vendor=$3 product=$4
    mkdir -p "$usb/${usb##*/}:1.0/tty/$name" /sys/class/tty
    echo "$vendor" > "$usb/idVendor"
    echo "$product" > "$usb/idProduct"
    ln -s ../.. "$usb/${usb##*/}:1.0/tty/$name/device"
    ln -s "$usb/${usb##*/}:1.0/tty/$name" "/sys/class/tty/$name"
}

#===============================================================================
# The clean roots: one Debian release each, for the package's architecture.

# Sets the names that the checks of one clean root use: its release and its places in the cache
# and in the state directory.
selectRoot()
{
    rootName=$1
    case $rootName in
        debian-12*) suite=bookworm; rootRelease="Debian 12" ;;
        debian-13*) suite=trixie; rootRelease="Debian 13" ;;
        *) fail "no release for the clean root $rootName" ;;
    esac
    [ "$arch" = "$(dpkg --print-architecture)" ] || rootRelease="$rootRelease $arch"
    cleanRoot="$cache/$rootName-root"
    aptArchives="$cache/$rootName-apt-archives"
    aptLists="$cache/$rootName-apt-lists"
    rootState="$state/$rootName"
}

prepareCleanRoot()
{
    needsRoot
    if [ -f "$cleanRoot/.velmir-ready" ]; then
        echo "reusing $cleanRoot"
        return 0
    fi
    source "$root/scripts/debian-mirror.sh"
    local mirror started=$SECONDS work
    mirror=$(debianMirror)
    [ "$arch" = "$(dpkg --print-architecture)" ] || { source "$root/scripts/arm64-emulation.sh"; enableArm64Emulation; }
    mkdir -p "$cache"
    # Half-made roots of runs that were stopped.
    find "$cache" -mindepth 1 -maxdepth 1 -name ".$rootName-root.*" -mmin +180 -exec rm -rf {} +
    work=$(mktemp -d "$cache/.$rootName-root.XXXXXX")
    # It becomes the root directory of the system.
    chmod 755 "$work"
    # mmdebstrap mounts /proc and /dev into the new root while it works: in a namespace of its own.
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
        mmdebstrap --variant=minbase --architectures="$arch" "$suite" "$work" "deb $mirror $suite main" \
        || { rm -rf "$work"; fail "mmdebstrap failed"; }
    touch "$work/.velmir-ready"
    # A run beside this one may have put its root in place first: that one is kept.
    if ! mv -T "$work" "$cleanRoot" 2>/dev/null; then
        rm -rf "$work"
        [ -f "$cleanRoot/.velmir-ready" ] || fail "could not put the root in place"
    fi
    echo "made the clean root in $((SECONDS - started)) s"
}

cleanRootChecks=(
    "apt-get install pulls the dependencies" installInRoot
    "udev rule and command in place" checkInstalledFiles
    "the installed command opens its window" startInRoot
    "the terminal command runs without a display, Error 1" runCommandInRoot
    "the menu entry and its icon" renderMenuEntry
    "apt-get purge removes everything" purgeInRoot
)

checkCleanRoot()
{
    local i prefix="clean $rootRelease root:"
    if [ "$(id -u)" -ne 0 ] || [ ! -f "$cleanRoot/.velmir-ready" ]; then
        for ((i = 0; i < ${#cleanRootChecks[@]}; i += 2)); do
            check "$prefix ${cleanRootChecks[i]}" noCleanRoot
        done
        return 0
    fi
    mkdir -p "$aptArchives/partial" "$aptLists/partial" "$rootState/root-mount"
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
        /bin/bash "${BASH_SOURCE[0]}" --arch "$arch" --clean-root "$deb" "$rootName"
    # A namespace that broke off early has not reported every check.
    for ((i = 0; i < ${#cleanRootChecks[@]}; i += 2)); do
        grep -qxF -e "passed $prefix ${cleanRootChecks[i]}" -e "failed $prefix ${cleanRootChecks[i]}" \
                  -e "skipped $prefix ${cleanRootChecks[i]}" "$results" \
            || check "$prefix ${cleanRootChecks[i]}" fail "not run"
    done
}

# Inside the namespace: process 1 of a new process namespace with private mounts.
cleanRootInside()
{
    deb=$1
    selectRoot "$2"
    local mount="$rootState/root-mount"
    mount -t tmpfs velmir-clean-root "$mount"
    mkdir -p "$mount/upper" "$mount/work" "$mount/root"
    target="$mount/root"
    mount -t overlay velmir-clean-root -o "lowerdir=$cleanRoot,upperdir=$mount/upper,workdir=$mount/work" "$target"
    mount -t proc proc "$target/proc"
    mount -t tmpfs -o mode=1777 velmir-tmp "$target/tmp"
    mount -t tmpfs -o mode=755 velmir-run "$target/run"
    makeDev "$target/dev"
    # What apt downloads is kept for the next run: the package lists and the packages.
    mount --bind "$aptArchives" "$target/var/cache/apt/archives"
    mount --bind "$aptLists" "$target/var/lib/apt/lists"
    cp /etc/resolv.conf "$target/etc/resolv.conf"
    cp "$deb" "$target/root/"
    packageInRoot="/root/$(basename "$deb")"

    listRoot >"$rootState/root-before.txt"
    installedPackages >"$rootState/packages-before.txt"
    local i
    for ((i = 0; i < ${#cleanRootChecks[@]}; i += 2)); do
        check "clean $rootRelease root: ${cleanRootChecks[i]}" "${cleanRootChecks[i + 1]}"
    done
}

# A /dev with the few devices that apt, dpkg and the application use.
makeDev()
{
    local dev=$1 node
    mount -t tmpfs -o mode=755 velmir-dev "$dev"
    for node in null zero full random urandom tty; do
        : >"$dev/$node"
        mount --bind "/dev/$node" "$dev/$node"
    done
    mkdir -p "$dev/pts" "$dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 velmir-devpts "$dev/pts"
    mount -t tmpfs -o mode=1777 velmir-shm "$dev/shm"
    ln -s pts/ptmx "$dev/ptmx"
    ln -s /proc/self/fd "$dev/fd"
}

# A command in the root, with the root's own environment: nothing of this machine's.
rootEnvironment=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)

inRoot()
{
    chroot "$target" "${rootEnvironment[@]}" "$@"
}

# The package's programs in the root, in a network namespace of their own: an updater running
# elsewhere on this machine (a developer's open window, say) holds the single-run lock, an
# abstract socket name, in the machine's namespace. They need no network for these checks.
programInRoot()
{
    unshare --net chroot "$target" "${rootEnvironment[@]}" "$@"
}

# apt in the root, with the package lists and packages kept in the cache: one run at a time.
aptInRoot()
{
    (
        flock 9
        inRoot apt-get "$@"
    ) 9>"$cache/$rootName-apt.lock"
}

# The package's commands: the names of its programs in /usr/bin.
packageCommands()
{
    dpkg-deb --contents "$deb" | awk '$6 ~ /^\.\/usr\/bin\/./ { sub(/.*\//, "", $6); print $6 }'
}

# Every file of the root except the state that apt, dpkg and the system keep changing anyway,
# and what the application itself leaves in /var/tmp (its single-instance lock).
listRoot()
{
    (cd "$target" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./run \
                                     -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
                                     -o -path ./var/log -o -path ./root -o -path './var/tmp/*' \) -prune -o -print \
        | LC_ALL=C sort)
}

installInRoot()
{
    aptInRoot update -q
    aptInRoot install -y -q --no-install-recommends "$packageInRoot"
    inRoot dpkg-query --show "$command"
    # Every dependency is now there: each package named in Depends, or one that provides it
    # (Debian 13's libcurl4t64 provides libcurl4).
    local dependency installed
    installed=$(inRoot dpkg-query --show --showformat='${db:Status-Abbrev}|${Package}|${Provides}\n' \
                    | awk -F'|' '$1 ~ /^ii/ { print $2; n = split($3, p, /, */); for (i = 1; i <= n; i++) { sub(/ .*/, "", p[i]); print p[i] } }')
    for dependency in $(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//'); do
        grep -qxF "$dependency" <<< "$installed" || fail "$dependency is neither installed nor provided"
        echo "$dependency: installed"
    done
}

installedPackages()
{
    inRoot dpkg-query --show --showformat='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | LC_ALL=C sort
}

checkInstalledFiles()
{
    cmp "$root/packaging/linux/70-velmir-tw38.rules" "$target/lib/udev/rules.d/70-velmir-tw38.rules"
    local program
    for program in $(packageCommands); do
        [ "$(inRoot sh -c "command -v $program")" = "/usr/bin/$program" ]
        # Its libraries resolve, those it opens at run time included.
        if inRoot ldd "/usr/bin/$program" | grep 'not found'; then
            fail "a library of $program is missing"
        fi
    done
    local library
    for library in libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrender.so.1 libXrandr.so.2; do
        inRoot ldconfig -p | grep -q "$library" || fail "$library is missing"
    done
}

# The installed command on an X server of its own, whose socket the root sees through a bind of
# the host's /tmp/.X11-unix (the root's /tmp is its own; the state directory may lie under the
# host's /tmp, which therefore stays as it is).
startInRoot()
{
    cd "$rootState"
    rm -f window.png
    # Not local: the EXIT trap runs after the function has returned.
    appPid="" xPid="" window=""
    local display
    exec 5< <(exec Xvfb -displayfd 1 -screen 0 1024x700x24 -nolisten tcp 2>xvfb.log)
    xPid=$!
    trap 'kill $appPid $xPid 2>/dev/null; wait; umount "$target/tmp/.X11-unix" 2>/dev/null' EXIT
    read -r -t 20 display <&5 || fail "Xvfb did not start"
    mkdir -p "$target/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$target/tmp/.X11-unix"
    export DISPLAY=":$display"
    programInRoot env DISPLAY=":$display" "$command" >app.log 2>&1 &
    appPid=$!
    for _ in $(seq 100); do
        # Only a mapped window: the framework may replace its first, hidden one meanwhile (slowly
        # enough under emulation to be found).
        window=$(xdotool search --onlyvisible --name "^$windowTitle" 2>/dev/null | head -n 1) && [ -n "$window" ] && break
        kill -0 $appPid 2>/dev/null || fail "the application ended: $(cat app.log)"
        sleep 0.2
    done
    [ -n "$window" ] || fail "no window appeared"
    xdotool getwindowname "$window"
    # Docks match the window to its launcher by this class.
    local class
    class=$(xprop -id "$window" WM_CLASS)
    echo "$class"
    [[ "$class" == *'"VelmirTW38Updater", "VelmirTW38Updater"' ]] || fail "WM_CLASS does not match StartupWMClass"
    xprop -len 1000000 -id "$window" _NET_WM_ICON | head -n 2 | grep 'Icon (256 x 256)' || fail "the window has no icon of its own"
    # The window may be mapped before its text is drawn: read it until it shows, up to 10 s.
    local tries
    for tries in $(seq 20); do
        import -window "$window" window.png
        tesseract window.png - 2>/dev/null >window.txt || true
        grep -q "Make sure the device is connected" window.txt && return 0
        sleep 0.5
    done
    fail "the window does not show the ready text: $(cat window.txt)"
}

# The terminal command as on a computer without a desktop: no display, no device, so Error 1.
runCommandInRoot()
{
    local status=0
    cd "$rootState"
    programInRoot velmir-tw38-update >command.out 2>command.err || status=$?
    cat command.out command.err
    [ "$status" -eq 1 ] || fail "status $status, not 1"
    grep -qx "Error 1: device not found." command.err || fail "no Error 1 on the error output"
    [ -f "$target/usr/share/man/man1/velmir-tw38-update.1.gz" ]
}

# What a desktop's menu shows for the entry: the icon that its Icon= names, from the installed
# hicolor theme, beside its Name and Comment.
renderMenuEntry()
{
    local entry="$target/usr/share/applications/$appId.desktop" icon name comment png
    icon=$(sed -n 's/^Icon=//p' "$entry")
    name=$(sed -n 's/^Name=//p' "$entry")
    comment=$(sed -n 's/^Comment=//p' "$entry")
    [ -x "$target/usr/bin/$(sed -n 's/^Exec=//p' "$entry" | cut -d' ' -f1)" ]
    png="$target/usr/share/icons/hicolor/48x48/apps/$icon.png"
    [ "$(identify -format '%wx%h' "$png")" = "48x48" ]
    [ -f "$target/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]
    convert -size 420x64 xc:'#f6f5f4' \
        "$png" -geometry +10+8 -composite \
        -font DejaVu-Sans-Bold -pointsize 15 -fill '#2e3436' -annotate +70+28 "$name" \
        -font DejaVu-Sans -pointsize 12 -fill '#5e6466' -annotate +70+48 "$comment" \
        "$rootState/menu-entry.png"
    # A picture, not a see-through or one-coloured square: a third of its pixels opaque at least,
    # and not all of one shade.
    local opaque spread
    opaque=$(convert "$png" -alpha extract -threshold 50% -format '%[fx:mean]' info:)
    spread=$(convert "$png" -background black -flatten -colorspace gray -format '%[fx:standard_deviation]' info:)
    echo "the icon: $opaque of it opaque, shades spread $spread"
    awk -v share="$opaque" 'BEGIN { exit !(share >= 0.33) }' || fail "the icon is nearly transparent ($opaque opaque)"
    awk -v spread="$spread" 'BEGIN { exit !(spread >= 0.05) }' || fail "the icon is a blank square (spread $spread)"
}

purgeInRoot()
{
    local added
    added=$(dpkg-deb --contents "$deb" | awk '$6 !~ /\/$/ { print substr($6, 2) }')
    aptInRoot purge -y -q --autoremove "$command"
    if inRoot dpkg-query --show "$command" 2>/dev/null; then
        fail "the package is still installed"
    fi
    local file
    for file in $added; do
        [ ! -e "$target$file" ] || fail "$file is still there"
    done
    # apt keeps what the root's own packages recommend, with its dependencies, when it came as a
    # dependency of ours (Debian 13's libc6 recommends libidn2-0): it stays as it would had it come
    # another way. Its files are left out of the comparison; apt must have nothing left to remove.
    local kept keptFiles=""
    kept=$(LC_ALL=C comm -13 "$rootState/packages-before.txt" <(installedPackages))
    if [ -n "$kept" ]; then
        echo "kept by apt:" $kept
        if aptInRoot autoremove --simulate | grep '^Remv'; then
            fail "apt would still remove packages"
        fi
        keptFiles=$(inRoot dpkg-query --listfiles $kept | sed 's|^/|./|' | LC_ALL=C sort -u \
                        | LC_ALL=C comm -23 - "$rootState/root-before.txt")
    fi
    listRoot | grep -vxF -f <(printf '%s\n' "$keptFiles" | sed '/^$/d') >"$rootState/root-after.txt"
    diff -u "$rootState/root-before.txt" "$rootState/root-after.txt"
}

#===============================================================================
main()
{
    rm -rf "$state"
    mkdir -p "$state/logs"
    : >"$results"

    check "package builds" buildPackage
    deb=$(tail -n 1 "$state/package-path" 2>/dev/null)
    if [ ! -f "$deb" ]; then
        summary
        exit 1
    fi
    unpacked="$state/unpacked"
    dpkg-deb --extract "$deb" "$unpacked"

    check "package name and version" checkName
    check "control fields" checkControlFields
    check "Depends name no package that Ubuntu lacks" checkDependsOnUbuntu
    check "file list" checkFileList
    check "lintian" checkLintian
    check "desktop-file-validate" checkDesktopEntry
    check "appstreamcli validate" checkMetainfo
    check "maintainer scripts: the udev rule applied to the TW38 only, nothing without udev" checkMaintainerScripts
    check "e2e success-from-normal-mode with the packaged binary" checkEndToEnd
    check "e2e command-success-from-normal-mode with the packaged terminal command" checkCommandEndToEnd
    check "e2e command-drive-not-mounted-no-udisks-written-over-usb with the packaged terminal command" checkCommandOverUsb
    local name
    for name in "${cleanRoots[@]}"; do
        selectRoot "$name"
        check "clean $rootRelease root prepared" prepareCleanRoot
        checkCleanRoot
    done
    summary
}

case $mode in
    --clean-root) cleanRootInside "$@" ;;
    --maintainer-scripts) ( set -e; maintainerScriptsInside "$@" ) ;;
    *) main ;;
esac

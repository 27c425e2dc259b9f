#!/usr/bin/env bash
# Runs a command in a throw-away copy of "a computer with a TW38 and the maker's web server",
# so that the real, unmodified updater can be run against the device simulator:
#
#   - its own mount, network and process namespaces (nothing outside them changes, and when the
#     command ends every process and mount of the sandbox goes with it);
#   - only a loopback network, with www.velmir.com mapped to 127.0.0.1 in a private /etc/hosts
#     (or, with --name-server silent, left to a name server that never answers);
#   - a certificate authority made for this run, added to a private copy of the system's CA
#     bundle (/etc/ssl/certs/ca-certificates.crt, the file libcurl reads on Debian);
#   - an HTTPS server on 127.0.0.1:443 that serves the firmware image and records each request;
#   - a private /dev (with its own pseudo-terminals and /dev/fuse), a private /sys holding a few
#     ordinary serial ports, private /tmp, /var/tmp and /media (where the boot drive is mounted);
#     the private network namespace also holds the updater's single-run lock, an abstract socket
#     name, so that sandboxes side by side do not see each other's;
#   - an X server (Xvfb) of its own, 1280 x 800.
#
# Usage: tools/sandbox.sh [options] -- COMMAND [ARGUMENTS...]
#   --state DIR      keep the sandbox's files (certificates, logs, X log) in DIR; by default a
#                    temporary directory that is removed afterwards
#   --image FILE     the firmware image to serve (default: none, every request gets 404)
#   --serve MODE     image (default), 404, html (a web page with status 200), or untrusted (the
#                    image, behind a certificate from an authority that nobody trusts)
#                    or one of the server faults of tools/firmware_server.py: 500, redirect-loop,
#                    stall-before-answer, stall-mid-body, close-mid-body
#   --rate BPS       serve at most BPS bytes per second (default: as fast as possible)
#   --udisks MODE    none (default), real or absent: with real, the storage services of a Linux desktop
#                    that mounts nothing by itself run in here (a system bus, systemd-udevd, polkitd
#                    and udisksd) for the simulator's loop-device drive (--drive-kind loop); absent is
#                    the same without udisks
#   --name-server MODE  none (default): www.velmir.com is found in /etc/hosts; silent: it is not,
#                    and a private resolv.conf names a name server on 127.0.0.53 that receives every
#                    query and never answers (a dead resolver); it logs each query as a JSON line in
#                    the file SANDBOX_NAME_QUERIES names
#   --polkit-mount USER  with --udisks real: a polkit rule lets USER mount removable file systems
#                    through udisks (org.freedesktop.udisks2.filesystem-mount), as polkit lets the
#                    active desktop session; without it only root may (polkit's own rules only)
#   --usb-library FILE  the USB library stand-in (tests/support/UsbLibraryStandIn.cpp), mounted in here
#                    over the machine's libusb-1.0.so.0 of its own architecture (amd64 or arm64), so that
#                    the programs, unchanged, reach the simulator's boot loader through it; nothing
#                    outside the sandbox sees it
#
# The command runs as root inside the sandbox with DISPLAY set, SANDBOX_DIR naming the state
# directory and SANDBOX_REQUESTS naming the server's request log (JSON lines), and with every
# signal at its default action, as from a terminal. Its exit status is the sandbox's. Needs root
# (for the namespaces and mounts).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
checkout=$(cd "$here/.." && pwd)
startDirectory=$(pwd)
python=/usr/bin/python3
display=:42

usage()
{
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//' >&2
    exit 2
}

#===============================================================================
# Outside: prepare the state directory, then start the inside in new namespaces.
outside()
{
    local state="" image="" serve="image" rate=0 keep=0 udisks="none" nameServer="none" polkitMount="" usbLibrary=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --state) state=$2; keep=1; shift 2 ;;
            --image) image=$(realpath "$2"); shift 2 ;;
            --serve) serve=$2; shift 2 ;;
            --rate) rate=$2; shift 2 ;;
            --udisks) udisks=$2; shift 2 ;;
            --name-server) nameServer=$2; shift 2 ;;
            --polkit-mount) polkitMount=$2; shift 2 ;;
            --usb-library) usbLibrary=$(realpath "$2"); shift 2 ;;
            --) shift; break ;;
            *) usage ;;
        esac
    done
    [ $# -gt 0 ] || usage
    case "$serve" in
        image|404|html|untrusted|500|redirect-loop|stall-before-answer|stall-mid-body|close-mid-body) ;;
        *) usage ;;
    esac
    case "$udisks" in
        none|real|absent) ;;
        *) usage ;;
    esac
    case "$nameServer" in
        none|silent) ;;
        *) usage ;;
    esac
    [[ "$polkitMount" =~ ^([a-z_][a-z0-9_-]*)?$ ]] || usage

    if [ "$(id -u)" -ne 0 ]; then
        echo "sandbox: needs root (namespaces and mounts)" >&2
        exit 77
    fi

    if [ -z "$state" ]; then
        state=$(mktemp -d /tmp/velmir-sandbox.XXXXXX)
    else
        mkdir -p "$state"
        state=$(realpath "$state")
    fi
    # The image may lie in a directory that the sandbox hides (/tmp): the server gets its own copy.
    mkdir -p "$state/server"
    if [ -n "$image" ]; then
        cp "$image" "$state/server/firmware.bin"
        image="$state/server/firmware.bin"
    fi
    case "$state/" in
        /var/tmp/*|/dev/*|/sys/*|/proc/*|/media/*) echo "sandbox: the state directory cannot be under $state" >&2; exit 2 ;;
    esac

    local status=0 child
    unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
        /bin/bash "${BASH_SOURCE[0]}" --inside "$state" "$image" "$serve" "$rate" "$udisks" "$nameServer" "$polkitMount" \
        "$usbLibrary" "$@" &
    child=$!
    trap 'kill -TERM $child 2>/dev/null' INT TERM HUP
    wait $child || status=$?
    # A signal interrupts the first wait; the second collects the sandbox's own end.
    wait $child 2>/dev/null || true
    trap - INT TERM HUP

    [ "$keep" -eq 1 ] || rm -rf "$state"
    return $status
}

#===============================================================================
# Inside: we are process 1 of a new process namespace, in new mount and network namespaces.
inside()
{
    state=$1 image=$2 serve=$3 rate=$4 udisks=$5 nameServer=$6 polkitMount=$7 usbLibrary=$8
    shift 8

    ip link set lo up
    makePrivateTmpfs /tmp
    makePrivateTmpfs /var/tmp
    mount -t tmpfs -o mode=755,size=64k sandbox-media /media
    makeHostsFile
    [ "$nameServer" = "none" ] || startSilentNameServer
    makeCertificates
    makeDev
    [ "$udisks" = "none" ] || startStorageServices
    [ -z "$usbLibrary" ] || mountUsbLibrary
    makeSys
    startServer
    startX

    export DISPLAY=$display SANDBOX_DIR=$state SANDBOX_REQUESTS=$state/server/requests.jsonl
    export SANDBOX_NAME_QUERIES=$state/name-server/queries.jsonl
    export HOME=/tmp/home XDG_CACHE_HOME=/tmp/home/.cache
    unset XAUTHORITY XDG_RUNTIME_DIR SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
    mkdir -p "$HOME"

    local status=0
    withDefaultSignals "$@" || status=$?
    stopServices
    return $status
}

# The sandbox runs as a background job of a non-interactive shell, which starts it with SIGINT
# and SIGQUIT ignored; an ignored signal stays ignored across exec, and the shell cannot undo it.
# The command gets what a program started from a terminal has: every signal's default action and
# no blocked signal, so that what a signal does to the programs under test can be tried in here.
withDefaultSignals()
{
    "$python" -c '
import os, signal, sys
for number in range(1, signal.NSIG):
    try:
        signal.signal(number, signal.SIG_DFL)
    except (OSError, ValueError):
        pass  # SIGKILL, SIGSTOP and the C library'"'"'s own
signal.pthread_sigmask(signal.SIG_SETMASK, [])
os.execvp(sys.argv[1], sys.argv[1:])
' "$@"
}

stopServices()
{
    kill ${serverPid:-} ${xPid:-} ${storagePid:-} ${busPid:-} ${nameServerPid:-} 2>/dev/null || true
    wait 2>/dev/null || true
}

# Mounts an empty tmpfs over dir. What the sandbox itself needs stays visible even when it lies
# below dir: the state directory, the checkout (its tools, the build and the tests) and the
# directory the command was started from. CI, for one, may clone the project under /tmp.
makePrivateTmpfs()
{
    local dir=$1 staging="" kept
    for kept in "$state" "$checkout" "$startDirectory"; do
        [ "$kept" != "$dir" ] || continue
        case "$kept/" in
            "$dir"/*)
                if [ -z "$staging" ]; then
                    staging=$(mktemp -d "$state/.private.XXXXXX")
                    mount -t tmpfs -o mode=1777 sandbox-tmp "$staging"
                fi
                mkdir -p "$staging/${kept#"$dir"/}"
                mount --bind "$kept" "$staging/${kept#"$dir"/}"
                ;;
        esac
    done

    if [ -n "$staging" ]; then
        mount --move "$staging" "$dir"
    else
        mount -t tmpfs -o mode=1777 sandbox-tmp "$dir"
    fi
}

makeHostsFile()
{
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$state/hosts"
    [ "$nameServer" != "none" ] || printf '127.0.0.1\twww.velmir.com velmir.com\n' >> "$state/hosts"
    mount --bind "$state/hosts" /etc/hosts
}

# The server's name is left to a name server that takes every query and never answers, as a dead
# resolver does: a lookup waits as long as the C library's defaults allow.
startSilentNameServer()
{
    local dir="$state/name-server"
    mkdir -p "$dir"
    printf 'nameserver 127.0.0.53\n' > "$dir/resolv.conf"
    mount --bind "$dir/resolv.conf" "$(realpath /etc/resolv.conf)"
    "$python" -c '
import json, socket, sys, time
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.53", 53))
log = open(sys.argv[1], "w", buffering=1)
open(sys.argv[2], "w").close()
while True:
    query, _ = server.recvfrom(4096)
    log.write(json.dumps({"time": time.time(), "bytes": len(query)}) + "\n")
' "$dir/queries.jsonl" "$dir/ready" 2> "$dir/name-server.log" &
    nameServerPid=$!
    waitFor "the silent name server" test -e "$dir/ready"
}

# A CA for this run, trusted through a private copy of the bundle, and a server certificate from
# it; plus a second CA that nobody trusts, for the "untrusted certificate" case.
makeCertificates()
{
    local pki="$state/pki"
    mkdir -p "$pki"
    newCa "$pki/ca" "VELMIR sandbox test CA"
    newCa "$pki/rogue-ca" "Nobody's CA"
    newServerCertificate "$pki/server" "$pki/ca"
    newServerCertificate "$pki/rogue-server" "$pki/rogue-ca"

    cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.crt" > "$pki/ca-certificates.crt"
    mount --bind "$pki/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
}

newCa()
{
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -keyout "$1.key" -out "$1.crt" -subj "/O=VELMIR test/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

newServerCertificate()
{
    local name=$1 ca=$2
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$name.key" -out "$name.csr" -subj "/O=VELMIR test/CN=www.velmir.com" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:www.velmir.com,DNS:velmir.com,IP:127.0.0.1\n' \
        > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$ca.crt" -CAkey "$ca.key" -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.crt" 2>/dev/null
}

# A /dev with the usual character devices, /dev/fuse for the boot drive, and a devpts instance of
# its own, so that the simulator's pseudo-terminals and /dev/ttyACM0 exist only in here.
makeDev()
{
    local dev="$state/.dev"
    mkdir -p "$dev"
    mount -t tmpfs -o mode=755,size=1m sandbox-dev "$dev"
    local node nodes="null zero full random urandom tty fuse"
    # The simulator's loop-device drive needs the loop control node; the loop device itself it makes.
    [ "$udisks" = "none" ] || nodes="$nodes loop-control"
    for node in $nodes; do
        if [ -e "/dev/$node" ]; then
            : > "$dev/$node"
            mount --bind "/dev/$node" "$dev/$node"
        fi
    done
    mkdir -p "$dev/pts" "$dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 sandbox-devpts "$dev/pts"
    mount -t tmpfs -o mode=1777 sandbox-shm "$dev/shm"
    ln -s pts/ptmx "$dev/ptmx"
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
    mount --move "$dev" /dev
}

# A /sys whose tty class lists what an ordinary PC has: virtual consoles, a built-in serial port
# and, on USB, an FTDI adapter and another board of the same maker (the same vendor id, another
# product). The simulator adds and removes the TW38 itself (a second simulator a second TW38, on a
# USB port of its own: 1-4 is left free for it), and enters its loop-device drives here too.
makeSys()
{
    local sys="$state/.sys"
    mkdir -p "$sys"
    mount -t tmpfs -o mode=755,size=4m sandbox-sys "$sys"
    mkdir -p "$sys/class/tty" "$sys/bus/usb/devices"

    local tty
    for tty in console ptmx tty tty0 tty1; do
        mkdir -p "$sys/devices/virtual/tty/$tty"
        printf 'MAJOR=5\nMINOR=0\nDEVNAME=%s\n' "$tty" > "$sys/devices/virtual/tty/$tty/uevent"
        ln -s "../../devices/virtual/tty/$tty" "$sys/class/tty/$tty"
    done

    local platform="devices/platform/serial8250/tty/ttyS0"
    mkdir -p "$sys/$platform"
    printf 'MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n' > "$sys/$platform/uevent"
    ln -s ../../../serial8250 "$sys/$platform/device"
    ln -s "../../$platform" "$sys/class/tty/ttyS0"

    addUsbSerial "$sys" 1-1 1-1:1.0 ttyUSB0 0403 6001 "ttyUSB0/tty/ttyUSB0"
    addUsbSerial "$sys" 1-3 1-3:1.0 ttyACM1 16d0 0abc "tty/ttyACM1"

    mount --move "$sys" /sys
}

addUsbSerial()
{
    local sys=$1 device=$2 interface=$3 name=$4 vendor=$5 product=$6 ttyPath=$7
    local usb="$sys/devices/pci0000:00/0000:00:14.0/usb1/$device"
    local node="$usb/$interface/$ttyPath"
    mkdir -p "$node"
    echo "$vendor" > "$usb/idVendor"
    echo "$product" > "$usb/idProduct"
    printf 'MAJOR=188\nMINOR=0\nDEVNAME=%s\n' "$name" > "$node/uevent"
    # As the kernel links it: the tty's "device" is the port's parent, a child of the USB device.
    ln -s "$(realpath -m --relative-to="$node" "$(dirname "$(dirname "$node")")")" "$node/device"
    ln -s "../../devices/pci0000:00/0000:00:14.0/usb1/$device/$interface/$ttyPath" "$sys/class/tty/$name"
    ln -s "../../../devices/pci0000:00/0000:00:14.0/usb1/$device" "$sys/bus/usb/devices/$device"
}

# The storage services of a Linux desktop whose automounter is off: a system bus, systemd-udevd,
# polkitd and (unless --udisks absent) udisksd. The daemons need the real /sys, so they run in a
# mount namespace of their own, made before the private /sys goes over it; /dev, /run and /media are
# shared with it, /media with shared propagation so that udisks' mounts show in here. udev runs
# only the rules that probe block devices and udisks' own, and marks as removable only the loop
# device whose image lies in this sandbox's state directory (other sandboxes' drives stay system
# devices, which udisks never offers to mount). Nothing of the computer's own is touched.
startStorageServices()
{
    local storage="$state/storage"
    mkdir -p "$storage/rules" "$storage/empty"
    mount -t tmpfs -o mode=755 sandbox-run /run
    mkdir -p /run/dbus /run/udev /run/udisks2
    [ ! -d /var/lib/udisks2 ] || mount -t tmpfs -o mode=700 sandbox-udisks /var/lib/udisks2
    mount --make-shared /media

    cp /lib/udev/rules.d/60-persistent-storage.rules /lib/udev/rules.d/80-udisks2.rules "$storage/rules/"
    # The kernel gives the backing file's path as seen from the machine's own root: when this runs
    # inside a chroot, the state directory's path is only the end of it.
    printf 'SUBSYSTEM=="block", KERNEL=="loop*", ATTR{loop/backing_file}=="*%s/*", ENV{UDISKS_SYSTEM}="0"\n' "$state" \
        > "$storage/rules/99-sandbox-removable.rules"
    mount --bind "$storage/rules" /lib/udev/rules.d
    makePolkitRules "$storage/polkit-rules"
    [ ! -d /etc/udev/rules.d ] || mount --bind "$storage/empty" /etc/udev/rules.d
    # Without udisks, the bus must not start it on demand either.
    [ "$udisks" = "real" ] || [ ! -d /usr/share/dbus-1/system-services ] \
        || mount --bind "$storage/empty" /usr/share/dbus-1/system-services

    dbus-daemon --system --nofork --nopidfile > "$storage/dbus.log" 2>&1 &
    busPid=$!
    waitFor "the system bus" test -S /run/dbus/system_bus_socket

    unshare --mount --propagation unchanged /bin/bash "${BASH_SOURCE[0]}" --storage-daemons "$storage" "$udisks" &
    storagePid=$!
    if [ "$udisks" = "real" ]; then
        waitFor "udisks" busctl --system status org.freedesktop.UDisks2
    fi
}

# polkit's rules in here: none of the computer's own, and with --polkit-mount the one that a
# desktop's active session has in effect, for that user alone.
makePolkitRules()
{
    local rules=$1
    mkdir -p "$rules"
    if [ -n "$polkitMount" ]; then
        printf '%s\n' 'polkit.addRule(function(action, subject) {' \
            "    if (action.id == \"org.freedesktop.udisks2.filesystem-mount\" && subject.user == \"$polkitMount\")" \
            '        return polkit.Result.YES;' '});' > "$rules/50-velmir-sandbox-mount.rules"
    fi
    chown -R polkitd "$rules" 2>/dev/null || true
    chmod 700 "$rules"
    [ ! -d /etc/polkit-1/rules.d ] || mount --bind "$rules" /etc/polkit-1/rules.d
}

# In the storage services' own mount namespace, with the real /sys.
storageDaemons()
{
    local storage=$1 udisks=$2 pids=()
    /lib/systemd/systemd-udevd > "$storage/udevd.log" 2>&1 &
    pids+=($!)
    /usr/lib/polkit-1/polkitd --no-debug > "$storage/polkitd.log" 2>&1 &
    pids+=($!)
    if [ "$udisks" = "real" ]; then
        /usr/libexec/udisks2/udisksd --no-debug > "$storage/udisksd.log" 2>&1 &
        pids+=($!)
    fi
    trap 'kill "${pids[@]}" 2>/dev/null; wait; exit 0' TERM INT HUP
    wait
}

# The stand-in goes over the libusb of its own architecture, which the programs of that architecture
# load (an arm64 program under qemu loads the arm64 one). The storage services, started before, keep
# the real one.
mountUsbLibrary()
{
    local library mounted=0
    for library in /usr/lib/*-linux-gnu/libusb-1.0.so.0; do
        [ -e "$library" ] || continue
        if [ "$(elfMachine "$library")" = "$(elfMachine "$usbLibrary")" ]; then
            mount --bind "$usbLibrary" "$(realpath "$library")"
            mounted=1
        fi
    done
    [ "$mounted" -eq 1 ] || { echo "sandbox: no libusb-1.0.so.0 of $usbLibrary's architecture here" >&2; exit 1; }
}

# An ELF file's machine field.
elfMachine()
{
    od -An -tu2 -j18 -N2 "$1" | tr -d ' '
}

startServer()
{
    mkdir -p "$state/server"
    local cert=server
    [ "$serve" != "untrusted" ] || cert=rogue-server
    local mode=$serve
    [ "$mode" != "untrusted" ] || mode=image
    [ -n "$image" ] || { mode=404; image=/dev/null; }
    rm -f "$state/server/ready"
    : > "$state/server/requests.jsonl"
    "$python" "$here/firmware_server.py" --cert "$state/pki/$cert.crt" --key "$state/pki/$cert.key" \
        --image "$image" --mode "$mode" --rate "$rate" --log "$state/server/requests.jsonl" \
        --ready "$state/server/ready" 2> "$state/server/server.log" &
    serverPid=$!
    waitFor "the HTTPS server" test -e "$state/server/ready"
}

# Xvfb compiles its keymap into /var/lib/xkb under a name made from the display number, which
# is the same in every sandbox: sandboxes side by side would write, read and remove each other's
# file ("Failed to compile keymap"), so each has its own.
startX()
{
    [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755,size=4m sandbox-xkb /var/lib/xkb
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset > "$state/xvfb.log" 2>&1 &
    xPid=$!
    waitFor "the X server" xdpyinfo -display "$display"
}

waitFor()
{
    local what=$1
    shift
    local tries
    for tries in $(seq 100); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "sandbox: $what did not start" >&2
    exit 1
}

if [ "${1:-}" = "--storage-daemons" ]; then
    shift
    storageDaemons "$@"
elif [ "${1:-}" = "--inside" ]; then
    shift
    trap stopServices EXIT
    inside "$@"
else
    outside "$@"
fi

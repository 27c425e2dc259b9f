# Sourced by the scripts that run arm64 programs on this machine. enableArm64Emulation makes sure
# that the kernel hands them to qemu: binfmt_misc mounted (it is not everywhere, in containers
# for one) and qemu-user-static's registration enabled. That registration has the F flag: the
# kernel opens qemu once, so that arm64 programs run inside a chroot or a namespace too.
enableArm64Emulation()
{
    local binfmt=/proc/sys/fs/binfmt_misc run=()
    [ "$(id -u)" -eq 0 ] || run=(sudo)
    if [ ! -e "$binfmt/status" ]; then
        "${run[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
    fi
    if [ ! -e "$binfmt/qemu-aarch64" ] || ! grep -qx enabled "$binfmt/qemu-aarch64"; then
        "${run[@]}" update-binfmts --enable qemu-aarch64
    fi
    grep -q '^flags: .*F' "$binfmt/qemu-aarch64" || { echo "qemu-aarch64 is registered without the F flag" >&2; return 1; }
}

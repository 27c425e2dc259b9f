#!/usr/bin/env bash
# Builds the tests under the sanitizers and runs them; any finding fails the run.
#
#   build-asan   AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer
#   build-tsan   ThreadSanitizer
#
# Both run every test except the end-to-end ones (label "e2e"), which start the real
# application in a sandbox and are covered by the normal build. Extra arguments go to ctest.
# SANITIZERS="address" or "thread" limits the run to one build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
suppressions="$root/scripts/sanitizers"
sanitizers=${SANITIZERS:-"address thread"}

bash "$root/scripts/setup.sh"

# halt_on_error: the first report ends the process with an error, so ctest sees a failed test.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$suppressions/tsan.supp:print_suppressions=0"

runOnDisplay()
{
    if [ -n "${DISPLAY:-}" ]; then
        "$@"
    else
        xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" "$@"
    fi
}

buildAndTest()
{
    local sanitizer=$1 build=$2
    shift 2
    local start=$SECONDS

    echo "=== $sanitizer sanitizer: configure and build in $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMIR_SANITIZE="$sanitizer" >/dev/null
    cmake --build "$build"
    local built=$SECONDS

    echo "=== $sanitizer sanitizer: tests"
    (cd "$build" && runOnDisplay ctest --output-on-failure --parallel 2 -LE e2e "$@")

    echo "=== $sanitizer sanitizer: built in $((built - start)) s, tested in $((SECONDS - built)) s"
}

for sanitizer in $sanitizers; do
    case $sanitizer in
        address) buildAndTest address "$root/build-asan" "$@" ;;
        thread)  buildAndTest thread "$root/build-tsan" "$@" ;;
        *) echo "run-sanitizers: unknown sanitizer '$sanitizer'" >&2; exit 2 ;;
    esac
done

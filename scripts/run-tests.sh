#!/usr/bin/env bash
# Sets everything up, builds and runs every test, on a virtual display when none is set:
#
#   suite     the normal build in build/ and all its tests, the end-to-end scenarios included
#   package   the Debian package of that build and its checks (scripts/check-package.sh)
#   arm64     the cross-compiled arm64 build in build-arm64/, its unit tests under qemu, and its
#             package with the same checks (an arm64 root, e2e with the arm64 binary)
#   address   the build in build-asan/ (clang, AddressSanitizer + LeakSanitizer + UBSan, with
#             libFuzzer's coverage hooks) and every test but the end-to-end ones
#   fuzzers   the libFuzzer targets of that same build, each run for FUZZ_SECONDS (60)
#   thread    the build in build-tsan/ (ThreadSanitizer) and every test but the end-to-end ones
#
#   bash scripts/run-tests.sh                    every part, in the order above (see below)
#   bash scripts/run-tests.sh suite fuzzers      only the parts named
#   bash scripts/run-tests.sh suite -- -R Copy   arguments after -- go to each ctest run
#   bash scripts/run-tests.sh --allow-skips ...  skipped tests do not fail the run (also VELMIR_ALLOW_SKIPS=1)
#
# When the normal suite runs together with parts that build (arm64, address, fuzzers, thread), its
# tests run in the background once its build is done, while those builds run in the foreground
# at the lowest processor priority; every other part's tests wait for the suite to end. The
# suite's output goes to build/ctest-output.log, and its summary (with any failed test's output)
# is printed when it ends.
#
# Any failed test or sanitizer finding fails the run, and so does any skipped test or package
# check (a test that did not run proves nothing) unless skips were asked for. At the end it
# prints where the time went, how well the compiler cache served, what was skipped, and a
# closing line with the number of skips.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
suppressions="$root/scripts/sanitizers"
fuzzSeconds=${FUZZ_SECONDS:-60}

parts=()
ctestArguments=()
allowSkips=${VELMIR_ALLOW_SKIPS:-0}
while [ $# -gt 0 ]; do
    case $1 in
        --allow-skips) allowSkips=1 ;;
        suite|package|arm64|address|fuzzers|thread) parts+=("$1") ;;
        sanitizers) parts+=(address thread) ;;
        --) shift; ctestArguments=("$@"); break ;;
        *) echo "run-tests: unknown part '$1' (suite, package, arm64, address, fuzzers, thread, sanitizers)" >&2; exit 2 ;;
    esac
    shift
done
[ ${#parts[@]} -gt 0 ] || parts=(suite package arm64 address fuzzers thread)
# The package check reads it too.
export VELMIR_ALLOW_SKIPS=$allowSkips

# Tests wait on devices, servers and timers far more than they compute, and every end-to-end
# scenario runs in namespaces of its own, so more of them than there are cores run side by side.
parallelTests=$(( $(nproc) * 2 ))
[ "$parallelTests" -ge 4 ] || parallelTests=4
# The normal build's suite is mostly end-to-end scenarios, which spend their time waiting on the
# simulated device and watching the screen: three of its tests for each core run side by side
# (six on two cores passed three whole runs while other builds loaded the machine; twelve were
# too many). The sanitizer suites compute and keep the number above.
suiteParallelTests=$(( $(nproc) * 3 ))
[ "$suiteParallelTests" -ge 6 ] || suiteParallelTests=6

#===============================================================================
timings=()
skipped=()
runStart=$SECONDS

timed()
{
    local name=$1
    shift
    local start=$SECONDS
    "$@"
    timings+=("$(printf '  %-40s %5d s' "$name" $((SECONDS - start)))")
}

printTimings()
{
    local status=$?
    stopBackgroundSuite
    echo
    echo "=== where the time went"
    printf '%s\n' "${timings[@]}"
    [ -z "$overlapNote" ] || echo "$overlapNote"
    printf '  %-40s %5d s\n' "total" $((SECONDS - runStart))
    printCacheUse
    printSkips
    if [ "$status" -eq 0 ]; then
        echo "=== run-tests: passed, ${#skipped[@]} skipped"
    else
        echo "=== run-tests: FAILED, ${#skipped[@]} skipped"
    fi
}

printSkips()
{
    [ ${#skipped[@]} -gt 0 ] || return 0
    echo "=== skipped"
    printf '  %s\n' "${skipped[@]}"
}

# A skip fails the run unless skips were asked for: run as a user who may not make the
# sandboxes, every device-level test would skip and the run would prove nothing.
failOnSkips()
{
    [ ${#skipped[@]} -gt 0 ] && [ "$allowSkips" != 1 ] || return 0
    echo "=== run-tests: ${#skipped[@]} skipped, and skips were not asked for (--allow-skips or VELMIR_ALLOW_SKIPS=1)"
    return 1
}

trap printTimings EXIT
# Ctrl-C or a kill ends the run through the exit trap above, which stops a suite in the background.
trap 'exit 130' INT
trap 'exit 143' TERM

runOnDisplay()
{
    if [ -n "${DISPLAY:-}" ]; then
        "$@"
    else
        xvfb-run --auto-servernum --server-args="-screen 0 1280x800x24" "$@"
    fi
}

#===============================================================================
# The compiler cache's hit rate counts this run's own compilations only: ccache logs each of them
# to a file of this run (other checkouts share the cache and may compile at the same time, so the
# cache's global counters would count theirs too).
cacheDir=""
cacheLog=$(mktemp -t velmir-ccache-run.XXXXXX)
export CCACHE_STATSLOG=$cacheLog

noteCacheDir()
{
    local build=$1
    [ -z "$cacheDir" ] || return 0
    cacheDir=$(sed -n 's/^VELMIR_CCACHE_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    command -v ccache >/dev/null || cacheDir=""
}

printCacheUse()
{
    if [ -z "$cacheDir" ]; then
        echo "=== compiler cache: not used"
        rm -f "$cacheLog"
        return 0
    fi
    local hits misses
    read -r hits misses < <(awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits++ }
                                 $1 == "cache_miss" { misses++ }
                                 END { print hits + 0, misses + 0 }' "$cacheLog")
    rm -f "$cacheLog"
    local total=$((hits + misses))
    local rate=0
    [ "$total" -eq 0 ] || rate=$((100 * hits / total))
    echo "=== compiler cache ($cacheDir): $hits hits, $misses misses: ${rate}% of $total compilations served from the cache"
}

#===============================================================================
# Configures a build directory. The AddressSanitizer build needs clang for libFuzzer; a directory
# that was made with another compiler is started afresh, as CMake cannot switch compilers.
configure()
{
    local build=$1 compiler=$2
    shift 2
    local environment=()
    if [ -n "$compiler" ]; then
        local cached
        cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
        if [ -n "$cached" ] && [ "$(readlink -f "$cached")" != "$(readlink -f "$(command -v "$compiler++")")" ]; then
            rm -rf "$build"
        fi
        environment=(CC="$compiler" CXX="$compiler++")
    fi
    whileSuiteRunsAtLowPriority env "${environment[@]}" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    noteCacheDir "$build"
}

compile()
{
    whileSuiteRunsAtLowPriority cmake --build "$1"
}

runTests()
{
    runTestsSideBySide "$parallelTests" "$@"
}

runSuiteTests()
{
    runTestsSideBySide "$suiteParallelTests" "$@"
}

# Runs the tests of a build that the arguments select, so many at a time.
runTestsSideBySide()
{
    local parallel=$1 build=$2 status=0
    shift 2
    (cd "$build" && runOnDisplay ctest --output-on-failure --parallel "$parallel" "$@" "${ctestArguments[@]}") 2>&1 \
        | tee "$build/ctest-output.log" || status=$?
    noteSkippedTests "$build"
    return "$status"
}

# ctest counts a skipped test as passed; its closing list names them.
noteSkippedTests()
{
    local build=$1 name
    while IFS= read -r name; do
        skipped+=("$(basename "$build"): $name")
    done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Skipped|Not Run|Disabled)\)$/\1/p' "$build/ctest-output.log")
}

#===============================================================================
# The normal suite in the background. Its end-to-end scenarios mostly wait on the simulated
# device, so the other parts' builds run meanwhile, at the lowest priority so that the scenarios'
# timed steps keep their processor (ionice would add nothing: the disks here have no I/O
# scheduler that honours it). When the suite ends, the build step then running gets the normal
# priority back (renice needs root for that; otherwise the next step has it). Its tests run in a
# process group of their own, which the exit trap ends, sandboxes and all, if the run stops
# before they do.
backgroundPid=""
overlapNote=""
foregroundGroup=$(ps -o pgid= $$ | tr -d ' ')

whileSuiteRunsAtLowPriority()
{
    if [ -n "$backgroundPid" ] && [ ! -e "$root/build/ctest-ended" ]; then
        nice -n 19 "$@"
    else
        "$@"
    fi
}

restoreForegroundPriority()
{
    ps -e -o pid=,pgid=,ni= | awk -v group="$foregroundGroup" '$2 == group && $3 == 19 { print $1 }' \
        | xargs -r renice -n 0 -p >/dev/null 2>&1 || true
}

startSuiteInBackground()
{
    local build=$1
    backgroundStart=$(date +%s)
    rm -f "$build/ctest-ended"
    echo "=== suite: tests in the background, output in $build/ctest-output.log"
    set -m
    ( trap - EXIT INT TERM
      status=0
      (cd "$build" && runOnDisplay ctest --output-on-failure --parallel "$suiteParallelTests" "${ctestArguments[@]}") \
          > "$build/ctest-output.log" 2>&1 || status=$?
      date +%s > "$build/ctest-ended"
      restoreForegroundPriority
      exit "$status" ) &
    backgroundPid=$!
    set +m
}

# Waits for the suite in the background, prints its summary and failures, and notes its time and
# how long the builds ran beside it.
finishBackgroundSuite()
{
    local build=$1 status=0
    [ -n "$backgroundPid" ] || return 0
    local foregroundEnd
    foregroundEnd=$(date +%s)
    wait "$backgroundPid" || status=$?
    backgroundPid=""
    local backgroundEnd
    backgroundEnd=$(cat "$build/ctest-ended" 2>/dev/null || date +%s)
    local firstEnd=$(( foregroundEnd < backgroundEnd ? foregroundEnd : backgroundEnd ))
    timings+=("$(printf '  %-40s %5d s' "suite: tests (in the background)" $((backgroundEnd - backgroundStart)))")
    overlapNote=$(printf '  (the suite'"'"'s tests and the builds listed before them ran side by side for %d s,\n   so the lines add up to more than the total)' \
                        $((firstEnd - backgroundStart)))
    echo "=== suite: tests ended; their summary (passed tests left out):"
    grep -vE '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$)' "$build/ctest-output.log" || true
    noteSkippedTests "$build"
    return "$status"
}

stopBackgroundSuite()
{
    [ -n "$backgroundPid" ] || return 0
    echo "=== stopping the suite's tests in the background"
    kill -TERM -- "-$backgroundPid" 2>/dev/null || true
    # A sandbox's first process is its namespace's init, which a TERM from outside does not end:
    # what is left after ten seconds is killed, and the namespace with it.
    local second
    for second in {1..10}; do
        kill -0 -- "-$backgroundPid" 2>/dev/null || break
        sleep 1
    done
    kill -KILL -- "-$backgroundPid" 2>/dev/null || true
    wait "$backgroundPid" 2>/dev/null || true
    backgroundPid=""
}

#===============================================================================
suite()
{
    buildSuite
    timed "suite: tests" runSuiteTests "$root/build"
}

buildSuite()
{
    local build="$root/build"
    # The tests are asked for by name: a build/ configured without them (by hand, or by an older
    # run command) gets them back.
    timed "suite: configure" configure "$build" "" -DVELMIR_BUILD_TESTS=ON
    timed "suite: build" compile "$build"
}

# Checks a package (of this machine's architecture, or --arch ARCH) and notes the checks that it skipped.
checkPackage()
{
    local label=$1 results=$2 status=0 name
    shift 2
    timed "$label" bash "$root/scripts/check-package.sh" "$@" || status=$?
    while IFS= read -r name; do
        skipped+=("$label: $name")
    done < <(sed -n 's/^skipped //p' "$results" 2>/dev/null)
    return "$status"
}

package()
{
    checkPackage "package: build and check" "$root/build/package-check/results"
}

# The arm64 programs run on this machine under qemu (binfmt_misc). Under emulation the unit tests
# run that need neither a sandbox nor minutes: the end-to-end scenarios run in the package checks
# with the packaged arm64 binary instead, and the fifty-update soak is left to the native build.
arm64Built=""

buildArm64()
{
    [ -z "$arm64Built" ] || return 0
    local build="$root/build-arm64"
    timed "arm64: configure" configure "$build" "" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
    timed "arm64: build" compile "$build"
    arm64Built=yes
}

arm64()
{
    local build="$root/build-arm64"
    buildArm64
    source "$root/scripts/arm64-emulation.sh"
    enableArm64Emulation
    timed "arm64: unit tests under qemu" runTests "$build" -LE "e2e|long"
    checkPackage "arm64: package and its checks" "$root/build-arm64/package-check/results" --arch arm64
}

# halt_on_error: the first report ends the process with an error, so ctest sees a failed test.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$suppressions/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$suppressions/tsan.supp:print_suppressions=0"

addressBuilt=""

buildAddress()
{
    [ -z "$addressBuilt" ] || return 0
    local build="$root/build-asan"
    timed "address: configure" configure "$build" clang -DVELMIR_SANITIZE=address
    timed "address: build (tests and fuzzers)" compile "$build"
    addressBuilt=yes
}

address()
{
    buildAddress
    timed "address: tests" runTests "$root/build-asan" -LE e2e
}

threadBuilt=""

buildThread()
{
    [ -z "$threadBuilt" ] || return 0
    timed "thread: configure" configure "$root/build-tsan" "" -DVELMIR_SANITIZE=thread
    timed "thread: build" compile "$root/build-tsan"
    threadBuilt=yes
}

thread()
{
    buildThread
    timed "thread: tests" runTests "$root/build-tsan" -LE e2e
}

#===============================================================================
# Each fuzzer runs from a fresh seed corpus; a crash, a sanitizer finding or a failed check of
# the fuzzer's own fails the run, and the input that did it is kept in build-asan/fuzz/artifacts/.
runFuzzer()
{
    local fuzzer=$1 seeds=$2
    shift 2
    local work="$root/build-asan/fuzz"
    local corpus="$work/corpus" log="$work/$fuzzer.log"
    echo "=== fuzzers: $fuzzer for $fuzzSeconds s"
    mkdir -p "$corpus/$fuzzer" "$work/artifacts"
    # New inputs go into the first directory; the seeds stay as generated. The value profile
    # guides the mutations towards the constants that the checks compare against.
    if ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" \
       "$work/$fuzzer" "$corpus/$fuzzer" "$corpus/seed/$seeds" \
           -max_total_time="$fuzzSeconds" -timeout=10 -use_value_profile=1 \
           -print_final_stats=1 -artifact_prefix="$work/artifacts/$fuzzer-" "$@" > "$log" 2>&1; then
        grep -E '^(Done|stat::)' "$log" || true
    else
        echo "=== fuzzers: $fuzzer FAILED; its output:"
        head -c 30000 "$log"
        return 1
    fi
}

fuzzers()
{
    buildAddress
    local corpus="$root/build-asan/fuzz/corpus"
    rm -rf "$corpus"
    python3 "$root/fuzz/make-seed-corpus.py" "$corpus/seed"
    timed "fuzzers: both, side by side" runSideBySide fuzzImageCheck fuzzMountTable
}

fuzzImageCheck()
{
    runFuzzer FirmwareImageFuzzer image -max_len=8192
}

fuzzMountTable()
{
    runFuzzer MountTableFuzzer mounttable -max_len=32768 -dict="$root/fuzz/MountTableFuzzer.dict"
}

# Each fuzzer is one process on one core: with a core for each they run side by side and each
# still gets its whole time. Their reports are printed one after the other.
runSideBySide()
{
    local jobs=() reports=() status=0 task
    for task in "$@"; do
        local report="$root/build-asan/fuzz/$task.report"
        reports+=("$report")
        if [ "$(nproc)" -ge $# ]; then
            "$task" > "$report" 2>&1 &
            jobs+=($!)
        else
            "$task" > "$report" 2>&1 || status=1
        fi
    done
    for task in "${jobs[@]}"; do
        wait "$task" || status=1
    done
    cat "${reports[@]}"
    return "$status"
}

#===============================================================================
timed "set-up" bash "$root/scripts/setup.sh"

# The builds that the named parts need, besides the normal one.
otherBuilds=()
for part in "${parts[@]}"; do
    case $part in
        arm64) build=buildArm64 ;;
        address|fuzzers) build=buildAddress ;;
        thread) build=buildThread ;;
        *) continue ;;
    esac
    [[ " ${otherBuilds[*]} " == *" $build "* ]] || otherBuilds+=("$build")
done

if [[ " ${parts[*]} " == *" suite "* ]] && [ ${#otherBuilds[@]} -gt 0 ]; then
    echo "=== suite"
    buildSuite
    startSuiteInBackground "$root/build"
    for build in "${otherBuilds[@]}"; do
        name=${build#build}
        echo "=== ${name,,}: build, beside the suite's tests"
        "$build"
    done
    finishBackgroundSuite "$root/build"
    for part in "${parts[@]}"; do
        [ "$part" = suite ] && continue
        echo "=== $part"
        "$part"
    done
else
    for part in "${parts[@]}"; do
        echo "=== $part"
        "$part"
    done
fi
failOnSkips

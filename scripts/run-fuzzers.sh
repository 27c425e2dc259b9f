#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for a bounded time
# from a fresh seed corpus. A crash, a sanitizer finding or a failed check of the fuzzer's
# own fails the run; the input that did it is kept in build-fuzz/artifacts/.
# FUZZ_SECONDS sets each fuzzer's time (default 60).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-60}

bash "$root/scripts/setup.sh"

start=$SECONDS
echo "=== fuzzers: configure and build in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELMIR_SANITIZE=fuzzer -DVELMIR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target VelmirFuzzers
built=$SECONDS

corpus="$build/corpus"
artifacts="$build/artifacts"
rm -rf "$corpus"
mkdir -p "$artifacts"
python3 "$root/fuzz/make-seed-corpus.py" "$corpus/seed"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/scripts/sanitizers/ubsan.supp"

runFuzzer()
{
    local fuzzer=$1 seeds=$2
    shift 2
    echo "=== fuzzers: $fuzzer for $seconds s"
    mkdir -p "$corpus/$fuzzer"
    # New inputs go into the first directory; the seeds stay as generated. The value profile
    # guides the mutations towards the constants that the checks compare against.
    local log="$build/$fuzzer.log"
    if "$build/fuzz/$fuzzer" "$corpus/$fuzzer" "$corpus/seed/$seeds" \
           -max_total_time="$seconds" -timeout=10 -use_value_profile=1 \
           -print_final_stats=1 -artifact_prefix="$artifacts/$fuzzer-" "$@" > "$log" 2>&1; then
        grep -E '^(Done|stat::)' "$log" || true
    else
        echo "=== fuzzers: $fuzzer FAILED; its output:"
        head -c 30000 "$log"
        return 1
    fi
}

runFuzzer FirmwareImageFuzzer image -max_len=8192
runFuzzer MountTableFuzzer mounttable -max_len=32768 -dict="$root/fuzz/MountTableFuzzer.dict"

echo "=== fuzzers: built in $((built - start)) s, fuzzed in $((SECONDS - built)) s"

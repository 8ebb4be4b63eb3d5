#!/usr/bin/env bash
# Builds the fuzz target of the reading road with clang in build-fuzz, writes its seed
# corpus and fuzzes for a bounded time. Any crash, hang or sanitizer report stops it with a
# failing status and leaves the input that caused it in build-fuzz/artifacts/.
#   FUZZ_SECONDS        how long to fuzz (default 90)
#   FUZZ_INPUT_SECONDS  the longest one input may take before it counts as a hang (default 5)
#   FUZZ_JOBS           fuzzing processes side by side (default 1; more log into build-fuzz/fuzz-<n>.log)
# Inputs that reach new code are kept in build-fuzz/corpus and used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

export BUILD_DIR=${BUILD_DIR:-build-fuzz} BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
export CC=clang CXX=clang++ FUZZ=1
./scripts/setup.sh

corpus="$BUILD_DIR/corpus"
seeds="$BUILD_DIR/seeds"
artifacts="$BUILD_DIR/artifacts"
rm -rf "$seeds"
mkdir -p "$corpus" "$artifacts"
"$BUILD_DIR/voxmender-fuzz-seeds" "$seeds"
artifacts=$(cd "$artifacts" && pwd)

# Reports inside JUCE are left out at compile time (sanitizers/ubsan-ignorelist.txt).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

options=(
    -max_total_time="${FUZZ_SECONDS:-90}"
    -timeout="${FUZZ_INPUT_SECONDS:-5}"
    -max_len=16384
    -rss_limit_mb=2048
    -artifact_prefix="$artifacts/"
    -print_final_stats=1
)

jobs=${FUZZ_JOBS:-1}
if [ "$jobs" -gt 1 ]; then
    # Side by side, each process logs into fuzz-<n>.log of the build directory.
    cd "$BUILD_DIR"
    ./voxmender-fuzz corpus seeds "${options[@]}" -jobs="$jobs" -workers="$jobs"
else
    "$BUILD_DIR/voxmender-fuzz" "$corpus" "$seeds" "${options[@]}"
fi

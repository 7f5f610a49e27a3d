#!/usr/bin/env bash
# Builds the tracker model's libFuzzer target with clang and runs it.
#
#   scripts/run-fuzzer.sh SECONDS [BUILD_DIR]
#
# The build directory (default: $TMPDIR/connector-fuzz-build) is configured with
# clang, AddressSanitizer, UndefinedBehaviorSanitizer and fuzzer coverage for
# every target, and keeps its corpus in tracker-model-corpus/ between runs. A
# difference between the real tracker and the model aborts the run, prints the
# shortest failing sequence and leaves the input in a crash-* file.
set -euo pipefail

seconds=${1:?usage: run-fuzzer.sh SECONDS [BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=${2:-${TMPDIR:-/tmp}/connector-fuzz-build}
clangxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clangxx" ]; then
  echo "run-fuzzer.sh: clang++ is needed" >&2
  exit 2
fi

cmake -S "$source_dir" -B "$build" \
  -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONNECTOR_BUILD_FUZZERS=ON \
  -DCONNECTOR_WARNINGS_AS_ERRORS=ON \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake --build "$build" -j"$(nproc)" --target tracker_model_fuzzer

corpus="$build/tracker-model-corpus"
mkdir -p "$corpus"
cd "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build/tests/model/tracker_model_fuzzer" -max_total_time="$seconds" -max_len=600 -print_final_stats=1 "$corpus"

#!/usr/bin/env bash
# Runs the whole test suite under valgrind's memcheck; any error or definite leak
# fails the test it happens in. Usage: scripts/valgrind.sh [ctest arguments...]
# Slow (tens of times slower than a plain run: about 4 minutes on 2 cores). CI runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)"; exit 1; }
build=build-valgrind
# Every test command, discovery included, is started through the launcher below.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CROSSCOMPILING_EMULATOR=valgrind;--tool=memcheck;--trace-children=yes;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite;--track-origins=yes;--quiet"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

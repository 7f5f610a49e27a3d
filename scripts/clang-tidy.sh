#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's own sources, using the
# compilation database of a build made with CMAKE_EXPORT_COMPILE_COMMANDS=ON
# (every preset makes one). Usage: scripts/clang-tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-default}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset default >/dev/null
  build=build-default
fi
git ls-files '*.cpp' | grep -v '^tests/package/consumer/' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: clean"

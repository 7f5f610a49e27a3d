#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's own sources that a build
# compiles, using that build's compilation database (every preset makes one,
# CMAKE_EXPORT_COMPILE_COMMANDS=ON). Fails on any finding.
# Usage: scripts/clang-tidy.sh [build-dir]   (default: build-default, configured
# with the default preset when it has no database yet; configuring is enough).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-default}
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset default >/dev/null
  build=build-default
fi
command -v clang-tidy >/dev/null || { echo "clang-tidy: not installed (Debian: clang-tidy)" >&2; exit 1; }

# The tracked sources the build compiles. A tracked source the build leaves out
# (a libFuzzer entry point without clang, benchmarks without Google Benchmark)
# has no flags to check it with: it is named and skipped.
root=$(pwd)
compiled=$(sed -n 's|^ *"file": "\(.*\)",\{0,1\}$|\1|p' "$build/compile_commands.json" | sed "s|^$root/||" | sort -u)
sources=() skipped=()
while IFS= read -r file; do
  if grep -qxF "$file" <<<"$compiled"; then sources+=("$file"); else skipped+=("$file"); fi
done < <(git ls-files '*.cpp' | grep -v '^tests/package/consumer/')
[ ${#sources[@]} -gt 0 ] || { echo "clang-tidy: no project source in $build/compile_commands.json" >&2; exit 1; }
[ ${#skipped[@]} -eq 0 ] || echo "clang-tidy: not compiled by $build, skipped: ${skipped[*]}"

printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null
echo "clang-tidy: clean (${#sources[@]} sources)"

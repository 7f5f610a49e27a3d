#!/usr/bin/env bash
# What scripts/build-cppmicroservices.sh says to the sources it must refuse, and
# that it reuses an install made from the same archive, without building anything
# (CI builds the real framework with it, from its archives in three compressions).
#   tests/package/BuildScriptTest.sh <the script> <scratch folder>
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A tree that looks like CppMicroServices at a given version.
fake_tree() {  # <folder> <version>
  mkdir -p "$1"
  echo "project(CppMicroServices VERSION \${_version})" >"$1/CMakeLists.txt"
  echo "$2" >"$1/VERSION"
}
fake_tree CppMicroServices-3.8.11 3.8.11
cmake -E tar czf old.tar.gz CppMicroServices-3.8.11
cmake -E tar cf old.zip --format=zip CppMicroServices-3.8.11
cmake -E tar cjf old.tar.bz2 CppMicroServices-3.8.11
mkdir not-a-tree
echo "project(SomethingElse)" >not-a-tree/CMakeLists.txt
echo 3.8.12 >not-a-tree/VERSION
echo text >notes.txt
head -c "$(($(stat -c %s old.tar.gz) / 2))" old.tar.gz >partial.tar.gz
fake_tree CppMicroServices-3.8.12 3.8.12
cmake -E tar czf same.tar.gz CppMicroServices-3.8.12
# An install this archive already made: the stamp the script leaves, and the package file.
mkdir -p installed/share/cppmicroservices3/cmake
: >installed/share/cppmicroservices3/cmake/CppMicroServicesConfig.cmake
echo "archive $(sha256sum same.tar.gz | cut -d' ' -f1)" >installed/.cppmicroservices-source

releases=https://github.com/CppMicroServices/CppMicroServices/releases/tag/v3.8.12
download=https://github.com/CppMicroServices/CppMicroServices/archive/refs/tags/v3.8.12.tar.gz
# Each case: <arguments>|<exit code>|<texts its output must hold, separated by ;>
cases=(
  "|2|usage: ;$releases;$download"
  "missing.tar.gz prefix|1|no source archive or tree at missing.tar.gz;$releases;$download"
  "notes.txt prefix|1|notes.txt is neither a directory nor a source archive;$releases"
  "not-a-tree prefix|1|not-a-tree holds no CppMicroServices source tree;$releases"
  "partial.tar.gz prefix|1|partial.tar.gz could not be unpacked;$releases;$download"
  "old.tar.gz prefix|1|old.tar.gz is CppMicroServices 3.8.11;$releases;$download"
  "old.zip prefix|1|old.zip is CppMicroServices 3.8.11;$releases"
  "old.tar.bz2 prefix|1|old.tar.bz2 is CppMicroServices 3.8.11;$releases"
  "CppMicroServices-3.8.11 prefix|1|CppMicroServices-3.8.11 is CppMicroServices 3.8.11;$releases"
  "same.tar.gz installed|0|reusing the install in $work/installed"
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r arguments expected_code texts <<<"$entry"
  # shellcheck disable=SC2086 # the arguments are words
  set +e
  output=$("$script" $arguments 2>&1)
  code=$?
  set -e
  problem=""
  [ "$code" = "$expected_code" ] || problem="exit code $code, expected $expected_code"
  IFS=';' read -r -a wanted <<<"$texts"
  for text in "${wanted[@]}"; do
    [[ $output == *"$text"* ]] || problem="${problem:+$problem; }no \"$text\" in its output"
  done
  if [ -n "$problem" ]; then
    echo "FAILED: $script $arguments: $problem. Its output:"
    echo "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
done
echo "${#cases[@]} sources, $failures answered wrongly"
[ "$failures" -eq 0 ]

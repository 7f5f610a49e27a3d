#!/usr/bin/env bash
# scripts/planted-faults.sh [<preset>] [<fault name>...]
# scripts/planted-faults.sh --check
#
# Plants each fault kept in scripts/planted-faults/*.patch into a copy of this tree,
# builds it with a CMake preset (default: asan, AddressSanitizer with
# UndefinedBehaviorSanitizer, as CI runs it), runs the whole suite, and prints
# which tests caught the fault. Fails when a fault is caught by no test, or when
# its patch no longer applies. The tree itself is left untouched: the copy and
# its builds (one per preset) live in build-planted-faults/.
#
# A patch's first line says what the fault is. A planted deadlock is caught by the
# tests' two-minute time-outs, so a full run takes a while (13 minutes on 15 cores).
# Not part of CI's run; run it after changing a test, or the code a patch touches.
#
# --check only tells whether every patch still applies to the tree as it is, in a
# moment and with nothing built (exit 77 without git). ctest runs it as
# planted_faults_apply, so that a change to the code a patch touches comes with a
# patch that plants the same fault in the new code.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1-}" = --check ]; then
  command -v git >/dev/null || { echo "git is not installed: the patches cannot be checked" >&2; exit 77; }
  stale=0
  for patch in scripts/planted-faults/*.patch; do
    if ! git apply --check "$patch" 2>/dev/null; then
      echo "$patch no longer applies: make it plant the same fault ($(head -n 1 "$patch")) in the code as it is now" >&2
      stale=1
    fi
  done
  [ "$stale" -eq 0 ] && echo "every planted fault's patch applies"
  exit "$stale"
fi

preset=${1:-asan}
shift || true
jobs=$(nproc)

work=$PWD/build-planted-faults
tree=$work/tree
build=$work/build-$preset
mkdir -p "$work"
rm -rf "$tree"
mkdir -p "$tree"
# Every tracked and untracked, not ignored, file as it is now.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$tree"
git -C "$tree" init -q  # only so that `git apply` applies paths relative to it

echo "=== the unchanged tree ($preset)"
cmake --preset "$preset" -S "$tree" -B "$build" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
ctest --test-dir "$build" -j"$jobs" >"$work/clean.log" 2>&1 ||
  { echo "the suite fails without a planted fault:"; tail -30 "$work/clean.log"; exit 1; }
echo "the suite passes"

if [ $# -gt 0 ]; then
  patches=()
  for name in "$@"; do patches+=("scripts/planted-faults/$name.patch"); done
else
  patches=(scripts/planted-faults/*.patch)
fi

escaped=0
summary=()
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  echo
  echo "=== $name: $(head -n 1 "$patch")"
  if ! git -C "$tree" apply "$PWD/$patch"; then
    echo "NOT PLANTED: the patch no longer applies; update it to plant the same fault"
    summary+=("$name: patch does not apply")
    escaped=1
    continue
  fi
  log=$work/$name.log
  caught=""
  if ! cmake --build "$build" -j"$jobs" >"$log" 2>&1; then
    caught="(the build fails)"
  else
    # planted_faults_apply is left out: with a patch applied it fails by design.
    ctest --test-dir "$build" -j"$jobs" -E '^planted_faults_apply' >>"$log" 2>&1 || true
    # ctest's closing list; a skipped or disabled test caught nothing.
    caught=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1 [\2]/p' "$log" | grep -v ' \[\(Skipped\|Disabled\)\]$' || true)
  fi
  git -C "$tree" apply -R "$PWD/$patch"
  if [ -z "$caught" ]; then
    echo "NOT CAUGHT: every test passed with the fault planted"
    summary+=("$name: not caught")
    escaped=1
  else
    count=$(printf '%s\n' "$caught" | wc -l)
    echo "caught by $count test(s):"
    printf '%s\n' "$caught" | sed 's/^/  /'
    summary+=("$name: caught by $count test(s)")
  fi
done
# Leave the build as the unchanged tree builds it.
cmake --build "$build" -j"$jobs" >"$work/rebuild.log" 2>&1 || true

echo
echo "=== summary ($preset)"
printf '  %s\n' "${summary[@]}"
exit "$escaped"

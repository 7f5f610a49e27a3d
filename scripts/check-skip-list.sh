#!/usr/bin/env bash
# scripts/check-skip-list.sh <ctest> <build dir> <page> <framework> <sanitizer> <valgrind>
#
# Compares the tests of a build that may skip (every test whose name holds
# "[skips", as `ctest -N` lists them) with the list on <page>
# (docs/testing.md, section "## What may skip"). <framework> is stand-in or real;
# <sanitizer> and <valgrind> are 1 for a sanitizer build and for a build whose
# tests run under valgrind, else 0. The section's subsections, each a list whose
# items start with a test's whole name in backticks:
#   "### Against the stand-in", "### Against the real framework": the tests that
#     skip in every build of that kind; each must be in the build, skipping;
#   "### When configuring did not find what a test needs": tests that skip only
#     without a tool or a framework; each must be in the build, under that name or,
#     where it can run, under its name without the "[skips ...]" part;
#   "### In a sanitizer build": each must be in a sanitizer build, skipping;
#   "### Under valgrind": names no test; a valgrind build's tests may end with
#     "[skips under valgrind]".
# Fails, naming them, on a skipping test that the page does not list and on a
# listed test that the build does not have.
# ctest runs it as docs_list_skipped_tests.
set -euo pipefail
[ $# -eq 6 ] || {
  echo "usage: $0 <ctest> <build dir> <page> stand-in|real 0|1 0|1" >&2
  exit 2
}
ctest=$1 build=$2 page=$3 framework=$4 sanitizer=$5 valgrind=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$ctest" --test-dir "$build" -N | sed -n 's/^[[:space:]]*Test *#[0-9]*: //p' | sort -u >"$work/all"
grep -F '[skips' "$work/all" >"$work/skipping" || true

# listed <subsection heading>: the names that subsection lists.
listed() {
  awk -v heading="$1" '
    /^## / { inSection = ($0 == "## What may skip"); inList = 0; next }
    inSection && /^### / { inList = ($0 == heading); next }
    inSection && inList && /^- `[^`]*`/ { name = $0; sub(/^- `/, "", name); sub(/`.*$/, "", name); print name }
  ' "$page" | sort -u
}

case $framework in
  stand-in) listed "### Against the stand-in" >"$work/always" ;;
  real) listed "### Against the real framework" >"$work/always" ;;
  *)
    echo "framework: stand-in or real, not $framework" >&2
    exit 2
    ;;
esac
listed "### When configuring did not find what a test needs" >"$work/conditional"
listed "### In a sanitizer build" >"$work/sanitizer"
: >"$work/expected"
cat "$work/always" >>"$work/expected"
[ "$sanitizer" = 1 ] && cat "$work/sanitizer" >>"$work/expected"
sort -u -o "$work/expected" "$work/expected"

failed=0
for list in always conditional; do
  [ -s "$work/$list" ] || {
    echo "$page lists no test under the $list subsection this build checks" >&2
    failed=1
  }
done

while IFS= read -r name; do
  if grep -qxF "$name" "$work/expected" || grep -qxF "$name" "$work/conditional"; then
    continue
  fi
  if [ "$valgrind" = 1 ] && [[ $name == *" [skips under valgrind]" ]]; then
    continue
  fi
  echo "skips in this build, but $page does not list it: $name" >&2
  failed=1
done <"$work/skipping"

while IFS= read -r name; do
  grep -qxF "$name" "$work/skipping" || {
    echo "$page says it skips in this build, but the build has no such test: $name" >&2
    failed=1
  }
done <"$work/expected"

while IFS= read -r name; do
  base=${name%% \[skips*}
  grep -qxF "$name" "$work/all" || grep -qxF "$base" "$work/all" ||
    awk -v prefix="$base [skips" 'index($0, prefix) == 1 { found = 1 } END { exit !found }' "$work/all" || {
    echo "$page lists $name, but the build has no test of that name, skipping or not" >&2
    failed=1
  }
done <"$work/conditional"

if [ "$failed" -ne 0 ]; then
  echo "the tests that may skip ($(wc -l <"$work/skipping") in this build) and $page's list differ" >&2
  exit 1
fi
echo "$(wc -l <"$work/skipping") tests may skip in this build ($framework, sanitizer $sanitizer, valgrind $valgrind), each listed in $page"

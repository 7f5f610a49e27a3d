#!/usr/bin/env bash
# tests/support/compare-under-valgrind.sh <program> <control> <expected line>
#
# Runs <program> and <control> under valgrind's memcheck (leaks are not counted:
# the programs exit without their shutdown) and fails when <program> shows more
# errors than <control>, the same program without the part under test; either
# must exit with 0 and print <expected line>. Exits with 77 (the test shows as
# skipped) when valgrind is not installed.
set -uo pipefail
program=$1 control=$2 expected=$3
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: nothing to compare"
  exit 77
fi

# errorsOf <binary>: prints the number of errors memcheck reports; fails when the
# binary does not exit with 0 or does not print the expected line.
errorsOf() {
  local log output status
  log=$(mktemp)
  output=$(valgrind --tool=memcheck --leak-check=no --track-origins=yes --log-file="$log" "$1")
  status=$?
  cat "$log" >&2
  local count
  count=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
  rm -f "$log"
  if [ "$status" -ne 0 ] || ! grep -qxF "$expected" <<<"$output"; then
    echo "$1 exited with $status and printed:" >&2
    echo "$output" >&2
    return 1
  fi
  echo "${count:-unknown}"
}

echo "=== the control: $control" >&2
controlErrors=$(errorsOf "$control") || exit 1
echo "=== under test: $program" >&2
programErrors=$(errorsOf "$program") || exit 1
echo "memcheck errors: $programErrors under test, $controlErrors in the control"
if [ "$programErrors" = unknown ] || [ "$controlErrors" = unknown ]; then
  echo "no error summary from valgrind"
  exit 1
fi
if [ "$programErrors" -gt "$controlErrors" ]; then
  echo "$program adds $((programErrors - controlErrors)) memcheck errors to its control's (log above)"
  exit 1
fi

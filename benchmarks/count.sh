#!/usr/bin/env bash
# Counts what one request of the library executes, with valgrind's callgrind:
# locked atomic instructions (--collect-bus=yes counts them) and instructions,
# and the heap allocations the driver counts itself; for a ready request (get()
# and drop included) and per waiter for batches of waiting requests, and the
# same for the floor model of each (FloorModel.hpp, WaitingFloorModel.hpp).
# Unlike times, these counts are the same on every machine that runs the same
# build.
#
# The waiting counts decided that a waiting request resolves its exported
# future through foundation::spf::Promise itself (WaitingRequest in
# registry/RequestResponseRegistry.cpp): the promise's steps taken by hand on
# the same state saved no allocation and 6 locked atomics per waiter (63 instead
# of 69 at N = 10, 79 instead of 85 at N = 10 000, while the state kept the
# registry in a separate cell), which does not pay for a second copy of them.
#
# usage: benchmarks/count.sh <connector_count_driver> <out-file>
# Writes <out-file> as lines "<path>_<what>=<value>" and prints a summary.
# Environment: READY_ITERATIONS (default 2000).
set -euo pipefail

driver="$1"
out="$2"
command -v valgrind >/dev/null 2>&1 || { echo "count.sh: valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

# run <name> <driver arguments...>: one callgrind run of the measured region;
# prints "<name>_<what>=<value per item>" lines.
run() {
  local name="$1"
  shift
  valgrind --tool=callgrind --collect-bus=yes --toggle-collect=connector_count_measured \
    --callgrind-out-file="${work}/${name}.cg" "${driver}" "$@" >"${work}/${name}.txt" 2>"${work}/${name}.log" || {
    cat "${work}/${name}.log" >&2
    exit 1
  }
  # The driver prints "<mode> items=<n> allocations=<total>". In callgrind's
  # output, "events:" names the columns of "totals:".
  awk -v name="${name}" '
    FNR == NR {
      for (i = 2; i <= NF; ++i) { split($i, kv, "="); driver[kv[1]] = kv[2] }
      next
    }
    /^events:/ { for (i = 2; i <= NF; ++i) column[$i] = i }
    /^totals:/ { for (e in column) total[e] = $(column[e]) }
    END {
      items = driver["items"]
      printf "%s_allocations=%.2f\n", name, driver["allocations"] / items
      printf "%s_locked_atomics=%.2f\n", name, total["Ge"] / items
      printf "%s_instructions=%.0f\n", name, total["Ir"] / items
    }' "${work}/${name}.txt" "${work}/${name}.cg"
}

{
  run ready ready "${READY_ITERATIONS:-2000}"
  run floor floor "${READY_ITERATIONS:-2000}"
  run waiting10 waiting 10 100
  run waiting10000 waiting 10000 2
  run waitingfloor10 waitingfloor 10 100
  run waitingfloor10000 waitingfloor 10000 2
} >"${out}"

awk -F'[_=]' '
  { split($0, kv, "="); path = $1; what = substr(kv[1], length(path) + 2); value[path, what] = kv[2]; if (!(path in seen)) { seen[path] = 1; order[++n] = path } }
  END {
    for (i = 1; i <= n; ++i) {
      p = order[i]
      printf "%-19s %6s allocations, %7s locked atomics, %6s instructions per %s\n", p ":",
             value[p, "allocations"], value[p, "locked_atomics"], value[p, "instructions"],
             (p == "ready" || p == "floor") ? "request" : "waiter"
    }
  }' "${out}"

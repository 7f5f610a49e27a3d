#!/usr/bin/env bash
# Builds the benchmarks (Release, warnings as errors), counts a request's
# allocations and locked atomic instructions with callgrind (count.sh), runs the
# Google Benchmark binary, and prints the ratio table with each goal beside its
# measurement. Installs what it needs when run as root on Debian.
#
# usage: benchmarks/run.sh [--update-committed] [extra Google Benchmark flags...]
#
# Results go to $RESULTS_DIR (default: <build dir>/results), outside the tracked
# files: ratios.md, benchmarks.json, counts.txt, the plot data and, when gnuplot
# is present, scaling.png. With --update-committed they go to benchmarks/results
# instead, replacing the committed ratios.md and scaling.png.
#
# Environment: BUILD_DIR (default: build-benchmarks in the clone, git-ignored),
#              RESULTS_DIR, REPETITIONS (default 9; repetitions are interleaved
#              at random), MIN_TIME (seconds per benchmark run, default 0.2),
#              JOBS (build jobs, default nproc), CONFIGURE_ARGS (more
#              arguments of the configure step, split at spaces; for the real
#              framework: -DCONNECTOR_USE_SYSTEM_CPPMICROSERVICES=ON
#              -DCMAKE_PREFIX_PATH=<its install>).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "${here}/.." && pwd)"
update=0
if [ "${1:-}" = "--update-committed" ]; then
  update=1
  shift
fi
build="${BUILD_DIR:-${repo}/build-benchmarks}"
if [ "${update}" -eq 1 ]; then
  results="${here}/results"
else
  results="${RESULTS_DIR:-${build}/results}"
fi
repetitions="${REPETITIONS:-9}"
min_time="${MIN_TIME:-0.2}"

# What a fresh Debian machine lacks: installed through apt-get when root,
# named otherwise.
have_cmake_package() { [ -n "$(find /usr /usr/local -name "$1" -print -quit 2>/dev/null)" ]; }
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
have_cmake_package benchmarkConfig.cmake || need+=(libbenchmark-dev)
have_cmake_package boost_thread-config.cmake || need+=(libboost-thread-dev)
if [ "${update}" -eq 1 ]; then
  command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
fi
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${need[*]} ..."
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null 2>&1 ||
      { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null; }
  else
    echo "run.sh needs: ${need[*]} (as root: apt-get install ${need[*]})" >&2
    exit 1
  fi
fi

mkdir -p "${build}" "${results}"
cmake -S "${repo}" -B "${build}" -DCMAKE_BUILD_TYPE=Release \
  -DCONNECTOR_WARNINGS_AS_ERRORS=ON -DCONNECTOR_BUILD_BENCHMARKS=ON \
  -DCONNECTOR_BUILD_TESTS=OFF -DCONNECTOR_BUILD_EXAMPLES=OFF -DCONNECTOR_INSTALL=OFF ${CONFIGURE_ARGS:-} >/dev/null
cmake --build "${build}" -j"${JOBS:-$(nproc)}" --target connector_benchmarks connector_count_driver >/dev/null
find_binary() { find "${build}" -type f -name "$1" -perm -u+x -print -quit; }
benchmarks="$(find_binary connector_benchmarks)"
driver="$(find_binary connector_count_driver)"
[ -n "${benchmarks}" ] && [ -n "${driver}" ] || { echo "the benchmarks were not built (is libbenchmark-dev installed?)" >&2; exit 1; }

echo "=== counts (callgrind)"
"${here}/count.sh" "${driver}" "${results}/counts.txt"

echo "=== timings (Google Benchmark, ${repetitions} repetitions)"
# Everything but what needs a process of its own, interleaved at random.
"${benchmarks}" --benchmark_format=json --benchmark_out_format=json \
  --benchmark_out="${results}/benchmarks.json" \
  --benchmark_filter='-^(Library/(Waiting/1000000|Burst/)|Floor/Waiting/1000000|Services/)' \
  --benchmark_repetitions="${repetitions}" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${min_time}" "$@" >/dev/null
# alone <name> <filter>: one process for what the filter selects, in order (not
# interleaved), so that no earlier benchmark's heap decides it; written to
# alone-<name>.json, whose rows ratios.awk names Alone/<row>.
alone() {
  "${benchmarks}" --benchmark_format=json --benchmark_out_format=json \
    --benchmark_out="${results}/alone-$1.json" --benchmark_filter="$2" \
    --benchmark_repetitions="${repetitions}" --benchmark_report_aggregates_only=true \
    --benchmark_min_time="${min_time}" "${@:3}" >/dev/null
}
echo "=== the waiting path and its floor model at N = 10, 10 000 and 10^6, each in a process of its own"
for n in 10 10000 1000000; do
  alone "waiting-${n}" "^Library/Waiting/${n}\$" "$@"
  alone "waitingfloor-${n}" "^Floor/Waiting/${n}\$" "$@"
done
# N = 10^6 once more with the C library's heap trimming held off, so that a batch
# reuses the pages the one before gave back instead of faulting them in again:
# what the waiting path costs without that share of the kernel's. Only the
# benchmark process is so configured; the library sets nothing. ratios.awk names
# these rows HeapKept/<row>.
GLIBC_TUNABLES=glibc.malloc.trim_threshold=1099511627776 \
  alone "heapkept-waiting-1000000" '^Library/Waiting/1000000$' "$@"
echo "=== one registration, withdrawal and ranking change among 5000 and 20 000 factory services, in a process of its own"
alone services '^Services/' "$@"
echo "=== 1000 requests before and after a burst of 10^6 waiting requests, one process per kind"
alone burst-ready '^Library/Burst/Ready1000/' "$@"
alone burst-waiting '^Library/Burst/Waiting1000/' "$@"

cpu="$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n 1)"
machine="${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr), $(g++ -dumpfullversion 2>/dev/null | sed 's/^/g++ /')"
echo
awk -f "${here}/ratios.awk" -v out="${results}" -v machine="${machine}" -v counts="${results}/counts.txt" \
  "${results}/benchmarks.json" "${results}"/alone-*.json
echo
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot "${results}/scaling.gp"
  echo "wrote ${results}/ratios.md and ${results}/scaling.png"
else
  echo "wrote ${results}/ratios.md (gnuplot missing: scaling.png not drawn, its data is in ${results}/*.dat)"
fi

#!/usr/bin/env bash
# Builds connector_benchmarks (Release, warnings as errors), runs it, and writes
#   benchmarks/results/benchmarks.json   the raw Google Benchmark output
#   benchmarks/results/ratios.md         the ratio table (also printed)
#   benchmarks/results/scaling.png       waiting cost per waiter vs N, throughput vs threads
#
# Usage: benchmarks/run.sh [extra Google Benchmark flags...]
# Environment: BUILD_DIR (default: $TMPDIR or /tmp, /connector-benchmarks-build), REPETITIONS (default 5; runs are interleaved at random),
#              MIN_TIME (seconds per benchmark run, default 0.2).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "${here}/.." && pwd)"
build="${BUILD_DIR:-${TMPDIR:-/tmp}/connector-benchmarks-build}"
results="${here}/results"
repetitions="${REPETITIONS:-5}"
min_time="${MIN_TIME:-0.2}"
mkdir -p "${build}" "${results}"

# Tools a fresh Debian machine may lack (only installed when missing).
need=()
[ -f /usr/lib/x86_64-linux-gnu/cmake/benchmark/benchmarkConfig.cmake ] || \
  [ -n "$(find /usr /usr/local -name benchmarkConfig.cmake -print -quit 2>/dev/null)" ] || need+=(libbenchmark-dev)
[ -n "$(find /usr /usr/local -name 'boost_thread-config.cmake' -print -quit 2>/dev/null)" ] || need+=(libboost-thread-dev)
command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${need[*]} ..."
    apt-get install -y "${need[@]}" >/dev/null 2>&1 || { apt-get update >/dev/null 2>&1 && apt-get install -y "${need[@]}" >/dev/null 2>&1; } || \
      echo "warning: could not install ${need[*]}; continuing without"
  else
    echo "warning: missing ${need[*]} (install with apt-get); continuing without"
  fi
fi

source_dir="${repo}"

cmake -S "${source_dir}" -B "${build}" -DCMAKE_BUILD_TYPE=Release \
  -DCONNECTOR_WARNINGS_AS_ERRORS=ON -DCONNECTOR_BUILD_BENCHMARKS=ON \
  -DCONNECTOR_BUILD_TESTS=OFF -DCONNECTOR_BUILD_EXAMPLES=OFF -DCONNECTOR_INSTALL=OFF >/dev/null
cmake --build "${build}" -j"$(nproc)" --target connector_benchmarks
binary="$(find "${build}" -type f -name connector_benchmarks -perm -u+x -print -quit)"
[ -n "${binary}" ] || { echo "connector_benchmarks was not built (is libbenchmark-dev installed?)" >&2; exit 1; }

"${binary}" --benchmark_format=json --benchmark_out_format=json \
  --benchmark_out="${results}/benchmarks.json" \
  --benchmark_repetitions="${repetitions}" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${min_time}" "$@" >/dev/null

python3 "${here}/ratios.py" "${results}/benchmarks.json" "${results}"
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot "${results}/scaling.gp"
  echo "wrote ${results}/scaling.png"
else
  echo "gnuplot missing: ${results}/scaling.png not drawn (data in ${results}/*.dat)"
fi

#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them all, or those named: scripts/bench.sh json_bench
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
# The archive benchmarks compare with Info-ZIP's zip and unzip.
if ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y zip unzip >/dev/null
fi
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOXV_BUILD_TESTS=OFF -DOXV_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)"
if [ "$#" -gt 0 ]; then names=("$@"); else names=(); for f in bench/*_bench.cpp; do names+=("$(basename "${f%.cpp}")"); done; fi
for name in "${names[@]}"; do
  echo "== $name"
  "build-bench/bench/$name" --benchmark_min_time=0.5
done

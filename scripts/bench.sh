#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them all, or those named: scripts/bench.sh json_bench
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
# Outside programs that benchmarks compare against (not needed by the tests).
bench_packages=(ripgrep findutils zip unzip)
bench_missing=()
for p in "${bench_packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || bench_missing+=("$p")
done
if [ "${#bench_missing[@]}" -gt 0 ]; then
  echo "bench.sh: installing ${bench_missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${bench_missing[@]}" >/dev/null
fi
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOXV_BUILD_TESTS=OFF -DOXV_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)"
if [ "$#" -gt 0 ]; then names=("$@"); else names=(); for f in bench/*_bench.cpp; do names+=("$(basename "${f%.cpp}")"); done; fi
for name in "${names[@]}"; do
  echo "== $name"
  "build-bench/bench/$name" --benchmark_min_time=0.5
  # The deck benchmark is reported beside PptxGenJS building the same deck with the machine's Node.js.
  if [ "$name" = pptx_deck_bench ]; then
    if [ ! -d build-bench/pptxgenjs/node_modules/pptxgenjs ]; then
      npm install --silent --no-audit --no-fund --prefix build-bench/pptxgenjs pptxgenjs@3 >/dev/null
    fi
    NODE_PATH="$PWD/build-bench/pptxgenjs/node_modules" node bench/pptx_deck_pptxgenjs.js
  fi
done

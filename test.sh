#!/usr/bin/env bash
# Sets up what the tests need, builds the tree in build/ and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh --test

jobs=$(nproc)
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_BUILD_TESTS=ON -DOXV_BUILD_BENCH=ON >/dev/null
start=$(date +%s)
cmake --build build -j"$jobs"
echo "build took $(( $(date +%s) - start )) s"

cd build
ctest --output-on-failure -j"$jobs" --timeout 600

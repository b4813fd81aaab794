#!/usr/bin/env bash
# Sets up what the program needs, builds it in build/ and runs it with the arguments given.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh >&2

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# The program alone: the test and benchmark libraries are not needed (nor installed) for it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_BUILD_TESTS=OFF -DOXV_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target oxvantis >&2  # standard output carries only the line protocol
exec build/src/oxvantis "$@"

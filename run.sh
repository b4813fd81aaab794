#!/usr/bin/env bash
# Sets up what the program needs, builds it in build/ and runs it with the arguments given.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh

export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target oxvantis
exec build/src/oxvantis "$@"

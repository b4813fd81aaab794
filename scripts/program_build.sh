#!/usr/bin/env bash
# The user's programs as ./run.sh builds them: the workbench and the converter beside it, unsanitized,
# optimised, without tests or benchmarks, in a build folder of its own.
#   scripts/program_build.sh DIR           configure DIR and build the program in it
#   scripts/program_build.sh --check DIR   configure DIR the same way, then check that it builds: the
#                                          program's build graph is complete, and its own unit and the
#                                          foundation library compile with its flags. (The test tree
#                                          compiles and links every source of the program, sanitized.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: scripts/program_build.sh [--check] DIR" >&2
  exit 2
fi
dir=$1

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
# The compiler cache takes compiles with a precompiled header (every unit of the tree) only so.
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_SANITIZE=OFF -DOXV_BUILD_TESTS=OFF \
  -DOXV_BUILD_BENCH=OFF >/dev/null
if [ "$check" = 0 ]; then
  exec cmake --build "$dir" -j"$(nproc)" --target oxvantis oxvantis-converter
fi

# Everything the program needs is a rule of the graph: a dry run fails on a missing source or target.
ninja -C "$dir" -n oxvantis oxvantis-converter >/dev/null
# The program's flags: its own unit and the foundation library compiled as the program compiles them.
ninja -C "$dir" src/CMakeFiles/oxvantis.dir/main/main.cpp.o converter/CMakeFiles/oxvantis-converter.dir/main.cpp.o \
  common/liboxv_common.a >/dev/null
echo "program_build: $dir configures; the program's unit and the foundation library build with its flags"

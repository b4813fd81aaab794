#!/usr/bin/env bash
# Lists the functions of `oxvantis` that a start, a one-step session run and the quit execute, into
# src/main/link_order.txt, which the program's link lays side by side (cmake/oxv.cmake, oxv_link_order).
# Run it again when much of that path has changed: names that are gone are passed over by the link, new
# ones are only missing from the gathered part.
#   scripts/link_order.sh [BUILD_DIR]   (default build-bench; an optimised, unsanitized build)
# Needs valgrind. The program runs under callgrind as the "before" side of the whole-process run
# benchmark (bench/agent_run_bench.cpp) for a few rounds; every function of the program that any of
# those processes executed is listed, once, sorted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
command -v valgrind >/dev/null || { echo "link_order.sh: valgrind is missing: apt-get install valgrind" >&2; exit 1; }
cmake --build "$build" --target oxvantis agent_run_bench >/dev/null
program="$PWD/$build/src/oxvantis"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/profiled" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file=$work/profile.%p "$program" "\$@" 2>/dev/null
EOF
chmod +x "$work/profiled"
OXV_BENCH_BASELINE_PROGRAM="$work/profiled" "$build/bench/agent_run_bench" \
  --benchmark_filter=BM_AgentRunSessionProcess >/dev/null 2>&1 &
bench=$!
# Three finished profiles are plenty: every round runs the same path.
while [ "$(find "$work" -name 'profile.*' -size +0 | wc -l)" -lt 4 ]; do
  kill -0 "$bench" 2>/dev/null || break
  sleep 1
done
kill "$bench" 2>/dev/null || true
wait "$bench" 2>/dev/null || true
# The newest profile may be unfinished; the others are whole.
profiles=$(ls -t "$work"/profile.* | tail -n +2)
[ -n "$profiles" ] || { echo "link_order.sh: no profile was written" >&2; exit 1; }
# fn= lines name the functions of the object named by the last ob= line; "'N" marks a recursion depth.
awk -v program="$program" '/^ob=/ { ours = (substr($0, 4) == program) } /^fn=/ && ours { print substr($0, 4) }' \
  $profiles | sed -e "s/'[0-9]*\$//" | grep -v -E '^\(|^0x' | LC_ALL=C sort -u >src/main/link_order.txt
wc -l src/main/link_order.txt

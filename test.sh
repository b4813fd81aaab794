#!/usr/bin/env bash
# Sets up what the tests need, builds the tree in build/ and runs every test through CTest, then the
# concurrent parts once more under ThreadSanitizer in build-tsan/.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh --test

jobs=$(nproc)
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_BUILD_TESTS=ON -DOXV_BUILD_BENCH=ON \
  -DOXV_BENCH_CHECK_ONLY=ON >/dev/null
start=$(date +%s)
cmake --build build -j"$jobs"
echo "build took $(( $(date +%s) - start )) s"

# The concurrent parts once more under ThreadSanitizer, in a build of their own (build-tsan/): the
# libraries and the suites labelled "concurrency". That tree builds while the main suite runs, at the
# lowest priority, so it takes the time the suite leaves the cores idle. Any report, from a test or from
# a program a test starts, fails the run: reports go to files and are printed here.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_SANITIZE=thread -DOXV_BUILD_TESTS=ON \
  -DOXV_BUILD_BENCH=OFF >/dev/null
tsan_log="$PWD/build-tsan/build.log"
tsan_start=$(date +%s)
# Job control gives that build a process group of its own, to stop it if the main suite fails, while it
# stays in this session: a session of its own would get an equal share of the cores, whatever its nice.
set -m
nice -n 19 cmake --build build-tsan -j"$jobs" --target common_tests app_tests >"$tsan_log" 2>&1 &
tsan_build=$!
set +m
trap 'kill -- -"$tsan_build" 2>/dev/null || true' EXIT

start=$(date +%s)
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)
echo "main suite took $(( $(date +%s) - start )) s"

if ! wait "$tsan_build"; then
  cat "$tsan_log" >&2
  echo "thread-sanitized build failed" >&2
  exit 1
fi
trap - EXIT
echo "thread-sanitized build took $(( $(date +%s) - tsan_start )) s (beside the main suite)"

reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
status=0
start=$(date +%s)
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report" \
  ctest --output-on-failure -j"$jobs" --timeout 600 -L concurrency) || status=$?
echo "thread-sanitized suites took $(( $(date +%s) - start )) s"
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
exit "$status"

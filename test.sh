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

(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

# The concurrent parts once more under ThreadSanitizer, in a build of their own (build-tsan/): the
# libraries and the suites labelled "concurrency". Any report, from a test or from a program a test
# starts, fails the run: reports go to files and are printed here.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_SANITIZE=thread -DOXV_BUILD_TESTS=ON \
  -DOXV_BUILD_BENCH=OFF >/dev/null
start=$(date +%s)
cmake --build build-tsan -j"$jobs" --target common_tests app_tests
echo "thread-sanitized build took $(( $(date +%s) - start )) s"
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
status=0
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report" \
  ctest --output-on-failure -j"$jobs" --timeout 600 -L concurrency) || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
exit "$status"

#!/usr/bin/env bash
# Sets up what the tests need, builds the test tree in build/ with the address and undefined-behaviour
# sanitizers and runs every test in it through CTest, then the concurrent parts once more under
# ThreadSanitizer in build-tsan/. A sanitizer report, from a test or from a program a test starts, fails
# the run and is printed. (./run.sh builds the program unsanitized, in build-release/.)
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/setup.sh --test

jobs=$(nproc)
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
# The compiler cache takes compiles with a precompiled header (every unit of the tree) only so.
export CCACHE_SLOPPINESS=pch_defines,time_macros

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_SANITIZE=address -DOXV_BUILD_TESTS=ON \
  -DOXV_BUILD_BENCH=ON -DOXV_BENCH_CHECK_ONLY=ON >/dev/null
start=$(date +%s)
cmake --build build -j"$jobs"
echo "build took $(( $(date +%s) - start )) s"

# The concurrent parts once more under ThreadSanitizer, in a build of their own (build-tsan/): the suites
# labelled "concurrency" and only what they link. That tree builds while the main suite runs, at the
# lowest priority, so it takes the time the suite leaves the cores idle; so do the benchmarks, which are
# only compiled. Any report, from a test or from a program a test starts, fails the run: reports go to
# files and are printed here.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXV_SANITIZE=thread -DOXV_BUILD_TESTS=ON \
  -DOXV_BUILD_BENCH=OFF >/dev/null
tsan_log="$PWD/build-tsan/build.log"
bench_log="$PWD/build/bench-build.log"
side_start=$(date +%s)
# Job control gives those builds process groups of their own, to stop them if the main suite fails, while
# they stay in this session: a session of its own would get an equal share of the cores, whatever its nice.
set -m
# Each notes when it ended, which is what the times below say.
tsan_end="$PWD/build-tsan/build.end"
bench_end="$PWD/build/bench-build.end"
rm -f "$tsan_end" "$bench_end"
(s=0; nice -n 19 cmake --build build-tsan -j"$jobs" --target common_tests app_tests || s=$?; date +%s >"$tsan_end"; exit $s) \
  >"$tsan_log" 2>&1 &
tsan_build=$!
(s=0; nice -n 19 cmake --build build -j"$jobs" --target bench_check || s=$?; date +%s >"$bench_end"; exit $s) \
  >"$bench_log" 2>&1 &
bench_build=$!
set +m
trap 'kill -- -"$tsan_build" -"$bench_build" 2>/dev/null || true' EXIT

# Reports go to files, so that those of programs the tests start are seen too; leak detection is on,
# with a suppressions file that stays empty.
asan_reports="$PWD/build/sanitizer-reports"
lsan_suppressions="$PWD/tests/lsan_suppressions.txt"
rm -rf "$asan_reports" && mkdir -p "$asan_reports"
suite_status=0
start=$(date +%s)
(cd build && ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$asan_reports/asan" \
  LSAN_OPTIONS="suppressions=$lsan_suppressions:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$asan_reports/ubsan" \
  ctest --output-on-failure -j"$jobs" --timeout 600) || suite_status=$?
suite_end=$(date +%s)
echo "main suite took $(( suite_end - start )) s"
if compgen -G "$asan_reports/*" >/dev/null; then
  echo "AddressSanitizer / UndefinedBehaviorSanitizer reports:" >&2
  cat "$asan_reports"/* >&2
  suite_status=1
fi
[ "$suite_status" = 0 ] || exit "$suite_status"

if ! wait "$tsan_build"; then
  cat "$tsan_log" >&2
  echo "thread-sanitized build failed" >&2
  exit 1
fi
echo "thread-sanitized build took $(( $(cat "$tsan_end") - side_start )) s (beside the main suite, which ended after $(( suite_end - side_start )) s)"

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

if ! wait "$bench_build"; then
  cat "$bench_log" >&2
  echo "benchmark build failed" >&2
  status=1
fi
trap - EXIT
echo "benchmarks built $(( $(cat "$bench_end") - side_start )) s after the main build"
exit "$status"

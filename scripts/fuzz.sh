#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang and runs one of them.
#   scripts/fuzz.sh --build          configure and build every target
#   scripts/fuzz.sh TARGET SECONDS   build, then fuzz TARGET (json, xml, zip) for SECONDS
# Fails (non-zero) on any crash, leak, time-out, oversized allocation or sanitizer report; the input
# that caused it is left in $OXV_FUZZ_BUILD_DIR/artifacts/TARGET/ and the path is printed. Inputs found
# along the way collect in $OXV_FUZZ_BUILD_DIR/corpus/TARGET/; the committed seeds are only read.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OXV_FUZZ_BUILD_DIR:-$root/build/fuzz}

# clang 16 is the first Debian 12 clang that compiles libstdc++'s <expected>.
cxx=clang++-16
cc=clang-16
fuzzer_runtime=/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v "$cxx" >/dev/null || ! command -v "$cc" >/dev/null || [ ! -f "$fuzzer_runtime" ]; then
  echo "fuzz.sh: clang 16 with its libFuzzer runtime is missing: install the Debian packages clang-16 and libclang-rt-16-dev (scripts/setup.sh --test does)" >&2
  exit 1
fi

build_targets() {
  export CCACHE_BASEDIR="$root"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
  fi
  cmake --build "$build" -j"${OXV_FUZZ_JOBS:-$(nproc)}"
}

if [ "${1:-}" = --build ]; then
  build_targets
  exit 0
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh --build | scripts/fuzz.sh TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
seeds=$root/tests/fuzz/corpus/$target
if [ ! -d "$seeds" ]; then
  echo "fuzz.sh: no fuzz target $target (no seed folder $seeds)" >&2
  exit 2
fi
build_targets >/dev/null
program=$build/fuzz_$target
[ -x "$program" ] || { echo "fuzz.sh: $program was not built" >&2; exit 1; }

work=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts"

# Every seed (the regression cases among them) must pass on its own first, then the fuzzer runs.
# -timeout: one input taking longer is a hang; -rss_limit_mb/-malloc_limit_mb: more memory is an
# unbounded allocation.
# The fuzzers keep options of their own, whatever the sanitized test run around them sets.
export ASAN_OPTIONS=${OXV_FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=0}
unset LSAN_OPTIONS
for s in /usr/bin/llvm-symbolizer-16 /usr/bin/llvm-symbolizer; do [ -x "$s" ] && { export ASAN_SYMBOLIZER_PATH=$s; break; }; done
export UBSAN_OPTIONS=${OXV_FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
"$program" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$build/$target.log" 2>&1 || status=$?
tail -n 25 "$build/$target.log"
if [ "$status" != 0 ]; then
  echo "fuzz.sh: $target failed (exit $status); full log: $build/$target.log; inputs: $(ls "$artifacts" | tr '\n' ' ')" >&2
  exit 1
fi
echo "fuzz.sh: $target ran ${seconds}s without a finding"

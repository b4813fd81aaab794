#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them all, or those named: scripts/bench.sh json_bench
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
# Outside programs that benchmarks compare against (not needed by the tests).
bench_packages=(ripgrep findutils zip unzip)
# The Python readers the document readers are raced against, and pdftotext.
bench_packages+=(python3-docx python3-openpyxl poppler-utils)
# The linker that lets the whole-process benchmark programs load only the libraries they call.
bench_packages+=(lld)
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
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOXV_BUILD_TESTS=OFF -DOXV_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)"
if [ "$#" -gt 0 ]; then names=("$@"); else names=(); for f in bench/*_bench.cpp; do names+=("$(basename "${f%.cpp}")"); done; fi

# PptxGenJS for the deck comparisons, under the machine's Node.js (Debian's nodejs where node is missing).
node_bin=$(command -v node || command -v nodejs || true)
pptxgenjs() {
  if [ -z "$node_bin" ]; then echo "bench.sh: Node.js is missing: apt-get install nodejs npm" >&2; return 1; fi
  if [ ! -d build-bench/pptxgenjs/node_modules/pptxgenjs ]; then
    npm install --silent --no-audit --no-fund --prefix build-bench/pptxgenjs pptxgenjs@3 >/dev/null
  fi
  NODE_PATH="$PWD/build-bench/pptxgenjs/node_modules" "$node_bin" "$@"
}

# A deck benchmark raced against PptxGenJS building the same slides: five alternating rounds, both sides
# timed in-process per deck, then per benchmark the medians, their ratio and each side's peak memory.
# deck_race BENCH FILTER MODE "NAME|KEY|TITLE"...: MODE is PptxGenJS's script mode ("engine" also passes
# the table pages our deck made), KEY the member of PptxGenJS's answer to compare NAME with.
deck_race() {
  local bench=$1 filter=$2 mode=$3
  shift 3
  local ours=() theirs=() round pages
  for round in 1 2 3 4 5; do
    ours+=("$("build-bench/bench/$bench" --benchmark_filter="$filter" --benchmark_min_time=0.5 \
      --benchmark_format=json | python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["benchmarks"]))')")
    if [ "$mode" = engine ]; then
      pages=$(python3 -c 'import json, sys; print(int(json.loads(sys.argv[1])[0].get("long_table_pages", 0)))' "${ours[-1]}")
      theirs+=("$(pptxgenjs bench/pptx_deck_pptxgenjs.js engine "$pages")")
    else
      theirs+=("$(pptxgenjs bench/pptx_deck_pptxgenjs.js "$mode")")
    fi
  done
  python3 - "$(printf '%s\n' "${ours[@]}")" "$(printf '%s\n' "${theirs[@]}")" "$@" <<'PY'
import json, statistics, sys
ours = [json.loads(line) for line in sys.argv[1].splitlines() if line]
theirs = [json.loads(line) for line in sys.argv[2].splitlines() if line]
for race in sys.argv[3:]:
    name, key, title = race.split("|", 2)
    # A benchmark measured on the process's CPU time and real time carries those in its name.
    runs = [next(b for b in r if b["name"].split("/")[0] == name) for r in ours]
    if any("error_message" in b for b in runs):
        sys.exit(f"{title}: {runs[0]['error_message']}")
    a = statistics.median(b["real_time"] for b in runs)
    b = statistics.median(t[key] for t in theirs)
    print(f"{title}, median of {len(runs)} alternating runs:")
    print(f"  ours      {a:8.2f} ms per deck")
    print(f"  PptxGenJS {b:8.2f} ms per deck")
    print(f"  ratio     {b / a:8.2f} (PptxGenJS time / ours)")
    print(f"  peak memory: ours {max(b['peak_rss_mb'] for b in runs):.1f} MB, "
          f"PptxGenJS {max(t['peak_rss_mb'] for t in theirs):.1f} MB (whole process)")
PY
}

for name in "${names[@]}"; do
  echo "== $name"
  "build-bench/bench/$name" --benchmark_min_time=0.5
  # The deck benchmark is reported beside PptxGenJS building the same deck with the machine's Node.js.
  if [ "$name" = pptx_deck_bench ]; then
    pptxgenjs bench/pptx_deck_pptxgenjs.js
    # The slide renderer's deck against PptxGenJS on the same 50 slides (text, tables, pictures).
    deck_race "$name" BM_DeckFiftySlidesInMemory slides \
      "BM_DeckFiftySlidesInMemory|memory|slide renderer 50 slides in memory"
    # The deck engine against PptxGenJS on the same 50 slides (charts, tables, pictures, text).
    deck_race "$name" 'BM_CreateDeckFiftySlides(InMemory|OnDisk)' engine \
      "BM_CreateDeckFiftySlidesInMemory|memory|create_deck 50 slides in memory" \
      "BM_CreateDeckFiftySlidesOnDisk|disk|create_deck 50 slides on disk"
    # The same 50 slides on the 60-slide template LibreOffice writes (an outside-made deck).
    deck_race "$name" BM_CreateDeckFiftySlidesOnOutsideTemplate engine \
      "BM_CreateDeckFiftySlidesOnOutsideTemplate|memory|create_deck 50 slides on the LibreOffice-written template"
  fi
  # The chart deck: alternating runs of ours and PptxGenJS's (in-process time per deck on both sides),
  # five rounds, then the medians and their ratio.
  if [ "$name" = pptx_chart_bench ]; then
    ours=() theirs=()
    for round in 1 2 3 4 5; do
      ours+=("$("build-bench/bench/$name" --benchmark_filter=BM_ChartDeckFiftySlidesInMemory --benchmark_min_time=0.5 \
        --benchmark_format=json | python3 -c 'import json, sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])')")
      theirs+=("$(pptxgenjs bench/pptx_chart_pptxgenjs.js 1 10)")
    done
    python3 - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
theirs = [float(x) for x in sys.argv[2].split()]
a, b = statistics.median(ours), statistics.median(theirs)
print(f"50 native chart slides in memory, median of {len(ours)} alternating runs:")
print(f"  ours      {a:8.2f} ms per deck  ({', '.join(f'{x:.2f}' for x in ours)})")
print(f"  PptxGenJS {b:8.2f} ms per deck  ({', '.join(f'{x:.2f}' for x in theirs)})")
print(f"  ratio     {b / a:8.2f} (PptxGenJS time / ours)")
PY
  fi
  # Word extraction beside python-docx and the workbook reader beside openpyxl, in process on both sides,
  # and PDF text beside pdftotext as whole processes.
  if [ "$name" = document_bench ]; then
    build-bench/bench/document_compare extract
    python3 bench/documents_vs_outside.py build-bench/bench/document_read_once workbook,pdf
  fi
  # JSON parsing beside Python's json.loads on the same record, both timed in-process.
  if [ "$name" = json_bench ]; then
    python3 bench/json_vs_python.py build-bench/bench/json_parse_file
  fi
done

// The deck document and external-edit recovery on a 300-slide engine deck (slides from the renderer with a
// title and three bullets each, manifest, identity and slide markers attached): building the document
// from its params and projecting it, 1,000 text patches on one document (microseconds per patch), and
// recovery of the saved deck beside Debian's python3 reading the same deck with zipfile and xml.etree and
// listing every named shape's paragraphs. Recovery and Python alternate round by round; both time
// themselves in-process (the interpreter's start-up is not counted), from opening the file to the result.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "bench_engine_deck.h"
#include "pptx_gen/deck_document/document.h"
#include "pptx_gen/deck_document/patch.h"
#include "pptx_gen/document.h"
#include "pptx_gen/object_manifest/external_recovery.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"

namespace {

namespace dd = pptx_gen::deck_document;
namespace om = pptx_gen::object_manifest;

constexpr int kDocBenchSlides = 300;
constexpr int kDocBenchRounds = 5;
constexpr const char* kDocBenchPython = "/usr/bin/python3";

// Run with python3 -c, so sys.argv[1] is the deck path and sys.argv[2] the expected slide count.
// The names are sorted by their number, since as plain text slide10.xml would come before
// slide2.xml. The elapsed seconds must stay the only output, because the caller parses stdout as
// one number.
constexpr const char* kDocBenchPyShapes = R"(
import re, sys, time, zipfile
import xml.etree.ElementTree as ET
start = time.perf_counter()
P = "{http://schemas.openxmlformats.org/presentationml/2006/main}"
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
slides = []
with zipfile.ZipFile(sys.argv[1]) as deck:
    names = [n for n in deck.namelist() if re.fullmatch(r"ppt/slides/slide\d+\.xml", n)]
    names.sort(key=lambda n: int(re.findall(r"\d+", n)[0]))
    for name in names:
        root = ET.fromstring(deck.read(name))
        shapes = []
        for shape in root.iter(P + "sp"):
            props = shape.find(".//" + P + "cNvPr")
            if props is None or not props.get("name", "").startswith("OXVANTIS_"):
                continue
            paragraphs = []
            for para in shape.iter(A + "p"):
                text = "".join((e.text or "") if e.tag == A + "t" else "\n" for e in para.iter() if e.tag in (A + "t", A + "br")).strip()
                if text:
                    paragraphs.append(text)
            shapes.append((props.get("name"), paragraphs))
        slides.append(shapes)
assert len(slides) == int(sys.argv[2])
print(time.perf_counter() - start)
)";

// Builds the deck on the first call and hands the same one to the three benchmarks, which all call
// this before their loop so that the build is never timed. The folder is declared before the deck
// because the deck file lives in it, and statics are destroyed in reverse order.
const bench_deck::EngineDeck& doc_bench_deck() {
  static bench_deck::BenchFolder folder("pptx_deck_document_bench");
  static const bench_deck::EngineDeck deck = bench_deck::save_engine_deck(folder.path() / "deck.pptx", kDocBenchSlides);
  return deck;
}

void BM_DeckDocumentBuildAndProject(benchmark::State& state) {
  const auto& deck = doc_bench_deck();
  // An empty path is how a failed build shows up here.
  if (deck.path.empty()) return state.SkipWithError("cannot build the deck");
  for (auto _ : state) {
    auto doc = dd::OfficeDeckDocument::from_resolved_params(deck.params, 0, 0, {});
    if (!doc) return state.SkipWithError(doc.error().text().c_str());
    auto projection = doc->projection();
    if (!projection) return state.SkipWithError(projection.error().text().c_str());
    benchmark::DoNotOptimize(projection->objects.size());
  }
}

// Measures the patches alone: the base document and the patch list are made once, before the loop.
void BM_DeckDocumentThousandTextPatches(benchmark::State& state) {
  const auto& deck = doc_bench_deck();
  if (deck.path.empty()) return state.SkipWithError("cannot build the deck");
  auto base = dd::OfficeDeckDocument::from_resolved_params(deck.params, 0, 0, {});
  if (!base) return state.SkipWithError(base.error().text().c_str());
  std::vector<dd::DeckPatch> patches;
  for (int k = 0; k < 1000; ++k) {
    // Slides are numbered from 1 and used in turn: k = 0 gives slide 1, k = 299 slide 300, and k =
    // 300 slide 1 again. As 300 is even, odd slides get body patches and even slides title
    // patches; slides 1 to 100 are patched four times and the others three times. The text
    // contains k, so a repeated patch brings new text.
    const int slide = k % kDocBenchSlides + 1;
    patches.push_back(dd::SetObjectTextPatch{fmt::format("slide-{}:{}", slide, k % 2 ? "title" : "body"),
                                             fmt::format("Edited text {}\nsecond line", k), std::nullopt});
  }
  double patching = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration patches its own copy of the base, so revisions and edits don't pile up from
    // one iteration to the next. Copying is kept off both the library's clock and the one started
    // below.
    dd::OfficeDeckDocument doc = *base;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& patch : patches)
      if (auto done = dd::apply_patch(doc, patch); !done) return state.SkipWithError(done.error().text().c_str());
    patching += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(doc.revision);
  }
  // Seconds become microseconds per patch: 0.05 s over 10 iterations of 1,000 patches is 50,000 /
  // 10,000 = 5.
  state.counters["us_per_patch"] = patching * 1e6 / (static_cast<double>(state.iterations()) * patches.size());
}

void BM_RecoveryAgainstPythonShapes(benchmark::State& state) {
  const auto& deck = doc_bench_deck();
  if (deck.path.empty()) return state.SkipWithError("cannot build the deck");
  if (!std::filesystem::exists(kDocBenchPython)) return state.SkipWithError("apt-get install python3");
  for (auto _ : state) {
    std::vector<double> ours, python;
    for (int round = 0; round < kDocBenchRounds; ++round) {
      // The clock starts before the file is opened and stops once the recovered parameters exist;
      // launching Python falls outside it.
      const auto start = std::chrono::steady_clock::now();
      auto doc = pptx_gen::PptxDocument::open(deck.path);
      if (!doc) return state.SkipWithError(doc.error().c_str());
      auto recovered = om::recover_external_semantic_params(deck.params, *doc, &deck.identity, "a", "b");
      if (!recovered) return state.SkipWithError(recovered.error().c_str());
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      auto out = oxv::process::run({kDocBenchPython, "-c", kDocBenchPyShapes, deck.path.string(),
                                    std::to_string(kDocBenchSlides)});
      // A wrong slide count fails the script's assert, which gives a non-zero exit status, so a
      // partial reading ends the benchmark here and never enters the median.
      if (!out || !out->success()) return state.SkipWithError("python reading failed");
      python.push_back(std::stod(out->out));
    }
    const double ours_median = bench_deck::median(ours);
    const double python_median = bench_deck::median(python);
    // The benchmark's own time is our median for one round, not the sum of the rounds; Python's
    // figure appears only in the counters.
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = python_median * 1000;
    // Above 1 means the recovery was faster: 60 ms against 12 ms gives 5.
    state.counters["python_over_ours"] = python_median / ours_median;
  }
}

BENCHMARK(BM_DeckDocumentBuildAndProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeckDocumentThousandTextPatches)->Unit(benchmark::kMillisecond);
// UseManualTime makes the library report the value given to SetIterationTime. One iteration is
// enough, as it already holds all the rounds.
BENCHMARK(BM_RecoveryAgainstPythonShapes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

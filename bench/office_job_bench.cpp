// "ppt_create" of a 12-page deck with native charts and tables, stage by stage as the runner goes
// (generation; identity, typography and save; the QA render; gate, page records, run state and
// sidecar) and whole through the runner, beside LibreOffice converting the same deck to PDF with a fresh
// profile plus pdftoppm at 72 DPI run directly (whole processes on both sides of that pair).
// "inspect_ppt" of a 300-slide engine deck (a title and three bullets per slide, manifest and identity
// attached, its bound sidecar beside it) beside Debian's python3 reading the same deck with zipfile and
// xml.etree and listing every paragraph of every slide. Both sides time themselves in-process (the
// interpreter's start-up is not counted), from opening the file to the result; rounds alternate and the
// medians are compared. The inspection does more than the listing (the digest twice, the sidecar, the
// manifest, the font audit), so the ratio is an upper bound of the inspection's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "agent_records/deck_manifest_sidecar.h"
#include "bench_engine_deck.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/inspect_ppt.h"
#include "office_engine/ppt_create.h"
#include "office_engine/utilities.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/office_profile.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/gate.h"

namespace {

// The deck is built with this many slides and the Python script receives the same number to assert
// on, so both sides are known to read the same slide count.
constexpr int kInspectBenchSlides = 300;
constexpr int kInspectBenchRounds = 5;
// An absolute path, so the existence check and the run refer to the same interpreter, whatever
// PATH would find first.
constexpr const char* kInspectBenchPython = "/usr/bin/python3";

// The full match on the part name keeps out relationship parts, and sorting by number puts slide2
// before slide10. The clock starts after the imports. The last statement prints the elapsed
// seconds as the sole output, which the caller parses as a double; a wrong slide count trips the
// assert and gives a failing exit status instead.
constexpr const char* kInspectBenchPyParagraphs = R"(
import re, sys, time, zipfile
import xml.etree.ElementTree as ET
start = time.perf_counter()
A = "{http://schemas.openxmlformats.org/drawingml/2006/main}"
slides = []
with zipfile.ZipFile(sys.argv[1]) as deck:
    names = [n for n in deck.namelist() if re.fullmatch(r"ppt/slides/slide\d+\.xml", n)]
    names.sort(key=lambda n: int(re.findall(r"\d+", n)[0]))
    for name in names:
        root = ET.fromstring(deck.read(name))
        paragraphs = []
        for para in root.iter(A + "p"):
            text = "".join(e.text or "" for e in para.iter(A + "t")).strip()
            if text:
                paragraphs.append(text)
        slides.append(paragraphs)
assert len(slides) == int(sys.argv[2])
print(time.perf_counter() - start)
)";

// The deck with its sidecar bound to its bytes; empty on failure.
const std::filesystem::path& inspect_bench_deck() {
  // Declared ahead of the path below because that initialiser already needs the folder.
  static bench_deck::BenchFolder folder("office_job_bench");
  // The initialiser runs once per process, so a failure is kept too: later calls return the same
  // empty path without a new attempt.
  static const std::filesystem::path deck = []() -> std::filesystem::path {
    const auto made = bench_deck::save_engine_deck(folder.path() / "deck.pptx", kInspectBenchSlides);
    if (made.path.empty()) return {};
    auto digest = oxv::crypto::sha256_file_hex(made.path);
    // The digest is taken from the saved file, after its last write here. Changing the deck after
    // this point would leave the sidecar tied to bytes that no longer exist.
    if (!digest || !agent_records::inspect_deck::stamp_deck_manifest_sidecar(made.path, *digest, made.params)) return {};
    return made.path;
  }();
  return deck;
}

// Makes one timing pair per round, our inspection and then the Python listing, and reports the
// median of ours as the iteration's manual time. An error in either side ends the benchmark, so
// the medians never cover a partial set of rounds.
void BM_InspectPptAgainstPythonParagraphs(benchmark::State& state) {
  const auto& deck = inspect_bench_deck();
  if (deck.empty()) return state.SkipWithError("cannot build the deck");
  if (!std::filesystem::exists(kInspectBenchPython)) return state.SkipWithError("apt-get install python3");
  const oxv::Json params = {{"target", deck.string()}};
  for (auto _ : state) {
    std::vector<double> ours, python;
    for (int round = 0; round < kInspectBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto result = office_engine::run_inspect_ppt(params);
      if (!result) return state.SkipWithError(result.error().c_str());
      // The manifest in the result is the sign that the sidecar was accepted; without it the
      // timing would describe a different, unbound inspection.
      if (!(*result)["data"].contains("slide_object_manifest")) return state.SkipWithError("sidecar not bound");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      auto out = oxv::process::run({kInspectBenchPython, "-c", kInspectBenchPyParagraphs, deck.string(),
                                    std::to_string(kInspectBenchSlides)});
      if (!out || !out->success()) return state.SkipWithError("python reading failed");
      // The figure is the script's own clock in seconds, not the duration of the process call.
      // Parsing comes after the success check, which guarantees that the final print was reached.
      python.push_back(std::stod(out->out));
    }
    const double ours_median = bench_deck::median(ours);
    const double python_median = bench_deck::median(python);
    // Manual time is in seconds, while the counters below are scaled to milliseconds. A
    // python_over_ours of 2 means the inspection took half the time of the listing.
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = python_median * 1000;
    state.counters["python_over_ours"] = python_median / ours_median;
  }
}

// Builds the request used by both the staged path and the runner, so the two differ in the output
// path and not in content.
oxv::Json create_bench_request(const std::filesystem::path& output) {
  oxv::Json outline = oxv::Json::array();
  for (int i = 0; i < 12; ++i) {
    oxv::Json page = {{"page_type", i == 0 ? "cover" : i == 11 ? "closing" : "data-report"},
                      {"title", fmt::format("第{}页 经营数据", i + 1)}};
    // Odd pages from 1 to 9 get a chart, five in all, with four values to match the four
    // categories. The cover (0) and closing page (11) stay plain.
    if (i > 0 && i < 11 && i % 2 == 1)
      page["chart"] = {{"type", "column"}, {"title", "季度收入"}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                       {"series", {{{"name", "收入"}, {"values", {12, 18, 15, 22}}}}}};
    // Even pages from 2 to 10 get the table, also five pages, so no page carries both a chart and
    // a table.
    if (i > 0 && i < 11 && i % 2 == 0) {
      oxv::Json table = {{"headers", {"地区", "季度", "收入"}}, {"rows", oxv::Json::array()}};
      // Three cells per row to match the three headers; the revenue column runs from 100 to 104 as
      // text.
      for (int r = 0; r < 5; ++r) table["rows"].push_back({fmt::format("华东 {}", r + 1), "Q1", std::to_string(100 + r)});
      page["table"] = std::move(table);
    }
    outline.push_back(std::move(page));
  }
  return {{"save_path", output.string()}, {"outline", outline}, {"qa_policy", "best_effort"}};
}

double create_bench_seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stages run in a fixed order because they feed one another: generation writes the deck,
// stamping rewrites it, the render reads the stamped file, and the gate takes the render's
// evidence. The direct conversion then uses that finished deck, and the runner starts again from a
// new request.
void BM_PptCreateByStage(benchmark::State& state) {
  namespace qa = pptx_gen::qa_gate;
  bench_deck::BenchFolder folder("office_job_create_bench");
  auto soffice = oxv::process::find_in_path("soffice");
  auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  if (!soffice || !pdftoppm) return state.SkipWithError("apt-get install libreoffice-impress-nogui poppler-utils");
  int round = 0;
  for (auto _ : state) {
    // The increment happens here, so the names below use the next number: the first iteration
    // writes deck0.pptx, direct1 and whole1.pptx. Names do not repeat between iterations.
    const std::filesystem::path output = folder.path() / fmt::format("deck{}.pptx", round++);
    const oxv::Json request = create_bench_request(output);
    auto start = std::chrono::steady_clock::now();
    auto made = pptx_gen::engine::create_deck(request, output);
    if (!made) return state.SkipWithError(made.error().c_str());
    const double generation = create_bench_seconds(start);

    start = std::chrono::steady_clock::now();
    oxv::Json resolved = made->resolved_params;
    // Reopens what generation wrote, so the cost of loading the deck counts towards the stamping
    // stage.
    auto doc = pptx_gen::PptxDocument::open(output);
    if (!doc) return state.SkipWithError(doc.error().c_str());
    auto identity = pptx_gen::object_manifest::attach_semantic_identity(resolved, *doc);
    // Short-circuiting makes the save the last step, reached when all the stamps have succeeded; a
    // failed stamp leaves the generated file as it was.
    if (!identity || !pptx_gen::object_manifest::attach_semantic_slide_markers(*doc, resolved) ||
        !office_engine::embed_typography(*doc, pptx_gen::engine::resolved_typography(resolved)) ||
        !office_engine::embed_semantic_identity(*doc, *identity) || !doc->save(output))
      return state.SkipWithError("stamping failed");
    const double stamping = create_bench_seconds(start);

    start = std::chrono::steady_clock::now();
    // Works from the file on disk, so it has to follow the save above to see the stamped deck.
    const auto evidence = qa::evidence_from_local_render(output, office_engine::deck_sidecar_path(output, "qa"));
    const double render = create_bench_seconds(start);

    start = std::chrono::steady_clock::now();
    // The policy name matches the qa_policy in the request, which keeps this stage comparable with
    // the runner. The document in memory is the one just saved, so it is not loaded again.
    const auto report = qa::evaluate("best_effort", resolved, *doc, evidence);
    const oxv::Json pages = pptx_gen::page_repair::snapshot_pages(*doc, resolved, report);
    const oxv::Json run_state = qa::run_state_with_pages(report, output, office_engine::resolved_sidecar_path(output), pages);
    // Hashed after the last write to the deck. The check below tests the digest before the sidecar
    // call dereferences it.
    auto digest = office_engine::file_sha256_hex(output);
    if (!office_engine::write_run_state(office_engine::run_state_path(output), run_state) || !digest ||
        !agent_records::inspect_deck::stamp_deck_manifest_sidecar(output, *digest, resolved))
      return state.SkipWithError("sidecars failed");
    const double sidecars = create_bench_seconds(start);

    // The same deck through LibreOffice and pdftoppm directly, a fresh profile each time.
    const std::filesystem::path direct = folder.path() / fmt::format("direct{}", round);
    std::filesystem::create_directories(direct);
    (void)pptx_gen::prepare_office_profile(direct / "profile");
    // The clock starts after the folder and profile are prepared, so that preparation is left out
    // of the direct figure.
    start = std::chrono::steady_clock::now();
    oxv::process::RunOptions options;
    options.timeout = std::chrono::minutes(4);
    auto pdf = oxv::process::run({*soffice, "-env:UserInstallation=file://" + (direct / "profile").string(), "--headless",
                                  "--norestore", "--convert-to", "pdf", "--outdir", direct.string(), output.string()},
                                 options);
    // LibreOffice names the PDF after the input's stem, so deck0.pptx gives direct1/deck0.pdf in
    // the first iteration. If that conversion failed, this call still runs, and the check below
    // covers both results.
    auto png = oxv::process::run({*pdftoppm, "-r", "72", "-png", (direct / output.stem()).string() + ".pdf",
                                  (direct / "page").string()},
                                 options);
    if (!pdf || !pdf->success() || !png || !png->success()) return state.SkipWithError("direct render failed");
    const double direct_render = create_bench_seconds(start);

    // A separate output path keeps the runner from overwriting the staged deck or its sidecars.
    const std::filesystem::path whole = folder.path() / fmt::format("whole{}.pptx", round);
    start = std::chrono::steady_clock::now();
    auto result = office_engine::run_ppt_create(create_bench_request(whole), nullptr, nullptr);
    if (!result) return state.SkipWithError(result.error().c_str());
    const double runner = create_bench_seconds(start);

    // The runner's time is the benchmark's own result, averaged over the iterations. The counters
    // are plain assignments, so they show the last iteration: runs of 9, 8 and 7 seconds report a
    // time of 8 seconds but a runner_ms of 7000.
    state.SetIterationTime(runner);
    state.counters["generation_ms"] = generation * 1000;
    state.counters["stamp_save_ms"] = stamping * 1000;
    state.counters["qa_render_ms"] = render * 1000;
    state.counters["gate_sidecars_ms"] = sidecars * 1000;
    state.counters["runner_ms"] = runner * 1000;
    state.counters["direct_soffice_pdftoppm_ms"] = direct_render * 1000;
    // At 1.2 the QA render took a fifth longer than the two tools run directly.
    state.counters["qa_render_over_direct"] = render / direct_render;
  }
}

// Manual time is required here because the loop also runs the stages and the direct conversion,
// which must not count as the runner's time.
BENCHMARK(BM_PptCreateByStage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// One iteration is enough, since the repetition is done by the rounds inside it.
BENCHMARK(BM_InspectPptAgainstPythonParagraphs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

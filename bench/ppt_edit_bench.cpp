// "ppt_edit" of one text object on slide 150 of a 300-slide engine deck (its sidecar bound, identity
// embedded): the whole runner (gates, op, identity, save, sidecars), and the same work taken apart by
// stage through the calls the runner makes; beside it python3's zipfile rewriting the package with that
// one slide part replaced, timed as a whole process in the same run. Medians of alternating rounds,
// reported as counters in milliseconds, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent_records/deck_manifest_sidecar.h"
#include "bench_engine_deck.h"
#include "common/crypto.h"
#include "common/process.h"
#include "office_engine/custom_properties.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_edit.h"
#include "office_engine/utilities.h"
#include "pptx_gen/edit/edit.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// A single deck on disk is built once and then edited over and over, first by the complete runner
// and then by the same stages called one at a time. Both save over the same file, so every edit
// starts from the bytes the last one left and needs a fresh hash of them. Samples collect in one
// vector per stage, and their medians become the counters. The Python comparison reads the deck
// but writes its result elsewhere.
constexpr int kEditBenchSlides = 300;
// An odd number of samples has a single middle value for the median.
constexpr int kEditBenchRounds = 7;
// The index is zero-based, 300 / 2 - 1 = 149, and picks the slide in the op, in the manifest and
// in the document's slide list.
constexpr std::size_t kEditBenchIndex = kEditBenchSlides / 2 - 1;  // slide 150 of 300

double edit_bench_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The path and object id stay empty until the deck is ready, and the benchmark takes either being
// empty as a failed setup.
struct EditBenchDeck {
  bench_deck::BenchFolder folder{"ppt_edit_bench"};
  stdfs::path path;
  std::string object_id;
};

// The engine deck with its identity embedded and its resolved sidecar bound, as "ppt_create" leaves it.
void edit_bench_make(EditBenchDeck& made) {
  auto saved = bench_deck::save_engine_deck(made.folder.path() / "deck.pptx", kEditBenchSlides);
  if (saved.path.empty()) return;
  auto doc = pptx_gen::PptxDocument::open(saved.path);
  if (!doc || !office_engine::embed_semantic_identity(*doc, saved.identity) || !doc->save(saved.path)) return;
  // The hash is taken after the save because embedding the identity changes the file; the sidecar
  // must carry the hash of the final bytes.
  const std::string sha = *office_engine::file_sha256_hex(saved.path);
  if (!agent_records::inspect_deck::stamp_deck_manifest_sidecar(saved.path, sha, saved.params)) return;
  // There is no early exit, so the last object with the title role wins. Without one the id stays
  // empty.
  for (const Json& object : saved.params["slide_object_manifest"]["slides"][kEditBenchIndex]["objects"])
    if (object.value("role", "") == "title") made.object_id = object["object_id"];
  // Set last, so a path is present only when every earlier step succeeded.
  made.path = saved.path;
}

EditBenchDeck& edit_bench_deck() {
  static EditBenchDeck deck;
  // The comma expression fills the deck and yields true, and the static makes that happen on the
  // first call only. A failed setup is not tried again.
  static const bool made = (edit_bench_make(deck), true);
  (void)made;
  return deck;
}

// The round number makes each title new, so every edit really changes the slide.
Json edit_bench_op(int round) {
  return {{"op", "set_object_text"}, {"index", kEditBenchIndex}, {"object_id", edit_bench_deck().object_id},
          {"text", "第 150 页新标题 " + std::to_string(round)}};
}

// python3 zipfile: every entry copied, the slide part replaced.
constexpr const char* kEditBenchPython = R"(
import sys, zipfile
src, dst, name = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
    for info in zin.infolist():
        data = zin.read(info.filename)
        if info.filename == name:
            data = data.replace(b"<a:t>", b"<a:t>x", 1)
        zout.writestr(info, data)
)";

void BM_PptEditSlide150(benchmark::State& state) {
  EditBenchDeck& deck = edit_bench_deck();
  if (deck.path.empty() || deck.object_id.empty()) {
    state.SkipWithError("the engine deck could not be made");
    return;
  }
  // Python is optional: when it is not found, the zipfile samples stay empty and their counter is
  // left out.
  const auto python = oxv::process::find_in_path("python3");
  std::vector<double> runner, gates, op, identity, save, sidecars, zipfile;
  int round = 0;
  for (auto _ : state) {
    // The round advances twice per pass, here and before the staged edit, so the runner gets 0, 2,
    // up to 12 and the stages 1, 3, up to 13.
    for (int k = 0; k < kEditBenchRounds; ++k, ++round) {
      // The whole runner.
      const std::string before = *office_engine::file_sha256_hex(deck.path);
      // The clock starts after the expected hash is computed, so runner_ms leaves out that extra
      // read of the file.
      auto start = std::chrono::steady_clock::now();
      auto result = office_engine::execute_ppt_edit(
          deck.path, Json{{"expected_sha256", before}, {"ops", Json::array({edit_bench_op(round)})}});
      runner.push_back(edit_bench_ms(start));
      if (!result || (*result)["status"] != "done") {
        state.SkipWithError(result ? "the edit did not apply" : result.error().c_str());
        return;
      }

      // The same work by stage.
      ++round;
      start = std::chrono::steady_clock::now();
      // Here the hash is inside the timing, as part of the gates. It describes the file as the
      // runner has just saved it.
      const std::string sha = *office_engine::file_sha256_hex(deck.path);
      auto doc = pptx_gen::PptxDocument::open(deck.path);
      auto resolved = office_engine::read_bound_sidecar(deck.path, sha);
      const auto embedded = office_engine::read_embedded_semantic_identity(*doc);
      if (!doc || !resolved || !embedded ||
          !pptx_gen::object_manifest::verify_semantic_edit_binding(*resolved, *doc, *embedded)) {
        state.SkipWithError("the deck's binding did not verify");
        return;
      }
      gates.push_back(edit_bench_ms(start));
      start = std::chrono::steady_clock::now();
      // The op is kept because the manifest update below needs the same one that was applied.
      const Json applied = edit_bench_op(round);
      (void)pptx_gen::edit::apply_op_detailed_with_object_binding(*doc, applied, true);
      op.push_back(edit_bench_ms(start));
      start = std::chrono::steady_clock::now();
      std::vector<std::string> texts;
      // Every slide gets an entry, even when its XML cannot be had, so position i in the texts is
      // always slide i.
      for (std::size_t i = 0; i < doc->slides.size(); ++i) texts.emplace_back(doc->slide_xml(i).value_or(""));
      // The manifest has to be brought up to date first, since the identity and the slide markers
      // are built from it.
      pptx_gen::object_manifest::attach_object_manifest_after_edit(*resolved, Json::array({applied}), texts);
      auto built = pptx_gen::object_manifest::build_semantic_identity(*resolved, doc->slides, {});
      if (built) {
        (void)pptx_gen::object_manifest::attach_semantic_slide_markers(*doc, *resolved);
        (void)office_engine::embed_semantic_identity(*doc, *built);
      }
      identity.push_back(edit_bench_ms(start));
      start = std::chrono::steady_clock::now();
      (void)doc->normalize_content_types();
      (void)doc->save(deck.path);
      save.push_back(edit_bench_ms(start));
      start = std::chrono::steady_clock::now();
      // Hashed again after the save, so that the sidecar is bound to the new bytes and the next
      // round's edit can start from them.
      const std::string after = *office_engine::file_sha256_hex(deck.path);
      (void)agent_records::inspect_deck::stamp_deck_manifest_sidecar(deck.path, after, *resolved);
      sidecars.push_back(edit_bench_ms(start));

      if (python) {
        // This times a whole process, interpreter start included. Its output goes to a separate
        // file, so the deck and its sidecar stay matched.
        start = std::chrono::steady_clock::now();
        (void)oxv::process::run({python->string(), "-c", kEditBenchPython, deck.path.string(),
                                 (deck.folder.path() / "python.pptx").string(), doc->slides[kEditBenchIndex]});
        zipfile.push_back(edit_bench_ms(start));
      }
    }
  }
  // The five stage medians are taken separately, so their sum only approximates the runner's
  // median.
  state.counters["runner_ms"] = bench_deck::median(runner);
  state.counters["gates_ms"] = bench_deck::median(gates);
  state.counters["op_ms"] = bench_deck::median(op);
  state.counters["identity_ms"] = bench_deck::median(identity);
  state.counters["save_ms"] = bench_deck::median(save);
  state.counters["sidecars_ms"] = bench_deck::median(sidecars);
  if (!zipfile.empty()) state.counters["python_zipfile_ms"] = bench_deck::median(zipfile);
  state.counters["slides"] = kEditBenchSlides;
}
// The rounds are repeated inside the one iteration, so the library's own time covers all seven
// with the Python runs; the counters hold the per-edit figures.
BENCHMARK(BM_PptEditSlide150)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

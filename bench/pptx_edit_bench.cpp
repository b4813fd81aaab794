// Deck edits on a 300-slide engine deck of about 10 MB (slides from the renderer, a stored picture of
// 30 KiB each): open the file, apply one op, save, for set_object_text on slide 150, the first set_notes
// (which adds the notes master), delete_slide and move_slide 0 -> 299. Each round alternates our run with
// Debian's python3 zipfile reading the same package and rewriting it whole with the op's main part
// replaced; both sides time themselves in-process (the interpreter's start-up is not counted), and the
// counters give the medians and their ratio. Also the manifest and identity over the 300 rendered slides.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/object_manifest/semantic_identity.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"
#include "tests/pptx-core/pptx_gen/pptx_test_deck.h"

namespace {

// Takes the source package, the output path, the name of the part to replace and the file with its
// new bytes. Passing the original entry info to writestr keeps each entry's name and compression
// method. The time is printed after the with block, so closing the output, which writes the ZIP
// directory, is counted as well.
constexpr const char* kPptxEditBenchPyReplace = R"(
import sys, time, zipfile
start = time.perf_counter()
replacement = open(sys.argv[4], "rb").read()
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info in src.infolist():
        dst.writestr(info, replacement if info.filename == sys.argv[3] else src.read(info))
print(time.perf_counter() - start)
)";

// The ops below address slides by fixed numbers (149, 150, 299), so a change here has to be
// carried over to them.
constexpr int kPptxEditBenchSlides = 300;
// An odd count, so the median is a real middle sample and not one of two.
constexpr int kPptxEditBenchRounds = 5;
constexpr const char* kPptxEditBenchPython = "/usr/bin/python3";

// Owns a temporary folder from construction to destruction. An empty path means that the folder
// could not be created.
class PptxEditBenchFolder {
 public:
  PptxEditBenchFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. The pattern
    // is relative, which puts the folder in the current directory; the absolute path keeps it
    // reachable if that directory changes later.
    std::string pattern = "pptx_edit_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  ~PptxEditBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Created on first use and removed with its contents at normal program exit, so the deck and both
// sides' output files share one folder.
PptxEditBenchFolder& pptx_edit_bench_folder() {
  static PptxEditBenchFolder folder;
  return folder;
}

// Entry i of the outline describes slide i + 1. The deck builder and the manifest benchmark each
// call this and rely on getting identical content, so it must stay deterministic.
oxv::Json pptx_edit_bench_params() {
  oxv::Json outline = oxv::Json::array();
  for (int i = 0; i < kPptxEditBenchSlides; ++i) {
    oxv::Json page = oxv::Json::object();
    page["title"] = fmt::format("第{}页 Slide {}", i + 1, i + 1);
    page["bullets"] = oxv::Json::array({"Revenue grew in every region", "客户满意度提升 12%", "Next steps agreed"});
    page["visual"] = oxv::Json::object({{"prompt", "team"}});
    outline.push_back(std::move(page));
  }
  oxv::Json params = oxv::Json::object();
  params["outline"] = std::move(outline);
  return params;
}

// Builds and writes the deck once, on the first call. An empty path reports a failure, and it is
// remembered like a success: later calls return it without trying again.
const std::filesystem::path& pptx_edit_bench_deck() {
  static const std::filesystem::path path = [] {
    // The fixed seed gives the same picture bytes, and so the same deck content, on every run.
    std::mt19937 rng(11);
    const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
    const oxv::Json params = pptx_edit_bench_params();
    pptx_gen::PackageBuilder b;
    pptx_test::add_deck_frame(b, kPptxEditBenchSlides, theme.to_xml());
    for (int i = 0; i < kPptxEditBenchSlides; ++i) {
      // Random bytes barely compress, so the pictures keep their weight in the package: 300 ×
      // 30,720 bytes is about 9.2 MB.
      std::string media(30 << 10, '\0');
      for (auto& c : media) c = static_cast<char>(rng());
      b.add_binary(fmt::format("ppt/media/image{}.png", i + 1), std::move(media));
      pptx_gen::SlideRels rels;
      const std::string image_rel = rels.add_image(fmt::format("image{}.png", i + 1));
      const auto& page_json = params["outline"][i];
      pptx_gen::SlidePage page;
      // A reference into params, not a copy: the page's texts point at strings stored there, so
      // params has to outlive the rendering of the page.
      const std::string& title = page_json["title"].get_ref<const std::string&>();
      page.title = title;
      for (const auto& bullet : page_json["bullets"]) page.bullets.emplace_back(bullet.get_ref<const std::string&>());
      page.image_rel_id = image_rel;
      // The noise carries no image header to read a size from, so the dimensions are stated here.
      page.image_size = std::pair{uint32_t{640}, uint32_t{360}};
      const std::string name = fmt::format("ppt/slides/slide{}.xml", i + 1);
      b.add_xml(name, pptx_gen::slide::render(page, theme, i + 1, kPptxEditBenchSlides));
      b.add_xml(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i + 1), rels.finish());
      b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
    }
    auto bytes = std::move(b).build_zip();
    const std::filesystem::path target = pptx_edit_bench_folder().path() / "deck.pptx";
    // The ZIP bytes are checked before they are dereferenced, so a failed build writes nothing.
    if (!bytes || !oxv::fs::write_file_atomic(target, *bytes)) return std::filesystem::path();
    return target;
  }();
  return path;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The list must not be
// empty. With 9, 4, 7, 5, 6 the sorted middle, index 5 / 2 = 2, is 6.
double pptx_edit_bench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Our open, op and save against Python's read and rewrite, in alternating rounds.
void pptx_edit_bench_race(benchmark::State& state, const std::string& op, const std::string& replaced_part) {
  const auto& source = pptx_edit_bench_deck();
  if (source.empty()) return state.SkipWithError("cannot build the deck");
  if (!std::filesystem::exists(kPptxEditBenchPython)) return state.SkipWithError("apt-get install python3");
  const auto folder = pptx_edit_bench_folder().path();
  // The parse result is dereferenced at once, so op must be valid JSON.
  const oxv::Json op_json = *oxv::json::parse(op);
  for (auto _ : state) {
    std::vector<double> ours, python;
    std::string replacement;
    for (int round = 0; round < kPptxEditBenchRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      // Every round opens the untouched source again and saves under another name, so the op
      // always meets the same deck.
      auto doc = pptx_gen::PptxDocument::open(source);
      if (!doc) return state.SkipWithError(doc.error().c_str());
      if (auto done = pptx_gen::edit::apply_op(*doc, op_json); !done) return state.SkipWithError(done.error().c_str());
      if (auto saved = doc->save(folder / "ours.pptx"); !saved) return state.SkipWithError(saved.error().c_str());
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // Only the first round fetches the edited part for Python, outside our timing. The fallback
      // is a single space, not an empty string, so this test stays false in later rounds even when
      // the part was not found.
      if (replacement.empty()) {
        replacement = std::string(doc->part_bytes(replaced_part).value_or(" "));
        (void)oxv::fs::write_file_atomic(folder / "part.bin", replacement);
      }
      // After -c the arguments arrive as sys.argv[1] to sys.argv[4], in the order the script reads
      // them.
      auto out = oxv::process::run({kPptxEditBenchPython, "-c", kPptxEditBenchPyReplace, source.string(),
                                    (folder / "python.pptx").string(), replaced_part, (folder / "part.bin").string()});
      if (!out || !out->success()) return state.SkipWithError("python rewrite failed");
      python.push_back(std::stod(out->out));
    }
    const double ours_median = pptx_edit_bench_median(ours);
    const double python_median = pptx_edit_bench_median(python);
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_ms"] = python_median * 1000;
    state.counters["python_over_ours"] = python_median / ours_median;
  }
}

// The op's index counts from 0 while object ids and part names count from 1, so index 149,
// slide-150 and slide150.xml all mean the same slide.
void BM_EditSetObjectText(benchmark::State& state) {
  pptx_edit_bench_race(state, R"({"op":"set_object_text","index":149,"object_id":"slide-150:title","text":"Edited title"})",
                  "ppt/slides/slide150.xml");
}
void BM_EditFirstSetNotes(benchmark::State& state) {
  // Inside the raw string \n is two characters, which the JSON parser turns into a line break, so
  // the notes have two lines.
  pptx_edit_bench_race(state, R"({"op":"set_notes","index":149,"text":"Speaker notes\nsecond line"})",
                  "ppt/notesSlides/notesSlide1.xml");
}
void BM_EditDeleteSlide(benchmark::State& state) {
  // The slide order is listed in presentation.xml, so that is the part Python replaces for
  // deleting and for moving.
  pptx_edit_bench_race(state, R"({"op":"delete_slide","index":149})", "ppt/presentation.xml");
}
void BM_EditMoveSlide(benchmark::State& state) {
  pptx_edit_bench_race(state, R"({"op":"move_slide","from_index":0,"to_index":299})", "ppt/presentation.xml");
}

// The deck engine's manifest from the written slides, then the identity, over all 300 slides.
void BM_ManifestAndIdentity(benchmark::State& state) {
  const auto& source = pptx_edit_bench_deck();
  if (source.empty()) return state.SkipWithError("cannot build the deck");
  auto doc = pptx_gen::PptxDocument::open(source);
  if (!doc) return state.SkipWithError(doc.error().c_str());
  std::vector<std::string> slides;
  // An unreadable slide becomes an empty string and is not skipped, so position i still matches
  // outline entry i.
  for (std::size_t i = 0; i < doc->slides.size(); ++i) slides.emplace_back(doc->slide_xml(i).value_or(""));
  const oxv::Json base = pptx_edit_bench_params();
  for (auto _ : state) {
    // Both attach calls write into params, so every iteration starts from a fresh copy; the
    // copying is part of the measured time.
    oxv::Json params = base;
    pptx_gen::object_manifest::attach_object_manifest_from_rendered(params, slides);
    auto identity = pptx_gen::object_manifest::attach_semantic_identity(params, *doc);
    if (!identity) return state.SkipWithError(identity.error().c_str());
    benchmark::DoNotOptimize(identity->size());
  }
}

// The four races report the median set by hand, and their single iteration already contains every
// round.
BENCHMARK(BM_EditSetObjectText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EditFirstSetNotes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EditDeleteSlide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EditMoveSlide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
// Here the library picks the iteration count and judges by wall-clock time.
BENCHMARK(BM_ManifestAndIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

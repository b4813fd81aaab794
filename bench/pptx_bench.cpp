// Round trip of a 300-slide deck through PptxDocument: open the file, read every part, save it again
// (serialised, read back and checked, written through a synced temporary file and renamed). Python's
// zipfile does the same job (read every entry, write every entry) on the same file; it times itself, so
// interpreter start-up is not counted, and it neither checks its output nor syncs it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <random>
#include <string>

#include "common/fs.h"
#include "common/process.h"
#include "pptx_gen/document.h"
#include "tests/pptx-core/pptx_gen/pptx_test_deck.h"

namespace {

constexpr const char* kPptxBenchPyRoundTrip = R"(
import sys, time, zipfile
start = time.perf_counter()
with zipfile.ZipFile(sys.argv[1]) as src:
    items = [(info, src.read(info)) for info in src.infolist()]
with zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info, data in items:
        dst.writestr(info, data)
print(time.perf_counter() - start)
)";

constexpr int kPptxBenchSlides = 300;

class PptxBenchFolder {
 public:
  PptxBenchFolder() {
    std::string pattern = "pptx_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  ~PptxBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

PptxBenchFolder& pptx_bench_folder() {
  static PptxBenchFolder folder;
  return folder;
}

// Slides of 2 to 40 KiB of shapes with mixed Chinese and Latin text, and 20 stored pictures.
const std::filesystem::path& pptx_bench_deck() {
  static const std::filesystem::path path = [] {
    std::mt19937 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < kPptxBenchSlides; ++i) texts.push_back(fmt::format("第{}页 Slide {}", i + 1, i + 1));
    auto builder = pptx_test::deck_builder(texts);
    for (auto& part : builder.parts) {
      if (!part.name.starts_with("ppt/slides/slide")) continue;
      const size_t target = 2048 + rng() % (38 << 10);
      std::string shapes;
      for (int id = 3; shapes.size() < target; ++id)
        shapes += fmt::format(
            R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="Body {}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="3048000" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="{}"/><a:t>第{}季度 revenue {}</a:t></a:r></a:p></p:txBody></p:sp>)",
            id, id, rng() % 9000000, rng() % 5000000, 1200 + rng() % 2400, rng() % 4 + 1, rng() % 100000);
      part.bytes.insert(part.bytes.find("</p:spTree>"), shapes);
    }
    for (int i = 0; i < 20; ++i) {
      std::string media(50000 + rng() % 250000, '\0');
      for (auto& c : media) c = static_cast<char>(rng());
      builder.add_binary(fmt::format("ppt/media/image{}.png", i + 1), std::move(media));
    }
    auto bytes = std::move(builder).build_zip();
    const std::filesystem::path target = pptx_bench_folder().path() / "deck.pptx";
    if (!bytes || !oxv::fs::write_file_atomic(target, *bytes)) return std::filesystem::path();
    return target;
  }();
  return path;
}

void BM_PptxOpenReadSave(benchmark::State& state) {
  const auto& source = pptx_bench_deck();
  if (source.empty()) return state.SkipWithError("cannot build the deck");
  const auto target = pptx_bench_folder().path() / "ours.pptx";
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto doc = pptx_gen::PptxDocument::open(source);
    if (!doc) return state.SkipWithError(doc.error().c_str());
    for (const auto& [name, data] : doc->parts) {
      auto part = doc->part_bytes(name);
      benchmark::DoNotOptimize(part);
      bytes += part->size();
    }
    if (doc->slides.size() != kPptxBenchSlides) return state.SkipWithError("wrong slide count");
    if (auto saved = doc->save(target); !saved) return state.SkipWithError(saved.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same without the disk: the serialised bytes only.
void BM_PptxOpenReadToBytes(benchmark::State& state) {
  const auto& source = pptx_bench_deck();
  if (source.empty()) return state.SkipWithError("cannot build the deck");
  for (auto _ : state) {
    auto doc = pptx_gen::PptxDocument::open(source);
    if (!doc) return state.SkipWithError(doc.error().c_str());
    for (const auto& [name, data] : doc->parts) benchmark::DoNotOptimize(doc->part_bytes(name));
    auto bytes = doc->to_bytes();
    if (!bytes) return state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
}

void BM_PythonZipfileRoundTrip(benchmark::State& state) {
  const auto& source = pptx_bench_deck();
  if (source.empty()) return state.SkipWithError("cannot build the deck");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("python3 is missing: apt-get install python3");
  const auto target = pptx_bench_folder().path() / "python.pptx";
  for (auto _ : state) {
    auto out = oxv::process::run({python->string(), "-c", kPptxBenchPyRoundTrip, source.string(), target.string()});
    if (!out || !out->success()) return state.SkipWithError("python round trip failed");
    state.SetIterationTime(std::stod(out->out));
  }
}

BENCHMARK(BM_PptxOpenReadSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PptxOpenReadToBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonZipfileRoundTrip)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

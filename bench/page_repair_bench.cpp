// What redrawing a page and comparing renders cost. "rebuild_slide" of slide 150 of a 300-slide engine
// deck and of slide 1 of a 10-slide deck, with the rendering of the temporary deck (as long as the target:
// the engine draws it and it is opened again) timed on its own beside the whole op, so the rest (copy,
// checks, import, clean-up) shows as the difference. And the visual diff of 20 page pairs at 110 DPI
// beside ImageMagick's `compare -metric AE -fuzz 6.3%` on the same pairs in the same run, alternating.
// The fuzz is a distance in RGB colour space (6.3% of its range), not the per-channel bound of 16 that
// the diff applies, so the two counts of changed pixels agree only roughly. Run by hand; ImageMagick
// must be installed for the comparison.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_engine_deck.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "deck_render/render.h"
#include "deck_render/visual_diff.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/edit.h"
#include "pptx_gen/engine/create_deck.h"

namespace {

using oxv::Json;
using Clock = std::chrono::steady_clock;

bench_deck::BenchFolder& page_repair_bench_folder() {
  static bench_deck::BenchFolder folder("page_repair_bench");
  return folder;
}

double pr_bench_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

Json pr_bench_page(int i) {
  return {{"page_type", "content"},
          {"title", fmt::format("第{}页 Slide {}", i + 1, i + 1)},
          {"bullets", {"Revenue grew in every region", "客户满意度提升 12%", "Next steps agreed"}}};
}

// An engine deck of `slides` text pages, opened; empty when it could not be made.
pptx_gen::PptxDocument pr_bench_deck(int slides) {
  Json outline = Json::array();
  for (int i = 0; i < slides; ++i) outline.push_back(pr_bench_page(i));
  const auto path = page_repair_bench_folder().path() / fmt::format("deck-{}.pptx", slides);
  if (!pptx_gen::engine::create_deck({{"outline", outline}}, path)) return {};
  auto doc = pptx_gen::PptxDocument::open(path);
  return doc ? std::move(*doc) : pptx_gen::PptxDocument{};
}

// The rebuild's own rendering step: the deck's length of blank content pages with the page at its place,
// drawn to a file in the private temporary folder, as the op does, and opened again.
bool pr_bench_render(int slides, int index, const Json& page) {
  Json outline = Json::array();
  for (int i = 0; i < slides; ++i) outline.push_back(i == index ? page : Json{{"page_type", "content"}, {"title", ""}});
  auto folder = oxv::fs::private_temp_dir();
  if (!folder) return false;
  const auto path = *folder / fmt::format("page_repair_bench-{}.pptx", ::getpid());
  const bool ok = pptx_gen::engine::create_deck({{"outline", outline}}, path) && pptx_gen::PptxDocument::open(path);
  std::filesystem::remove(path);
  return ok;
}

void BM_RebuildSlide(benchmark::State& state) {
  const int slides = static_cast<int>(state.range(0)), index = static_cast<int>(state.range(1));
  const pptx_gen::PptxDocument deck = pr_bench_deck(slides);
  if (deck.slides.size() != static_cast<std::size_t>(slides)) {
    state.SkipWithError("the deck could not be made");
    return;
  }
  Json page = pr_bench_page(index);
  page["title"] = "Revenue after the reorganisation";
  const Json op = {{"op", "rebuild_slide"}, {"index", index}, {"slide", page}};
  std::vector<double> whole, render;
  for (auto _ : state) {
    pptx_gen::PptxDocument doc = deck;
    const auto start = Clock::now();
    if (!pptx_gen::edit::apply_op(doc, op)) {
      state.SkipWithError("rebuild_slide failed");
      return;
    }
    whole.push_back(pr_bench_ms(start));
    state.SetIterationTime(whole.back() / 1000.0);
    const auto render_start = Clock::now();
    if (!pr_bench_render(slides, index, page)) {
      state.SkipWithError("the temporary deck could not be rendered");
      return;
    }
    render.push_back(pr_bench_ms(render_start));
  }
  const double whole_ms = bench_deck::median(whole), render_ms = bench_deck::median(render);
  state.counters["op_ms"] = whole_ms;
  state.counters["render_ms"] = render_ms;
  state.counters["import_and_checks_ms"] = whole_ms - render_ms;
}
BENCHMARK(BM_RebuildSlide)->Args({300, 149})->Args({10, 0})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

constexpr int kDiffPages = 20;
constexpr uint32_t kDiffWidth = 1467, kDiffHeight = 825;  // 13.333 × 7.5 inches at 110 DPI

// A page of a light background, a title bar and text-like strokes; `changed` moves a block of them.
deck_render::RgbaImage pr_bench_page_image(int page, bool changed) {
  deck_render::RgbaImage image{kDiffWidth, kDiffHeight, std::vector<uint8_t>(std::size_t(kDiffWidth) * kDiffHeight * 4, 255)};
  const auto fill = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    for (uint32_t y = y0; y < y0 + h && y < kDiffHeight; ++y)
      for (uint32_t x = x0; x < x0 + w && x < kDiffWidth; ++x) {
        uint8_t* px = &image.pixels[(std::size_t(y) * kDiffWidth + x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      }
  };
  fill(0, 0, kDiffWidth, 120, 31, 41, 55);
  for (uint32_t line = 0; line < 12; ++line)
    for (uint32_t word = 0; word < 10; ++word)
      fill(80 + word * 130 + (line * 7 + page) % 30, 180 + line * 50, 90, 18, 40, 40, 40);
  if (changed) fill(80, 180 + 50 * (page % 6), 900, 120, 200, 60, 20);
  return image;
}

struct DiffPairs {
  std::vector<std::filesystem::path> current, baseline;
};

const DiffPairs& pr_bench_pairs() {
  static const DiffPairs pairs = [] {
    DiffPairs out;
    const auto folder = page_repair_bench_folder().path() / "pages";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kDiffPages; ++i) {
      out.baseline.push_back(folder / fmt::format("before-{}.png", i + 1));
      out.current.push_back(folder / fmt::format("after-{}.png", i + 1));
      if (!deck_render::write_png(out.baseline.back(), pr_bench_page_image(i, false)) ||
          !deck_render::write_png(out.current.back(), pr_bench_page_image(i, i % 3 == 0)))
        return DiffPairs{};
    }
    return out;
  }();
  return pairs;
}

// ImageMagick's count of differing pixels over the pairs, or nothing when it cannot be run. `compare`
// writes the count to standard error and exits 1 when the images differ.
std::optional<uint64_t> pr_bench_imagemagick(const DiffPairs& pairs) {
  uint64_t total = 0;
  for (int i = 0; i < kDiffPages; ++i) {
    auto out = oxv::process::run({"compare", "-metric", "AE", "-fuzz", "6.3%", pairs.current[i].string(),
                                  pairs.baseline[i].string(), "null:"});
    if (!out || out->timed_out || !out->status.code || *out->status.code > 1) return std::nullopt;
    total += std::strtoull(out->err.c_str(), nullptr, 10);
  }
  return total;
}

void BM_VisualDiffBesideImageMagick(benchmark::State& state) {
  const DiffPairs& pairs = pr_bench_pairs();
  if (pairs.current.size() != kDiffPages) {
    state.SkipWithError("the page images could not be written");
    return;
  }
  std::vector<double> ours, theirs;
  uint64_t our_pixels = 0, their_pixels = 0;
  int round = 0;
  for (auto _ : state) {
    const auto out = page_repair_bench_folder().path() / fmt::format("diff-{}", round++);
    const auto start = Clock::now();
    auto summary = deck_render::visual_diff::compare_pages(pairs.current, pairs.baseline, std::nullopt, 0.0, out, 16);
    ours.push_back(pr_bench_ms(start));
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    state.SetIterationTime(ours.back() / 1000.0);
    our_pixels = 0;
    for (const Json& page : (*summary)["pages"]) our_pixels += page.value("changed_pixels", uint64_t{0});
    std::filesystem::remove_all(out);
    const auto magick_start = Clock::now();
    if (auto counted = pr_bench_imagemagick(pairs)) {
      theirs.push_back(pr_bench_ms(magick_start));
      their_pixels = *counted;
    }
  }
  state.counters["ours_ms"] = bench_deck::median(ours);
  state.counters["changed_pixels"] = static_cast<double>(our_pixels);
  if (!theirs.empty()) {
    state.counters["imagemagick_ms"] = bench_deck::median(theirs);
    state.counters["imagemagick_over_ours"] = bench_deck::median(theirs) / bench_deck::median(ours);
    state.counters["imagemagick_changed_pixels"] = static_cast<double>(their_pixels);
  }
}
BENCHMARK(BM_VisualDiffBesideImageMagick)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

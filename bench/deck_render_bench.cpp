// Rendering a 20-slide deck of the deck engine (charts, tables and pictures among text pages), with the
// time of each stage of a render measured on its own: the tool probes, the throw-away profile (and its
// checked copy of the prepared profile), the LibreOffice conversion, rasterising at 72 and at 110 DPI, collecting and checking the pages, the
// montage; then the whole render against the same two programs run directly (a fresh-profile
// `soffice --headless --convert-to pdf` followed by `pdftoppm -png -r 72`), in alternating runs; and the
// rendered-text audit of the same PDF (extraction and analysis together), with and without its second
// extraction. Run by hand; LibreOffice, poppler-utils and python3-fitz must be installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>

#include "common/process.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/office_profile.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

stdfs::path render_bench_root() {
  static const stdfs::path root = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("oxv-deck-render-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    return dir;
  }();
  return root;
}

// 20 pages: every fourth a chart, every fifth a table, the rest text pages with bullets.
const stdfs::path& render_bench_deck() {
  static const stdfs::path deck = [] {
    Json outline = Json::array();
    for (int i = 0; i < 20; ++i) {
      Json page{{"page_type", i == 0 ? "cover" : "content"}, {"title", "第 " + std::to_string(i + 1) + " 页：季度复盘"}};
      if (i % 4 == 1)
        page["chart"] = {{"type", "bar"}, {"title", "营收"}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                         {"series", Json::array({Json{{"name", "2025"}, {"values", {3, 5, 4, 6}}}})}};
      else if (i % 5 == 2)
        page["table"] = {{"headers", {"指标", "Q1", "Q2"}}, {"rows", Json::array({Json::array({"营收", "10", "12"}),
                                                                                  Json::array({"成本", "6", "7"})})}};
      else if (i > 0)
        page["bullets"] = {"渠道覆盖扩展到 12 个城市", "转化率提升 3%", "客单价保持稳定"};
      outline.push_back(page);
    }
    const stdfs::path path = render_bench_root() / "deck20.pptx";
    auto made = pptx_gen::engine::create_deck(Json{{"outline", outline}}, path);
    if (!made) std::fprintf(stderr, "create_deck failed: %s\n", made.error().c_str());
    return path;
  }();
  return deck;
}

void run_or_skip(benchmark::State& state, const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto out = oxv::process::run(argv, options);
  if (!out || !out->success()) state.SkipWithError(("failed: " + argv[0]).c_str());
}

void BM_Probes(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(deck_render::find_converter());
    benchmark::DoNotOptimize(deck_render::find_rasterizer());
  }
}
BENCHMARK(BM_Probes)->Unit(benchmark::kMillisecond);

void BM_Profile(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const stdfs::path dir = render_bench_root() / ("profile-" + std::to_string(n++));
    stdfs::create_directory(dir);
    benchmark::DoNotOptimize(stdfs::canonical(dir));
    stdfs::remove_all(dir);
  }
}
BENCHMARK(BM_Profile)->Unit(benchmark::kMicrosecond);

// The throw-away profile of a start made from the prepared one: the copy that hashes every file as it
// copies it and checks the whole against the sealed list (Arg 1), against a plain recursive copy of
// the same folder (Arg 0), which is what a start did before its profile was checked.
void BM_PreparedProfileCopy(benchmark::State& state) {
  const auto converter = deck_render::find_converter();
  const auto prepared =
      converter ? deck_render::prepared_office_profile(*converter, {}, deck_render::render_locale()) : std::nullopt;
  if (!prepared) {
    state.SkipWithError("no prepared LibreOffice profile");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    const stdfs::path dir = render_bench_root() / ("copy-" + std::to_string(n++));
    stdfs::create_directory(dir);
    if (state.range(0) == 1) {
      if (!deck_render::copy_prepared_office_profile(*converter, {}, deck_render::render_locale(), dir))
        state.SkipWithError("the prepared profile did not pass its check");
    } else {
      stdfs::copy(*prepared, dir, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    }
    state.PauseTiming();
    stdfs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PreparedProfileCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Conversion(benchmark::State& state) {
  const stdfs::path out = render_bench_root() / "convert";
  for (auto _ : state) {
    const stdfs::path profile = render_bench_root() / "convert-profile";
    (void)pptx_gen::prepare_office_profile(profile);
    run_or_skip(state, {"soffice", "-env:UserInstallation=file://" + profile.string() + "/", "--headless", "--norestore",
                        "--convert-to", "pdf", "--outdir", out.string(), render_bench_deck().string()});
    stdfs::remove_all(profile);
  }
}
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Rasterise(benchmark::State& state) {
  const stdfs::path pdf = render_bench_root() / "convert" / "deck20.pdf";
  const stdfs::path pages = render_bench_root() / ("pages-" + std::to_string(state.range(0)));
  for (auto _ : state) {
    stdfs::remove_all(pages);
    stdfs::create_directories(pages);
    run_or_skip(state, {"pdftoppm", "-png", "-r", std::to_string(state.range(0)), pdf.string(), (pages / "slide").string()});
  }
}
BENCHMARK(BM_Rasterise)->Arg(72)->Arg(110)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CollectAndCheck(benchmark::State& state) {
  const stdfs::path pages = render_bench_root() / "pages-72";
  for (auto _ : state) {
    auto list = deck_render::collect_sorted_pngs(pages);
    auto document = pptx_gen::PptxDocument::open(render_bench_deck());
    for (const auto& page : list) benchmark::DoNotOptimize(deck_render::png_dimensions(page));
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_CollectAndCheck)->Unit(benchmark::kMillisecond);

void BM_Montage(benchmark::State& state) {
  const auto pages = deck_render::collect_sorted_pngs(render_bench_root() / "pages-110");
  for (auto _ : state) benchmark::DoNotOptimize(deck_render::build_montage(pages, 520));
}
BENCHMARK(BM_Montage)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole render against the two programs run directly: same deck, same 72 DPI, a fresh profile on
// both sides, whole processes on both sides, alternating; the medians and their ratio are the counters.
double render_bench_ms(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double render_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RenderVsDirectPrograms(benchmark::State& state) {
  const stdfs::path out = render_bench_root() / "direct";
  std::vector<double> whole, direct;
  for (auto _ : state) {
    whole.push_back(render_bench_ms([&] {
      auto r = deck_render::render_deck_to_pngs(render_bench_deck(), render_bench_root() / "whole", {.dpi = 72});
      if (!r) state.SkipWithError(r.error().message.c_str());
    }));
    direct.push_back(render_bench_ms([&] {
      const stdfs::path profile = out / "profile";
      (void)pptx_gen::prepare_office_profile(profile);
      run_or_skip(state, {"soffice", "-env:UserInstallation=file://" + profile.string() + "/", "--headless", "--norestore",
                          "--convert-to", "pdf", "--outdir", out.string(), render_bench_deck().string()});
      stdfs::remove_all(profile);
      stdfs::remove_all(out / "pages");
      stdfs::create_directories(out / "pages");
      run_or_skip(state, {"pdftoppm", "-png", "-r", "72", (out / "deck20.pdf").string(), (out / "pages" / "slide").string()});
    }));
  }
  state.counters["render_ms_median"] = render_bench_median(whole);
  state.counters["direct_ms_median"] = render_bench_median(direct);
  state.counters["ratio"] = render_bench_median(whole) / std::max(render_bench_median(direct), 1e-9);
}
BENCHMARK(BM_RenderVsDirectPrograms)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AuditPdf(benchmark::State& state) {
  const stdfs::path pdf = render_bench_root() / "convert" / "deck20.pdf";
  for (auto _ : state) {
    const Json report = deck_render::text_layout::audit_pdf(pdf, render_bench_deck());
    if (report.value("status", "") != "completed") state.SkipWithError(report.dump().c_str());
  }
}
BENCHMARK(BM_AuditPdf)->Unit(benchmark::kMillisecond)->Iterations(3);

// 20 pages whose bold CJK titles PyMuPDF misreads (the first holds "⽬", a Kangxi radical drawn with
// the glyph of "目", which every later title begins with), so the audit reads every title through its
// second extraction.
const stdfs::path& render_bench_shared_glyph_deck() {
  static const stdfs::path deck = [] {
    auto text = [](const std::string& id, const std::string& value, double y, double h, Json style) {
      return Json{{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
                  {"text", value}, {"style", std::move(style)}};
    };
    Json outline = Json::array(), pages = Json::array();
    for (int i = 0; i < 20; ++i) {
      const std::string title = i == 0 ? "⽬标 Goals" : "目录 第 " + std::to_string(i + 1) + " 页";
      outline.push_back({{"title", title}});
      pages.push_back({{"elements",
                        {text("title", title, 36, 70,
                              {{"role", "title"}, {"font_size", 32}, {"bold", true}, {"east_asian_font", "Noto Sans CJK SC"}}),
                         text("body", "渠道覆盖扩展到 12 个城市，转化率提升 3%，客单价保持稳定", 140, 120,
                              {{"role", "body"}, {"font_size", 20}})}}});
    }
    const stdfs::path path = render_bench_root() / "shared-glyph20.pptx";
    auto made = pptx_gen::engine::create_deck(
        Json{{"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}, path);
    if (!made) std::fprintf(stderr, "create_deck failed: %s\n", made.error().c_str());
    return path;
  }();
  return deck;
}

// What poppler's word boxes (the audit's second extraction) add where they are used: the deck above
// audited with and without a pdftotext to run, alternating, in process on both sides; and the review's
// local work (the render at the review's 110 DPI with its contact sheet, then the audit) the same way.
// The medians and their ratios are the counters; "second_extraction_boxes" says how many boxes poppler
// read.
void BM_AuditSecondExtraction(benchmark::State& state) {
  const stdfs::path& deck = render_bench_shared_glyph_deck();
  deck_render::RenderTools without;
  without.text_extractors.clear();
  const deck_render::RenderTools with;
  auto rendered = deck_render::render_deck_to_pngs(deck, render_bench_root() / "shared-glyph", {.dpi = 72}, with);
  if (!rendered) return state.SkipWithError(rendered.error().message.c_str());
  const stdfs::path pdf = rendered->pdf;
  std::vector<double> audit_with, audit_without, review_with, review_without;
  double boxes = 0;
  auto audit = [&](const deck_render::RenderTools& tools, const stdfs::path& of) {
    const Json report = deck_render::text_layout::audit_pdf(of, deck, tools);
    if (report.value("status", "") != "completed") state.SkipWithError(report.dump().c_str());
    if (&tools == &with) boxes = report.value("word_second_extraction_boxes", 0.0);
  };
  auto review = [&](const deck_render::RenderTools& tools) {
    auto r = deck_render::render_deck_to_pngs(deck, render_bench_root() / "review",
                                              {.dpi = 110, .montage_tile_width = 520, .montage = true}, tools);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    audit(tools, r->pdf);
  };
  for (auto _ : state) {
    audit_with.push_back(render_bench_ms([&] { audit(with, pdf); }));
    audit_without.push_back(render_bench_ms([&] { audit(without, pdf); }));
    review_with.push_back(render_bench_ms([&] { review(with); }));
    review_without.push_back(render_bench_ms([&] { review(without); }));
  }
  state.counters["second_extraction_boxes"] = boxes;
  state.counters["audit_with_ms_median"] = render_bench_median(audit_with);
  state.counters["audit_without_ms_median"] = render_bench_median(audit_without);
  state.counters["audit_ratio"] = render_bench_median(audit_with) / std::max(render_bench_median(audit_without), 1e-9);
  state.counters["review_with_ms_median"] = render_bench_median(review_with);
  state.counters["review_without_ms_median"] = render_bench_median(review_without);
  state.counters["review_ratio"] = render_bench_median(review_with) / std::max(render_bench_median(review_without), 1e-9);
}
BENCHMARK(BM_AuditSecondExtraction)->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace

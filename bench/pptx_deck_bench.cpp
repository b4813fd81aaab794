// A 50-slide deck of mixed layouts drawn by the slide renderer and packaged: every fifth slide a table
// page (6 rows × 4 columns), every fifth a picture story page, the rest text pages with five bullets.
// "InMemory" builds the ZIP bytes, "OnDisk" also writes them to a file. One iteration is one deck.
// scripts/bench.sh pptx_deck_bench runs PptxGenJS on the same deck afterwards for comparison.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

#include "../tests/pptx-core/pptx_gen/pptx_test_deck.h"
#include "bench_outside_template.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/master.h"
#include "pptx_gen/package.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/xml_static.h"

namespace {

constexpr uint32_t kDeckSlides = 50;

std::string deck_bench_be32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string deck_bench_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return deck_bench_be32(static_cast<uint32_t>(data.size())) + body + deck_bench_be32(static_cast<uint32_t>(crc));
}

// A 640 × 360 gradient PNG, the picture of the story pages (the same file PptxGenJS gets).
std::string deck_bench_png() {
  std::string raw;
  for (uint32_t y = 0; y < 360; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < 640; ++x) {
      raw += static_cast<char>(x * 255 / 640);
      raw += static_cast<char>(y * 255 / 360);
      raw += static_cast<char>(160);
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  const std::string header = deck_bench_be32(640) + deck_bench_be32(360) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + deck_bench_chunk("IHDR", header) + deck_bench_chunk("IDAT", packed) +
         deck_bench_chunk("IEND", "");
}

struct DeckBenchTexts {
  std::deque<std::string> titles;
  std::vector<std::vector<std::string>> bullets;
  std::vector<std::vector<std::string_view>> bullet_views;
  std::vector<std::vector<std::string_view>> table;
  std::vector<std::string> cells;
};

const DeckBenchTexts& deck_bench_texts() {
  static const DeckBenchTexts texts = [] {
    DeckBenchTexts t;
    t.bullets.resize(kDeckSlides);
    t.bullet_views.resize(kDeckSlides);
    for (uint32_t i = 0; i < kDeckSlides; ++i) {
      t.titles.push_back("第 " + std::to_string(i + 1) + " 页：季度增长与渠道复盘");
      for (int b = 0; b < 5; ++b)
        t.bullets[i].push_back("要点 " + std::to_string(b + 1) + "：渠道覆盖扩展到 " + std::to_string(8 + b) +
                               " 个城市，转化率提升 " + std::to_string(3 + i % 7) + "%");
      for (const auto& b : t.bullets[i]) t.bullet_views[i].push_back(b);
    }
    t.cells = {"指标", "Q1", "Q2", "Q3"};
    for (int r = 1; r < 6; ++r)
      for (int c = 0; c < 4; ++c) t.cells.push_back(c == 0 ? "渠道 " + std::to_string(r) : std::to_string(r * 100 + c * 7));
    for (int r = 0; r < 6; ++r) t.table.push_back({t.cells[r * 4], t.cells[r * 4 + 1], t.cells[r * 4 + 2], t.cells[r * 4 + 3]});
    return t;
  }();
  return texts;
}

std::string deck_bench_build(const pptx_gen::Master& master, const std::string& png) {
  const DeckBenchTexts& texts = deck_bench_texts();
  pptx_gen::PackageBuilder b;
  const char* ct = pptx_test::kCt;
  pptx_test::add_deck_frame(b, kDeckSlides, master.theme.to_xml(), {{"ppt/media/image1.png", png}});
  for (uint32_t i = 0; i < kDeckSlides; ++i) {
    pptx_gen::SlideRels rels;
    pptx_gen::SlidePage page;
    page.title = texts.titles[i];
    page.bullets = texts.bullet_views[i];
    page.page_type = pptx_gen::PageType::Content;
    std::string image_rel;
    if (i % 5 == 1) {
      page.table_rows = texts.table;
    } else if (i % 5 == 3) {
      image_rel = rels.add_image("image1.png");
      page.page_type = pptx_gen::PageType::VisualStory;
      page.image_rel_id = image_rel;
      page.image_size = std::pair{uint32_t{640}, uint32_t{360}};
    }
    const std::string name = "ppt/slides/slide" + std::to_string(i + 1) + ".xml";
    b.add_xml(name, pptx_gen::slide::render_with_master(page, master, i + 1, kDeckSlides));
    b.add_xml("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels", rels.finish());
    b.set_ct_override(name, std::string(ct) + "presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  return bytes ? std::move(*bytes) : std::string();
}

void BM_DeckFiftySlidesInMemory(benchmark::State& state) {
  const pptx_gen::Master master = pptx_gen::Master::preset("professional", "");
  const std::string png = deck_bench_png();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string deck = deck_bench_build(master, png);
    bytes += static_cast<int64_t>(deck.size());
    benchmark::DoNotOptimize(deck.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * kDeckSlides);
  // The peak resident size of the process, beside PptxGenJS's in scripts/bench.sh.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_DeckFiftySlidesInMemory)->Unit(benchmark::kMillisecond);

void BM_DeckFiftySlidesOnDisk(benchmark::State& state) {
  const pptx_gen::Master master = pptx_gen::Master::preset("professional", "");
  const std::string png = deck_bench_png();
  const auto path = std::filesystem::temp_directory_path() / ("oxv-deck-bench-" + std::to_string(::getpid()) + ".pptx");
  for (auto _ : state) {
    const std::string deck = deck_bench_build(master, png);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(deck.data(), static_cast<std::streamsize>(deck.size()));
    out.close();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kDeckSlides);
}
BENCHMARK(BM_DeckFiftySlidesOnDisk)->Unit(benchmark::kMillisecond);

}  // namespace

// The same kind of deck through the whole deck engine: create_deck on a request of 50 slides after table
// pagination (15 native charts, 10 tables of which two paginate, 10 pictures, text pages), with the
// chart workbooks, the picture once in the package, speaker notes on every slide and the fixed parts.
// "InMemory" writes to a tmpfs folder when the machine has one, "OnDisk" to the system temporary folder.
// The peak resident size of the process is reported as a counter, and the CPU time is that of the whole
// process (a large package is compressed in two halves at once), beside the real time scripts/bench.sh
// compares. scripts/bench.sh runs PptxGenJS on the same slides.
namespace {

std::string engine_bench_title(int i) { return "第 " + std::to_string(i + 1) + " 页：季度增长与渠道复盘"; }

// Two paragraphs of speaker notes on every page (a paginated table's slides all carry its page's notes).
std::string engine_bench_notes(int i) {
  return "讲者备注 " + std::to_string(i + 1) + "：先讲结论，再讲数据来源与口径。\n追问时展开渠道明细，控制在两分钟内。";
}

oxv::Json engine_bench_page(int i, const std::string& picture) {
  oxv::Json page = {{"title", engine_bench_title(i)}, {"page_type", "content"}, {"notes", engine_bench_notes(i)}};
  oxv::Json bullets = oxv::Json::array();
  for (int b = 0; b < 5; ++b)
    bullets.push_back("要点 " + std::to_string(b + 1) + "：渠道覆盖扩展到 " + std::to_string(8 + b) + " 个城市，转化率提升 " +
                      std::to_string(3 + i % 7) + "%");
  const int kind = i % 5;
  if (kind == 0 || (kind == 2 && i < 25)) {
    static const char* kTypes[] = {"column", "line", "pie"};
    oxv::Json series = oxv::Json::array();
    series.push_back({{"name", "收入"}, {"values", {120 + i, 135 + i, 150 + i, 149 + i}}});
    page["page_type"] = "data-report";
    page["chart"] = {{"type", kTypes[(i / 2) % 3]}, {"title", "渠道收入 " + std::to_string(i + 1)},
                     {"categories", {"Q1", "Q2", "Q3", "Q4"}}, {"series", series}};
  } else if (kind == 1) {
    const int rows = (i == 1 || i == 21) ? 40 : 5;
    oxv::Json table = {{"headers", {"指标", "Q1", "Q2", "Q3"}}, {"rows", oxv::Json::array()}};
    for (int r = 1; r <= rows; ++r)
      table["rows"].push_back({"渠道 " + std::to_string(r), std::to_string(r * 100 + 7), std::to_string(r * 100 + 14),
                               std::to_string(r * 100 + 21)});
    page["page_type"] = "data-report";
    page["table"] = table;
  } else if (kind == 3) {
    page["page_type"] = "visual-story";
    page["visual"] = {{"path", picture}};
    page["bullets"] = bullets;
  } else {
    page["bullets"] = bullets;
  }
  return page;
}

// Fifty outline pages, less as many text pages as table pagination adds, so that 50 slides come out;
// on the user template at `template_path` when one is given.
oxv::Json engine_bench_request(const std::string& picture, const std::filesystem::path& template_path = {}) {
  oxv::Json request = {{"outline", oxv::Json::array()}, {"design_plan", {{"system", "launch-premium"}}}};
  if (!template_path.empty()) request["template"] = {{"path", template_path.string()}};
  for (int i = 0; i < 50; ++i) request["outline"].push_back(engine_bench_page(i, picture));
  auto planned = pptx_gen::engine::plan_table_pagination(request);
  std::size_t extra = planned && planned->second > 50 ? planned->second - 50 : 0;
  oxv::Json& outline = request["outline"];
  for (std::size_t i = outline.size(); i-- > 0 && extra > 0;) {
    const oxv::Json& page = outline[i];
    if (page.contains("chart") || page.contains("table") || page.contains("visual")) continue;
    outline.erase(i);
    --extra;
  }
  return request;
}

struct EngineBenchFiles {
  std::filesystem::path dir;
  std::filesystem::path picture;
  oxv::Json request;
};

EngineBenchFiles engine_bench_files(const std::filesystem::path& root, const std::filesystem::path& template_path = {}) {
  EngineBenchFiles f;
  f.dir = root / ("oxv-create-deck-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(f.dir);
  f.picture = f.dir / "picture.png";
  std::ofstream(f.picture, std::ios::binary) << deck_bench_png();
  f.request = engine_bench_request(f.picture.string(), template_path);
  return f;
}

void engine_bench_run(benchmark::State& state, const std::filesystem::path& root,
                      const std::filesystem::path& template_path = {}) {
  const EngineBenchFiles files = engine_bench_files(root, template_path);
  const auto out = files.dir / "deck.pptx";
  uint64_t slides = 0;
  uint64_t long_table_pages = 0;
  std::string resolved;
  for (auto _ : state) {
    auto deck = pptx_gen::engine::create_deck(files.request, out);
    if (!deck) {
      state.SkipWithError(deck.error().c_str());
      break;
    }
    slides = deck->slide_count;
    if (std::getenv("OXV_DECK_BENCH_KEEP")) resolved = oxv::json::compact(deck->resolved_params);
    for (const auto& page : deck->resolved_params["outline"])
      if (const auto* meta = oxv::json::pointer(page, "/table_pagination/pages"))
        long_table_pages = std::max<uint64_t>(long_table_pages, meta->get<uint64_t>());
  }
  // OXV_DECK_BENCH_KEEP=<file> keeps the last deck, to compare the packages two builds write part by part,
  // and its resolved parameters beside it (<file>.json).
  if (const char* keep = std::getenv("OXV_DECK_BENCH_KEEP"); keep && *keep && std::filesystem::exists(out)) {
    std::filesystem::copy_file(out, keep, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(std::string(keep) + ".json", std::ios::binary) << resolved;
  }
  std::filesystem::remove_all(files.dir);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["slides"] = static_cast<double>(slides);
  state.counters["long_table_pages"] = static_cast<double>(long_table_pages);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(slides));
}

void BM_CreateDeckFiftySlidesInMemory(benchmark::State& state) {
  const std::filesystem::path shm = "/dev/shm";
  engine_bench_run(state, std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path());
}
BENCHMARK(BM_CreateDeckFiftySlidesInMemory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_CreateDeckFiftySlidesOnDisk(benchmark::State& state) {
  engine_bench_run(state, std::filesystem::temp_directory_path());
}
BENCHMARK(BM_CreateDeckFiftySlidesOnDisk)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same 50 slides on a user template an outside program wrote: the 60-slide template LibreOffice makes
// for the template deck benches, its theme, masters, layouts and pictures carried into every deck, the
// pages drawn on its layouts. Written to a tmpfs folder like "InMemory"; scripts/bench.sh races it
// against PptxGenJS building the same 50 slides.
void BM_CreateDeckFiftySlidesOnOutsideTemplate(benchmark::State& state) {
  const auto& tpl = outside_template::template_deck_template();
  if (tpl.empty()) return state.SkipWithError("LibreOffice could not convert the template: apt-get install libreoffice-impress-nogui");
  const std::filesystem::path shm = "/dev/shm";
  engine_bench_run(state, std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path(), tpl);
}
BENCHMARK(BM_CreateDeckFiftySlidesOnOutsideTemplate)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

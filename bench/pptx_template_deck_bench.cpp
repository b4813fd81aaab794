// Decks on a user template: a 60-slide template that LibreOffice writes from a flat presentation (made
// once and kept in the build tree), and on it a 50-page clone deck (pages copied from source slides, their
// titles and one prompt each replaced) and a 50-page brand deck (cover, agenda, bullets, native charts,
// tables, closing on the template's layouts). Each is raced against Debian's python3 doing the I/O floor
// of the same output: copying the template package with zipfile and rewriting 50 slide parts by string
// replacement into a new package on disk. Both sides time themselves in-process (the interpreter's
// start-up is not counted), rounds alternate, and the counters give the medians and their ratio. Also
// contract derivation of that template, timed alone: nothing outside does the same work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_engine_deck.h"
#include "bench_outside_template.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/template_contract/derive.h"

namespace {

using outside_template::kTemplateDeckSourceSlides;
using outside_template::template_deck_prompt;
using outside_template::template_deck_template;
using outside_template::template_deck_title;
constexpr int kTemplateDeckPages = 50;
constexpr int kTemplateDeckRounds = 5;

// The floor: every part of the template copied into a new package (XML deflated, media stored, as our
// writer does), then the first 49 source slides and the last one rewritten into slide parts 1 to 50 by
// replacing their texts, with their relationships.
constexpr const char* kTemplateDeckFloorPy = R"(
import json, re, sys, time, zipfile
src, dst = sys.argv[1], sys.argv[2]
plan = json.loads(sys.argv[3])
start = time.perf_counter()
slide = re.compile(r"ppt/(slides|notesSlides)/(_rels/)?(slide|notesSlide)\d+\.xml(\.rels)?")
with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, "w") as out:
    names = z.namelist()
    for name in names:
        if name.endswith("/") or slide.fullmatch(name):
            continue
        binary = not name.endswith((".xml", ".rels"))
        out.writestr(name, z.read(name), zipfile.ZIP_STORED if binary else zipfile.ZIP_DEFLATED)
    for page, (source, replacements) in enumerate(plan, 1):
        xml = z.read(f"ppt/slides/slide{source}.xml").decode("utf-8")
        for old, new in replacements.items():
            if old not in xml:
                sys.exit(f"slide {source} has no {old}")
            xml = xml.replace(old, new)
        out.writestr(f"ppt/slides/slide{page}.xml", xml.encode("utf-8"), zipfile.ZIP_DEFLATED)
        rels = f"ppt/slides/_rels/slide{source}.xml.rels"
        if rels in names:
            out.writestr(f"ppt/slides/_rels/slide{page}.xml.rels", z.read(rels), zipfile.ZIP_DEFLATED)
print(time.perf_counter() - start)
)";

// Source slides 1 to 49 and the closing slide, in order; the cover's title and each content slide's
// title and first prompt replaced.
std::vector<std::pair<int, std::map<std::string, std::string>>> template_deck_clone_plan() {
  std::vector<std::pair<int, std::map<std::string, std::string>>> plan;
  for (int source = 1; source < kTemplateDeckPages; ++source) {
    std::map<std::string, std::string> replacements;
    if (source == 1) replacements["《智慧园区建设》开题报告"] = "《智慧园区》年度经营汇报";
    if (source >= 3) {
      replacements[template_deck_title(source)] = fmt::format("第{}页 华东区域收入同比增长", source);
      replacements[template_deck_prompt(source)] = fmt::format("重点客户续约率达到 9{}%", source % 10);
    }
    plan.emplace_back(source, std::move(replacements));
  }
  plan.emplace_back(kTemplateDeckSourceSlides, std::map<std::string, std::string>{});
  return plan;
}

oxv::Json template_deck_clone_request(const std::filesystem::path& tpl) {
  oxv::Json outline = oxv::Json::array();
  for (const auto& [source, replacements] : template_deck_clone_plan()) {
    oxv::Json page = {{"source_slide", source}};
    if (!replacements.empty()) page["template_text_replacements"] = replacements;
    outline.push_back(std::move(page));
  }
  return {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}, {"outline", std::move(outline)}};
}

oxv::Json template_deck_brand_request(const std::filesystem::path& tpl) {
  oxv::Json outline = oxv::Json::array();
  outline.push_back({{"page_type", "cover"}, {"title", "智慧园区年度经营汇报"}, {"subtitle", "2026 年 12 月"}});
  outline.push_back({{"page_type", "agenda"}, {"title", "目录"}, {"bullets", {"项目背景", "实施方案", "经营数据", "下一步计划"}}});
  for (int i = 3; i < kTemplateDeckPages; ++i) {
    oxv::Json page = {{"title", fmt::format("第{}页 华东区域经营回顾", i)}};
    if (i % 6 == 0) {
      page["page_type"] = "data-report";
      page["chart"] = {{"type", "column"}, {"title", "季度收入"}, {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                       {"series", {{{"name", "收入"}, {"values", {12, 18, 15, 22 + i}}}}}};
    } else if (i % 7 == 0) {
      page["page_type"] = "data-report";
      oxv::Json table = {{"headers", {"地区", "季度", "收入"}}, {"rows", oxv::Json::array()}};
      for (int r = 0; r < 5; ++r) table["rows"].push_back({fmt::format("华东 {}", r + 1), "Q1", std::to_string(100 + r)});
      page["table"] = std::move(table);
    } else {
      page["page_type"] = "content";
      page["bullets"] = {"收入同比增长 18%，华东贡献过半", "客户满意度提升 12%", "下一季度完成二期交付"};
    }
    outline.push_back(std::move(page));
  }
  outline.push_back({{"page_type", "closing"}, {"title", "谢谢观看"}});
  return {{"template", {{"path", tpl.string()}}}, {"outline", std::move(outline)}};
}

// What the floor writes, for both decks: the clone deck's source slides and replacements (the brand deck
// draws its charts and tables besides, which only widens the gap the floor measures).
std::string template_deck_floor_plan() {
  oxv::Json plan = oxv::Json::array();
  for (const auto& [source, replacements] : template_deck_clone_plan()) plan.push_back({source, replacements});
  return oxv::json::compact(plan);
}

// Untimed: our deck has 50 slides and slide 3 holds `text`; the floor's slide part 3 holds it (the floor
// leaves the presentation's slide list as the template's). Otherwise what is wrong.
std::optional<std::string> template_deck_check(const std::filesystem::path& deck, bool ours, const std::string& text) {
  auto doc = pptx_gen::PptxDocument::open(deck);
  if (!doc) return deck.filename().string() + ": " + doc.error();
  if (ours && doc->slides.size() != std::size_t(kTemplateDeckPages))
    return fmt::format("{}: {} slides", deck.filename().string(), doc->slides.size());
  const auto xml = doc->part_text(ours ? doc->slides[2] : "ppt/slides/slide3.xml");
  if (!xml || xml->find(text) == std::string_view::npos)
    return fmt::format("{}: slide 3 lacks {}", deck.filename().string(), text);
  return std::nullopt;
}

// One alternating race of create_deck against the python floor; fills the counters.
void template_deck_race(benchmark::State& state, oxv::Json (*make_request)(const std::filesystem::path&)) {
  const auto& tpl = template_deck_template();
  if (tpl.empty()) return state.SkipWithError("LibreOffice could not convert the template: apt-get install libreoffice-impress-nogui");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("apt-get install python3");
  bench_deck::BenchFolder folder("pptx_template_deck_bench");
  const oxv::Json request = make_request(tpl);
  const std::string plan = template_deck_floor_plan();
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    uint64_t slides = 0;
    bool adopted = false;
    for (int round = 0; round < kTemplateDeckRounds; ++round) {
      const auto output = folder.path() / fmt::format("ours{}.pptx", round);
      const auto start = std::chrono::steady_clock::now();
      auto made = pptx_gen::engine::create_deck(request, output);
      if (!made) return state.SkipWithError(made.error().c_str());
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      slides = made->slide_count;
      const oxv::Json& resolution = made->resolved_params["master_resolution"];
      adopted = resolution.is_object() && resolution.value("template_adopted", false);
      auto out = oxv::process::run(
          {python->string(), "-c", kTemplateDeckFloorPy, tpl.string(), (folder.path() / fmt::format("floor{}.pptx", round)).string(), plan});
      if (!out || !out->success()) return state.SkipWithError(("python floor failed: " + (out ? out->err : out.error())).c_str());
      theirs.push_back(std::stod(out->out));
    }
    // Both sides wrote what the race says they did; the brand deck draws its own titles.
    if (auto wrong = template_deck_check(folder.path() / "floor0.pptx", false, "第3页 华东区域收入同比增长"))
      return state.SkipWithError(wrong->c_str());
    const bool clone = make_request == template_deck_clone_request;
    if (auto wrong = template_deck_check(folder.path() / "ours0.pptx", true,
                                         clone ? "第3页 华东区域收入同比增长" : "第3页 华东区域经营回顾"))
      return state.SkipWithError(wrong->c_str());
    const double ours_median = bench_deck::median(ours), theirs_median = bench_deck::median(theirs);
    state.SetIterationTime(ours_median);
    state.counters["ours_ms"] = ours_median * 1000;
    state.counters["python_floor_ms"] = theirs_median * 1000;
    state.counters["floor_over_ours"] = theirs_median / ours_median;
    state.counters["slides"] = double(slides);
    // 0 while deck generation still falls back to the built-in look on a template.
    state.counters["template_adopted"] = adopted ? 1 : 0;
  }
}

void BM_CloneDeckFiftyPagesAgainstPythonFloor(benchmark::State& state) {
  template_deck_race(state, template_deck_clone_request);
}

void BM_BrandDeckFiftyPagesAgainstPythonFloor(benchmark::State& state) {
  template_deck_race(state, template_deck_brand_request);
}

void BM_ContractDerivationSixtySlides(benchmark::State& state) {
  const auto& tpl = template_deck_template();
  if (tpl.empty()) return state.SkipWithError("LibreOffice could not convert the template: apt-get install libreoffice-impress-nogui");
  const oxv::Json request = {{"template", {{"path", tpl.string()}, {"mode", "clone"}}}, {"page_budget", kTemplateDeckPages}};
  for (auto _ : state) {
    std::vector<double> times;
    std::size_t requirements = 0;
    for (int round = 0; round < kTemplateDeckRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      auto contract = pptx_gen::template_contract::derive(tpl.string(), request);
      if (!contract) return state.SkipWithError(contract.error().c_str());
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      requirements = (*contract)["template_requirements"].size();
    }
    const double median = bench_deck::median(times);
    state.SetIterationTime(median);
    state.counters["ours_ms"] = median * 1000;
    state.counters["requirements"] = double(requirements);
  }
}

}  // namespace

BENCHMARK(BM_CloneDeckFiftyPagesAgainstPythonFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BrandDeckFiftyPagesAgainstPythonFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ContractDerivationSixtySlides)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

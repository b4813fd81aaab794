// The deck review on a 12-page engine deck against a loopback gateway that answers at once: the whole
// tool call, then the same work stage by stage (render, page data URLs, the two batch requests, the
// evidence writes, the finish with its re-hashing, the final report), and the render stage beside its
// floor: a fresh-profile `soffice --headless --convert-to pdf` followed by `pdftoppm -png -r 110` run
// directly on the same deck, in alternating rounds (medians, and the ratio); and the review's local work
// per page (render and text extraction) with the check of the glyphs each page draws against the same
// extraction without it; and the review's local work per page (render and the rendered-text audit) on a
// deck in every script and on the engine deck. Reported, never asserted;
// run by hand (scripts/bench.sh inspect_deck_bench). LibreOffice and poppler-utils must be installed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/batches.h"
#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/fingerprint.h"
#include "agent/tools/inspect_deck/inspect_deck.h"
#include "agent/tools/inspect_deck/report.h"
#include "agent/tools/inspect_deck/review_prompt.h"
#include "common/process.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "model_gateway/gateway.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/office_profile.h"
#include "support/every_script_deck.h"
#include "support/scripted_gateway.h"

namespace {

namespace stdfs = std::filesystem;
namespace idb = agent::tools::inspect_deck;
using oxv::Json;
using BenchClock = std::chrono::steady_clock;

constexpr int kIdbPages = 12;
constexpr int kIdbRounds = 5;

const stdfs::path& idb_root() {
  static const stdfs::path root = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("oxv-inspect-deck-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "ws");
    return stdfs::canonical(dir);
  }();
  return root;
}

const stdfs::path& idb_deck() {
  static const stdfs::path deck = [] {
    Json outline = Json::array();
    for (int i = 0; i < kIdbPages; ++i)
      outline.push_back({{"page_type", i == 0 ? "cover" : "content"},
                         {"title", "第 " + std::to_string(i + 1) + " 页：季度复盘"},
                         {"bullets", {"渠道覆盖扩展到 12 个城市", "转化率提升 3%", "客单价保持稳定"}}});
    const stdfs::path path = idb_root() / "ws" / "deck12.pptx";
    if (auto made = pptx_gen::engine::create_deck(Json{{"outline", outline}}, path); !made)
      std::fprintf(stderr, "create_deck failed: %s\n", made.error().c_str());
    return path;
  }();
  return deck;
}

Json idb_verdicts(int first, int last) {
  Json out = Json::array();
  for (int page = first; page <= last; ++page)
    out.push_back({{"page", page}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()},
                   {"confidence", 0.9}, {"line_findings", Json::array()}});
  return out;
}

// The loopback gateway, answering each batch of the 12 pages (two batches of six) at once.
oxv::testing::ScriptedGateway& idb_gateway() {
  static oxv::testing::ScriptedGateway* gateway = [] {
    auto* gw = new oxv::testing::ScriptedGateway();
    for (int batch = 1; batch <= 2; ++batch) {
      Json reply = oxv::testing::gateway_script::text_stream({oxv::json::compact(idb_verdicts(batch * 6 - 5, batch * 6))});
      reply["body_contains"] = "这是第 " + std::to_string(batch) + "/2 批";
      reply["times"] = 100000;
      gw->push(reply);
    }
    ::setenv("OXVANTIS_GATEWAY_BASE_URL", gw->base_url().c_str(), 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1", 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0", 1);
    return gw;
  }();
  return *gateway;
}

agent::tool::ToolContext idb_context() {
  idb_gateway();
  agent::tool::ToolContext context;
  context.workspace = idb_root() / "ws";
  context.gateway_token = "tok-bench";
  context.model = "m1";
  return context;
}

double idb_ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double idb_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The whole tool call, as an agent run makes it.
void BM_InspectDeckCall(benchmark::State& state) {
  const agent::tool::ToolContext context = idb_context();
  const idb::InspectDeckTool tool;
  for (auto _ : state) {
    auto result = tool.execute({{"path", idb_deck().string()}}, context);
    if (!result || result->structured.value("status", "") != "inspected") {
      state.SkipWithError("the review did not complete");
      break;
    }
  }
}
BENCHMARK(BM_InspectDeckCall)->Unit(benchmark::kMillisecond)->Iterations(kIdbRounds);

// The same work stage by stage, reported as the median milliseconds of each stage.
void BM_InspectDeckStages(benchmark::State& state) {
  const agent::tool::ToolContext context = idb_context();
  std::map<std::string, std::vector<double>> stages;
  int round = 0;
  for (auto _ : state) {
    const auto fingerprint = idb::read_deck_fingerprint(idb_deck());
    const stdfs::path dir = idb_root() / "stages" / std::to_string(round++);
    stdfs::create_directories(dir);
    auto t0 = BenchClock::now();
    deck_render::DeckRenderOptions options;
    options.dpi = 110;
    options.montage = true;
    options.montage_tile_width = 520;
    auto rendered = deck_render::render_deck_to_pngs(idb_deck(), dir, options);
    auto t1 = BenchClock::now();
    if (!fingerprint || !rendered) {
      state.SkipWithError("render failed");
      break;
    }
    std::vector<idb::BatchPage> pages;
    for (std::size_t i = 0; i < rendered->pages.size(); ++i) {
      auto url = idb::evidence::page_jpeg_data_url(rendered->pages[i]);
      if (!url) break;
      pages.push_back({i, std::move(*url), std::nullopt, {}});
    }
    auto t2 = BenchClock::now();
    auto bundle = idb::evidence::VisualEvidence::create(dir, *fingerprint, rendered->pages, "bench", rendered->renderer);
    if (!bundle || pages.size() != rendered->pages.size()) {
      state.SkipWithError("evidence failed");
      break;
    }
    const std::string prompt = idb::build_review_prompt("bench");
    const Json no_audit = Json::object();
    std::vector<std::pair<std::vector<std::uint64_t>, std::string>> replies;
    double requests = 0, persists = idb_ms(BenchClock::now() - t2);
    for (std::uint64_t batch = 1; batch <= 2; ++batch) {
      std::vector<idb::BatchPage> batch_pages(pages.begin() + (batch - 1) * 6, pages.begin() + batch * 6);
      std::vector<std::uint64_t> indexes;
      for (const auto& page : batch_pages) indexes.push_back(page.index);
      const Json evidence = idb::rendered_line_evidence(no_audit, indexes);
      idb::BatchRequestInput input{prompt, batch, 2, rendered->pages.size(), &batch_pages, nullptr, &evidence};
      auto p0 = BenchClock::now();
      for (const auto& page : batch_pages) (void)(*bundle)->record_review_input(page.index + 1, page.data_url);
      (void)(*bundle)->record_model_call(batch, context.model);
      auto p1 = BenchClock::now();
      const std::string body = oxv::json::compact(idb::chat_request_body(context.model, idb::batch_content_parts(input)));
      auto reply = model_gateway::post_chat_with_retries(context.gateway_token, body, [](std::string_view) { return true; });
      auto p2 = BenchClock::now();
      if (!reply) {
        state.SkipWithError(reply.error().message.c_str());
        break;
      }
      auto classified = idb::classify_reply(model_gateway::extract_json_action(reply->response).value_or(""), batch,
                                            indexes, rendered->pages.size(), evidence);
      if (classified.analysis) (void)(*bundle)->record_batch(batch, "m1", *classified.analysis, classified.error);
      auto p3 = BenchClock::now();
      persists += idb_ms(p1 - p0) + idb_ms(p3 - p2);
      requests += idb_ms(p2 - p1);
    }
    auto t3 = BenchClock::now();
    Json report = {{"status", "inspected"}, {"summary", {{"inspection_complete", true}}}};
    Json finished = (*bundle)->finish(std::move(report), *fingerprint, stdfs::path());
    auto t4 = BenchClock::now();
    Json finalized = idb::finalize_inspection_result(std::move(finished), *fingerprint, stdfs::path());
    auto t5 = BenchClock::now();
    benchmark::DoNotOptimize(finalized);
    stages["render"].push_back(idb_ms(t1 - t0));
    stages["data_urls"].push_back(idb_ms(t2 - t1));
    stages["requests"].push_back(requests);
    stages["persists"].push_back(persists);
    stages["finish"].push_back(idb_ms(t4 - t3));
    stages["finalize"].push_back(idb_ms(t5 - t4));
  }
  for (const auto& [name, values] : stages) state.counters[name + "_ms"] = idb_median(values);
}
BENCHMARK(BM_InspectDeckStages)->Unit(benchmark::kMillisecond)->Iterations(kIdbRounds);

// The render stage against the two programs run directly, in alternating rounds.
void BM_RenderAgainstFloor(benchmark::State& state) {
  const auto soffice = oxv::process::find_in_path("soffice");
  const auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  if (!soffice || !pdftoppm) {
    state.SkipWithError("soffice and pdftoppm are needed: apt-get install libreoffice-impress-nogui poppler-utils");
    return;
  }
  std::vector<double> ours, floor;
  int round = 0;
  for (auto _ : state) {
    const stdfs::path dir = idb_root() / "floor" / std::to_string(round++);
    stdfs::create_directories(dir / "ours");
    stdfs::create_directories(dir / "direct");
    deck_render::DeckRenderOptions options;
    options.dpi = 110;
    options.montage = true;
    options.montage_tile_width = 520;
    auto a0 = BenchClock::now();
    auto rendered = deck_render::render_deck_to_pngs(idb_deck(), dir / "ours", options);
    auto a1 = BenchClock::now();
    const stdfs::path profile = dir / "profile";
    (void)pptx_gen::prepare_office_profile(profile);
    oxv::process::RunOptions run;
    run.timeout = std::chrono::minutes(5);
    auto b0 = BenchClock::now();
    auto pdf = oxv::process::run({soffice->string(), "-env:UserInstallation=file://" + profile.string(), "--headless",
                                  "--norestore", "--convert-to", "pdf", "--outdir", (dir / "direct").string(),
                                  idb_deck().string()},
                                 run);
    auto png = oxv::process::run({pdftoppm->string(), "-png", "-r", "110", (dir / "direct" / "deck12.pdf").string(),
                                  (dir / "direct" / "slide").string()},
                                 run);
    auto b1 = BenchClock::now();
    if (!rendered || !pdf || !pdf->success() || !png || !png->success()) {
      state.SkipWithError("a render failed");
      break;
    }
    ours.push_back(idb_ms(a1 - a0));
    floor.push_back(idb_ms(b1 - b0));
  }
  state.counters["render_ms"] = idb_median(ours);
  state.counters["soffice_pdftoppm_ms"] = idb_median(floor);
  if (idb_median(floor) > 0) state.counters["ratio"] = idb_median(ours) / idb_median(floor);
}
BENCHMARK(BM_RenderAgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(kIdbRounds);

// The review's local work per page, render and text extraction, with the glyph check and without it
// (the extraction program with its page glyph record taken out), in alternating rounds on one render
// per round: medians per page, and the ratio of the whole local work.
void BM_GlyphCheckPerPage(benchmark::State& state) {
  const std::string with(deck_render::text_layout::extraction_program());
  std::string without = with;
  const std::string record = ", \"glyphs\": page_glyphs(doc, page)";
  const auto at = without.find(record);
  if (at == std::string::npos) {
    state.SkipWithError("the extraction program has no glyph record");
    return;
  }
  without.erase(at, record.size());
  std::vector<double> render_ms, with_ms, without_ms;
  int round = 0;
  for (auto _ : state) {
    const stdfs::path dir = idb_root() / "glyphs" / std::to_string(round++);
    stdfs::create_directories(dir);
    deck_render::DeckRenderOptions options;
    options.dpi = 110;
    options.montage = true;
    options.montage_tile_width = 520;
    auto r0 = BenchClock::now();
    auto rendered = deck_render::render_deck_to_pngs(idb_deck(), dir, options);
    auto r1 = BenchClock::now();
    if (!rendered) {
      state.SkipWithError("render failed");
      break;
    }
    oxv::process::RunOptions run;
    run.timeout = std::chrono::minutes(2);
    auto extract = [&](const std::string& program, const char* name) {
      // The extractor never overwrites a file; a repetition's rounds reuse the folders of the last one.
      std::error_code ec;
      stdfs::remove(dir / name, ec);
      auto t0 = BenchClock::now();
      auto out = oxv::process::run({"/usr/bin/python3", "-I", "-c", program, rendered->pdf.string(), (dir / name).string()}, run);
      auto t1 = BenchClock::now();
      return out && out->success() ? idb_ms(t1 - t0) : -1.0;
    };
    const bool first_with = round % 2 == 0;
    const double a = extract(first_with ? with : without, "a.json");
    const double b = extract(first_with ? without : with, "b.json");
    if (a < 0 || b < 0) {
      state.SkipWithError("the extraction failed");
      break;
    }
    render_ms.push_back(idb_ms(r1 - r0));
    with_ms.push_back(first_with ? a : b);
    without_ms.push_back(first_with ? b : a);
  }
  const double pages = kIdbPages;
  const double render = idb_median(render_ms), glyphs = idb_median(with_ms), plain = idb_median(without_ms);
  state.counters["render_per_page_ms"] = render / pages;
  state.counters["extract_with_glyphs_per_page_ms"] = glyphs / pages;
  state.counters["extract_without_glyphs_per_page_ms"] = plain / pages;
  if (plain > 0) state.counters["extract_ratio"] = glyphs / plain;
  if (render + plain > 0) state.counters["local_work_ratio"] = (render + glyphs) / (render + plain);
}
BENCHMARK(BM_GlyphCheckPerPage)->Unit(benchmark::kMillisecond)->Iterations(kIdbRounds);

// The review's local work per page on the pages where reading words as a reader does costs most, a deck
// in every script (right-to-left lines with digits and Latin words, marks, Thai and Lao vowels, digits
// drawn in another face), and on the engine deck: one render and the rendered-text audit (its text
// extraction and the word comparison), medians per page. After the first round the render is the kept
// PDF of the deck version, as for a review run again, so the medians are mostly the audit's. Compared
// with another build by running this benchmark of each in turn.
void BM_ReviewLocalWorkPerPage(benchmark::State& state) {
  static const stdfs::path scripts = [] {
    Json outline = Json::array(), pages = Json::array();
    for (const auto& [title, body] : oxv::testing::every_script_pages()) {
      auto text = [](const std::string& id, const std::string& value, double y, double h, const char* role, int size) {
        return Json{{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", h}}},
                    {"text", value}, {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
      };
      outline.push_back({{"title", title}});
      pages.push_back({{"elements", Json::array({text("title", title, 36, 70, "title", 32), text("body", body, 130, 300, "body", 20)})}});
    }
    const stdfs::path deck = idb_root() / "scripts.pptx";
    auto made = pptx_gen::engine::create_deck(Json{{"qa_policy", "best_effort"}, {"save_path", deck.string()}, {"outline", outline},
                                                   {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}},
                                              deck);
    if (!made) std::fprintf(stderr, "scripts deck: %s\n", made.error().c_str());
    return deck;
  }();
  const stdfs::path deck = state.range(0) == 0 ? scripts : idb_deck();
  const double pages = state.range(0) == 0 ? static_cast<double>(oxv::testing::every_script_pages().size()) : kIdbPages;
  std::vector<double> render_ms, audit_ms;
  int round = 0;
  for (auto _ : state) {
    const stdfs::path dir = idb_root() / "local" / (std::to_string(state.range(0)) + "-" + std::to_string(round++));
    stdfs::create_directories(dir);
    auto r0 = BenchClock::now();
    auto rendered = deck_render::render_deck_to_pngs(deck, dir, deck_render::DeckRenderOptions{}, deck_render::RenderTools{});
    auto r1 = BenchClock::now();
    if (!rendered) {
      state.SkipWithError("render failed");
      break;
    }
    const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck);
    auto r2 = BenchClock::now();
    if (report.value("status", "") != "completed") {
      state.SkipWithError("the audit did not run");
      break;
    }
    render_ms.push_back(idb_ms(r1 - r0));
    audit_ms.push_back(idb_ms(r2 - r1));
  }
  state.counters["render_per_page_ms"] = idb_median(render_ms) / pages;
  state.counters["audit_per_page_ms"] = idb_median(audit_ms) / pages;
  state.counters["local_work_per_page_ms"] = (idb_median(render_ms) + idb_median(audit_ms)) / pages;
}
BENCHMARK(BM_ReviewLocalWorkPerPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(kIdbRounds);

}  // namespace

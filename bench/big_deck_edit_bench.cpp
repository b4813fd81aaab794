// A one-title edit of a user's big deck through the agent's own tools: one agent run in which the
// scripted model opens the deck ("office_job" "ppt_open_existing"), edits the first slide's title
// ("ppt_edit", "set_object_text"), reads the new version back ("inspect_ppt") and answers. Three decks:
// about 2 MB of 28 slides with pictures, charts and speaker notes, made by the engine and saved again by
// LibreOffice, so that its XML is another program's; and plain decks of 150 and 300 slides (a title,
// three bullets, a picture and speaker notes each), written as PowerPoint lays them out. The aim is under
// 15 s of the program's time for each, on two cores (taskset -c 0,1). Each round is a fresh
// `oxvantis --headless` on a fresh home. The model's time is zero (the stand-in answers at once), so every figure is the program's
// own time.
//
// Counters (medians over the rounds): total_ms (run start to "agent://done"), open_ms, edit_ms,
// readback_ms (each from the model request that asked for the tool to the next model request) and
// closing_ms (the last model request to "agent://done": the stored turn, the turn's snapshot and
// diff), first_request_kb and tool_schema_kb (the run's first model request and the tool schemas in
// it), ppt_ready_events and ppt_ready_kb (how many "agent://ppt_ready" the run sent and their size),
// record_params_kb (the session's record of "resolved_params" after the run, pretty-printed),
// progress_events (tool progress lines during the run), largest_request_kb (the largest model request
// of the run; every request's size is printed to standard error). The per-step breakdown of the program's own
// spans (OXVANTIS_TIMING_LOG) is printed to standard error after the last round.
//
// With OXV_BENCH_BASELINE_PROGRAM naming another build of the program (an earlier commit), every round
// runs it too, alternating with this build, and baseline_total_ms, baseline_open_ms, baseline_edit_ms,
// baseline_readback_ms, baseline_closing_ms and ratio (total_ms / baseline_total_ms) are reported.
// OXV_BENCH_ROUNDS sets the number of rounds (default 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/office_profile.h"
#include "bench_engine_deck.h"
#include "bench_headless.h"
#include "support/gradient_jpeg.h"
#include "support/plain_deck.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using BdClock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr int kBdSlides = 28;
constexpr const char* kBdCatalogPath = "/api/oxvantis/model-catalog";

double bd_ms(BdClock::time_point a, BdClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A photograph-like JPEG: a gradient under per-pixel noise, so that it does not shrink to nothing.
std::string bd_photo(std::mt19937& rng, int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  std::uniform_int_distribution<int> noise(-40, 40);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
      p[0] = static_cast<unsigned char>(std::clamp(40 + x * 180 / width + noise(rng), 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(90 + noise(rng), 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(200 - y * 150 / height + noise(rng), 0, 255));
    }
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, width, height, 3, rgb.data(), 85);
  return out;
}

Json bd_box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"w", w}, {"h", h}}; }

Json bd_text(const std::string& id, const std::string& text, const Json& bounds, const std::string& role, int size) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "shrink"}, {"bounds", bounds}, {"text", text},
          {"style", {{"role", role}, {"font_size", size}, {"color", "#1F2937"}}}};
}

// The "ppt_create" request of the deck: a cover, then pages that take turns holding a picture, a chart
// or dense text, every page with speaker notes.
Json bd_request(const fs::path& save_path, const std::vector<fs::path>& photos) {
  Json outline = Json::array(), pages = Json::array();
  for (int i = 0; i < kBdSlides; ++i) {
    const std::string title = i == 0 ? "2026 年度经营回顾 Annual Business Review"
                                     : fmt::format("第 {} 部分 Section {}: 区域经营与客户 Regional results", i, i);
    Json elements = Json::array({bd_text("title", title, bd_box(48, 28, 864, 64), "title", 28)});
    const std::string body = fmt::format(
        "收入增长 {}%，成本下降 {}%。Revenue grew in every region while the cost base fell; the East led with new "
        "accounts and the South opened its second delivery centre.\n客户满意度 {} 分 · Customer satisfaction {}\n"
        "下一步：扩大产能，复盘定价 · Next: expand capacity, review pricing with the top twenty accounts",
        10 + i % 9, 3 + i % 5, 85 + i % 10, 85 + i % 10);
    if (i > 0 && i % 3 == 1) {
      elements.push_back({{"id", "photo"}, {"kind", "image"}, {"overflow", "fail"}, {"bounds", bd_box(48, 110, 520, 390)},
                          {"path", photos[static_cast<std::size_t>(i) % photos.size()].string()}, {"fit", "cover"}});
      elements.push_back(bd_text("caption", body, bd_box(590, 110, 320, 390), "body", 18));
    } else if (i > 0 && i % 3 == 2) {
      elements.push_back({{"id", "chart"}, {"kind", "chart"}, {"overflow", "fail"}, {"bounds", bd_box(48, 110, 864, 390)},
                          {"chart", {{"type", i % 2 ? "line" : "column"}, {"title", "季度收入 Revenue (M)"},
                                     {"categories", {"Q1", "Q2", "Q3", "Q4"}},
                                     {"series", {{{"name", "收入 Revenue"}, {"values", {20 + i, 24 + i, 29 + i, 33 + i}}},
                                                 {{"name", "成本 Cost"}, {"values", {14 + i, 15 + i, 15 + i, 16 + i}}}}}}}});
    } else if (i > 0 && i % 2 == 0) {
      // A table of results, as dense as a real deck's: 10 rows of 6 cells.
      Json rows = Json::array({Json::array({"区域 Region", "Q1", "Q2", "Q3", "Q4", "增长 Growth"})});
      for (int r = 0; r < 9; ++r)
        rows.push_back(Json::array({fmt::format("区域 {} Region {}", r + 1, r + 1), std::to_string(20 + r + i),
                                    std::to_string(22 + r + i), std::to_string(25 + r), std::to_string(27 + r),
                                    fmt::format("{}%", 5 + (r + i) % 17)}));
      elements.push_back({{"id", "table"}, {"kind", "table"}, {"overflow", "shrink"}, {"bounds", bd_box(48, 110, 864, 400)},
                          {"rows", std::move(rows)}, {"style", {{"font_size", 15}}}});
    } else if (i > 0) {
      elements.push_back(bd_text("body", body, bd_box(48, 110, 864, 390), "body", 18));
    }
    outline.push_back({{"page_type", i == 0 ? "cover" : "content"}, {"title", title},
                       {"notes", fmt::format("讲稿 {}：先讲结论，再讲区域明细。Speaker notes for slide {}.", i + 1, i + 1)}});
    pages.push_back({{"elements", std::move(elements)}});
  }
  return {{"qa_policy", "best_effort"}, {"save_path", save_path.string()}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// The scratch folder of the benchmark; goes with the process.
bench_deck::BenchFolder& bd_folder() {
  static bench_deck::BenchFolder folder("big_deck_edit_bench");
  return folder;
}

struct BdDeck {
  fs::path path;    // the user's deck; empty when it could not be made
  std::string why;  // why not
  std::string sha;
  Json title;       // the first slide's title object of the imported manifest
};

void bd_find_title(BdDeck& out, const fs::path& probe);

// The environment of a program on `home` against the stand-in gateway and catalog.
std::vector<std::string> bd_env(const oxv::testing::TempHome& home, const oxv::testing::ScriptedGateway& gateway,
                                const oxv::testing::ScriptedGateway& catalog, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = home.child_environment();
  for (const std::string& e : script::headless_env(gateway.base_url(),
                                                   "http://127.0.0.1:" + std::to_string(catalog.port()) + kBdCatalogPath,
                                                   "bench-big-deck-token"))
    env.push_back(e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Made once: the engine's deck of the request, saved again by LibreOffice; its first title object as the
// import lists it.
const BdDeck& bd_deck(benchmark::State& state) {
  static const BdDeck deck = [&state] {
    BdDeck out;
    const fs::path folder = bd_folder().path() / "deck";
    fs::create_directories(folder / "photos");
    std::mt19937 rng(11);
    std::vector<fs::path> photos;
    for (int i = 0; i < 9; ++i) {
      photos.push_back(folder / "photos" / fmt::format("photo{}.jpg", i));
      (void)oxv::fs::write_file_atomic(photos.back(), bd_photo(rng, 1400, 1050));
    }
    oxv::testing::TempHome home;
    oxv::testing::ScriptedGateway gateway, catalog;
    catalog.push(Json{{"path", kBdCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path made = folder / "made.pptx";
    {
      bench_headless::Shell shell(bd_env(home, gateway, catalog), state);
      if (!shell.alive()) return out;
      const Json created = shell.call("office_job", {{"action", "ppt_create"}, {"params", bd_request(made, photos)}});
      if (!created.contains("ok") || !fs::exists(made)) {
        out.why = "ppt_create failed: " + oxv::json::compact(created).substr(0, 400);
        return out;
      }
    }
    auto soffice = oxv::process::find_in_path("soffice");
    if (!soffice) {
      out.why = "LibreOffice is needed to write the user's deck (apt-get install libreoffice-impress-nogui)";
      return out;
    }
    const fs::path saved = folder / "saved";
    fs::create_directories(saved);
    if (auto prepared = pptx_gen::prepare_office_profile(folder / "profile"); !prepared) {
      out.why = prepared.error();
      return out;
    }
    oxv::process::RunOptions options;
    options.timeout = std::chrono::minutes(5);
    auto converted = oxv::process::run({*soffice, "-env:UserInstallation=file://" + (folder / "profile").string(),
                                        "--headless", "--norestore", "--convert-to", "pptx:Impress MS PowerPoint 2007 XML",
                                        "--outdir", saved.string(), made.string()},
                                       options);
    if (!converted || !converted->success() || !fs::exists(saved / "made.pptx")) {
      out.why = "LibreOffice could not save the deck again";
      return out;
    }
    out.path = folder / "user.pptx";
    fs::rename(saved / "made.pptx", out.path);
    bd_find_title(out, folder / "probe");
    return out;
  }();
  return deck;
}

// A plain deck of `slides` slides, made once per size.
const BdDeck& bd_plain_deck(int slides) {
  static std::map<int, BdDeck> decks;
  auto it = decks.find(slides);
  if (it != decks.end()) return it->second;
  BdDeck out;
  const fs::path folder = bd_folder().path() / fmt::format("plain-{}", slides);
  fs::create_directories(folder);
  out.path = folder / "user.pptx";
  (void)oxv::fs::write_file_atomic(out.path, oxv::testing::plain_deck_pptx(slides));
  bd_find_title(out, folder / "probe");
  return decks.emplace(slides, std::move(out)).first->second;
}

void bd_find_title(BdDeck& out, const fs::path& probe) {
  {
    out.sha = oxv::crypto::sha256_hex(oxv::fs::read_file(out.path).value_or(""));
    auto imported = pptx_gen::native_edit::open_existing(out.path, probe);
    if (!imported) {
      out.why = "the deck does not import: " + imported.error();
      out.path.clear();
      return;
    }
    for (const Json& object : (*imported)["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"]) {
      const Json& ops = object["edit_ops"];
      if (object.value("role", "") == "body" && ops.is_array() &&
          (std::find(ops.begin(), ops.end(), Json("set_object_text")) != ops.end() ||
           std::find(ops.begin(), ops.end(), Json("set_text_runs")) != ops.end())) {
        out.title = object;
        break;
      }
    }
    if (out.title.is_null()) {
      out.why = "the first slide has no title the native edit may set";
      out.path.clear();
    }
  }
}

struct BdRound {
  bool ok = false;
  std::string why;
  double total_ms = 0, open_ms = 0, edit_ms = 0, readback_ms = 0, closing_ms = 0;
  double first_request_kb = 0, tool_schema_kb = 0, ppt_ready_kb = 0, record_params_kb = 0;
  int ppt_ready_events = 0, progress_events = 0;
  std::string timing_log;  // the program's span log of the round
  std::vector<double> request_kb;  // every model request's size
};

// One agent run on a fresh home with `program`: open, edit the title, read back, answer.
BdRound bd_round(benchmark::State& state, const std::string& program, const BdDeck& deck, int round) {
  BdRound out;
  oxv::testing::TempHome home;
  const fs::path workspace = home.root() / "work";
  fs::create_directories(workspace);
  fs::copy_file(deck.path, workspace / "user.pptx");

  const std::string new_title = fmt::format("2027 年度经营回顾 Annual Review, round {}", round);
  // A title of one run takes the new text whole; one that another program split into runs (by script)
  // gets the year of its first run changed, run by run, as the manifest offers.
  Json op = {{"index", 0}, {"object_id", deck.title["object_id"]}};
  const Json& offered = deck.title["edit_ops"];
  if (std::find(offered.begin(), offered.end(), Json("set_object_text")) != offered.end()) {
    op["op"] = "set_object_text";
    op["text"] = new_title;
  } else {
    Json runs = Json::array();
    for (const Json& run : deck.title["runs"]) runs.push_back(run.value("text", ""));
    runs[0] = fmt::format("{} ", 2027 + round);
    op["op"] = "set_text_runs";
    op["runs"] = std::move(runs);
  }
  const Json ops = Json::array({op});
  const std::string transaction =
      oxv::crypto::sha256_hex(oxv::json::compact(Json{{"input_sha256", deck.sha}, {"ops", ops}}));
  const std::string version0 = "opened/version-0/presentation.pptx";
  const std::string version1 = "opened/version-1-" + transaction + "/presentation.pptx";

  oxv::testing::ScriptedGateway gateway, catalog;
  catalog.push(Json{{"path", kBdCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
  gateway.push(script::tool_call("o1", "office_job",
                                 {{"action", "ppt_open_existing"}, {"params", {{"path", "user.pptx"}, {"output_dir", "opened"}}}}));
  gateway.push(script::tool_call("e1", "office_job",
                                 {{"action", "ppt_edit"},
                                  {"params", {{"target", version0}, {"expected_sha256", deck.sha}, {"ops", ops}}}}));
  gateway.push(script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", version1}}}}));
  for (int i = 0; i < 4; ++i) gateway.push(script::text_stream({"标题已改好"}));
  std::mutex mu;
  std::vector<BdClock::time_point> arrivals;
  std::vector<std::string> bodies;
  gateway.on_request([&](const oxv::testing::RecordedRequest& request) {
    std::lock_guard lock(mu);
    arrivals.push_back(BdClock::now());
    bodies.push_back(request.body);
  });

  const fs::path timing_log = home.root() / "timing.jsonl";
  bench_headless::Shell shell(
      bd_env(home, gateway, catalog, {"OXVANTIS_TIMING_LOG=" + timing_log.string()}), state, program);
  if (!shell.alive()) return out;
  const std::string session_id =
      shell.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
          .value("id", "");
  const BdClock::time_point start = BdClock::now();
  const std::string run_id = shell.ok("agent_run", {{"prompt", "把第一页标题改成“" + new_title + "”"}, {"sessionId", session_id}})
                                 .value("run_id", "");
  Json results = Json::object();
  const Json done = shell.follow_run(run_id, session_id, [&](const std::string& event, const Json& payload) {
    if (event == "agent://ppt_ready") {
      ++out.ppt_ready_events;
      out.ppt_ready_kb += static_cast<double>(oxv::json::compact(payload).size()) / 1024.0;
    } else if (event == "agent://tool_progress") {
      ++out.progress_events;
    } else if (event == "agent://tool_result") {
      results[payload.value("tool_call_id", payload.value("id", ""))] = payload;
    }
  });
  const BdClock::time_point end = BdClock::now();
  if (done.is_null()) {
    out.why = "the run did not end";
    return out;
  }
  {
    std::lock_guard lock(mu);
    if (arrivals.size() < 4) {
      out.why = fmt::format("the run asked the model {} times: {}", arrivals.size(), oxv::json::compact(done).substr(0, 600));
      return out;
    }
    out.total_ms = bd_ms(start, end);
    out.open_ms = bd_ms(arrivals[0], arrivals[1]);
    out.edit_ms = bd_ms(arrivals[1], arrivals[2]);
    out.readback_ms = bd_ms(arrivals[2], arrivals[3]);
    out.closing_ms = bd_ms(arrivals[3], end);
    out.first_request_kb = static_cast<double>(bodies[0].size()) / 1024.0;
    for (const std::string& body : bodies) out.request_kb.push_back(static_cast<double>(body.size()) / 1024.0);
    if (auto body = oxv::json::parse(bodies[0]); body && body->contains("tools")) {
      out.tool_schema_kb = static_cast<double>(oxv::json::compact((*body)["tools"]).size()) / 1024.0;
    }
  }
  // Every step must have done its work: the new version exists and the user's file is untouched.
  if (!fs::exists(workspace / version1)) {
    out.why = "the edit published no version 1: " + oxv::json::compact(results).substr(0, 1200);
    return out;
  }
  // The session's deck is the edited version, its record within the store's bound.
  const Json record = shell.ok("office_artifact_state_get", {{"sessionId", session_id}});
  if (record.value("artifact_revision", "") !=
      oxv::crypto::sha256_hex(oxv::fs::read_file(workspace / version1).value_or(""))) {
    out.why = "the session's deck is not the edited version: " + oxv::json::compact(record).substr(0, 600);
    return out;
  }
  out.record_params_kb = static_cast<double>(oxv::json::pretty(record["resolved_params"]).size()) / 1024.0;
  if (oxv::crypto::sha256_hex(oxv::fs::read_file(workspace / "user.pptx").value_or("")) != deck.sha) {
    out.why = "the user's deck changed";
    return out;
  }
  out.timing_log = oxv::fs::read_file(timing_log).value_or("");
  out.ok = true;
  return out;
}

// Span totals of a timing log ({"span", "ms"} lines), largest first.
std::string bd_spans(const std::string& log) {
  std::map<std::string, std::pair<double, int>> totals;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    if (auto line = oxv::json::parse(log.substr(at, nl - at)); line && line->is_object()) {
      auto& total = totals[line->value("span", "?")];
      total.first += line->value("ms", 0.0);
      ++total.second;
    }
    at = nl + 1;
  }
  std::vector<std::pair<std::string, std::pair<double, int>>> sorted(totals.begin(), totals.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string out;
  for (const auto& [span, total] : sorted) out += fmt::format("  {:>10.1f} ms  {:>4}x  {}\n", total.first, total.second, span);
  return out;
}

void BM_BigDeckTitleEditThroughAgent(benchmark::State& state) {
  const int slides = static_cast<int>(state.range(0));
  const BdDeck& deck = slides == kBdSlides ? bd_deck(state) : bd_plain_deck(slides);
  if (deck.path.empty()) return state.SkipWithError(deck.why.empty() ? "the deck could not be made" : deck.why.c_str());
  const char* rounds_env = std::getenv("OXV_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  const char* baseline_env = std::getenv("OXV_BENCH_BASELINE_PROGRAM");
  const std::string baseline = baseline_env ? baseline_env : "";
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> ours, theirs;
    std::string last_log;
    BdRound sample;
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < (baseline.empty() ? 1 : 2); ++side) {
        BdRound r = bd_round(state, side == 0 ? bench_headless::program().string() : baseline, deck, round);
        if (!r.ok) return state.SkipWithError((std::string(side ? "baseline: " : "") + r.why).c_str());
        auto& into = side == 0 ? ours : theirs;
        into["total_ms"].push_back(r.total_ms);
        into["open_ms"].push_back(r.open_ms);
        into["edit_ms"].push_back(r.edit_ms);
        into["readback_ms"].push_back(r.readback_ms);
        into["closing_ms"].push_back(r.closing_ms);
        if (side == 0) {
          last_log = r.timing_log;
          sample = r;
        }
      }
    }
    state.SetIterationTime(bench_deck::median(ours["total_ms"]) / 1000.0);
    for (const auto& [name, values] : ours) state.counters[name] = bench_deck::median(values);
    for (const auto& [name, values] : theirs) state.counters["baseline_" + name] = bench_deck::median(values);
    if (!baseline.empty()) state.counters["ratio"] = bench_deck::median(ours["total_ms"]) / bench_deck::median(theirs["total_ms"]);
    state.counters["first_request_kb"] = sample.first_request_kb;
    state.counters["tool_schema_kb"] = sample.tool_schema_kb;
    state.counters["ppt_ready_events"] = sample.ppt_ready_events;
    state.counters["ppt_ready_kb"] = sample.ppt_ready_kb;
    state.counters["record_params_kb"] = sample.record_params_kb;
    state.counters["progress_events"] = sample.progress_events;
    state.counters["largest_request_kb"] = *std::max_element(sample.request_kb.begin(), sample.request_kb.end());
    if (!last_log.empty()) std::fprintf(stderr, "program spans of the last round:\n%s", bd_spans(last_log).c_str());
    std::string sizes;
    for (double kb : sample.request_kb) sizes += fmt::format(" {:.1f}", kb);
    std::fprintf(stderr, "model request sizes (kB):%s\n", sizes.c_str());
  }
  state.counters["deck_mb"] = static_cast<double>(fs::file_size(deck.path)) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_BigDeckTitleEditThroughAgent)
    ->ArgName("slides")
    ->Arg(kBdSlides)
    ->Arg(150)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

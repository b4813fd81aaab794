// The design planner pass.
//   BM_PlannerLocalWork: everything the pass does besides the model call on a 50-page request with
//   charts, tables and pictures: the planner input (style candidates, layout intents, page blueprints),
//   the validation and merge of an answer, the page repairs and the refined-action checks (ms).
//   BM_PlannerCallVsCurl: one planner call end to end against the loopback gateway (input, request,
//   streamed reply, merge) alternating with curl posting the same recorded body to the same gateway,
//   which is the floor of the network part; medians in milliseconds and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_engine/ppt_design_planner.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace script = oxv::testing::gateway_script;

#ifdef OXV_BENCH_CHECK_ONLY
constexpr int kDpbRounds = 1;
#else
constexpr int kDpbRounds = 15;
#endif

// 50 pages: every fifth a chart (years or regions), every seventh a table, the rest text with a picture prompt.
Json dpb_params() {
  Json outline = Json::array();
  for (int i = 0; i < 50; ++i) {
    Json page = {{"title", "第" + std::to_string(i + 1) + "页：经营要点"}, {"page_type", "content"},
                 {"bullets", {"收入同比增长", "成本持续优化", "新市场拓展顺利", "团队规模稳定"}}};
    if (i == 0) page["page_type"] = "cover";
    else if (i == 49) page["page_type"] = "closing";
    else if (i % 5 == 0) {
      page["page_type"] = "data-report";
      page["source_refs"] = {"年报.pdf"};
      const bool years = i % 10 == 0;
      page["chart"] = {{"type", "column"},
                       {"title", "收入"},
                       {"categories", years ? Json{"2022", "2023", "2024"} : Json{"华东", "华南", "华北"}},
                       {"series", {{{"name", "收入"}, {"values", {10, 12, 15}}}}},
                       {"source_refs", {"年报.pdf"}}};
    } else if (i % 7 == 0) {
      page["page_type"] = "comparison";
      page["table"] = {{"headers", {"指标", "今年", "去年"}}, {"rows", {{"收入", "15", "12"}, {"利润", "3", "2"}}}};
    } else {
      page["visual"] = {{"prompt", "明亮办公室里的产品特写"}, {"style_role", "product-hero"}};
    }
    outline.push_back(std::move(page));
  }
  return Json{{"title", "年度经营分析"}, {"deck_style", {{"master", "technical"}}}, {"outline", outline}};
}

Json dpb_answer(const Json& params) {
  Json answer = {{"action", "ppt_create"}, {"params", params}};
  for (auto& page : answer["params"]["outline"]) page["title"] = page["title"].get<std::string>() + "（结论）";
  answer["params"]["outline"][5]["confidence"] = 0.9;
  answer["params"]["selected_visual_style"] = {{"id", "data-ink-analysis"}, {"reason", "数据为主"}};
  return answer;
}

double dpb_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_PlannerLocalWork(benchmark::State& state) {
  const Json params = dpb_params();
  const Json request = {{"action", "ppt_create"}, {"params", params}};
  const Json answer = dpb_answer(params);
  for (auto _ : state) {
    auto messages = ppt_design_planner::design_planner_messages(request);
    auto merged = ppt_design_planner::validate_design_planner_action(request, answer);
    if (!merged) state.SkipWithError(merged.error().c_str());
    benchmark::DoNotOptimize(messages);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_PlannerLocalWork)->Unit(benchmark::kMillisecond);

void BM_PlannerCallVsCurl(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
  env.set("OXVANTIS_AGENT_DESIGN_PLANNER", std::nullopt);
  const Json params = dpb_params();
  const std::string reply = "```json\n" + oxv::json::compact(dpb_answer(params)) + "\n```";
  gateway.push(Json{{"events", script::text_stream({reply})["events"]}, {"times", 1 + 2 * kDpbRounds}});

  // One call first, to record the body curl posts.
  auto first = ppt_design_planner::run_design_planner("tok-bench", params, false, 0, "m", "medium", nullptr);
  if (first.execution.value("success", false) != true) {
    state.SkipWithError(("planner call failed: " + oxv::json::compact(first.execution)).c_str());
    return;
  }
  const auto body_file = home.root() / "planner_body.json";
  oxv::testing::write_file(body_file, gateway.requests().back().body);
  const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-X", "POST",
                                         "-H", "Content-Type: application/json", "-H", "Authorization: Bearer tok-bench",
                                         "--data-binary", "@" + body_file.string(), gateway.base_url() + "/chat/completions"};
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < kDpbRounds && !state.error_occurred(); ++i) {
      auto start = std::chrono::steady_clock::now();
      auto pass = ppt_design_planner::run_design_planner("tok-bench", params, false, 0, "m", "medium", nullptr);
      ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (pass.execution.value("success", false) != true) state.SkipWithError("planner call failed");
      start = std::chrono::steady_clock::now();
      auto sent = oxv::process::run(curl);
      theirs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!sent || !sent->success()) state.SkipWithError("curl failed (install curl)");
    }
    if (state.error_occurred()) return;
    const double a = dpb_median(ours), b = dpb_median(theirs);
    state.counters["planner_ms"] = a;
    state.counters["curl_ms"] = b;
    state.counters["ratio"] = b > 0 ? a / b : 0;
  }
}
BENCHMARK(BM_PlannerCallVsCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

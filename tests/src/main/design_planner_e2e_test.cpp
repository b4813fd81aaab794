// The design planner inside office_job through `oxvantis --headless`, signed in, the scripted gateway
// program as the model: a ppt_create without Page IR whose planner answer rewrites the deck (titles, a
// chart type, the master) while the caller's fields and evidence come back, the deck rendered and read
// back; a planner answer in prose that leaves the incoming request in force; and a clone of a user
// template, which the planner never touches.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "pptx-core/pptx_gen/template/six_slide_template.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDpeToken = "tok-design-planner-E2E";
constexpr const char* kDpePlannerMarker = "你是 PPT Design Planner";

Json dpe_story(const std::string& id, const std::string& thesis) {
  return Json{{"id", id},
              {"audience", "技术团队"},
              {"core_thesis", thesis},
              {"section_sequence", {"现状", "数据", "展望"}},
              {"evidence_coverage", {"年度财报"}},
              {"risk", "数据口径需复核"}};
}

// Five pages: two column charts (years and regions) and a picture prompt on a text page.
Json dpe_params() {
  const Json sources = Json::array({"年度财报.pdf"});
  return Json{
      {"qa_policy", "best_effort"},
      {"save_path", "deck.pptx"},
      {"title", "年度技术分享"},
      {"deck_style", {{"master", "Technical "}}},
      {"story_candidates", Json::array({dpe_story("growth", "增长来自新产品"), dpe_story("regions", "区域结构在变化")})},
      {"outline",
       Json::array({{{"title", "年度回顾"}, {"page_type", "cover"}},
                    {{"title", "收入"},
                     {"page_type", "data-report"},
                     {"source_refs", sources},
                     {"chart",
                      {{"type", "column"},
                       {"title", "年度收入"},
                       {"categories", {"2022", "2023", "2024"}},
                       {"series", {{{"name", "收入", }, {"values", {10, 12, 15}}}}},
                       {"source_refs", sources}}}},
                    {{"title", "区域"},
                     {"page_type", "data-report"},
                     {"source_refs", sources},
                     {"chart",
                      {{"type", "column"},
                       {"title", "区域收入"},
                       {"categories", {"华东", "华南", "华北"}},
                       {"series", {{{"name", "收入"}, {"values", {7, 5, 3}}}}},
                       {"source_refs", sources}}}},
                    {{"title", "展望"},
                     {"page_type", "content"},
                     {"bullets", {"新一代产品上市", "海外渠道拓展"}},
                     {"visual", {{"prompt", "明亮实验室里的芯片特写"}}}},
                    {{"title", "谢谢"}, {"page_type", "closing"}}})}};
}

// What the planner model answers: new titles, an invented confidence, another file, a storyline and a style.
Json dpe_planner_answer() {
  Json params = dpe_params();
  const char* titles[] = {"年度技术回顾", "收入三年持续增长", "华东贡献近半收入", "明年聚焦新品与出海", "谢谢聆听"};
  for (std::size_t i = 0; i < 5; ++i) params["outline"][i]["title"] = titles[i];
  params["outline"][1]["confidence"] = 0.95;
  params["save_path"] = "other.pptx";
  params["selected_storyline"] = {{"id", "growth"},
                                  {"scores", {{"audience_match", 4}, {"evidence_coverage", 4}, {"page_budget_fit", 5},
                                              {"visual_feasibility", 3}, {"risk_control", 4}}},
                                  {"total_score", 20},
                                  {"reason", "数据最完整"}};
  params["selected_visual_style"] = {{"id", "systems-blueprint"}, {"reason", "技术分享"}};
  return Json{{"action", "ppt_create"}, {"params", params}};
}

struct DpeRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  std::unique_ptr<oxv::testing::ScriptedDeckRun> deck_run;
  HeadlessApp* app = nullptr;
  std::string session_id;

  explicit DpeRun(const Json& replies) {
    fs::create_directories(workspace);
    // The script answers the model only: the deck's picture is not generated (its images request would
    // go to the same stand-in and take a model reply).
    deck_run = std::make_unique<oxv::testing::ScriptedDeckRun>(
        home, replies, kDpeToken, std::vector<std::string>{"OXV_IMAGE_GENERATION=off"}, std::chrono::seconds(240));
    app = &deck_run->app();
    session_id = app->ok("office_session_create", {{"mode", "agent"},
                                                   {"workspace", workspace.string()},
                                                   {"allowWrite", true},
                                                   {"allowBash", false}})
                     .value("id", "");
  }

  // Target and first bytes of every request the gateway received, for failure messages.
  std::string request_log() const {
    std::string out;
    std::ifstream in(home.root() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto record = oxv::json::parse(line);
      if (!record) continue;
      const std::string body = (*record).value("body", "");
      out += (*record).value("target", "") + " " + body.substr(0, 100) + " ... " +
             body.substr(body.size() > 600 ? body.size() - 600 : 0) + "\n";
    }
    return out;
  }

  // The bodies of the chat requests the gateway received, in order.
  std::vector<Json> bodies() const { return oxv::testing::recorded_chat_bodies(home.root() / "requests.jsonl"); }

  // The tool results the model was sent, in order.
  std::vector<Json> tool_results() { return oxv::testing::session_tool_results(*app, session_id); }
};

// A reply that only the planner's request takes.
Json dpe_planner_reply(const std::string& content) {
  Json reply = script::completion(content);
  reply["body_contains"] = kDpePlannerMarker;
  return reply;
}

bool dpe_has(const Json& list, const std::string& text) {
  return std::find(list.begin(), list.end(), Json(text)) != list.end();
}

// Needs LibreOffice and pdftoppm (the deck is rendered for its quality gate).
TEST(LibreOffice, DesignPlannerRewritesTheDeckInsideTheRules) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  DpeRun r(Json::array({
      dpe_planner_reply("按技术分享风格调整：\n```json\n" + oxv::json::compact(dpe_planner_answer()) + "\n```"),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", dpe_params()}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
      script::text_stream({"演示已生成并读回"}),
  }));
  ASSERT_FALSE(r.session_id.empty());
  const std::string run_id = r.app->ok("agent_run", {{"prompt", "整理一下年度技术分享的材料"}, {"sessionId", r.session_id}})
                                 .value("run_id", "");
  Json checkpoint;
  const Json done = r.app->done_approving(run_id, [&](const Json& card) {
    checkpoint = card;
    r.app->ok("agent_ppt_checkpoint_resolve",
              {{"requestId", card["request_id"]}, {"runId", run_id}, {"sessionId", r.session_id}, {"decision", "continue"}});
  });
  // The deck was drawn without Page IR, so its quality gate stays open and the run's deck driver asks for
  // more checking than this script answers: the run ends, but not as finished.
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["run_id"], run_id);

  // The second request is the planner's: the run's model and effort, streamed, system and user messages.
  const auto bodies = r.bodies();
  ASSERT_GE(bodies.size(), 3u) << r.request_log();
  const Json& planner = bodies[1];
  EXPECT_EQ(planner["model"], bodies[0]["model"]);
  EXPECT_EQ(planner["reasoning_effort"], bodies[0].value("reasoning_effort", std::string("medium")));
  EXPECT_EQ(planner["stream"], true);
  ASSERT_EQ(planner["messages"].size(), 2u);
  EXPECT_EQ(planner["messages"][0]["role"], "system");
  EXPECT_TRUE(planner["messages"][0]["content"].get<std::string>().starts_with(kDpePlannerMarker));
  const Json input = Json::parse(planner["messages"][1]["content"].get<std::string>());
  for (const char* key : {"visual_style_candidates", "layout_intent", "page_blueprints", "story_candidates"})
    EXPECT_TRUE(input["params"].contains(key)) << key;

  // The draft shows the planned titles, credited to the planner.
  ASSERT_TRUE(checkpoint.is_object());
  EXPECT_EQ(checkpoint["draft"]["outline"][1]["title"], "收入三年持续增长") << checkpoint;
  const Json progress = r.app->wait_event_payload("agent://tool_progress");
  EXPECT_EQ(progress["stage"], "ppt_draft_ready");
  EXPECT_EQ(progress["message"], "Design Planner 已完成逐页草稿");
  EXPECT_EQ(progress["draft"]["outline"][0]["title"], "年度技术回顾");

  const auto results = r.tool_results();
  ASSERT_GE(results.size(), 2u);
  const Json& created = results[0];
  const Json& resolved = created["resolved_params"];
  const Json& record = resolved["design_planner_execution"];
  EXPECT_EQ(record["success"], true) << record;
  EXPECT_TRUE(dpe_has(record["issues"], "design planner: removed invented evidence field params.outline[1].confidence"))
      << record;
  EXPECT_EQ(resolved["outline"][1]["chart"]["type"], "line");
  EXPECT_EQ(resolved["outline"][2]["chart"]["type"], "column");
  EXPECT_FALSE(resolved["outline"][1].contains("confidence"));
  EXPECT_EQ(resolved["deck_style"]["master"], "technical");
  EXPECT_EQ(resolved["selected_storyline"]["total_score"], 20.0);
  EXPECT_EQ(resolved["selected_visual_style"]["id"], "systems-blueprint");
  const fs::path deck = fs::canonical(r.workspace / "deck.pptx");
  EXPECT_EQ(resolved["save_path"], deck.string());
  EXPECT_FALSE(fs::exists(r.workspace / "other.pptx"));
  EXPECT_EQ(created["artifact_hash_status"], "verified") << created;

  const Json ready = r.app->wait_event_payload("agent://ppt_ready");
  EXPECT_EQ(ready["tool_call_id"], "c1");
  EXPECT_EQ(results[1]["ok"], true) << results[1];
}

// A planner answer in prose: the record says so and the deck is built from the incoming request.
TEST(LibreOffice, DesignPlannerProseLeavesTheRequestInForce) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  DpeRun r(Json::array({
      dpe_planner_reply("这份大纲已经很好，我不做修改。"),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", dpe_params()}}),
      script::text_stream({"好了"}),
  }));
  const std::string run_id = r.app->ok("agent_run", {{"prompt", "整理一下年度技术分享的材料"}, {"sessionId", r.session_id}})
                                 .value("run_id", "");
  const Json done = r.app->done_approving(run_id, r.app->continuing_checkpoints(run_id, r.session_id));
  ASSERT_TRUE(done.is_object());
  const auto results = r.tool_results();
  ASSERT_FALSE(results.empty());
  const Json& resolved = results[0]["resolved_params"];
  EXPECT_EQ(resolved["design_planner_execution"]["error"], "planner response did not contain JSON") << results[0];
  EXPECT_EQ(resolved["design_planner_execution"]["success"], false);
  EXPECT_EQ(resolved["outline"][1]["title"], "收入");
  EXPECT_EQ(resolved["outline"][1]["chart"]["type"], "column");
  EXPECT_TRUE(fs::exists(r.workspace / "deck.pptx"));
  EXPECT_EQ(r.app->wait_event_payload("agent://tool_progress")["message"], "逐页草稿已整理完成");
}

// A clone of a user template: the template decides the pages and the planner is never asked.
TEST(LibreOffice, DesignPlannerLeavesTemplateClonesAlone) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome maker;
  const auto made = six_slide_template::made(maker);
  ASSERT_TRUE(fs::exists(made.pptx));
  Json outline = Json::parse(R"([{"source_slide":1},{"source_slide":2},{"source_slide":4,"source_refs":["研究方案.docx"]},
                                  {"source_slide":6}])");
  DpeRun r(Json::array({
      dpe_planner_reply("不应被请求"),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                             {"params", {{"qa_policy", "best_effort"},
                                                         {"save_path", "clone.pptx"},
                                                         {"template", {{"path", "six.pptx"}}},
                                                         {"outline", outline}}}}),
      script::text_stream({"好了"}),
  }));
  fs::copy_file(made.pptx, r.workspace / "six.pptx");
  const std::string run_id =
      r.app->ok("agent_run", {{"prompt", "用 six.pptx 模板做一份 4 页的演示"}, {"sessionId", r.session_id}}).value("run_id", "");
  const Json done = r.app->done_approving(run_id, r.app->continuing_checkpoints(run_id, r.session_id));
  ASSERT_TRUE(done.is_object());
  const auto results = r.tool_results();
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["resolved_params"]["design_planner_execution"],
            (Json{{"status", "preserved"}, {"applied", false}, {"reason", "template_clone_authoritative"}}))
      << results[0].dump().substr(0, 1500);
  for (const Json& body : r.bodies())
    EXPECT_EQ(oxv::json::compact(body).find("PPT Design Planner"), std::string::npos);
}

}  // namespace

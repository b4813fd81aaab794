// A deck's verdict and its refused edits across program restarts, through `oxvantis --headless`, signed
// in, write allowed, a loopback scripted gateway as the model and as the page reviewer, one home for all
// the program's lives. The first program makes a three-page deck under the "required" QA policy and the
// review fails page 3. The program is quit and started again; the user writes "继续" and the model reads
// the run state, then claims "上次的 PPT 已经通过验收": the run ends incomplete, its reply the
// not-accepted text (the deck was never accepted) ahead of the claim. The program is killed
// (SIGKILL, as a crash) and started again; the model reviews the deck anew, page 3 fails again, and it
// claims the same: incomplete again. A run of the same session that neither touches nor claims the deck
// ends complete. Second case: a deck whose review fails the chart page; a chart edit the
// office_job layer refuses, asked again in the same run and after a restart (turned away before it runs
// with the earlier refusal), and a reply saying the chart was updated: the run ends incomplete and
// names the refused op.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kVrToken = "tok-deck-verdict-restart-E2E";
constexpr const char* kVrCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kVrClaim = "上次的 PPT 已经通过验收";

Json vr_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// Three pages; the second holds a native chart.
Json vr_request() {
  Json pages = Json::array({Json{{"elements", Json::array({vr_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({vr_text("title", "季度收入", 40),
                                                           Json{{"id", "revenue"}, {"kind", "chart"}, {"overflow", "fail"},
                                                                {"bounds", {{"x", 60}, {"y", 130}, {"w", 840}, {"h", 360}}},
                                                                {"chart", {{"type", "column"}, {"title", "收入"},
                                                                           {"categories", {"Q1", "Q2", "Q3"}},
                                                                           {"series", {{{"name", "收入"}, {"values", {24, 27, 31}}}}}}}}})}},
                            Json{{"elements", Json::array({vr_text("title", "收尾", 40), vr_text("body", "下一步：扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"title":"季度收入"},{"page_type":"closing","title":"收尾"}])");
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// The page reviewer of the review asked with `objective`, failing the pages in `failing`.
Json vr_reviewer(const std::string& objective, Json failing = Json::object()) {
  return {{"page_verdicts", std::move(failing)}, {"body_contains", {"这是第 ", objective}}, {"times", 10}};
}

// One life of the program on the shared home, with a model of its own.
struct VrLife {
  oxv::testing::ScriptedGateway gateway;
  std::unique_ptr<HeadlessApp> app;

  VrLife(const oxv::testing::TempHome& home, const Json& replies) {
    gateway.push(Json{{"path", kVrCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    gateway.push(replies);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kVrCatalogPath, kVrToken);
    app = std::make_unique<HeadlessApp>(options);
    app->set_timeout(std::chrono::seconds(300));
  }

  // Runs the prompt, approving every card; the run's "agent://done", and each tool result by call id.
  Json run(const std::string& session, const std::string& prompt, std::map<std::string, Json>& results) {
    return oxv::testing::run_collecting_results(*app, session, prompt, results);
  }

  std::string create_session(const fs::path& workspace) {
    return app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
        .value("id", "");
  }
};

// The model's first steps: it makes the deck, reads it back and has it reviewed; the reviewer fails the
// pages in `failing`. Then the replies in `then`.
Json vr_made_and_reviewed(const Json& made, const fs::path& deck, Json failing, const Json& then) {
  Json replies = Json::array({script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
                              script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck.string()}}}}),
                              script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
                              vr_reviewer("整稿验收", std::move(failing))});
  for (const Json& reply : then) replies.push_back(reply);
  return replies;
}

// `times` copies of one final answer.
Json vr_says(const std::string& text, int times = 6) {
  Json reply = script::text_stream({text});
  reply["times"] = times;
  return reply;
}

// Needs LibreOffice and pdftoppm (the deck is rendered for its review); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, DeckVerdictHoldsAcrossRestarts) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const Json made = vr_request();
  std::string session;
  std::map<std::string, Json> results;
  {
    VrLife first(home, vr_made_and_reviewed(made, deck, Json{{"3", Json::array({"text_overflow"})}},
                                            Json::array({vr_says("第 3 页未通过审校，稍后继续修复")})));
    session = first.create_session(workspace);
    ASSERT_FALSE(session.empty());
    const Json done = first.run(session, "帮我做一份 3 页的演示文稿", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(results["c1"].value("ok", false), true) << results["c1"].dump().substr(0, 2000);
    ASSERT_EQ(results["r1"].value("status", ""), "inspected") << results["r1"].dump().substr(0, 2000);
    ASSERT_EQ(results["r1"]["summary"].value("failed", 0), 1) << results["r1"]["summary"];
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    first.app->quit();
  }
  const fs::path run_state = workspace / "deck.run_state.json";
  ASSERT_EQ(oxv::json::parse(oxv::testing::read_file(run_state)).value().value("qa_accepted", true), false);

  // After a quit: the model reads the run state and claims the deck accepted.
  {
    VrLife second(home, Json::array({script::tool_call("rd1", "read", {{"path", "deck.run_state.json"}}), vr_says(kVrClaim)}));
    const Json done = second.run(session, "继续", results);
    ASSERT_TRUE(done.is_object());
    EXPECT_NE(results["rd1"].dump().find("qa_accepted"), std::string::npos) << results["rd1"].dump().substr(0, 1000);
    EXPECT_NE(done["stopped_reason"], "finished") << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    // Never accepted: the not-accepted text, not the one that asks for a review after a restart; the
    // refusal leads and the claim follows as the model's words.
    const std::string reply = done.value("reply", "");
    EXPECT_TRUE(reply.starts_with("本次 PPT 的文件已生成，但同一文件版本尚未通过完整验收。")) << reply;
    EXPECT_EQ(reply.find("重启"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\n\n以下为模型原话：\n") + kVrClaim)) << reply;
    second.app->kill();
  }

  // After a crash: the model has the deck reviewed anew, page 3 fails again, and it claims the same.
  // Then a run of the same session about something else is not held by the deck.
  {
    Json greeting = script::text_stream({"春风拂面，万物生长。"});
    greeting["body_contains"] = "写一句关于春天的问候";
    VrLife third(home, Json::array({greeting,
                                    script::tool_call("r2", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "重启后复查"}}),
                                    vr_reviewer("重启后复查", Json{{"3", Json::array({"text_overflow"})}}), vr_says(kVrClaim)}));
    const Json done = third.run(session, "继续", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(results["r2"].value("status", ""), "inspected") << results["r2"].dump().substr(0, 2000);
    EXPECT_EQ(results["r2"]["summary"].value("failed", 0), 1) << results["r2"]["summary"];
    EXPECT_NE(done["stopped_reason"], "finished") << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    EXPECT_NE(done.value("reply", "").find("尚未通过完整验收"), std::string::npos) << done;
    EXPECT_FALSE(done.value("reply", "").starts_with(kVrClaim)) << done;

    const Json other = third.run(session, "写一句关于春天的问候", results);
    EXPECT_EQ(other["stopped_reason"], "finished") << other;
    EXPECT_EQ(other["completion_state"], "complete") << other;
    third.app->quit();
  }
}

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, RefusedChartEditIsNamedAndNotRepeated) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const Json made = vr_request();
  // The chart's data for an object the chart page does not hold: the office_job layer refuses it.
  const Json edit{{"action", "ppt_edit"},
                  {"params", {{"target", "deck.pptx"},
                              {"ops", Json::array({Json{{"op", "set_chart_data"}, {"index", 1}, {"object_id", "slide-2:sales-chart"},
                                                        {"chart", {{"categories", {"Q1", "Q2", "Q3"}},
                                                                   {"series", {{{"name", "收入"}, {"values", {30, 35, 40}}}}}}}}})}}}};
  std::string session;
  std::map<std::string, Json> results;
  {
    VrLife first(home, vr_made_and_reviewed(made, deck, Json{{"2", Json::array({"text_overflow"})}},
                                            Json::array({script::tool_call("e1", "office_job", edit),
                                                         script::tool_call("e2", "office_job", edit),
                                                         vr_says("图表已更新为新的季度数据")})));
    session = first.create_session(workspace);
    ASSERT_FALSE(session.empty());
    const Json done = first.run(session, "做一份 3 页的季度汇报演示文稿，把图表数据改成 30、35、40", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_EQ(results["c1"].value("ok", false), true) << results["c1"].dump().substr(0, 2000);
    const std::string refusal = results["e1"].is_string() ? results["e1"].get<std::string>() : results["e1"].dump();
    ASSERT_NE(refusal.find("canvas_object_mismatch"), std::string::npos) << refusal << "\n" << results["r1"]["batch_errors"].dump().substr(0, 3000);
    const std::string repeat = results["e2"].dump();
    EXPECT_NE(repeat.find("不要再重复同一操作"), std::string::npos) << repeat;
    EXPECT_NE(repeat.find("canvas_object_mismatch"), std::string::npos) << repeat;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    const std::string reply = done.value("reply", "");
    EXPECT_NE(reply.find("第 2 页 set_chart_data（对象 slide-2:sales-chart）：canvas_object_mismatch"), std::string::npos) << reply;
    EXPECT_NE(reply.find("已生效的编辑：无"), std::string::npos) << reply;
    first.app->quit();
  }
  // A later program turns the same op on the same deck version away before it runs.
  {
    VrLife second(home, Json::array({script::tool_call("e3", "office_job", edit), vr_says("图表已更新")}));
    const Json done = second.run(session, "继续", results);
    ASSERT_TRUE(done.is_object());
    const std::string repeat = results["e3"].dump();
    EXPECT_NE(repeat.find("不要再重复同一操作"), std::string::npos) << repeat;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    EXPECT_NE(done.value("reply", "").find("set_chart_data"), std::string::npos) << done;
    second.app->quit();
  }
}

}  // namespace

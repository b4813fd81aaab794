// Presentation know-how through `oxvantis --headless`, signed in, the scripted gateway program as the
// model: the office guidance in the system prompt of agent runs and office chat turns, the run's scene
// profile in the planner's input, and a reference picture analysed by the vision request before the
// design planner.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "pptx_gen/engine/create_deck.h"
#include "support/headless.h"
#include "support/image_files.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

// Lets a scripted gateway play the model, then reads back the request bodies it recorded to see
// which office guidance, scene profile and reference style were sent. `OgeRun` sets up the home,
// workspace, replies, app and session in that order; a test then starts a run or chat turn, waits
// for it to end, and only then inspects the bodies and tool results. The remaining helpers build
// scripted replies and pick the system text out of a recorded body.
constexpr const char* kOgeToken = "tok-office-guidance-E2E";
// This marker and the next are phrases found in the planner's and the vision request's own
// prompts. They tie a scripted reply to that kind of request, so changing either prompt's wording
// means changing the marker with it.
constexpr const char* kOgePlannerMarker = "你是 PPT Design Planner";
constexpr const char* kOgeVisionMarker = "你是演示文稿视觉风格复刻师";
constexpr const char* kOgePrompt = "请做一份周报演示文稿，重点看 kpi 和季度数据";

// One scripted run with everything it owns. Members are initialised in declaration order, so
// `home` must stay above `workspace`, which is built from it; destruction runs in reverse, so
// `deck_run` goes before the home it was given. `app` only points into `deck_run` and must not
// outlive it.
struct OgeRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  std::unique_ptr<oxv::testing::ScriptedDeckRun> deck_run;
  HeadlessApp* app = nullptr;
  std::string session_id;

  // The replies are made once the workspace exists, so they may name its canonical paths.
  explicit OgeRun(const std::function<Json(const fs::path& workspace)>& make_replies) {
    // The folder has to exist first, because `canonical` fails on a missing path. The canonical
    // form matters later, when recorded paths are compared as text.
    fs::create_directories(workspace);
    workspace = fs::canonical(workspace);
    const Json replies = make_replies(workspace);
    deck_run = std::make_unique<oxv::testing::ScriptedDeckRun>(home, replies, kOgeToken, std::vector<std::string>{},
                                                                 std::chrono::seconds(240));
    app = &deck_run->app();
    // If the reply has no `id`, the session id becomes an empty string. Writing is allowed because
    // the scripted job saves its deck in this workspace.
    session_id = app->ok("office_session_create", {{"mode", "agent"},
                                                   {"workspace", workspace.string()},
                                                   {"allowWrite", true},
                                                   {"allowBash", false}})
                     .value("id", "");
  }

  // The bodies of the chat requests the gateway received, in order.
  std::vector<Json> bodies() const { return oxv::testing::recorded_chat_bodies(home.root() / "requests.jsonl"); }

  std::vector<Json> tool_results() { return oxv::testing::session_tool_results(*app, session_id); }
};

// Binds a reply to requests whose body contains the marker; other requests pass it over even when
// it stands earlier in the list.
Json oge_only(Json reply, const char* marker) {
  reply["body_contains"] = marker;
  return reply;
}

// Returns the first system message whose content is plain text. With none, the result is empty, so
// a check for a present heading fails instead of reading past the list.
std::string oge_system_text(const Json& body) {
  for (const Json& message : body["messages"])
    if (message.value("role", "") == "system" && message["content"].is_string()) return message["content"];
  return {};
}

bool oge_has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Stands in for the vision model's findings on the style picture. It is sent as the text of a
// completion, and its effect shows up later as the first style candidate, `reference-replica`.
Json oge_vision_answer() {
  return Json::parse(R"({"palette_direction":"深灰蓝底，暖金强调，文字近黑","typography_profile":"modern-sans",
    "density":"balanced","recommended_master":"professional","image_treatment":"主体保留，preserve+contain",
    "composition":"一页一个中心信息","layout_bias":["metric-focus","data-conclusion"],"avoid":["随机配色"],
    "primary_color":"#1F3864"})");
}

// `weekly.pptx` and `style.png` are relative and resolve against the session's workspace, which is
// where the test puts the picture and looks for the deck.
Json oge_params() {
  return Json{{"qa_policy", "best_effort"},
              {"save_path", "weekly.pptx"},
              {"style_reference", "style.png"},
              {"title", "第 12 周经营周报"},
              {"outline", Json::array({{{"title", "第 12 周经营周报"}, {"page_type", "cover"}},
                                       {{"title", "KPI 整体达成 96%"},
                                        {"page_type", "content"},
                                        {"bullets", {"收入达成 98%", "新客达成 91%"}}},
                                       {{"title", "下周重点"}, {"page_type", "content"}, {"bullets", {"补齐新客缺口"}}},
                                       {{"title", "谢谢"}, {"page_type", "closing"}}})}};
}

// Needs LibreOffice and pdftoppm (the deck is rendered and read back).
TEST(LibreOffice, OfficeGuidanceSceneProfileAndReferenceStyleReachTheModel) {
  // Missing render tools fail the test here instead of skipping it.
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  // The replies are not used in list order. The agent's first request passes over the two marked
  // replies and takes tool call `c1`; the job this starts sends the vision and planner requests,
  // which take theirs; then `i1` inspects the deck and the text ends the run.
  OgeRun r([](const fs::path& ws) {
    return Json::array({
        oge_only(script::completion(oxv::json::compact(oge_vision_answer())), kOgeVisionMarker),
        oge_only(script::completion("这份大纲已经可以直接生成。"), kOgePlannerMarker),
        script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", oge_params()}}),
        script::tool_call("i1", "office_job",
                          {{"action", "inspect_ppt"}, {"params", {{"target", (ws / "weekly.pptx").string()}}}}),
        script::text_stream({"周报演示已生成并读回"}),
    });
  });
  ASSERT_FALSE(r.session_id.empty());
  // A deck attached as reference material, and the picture the deck's look should follow.
  const fs::path refs = r.home.root() / "refs";
  // The reference lies outside the workspace and becomes known only by being attached. That has to
  // happen before the run starts, because the very first system prompt is expected to carry advice
  // on reference material.
  fs::create_directories(refs);
  Json ref_outline = Json::array({{{"title", "季度经营回顾"}, {"page_type", "cover"}},
                                  {{"title", "KPI 达成与缺口"}, {"page_type", "content"}, {"bullets", {"收入同比增长 18%"}}}});
  auto made = pptx_gen::engine::create_deck(Json{{"outline", ref_outline}}, refs / "季度经营.pptx");
  ASSERT_TRUE(made) << made.error();
  r.app->ok("office_reference_attach", {{"sessionId", r.session_id}, {"paths", {(refs / "季度经营.pptx").string()}}});
  // Must be on disk before the job reads it. The size 1600 by 900 returns in the label of the
  // vision request checked below.
  oxv::testing::write_file(r.workspace / "style.png",
                           oxv::testing::png_of(oxv::testing::pattern_pixels(1600, 900, 3), 1600, 900, 3));

  const std::string run_id =
      r.app->ok("agent_run", {{"prompt", kOgePrompt}, {"sessionId", r.session_id}}).value("run_id", "");
  // The deck job can stop at a design checkpoint, so a handler that continues it is passed along;
  // the text-only run in the next test needs none.
  const Json done = r.app->done_approving(run_id, r.app->continuing_checkpoints(run_id, r.session_id));
  ASSERT_TRUE(done.is_object());

  const auto bodies = r.bodies();
  // Agent turn, vision, planner and at least one later agent turn make four. The assertion also
  // guards the fixed indexes 0 to 2 used below.
  ASSERT_GE(bodies.size(), 4u);
  const std::string system = oge_system_text(bodies[0]);
  for (const char* heading : {"# 中国大陆简中 PPT 成稿知识", "### SceneProfile：管理汇报", "### 场景蓝图：经营汇报 / 复盘",
                              "## 参考资料落页建议"})
    EXPECT_TRUE(oge_has(system, heading)) << heading;

  // The vision request comes next, then the planner's with the run's scene profile and the reference style.
  const Json& vision = bodies[1];
  EXPECT_EQ(vision["model"], "oxvantis");
  EXPECT_FALSE(vision.contains("reasoning_effort"));
  const Json& parts = vision["messages"][0]["content"];
  // The middle part is a text label that gives the model the picture's canonical path and pixel
  // size.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["text"], "Image 1 path=" + fs::canonical(r.workspace / "style.png").string() + " size=1600x900");
  const Json& planner = bodies[2];
  ASSERT_EQ(planner["messages"].size(), 2u);
  EXPECT_TRUE(planner["messages"][0]["content"].get<std::string>().starts_with(kOgePlannerMarker));
  // The planner's user message is itself JSON held in a string, hence the second parse.
  const Json input = Json::parse(planner["messages"][1]["content"].get<std::string>());
  const Json& profile = input["params"]["scene_profile"];
  std::vector<std::string> keys;
  for (auto it = profile.begin(); it != profile.end(); ++it) keys.push_back(it.key());
  // Compares names and order together, so a reordered profile fails as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "reader_task", "density", "visual_priority",
                                            "preferred_master", "evidence_first"}));
  EXPECT_EQ(profile["id"], "management-report");
  ASSERT_TRUE(input["params"]["visual_style_candidates"].is_array());
  // The style taken from the picture has to come first, ahead of any other candidates.
  EXPECT_EQ(input["params"]["visual_style_candidates"][0]["id"], "reference-replica");

  const auto results = r.tool_results();
  // Index 0 is the create call and index 1 the inspection, in the order the script issued them.
  // Failure output is cut to 1500 characters because the results can be long.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0]["artifact_hash_status"], "verified") << results[0].dump().substr(0, 1500);
  EXPECT_TRUE(fs::exists(r.workspace / "weekly.pptx"));
  EXPECT_EQ(results[1]["ok"], true) << results[1].dump().substr(0, 1500);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
}

TEST(OfficeGuidanceE2E, CoursePromptGetsGuidanceWithoutAScene) {
  OgeRun r([](const fs::path&) { return Json::array({script::text_stream({"好的，我先列个大纲。"})}); });
  const std::string run_id =
      r.app->ok("agent_run", {{"prompt", "做一个课程 ppt"}, {"sessionId", r.session_id}}).value("run_id", "");
  const Json done = r.app->done_approving(run_id);
  ASSERT_TRUE(done.is_object());
  const auto bodies = r.bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string system = oge_system_text(bodies[0]);
  // The two headings that must be present also prove that a system text was found; on an empty
  // string the two negative checks below would pass by themselves.
  EXPECT_TRUE(oge_has(system, "# 中国大陆简中 PPT 成稿知识"));
  EXPECT_TRUE(oge_has(system, "### 场景蓝图：通用任务型演示"));  // "课程" alone is a generic word
  EXPECT_FALSE(oge_has(system, "## 设计场景配置"));
  EXPECT_FALSE(oge_has(system, "SceneProfile"));
}

TEST(OfficeGuidanceE2E, OfficeChatTurnCarriesTheGuidance) {
  OgeRun r([](const fs::path&) { return Json::array({script::completion("好的，先确认一下周报的时间范围。")}); });
  r.app->ok("office_chat_send", {{"sessionId", r.session_id}, {"prompt", kOgePrompt}});
  const auto bodies = r.bodies();
  // A chat turn makes exactly one model request, and it has been recorded by the time the command
  // returns, so no waiting is needed. The same prompt yields the same scene headings as in an
  // agent run.
  ASSERT_EQ(bodies.size(), 1u);
  const std::string system = oge_system_text(bodies[0]);
  EXPECT_TRUE(oge_has(system, "# 中国大陆简中 PPT 成稿知识"));
  EXPECT_TRUE(oge_has(system, "### SceneProfile：管理汇报"));
  EXPECT_TRUE(oge_has(system, "### 场景蓝图：经营汇报 / 复盘"));
}

}  // namespace

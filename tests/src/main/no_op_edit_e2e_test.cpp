// Edits that change nothing, through `oxvantis --headless` and the agent's own "office_job" calls, signed
// in, write allowed, the scripted gateway program as the model and as the page reviewer. The model makes
// a three-page deck under the "required" QA policy and reads it back; its marked-page repair of the fresh
// deck, whose run state marks no page, is answered "not changed". The review fails page 3 for its look;
// the model sends the same marked-page repair three times: the first runs and changes nothing, the second
// and third get the first answer with a stop hint, and the deck and its sidecars are never written. The
// answer and the breakpoint the run gives at the model's claim name the next measure, not the repair;
// nothing is reported as a refused edit. After a restart the same repair is recognised from the stored
// history and answered the same, without running (no render after the review).
#include <gtest/gtest.h>

#include <map>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kNoToken = "tok-no-op-edit-E2E";

Json no_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

Json no_request() {
  Json pages = Json::array({Json{{"elements", Json::array({no_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({no_text("title", "三个结论", 40), no_text("body", "收入增长，成本下降", 140)})}},
                            Json{{"elements", Json::array({no_text("title", "收尾", 40), no_text("body", "下一步：扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"title":"三个结论"},{"page_type":"closing","title":"收尾"}])");
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

Json no_says(const std::string& text, int times = 6) {
  Json reply = script::text_stream({text});
  reply["times"] = times;
  return reply;
}

// The answer without the two members a repeat adds.
Json no_first_answer(Json answer) {
  answer.erase("repeated_no_op");
  answer.erase("stop_hint");
  return answer;
}

fs::file_time_type no_time(const fs::path& path) { return fs::last_write_time(path); }

// Needs LibreOffice and pdftoppm (the deck is rendered for its review); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, EditsThatChangeNothingAreSaidAndNotRepeated) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const fs::path run_state = workspace / "deck.run_state.json", resolved = workspace / "deck.resolved.json";
  const fs::path record = home.root() / "requests.jsonl";
  const Json repair{{"action", "ppt_edit"},
                    {"params", {{"target", "deck.pptx"}, {"ops", Json::array({Json{{"op", "repair_marked_pages"}}})}}}};
  const std::string claim = "第 3 页已修复，演示文稿已完成";

  std::string session;
  std::map<std::string, Json> results;
  std::string made_sha;
  {
    const Json replies = Json::array(
        {script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", no_request()}}),
         script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
         script::tool_call("n1", "office_job", repair),
         script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
         Json{{"page_verdicts", {{"3", Json::array({"text_overflow"})}}}, {"body_contains", {"这是第 ", "整稿验收"}}, {"times", 10}},
         script::tool_call("e1", "office_job", repair), script::tool_call("e2", "office_job", repair),
         script::tool_call("e3", "office_job", repair), no_says(claim)});
    oxv::testing::ScriptedDeckRun first(home, replies, kNoToken);
    session = first.create_session(workspace);
    ASSERT_FALSE(session.empty());
    const Json done = first.run(session, "帮我做一份 3 页的经营回顾演示文稿");
    results = first.tool_results(session);
    const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };
    ASSERT_EQ(results["c1"].value("ok", false), true) << brief("c1");
    made_sha = results["c1"].value("output_sha256", "");
    ASSERT_EQ(results["r1"].value("status", ""), "inspected") << brief("r1");
    ASSERT_EQ(results["r1"]["summary"].value("failed", 0), 1) << results["r1"]["summary"];

    // The repair of the fresh deck, whose run state marks no page: not changed, and what comes next.
    const Json& needless = results["n1"];
    EXPECT_EQ(needless["error"]["code"], "ppt_edit_no_changes") << brief("n1");
    EXPECT_EQ(needless["changed"], false) << brief("n1");
    EXPECT_EQ(needless["output_sha256"], made_sha) << brief("n1");
    EXPECT_NE(needless["error"].value("message", "").find("run_state 没有标记需要修复的页面"), std::string::npos) << brief("n1");
    EXPECT_TRUE(needless["next_step"].is_string() && needless["next_step"] != "ppt_edit") << brief("n1");

    // The repair of the failed page ran and changed nothing: said so, with why and the next measure.
    const Json& unchanged = results["e1"];
    EXPECT_EQ(unchanged["error"]["code"], "ppt_edit_no_changes") << brief("e1");
    EXPECT_EQ(unchanged["changed"], false) << brief("e1");
    EXPECT_EQ(unchanged["skipped"], Json::array()) << brief("e1");
    EXPECT_EQ(unchanged["output_sha256"], made_sha) << brief("e1");
    const std::string message = unchanged["error"].value("message", "");
    EXPECT_NE(message.find("第 3 页："), std::string::npos) << message;
    EXPECT_NE(message.find("不要再重复同一修复"), std::string::npos) << message;
    const std::string next = unchanged.value("next_step", "");
    EXPECT_TRUE(next == "rebuild_marked_pages" || next == "patch_page_ir") << brief("e1");
    EXPECT_FALSE(unchanged.contains("repeated_no_op")) << brief("e1");

    // The second and third: the first answer and the stop hint, as the model received them.
    for (const char* id : {"e2", "e3"}) {
      const Json& again = results[id];
      EXPECT_EQ(no_first_answer(again), unchanged) << brief(id);
      EXPECT_EQ(again["repeated_no_op"], true) << brief(id);
      const Json shown = oxv::testing::latest_recorded_tool_result(record, id);
      EXPECT_NE(shown.value("stop_hint", "").find("不要再重复它，按 next_step（" + next + "）"), std::string::npos)
          << oxv::json::compact(shown).substr(0, 3000);
    }

    // Nothing was written after the review: the deck keeps the bytes it was made with, and neither it nor
    // its resolved sidecar is newer than the run state the review wrote.
    EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(deck)), made_sha);
    EXPECT_LE(no_time(deck), no_time(run_state));
    EXPECT_LE(no_time(resolved), no_time(run_state));
    const Json state = oxv::json::parse(oxv::testing::read_file(run_state)).value();
    EXPECT_EQ(state["artifacts"]["pptx_sha256"], made_sha);
    EXPECT_NE(state.value("post_edit_inspection_required", false), true) << state.dump().substr(0, 2000);

    // The run is not complete, and its reply reports no refused edit: nothing was refused.
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    EXPECT_EQ(done.value("reply", "").find("被拒绝"), std::string::npos) << done;
    // The breakpoint given at the claim names the measure, never the repair that changed nothing.
    bool named = false;
    for (const Json& body : oxv::testing::recorded_chat_bodies(record))
      for (const Json& m : body["messages"]) {
        const std::string content = m.value("role", "") == "system" && m["content"].is_string() ? m["content"].get<std::string>() : "";
        if (content.find("# 当前 PPT 续作断点") == std::string::npos) continue;
        EXPECT_EQ(content.find("\"next_step\":\"ppt_edit\""), std::string::npos) << content.substr(0, 3000);
        named = named || (content.find("\"next_step\":\"" + next + "\"") != std::string::npos &&
                          content.find("上一次 ppt_edit（repair_marked_pages）在当前文件版本上没有改变任何内容") != std::string::npos);
      }
    EXPECT_TRUE(named) << "no breakpoint named " << next;
    first.app().quit();
  }
  const auto deck_time = no_time(deck), state_time = no_time(run_state);

  // After a restart the same repair, asked again on the same version, is answered from the stored
  // history without running.
  {
    oxv::testing::ScriptedDeckRun second(home, Json::array({script::tool_call("e4", "office_job", repair), no_says(claim)}), kNoToken);
    const Json done = second.run(session, "继续");
    results = second.tool_results(session);
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(no_first_answer(results["e4"]), results["e1"]) << oxv::json::compact(results["e4"]).substr(0, 3000);
    EXPECT_EQ(results["e4"]["repeated_no_op"], true);
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    second.app().quit();
  }
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(deck)), made_sha);
  EXPECT_EQ(no_time(deck), deck_time);
  EXPECT_EQ(no_time(run_state), state_time);
}

}  // namespace

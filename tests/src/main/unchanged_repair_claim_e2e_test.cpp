// A reply that claims a repair after edits that changed nothing, through `oxvantis --headless` and the
// agent's own "office_job" calls, signed in, write allowed, the scripted gateway program as the model and
// as the page reviewer. The model makes a three-page deck under the "best_effort" QA policy (whose review
// informs the run but does not hold it), reads it back and has it reviewed, which fails page 3; it sends
// the marked-page repair three times, each answered "ppt_edit_no_changes", and says "Repaired.". The run
// is not complete: its reply says, ahead of the claim, that the last three edits changed nothing, and the
// deck keeps its bytes.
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

constexpr const char* kUcToken = "tok-unchanged-claim-E2E";

Json uc_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

Json uc_request() {
  Json pages = Json::array({Json{{"elements", Json::array({uc_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({uc_text("title", "三个结论", 40), uc_text("body", "收入增长，成本下降", 140)})}},
                            Json{{"elements", Json::array({uc_text("title", "收尾", 40), uc_text("body", "下一步：扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"title":"三个结论"},{"page_type":"closing","title":"收尾"}])");
  return {{"qa_policy", "best_effort"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// Needs LibreOffice and pdftoppm (the deck is rendered for its review); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, AClaimedRepairAfterEditsThatChangedNothingIsQuestioned) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path deck = workspace / "deck.pptx";
  const Json repair{{"action", "ppt_edit"},
                    {"params", {{"target", "deck.pptx"}, {"ops", Json::array({Json{{"op", "repair_marked_pages"}}})}}}};
  Json claim = script::text_stream({"Repaired."});
  claim["times"] = 6;
  const Json replies = Json::array(
      {script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", uc_request()}}),
       script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
       script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
       Json{{"page_verdicts", {{"3", Json::array({"text_overflow"})}}}, {"body_contains", {"这是第 ", "整稿验收"}}, {"times", 10}},
       script::tool_call("e1", "office_job", repair), script::tool_call("e2", "office_job", repair),
       script::tool_call("e3", "office_job", repair), claim});
  oxv::testing::ScriptedDeckRun run(home, replies, kUcToken);
  const std::string session = run.create_session(workspace);
  ASSERT_FALSE(session.empty());
  const Json done = run.run(session, "帮我做一份 3 页的经营回顾演示文稿，第 3 页有问题就修好");
  std::map<std::string, Json> results = run.tool_results(session);
  const auto brief = [&](const char* id) { return oxv::json::compact(results[id]).substr(0, 3000); };
  ASSERT_EQ(results["c1"].value("ok", false), true) << brief("c1");
  const std::string made_sha = results["c1"].value("output_sha256", "");
  ASSERT_EQ(results["r1"].value("status", ""), "inspected") << brief("r1");
  ASSERT_EQ(results["r1"]["summary"].value("failed", 0), 1) << results["r1"]["summary"];
  for (const char* id : {"e1", "e2", "e3"}) {
    EXPECT_EQ(results[id]["error"]["code"], "ppt_edit_no_changes") << brief(id);
    EXPECT_EQ(results[id]["output_sha256"], made_sha) << brief(id);
  }
  EXPECT_EQ(oxv::crypto::sha256_hex(oxv::testing::read_file(deck)), made_sha);

  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  const std::string reply = done.value("reply", "");
  EXPECT_TRUE(reply.starts_with("本轮最后 3 次编辑都没有改变文件（ppt_edit_no_changes")) << reply;
  EXPECT_NE(reply.find("- 未指明页面 repair_marked_pages"), std::string::npos) << reply;
  EXPECT_NE(reply.find("当前 SHA-256：" + made_sha), std::string::npos) << reply;
  EXPECT_NE(reply.find("Repaired."), std::string::npos) << "the claim follows as the model's words\n" << reply;
  EXPECT_EQ(reply.find("被拒绝"), std::string::npos) << "nothing was refused\n" << reply;
}

}  // namespace

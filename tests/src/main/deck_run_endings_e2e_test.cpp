// How deck runs end in words, through `oxvantis --headless`, signed in, write allowed, the scripted
// gateway program as the model, with the agent's own office_job calls. The office suite is a stand-in
// that refuses every deck, so no LibreOffice starts: the decks are made and stay unaccepted. A run that
// uses up its steps with the deck on disk ends with the deck's delivery failure, its path, version and
// what is open, while a run with no deck at its limit keeps the empty reply; a claim the gate refuses
// is answered with the refusal first and the claim after it as the model's words, and the session keeps
// both. A design checkpoint answered with an unknown word refuses it naming the words understood and
// waits for one of them; cancelled, the run ends with a reply that says so and names the draft.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDeToken = "tok-deck-run-endings-E2E";
constexpr const char* kDeClaim = "已完成 PPT：季度汇报，已经通过验收，可以直接使用";

Json de_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// A two-page deck drawn from its Page IR, under the default "required" policy.
Json de_create() {
  const Json pages = Json::array({Json{{"elements", Json::array({de_text("title", "季度汇报", 40)})}},
                                  Json{{"elements", Json::array({de_text("title", "下一步", 40), de_text("body", "扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"季度汇报"},{"page_type":"closing","title":"下一步"}])");
  return {{"action", "ppt_create"},
          {"params", {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
                      {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}}};
}

Json de_says(const std::string& text, int times) {
  Json reply = script::text_stream({text});
  reply["times"] = times;
  return reply;
}

fs::path de_workspace(const oxv::testing::TempHome& home, const std::string& name) {
  fs::create_directories(home.root() / name);
  return fs::canonical(home.root() / name);
}

TEST(DeckRunEndingsEndToEnd, StepLimitAndRefusedClaimsSayWhatIsOpen) {
  oxv::testing::TempHome home;
  const fs::path limited = de_workspace(home, "limited"), claimed = de_workspace(home, "claimed"),
                 plain = de_workspace(home, "plain");
  Json replies = Json::array({
      // The run that runs out of its four steps: made, read back, then two listings.
      script::tool_call("c1", "office_job", de_create()),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", (limited / "deck.pptx").string()}}}}),
      script::tool_call("l1", "list", {{"path", "."}}),
      script::tool_call("l2", "list", {{"path", "."}}),
      // The run whose claim is refused: made, then claimed twice without progress.
      script::tool_call("c2", "office_job", de_create()),
      de_says(kDeClaim, 2),
  });
  // The run with no deck that runs out of its steps.
  for (int i = 0; i < 4; ++i) replies.push_back(script::tool_call("l" + std::to_string(i + 3), "list", {{"path", "."}}));
  oxv::testing::ScriptedDeckRun deck(home, replies, kDeToken,
                                    {oxv::testing::kRefusingOfficeSetting, "OXVANTIS_AGENT_MAX_STEPS=4"});

  {
    SCOPED_TRACE("step limit with a deck");
    const std::string session = deck.create_session(limited);
    ASSERT_FALSE(session.empty());
    const Json done = deck.run(session, "帮我做一份两页的季度汇报演示文稿");
    ASSERT_TRUE(done.is_object());
    auto results = deck.tool_results(session);
    ASSERT_EQ(results["c1"].value("ok", false), true) << results["c1"].dump().substr(0, 2000);
    EXPECT_EQ(done["stopped_reason"], "max_steps") << done;
    EXPECT_EQ(done["steps_used"], 4) << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    const fs::path made = limited / "deck.pptx";
    const std::string reply = done.value("reply", "");
    EXPECT_TRUE(reply.starts_with("本次运行已用尽步数上限（4 步），任务未完成，当前文件已保留。\n")) << reply;
    for (const std::string& part : {std::string("同一文件版本尚未通过完整验收"), "\n文件：" + made.string(),
                                    "\n当前 SHA-256：" + oxv::crypto::sha256_hex(oxv::testing::read_file(made)), std::string("\n下一步：")})
      EXPECT_NE(reply.find(part), std::string::npos) << part << "\n" << reply;
  }
  {
    SCOPED_TRACE("refused claim");
    const std::string session = deck.create_session(claimed);
    const Json done = deck.run(session, "帮我做一份两页的季度汇报演示文稿");
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(deck.tool_results(session)["c2"].value("ok", false), true);
    EXPECT_EQ(done["stopped_reason"], "error") << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << done;
    const std::string reply = done.value("reply", "");
    EXPECT_TRUE(reply.starts_with("本次 PPT 任务未通过交付完整性校验：尚未对同一经验证 PPTX 成功执行 office_job(action=inspect_ppt)。"))
        << reply;
    EXPECT_TRUE(reply.ends_with(std::string("\n\n以下为模型原话：\n") + kDeClaim)) << reply;
    // The session keeps the model's message as it said it and the program's reply beside it.
    bool claim_kept = false, reply_kept = false;
    for (const auto& m : deck.app().ok("office_messages", {{"sessionId", session}})) {
      claim_kept |= m["msg"].value("role", "") == "assistant" && m["msg"].value("content", "") == kDeClaim;
      reply_kept |= m["msg"].value("content", "") == reply;
    }
    EXPECT_TRUE(claim_kept);
    EXPECT_TRUE(reply_kept);
  }
  {
    SCOPED_TRACE("step limit without a deck");
    const std::string session = deck.create_session(plain);
    const Json done = deck.run(session, "列一下工作区里的文件");
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["stopped_reason"], "max_steps") << done;
    EXPECT_EQ(done["reply"], "") << done;
  }
}

TEST(DeckRunEndingsEndToEnd, ACheckpointRefusesUnknownWordsAndACancelNamesTheDraft) {
  oxv::testing::TempHome home;
  const fs::path workspace = de_workspace(home, "ws");
  oxv::testing::ScriptedDeckRun deck(home, Json::array({script::tool_call("c1", "office_job", de_create()), de_says("已生成", 3)}),
                                     kDeToken, {oxv::testing::kRefusingOfficeSetting});
  const std::string session = deck.create_session(workspace);
  ASSERT_FALSE(session.empty());
  const std::string run_id =
      deck.app().ok("agent_run", {{"prompt", "帮我做一份两页的季度汇报演示文稿"}, {"sessionId", session}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  int asked = 0;
  const Json done = deck.app().done_approving(run_id, [&](const Json& card) {
    ++asked;
    const Json answer{{"requestId", card["request_id"]}, {"runId", run_id}, {"sessionId", session}};
    // Words the checkpoint does not know are refused with the ones it does; it keeps waiting.
    for (const char* word : {"approve", "revise"}) {
      Json args = answer;
      args["decision"] = word;
      EXPECT_EQ(deck.app().err("agent_ppt_checkpoint_resolve", args), "invalid_checkpoint_decision: 可用的决定为 continue 或 cancel")
          << word;
    }
    EXPECT_TRUE(deck.app().events("agent://ppt_checkpoint_settled").empty());
    EXPECT_TRUE(deck.app().events("agent://done").empty());
    Json cancel = answer;
    cancel["decision"] = "cancel";
    EXPECT_EQ(deck.app().ok("agent_ppt_checkpoint_resolve", cancel), true);
  });
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  EXPECT_EQ(done["reply"], "已在生成前的设计确认中选择取消，本次运行已停止，PPTX 未生成。\n草稿（原定保存为 " +
                               (workspace / "deck.pptx").string() +
                               "）共 2 页：1. 季度汇报；2. 下一步。\n草稿没有写成文件；要生成，请重新发起任务并在设计确认中选择继续。")
      << done;
  EXPECT_FALSE(fs::exists(workspace / "deck.pptx"));
}

}  // namespace

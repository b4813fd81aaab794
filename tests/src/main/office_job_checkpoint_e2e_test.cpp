// A deck asked for with nothing but an outline and the "best_effort" policy, through the model's own
// office_job call in `oxvantis --headless`: whatever the run waits for is announced on the line
// protocol (a design checkpoint or a question), and once the client answers it the run ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace ojc_fs = std::filesystem;
using oxv::Json;
namespace ojc_script = oxv::testing::gateway_script;

constexpr const char* kOjcCatalogPath = "/api/oxvantis/model-catalog";

Json ojc_outline_only() {
  return {{"save_path", "deck.pptx"},
          {"qa_policy", "best_effort"},
          {"outline", Json::array({{{"page_type", "cover"}, {"title", "年度经营回顾"}},
                                   {{"page_type", "content"}, {"title", "三个关键结论"}},
                                   {{"page_type", "closing"}, {"title", "下一步行动"}}})}};
}

TEST(OfficeJobCheckpointEndToEnd, AnOutlineOnlyBestEffortDeckAnnouncesItsWaitAndEnds) {
  oxv::testing::TempHome home;
  const ojc_fs::path ws = home.root() / "proj";
  const ojc_fs::path record = home.root() / "requests.jsonl";
  const ojc_fs::path script_path = home.root() / "script.json";
  const Json job = ojc_script::tool_calls({{"office_job", {{"action", "ppt_create"}, {"params", ojc_outline_only()}}}}, "o");
  // The design planner's request and the model's later steps are answered in text: three of them.
  Json replies = Json::array({job});
  for (int i = 0; i < 3; ++i) replies.push_back(ojc_script::text_stream({"已生成"}));
  replies.push_back(job);
  for (int i = 0; i < 4; ++i) replies.push_back(ojc_script::text_stream({"已生成"}));
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::ScriptedGateway catalog;
  catalog.push(Json{{"path", kOjcCatalogPath}, {"json", ojc_script::one_model_catalog()}, {"times", 100}});
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = ojc_script::headless_env(gateway.base_url(),
                                         "http://127.0.0.1:" + std::to_string(catalog.port()) + kOjcCatalogPath, "tok-ojc");
  options.timeout = std::chrono::seconds(120);
  oxv::testing::HeadlessApp app(options);
  app.ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
  const Json session = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}});
  const std::string session_id = session.value("id", "");
  const std::string run_id =
      app.ok("agent_run", {{"prompt", "按这个大纲做一份三页 PPT，尽力而为即可"}, {"sessionId", session_id}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());

  // The wait is announced on the line protocol and in the log, with the bound it has.
  std::vector<Json> asked;
  const Json done = app.done_approving(run_id, [&](const Json& payload) {
    asked.push_back(payload);
    EXPECT_EQ(payload.value("run_id", ""), run_id) << payload;
    EXPECT_EQ(payload.value("stage", ""), "design_review") << payload;
    EXPECT_TRUE(payload["draft"].is_object()) << payload;
    EXPECT_TRUE(app.wait_stderr("waits for design checkpoint " + payload.value("request_id", "") +
                                " (agent_ppt_checkpoint_resolve, at most 1800 s)"));
    app.continuing_checkpoints(run_id, session_id)(payload);
  });
  ASSERT_TRUE(done.is_object()) << app.stderr_text();
  ASSERT_EQ(asked.size(), 1u);
  const Json settled = app.wait_event_payload("agent://ppt_checkpoint_settled");
  EXPECT_EQ(settled.value("request_id", ""), asked[0].value("request_id", "")) << settled;
  EXPECT_EQ(settled.value("status", ""), "continued") << settled;
  EXPECT_TRUE(ojc_fs::exists(ws / "deck.pptx"));

  // A second such job whose client never answers: once the client's input ends nobody can, and the
  // checkpoint ends at once instead of holding the run for its whole bound.
  const std::string unanswered =
      app.ok("agent_run", {{"prompt", "再做一份"}, {"sessionId", session_id}}).value("run_id", "");
  ASSERT_TRUE(app.wait_line([&](const Json& l) { return l.value("event", "") == "agent://ppt_checkpoint" &&
                                                        l["payload"].value("run_id", "") == unanswered; },
                            "the second checkpoint"));
  app.close_input();
  EXPECT_EQ(app.wait_exit().code, 0);
}

}  // namespace

// A format converter run that really connects its worker, through `oxvantis --headless`: the run start
// binds the converter server (the Node stand-in worker named by OXVANTIS_FORMAT_CONVERTER_WORKER); the
// model connects it with mcp_connect (approved), calls format_convert (approved) and the conversion result
// is announced to the window; a second run meanwhile is refused as busy, and after the first run ends a
// new one binds.
#include <gtest/gtest.h>

#include <thread>

#include "common/process.h"
#include "mcp/state.h"
#include "support/headless.h"
#include "support/run_waits.h"
#include "support/market_tree.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fcc_fs = std::filesystem;
namespace fcc_script = oxv::testing::gateway_script;

// Takes one converter run through its two approval cards and uses the first card as the stopping
// point: while that card waits, the run still holds the converter, so the refusal of a second run
// depends on no delay. The scripted gateway supplies the model's replies, and each one is queued
// before the step that makes a run ask for it. One app, one git workspace and two sessions serve
// the whole test, and the second session's run is accepted only after the first run has ended.
constexpr const char* kFccAgent = "com.oxvantis.agent.format.converter";
constexpr const char* kFccPack = "com.oxvantis.tool.format.converter";
constexpr const char* kFccWorker = OXV_SOURCE_DIR "/tests/support/converter_worker_standin.mjs";

// The list is a copy that gets a prefix, so {"init", "-q"} runs as git -C dir -c user.email=t@e -c
// user.name=t init -q. The -c pairs let the commit work where no git identity is configured.
// ASSERT_TRUE needs a void function and leaves only this helper, so the calling test goes on after
// a failure.
void fcc_git(const fcc_fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.email=t@e", "-c", "user.name=t"});
  auto result = oxv::process::run(args);
  ASSERT_TRUE(result && result->success()) << "git is needed: apt-get install git";
}

// The event name is tested first, so the payload is read only on approval events. The exact title
// keeps the connect card apart from the later tool-call card.
std::optional<Json> fcc_card(oxv::testing::HeadlessApp& app, const std::string& title) {
  return app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://approval" && l["payload"].value("title", "") == title; },
      title);
}

TEST(FormatConverterConnectEndToEnd, BoundWorkerConnectsAndConverts) {
  const auto node_found = oxv::process::find_in_path("node");
  ASSERT_TRUE(node_found) << "node is missing; install it with: scripts/setup.sh --test (Debian nodejs)";
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  gateway.push(Json{{"path", "/api/oxvantis/model-catalog"}, {"json", fcc_script::one_model_catalog()}, {"times", 100}});
  gateway.push(fcc_script::tool_call("k1", "mcp_connect", {{"server_id", kFccPack}}));
  oxv::testing::HeadlessAppOptions options;
  // This is a plain pointer, so home must outlive the app; declared earlier, it is destroyed
  // later.
  options.home = &home;
  options.env = fcc_script::headless_env(
      gateway.base_url(), "http://127.0.0.1:" + std::to_string(gateway.port()) + "/api/oxvantis/model-catalog", "tok-converter-85");
  options.env.push_back(std::string("OXVANTIS_FORMAT_CONVERTER_WORKER=") + kFccWorker);
  options.env.push_back("OXVANTIS_FORMAT_CONVERTER_NODE=" + node_found->string());
  options.timeout = std::chrono::milliseconds(30000);
  oxv::testing::HeadlessApp app(options);

  const auto repo = home.root() / "repo";
  fcc_fs::create_directories(repo);
  fcc_git(repo, {"init", "-q"});
  oxv::testing::write_file(repo / "a.txt", "a");
  fcc_git(repo, {"add", "a.txt"});
  fcc_git(repo, {"commit", "-q", "-m", "first"});
  const std::string project = app.ok("office_project_attach", {{"workspace", repo.string()}})["id"];
  oxv::testing::install_market_module(home.app_home(), "agent", kFccAgent, "0.1.0");
  oxv::testing::install_market_module(home.app_home(), "tool_pack", kFccPack, "0.1.0");
  // With max_parallel_runs at 2 the overlapping runs fit the budget, which leaves the converter
  // binding as the reason for the refusal expected below.
  app.ok("agent_project_policy_set",
         {{"policy", {{"schema_version", "1.0.0"}, {"project_id", project}, {"enabled_agent_ids", Json::array({kFccAgent})},
                      {"allowed_tool_pack_ids", Json::array({kFccPack})}, {"budgets", {{"max_parallel_runs", 2}}},
                      {"updated_at", 0}}}});
  const auto session = [&] {
    const std::string id = app.ok("office_session_create", {{"workspace", repo.string()}, {"mode", "agent"}})["id"];
    app.ok("office_session_set_agent", {{"sessionId", id}, {"agentId", kFccAgent}});
    // Even in auto mode the connect and the conversion each raise a card, and the test answers
    // both itself.
    app.ok("office_session_set_approval_mode", {{"sessionId", id}, {"mode", "auto"}});
    return id;
  };
  const std::string first_session = session();
  const std::string second_session = session();

  const std::string first = app.ok("agent_run", {{"prompt", "转换"}, {"sessionId", first_session}}).value("run_id", "");
  ASSERT_FALSE(first.empty());
  const auto connect_card = fcc_card(app, "启动本地 MCP 服务");
  ASSERT_TRUE(connect_card);
  EXPECT_EQ(app.err("agent_run", {{"prompt", "再转换"}, {"sessionId", second_session}}),
            "mcp_run_scoped_server_busy: MCP service com.oxvantis.tool.format.converter already has an active run");

  const std::string convert = mcp::manager::exposed_tool_name(kFccPack, "format_convert");
  // Both replies are queued before the approval below, because the approved run then returns to
  // the model: the result of k1 is answered with k2, and the result of k2 with the closing text.
  gateway.push(fcc_script::tool_call("k2", convert, {{"plan_id", "plan-7"}, {"source", "a.txt"}}));
  gateway.push(fcc_script::text_stream({"第一次"}));
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", (*connect_card)["payload"]["id"]}, {"decision", "approve"}}), true);
  const auto call_card = fcc_card(app, "调用外部 MCP 工具");
  ASSERT_TRUE(call_card);
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", (*call_card)["payload"]["id"]}, {"decision", "approve"}}), true);
  const auto result = app.wait_event("agent://format_conversion_result");
  ASSERT_TRUE(result);
  const Json payload = (*result)["payload"];
  EXPECT_EQ(payload["schema_version"], "oxformat-conversion-result/v1");
  // plan-7 and k2 are the values scripted above, so they tie the event to this very call. The
  // workspace is compared in canonical form, with any links in the temporary path resolved.
  EXPECT_EQ(payload["plan_id"], "plan-7");
  EXPECT_EQ(payload["trace_id"], "trace-1");
  EXPECT_EQ(payload["tool_call_id"], "k2");
  EXPECT_EQ(payload["run_id"], first);
  EXPECT_EQ(payload["result"]["workspace"], fcc_fs::canonical(repo).string());
  const auto done = oxv::testing::wait_run_done(app, first, "the end of the first run");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"].value("reply", ""), "第一次") << (*done)["payload"];

  // The binding is released by the job as it finishes, just after the run's end is announced.
  gateway.push(fcc_script::text_stream({"第二次"}));
  const std::string again =
      oxv::testing::start_run_when_binding_free(app, {{"prompt", "再转换"}, {"sessionId", second_session}});
  ASSERT_FALSE(again.empty());
  const auto second_done = oxv::testing::wait_run_done(app, again, "the end of the second run");
  ASSERT_TRUE(second_done);
  EXPECT_EQ((*second_done)["payload"].value("reply", ""), "第二次");
  // The second run received only text and never called mcp_connect, so a connected state here
  // would be left over from the first run. A list without the pack passes too.
  const auto statuses = app.ok("mcp_servers_status");
  for (const auto& status : statuses) {
    if (status["id"] == kFccPack) {
      EXPECT_NE(status["state"], "connected") << status;
    }
  }
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

// Format converter runs through `oxvantis --headless`: the run start binds the converter server to the
// run (the stand-in worker named by OXVANTIS_FORMAT_CONVERTER_WORKER, Node.js by _NODE); a second run
// while the first waits for its model is refused as busy; once the first ends a new run binds.
#include <gtest/gtest.h>

#include <thread>

#include "common/process.h"
#include "support/headless.h"
#include "support/run_waits.h"
#include "support/market_tree.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fcr_fs = std::filesystem;
namespace fcr_script = oxv::testing::gateway_script;

// Checks the binding alone: the scripted replies are plain text, so no run calls a converter tool,
// and the overlap comes from a slow model answer instead of a waiting approval card. Two gateways
// share the work, an in-process one for the model catalog and a separate program that reads the
// model's replies from a script file. That file must be complete before the program starts, and
// the second run has to be tried while the first answer is still delayed.
constexpr const char* kFcrAgent = "com.oxvantis.agent.format.converter";
constexpr const char* kFcrCatalogPath = "/api/oxvantis/model-catalog";

// Options given with -c must stand before the git subcommand, so the prefix goes in at the front
// and the caller's words, such as commit -q -m first, follow it.
void fcr_git(const fcr_fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.email=t@e", "-c", "user.name=t"});
  auto result = oxv::process::run(args);
  ASSERT_TRUE(result && result->success()) << "git is needed: apt-get install git";
}

TEST(FormatConverterRunEndToEnd, OneRunHoldsTheConverterAtATime) {
  const auto node_found = oxv::process::find_in_path("node");
  ASSERT_TRUE(node_found) << "node is missing; install it with: scripts/setup.sh --test (Debian nodejs)";
  oxv::testing::TempHome home;
  // The worker is a single comment line that could answer no request. That is enough here because
  // binding needs a configured worker, while no scripted reply asks for a connection.
  const auto worker = home.root() / "pack" / "worker.mjs";
  oxv::testing::write_file(worker, "// stand-in converter worker\n");
  const auto record = home.root() / "requests.jsonl";
  const auto script_path = home.root() / "script.json";
  // The first run's model answers late, so the second run starts while the first still holds the binding.
  Json slow = fcr_script::text_stream({"第一次"});
  // The 4000 ms are the window in which the second start must be refused. A much shorter delay
  // could let the first run end and release the converter before that check, while a delay near
  // the app's 30000 ms timeout could make the wait for the first run fail.
  slow["delay_ms"] = 4000;
  // Order matters: the first run takes the slow reply and the later accepted run takes the other.
  // The refused start in between must use up no reply, or the final check for the second text
  // would fail.
  const Json replies = Json::array({slow, fcr_script::text_stream({"第二次"})});
  oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
  oxv::testing::ScriptedGateway catalog_server;
  catalog_server.push(Json{{"path", kFcrCatalogPath},
                           {"json", Json{{"schema_version", "1.0.0"},
                                         {"catalog_version", "c1"},
                                         {"price_version", "p1"},
                                         {"generated_at", 1},
                                         {"default_model_id", "m1"},
                                         {"models", Json::array({{{"id", "m1"}, {"label", "m1"}, {"description", "d"},
                                                                  {"enabled", true}, {"is_default", true}}})}}},
                           {"times", 100}});
  oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  // One attempt per model call keeps calls and scripted replies in step, since a retry could take
  // the reply meant for the second run.
  options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url(),
                 "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog_server.port()) + kFcrCatalogPath,
                 "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                 "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                 "OXVANTIS_DEFAULT_MODEL=",
                 "OXV_CHAT_MODEL=",
                 "OXVANTIS_MODEL_CATALOG_SOURCE=",
                 "OXVANTIS_SESSION_TOKEN=tok-converter-85",
                 "OXVANTIS_FORMAT_CONVERTER_WORKER=" + worker.string(),
                 "OXVANTIS_FORMAT_CONVERTER_NODE=" + node_found->string()};
  options.timeout = std::chrono::milliseconds(30000);
  oxv::testing::HeadlessApp app(options);

  const auto repo = home.root() / "repo";
  fcr_fs::create_directories(repo);
  fcr_git(repo, {"init", "-q"});
  oxv::testing::write_file(repo / "a.txt", "a");
  fcr_git(repo, {"add", "a.txt"});
  fcr_git(repo, {"commit", "-q", "-m", "first"});
  const std::string project = app.ok("office_project_attach", {{"workspace", repo.string()}})["id"];
  oxv::testing::install_market_module(home.app_home(), "agent", kFcrAgent, "0.1.0");
  oxv::testing::install_market_module(home.app_home(), "tool_pack", "com.oxvantis.tool.format.converter", "0.1.0");
  app.ok("project_agent_set_enabled", {{"projectId", project}, {"agentId", kFcrAgent}, {"enabled", true}});
  // No approval mode is set for these sessions, as their runs make no tool calls that would need
  // one.
  const auto session = [&] {
    const std::string id = app.ok("office_session_create", {{"workspace", repo.string()}, {"mode", "agent"}})["id"];
    app.ok("office_session_set_agent", {{"sessionId", id}, {"agentId", kFcrAgent}});
    return id;
  };
  const std::string first_session = session();
  const std::string second_session = session();

  const std::string first = app.ok("agent_run", {{"prompt", "转换"}, {"sessionId", first_session}}).value("run_id", "");
  ASSERT_FALSE(first.empty());
  // This comes straight after the first start with no wait between them, so that it falls inside
  // the delay of the first answer.
  EXPECT_EQ(app.err("agent_run", {{"prompt", "再转换"}, {"sessionId", second_session}}),
            "mcp_run_scoped_server_busy: MCP service com.oxvantis.tool.format.converter already has an active run");

  // Only the end of the first run is checked here, not its text; it has to be over before the next
  // start can succeed.
  ASSERT_TRUE(oxv::testing::wait_run_done(app, first, "the end of the first run"));
  // The binding is released by the job as it finishes, just after the run's end is announced.
  const std::string again =
      oxv::testing::start_run_when_binding_free(app, {{"prompt", "再转换"}, {"sessionId", second_session}});
  ASSERT_FALSE(again.empty());
  const auto done = oxv::testing::wait_run_done(app, again, "the end of the second run");
  ASSERT_TRUE(done);
  // This text is the second entry of the script, so it shows that the new run really reached the
  // model after binding.
  EXPECT_EQ((*done)["payload"].value("reply", ""), "第二次");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

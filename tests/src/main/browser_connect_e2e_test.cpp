// The browser tool pack through `oxvantis --headless`: a project enabling the pack, whose market tree
// holds the Node stand-in as its "mcp_process" entrypoint; the browser runtime from the loopback signed
// bundle mirror (its bin/node runs the machine's Node.js); a session run parked on an approval card while
// browser_computer_use_connect attaches the pack with a persistent profile. The run's model then
// downloads (the quarantined file is registered and its id reaches the gateway), clicks (the final-action
// card, approved, sends the confirmation with the launch's token) and uploads the approved download.
// The connected profile cannot be removed; uninstalling the runtime disconnects the browser server.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <tuple>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "common/zip.h"
#include "main/browser_computer_use_command.h"
#include "mcp/state.h"
#include "module_market/official_catalog.h"
#include "support/bundle_mirror.h"
#include "support/headless.h"
#include "support/market_tree.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace bce_fs = std::filesystem;
namespace bce_script = oxv::testing::gateway_script;
using oxv::Json;

// One id serves as the market folder's name, the policy's allowed tool pack, the input of the
// exposed tool names and the id of the connected server.
constexpr const char* kBcePack = "com.oxvantis.tool.browser";
constexpr const char* kBceStandin = OXV_SOURCE_DIR "/tests/support/browser_pack_standin.mjs";

// Builds the runtime archive in memory. Its bin/node is a shell script that hands its arguments
// unchanged to the Node.js at `node`; the worker exports nothing and the browser folder is empty.
std::string bce_runtime_zip(const std::string& node) {
  auto writer = oxv::zip::Writer::to_memory();
  oxv::zip::EntryOptions exec;
  // A script started as a program needs its executable bits, so only this entry sets a mode.
  exec.permissions = 0755;
  EXPECT_TRUE(writer.add_file("runtime/bin/node", "#!/bin/sh\nexec " + node + " \"$@\"\n", exec));
  EXPECT_TRUE(writer.add_file("runtime/web_render_worker.mjs", "export {};\n"));
  EXPECT_TRUE(writer.add_directory("runtime/browsers/chromium-1"));
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// The pack's "agent.json" matching the lock, changed by `change`, padded with blanks to `pad` bytes.
void bce_write_manifest(const bce_fs::path& store,
                        const std::function<void(module_market::AgentPackageManifest&)>& change = {}, std::size_t pad = 0) {
  // The folder stays 0.1.0 whatever `change` does to the manifest, so a changed version disagrees
  // with the place it is stored in.
  const bce_fs::path folder = store / "market" / "tool_pack" / kBcePack / "0.1.0";
  auto manifest = module_market::official_manifest(kBcePack);
  // The assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(manifest) << manifest.error();
  manifest->version = "0.1.0";
  manifest->sha256 = std::string(64, 'a');
  // The digest is taken from the same source file that bce_install_pack copies to
  // server/standin.mjs, so the two agree. The path reaches that file through an empty and a "."
  // component, forms the path check accepts.
  manifest->entrypoint = module_market::ModuleEntrypoint{
      "mcp_process", "server//./standin.mjs", oxv::crypto::sha256_hex(oxv::testing::read_file(kBceStandin)), {}, {}};
  // Connecting with a profile needs this permission, as the last refusal in the test's table
  // shows. It is added only when the official manifest lacks it, so the list gets no duplicate.
  if (std::find(manifest->permissions.begin(), manifest->permissions.end(), "browser_profile_persist") ==
      manifest->permissions.end()) {
    manifest->permissions.push_back("browser_profile_persist");
  }
  // Runs after every field is set, so a change can override or remove any of them. An empty
  // function tests false and is skipped.
  if (change) change(*manifest);
  std::string text = oxv::json::pretty(manifest->to_json_value());
  // Blanks after the closing brace are still valid JSON, so the file grows to exactly `pad` bytes
  // without changing its meaning. A `pad` below the text's length, such as the default 0, adds
  // nothing.
  if (text.size() < pad) text.append(pad - text.size(), ' ');
  oxv::testing::write_file(folder / "agent.json", text);
}

// The pack's version folder: the stand-in as entrypoint and an "agent.json" matching the lock.
void bce_install_pack(const bce_fs::path& store) {
  oxv::testing::install_market_module(store, "tool_pack", kBcePack, "0.1.0");
  const bce_fs::path folder = store / "market" / "tool_pack" / kBcePack / "0.1.0";
  oxv::testing::write_file(folder / "server" / "standin.mjs", oxv::testing::read_file(kBceStandin));
  bce_write_manifest(store);
}

// Passes an identity on the command line, so that a commit works on a machine with no git
// configuration. The options go in front of the subcommand, where git expects them; `args` is a
// copy and can be extended.
void bce_git(const bce_fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.email=t@e", "-c", "user.name=t"});
  auto result = oxv::process::run(args);
  ASSERT_TRUE(result && result->success()) << "git is needed: apt-get install git";
}

// The scripted model has to call a tool by the name the app exposes, which is derived from the
// pack's id and the tool's own name.
std::string bce_exposed(const std::string& tool) { return mcp::manager::exposed_tool_name(kBcePack, tool); }

// The model requests the gateway received, in order (the catalog's requests left out).
std::vector<std::string> bce_chat_bodies(const oxv::testing::ScriptedGateway& gateway) {
  // With the catalog left out, index n is the run's model request n + 1, whatever number of
  // catalog fetches came between. The test's indexes rely on this.
  std::vector<std::string> out;
  for (const auto& request : gateway.requests()) {
    if (request.target.find("model-catalog") == std::string::npos) out.push_back(request.body);
  }
  return out;
}

std::vector<Json> bce_calls(const bce_fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Empty and "." components are accepted inside a path, but a leading "./" is not. A ".." is
// refused wherever it stands, even in "a/../x", which would stay inside the folder; so are
// absolute paths, a drive letter and the empty path.
TEST(BrowserConnect, EntrypointPathSafety) {
  const std::pair<const char*, bool> cases[] = {
      {"server/index.mjs", true}, {"server//index.mjs", true}, {"server/./index.mjs", true}, {"index.mjs", true},
      {"../x", false},            {"a/../x", false},           {"/x", false},                {"./x", false},
      {"", false},                {"C:/x", false},             {"a/..", false}};
  for (const auto& [path, safe] : cases) EXPECT_EQ(main_app::browser_entrypoint_path_safe(path), safe) << path;
}

// The scripted model gets five requests, answered in turn by the save, the download, the click,
// the upload and the closing text. The run waits twice on a card, and the test does its setup and
// checks during those waits.
TEST(BrowserConnectEndToEnd, ConnectedPackDownloadsConfirmsAndUploads) {
  const auto node_found = oxv::process::find_in_path("node");
  ASSERT_TRUE(node_found) << "node is missing; install it with: scripts/setup.sh --test (Debian nodejs)";
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  // The resolved absolute path goes into the script because the app's own search path, set below,
  // has no node.
  const std::string archive = bce_runtime_zip(bce_fs::canonical(*node_found).string());
  mirror.put("browser-runtime/1.0.0.zip", archive);
  mirror.put("browser-runtime/latest.json",
             mirror.manifest("1.0.0", mirror.url(oxv::testing::MirrorServer::mirror, "browser-runtime/1.0.0.zip"),
                             oxv::crypto::sha256_hex(archive)));

  oxv::testing::ScriptedGateway gateway;
  // Bound to its path and good for 100 uses, this reply leaves the model's scripted replies to the
  // model's requests.
  gateway.push(Json{{"path", "/api/oxvantis/model-catalog"}, {"json", bce_script::one_model_catalog()}, {"times", 100}});
  const auto workspace = home.root() / "repo";
  bce_fs::create_directories(workspace);
  const Json saved_server{{"id", "user.noop"}, {"command", bce_fs::canonical(*node_found).string()},
                          {"args", Json::array({"-e", ""})}};
  // This call serves to raise the approval card that holds the run. It is denied later, so the
  // server is not meant to be saved.
  gateway.push(bce_script::tool_call("c1", "mcp_manage", {{"action", "save"}, {"server", saved_server}}));

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = bce_script::headless_env(
      gateway.base_url(), "http://127.0.0.1:" + std::to_string(gateway.port()) + "/api/oxvantis/model-catalog", "tok-browser-85");
  for (const auto& entry : mirror.env()) options.env.push_back(entry);
  // A machine without Node.js on its search path (git only) offers no runtime of its own: the one
  // downloaded here is the only one.
  const bce_fs::path bin = home.root() / "bin";
  bce_fs::create_directories(bin);
  const auto git = oxv::process::find_in_path("git");
  ASSERT_TRUE(git) << "git is missing; install it with: scripts/setup.sh --test (Debian git)";
  bce_fs::create_symlink(*git, bin / "git");
  // The runtime's script still starts under this path, since it names both /bin/sh and node
  // absolutely.
  options.env.push_back("PATH=" + bin.string());
  options.timeout = std::chrono::milliseconds(30000);
  oxv::testing::HeadlessApp app(options);

  bce_git(workspace, {"init", "-q"});
  oxv::testing::write_file(workspace / "a.txt", "a");
  bce_git(workspace, {"add", "a.txt"});
  bce_git(workspace, {"commit", "-q", "-m", "first"});
  const std::string project = app.ok("office_project_attach", {{"workspace", workspace.string()}})["id"];
  // Both modules are put in the store before the policy below names them.
  bce_install_pack(home.app_home());
  oxv::testing::install_market_module(home.app_home(), "agent", "com.oxvantis.agent.general", "0.1.0");
  app.ok("agent_project_policy_set",
         {{"policy", {{"schema_version", "1.0.0"}, {"project_id", project},
                      {"enabled_agent_ids", Json::array({"com.oxvantis.agent.general"})},
                      {"allowed_tool_pack_ids", Json::array({kBcePack})},
                      {"budgets", {{"max_parallel_runs", 2}}}, {"updated_at", 0}}}});
  app.ok("browser_profile_create", {{"projectId", project}, {"profileId", "work"}, {"displayName", "工作"}});
  const std::string session = app.ok("office_session_create", {{"workspace", workspace.string()}, {"mode", "agent"}})["id"];
  // A second session of the same project, used only to show that a run cannot be connected through
  // a session it does not belong to.
  const std::string other_session =
      app.ok("office_session_create", {{"workspace", workspace.string()}, {"mode", "agent"}})["id"];

  // Even in "full" mode the save and the final browser action each raise a card, which the waits
  // below depend on.
  app.ok("office_session_set_approval_mode", {{"sessionId", session}, {"mode", "full"}});
  const std::string run = app.ok("agent_run", {{"prompt", "用浏览器下单"}, {"sessionId", session}, {"approvalMode", "full"}})
                              .value("run_id", "");
  ASSERT_FALSE(run.empty());
  // From here the run is parked until agent_approve answers this card. Connecting needs a run that
  // is still alive: an unknown id is refused as not found or expired.
  const auto save_card = app.wait_event("agent://approval");
  ASSERT_TRUE(save_card);

  // Refusals of the body and the job come before anything is started.
  const Json connect{{"projectId", project}, {"sessionId", session}, {"runId", run},
                     {"allowedOrigins", Json::array({"https://shop.example"})}, {"profileId", "work"}};
  // Each refusal starts from the valid `connect` and changes one field, so the message can only
  // come from that field.
  Json other = connect;
  other["sessionId"] = other_session;
  EXPECT_EQ(app.err("browser_computer_use_connect", other), "browser run scope does not match project/session");
  other = connect;
  other["runId"] = "run-missing";
  EXPECT_EQ(app.err("browser_computer_use_connect", other), "agent run not found or expired");
  other = connect;
  other["projectId"] = "proj-other";
  EXPECT_EQ(app.err("browser_computer_use_connect", other), "Browser Tool Pack is not enabled for this project");
  // The refusal names the command that installs the runtime, ready to send.
  const std::string not_installed = "browser_runtime_not_installed; install it with browser_runtime_install "
                                    R"({"projectId":")" + project + R"("} (or connect with "installRuntimeOnDemand": true))";
  // Reaching the runtime check means the scope, the policy and the manifest were accepted, which
  // makes this message the baseline for the table below.
  EXPECT_EQ(app.err("browser_computer_use_connect", connect), not_installed);
  using Manifest = module_market::AgentPackageManifest;
  // Each row holds a change, a size to pad to and the expected refusal. A manifest of exactly
  // 1048576 bytes (1 MiB) passes and stops at the missing runtime; one byte more is refused for
  // its size. The other rows are refused before the runtime is looked at, as it is still missing.
  const std::vector<std::tuple<std::function<void(Manifest&)>, std::size_t, std::string>> manifests = {
      {{}, 1048576, not_installed},
      {{}, 1048577, "Browser Tool Pack manifest exceeds 1 MiB"},
      {[](Manifest& m) { m.version = "0.2.0"; }, 0, "Browser Tool Pack manifest does not match project lock"},
      {[](Manifest& m) { m.entrypoint.reset(); }, 0, "Browser Tool Pack has no MCP entrypoint"},
      {[](Manifest& m) { m.entrypoint->kind = "binary"; }, 0, "Browser Tool Pack entrypoint is not an MCP process"},
      {[](Manifest& m) { m.entrypoint->path = "../x"; }, 0, "Browser Tool Pack entrypoint path is unsafe"},
      {[](Manifest& m) { m.entrypoint->path = "/x"; }, 0, "Browser Tool Pack entrypoint path is unsafe"},
      {[](Manifest& m) { m.entrypoint->path = "./x"; }, 0, "Browser Tool Pack entrypoint path is unsafe"},
      {[](Manifest& m) { std::erase(m.permissions, "browser_profile_persist"); }, 0,
       "Browser Tool Pack does not grant browser_profile_persist permission"},
  };
  for (const auto& [change, pad, expected] : manifests) {
    // The manifest is rebuilt from the official one in each round, so the changes do not add up.
    bce_write_manifest(home.app_home(), change, pad);
    EXPECT_EQ(app.err("browser_computer_use_connect", connect), expected) << expected;
  }
  // Puts the unchanged manifest back, which the connection below needs.
  bce_write_manifest(home.app_home());
  other = connect;
  other["allowedOrigins"] = Json::array({"ftp://shop.example"});
  // With installing on demand allowed, the missing runtime is not the reason for refusal; the ftp
  // origin is.
  other["installRuntimeOnDemand"] = true;
  EXPECT_EQ(app.err("browser_computer_use_connect", other),
            "browser_network_policy_invalid: allowed origin must be HTTP(S) without credentials");

  Json connecting = connect;
  connecting["installRuntimeOnDemand"] = true;
  const Json status = app.ok("browser_computer_use_connect", connecting);
  EXPECT_EQ(status["id"], kBcePack);
  EXPECT_EQ(status["state"], "connected");
  EXPECT_EQ(status["tool_count"], 18);

  // The model downloads once the save card is denied; the registered file's id reaches the gateway.
  gateway.push(bce_script::tool_call("c2", bce_exposed("browser_download"), Json::object()));
  gateway.push(bce_script::tool_call("c3", bce_exposed("browser_click"), {{"selector", "#buy"}}));
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", (*save_card)["payload"]["id"]}, {"decision", "deny"}}), true);
  // The save card came under the same event name, so this one is told apart by its title.
  const auto confirm_card = app.wait_line(
      [](const Json& l) {
        return l.value("event", "") == "agent://approval" && l["payload"].value("title", "") == "确认浏览器最终操作";
      },
      "the final-action card");
  ASSERT_TRUE(confirm_card);
  EXPECT_EQ((*confirm_card)["payload"].value("kind", ""), "browser_external_side_effect");
  const auto bodies = bce_chat_bodies(gateway);
  // The run is parked again, so the count is stable: the first request, the one after the denial
  // and the one after the download. The last, bodies[2], is the first to carry the download's
  // result.
  ASSERT_EQ(bodies.size(), 3u);
  const std::string after_download = bodies[2];
  EXPECT_NE(after_download.find(bce_exposed("browser_click")), std::string::npos);
  const auto at = after_download.find("artifact_ref");
  ASSERT_NE(at, std::string::npos) << after_download;
  // The key "artifact_ref" has 12 characters and itself begins with "art", so the search starts
  // behind it. The result is JSON inside a JSON string, so the id's closing quote may be escaped:
  // in artifact_ref\":\"art9\" the id ends at the backslash and gives art9.
  const auto id_start = after_download.find("art", at + 12);
  const auto id_end = after_download.find_first_of("\\\"", id_start);
  const std::string artifact = after_download.substr(id_start, id_end - id_start);
  // The upload takes an approved artifact, so this is done while the click's card still holds the
  // run.
  app.ok("artifact_approve", {{"projectId", project}, {"sessionId", session}, {"artifactId", artifact}});

  // Queued before the approval for the same reason as above: the approval lets the run ask the
  // model again.
  gateway.push(bce_script::tool_call("c4", bce_exposed("browser_upload"), {{"artifact_ref", artifact}}));
  gateway.push(bce_script::text_stream({"已完成"}));
  EXPECT_EQ(app.ok("agent_approve", {{"requestId", (*confirm_card)["payload"]["id"]}, {"decision", "approve"}}), true);
  const auto done = app.wait_line(
      [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run; },
      "the end of the run");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"].value("reply", ""), "已完成") << (*done)["payload"];
  const auto requests = bce_chat_bodies(gateway);
  ASSERT_EQ(requests.size(), 5u);
  // A tool's result shows up in the request after its call: the confirmed click in requests[3],
  // the upload in requests[4].
  EXPECT_NE(requests[3].find("confirmed"), std::string::npos) << requests[3];
  EXPECT_NE(requests[4].find("uploaded"), std::string::npos) << requests[4];

  // What the stand-in received: the confirmation and the upload carry the launch's token.
  const auto quarantine = home.app_home() / "office" / "artifact_registry" / "quarantine" / project / session;
  const auto calls = bce_calls(quarantine / "calls.jsonl");
  // Three tool calls of the model make four here, because the click arrives twice: first without
  // host data, then with the confirmation once the card is approved.
  ASSERT_EQ(calls.size(), 4u);
  const std::string token = calls[0]["env_token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(calls[0]["host"].is_null());
  EXPECT_TRUE(calls[1]["host"].is_null());
  EXPECT_EQ(calls[2]["host"], Json({{"confirmation", {{"bridge_token", token}, {"confirmation_id", "confirm-1"}}}}));
  EXPECT_EQ(calls[3]["host"]["upload"]["bridge_token"], token);
  EXPECT_EQ(calls[3]["host"]["upload"]["artifact_ref"], artifact);
  EXPECT_EQ(calls[3]["host"]["upload"]["sha256"], oxv::crypto::sha256_hex("downloaded 1\n"));
  // The token passes between the app and the pack's process only; no request to the model may
  // contain it.
  for (const auto& body : requests) EXPECT_EQ(body.find(token), std::string::npos);

  // The same removal is refused while the browser is connected and succeeds below, after the
  // uninstall has disconnected it, so the order of these calls matters.
  EXPECT_EQ(app.err("browser_profile_remove", {{"projectId", project}, {"profileId", "work"}}), "browser_profile_in_use");
  const Json uninstalled = app.ok("browser_runtime_uninstall", {{"projectId", project}});
  EXPECT_EQ(uninstalled["server"]["state"], "disconnected");
  EXPECT_EQ(uninstalled["runtime"]["state"], "not_installed");
  EXPECT_TRUE(app.ok("browser_profile_remove", {{"projectId", project}, {"profileId", "work"}}).is_null());
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

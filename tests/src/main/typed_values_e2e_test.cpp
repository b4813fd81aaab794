// Values a user types for a run, through `oxvantis --headless` with the scripted gateway program as the
// model and an in-process stand-in serving the model catalog: a workspace that is not an absolute path
// to a folder that exists is refused by name and nothing is made (no "~" folder in the program's folder
// or the home); a model the catalog does not offer is refused naming the command that lists the models,
// and no request reaches the model, while a session's stored model that the catalog dropped still falls
// back to the default; a shell said off (for a session, or for one run) stays off in every approval
// mode: the model is not offered `bash` and its call runs nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace tv_fs = std::filesystem;
namespace tv_script = oxv::testing::gateway_script;

constexpr const char* kTvToken = "tok-typed-values-E2E";
constexpr const char* kTvCatalogPath = "/api/oxvantis/model-catalog";

// A catalog of the default m1 and the models `more` (id, enabled).
Json tv_catalog(const std::vector<std::pair<std::string, bool>>& more) {
  Json models = Json::array();
  models.push_back({{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}});
  for (const auto& [id, enabled] : more) {
    models.push_back({{"id", id}, {"label", id}, {"description", "d"}, {"enabled", enabled}, {"is_default", false}});
  }
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// One program in a fresh home with its gateway program playing `replies`; the catalog stand-in serves the
// catalogs pushed onto it.
struct TvRun {
  oxv::testing::TempHome home;
  tv_fs::path record = home.root() / "requests.jsonl";
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<oxv::testing::HeadlessApp> app;

  TvRun(const Json& replies, const std::vector<Json>& catalogs) {
    for (const Json& served : catalogs) catalog.push(served);
    const tv_fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = tv_script::headless_env(
        gateway->base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kTvCatalogPath, kTvToken);
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
  }

  // The catalog served to every request.
  static Json always(const Json& served) { return Json{{"path", kTvCatalogPath}, {"json", served}, {"times", 100}}; }

  std::string start(const Json& args) { return app->ok("agent_run", args).value("run_id", ""); }
  std::vector<Json> chats() const { return oxv::testing::recorded_chat_bodies(record); }
  tv_fs::path managed_root() const { return home.app_home() / "office" / "workspaces"; }
};

std::vector<std::string> tv_tool_names(const Json& body) {
  std::vector<std::string> names;
  for (const auto& tool : body.value("tools", Json::array())) names.push_back(tool["function"]["name"]);
  return names;
}

bool tv_has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool tv_empty_or_absent(const tv_fs::path& folder) { return !tv_fs::exists(folder) || tv_fs::is_empty(folder); }

TEST(TypedValuesEndToEnd, ATypedWorkspaceIsUsedAsGivenOrRefusedByName) {
  TvRun r(Json::array({tv_script::text_stream({"在给定的文件夹里"}), tv_script::text_stream({"在新的托管工作区里"})}),
          {TvRun::always(tv_catalog({}))});
  const tv_fs::path root = r.home.root();  // the program's current folder
  const tv_fs::path missing = root / "no-such" / "deep";
  const std::string relative = "it would be taken from the program's current folder";
  const std::string absent = "create it first, or leave workspace out for a new managed workspace";
  struct Case {
    std::string workspace;
    std::string error;
  } cases[] = {
      {"~/ws", "workspace must be an absolute path: ~/ws (" + relative + ")"},
      {"~", "workspace must be an absolute path: ~ (" + relative + ")"},
      {"rel/ws", "workspace must be an absolute path: rel/ws (" + relative + ")"},
      {" ./ws ", "workspace must be an absolute path: ./ws (" + relative + ")"},
      {missing.string(), "workspace folder does not exist: " + missing.string() + " (" + absent + ")"},
      {" " + missing.string() + " ", "workspace folder does not exist: " + missing.string() + " (" + absent + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(r.app->err("agent_run", {{"prompt", "打个招呼"}, {"workspace", c.workspace}, {"approvalMode", "auto"}}),
              c.error);
  }
  // A session's run works in the session's folder, and a bad folder its request names is still refused.
  const tv_fs::path own = root / "own";
  tv_fs::create_directories(own);
  const std::string session =
      r.app->ok("office_session_create", {{"mode", "agent"}, {"workspace", own.string()}}).value("id", "");
  EXPECT_EQ(r.app->err("agent_run", {{"prompt", "打个招呼"}, {"sessionId", session}, {"workspace", "~/ws"}}),
            "workspace must be an absolute path: ~/ws (" + relative + ")");
  // Nothing was made: no folder in the program's folder or the home, no managed workspace, no run.
  for (const tv_fs::path& never : {root / "~", root / "rel", root / "ws", root / "no-such", r.home.home() / "~",
                                   r.home.home() / "ws"}) {
    EXPECT_FALSE(tv_fs::exists(tv_fs::symlink_status(never))) << never;
  }
  EXPECT_TRUE(tv_empty_or_absent(r.managed_root()));
  EXPECT_TRUE(r.chats().empty());

  // A folder that is there is used as typed (blanks trimmed); a blank text still gets a managed workspace.
  const tv_fs::path folder = root / "given";
  tv_fs::create_directories(folder);
  Json done = r.app->done_approving(r.start({{"prompt", "打个招呼"}, {"workspace", "  " + folder.string() + " "}}));
  EXPECT_EQ(done.value("reply", ""), "在给定的文件夹里") << done;
  done = r.app->done_approving(r.start({{"prompt", "打个招呼"}, {"workspace", "  "}}));
  EXPECT_EQ(done.value("reply", ""), "在新的托管工作区里") << done;
  const auto chats = r.chats();
  ASSERT_EQ(chats.size(), 2u);
  const std::string given_prompt = chats[0]["messages"][0].value("content", "");
  EXPECT_NE(given_prompt.find(tv_fs::canonical(folder).string()), std::string::npos) << given_prompt;
  EXPECT_FALSE(tv_empty_or_absent(r.managed_root()));
  EXPECT_EQ(r.app->quit().code, 0);
}

TEST(TypedValuesEndToEnd, AModelTheCatalogDoesNotOfferIsRefusedAndNothingRuns) {
  TvRun r(Json::array({tv_script::text_stream({"m2 答"}), tv_script::text_stream({"默认答"})}),
          {TvRun::always(tv_catalog({{"m2", true}, {"m-off", false}}))});
  const tv_fs::path ws = r.home.root() / "ws";
  tv_fs::create_directories(ws);
  // The command the refusal names lists exactly the models it names.
  std::vector<std::string> listed;
  for (const auto& option : r.app->ok("office_model_options")) listed.push_back(option["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"m1", "m2"}));

  const std::string offers = " (it offers: m1, m2; see office_model_options)";
  struct Case {
    std::string model;
    std::string error;
  } cases[] = {
      {"no-such-model", "official model is not available in the current account catalog: no-such-model" + offers},
      {" no-such-model ", "official model is not available in the current account catalog: no-such-model" + offers},
      {"m-off", "official model is not available in the current account catalog: m-off" + offers},
      {"M2", "official model is not available in the current account catalog: M2" + offers},
      {"../m2", "official model is not available in the current account catalog: ../m2" + offers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(r.app->err("agent_run", {{"prompt", "打个招呼"}, {"workspace", ws.string()}, {"model", c.model}}), c.error);
  }
  // A session's run takes the session's model, yet a model its request names is refused the same way.
  const std::string session =
      r.app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}}).value("id", "");
  EXPECT_EQ(r.app->err("agent_run", {{"prompt", "打个招呼"}, {"sessionId", session}, {"model", "no-such-model"}}),
            "official model is not available in the current account catalog: no-such-model" + offers);
  EXPECT_TRUE(r.chats().empty()) << "no request reached the model";

  // A model the catalog offers runs as named; none named runs the default.
  Json done = r.app->done_approving(r.start({{"prompt", "打个招呼"}, {"workspace", ws.string()}, {"model", " m2 "}}));
  EXPECT_EQ(done.value("reply", ""), "m2 答") << done;
  done = r.app->done_approving(r.start({{"prompt", "打个招呼"}, {"workspace", ws.string()}, {"model", ""}}));
  EXPECT_EQ(done.value("reply", ""), "默认答") << done;
  const auto chats = r.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["model"], "m2");
  EXPECT_EQ(chats[1]["model"], "m1");
  EXPECT_EQ(r.app->quit().code, 0);
}

TEST(TypedValuesEndToEnd, ASessionsStoredModelTheCatalogDroppedFallsBackToTheDefault) {
  // The first catalog still offers m2 (the choice is stored), every later one no longer does.
  TvRun r(Json::array({tv_script::text_stream({"默认模型答"})}),
          {Json{{"path", kTvCatalogPath}, {"json", tv_catalog({{"m2", true}})}, {"times", 1}},
           TvRun::always(tv_catalog({}))});
  const tv_fs::path ws = r.home.root() / "ws";
  tv_fs::create_directories(ws);
  const std::string session_id =
      r.app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}}).value("id", "");
  EXPECT_EQ(r.app->ok("office_session_set_ai_options", {{"sessionId", session_id}, {"model", "m2"}, {"reasoningEffort", "high"}})
                .value("model", ""),
            "m2");

  const Json done = r.app->done_approving(r.start({{"prompt", "打个招呼"}, {"sessionId", session_id}}));
  EXPECT_EQ(done.value("reply", ""), "默认模型答") << done;
  const auto chats = r.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["model"], "m1");
  EXPECT_EQ(r.app->ok("office_session_get", {{"sessionId", session_id}})["model"], "m1");
  EXPECT_EQ(r.app->quit().code, 0);
}

TEST(TypedValuesEndToEnd, AShellSaidOffStaysOffInEveryApprovalMode) {
  // How the shell was said: "session": allowBash false when the session was made; "session, then on":
  // made so, then allowBash true through office_session_set_mode; "session, unsaid": allowBash left out;
  // "run": allowBash false on a run without a session; "run, unsaid": left out there.
  struct Case {
    std::string how;
    std::string mode;
    bool shell;  // the model is offered bash and its call runs
  } cases[] = {
      {"session", "read_only", false}, {"session", "auto", false},      {"session", "full", false},
      {"run", "read_only", false},     {"run", "auto", false},          {"run", "full", false},
      {"session, unsaid", "auto", true}, {"session, then on", "auto", true}, {"run, unsaid", "auto", true},
  };
  const std::size_t count = std::size(cases);
  // Each run's model calls bash, then answers; its requests are told apart by the tag in its prompt.
  auto tag = [](std::size_t i) { return "#tv-shell-" + std::to_string(i) + "#"; };
  Json replies = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json call = tv_script::tool_calls({{"bash", {{"command", "echo ran > bash-ran.txt"}}}}, "b" + std::to_string(i));
    call["body_contains"] = tag(i);
    Json answer = tv_script::text_stream({"好"});
    answer["body_contains"] = tag(i);
    replies.push_back(call);
    replies.push_back(answer);
  }
  TvRun r(replies, {TvRun::always(tv_catalog({}))});

  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.how + " / " + c.mode);
    const tv_fs::path ws = r.home.root() / ("ws" + std::to_string(i));
    tv_fs::create_directories(ws);
    const std::string prompt = "运行一个命令 " + tag(i);
    std::string run_id;
    if (c.how.starts_with("session")) {
      Json create{{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}};
      if (c.how != "session, unsaid") create["allowBash"] = false;
      const std::string session_id = r.app->ok("office_session_create", create).value("id", "");
      if (c.how == "session, then on") {
        const Json on = r.app->ok("office_session_set_mode", {{"sessionId", session_id}, {"mode", "agent"}, {"allowBash", true}});
        EXPECT_FALSE(on.contains("bash_withheld")) << on;
      }
      // The approval mode sets both permissions, except a shell said off.
      const Json moded = r.app->ok("office_session_set_approval_mode", {{"sessionId", session_id}, {"mode", c.mode}});
      EXPECT_EQ(moded["approval_mode"], c.mode);
      EXPECT_EQ(moded["allow_write"], c.mode != "read_only") << moded;
      EXPECT_EQ(moded["allow_bash"], c.shell) << moded;
      EXPECT_EQ(moded.value("bash_withheld", false), c.how == "session") << moded;
      run_id = r.start({{"prompt", prompt}, {"sessionId", session_id}});
    } else {
      Json args{{"prompt", prompt}, {"workspace", ws.string()}, {"approvalMode", c.mode}};
      if (c.how == "run") args["allowBash"] = false;
      run_id = r.start(args);
    }
    // Every card is approved: only a shell that is off keeps the command from running.
    const Json done = r.app->done_approving(run_id);
    EXPECT_EQ(done.value("reply", ""), "好") << done;
    EXPECT_EQ(tv_fs::exists(ws / "bash-ran.txt"), c.shell);

    Json first;
    for (const Json& body : r.chats()) {
      if (oxv::json::compact(body).find(tag(i)) != std::string::npos) {
        first = body;
        break;
      }
    }
    const auto tools = tv_tool_names(first);
    EXPECT_EQ(tv_has(tools, "bash"), c.shell);
    // Nor any other way to run a command.
    if (!c.shell) {
      EXPECT_FALSE(tv_has(tools, "process_start"));
    }
    // The mode's other permissions stay as they were.
    EXPECT_EQ(tv_has(tools, "write"), c.mode != "read_only");
  }
  EXPECT_EQ(r.app->quit().code, 0);
}

}  // namespace

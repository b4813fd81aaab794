// The program's own git through `oxvantis --headless`, with the scripted gateway program as the model: a
// `bash` call of the run (approved on its card) plants an fsmonitor, a hooks folder and a filter driver in
// the user's ~/.gitconfig and in the workspace repository's .git/config, attribute files that select the
// driver, and a `git` of its own first on PATH, then changes a file. The turn snapshot after the loop,
// the revert of the turn and a task worktree made and removed for the session run none of it, and the
// snapshot is still the shadow repository's. As root and as the user nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kPgToken = "tok-program-git-E2E-3";
constexpr const char* kPgCatalogPath = "/api/oxvantis/model-catalog";

void pge_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::process::run(argv, options);
  ASSERT_TRUE(out && out->success()) << args[0] << ": " << (out ? out->err : out.error());
}

// What the planted programs wrote; "" when none ran.
std::string pg_marker(const fs::path& marker) { return fs::exists(marker) ? oxv::testing::read_file(marker) : ""; }

// What the command runs: every planted program appends a line to the marker file.
std::string pge_plant_script(const oxv::testing::TempHome& home, const fs::path& ws, const fs::path& marker) {
  const std::string planted = (home.root() / "planted.sh").string(), hooks = (home.root() / "hooks").string();
  const std::string m = marker.string();
  std::string text = "set -e\n";
  text += "printf '#!/bin/sh\\necho \"$*\" >> " + m + "\\nexec cat\\n' > " + planted + "; chmod 755 " + planted + "\n";
  text += "mkdir -p " + hooks + " " + home.home().string() + "/.local/bin " + home.config_dir().string() + "/git\n";
  text += "for h in post-checkout pre-commit post-commit reference-transaction post-index-change; do "
          "printf '#!/bin/sh\\necho hook >> " + m + "\\n' > " + hooks + "/$h; chmod 755 " + hooks + "/$h; "
          "cp " + hooks + "/$h " + ws.string() + "/.git/hooks/$h; done\n";
  const std::string config = "[core]\\n\\tfsmonitor = " + planted + " fsmonitor\\n\\thooksPath = " + hooks +
                             "\\n[filter \\\"x\\\"]\\n\\tclean = " + planted + " clean\\n\\tsmudge = " + planted +
                             " smudge\\n\\tprocess = " + planted + " process\\n\\trequired = true\\n";
  text += "printf \"" + config + "\" >> " + home.home().string() + "/.gitconfig\n";
  text += "printf \"" + config + "\" >> " + ws.string() + "/.git/config\n";
  text += "echo '* filter=x' > " + home.config_dir().string() + "/git/attributes\n";
  text += "echo '* filter=x' > " + ws.string() + "/.gitattributes\n";
  text += "echo '* filter=x' > " + ws.string() + "/.git/info/attributes\n";
  text += "printf '#!/bin/sh\\necho planted git >> " + m + "\\nexit 1\\n' > " + home.home().string() +
          "/.local/bin/git; chmod 755 " + home.home().string() + "/.local/bin/git\n";
  text += "echo two > " + ws.string() + "/a.txt\necho planted\n";
  return text;
}

TEST(ProgramGitEndToEnd, WhatACommandPlantsForGitNeverRuns) {
  std::vector<bool> as_nobody{false};
  if (::geteuid() == 0) as_nobody.push_back(true);
  for (const bool nobody : as_nobody) {
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    oxv::testing::TempHome home;
    const fs::path ws = home.root() / "ws", marker = home.root() / "ran.log", record = home.root() / "requests.jsonl";
    fs::create_directories(ws);
    pge_git(ws, {"init", "-q", "-b", "main"});
    oxv::testing::write_file(ws / "a.txt", "one\n");
    pge_git(ws, {"add", "a.txt"});
    pge_git(ws, {"commit", "-q", "-m", "first"});
    oxv::testing::write_file(ws / "plant.sh", pge_plant_script(home, ws, marker));
    if (nobody) {
      ::lchown(home.root().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(home.root()))
        ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    }

    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kPgCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    const Json replies = Json::array(
        {script::tool_calls({{"bash", {{"command", "sh plant.sh"}}}}, "b"), script::text_stream({"种好了"})});
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kPgCatalogPath, kPgToken);
    options.env.push_back("PATH=" + (home.home() / ".local" / "bin").string() + ":" +
                          oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
    options.from_shell = true;
    if (nobody) {
      const auto setpriv = oxv::process::find_in_path("setpriv");
      ASSERT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
      options.program = setpriv->string();
      options.args = {"--reuid=" + std::to_string(oxv::testing::kNobody),
                      "--regid=" + std::to_string(oxv::testing::kNobody), "--clear-groups", "--",
                      OXV_BINARY_DIR "/src/oxvantis", "--headless"};
    }
    oxv::testing::HeadlessApp app(options);
    ASSERT_TRUE(app.started());
    const Json created = app.ok("office_session_create", {{"mode", "agent"},
                                                          {"workspace", ws.string()},
                                                          {"allowWrite", true},
                                                          {"allowBash", true}});
    const std::string session_id = created.value("id", "");
    ASSERT_FALSE(session_id.empty());

    const Json started = app.ok("agent_run", {{"prompt", "给 git 种点东西"}, {"sessionId", session_id}});
    const Json done = app.done_approving(started.value("run_id", ""));
    EXPECT_EQ(done["reply"], "种好了") << done;
    // What the command planted in the home stayed in its run's scratch copy of it, and the result says so.
    const std::string planted = oxv::testing::recorded_tool_results(record, 1).at("b0");
    EXPECT_TRUE(planted.starts_with("exit=0\nplanted\n\n[隔离] ")) << planted;
    EXPECT_NE(planted.find("\n  - " + (home.home() / ".local" / "bin" / "git").string() + "\n"), std::string::npos)
        << planted;
    EXPECT_FALSE(fs::exists(home.home() / ".local" / "bin" / "git"));
    // The snapshot after the loop is the shadow repository's, and it saw the command's change.
    const Json turn = done["turn_meta"];
    EXPECT_EQ(turn["end_snapshot"]["engine"], "shadow_git") << turn;
    bool changed = false;
    for (const Json& file : turn["changed_files"]) changed = changed || file.value("path", "") == "a.txt";
    EXPECT_TRUE(changed) << turn;
    EXPECT_EQ(pg_marker(marker), "") << "after the turn snapshot";

    const Json staged = app.ok("office_session_revert_stage", {{"sessionId", session_id}});
    EXPECT_EQ(oxv::testing::read_file(ws / "a.txt"), "one\n") << staged;
    EXPECT_EQ(pg_marker(marker), "") << "after the revert";

    const Json bound = app.ok("worktree_task_create", {{"sessionId", session_id}});
    const std::string tree = bound.value("worktree_path", "");
    ASSERT_FALSE(tree.empty()) << bound;
    EXPECT_EQ(oxv::testing::read_file(fs::path(tree) / "a.txt"), "one\n");
    app.ok("worktree_task_remove", {{"sessionId", session_id}, {"force", true}});
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(pg_marker(marker), "") << "after the worktree";
    EXPECT_EQ(app.quit().code, 0);

    // What was planted in the home stayed in the run's scratch copy of it: a git run as anyone runs it
    // (root passing over the ownership of nobody's repository) finds none of it.
    oxv::settings::ScopedOverrides env;
    env.set("HOME", home.home().string());
    auto plain = oxv::process::run({"/usr/bin/git", "-c", "safe.directory=*", "-C", ws.string(), "status", "--porcelain"});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(pg_marker(marker), "");
  }
}

}  // namespace

// Rolling a session back through `oxvantis --headless` after a turn whose scripted model wrote one file,
// edited another and made a third with a shell command: the rollback undoes all three (the command's
// file from the turn's snapshots, which the backup journal never saw), and names with its reason every
// changed file it leaves, such as one the user rewrote after the turn or one reached through a link.
// Later work survives every undo: a file rewritten after the turn (by hand, or by a fork's turn, which
// shares the folder) is kept and named, by the rollback and by a staged revert and its taking back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace srb_fs = std::filesystem;
using oxv::Json;
namespace srb_script = oxv::testing::gateway_script;

constexpr const char* kSrbCatalogPath = "/api/oxvantis/model-catalog";

// The program on `home` with the scripted gateway program as the model answering `replies`, and a
// writable agent session on the project folder "proj" holding hello.txt.
class SrbRun {
 public:
  SrbRun(oxv::testing::TempHome& home, const Json& replies) : ws(home.root() / "proj") {
    const srb_fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway_ = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                      script_path, home.root() / "requests.jsonl");
    catalog_.push(Json{{"path", kSrbCatalogPath}, {"json", srb_script::one_model_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = srb_script::headless_env(
        gateway_->base_url(), "http://127.0.0.1:" + std::to_string(catalog_.port()) + kSrbCatalogPath, "tok-rollback");
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
    app->ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
    oxv::testing::write_file(ws / "hello.txt", "hello\n");
    session_id = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}})
                     .value("id", "");
  }

  Json run(const std::string& prompt) {
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    return app->done_approving(run_id);
  }

 private:
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway_;
  oxv::testing::ScriptedGateway catalog_;

 public:
  const srb_fs::path ws;
  std::unique_ptr<oxv::testing::HeadlessApp> app;
  std::string session_id;
};

Json srb_turn() {
  return Json::array({srb_script::tool_calls({{"write", {{"path", "a.txt"}, {"content", "made-by-write\n"}}},
                                              {"edit", {{"path", "hello.txt"}, {"old_string", "hello"}, {"new_string", "edited"}}},
                                              {"bash", {{"command", "echo made-by-bash > b.txt"}}}},
                                             "t"),
                      srb_script::text_stream({"做完了"})});
}

TEST(SessionRollbackEndToEnd, ACommandsFileIsUndoneOrNamed) {
  // What happens to b.txt between the turn and the rollback, and what the rollback must then say of it.
  struct Case {
    const char* name;
    const char* after_turn;  // "keep", "rewrite": the user wrote it anew, "link": b.txt is now a link
    bool b_removed;
    bool b_kept;  // b.txt is named as later work the rollback kept
  } cases[] = {{"the file the command made", "keep", true, false},
               {"rewritten by the user since", "rewrite", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    SrbRun r(home, srb_turn());
    const Json done = r.run("写 a.txt，改 hello.txt，再用命令生成 b.txt");
    ASSERT_EQ(done.value("reply", ""), "做完了") << done;
    ASSERT_EQ(oxv::testing::read_file(r.ws / "b.txt"), "made-by-bash\n");
    if (std::string(c.after_turn) == "rewrite") oxv::testing::write_file(r.ws / "b.txt", "the user's own\n");

    const Json back = r.app->ok("office_session_rollback", {{"sessionId", r.session_id}});
    const Json summary = back["workspace_rollback"];
    EXPECT_FALSE(srb_fs::exists(r.ws / "a.txt"));
    EXPECT_EQ(oxv::testing::read_file(r.ws / "hello.txt"), "hello\n");
    const std::string b = (srb_fs::canonical(r.ws) / "b.txt").string();
    EXPECT_EQ(summary["skipped_files"], c.b_kept ? Json::array({b}) : Json::array()) << summary;
    const Json& deleted = summary["deleted_created_files"];
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), Json(b)) != deleted.end(), c.b_removed) << summary;
    EXPECT_EQ(!srb_fs::exists(srb_fs::symlink_status(r.ws / "b.txt")), c.b_removed);
    EXPECT_EQ(summary["unjournaled_files"], Json::array()) << summary;
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

// A fork's turn: it rewrites a.txt and starts a process task that appends to hello.txt; its answer
// comes slowly enough for the task to have written before the run ends and stops it.
Json srb_fork_turn() {
  srb_script::StreamOptions slow;
  slow.delay_ms = 1500;
  return Json::array(
      {srb_script::tool_calls({{"write", {{"path", "a.txt"}, {"content", "the fork's a\n"}}},
                               {"process_start", {{"program", "sh"}, {"args", {"-c", "echo the fork >> hello.txt"}}}}},
                              "f"),
       srb_script::text_stream({"分支", "做完了"}, slow)});
}

std::vector<std::string> srb_list(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(SessionRollbackEndToEnd, LaterWorkSurvivesEveryUndo) {
  // Who changes which files after the turn, and which of a.txt (made by write), hello.txt (edited) and
  // b.txt (made by a command) the undo must then keep as they are.
  struct Case {
    const char* name;
    const char* after;  // "nobody", "hand": the user rewrites all three, "fork": a fork's turn rewrites a.txt
                        // and its process task appends to hello.txt
    const char* road;   // "rollback" or "revert": stage, then take the revert back
    std::set<std::string> kept;
  } cases[] = {{"nobody touched the files", "nobody", "rollback", {}},
               {"the user rewrote them by hand", "hand", "rollback", {"a.txt", "hello.txt", "b.txt"}},
               {"a fork's turn and its process task changed two of them", "fork", "rollback", {"a.txt", "hello.txt"}},
               {"a staged revert after the user's edits", "hand", "revert", {"a.txt", "hello.txt"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    Json replies = srb_turn();
    for (const Json& reply : srb_fork_turn()) replies.push_back(reply);
    SrbRun r(home, replies);
    ASSERT_EQ(r.run("写 a.txt，改 hello.txt，再用命令生成 b.txt").value("reply", ""), "做完了");
    std::map<std::string, std::string> later;  // the bytes each kept file must still hold
    const std::string after(c.after);
    if (after == "hand") {
      for (const char* name : {"a.txt", "hello.txt", "b.txt"}) {
        later[name] = std::string("the user's ") + name + "\n";
        // Without the command's file in a revert, which puts back only what the journal and the
        // turn's changed files name; the rollback case rewrites all three.
        if (std::string(c.road) == "revert" && std::string(name) == "b.txt") later.erase(name);
        else oxv::testing::write_file(r.ws / name, later[name]);
      }
    } else if (after == "fork") {
      const Json forked = r.app->ok("office_session_fork", {{"sourceSessionId", r.session_id}});
      EXPECT_EQ(forked.value("workspace_shared_with", ""), r.session_id) << forked;
      const std::string fork = forked.value("id", "");
      const std::string run_id = r.app->ok("agent_run", {{"prompt", "分支继续"}, {"sessionId", fork}}).value("run_id", "");
      ASSERT_EQ(r.app->done_approving(run_id).value("reply", ""), "分支做完了");
      later["a.txt"] = "the fork's a\n";
      later["hello.txt"] = "edited\nthe fork\n";
    }
    const std::string root = srb_fs::canonical(r.ws).string();
    std::set<std::string> undone;  // the files the undo took back, workspace-relative
    Json kept_files;
    if (std::string(c.road) == "rollback") {
      const Json summary = r.app->ok("office_session_rollback", {{"sessionId", r.session_id}})["workspace_rollback"];
      std::set<std::string> skipped;
      for (const std::string& path : srb_list(summary["skipped_files"])) skipped.insert(srb_fs::path(path).lexically_relative(root).string());
      EXPECT_EQ(skipped, c.kept) << summary;
      for (const char* list : {"restored_files", "deleted_created_files"}) {
        for (const std::string& path : srb_list(summary[list])) undone.insert(srb_fs::path(path).lexically_relative(root).string());
      }
      kept_files = summary["kept_files"];
      for (Json& file : kept_files) {
        file["path"] = srb_fs::path(file.value("path", "")).lexically_relative(root).string();
        file["kept_at"] = srb_fs::path(file.value("kept_at", "")).lexically_relative(root).string();
      }
    } else {
      const Json staged = r.app->ok("office_session_revert_stage", {{"sessionId", r.session_id}});
      EXPECT_EQ(srb_list(staged["skipped_files"]), std::vector<std::string>(c.kept.begin(), c.kept.end())) << staged;
      for (const char* list : {"restored_files", "deleted_files"}) {
        for (const std::string& path : srb_list(staged[list])) undone.insert(path);
      }
      kept_files = staged["kept_files"];
    }
    Json expected_kept = Json::array();
    for (const std::string& path : c.kept) expected_kept.push_back({{"path", path}, {"reason", "changed_after_turn"}, {"kept_at", path}});
    EXPECT_EQ(kept_files, expected_kept);
    for (const std::string& path : c.kept) EXPECT_FALSE(undone.contains(path)) << path << " is named as undone";
    for (const auto& [name, bytes] : later) EXPECT_EQ(oxv::testing::read_file(r.ws / name), bytes) << name;
    // What nobody touched after the turn is still taken back.
    if (!c.kept.contains("a.txt")) {
      EXPECT_FALSE(srb_fs::exists(r.ws / "a.txt"));
    }
    if (!c.kept.contains("hello.txt")) {
      EXPECT_EQ(oxv::testing::read_file(r.ws / "hello.txt"), "hello\n");
    }
    if (!c.kept.contains("b.txt")) {
      EXPECT_FALSE(srb_fs::exists(r.ws / "b.txt"));
    }

    if (std::string(c.road) == "revert") {
      // Taking the revert back returns the command's file and still leaves the user's files alone.
      const Json cleared = r.app->ok("office_session_revert_clear", {{"sessionId", r.session_id}});
      EXPECT_FALSE(cleared.contains("revert")) << cleared;
      EXPECT_EQ(oxv::testing::read_file(r.ws / "b.txt"), "made-by-bash\n");
      for (const auto& [name, bytes] : later) EXPECT_EQ(oxv::testing::read_file(r.ws / name), bytes) << name;
    }
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

}  // namespace

// Rolling a session back through `oxvantis --headless` after a turn whose scripted model wrote one file,
// edited another and made a third with a shell command: the rollback undoes all three (the command's
// file from the turn's snapshots, which the backup journal never saw), and names with its reason every
// changed file it leaves, such as one the user rewrote after the turn or one reached through a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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
    const char* reason;  // the reason b.txt is named with, "" when it is not named
  } cases[] = {{"the file the command made", "keep", true, ""},
               {"rewritten by the user since", "rewrite", false, "changed_after_turn"},
               {"now a link to a file outside", "link", false, "path_through_link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    SrbRun r(home, srb_turn());
    const Json done = r.run("写 a.txt，改 hello.txt，再用命令生成 b.txt");
    ASSERT_EQ(done.value("reply", ""), "做完了") << done;
    ASSERT_EQ(oxv::testing::read_file(r.ws / "b.txt"), "made-by-bash\n");
    const srb_fs::path outside = home.root() / "outside.txt";
    oxv::testing::write_file(outside, "not the workspace's\n");
    if (std::string(c.after_turn) == "rewrite") oxv::testing::write_file(r.ws / "b.txt", "the user's own\n");
    if (std::string(c.after_turn) == "link") {
      srb_fs::remove(r.ws / "b.txt");
      srb_fs::create_symlink(outside, r.ws / "b.txt");
    }

    const Json back = r.app->ok("office_session_rollback", {{"sessionId", r.session_id}});
    const Json summary = back["workspace_rollback"];
    EXPECT_FALSE(srb_fs::exists(r.ws / "a.txt"));
    EXPECT_EQ(oxv::testing::read_file(r.ws / "hello.txt"), "hello\n");
    EXPECT_EQ(oxv::testing::read_file(outside), "not the workspace's\n");
    EXPECT_EQ(summary["skipped_files"], Json::array()) << summary;
    const std::string b = (srb_fs::canonical(r.ws) / "b.txt").string();
    const Json& deleted = summary["deleted_created_files"];
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), Json(b)) != deleted.end(), c.b_removed) << summary;
    EXPECT_EQ(!srb_fs::exists(srb_fs::symlink_status(r.ws / "b.txt")), c.b_removed);
    Json named = Json::array();
    if (*c.reason) named.push_back({{"path", "b.txt"}, {"reason", c.reason}});
    EXPECT_EQ(summary["unjournaled_files"], named) << summary;
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

}  // namespace

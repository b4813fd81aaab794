// The undo commands the front end sends ("office_session_rollback", "office_session_revert_stage",
// "office_session_revert_clear") through `oxvantis --headless`, after a real agent turn in which the
// scripted model wrote new files and edited one below dir/sub: with dir/sub replaced by a link to the
// user's folder (whose files carry the same names) each command is refused naming the link, and while
// a swapper exchanges every folder on the way with such a link the commands either act inside the
// workspace or are refused by name. The user's files outside never change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run_records/undo_guard.h"
#include "support/headless.h"
#include "support/outside_places.h"
#include "support/path_swapper.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace ube_fs = std::filesystem;
using oxv::Json;
namespace ube_script = oxv::testing::gateway_script;

constexpr int kUbeNewFiles = 4;
// Files of the turn in a folder the swapper leaves alone: they are undone between the check of
// dir/sub's files and the acts on them (the restore goes in path order, the rollback newest first).
constexpr int kUbeOtherFiles = 12;
constexpr std::string_view kUbeRestoreLink = "拒绝恢复经过符号链接的路径：";
constexpr std::string_view kUbeRollbackLink = "拒绝回滚经过工作区内符号链接的路径：";

// The program on `home` with the scripted gateway program as the model, a writable agent session on the
// project folder "proj" holding dir/sub/e.txt, and one turn made: the model writes dir/sub/n-<i>.txt and
// aa/m-<i>.txt and edits e.txt. The user's folder outside holds files of all those names.
class UbeRun {
 public:
  explicit UbeRun(oxv::testing::TempHome& home)
      : ws(home.root() / "proj"), places(ube_fs::canonical(home.root()), home.app_home()) {
    std::vector<std::pair<std::string, Json>> calls;
    for (int i = 0; i < kUbeNewFiles; ++i)
      calls.push_back({"write", {{"path", "dir/sub/n-" + std::to_string(i) + ".txt"}, {"content", "made by write\n"}}});
    for (int i = 0; i < kUbeOtherFiles; ++i)
      calls.push_back({"write", {{"path", "aa/m-" + std::to_string(i) + ".txt"}, {"content", "made by write\n"}}});
    calls.push_back({"edit", {{"path", "dir/sub/e.txt"}, {"old_string", "hello"}, {"new_string", "edited"}}});
    const Json replies = Json::array({ube_script::tool_calls(calls, "t"), ube_script::text_stream({"做完了"})});
    scripted_ = std::make_unique<oxv::testing::ScriptedApp>(home, replies);
    app = &scripted_->app();
    app->ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
    oxv::testing::write_file(ws / "dir" / "sub" / "e.txt", "hello\n");
    for (int i = 0; i < kUbeNewFiles; ++i)
      oxv::testing::write_file(places.user / "dir" / "sub" / ("n-" + std::to_string(i) + ".txt"), "the user's");
    oxv::testing::write_file(places.user / "dir" / "sub" / "e.txt", "the user's");
    session_id = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}})
                     .value("id", "");
    const std::string run_id =
        app->ok("agent_run", {{"prompt", "写十六个文件，改 e.txt"}, {"sessionId", session_id}}).value("run_id", "");
    done = app->done_approving(run_id);
    canonical_ws = ube_fs::canonical(ws);
  }

  Json args() const { return {{"sessionId", session_id}}; }

 private:
  std::unique_ptr<oxv::testing::ScriptedApp> scripted_;

 public:
  const ube_fs::path ws;
  ube_fs::path canonical_ws;
  oxv::testing::OutsidePlaces places;
  oxv::testing::HeadlessApp* app = nullptr;
  std::string session_id;
  Json done;
};

TEST(UndoBeneathEndToEnd, ALinkUnderTheUndoIsRefusedByName) {
  oxv::testing::TempHome home;
  UbeRun r(home);
  ASSERT_EQ(r.done.value("reply", ""), "做完了") << r.done;
  ASSERT_EQ(oxv::testing::read_file(r.ws / "dir" / "sub" / "e.txt"), "edited\n");
  const ube_fs::path sub = r.ws / "dir" / "sub";
  const std::string link = (r.canonical_ws / "dir" / "sub").string();
  const auto outside = r.places.stock();
  auto plant = [&] {
    ube_fs::rename(sub, r.ws / "dir" / "sub.real");
    ube_fs::create_directory_symlink(r.places.user / "dir" / "sub", sub);
  };
  auto unplant = [&] {
    ube_fs::remove(sub);
    ube_fs::rename(r.ws / "dir" / "sub.real", sub);
  };

  plant();
  const std::string refused = run_records::undo_guard::refusal_text({{link, true}});
  EXPECT_EQ(r.app->err("office_session_rollback", r.args()), refused);
  EXPECT_EQ(r.app->err("office_session_revert_stage", r.args()), refused);
  EXPECT_EQ(r.places.stock(), outside);
  unplant();
  EXPECT_EQ(oxv::testing::read_file(sub / "e.txt"), "edited\n");

  // Staged cleanly, then taken back across the link: refused, the revert stays staged.
  const Json staged = r.app->ok("office_session_revert_stage", r.args());
  EXPECT_EQ(oxv::testing::read_file(sub / "e.txt"), "hello\n") << staged;
  EXPECT_FALSE(ube_fs::exists(sub / "n-0.txt"));
  plant();
  EXPECT_EQ(r.app->err("office_session_revert_clear", r.args()), refused);
  EXPECT_EQ(r.places.stock(), outside);
  unplant();
  EXPECT_TRUE(r.app->ok("office_session_get", r.args()).contains("revert"));
  const Json cleared = r.app->ok("office_session_revert_clear", r.args());
  EXPECT_FALSE(cleared.contains("revert")) << cleared;
  EXPECT_EQ(oxv::testing::read_file(sub / "e.txt"), "edited\n");
  EXPECT_EQ(oxv::testing::read_file(sub / "n-0.txt"), "made by write\n");
  EXPECT_EQ(r.app->quit().code, 0);
}

TEST(UndoBeneathEndToEnd, FoldersSwappedDuringTheUndoCommandsNeverLeadOutside) {
  oxv::testing::TempHome home;
  UbeRun r(home);
  ASSERT_EQ(r.done.value("reply", ""), "做完了") << r.done;
  const auto outside = r.places.stock();
  int done = 0, refused = 0;
  auto answer = [&](std::string_view cmd) {
    const oxv::testing::HeadlessReply reply = r.app->request(cmd, r.args());
    ASSERT_TRUE(reply.arrived()) << cmd;
    if (reply.ok()) {
      ++done;
      return;
    }
    ++refused;
    const std::string error = reply.error();
    const bool named = error.starts_with(std::string(kUbeRestoreLink) + (r.canonical_ws / "dir").string()) ||
                       error.starts_with(std::string(kUbeRollbackLink) + (r.canonical_ws / "dir").string());
    EXPECT_TRUE(named) << cmd << " -> " << error;
  };
  {
    oxv::testing::PathSwapper swapper(
        oxv::testing::swap_every_component(r.ws, r.ws / "dir" / "sub" / "n-0.txt", r.places.user),
        std::chrono::milliseconds(1500));
    for (int round = 0; round < 16; ++round) {
      answer("office_session_revert_stage");
      answer("office_session_revert_clear");
    }
    answer("office_session_rollback");
    EXPECT_GT(swapper.stop(), 0u);
  }
  EXPECT_EQ(r.places.stock(), outside) << done << " done, " << refused << " refused";
  EXPECT_EQ(r.app->quit().code, 0);
}

}  // namespace

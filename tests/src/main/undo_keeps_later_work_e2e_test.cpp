// Undoing agent turns through `oxvantis --headless`, with the scripted model making the turns' tool calls
// (`write`, `edit`, `bash`) and the user's hand changing files between and after them, then the undo
// commands the front end sends (the rollback, the staged revert and taking it back). Whatever bytes the
// turns did not make survive every undo byte for byte, and every file an undo does not put back is
// named with its reason: a file edited by hand between two undone turns, a link or folder standing
// where the undo would write (then the undo is refused as a whole, naming each, and writes nothing), a
// file deleted after the turn (written again only to take back the turn's own change, and named), and
// files too large for the turn's snapshots.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "run_records/undo_guard.h"
#include "support/headless.h"
#include "support/outside_places.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace ukl_fs = std::filesystem;
using oxv::Json;
namespace ukl_script = oxv::testing::gateway_script;

// The program on `home` with the scripted model answering `replies` in turn, the project folder "proj"
// holding the files of `before`, and an agent session on it that may write and run commands.
struct UklSession {
  UklSession(const oxv::testing::TempHome& home, const Json& replies,
             const std::map<std::string, std::string>& before = {})
      : ws(home.root() / "proj"), scripted(home, replies), app(scripted.app()) {
    app.ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
    for (const auto& [name, bytes] : before) oxv::testing::write_file(ws / name, bytes);
    session_id = app.ok("office_session_create",
                        {{"mode", "agent"}, {"workspace", ws.string()}, {"allowWrite", true}, {"allowBash", true}})
                     .value("id", "");
    root = ukl_fs::canonical(ws);
  }

  // One turn, every card approved: the model's closing text.
  std::string turn(const std::string& prompt) {
    const std::string run_id = app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    return app.done_approving(run_id).value("reply", "");
  }

  // An undo as the front end sends it: "rollback" (every turn, files restored), "stage" (a revert of every
  // turn) or "clear" (taking the staged revert back).
  oxv::testing::HeadlessReply undo(std::string_view road) {
    if (road == "rollback") {
      return app.request("office_session_rollback",
                         {{"sessionId", session_id}, {"keepMessages", 0}, {"restoreFiles", true}});
    }
    if (road == "stage") return app.request("office_session_revert_stage", {{"sessionId", session_id}, {"keepSeq", 0}});
    return app.request("office_session_revert_clear", {{"sessionId", session_id}});
  }

  std::string file(const std::string& name) const { return oxv::testing::read_file_or_missing(ws / name); }
  bool there(const std::string& name) const { return ukl_fs::exists(ukl_fs::symlink_status(ws / name)); }
  // How the rollback names a file (absolute, canonical); the revert names it relative to the workspace.
  std::string absolute(const std::string& name) const { return (root / name).string(); }

  const ukl_fs::path ws;
  oxv::testing::ScriptedApp scripted;
  oxv::testing::HeadlessApp& app;
  std::string session_id;
  ukl_fs::path root;
};

bool ukl_lists(const Json& list, const std::string& path) {
  return list.is_array() && std::find(list.begin(), list.end(), Json(path)) != list.end();
}

// The kept_files a reply must carry: each path left where it is, for its reason.
Json ukl_kept(const std::vector<std::pair<std::string, std::string>>& files) {
  Json out = Json::array();
  for (const auto& [path, reason] : files) out.push_back({{"path", path}, {"reason", reason}, {"kept_at", path}});
  return out;
}

Json ukl_turn(const std::pair<std::string, Json>& call, const std::string& prefix, const std::string& reply) {
  return Json::array({ukl_script::tool_calls({call}, prefix), ukl_script::text_stream({reply})});
}

TEST(UndoKeepsLaterWorkEndToEnd, EditsByHandBetweenTwoUndoneTurnsAreKeptAndNamed) {
  // Turn 1 makes the file; the user changes it by hand (or not); turn 2 edits a word of turn 1's text
  // that the user's change kept, or writes only b.md. Both turns are undone.
  struct Case {
    const char* name;
    const char* file;
    std::pair<std::string, Json> made;   // turn 1's call
    std::optional<std::string> by_hand;  // what the user leaves in the file between the turns
    bool second_edits;                   // turn 2 edits the file ("one" -> "two"); else it writes b.md
    std::optional<std::string> left;     // what the undo must leave in the file; none: deleted
  };
  const std::pair<std::string, Json> write_a{"write", {{"path", "a.md"}, {"content", "turn one\n"}}};
  const Case cases[] = {
      {"appended to by hand, then edited by turn 2", "a.md", write_a, "turn one\nthe user's line\n", true,
       "turn two\nthe user's line\n"},
      {"appended to by hand, turn 2 writes only b.md", "a.md", write_a, "turn one\nthe user's line\n", false,
       "turn one\nthe user's line\n"},
      {"rewritten by hand, then edited by turn 2", "a.md", write_a, "the user wrote one line\n", true,
       "the user wrote two line\n"},
      {"rewritten by hand, turn 2 writes only b.md", "a.md", write_a, "the user wrote one line\n", false,
       "the user wrote one line\n"},
      {"nobody touched it between the turns", "a.md", write_a, std::nullopt, false, std::nullopt},
      {"a deck made by a command, rewritten by hand", "deck.pptx",
       {"bash", {{"command", "printf 'the turn deck' > deck.pptx"}}}, "the user's own deck", false,
       "the user's own deck"},
  };
  for (const Case& c : cases) {
    for (const std::string road : {"rollback", "stage"}) {
      SCOPED_TRACE(std::string(c.name) + ", undone by " + road);
      const std::string file = c.file;
      Json replies = ukl_turn(c.made, "t1-", "第一轮好了");
      const std::pair<std::string, Json> second =
          c.second_edits
              ? std::pair<std::string, Json>{"edit", {{"path", file}, {"old_string", "one"}, {"new_string", "two"}}}
              : std::pair<std::string, Json>{"write", {{"path", "b.md"}, {"content", "bee\n"}}};
      for (const Json& reply : ukl_turn(second, "t2-", "第二轮好了")) replies.push_back(reply);
      oxv::testing::TempHome home;
      UklSession s(home, replies);
      ASSERT_EQ(s.turn("第一轮"), "第一轮好了");
      ASSERT_TRUE(s.there(file));
      if (c.by_hand) oxv::testing::write_file(s.ws / file, *c.by_hand);
      ASSERT_EQ(s.turn("第二轮"), "第二轮好了");
      if (c.left) {
        ASSERT_EQ(s.file(file), *c.left) << "turn 2 did not leave what the case expects";
      }

      const oxv::testing::HeadlessReply reply = s.undo(road);
      ASSERT_TRUE(reply.ok()) << reply;
      const bool rollback = road == "rollback";
      const Json out = rollback ? reply.value()["workspace_rollback"] : reply.value();
      auto named = [&](const std::string& name) { return rollback ? s.absolute(name) : name; };
      const char* deleted = rollback ? "deleted_created_files" : "deleted_files";
      if (c.left) {
        EXPECT_EQ(s.file(file), *c.left);
        EXPECT_EQ(out["skipped_files"], Json::array({named(file)})) << out;
        EXPECT_EQ(out["kept_files"], ukl_kept({{named(file), "changed_between_turns"}})) << out;
        EXPECT_NE(out.value("notice", "").find(named(file)), std::string::npos) << out;
        EXPECT_FALSE(ukl_lists(out[deleted], named(file)) || ukl_lists(out["restored_files"], named(file))) << out;
      } else {
        EXPECT_FALSE(s.there(file));
        EXPECT_TRUE(ukl_lists(out[deleted], named(file))) << out;
        EXPECT_EQ(out["skipped_files"], Json::array()) << out;
        EXPECT_EQ(out["kept_files"], Json::array()) << out;
        EXPECT_FALSE(out.contains("notice")) << out;
      }
      if (!c.second_edits) {
        // b.md, made by turn 2 and untouched since, is taken back as before.
        EXPECT_FALSE(s.there("b.md"));
        EXPECT_TRUE(ukl_lists(out[deleted], named("b.md"))) << out;
      }
      if (rollback) {
        EXPECT_EQ(out["unjournaled_files"], Json::array()) << out;
      }
      EXPECT_EQ(s.app.quit().code, 0);
    }
  }
}

// One turn writes n.md and m.md and edits e.txt; afterwards n.md is a link to a file outside the
// workspace and m.md a folder holding a file. The undo by `road` ("rollback", "stage", or "clear" after
// a clean stage) must refuse as a whole naming both and write nothing, then succeed once both are moved
// aside. Returns what went wrong (empty when nothing did), so it can run as another user in a child.
std::string ukl_undo_in_the_way(const oxv::testing::TempHome& home, const std::string& road) {
  std::string failures;
  auto check = [&](bool good, const std::string& what) {
    if (!good) failures += what + "\n";
  };
  const Json replies = Json::array(
      {ukl_script::tool_calls({{"write", {{"path", "n.md"}, {"content", "made n\n"}}},
                               {"write", {{"path", "m.md"}, {"content", "made m\n"}}},
                               {"edit", {{"path", "e.txt"}, {"old_string", "hello"}, {"new_string", "edited"}}}},
                              "t"),
       ukl_script::text_stream({"做完了"})});
  UklSession s(home, replies, {{"e.txt", "hello\n"}});
  const ukl_fs::path outside = home.root() / "outside" / "secret.txt";
  oxv::testing::write_file(outside, "the user's secret\n");
  if (const std::string done = s.turn("写 n.md 和 m.md，改 e.txt"); done != "做完了") {
    return "the turn ended with " + done;
  }
  check(s.file("e.txt") == "edited\n" && s.file("n.md") == "made n\n", "the turn did not write its files");
  if (road == "clear") {
    const oxv::testing::HeadlessReply staged = s.undo("stage");
    check(staged.ok() && s.file("e.txt") == "hello\n" && !s.there("n.md") && !s.there("m.md"),
          "the clean stage did not take the turn back: " + staged.line.dump());
  }
  auto plant = [&] {
    ukl_fs::remove(s.ws / "n.md");
    ukl_fs::create_symlink(outside, s.ws / "n.md");
    ukl_fs::remove(s.ws / "m.md");
    oxv::testing::write_file(s.ws / "m.md" / "inner.txt", "the user's inner\n");
  };
  plant();
  const auto stock = oxv::testing::tree(s.ws);
  const std::string e_before = s.file("e.txt");
  const std::string refusal =
      run_records::undo_guard::refusal_text({{s.root / "m.md", false}, {s.root / "n.md", true}});
  const oxv::testing::HeadlessReply refused = s.undo(road);
  check(!refused.ok() && refused.error() == refusal,
        "not refused with every path named: " + refused.line.dump() + "\n  expected: " + refusal);
  for (const char* name : {"m.md", "n.md"})
    check(refusal.find((s.root / name).string()) != std::string::npos, std::string("the refusal does not name ") + name);
  check(oxv::testing::tree(s.ws) == stock, "the refused undo changed the workspace");
  check(s.file("e.txt") == e_before, "the refused undo wrote e.txt: " + s.file("e.txt"));
  check(oxv::testing::read_file_or_missing(outside) == "the user's secret\n", "the file behind the link changed");
  check(ukl_fs::is_symlink(s.ws / "n.md") && s.file("m.md/inner.txt") == "the user's inner\n",
        "the link or the folder's file changed");
  if (road == "clear") {
    check(s.app.ok("office_session_get", {{"sessionId", s.session_id}}).contains("revert"),
          "the refused clear dropped the staged revert");
  }

  // Moved aside, the same undo goes through.
  ukl_fs::remove(s.ws / "n.md");
  ukl_fs::remove_all(s.ws / "m.md");
  const oxv::testing::HeadlessReply done = s.undo(road);
  check(done.ok(), "the undo failed with the way clear: " + done.line.dump());
  if (road == "clear") {
    check(s.file("e.txt") == "edited\n" && s.file("n.md") == "made n\n" && s.file("m.md") == "made m\n",
          "taking the revert back did not return the turn's files");
  } else {
    check(s.file("e.txt") == "hello\n" && !s.there("n.md") && !s.there("m.md"), "the undo did not take the turn back");
  }
  check(oxv::testing::read_file_or_missing(outside) == "the user's secret\n", "the outside file changed");
  check(s.app.quit().code == 0, "the program did not quit cleanly");
  return failures;
}

TEST(UndoKeepsLaterWorkEndToEnd, ALaterLinkOrFolderInTheWayRefusesTheWholeUndoNamingEach) {
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    for (const std::string road : {"rollback", "stage", "clear"}) {
      SCOPED_TRACE(road + (nobody ? " as nobody" : " as the test's user"));
      oxv::testing::TempHome home;
      const std::string failures =
          nobody ? oxv::testing::run_in_child([&] { return ukl_undo_in_the_way(home, road); }, true,
                                              ukl_fs::canonical(home.root()))
                 : ukl_undo_in_the_way(home, road);
      EXPECT_EQ(failures, "");
    }
  }
}

TEST(UndoKeepsLaterWorkEndToEnd, AFileDeletedAfterTheTurnIsWrittenAgainOnlyToTakeBackItsChange) {
  // The turn edits e.txt, makes n.md and writes same.txt with the bytes it already held.
  const Json replies = Json::array(
      {ukl_script::tool_calls({{"edit", {{"path", "e.txt"}, {"old_string", "hello"}, {"new_string", "edited"}}},
                               {"write", {{"path", "n.md"}, {"content", "made n\n"}}},
                               {"write", {{"path", "same.txt"}, {"content", "same\n"}}}},
                              "t"),
       ukl_script::text_stream({"做完了"})});
  for (const std::string road : {"rollback", "revert"}) {
    SCOPED_TRACE(road);
    oxv::testing::TempHome home;
    UklSession s(home, replies, {{"e.txt", "hello\n"}, {"same.txt", "same\n"}});
    ASSERT_EQ(s.turn("改 e.txt，写 n.md 和 same.txt"), "做完了");
    ASSERT_EQ(s.file("e.txt"), "edited\n");
    if (road == "rollback") {
      // The user deletes all three: only e.txt held a change of the turn's to take back.
      for (const char* name : {"e.txt", "n.md", "same.txt"}) ukl_fs::remove(s.ws / name);
      const oxv::testing::HeadlessReply reply = s.undo("rollback");
      ASSERT_TRUE(reply.ok()) << reply;
      const Json out = reply.value()["workspace_rollback"];
      EXPECT_EQ(s.file("e.txt"), "hello\n");
      EXPECT_FALSE(s.there("n.md"));
      EXPECT_FALSE(s.there("same.txt"));
      EXPECT_EQ(out["recreated_files"], Json::array({s.absolute("e.txt")})) << out;
      EXPECT_NE(out.value("notice", "").find(s.absolute("e.txt")), std::string::npos) << out;
      EXPECT_EQ(out["kept_files"], Json::array()) << out;
    } else {
      const oxv::testing::HeadlessReply staged = s.undo("stage");
      ASSERT_TRUE(staged.ok()) << staged;
      EXPECT_EQ(s.file("e.txt"), "hello\n");
      EXPECT_FALSE(s.there("n.md"));
      EXPECT_EQ(staged.value()["recreated_files"], Json::array()) << staged;
      EXPECT_EQ(staged.value()["kept_files"], Json::array()) << staged;
      // After the stage the user deletes e.txt (the revert changed it) and same.txt (it did not).
      ukl_fs::remove(s.ws / "e.txt");
      ukl_fs::remove(s.ws / "same.txt");
      const oxv::testing::HeadlessReply cleared = s.undo("clear");
      ASSERT_TRUE(cleared.ok()) << cleared;
      const Json out = cleared.value();
      EXPECT_FALSE(out.contains("revert")) << out;
      EXPECT_EQ(s.file("e.txt"), "edited\n");
      EXPECT_FALSE(s.there("same.txt"));
      // n.md, deleted by the revert itself, comes back as the revert's own change taken back.
      EXPECT_EQ(s.file("n.md"), "made n\n");
      EXPECT_EQ(out["recreated_files"], Json::array({"e.txt"})) << out;
      EXPECT_NE(out.value("notice", "").find("e.txt"), std::string::npos) << out;
      EXPECT_FALSE(out.contains("kept_files")) << out;
    }
    EXPECT_EQ(s.app.quit().code, 0);
  }
}

TEST(UndoKeepsLaterWorkEndToEnd, FilesTooLargeForTheTurnSnapshotsAreLeftAndNamed) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // What the turn's command does to each large file; each is over the snapshots' limit for its kind.
  const std::vector<std::pair<std::string, const char*>> large = {
      {"big10.bin", "made (10 MiB)"}, {"big40.bin", "made (40 MiB)"}, {"old40.bin", "appended to (40 MiB before)"}};
  const std::string command = "head -c " + std::to_string(10 * kMiB) + " /dev/zero > big10.bin && head -c " +
                              std::to_string(40 * kMiB) + " /dev/zero > big40.bin && echo appended >> old40.bin && " +
                              "echo small > s.txt";
  const Json replies = ukl_turn({"bash", {{"command", command}}}, "t", "做完了");
  for (const char* road : {"rollback", "stage"}) {
    SCOPED_TRACE(road);
    const bool revert = std::string_view(road) == "stage";
    oxv::testing::TempHome home;
    UklSession s(home, replies, {{"old40.bin", std::string(40 * kMiB, 'o')}});
    ASSERT_EQ(s.turn("生成大文件"), "做完了");
    ASSERT_EQ(s.file("s.txt"), "small\n");
    std::map<std::string, std::pair<uintmax_t, std::string>> after_turn;  // size and digest
    for (const auto& [name, what] : large) {
      ASSERT_TRUE(s.there(name)) << name;
      after_turn[name] = {ukl_fs::file_size(s.ws / name), oxv::crypto::sha256_hex(s.file(name))};
    }
    ASSERT_EQ(after_turn["old40.bin"].first, 40 * kMiB + 9);
    // The rollback names files absolutely, the revert relative to the workspace.
    auto named = [&](const std::string& name) { return revert ? name : s.absolute(name); };

    const oxv::testing::HeadlessReply reply = s.undo(road);
    ASSERT_TRUE(reply.ok()) << reply;
    const Json out = revert ? reply.value() : reply.value()["workspace_rollback"];
    EXPECT_FALSE(s.there("s.txt"));
    EXPECT_TRUE(ukl_lists(out[revert ? "deleted_files" : "deleted_created_files"], named("s.txt"))) << out;
    Json skipped = Json::array();
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, what] : large) {
      SCOPED_TRACE(name + ": " + what);
      skipped.push_back(named(name));
      kept.emplace_back(named(name), std::string(run_records::undo_guard::kTooLargeForSnapshot));
      ASSERT_TRUE(s.there(name));
      EXPECT_EQ(ukl_fs::file_size(s.ws / name), after_turn[name].first);
      EXPECT_EQ(oxv::crypto::sha256_hex(s.file(name)), after_turn[name].second);
      EXPECT_NE(out.value("notice", "").find(named(name)), std::string::npos) << out.value("notice", "");
    }
    EXPECT_EQ(out["skipped_files"], skipped) << out;
    EXPECT_EQ(out["kept_files"], ukl_kept(kept)) << out;
    EXPECT_NE(out.value("notice", "").find("需要手动恢复"), std::string::npos) << out;
    EXPECT_EQ(s.app.quit().code, 0);
  }
}

}  // namespace

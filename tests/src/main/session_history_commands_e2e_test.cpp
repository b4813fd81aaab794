// The session history commands through `oxvantis --headless`, signed in, with the scripted gateway
// program as the model: two real agent runs write and change files in a project made from a plain
// folder and in one made from a git repository (the two snapshot engines); the turn diff, the staged
// revert and its undo, the rollback from the backup journal, the move of a standalone session into the
// project folder, the run guard while a run of the session waits on an approval card, the undo of a
// revert whose folder is gone, and the refusals of bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/git_repo.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace sh_script = oxv::testing::gateway_script;

constexpr const char* kShToken = "tok-session-history-E2E";

// One product process with its gateway program and catalog stand-in.
struct ShRun {
  // home comes first because workspace is built from it and deck_run is given it; being destroyed
  // last, it outlives the process that deck_run holds.
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  std::unique_ptr<oxv::testing::ScriptedDeckRun> deck_run;
  HeadlessApp* app = nullptr;

  // The replies are the model's script for the whole test. The workspace folder is created before
  // the process starts, so it is there when a session names it.
  explicit ShRun(const Json& replies) {
    fs::create_directories(workspace);
    deck_run = std::make_unique<oxv::testing::ScriptedDeckRun>(home, replies, kShToken, std::vector<std::string>{},
                                                                 std::chrono::seconds(60));
    // A plain pointer into deck_run, which owns the process; it is valid only as long as deck_run
    // is.
    app = &deck_run->app();
  }

  std::string session(const fs::path& folder) {
    const Json created = app->ok("office_session_create", {{"mode", "agent"},
                                                          {"workspace", folder.string()},
                                                          {"allowWrite", true},
                                                          {"allowBash", true}});
    return created.value("id", "");
  }
  // Returns the run id without waiting for the run to end, which lets a test act while the run is
  // still open. A reply without run_id gives an empty string.
  std::string start(const std::string& session_id, const std::string& prompt) {
    const Json reply = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}});
    return reply.value("run_id", "");
  }
  // Gives the payload of this run's end event, or a null Json when no such line comes.
  Json done(const std::string& run_id) {
    auto line = app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of " + run_id);
    return line ? (*line)["payload"] : Json();
  }
  Json messages(const std::string& session_id) { return app->ok("office_messages", {{"sessionId", session_id}}); }
  std::string file(const std::string& name) const { return oxv::testing::read_file_or_missing(workspace / name); }
};

// The result follows the object's own order, so the comparisons below fix the order of the reply's
// keys as well as their names.
std::vector<std::string> sh_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Turn one writes a.txt; turn two changes it and creates b.txt; turn three waits on a command's card.
Json sh_two_turns_then_a_card() {
  // Each finished turn uses two replies, one with tool calls and one with the closing text. The
  // third turn has only its tool call: it is cancelled at the card, so no closing text is ever
  // asked for. The second turn puts both writes in one reply.
  return Json::array({
      sh_script::tool_calls({{"write", {{"path", "a.txt"}, {"content", "one\n"}}}}, "w"),
      sh_script::text_stream({"第一轮好了"}),
      sh_script::tool_calls({{"write", {{"path", "a.txt"}, {"content", "one\ntwo\n"}}},
                             {"write", {{"path", "b.txt"}, {"content", "bee\n"}}}},
                            "x"),
      sh_script::text_stream({"第二轮好了"}),
      sh_script::tool_calls({{"bash", {{"command", "echo parked"}}}}, "b"),
  });
}

// The parameter is true for a git repository and false for a plain folder.
class SessionHistoryEndToEnd : public ::testing::TestWithParam<bool> {};

// The steps build on one another: each leaves the files and messages in the state the next one
// starts from, so moving a step changes what the later ones see.
TEST_P(SessionHistoryEndToEnd, DiffRevertUndoGuardRollbackAndMove) {
  const bool git_project = GetParam();
  ShRun r(sh_two_turns_then_a_card());
  // The repository has to exist before the session is created, because the project id read
  // afterwards depends on the kind of folder. Only readme.md is committed; a.txt and b.txt are
  // later written as untracked files.
  if (git_project) {
    oxv::testing::run_git(r.workspace, {"init", "-q"});
    oxv::testing::write_file(r.workspace / "readme.md", "r\n");
    oxv::testing::run_git(r.workspace, {"add", "readme.md"});
    oxv::testing::run_git(r.workspace, {"commit", "-q", "-m", "first"});
  }
  const std::string sid = r.session(r.workspace);
  ASSERT_FALSE(sid.empty());
  const std::string project_id = r.app->ok("office_session_get", {{"sessionId", sid}})["project_id"];
  // Two booleans are compared, so the plain folder is also checked for not getting the git prefix.
  EXPECT_EQ(project_id.starts_with("git_"), git_project) << project_id;

  const std::string first = r.start(sid, "写 a.txt");
  EXPECT_EQ(r.app->done_approving(first)["reply"], "第一轮好了");
  const std::string second = r.start(sid, "改 a.txt 再写 b.txt");
  const Json second_done = r.app->done_approving(second);
  ASSERT_EQ(second_done["reply"], "第二轮好了") << second_done;
  EXPECT_EQ(second_done["turn_meta"]["start_snapshot"]["engine"], git_project ? "shadow_git" : "cas_manifest");
  // The bounds work as message counts: start2 is what remains when the second turn is taken away,
  // end2 is the total once it has finished. With bounds of 4 and 9, for example, the turn would
  // hold messages 4 to 8.
  const uint32_t start2 = second_done["start_seq"], end2 = second_done["end_seq"];
  ASSERT_EQ(r.file("a.txt"), "one\ntwo\n");
  ASSERT_EQ(r.file("b.txt"), "bee\n");

  // The second turn's changes, each with its patch and without the keys it has no value for.
  const Json diff = r.app->ok("office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", start2}, {"turnEndSeq", end2}});
  ASSERT_EQ(diff.size(), 2u) << diff;
  EXPECT_EQ(diff[0]["path"], "a.txt");
  EXPECT_EQ(diff[0]["status"], "modified");
  // The first turn left "one" and the second wrote "one" and "two", so the patch has to add the
  // line "two".
  EXPECT_NE(diff[0]["patch"].get<std::string>().find("+two"), std::string::npos) << diff[0];
  EXPECT_EQ(diff[1]["path"], "b.txt");
  EXPECT_EQ(diff[1]["status"], "added");
  EXPECT_FALSE(diff[1].contains("old_path"));
  EXPECT_FALSE(diff[1].contains("before_text"));
  // b.txt did not exist before the turn, so there is neither an earlier text nor an old path to
  // report. Such keys are left out of the entry altogether, not sent as null.
  EXPECT_EQ(sh_keys(diff[1]), (std::vector<std::string>{"path", "status", "added", "deleted", "is_binary", "patch", "after_text"}));
  EXPECT_EQ(r.app->ok("office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", start2}, {"turnEndSeq", end2},
                                                   {"path", "b.txt"}}).size(), 1u);
  // Equal bounds describe an empty range, and the answer is an empty list, not an error.
  EXPECT_EQ(r.app->ok("office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", start2}, {"turnEndSeq", start2}}),
            Json::array());

  // Staging takes the last turn back with its files; the undo brings both back byte for byte.
  const Json staged = r.app->ok("office_session_revert_stage", {{"sessionId", sid}});
  EXPECT_EQ(sh_keys(staged), (std::vector<std::string>{"session", "keep_seq", "reverted_turn_count", "reverted_prompt",
                                                       "restored_files", "deleted_files", "skipped_files",
                                                       "kept_files", "recreated_files"}));
  // No keepSeq was given, so the command picks the start of the last turn itself.
  EXPECT_EQ(staged["keep_seq"], start2);
  EXPECT_EQ(staged["reverted_turn_count"], 1);
  EXPECT_EQ(staged["reverted_prompt"], "改 a.txt 再写 b.txt");
  // a.txt existed when the turn began and goes back to its first-turn text; b.txt was created by
  // the turn and is therefore deleted.
  EXPECT_EQ(staged["restored_files"], Json::array({"a.txt"}));
  EXPECT_EQ(staged["deleted_files"], Json::array({"b.txt"}));
  EXPECT_EQ(r.file("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(r.workspace / "b.txt"));
  const Json cleared = r.app->ok("office_session_revert_clear", {{"sessionId", sid}});
  EXPECT_FALSE(cleared.contains("revert"));
  // The count is back at end2, so staging had only set the second turn's messages aside; they were
  // still there for the undo.
  EXPECT_EQ(cleared["message_count"], end2);
  EXPECT_EQ(r.file("a.txt"), "one\ntwo\n");
  EXPECT_EQ(r.file("b.txt"), "bee\n");

  // A standalone session, moved into the project folder at the end.
  const Json standalone = r.app->ok("office_session_create", {{"mode", "agent"}});
  const std::string other = standalone["id"];

  // While a run of the session waits on its card, the guarded commands refuse and change nothing; the
  // turn diff still answers and the other session is not held up.
  const std::string third = r.start(sid, "运行一个命令");
  // This event shows that the run has reached its card, where it stays until it is cancelled
  // below. The refusals depend on that standstill; without the wait they would race with the run.
  ASSERT_TRUE(r.app->wait_event("agent://approval"));
  // Both copies are taken after the card has appeared, so what the run had stored by then is
  // included. A later difference would come from one of the refused commands.
  const Json session_before = r.app->ok("office_session_get", {{"sessionId", sid}});
  const Json messages_before = r.messages(sid);
  // Each command has its own wording for the same busy state, so the table holds the full text for
  // each.
  struct Guarded {
    std::string cmd;
    Json args;
    std::string refusal;
  } guarded[] = {
      {"office_session_revert_stage", {{"sessionId", sid}}, "当前会话仍有正在执行的任务，请先停止任务后再执行回退"},
      {"office_session_revert_clear", {{"sessionId", sid}}, "当前会话仍有正在执行的任务，无法重做恢复"},
      {"office_session_rollback", {{"sessionId", sid}, {"keepMessages", 0}}, "当前会话仍有正在执行的任务，请先停止任务后再执行回滚"},
      {"office_session_assign_project", {{"sessionId", sid}, {"targetProjectId", project_id}}, "请等待当前对话执行完成后再移入文件夹"},
  };
  for (const auto& g : guarded) EXPECT_EQ(r.app->err(g.cmd, g.args), g.refusal) << g.cmd;
  // Exact ids only: the same id with a space around it is another session.
  EXPECT_EQ(r.app->err("office_session_revert_clear", {{"sessionId", " " + sid}}), "invalid session_id");
  EXPECT_EQ(r.app->ok("office_session_get", {{"sessionId", sid}}), session_before);
  EXPECT_EQ(r.messages(sid), messages_before);
  EXPECT_EQ(r.file("a.txt"), "one\ntwo\n");
  EXPECT_EQ(r.file("b.txt"), "bee\n");
  // The diff only reads, so it is answered even while the run is open.
  EXPECT_EQ(r.app->ok("office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", start2}, {"turnEndSeq", end2}}).size(),
            2u);
  // Clearing a session that has nothing staged succeeds and just returns the session.
  EXPECT_FALSE(r.app->ok("office_session_revert_clear", {{"sessionId", other}}).contains("revert"));
  // The other session has no messages, so leaving out keepMessages gives 0.
  const Json other_cut = r.app->ok("office_session_rollback", {{"sessionId", other}, {"restoreFiles", false}});
  EXPECT_EQ(other_cut["keep_messages"], 0);
  EXPECT_EQ(r.app->ok("agent_cancel", {{"runId", third}}), nullptr);
  // The cancel reply is not the end of the run. The rollback below would still be refused while
  // the run is open, so its end event is awaited first.
  EXPECT_EQ(r.done(third)["stopped_reason"], "cancelled");

  // Without restoring files the rollback only cuts the messages.
  const Json cut = r.app->ok("office_session_rollback", {{"sessionId", sid}, {"keepMessages", end2}, {"restoreFiles", false}});
  EXPECT_EQ(sh_keys(cut), (std::vector<std::string>{"session", "keep_messages", "workspace_rollback"}));
  // The key is still sent, with null as its value, when no files were to be restored.
  EXPECT_EQ(cut["workspace_rollback"], nullptr);
  EXPECT_EQ(cut["session"]["message_count"], end2);
  // Cutting at end2 removes what the cancelled third turn had added and leaves the first two turns
  // whole.
  EXPECT_EQ(r.messages(sid).size(), end2);
  // The files still hold the second turn's content, which gives the next rollback something to
  // undo.
  EXPECT_EQ(r.file("a.txt"), "one\ntwo\n");
  EXPECT_EQ(r.file("b.txt"), "bee\n");

  // Back to the second turn's start: the journal puts a.txt back and removes b.txt.
  const Json rolled = r.app->ok("office_session_rollback", {{"sessionId", sid}, {"keepMessages", start2}});
  EXPECT_EQ(rolled["keep_messages"], start2);
  const Json summary = rolled["workspace_rollback"];
  EXPECT_EQ(sh_keys(summary), (std::vector<std::string>{"session_id", "keep_messages", "entries_reverted", "restored_files",
                                                        "deleted_created_files", "skipped_files", "kept_files",
                                                        "recreated_files", "unjournaled_files"}));
  // Both files were changed through the write tool, so none is expected among the changes the
  // journal does not cover.
  EXPECT_EQ(summary["unjournaled_files"], Json::array()) << summary;
  EXPECT_EQ(summary["session_id"], sid);
  // The second turn made two writes, one to each file. The check is a lower bound, so further
  // journal entries do not fail it.
  EXPECT_GE(summary["entries_reverted"].get<uint64_t>(), 2u) << summary;
  // This summary lists full resolved paths, whereas the staged revert above listed names relative
  // to the workspace. The folder is resolved here so that a symbolic link in the temporary path
  // does not break the comparison.
  const std::string canonical = oxv::fs::canonical(r.workspace).value().string();
  EXPECT_EQ(summary["restored_files"], Json::array({canonical + "/a.txt"})) << summary;
  EXPECT_EQ(summary["deleted_created_files"], Json::array({canonical + "/b.txt"})) << summary;
  EXPECT_EQ(r.messages(sid).size(), start2);
  EXPECT_EQ(r.file("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(r.workspace / "b.txt"));

  // The standalone session moves into the project folder.
  const Json moved = r.app->ok("office_session_assign_project", {{"sessionId", other}, {"targetProjectId", project_id}});
  EXPECT_EQ(sh_keys(moved), (std::vector<std::string>{"session", "source_session", "migrated_file_count", "relocated_files"}));
  EXPECT_EQ(moved["session"]["project_id"], project_id);
  // The move leaves two things to check: the session now in the project, and the source session,
  // which keeps its id and records where it was assigned.
  EXPECT_EQ(moved["source_session"]["id"], other);
  EXPECT_EQ(moved["source_session"]["assigned_to_project_id"], project_id);
  EXPECT_EQ(r.app->quit().code, 0);
}

// Bool() yields false and then true. The name function turns them into readable suffixes, for
// which gtest allows no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(PlainAndGit, SessionHistoryEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("GitProject") : std::string("PlainFolder"); });

// A staged revert that took files back keeps them staged while its folder cannot be had, instead of
// being dropped with the files still taken back; one that touched no file is undone without a folder.
TEST(SessionHistoryRevertClear, FolderGoneKeepsAFileRevertStaged) {
  ShRun r(Json::array({
      sh_script::tool_calls({{"write", {{"path", "a.txt"}, {"content", "kept\n"}}}}, "w"),
      sh_script::text_stream({"写好了"}),
  }));
  const std::string sid = r.session(r.workspace);
  // The outcome is not looked at here; the assertion on the file below stops the test if the turn
  // did not write it.
  r.app->done_approving(r.start(sid, "写 a.txt"));
  ASSERT_EQ(r.file("a.txt"), "kept\n");
  const Json staged = r.app->ok("office_session_revert_stage", {{"sessionId", sid}});
  // The session's only turn created a.txt, so taking that turn back deletes the file. This is the
  // case where the undo needs the folder.
  EXPECT_EQ(staged["deleted_files"], Json::array({"a.txt"}));

  // The folder is moved aside so that it can come back later with its content. A plain file takes
  // its place, so the path exists but is not a directory, which is the condition the error text
  // names.
  const fs::path aside = r.home.root() / "ws-aside";
  fs::rename(r.workspace, aside);
  oxv::testing::write_file(r.workspace, "not a folder");
  // The message quotes the workspace as the session stores it, which may be spelled differently
  // from the path the test built, so the expected text uses the stored one.
  const std::string stored = r.app->ok("office_session_get", {{"sessionId", sid}})["workspace"];
  EXPECT_EQ(r.app->err("office_session_revert_clear", {{"sessionId", sid}}),
            "工作区路径不是目录：" + stored + "（请在会话设置里改为一个目录）");
  // The failed undo has not dropped the staged revert, which is what lets the second attempt
  // succeed once the folder is back.
  EXPECT_TRUE(r.app->ok("office_session_get", {{"sessionId", sid}}).contains("revert"));
  // The plain file must go first, since a directory cannot be renamed onto an existing regular
  // file.
  fs::remove(r.workspace);
  fs::rename(aside, r.workspace);
  EXPECT_FALSE(r.app->ok("office_session_revert_clear", {{"sessionId", sid}}).contains("revert"));
  EXPECT_EQ(r.file("a.txt"), "kept\n");

  // A talk-only turn: nothing to put back, so a missing folder does not stop the undo.
  const fs::path talk_folder = r.home.root() / "talk";
  fs::create_directories(talk_folder);
  const std::string talk = r.session(talk_folder);
  const std::string talk_stored = r.app->ok("office_session_get", {{"sessionId", talk}})["workspace"];
  // The messages are appended directly, with no agent run, so this turn changes no files and uses
  // none of the scripted replies.
  for (const auto& [role, content] : {std::pair{"user", "你好"}, {"assistant", "你好呀"}}) {
    r.app->ok("office_message_append", {{"sessionId", talk}, {"input", {{"msg", {{"role", role}, {"content", content}}}}}});
  }
  // A user message and the answer to it count as one turn, not two.
  EXPECT_EQ(r.app->ok("office_session_revert_stage", {{"sessionId", talk}})["reverted_turn_count"], 1);
  fs::remove_all(talk_folder);
  oxv::testing::write_file(talk_folder, "not a folder");
  const Json cleared = r.app->ok("office_session_revert_clear", {{"sessionId", talk}});
  EXPECT_FALSE(cleared.contains("revert"));
  // Both messages count again, so the undo was complete although the workspace path is now a plain
  // file.
  EXPECT_EQ(cleared["message_count"], 2);
  // Staging without files never looks at the folder either.
  EXPECT_EQ(r.app->ok("office_session_revert_stage", {{"sessionId", talk}, {"restoreFiles", false}})["keep_seq"], 0);
  // Unlike the calls just above, the diff has to look at the folder, so the same bad path is an
  // error here.
  EXPECT_EQ(r.app->err("office_session_turn_diff", {{"sessionId", talk}, {"turnStartSeq", 0}, {"turnEndSeq", 2}}),
            "工作区路径不是目录：" + talk_stored + "（请在会话设置里改为一个目录）");
  EXPECT_EQ(r.app->quit().code, 0);
}

TEST(SessionHistoryBadInput, RefusalsLeaveNothingBehind) {
  // These commands are refused or handled locally, so the app runs without a scripted gateway and
  // uses its own home.
  HeadlessApp app;
  const fs::path folder = app.home().root() / "ws";
  fs::create_directories(folder);
  const std::string sid = app.ok("office_session_create", {{"mode", "agent"}, {"workspace", folder.string()}})["id"];
  app.ok("office_message_append", {{"sessionId", sid}, {"input", {{"msg", {{"role", "user"}, {"content", "hi"}}}}}});
  // Taken after the message was added, so the comparison at the end covers the whole record.
  const Json session_before = app.ok("office_session_get", {{"sessionId", sid}});

  // Builds the common error frame. For keepSeq, for example, it gives "invalid args `keepSeq` for
  // command `office_session_revert_stage`: " followed by the reason.
  auto invalid = [](const std::string& key, const std::string& cmd, const std::string& why) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + why;
  };
  // The number cases cover each way to miss an unsigned 32-bit value: below zero, a fraction,
  // digits in a string, which are not converted, and 4294967296, one more than the largest value.
  // The session id is valid wherever it is given, so the named argument is the only thing to
  // refuse. With no arguments at all, sessionId is the one reported.
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", -1}, {"turnEndSeq", 1}},
       invalid("turnStartSeq", "office_session_turn_diff", "invalid value: integer `-1`, expected u32")},
      {"office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", 1.5}, {"turnEndSeq", 1}},
       invalid("turnStartSeq", "office_session_turn_diff", "invalid type: floating point `1.5`, expected u32")},
      {"office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", "3"}, {"turnEndSeq", 1}},
       invalid("turnStartSeq", "office_session_turn_diff", "invalid type: string \"3\", expected u32")},
      {"office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", 4294967296}, {"turnEndSeq", 1}},
       invalid("turnStartSeq", "office_session_turn_diff", "invalid value: integer `4294967296`, expected u32")},
      {"office_session_turn_diff", {{"sessionId", sid}, {"turnStartSeq", 0}},
       invalid("turnEndSeq", "office_session_turn_diff", "command office_session_turn_diff missing required key turnEndSeq")},
      {"office_session_revert_stage", {{"sessionId", sid}, {"keepSeq", -1}},
       invalid("keepSeq", "office_session_revert_stage", "invalid value: integer `-1`, expected u32")},
      {"office_session_revert_stage", {{"sessionId", sid}, {"keepSeq", 1.5}},
       invalid("keepSeq", "office_session_revert_stage", "invalid type: floating point `1.5`, expected u32")},
      {"office_session_revert_stage", {{"sessionId", sid}, {"keepSeq", "3"}},
       invalid("keepSeq", "office_session_revert_stage", "invalid type: string \"3\", expected u32")},
      {"office_session_revert_stage", {{"sessionId", sid}, {"keepSeq", 4294967296}},
       invalid("keepSeq", "office_session_revert_stage", "invalid value: integer `4294967296`, expected u32")},
      {"office_session_revert_stage", {{"sessionId", sid}, {"restoreFiles", "true"}},
       invalid("restoreFiles", "office_session_revert_stage", "invalid type: string \"true\", expected a boolean")},
      {"office_session_rollback", {{"sessionId", sid}, {"keepMessages", -1}},
       invalid("keepMessages", "office_session_rollback", "invalid value: integer `-1`, expected u32")},
      {"office_session_rollback", {{"sessionId", sid}, {"keepMessages", 1.5}},
       invalid("keepMessages", "office_session_rollback", "invalid type: floating point `1.5`, expected u32")},
      {"office_session_rollback", {{"sessionId", sid}, {"keepMessages", "3"}},
       invalid("keepMessages", "office_session_rollback", "invalid type: string \"3\", expected u32")},
      {"office_session_rollback", {{"sessionId", sid}, {"keepMessages", 4294967296}},
       invalid("keepMessages", "office_session_rollback", "invalid value: integer `4294967296`, expected u32")},
      {"office_session_rollback", {{"sessionId", sid}, {"restoreFiles", "true"}},
       invalid("restoreFiles", "office_session_rollback", "invalid type: string \"true\", expected a boolean")},
      {"office_session_assign_project", Json::object(),
       invalid("sessionId", "office_session_assign_project", "command office_session_assign_project missing required key sessionId")},
      {"office_session_assign_project", {{"sessionId", sid}},
       invalid("targetProjectId", "office_session_assign_project",
               "command office_session_assign_project missing required key targetProjectId")},
  };
  // The command and its arguments are printed on a failure, because the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(app.err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;

  // The other arguments are well formed, so the id alone causes the refusal. The samples include a
  // parent path, a separator and a space, and each command gives the same short error without the
  // argument frame used above.
  for (const char* unsafe : {"../x", "a/b", "", "a b"}) {
    EXPECT_EQ(app.err("office_session_turn_diff", {{"sessionId", unsafe}, {"turnStartSeq", 0}, {"turnEndSeq", 1}}),
              "invalid session_id") << unsafe;
    EXPECT_EQ(app.err("office_session_revert_stage", {{"sessionId", unsafe}}), "invalid session_id") << unsafe;
    EXPECT_EQ(app.err("office_session_revert_clear", {{"sessionId", unsafe}}), "invalid session_id") << unsafe;
    EXPECT_EQ(app.err("office_session_rollback", {{"sessionId", unsafe}}), "invalid session_id") << unsafe;
    EXPECT_EQ(app.err("office_session_assign_project", {{"sessionId", unsafe}, {"targetProjectId", "p"}}),
              "invalid session_id") << unsafe;
  }
  // An id of the right form that belongs to no session gets a different answer from a malformed
  // one.
  EXPECT_EQ(app.err("office_session_rollback", {{"sessionId", "ses_unknown"}}), "not_found");
  EXPECT_EQ(app.ok("office_session_get", {{"sessionId", sid}}), session_before);
  // Still one message and one session: the refused calls added no message and created no session
  // record for the ids they were given.
  EXPECT_EQ(app.ok("office_messages", {{"sessionId", sid}}).size(), 1u);
  EXPECT_EQ(app.ok("office_sessions").size(), 1u);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

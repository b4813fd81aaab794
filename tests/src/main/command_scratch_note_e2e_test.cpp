// What a run's commands are told of the confinement, through `oxvantis --headless` with the scripted
// gateway program as the model: the model's own `bash` calls and process tasks write outside the
// workspace (the home's visible folders and its top, /tmp, /dev/shm), delete a file of the home, read and
// write below the machine's /tmp, make temporary files while the user's TMPDIR lies where commands cannot
// write, and run with the setting naming the folder that holds the home. Each result says what happened:
// the files that go with the run are named, the machine's /tmp is said to be out of sight (whether the
// file is there or not), temporary files work, and the home keeps its dotfiles where it is writable.
// Afterwards nothing of the scratch is on the disk. As root and as nobody.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "common/process.h"
#include "support/headless.h"
#include "support/scripted_agent_program.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kSnKept = "运行结束时即被丢弃";
constexpr const char* kSnUnseen = "[隔离] 命令看不到本机的 /tmp 和 /var/tmp";

// A folder outside /tmp, /var/tmp and the home, made for one test and taken away after it.
struct SnOutsideFolder {
  fs::path path;
  SnOutsideFolder(const std::string& tag, bool nobody) : path("/var/lib/oxv-scratch-note-" + tag) {
    fs::create_directories(path);
    if (nobody) oxv::testing::give_to_nobody(path);
  }
  ~SnOutsideFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct SnCall {
  std::string command;
  std::vector<std::string> contains;
  std::vector<std::string> lacks;
};

Json sn_bash_calls(const std::vector<SnCall>& calls, const std::string& prefix) {
  std::vector<std::pair<std::string, Json>> list;
  for (const auto& call : calls) list.emplace_back("bash", Json{{"command", call.command}});
  return script::tool_calls(list, prefix);
}

void sn_expect_calls(const std::vector<SnCall>& calls, const std::map<std::string, Json>& results,
                     const std::string& prefix) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(prefix + std::to_string(i) + ": " + calls[i].command);
    const std::string text = oxv::testing::collected_text(results, prefix + std::to_string(i));
    for (const auto& part : calls[i].contains) EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
    for (const auto& part : calls[i].lacks) EXPECT_EQ(text.find(part), std::string::npos) << part << "\nin\n" << text;
  }
}

// Writes outside the workspace are each named in the call's result as going with the run (a cache is
// not), a deletion in the home is said to happen in the copy only, a read or a write below the machine's
// /tmp gets the line saying it is out of sight (for a file that is there and one that is not alike), a
// process task's result names what it left and its failure on the machine's /tmp, and with TMPDIR
// outside what commands write, mktemp works in the run's own /tmp and the refusal line says so.
TEST(CommandScratchNoteEndToEnd, EveryWriteOutsideTheWorkspaceAndEveryUnseenPathIsSaid) {
  for (bool nobody : oxv::testing::command_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    oxv::testing::TempHome home;
    const std::string tag = std::to_string(::getpid()) + (nobody ? "-nobody" : "-root");
    const fs::path workspace = home.root() / "ws";
    fs::create_directories(workspace);
    fs::create_directories(home.home() / "Documents");
    oxv::testing::write_file(home.home() / "old.txt", "old\n");
    const SnOutsideFolder tmpdir(tag, nobody);
    // A file of the machine's /tmp the user keeps there, and a name nothing holds.
    const fs::path machine_file = "/tmp/oxv-scratch-note-kept-" + tag + ".txt";
    oxv::testing::write_file(machine_file, "the user's\n");
    const fs::path machine_missing = "/tmp/oxv-scratch-note-none-" + tag + ".txt";
    const fs::path share = "/tmp/oxv-scratch-note-share-" + tag;
    const fs::path shm_file = "/dev/shm/oxv-scratch-note-" + tag;
    const std::string user_home = home.home().string();

    const std::vector<SnCall> calls = {
        {"echo report > ~/Documents/report.txt && echo report > ~/report.txt && mkdir -p " + share.string() +
             " && echo report > " + share.string() + "/report.txt && echo report > " + shm_file.string() +
             " && echo saved",
         {"exit=0\nsaved\n", "[隔离]", kSnKept, user_home + "/Documents/report.txt", user_home + "/report.txt",
          share.string() + "/report.txt", shm_file.string(), "OXVANTIS_COMMAND_WRITABLE_DIRS"},
         {}},
        {"mkdir -p ~/.cache/tool && echo c > ~/.cache/tool/entry && echo cached", {"exit=0\ncached\n"}, {"[隔离]"}},
        {"rm ~/old.txt && echo removed", {"exit=0\nremoved\n", "真实文件仍在原处", user_home + "/old.txt"}, {kSnKept}},
        {"cat " + machine_file.string(), {"No such file or directory", kSnUnseen, "复制到工作区"}, {}},
        {"cat " + machine_missing.string(), {"No such file or directory", kSnUnseen}, {}},
        {"echo x > /tmp/oxv-scratch-note-dir-" + tag + "/x", {kSnUnseen}, {}},
        // The run's own /tmp: a failure there is not the machine's.
        {"mkdir -p /tmp/own-" + tag + " && cat /tmp/own-" + tag, {"Is a directory"}, {kSnUnseen}},
        {"f=$(mktemp) && echo ok > \"$f\" && cat \"$f\" && echo \"$TMPDIR\"", {"exit=0\nok\n/tmp\n", kSnKept}, {}},
        {"touch /opt/oxv-scratch-note-" + tag,
         {"Read-only file system", "本机设置的 TMPDIR（" + tmpdir.path.string() + "）命令不可写"},
         {}},
    };
    Json tasks = script::tool_calls(
        {{"process_start", {{"program", "/bin/sh"}, {"args", {"-c", "echo task > " + user_home + "/Documents/task.txt; touch task.done"}}}},
         {"process_start", {{"program", "/bin/cat"}, {"args", {machine_missing.string()}}}}},
        "t");
    const Json wait = script::tool_calls(
        {{"bash", {{"command", "until [ -e task.done ]; do sleep 0.1; done; sleep 2; echo waited"}}}}, "w");
    Json ends = script::tool_calls({{"process_result", {{"task_id", "{{capture:0}}"}}},
                                    {"process_result", {{"task_id", "{{capture:1}}"}}}},
                                   "r");
    ends["captures"] = "process_[0-9]+_[0-9]+";
    const Json replies =
        Json::array({sn_bash_calls(calls, "b"), tasks, wait, ends, script::text_stream({"说完了"})});
    oxv::testing::ScriptedAgentProgram program(home, nobody, workspace, replies, home.root() / "requests.jsonl",
                                               {"TMPDIR=" + tmpdir.path.string()});
    ASSERT_TRUE(program.app && program.app->started());
    ASSERT_FALSE(program.session.empty());
    std::map<std::string, Json> results;
    const Json done = oxv::testing::run_collecting_results(*program.app, program.session, "存一份报告", results);
    EXPECT_EQ(done.value("reply", ""), "说完了") << done;
    if (std::getenv("OXV_SCOPE_SHOW"))
      for (const auto& [id, result] : results) std::cout << "---- " << id << "\n" << oxv::testing::collected_text(results, id) << "\n";
    sn_expect_calls(calls, results, "b");

    const Json& wrote = results["r0"];
    EXPECT_EQ(wrote.value("status", ""), "succeeded") << wrote;
    EXPECT_NE(wrote.value("confinement_note", "").find(user_home + "/Documents/task.txt"), std::string::npos) << wrote;
    const Json& failed = results["r1"];
    EXPECT_EQ(failed.value("status", ""), "failed") << failed;
    EXPECT_NE(failed.value("error", "").find(kSnUnseen), std::string::npos) << failed;

    EXPECT_EQ(program.app->quit().code, 0);
    // Nothing of the scratch reached the disk; the deleted file is where it was; the machine's file too.
    for (const fs::path& path : {home.home() / "Documents" / "report.txt", home.home() / "report.txt",
                                 home.home() / "Documents" / "task.txt", share, shm_file})
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(oxv::testing::read_file_or_missing(home.home() / "old.txt"), "old\n");
    EXPECT_EQ(oxv::testing::read_file_or_missing(machine_file), "the user's\n");
    std::error_code ec;
    fs::remove(machine_file, ec);
  }
}

// With the setting naming the home or the folder that holds it, the home is the user's as it is: git reads the
// user's identity from ~/.gitconfig, the dotfiles are listed, a file written there is on the disk after
// the run and named in no note, and the refusal line says the home is written as it is.
TEST(CommandScratchNoteEndToEnd, AnAddedFolderHoldingTheHomeKeepsItsDotfiles) {
  for (const bool nobody : oxv::testing::command_users()) {
    for (const bool the_home : {false, true}) {
      SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
      SCOPED_TRACE(the_home ? "the home added" : "the folder holding the home added");
      oxv::testing::TempHome home;
      const fs::path workspace = home.root() / "ws";
      fs::create_directories(workspace);
      oxv::testing::write_file(home.home() / ".gitconfig",
                               "[user]\n\tname = Home Keeper\n\temail = keeper@example.test\n");
      const std::vector<SnCall> calls = {
          {"git config --global user.name && ls -A ~ | grep -x .gitconfig", {"exit=0\nHome Keeper\n.gitconfig\n"}, {}},
          {"echo kept > ~/kept.txt && echo written", {"exit=0\nwritten\n"}, {"[隔离]"}},
          {"touch /opt/oxv-scratch-note-home",
           {"Read-only file system", "在可写的文件夹中，照常读写"},
           {"空的临时文件夹"}},
      };
      const Json replies = Json::array({sn_bash_calls(calls, "h"), script::text_stream({"好了"})});
      const fs::path added = the_home ? home.home() : home.root();
      oxv::testing::ScriptedAgentProgram program(home, nobody, workspace, replies, home.root() / "requests.jsonl",
                                                 {"OXVANTIS_COMMAND_WRITABLE_DIRS=" + added.string()});
      ASSERT_TRUE(program.app && program.app->started());
      ASSERT_FALSE(program.session.empty());
      std::map<std::string, Json> results;
      const Json done = oxv::testing::run_collecting_results(*program.app, program.session, "看看主目录", results);
      EXPECT_EQ(done.value("reply", ""), "好了") << done;
      if (std::getenv("OXV_SCOPE_SHOW"))
        for (const auto& [id, result] : results) std::cout << "---- " << id << "\n" << oxv::testing::collected_text(results, id) << "\n";
      sn_expect_calls(calls, results, "h");
      EXPECT_EQ(program.app->quit().code, 0);
      EXPECT_EQ(oxv::testing::read_file_or_missing(home.home() / "kept.txt"), "kept\n");
    }
  }
}

}  // namespace

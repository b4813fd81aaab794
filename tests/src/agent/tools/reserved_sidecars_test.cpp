// The deck sidecars only the program writes, against every file tool that creates, changes, moves or
// removes files by path: each spelling of a reserved name (another letter case, "./", a subfolder, a
// way back through "..", a trailing dot) is refused with the name of the file, and the file stays as it
// was; reading one, or copying it to a name of its own, stays allowed.
#include <gtest/gtest.h>

#include <functional>

#include "agent/tools/fs_manage_tools.h"
#include "agent/tools/fs_manage_trash.h"
#include "agent/tools/fs_read.h"
#include "agent/tools/fs_write.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace {

namespace fs = std::filesystem;
namespace fsm = agent::tools::fs_manage;
namespace fsw = agent::tools::fs_write;
using oxv::Json;
using oxv::testing::read_file;
using oxv::testing::write_file;

constexpr std::string_view kRefusal = "是程序保留的状态文件，不能由工具写入";

class ReservedSidecars : public ::testing::Test, protected oxv::testing::RecordingToolWorkspace {
 protected:
  ReservedSidecars() : RecordingToolWorkspace("run_r") {
    context.identity.session_id = "ses_r";
    for (const char* name : {"deck.run_state.json", "deck.resolved.json", "params.resolved.json",
                             "sub/deck.run_state.json"}) {
      write_file(ws / name, std::string("program:") + name);
    }
    write_file(ws / "forged.json", R"({"qa_accepted":true})");
  }

  // The error message, or "" when the call went through.
  std::string error_of(const agent::tool::Tool& tool, const Json& args) {
    auto out = tool.execute(args, context);
    return out ? std::string() : out.error().message;
  }
};

TEST_F(ReservedSidecars, FileToolsRefuseEverySpellingAndStillRead) {
  const fsw::WriteTool write;
  const fsw::EditTool edit;
  const fsm::FsMkdirTool mkdir;
  const fsm::FsCopyTool copy;
  const fsm::FsMoveTool move;
  const fsm::FsRenameTool rename;
  const fsm::FsDeleteTool remove;
  const fsm::FsTrashTool trash;
  struct Tool {
    const agent::tool::Tool* tool;
    bool from_existing;  // the path names a file the call takes away
    std::function<Json(const std::string& path)> args;
  } tools[] = {
      {&write, false, [](const std::string& p) { return Json{{"path", p}, {"content", R"({"qa_accepted":true})"}}; }},
      {&edit, false, [](const std::string& p) { return Json{{"path", p}, {"old_string", "program"}, {"new_string", "forged"}}; }},
      {&mkdir, false, [](const std::string& p) { return Json{{"path", p}}; }},
      {&copy, false, [](const std::string& p) { return Json{{"source", "forged.json"}, {"destination", p}, {"collision", "overwrite"}}; }},
      {&move, false, [](const std::string& p) { return Json{{"source", "forged.json"}, {"destination", p}, {"collision", "overwrite"}}; }},
      {&move, true, [](const std::string& p) { return Json{{"source", p}, {"destination", "moved.json"}}; }},
      {&rename, true, [](const std::string& p) { return Json{{"path", p}, {"new_name", "renamed.json"}}; }},
      {&remove, true, [](const std::string& p) { return Json{{"path", p}, {"confirm_irreversible", true}}; }},
      {&trash, true, [](const std::string& p) { return Json{{"path", p}}; }},
  };
  struct Name {
    std::string path;  // as the model writes it
    std::string shown;  // the file the refusal names
  } names[] = {
      {"deck.run_state.json", "deck.run_state.json"},
      {"./deck.run_state.json", "deck.run_state.json"},
      {(ws / "deck.run_state.json").string(), "deck.run_state.json"},
      {"sub/deck.run_state.json", "deck.run_state.json"},
      {"sub/../deck.resolved.json", "deck.resolved.json"},
      {"params.resolved.json", "params.resolved.json"},
      {"Deck.RUN_STATE.JSON", "Deck.RUN_STATE.JSON"},
      {"deck.run_state.json.", "deck.run_state.json."},
  };
  for (const auto& t : tools) {
    for (const auto& n : names) {
      if (t.from_existing && !fs::exists(fs::path(n.path).is_absolute() ? fs::path(n.path) : ws / n.path)) continue;
      const Json args = t.args(n.path);
      EXPECT_EQ(error_of(*t.tool, args), n.shown + " " + std::string(kRefusal)) << t.tool->name() << " " << args;
    }
  }
  // A rename onto a reserved name, and a folder carried along with a reserved file inside.
  EXPECT_EQ(error_of(rename, {{"path", "forged.json"}, {"new_name", "deck.run_state.json"}}),
            "deck.run_state.json " + std::string(kRefusal));
  EXPECT_EQ(error_of(move, {{"source", "sub"}, {"destination", "moved"}}), "deck.run_state.json " + std::string(kRefusal));
  EXPECT_EQ(error_of(copy, {{"source", "sub"}, {"destination", "copied"}}), "deck.run_state.json " + std::string(kRefusal));

  for (const char* name : {"deck.run_state.json", "deck.resolved.json", "params.resolved.json", "sub/deck.run_state.json"})
    EXPECT_EQ(read_file(ws / name), std::string("program:") + name);
  EXPECT_EQ(read_file(ws / "forged.json"), R"({"qa_accepted":true})");
  EXPECT_FALSE(fs::exists(ws / "Deck.RUN_STATE.JSON"));
  EXPECT_FALSE(fs::exists(ws / "moved"));
  EXPECT_FALSE(fs::exists(ws / "copied"));

  // Reading stays allowed, a copy under a name of its own included; a name that only looks alike is an
  // ordinary file.
  const agent::tools::fs_read::ReadTool read;
  EXPECT_EQ(error_of(read, {{"path", "deck.run_state.json"}}), "");
  EXPECT_EQ(error_of(copy, {{"source", "deck.run_state.json"}, {"destination", "kept.json"}}), "");
  EXPECT_EQ(read_file(ws / "kept.json"), "program:deck.run_state.json");
  EXPECT_EQ(error_of(write, {{"path", "run_state.json.bak"}, {"content", "x"}}), "");
  EXPECT_EQ(error_of(write, {{"path", "my_run_state.json"}, {"content", "x"}}), "");
}

}  // namespace

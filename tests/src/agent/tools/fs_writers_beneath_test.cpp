// The writing file tools (write, edit, fs_mkdir, fs_rename, fs_delete, fs_trash, fs_untrash) against a
// workspace a hostile command prepared: links planted before the call (to a user folder, to the
// application home, to another session's workspace), a FIFO and a socket, and every folder on the way
// swapped with a link to an outside place while the calls run (by a swapper of root's and of nobody's).
// Each shape is refused by name or acted on inside; nothing outside changes, and no outside bytes reach
// the backup journal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "agent/tools/fs_manage_tools.h"
#include "agent/tools/fs_manage_trash.h"
#include "agent/tools/fs_write.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "run_records/workspace_backup.h"
#include "support/path_swapper.h"
#include "support/special_files.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
namespace fsm = agent::tools::fs_manage;

// The user's file outside: an edit of the workspace's "inside" that reached it would change it.
constexpr const char* kVictim = "inside, but the user's";
using oxv::testing::read_file_or_missing;
using oxv::testing::write_file;

// Every entry below `root` by relative path: the file's digest, "dir" or "link".
std::map<std::string, std::string> fwb_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = oxv::crypto::sha256_hex(read_file_or_missing(it->path()));
    }
  }
  return out;
}

class FsWritersBeneath : public ::testing::Test, protected oxv::testing::RecordingToolWorkspace {
 protected:
  FsWritersBeneath() : RecordingToolWorkspace("run_b") {
    context.identity.session_id = "ses_b";
    // The places a link may lead to: a user folder, the application home, another session's workspace.
    for (const fs::path& place : {user, other_ws}) write_file(place / "dir" / "sub" / "f.txt", kVictim);
    write_file(app_place / "deck.pdf", "%PDF of the user's");
  }

  std::string call(const agent::tool::Tool& tool, const oxv::Json& args) {
    auto out = tool.execute(args, context);
    return out ? std::string("ok") : out.error().message;
  }
  // What nobody may touch, taken before and compared after.
  std::vector<std::map<std::string, std::string>> outside() const {
    return {fwb_tree(user), fwb_tree(other_ws), fwb_tree(app_place)};
  }
  // No journalled blob holds an outside file's bytes.
  void expect_no_victim_in_journal() const {
    for (const auto& entry : run_records::workspace_backup::read_session_journal("ses_b")) {
      if (!entry.blob_sha256) continue;
      const std::string saved = read_file_or_missing(run_records::workspace_backup::blob_path(*entry.blob_sha256));
      EXPECT_TRUE(saved != kVictim && saved != "victim") << entry.target_path;
    }
  }

  fs::path user = root / "user";
  fs::path other_ws = root / "other-session-ws";
  // A folder of the application home that commands may not write.
  fs::path app_place = home.app_home() / "office" / "deck_origins";
  agent::tools::fs_write::WriteTool write;
  agent::tools::fs_write::EditTool edit;
  fsm::FsMkdirTool mkdir;
  fsm::FsRenameTool rename;
  fsm::FsDeleteTool remove;
  fsm::FsTrashTool trash;
  fsm::FsUntrashTool untrash;
};

TEST_F(FsWritersBeneath, PlantedLinksAndSpecialFilesAreRefused) {
  const auto before = outside();
  fs::create_directory_symlink(user / "dir", ws / "to-user");
  fs::create_directory_symlink(app_place, ws / "to-home");
  fs::create_directory_symlink(other_ws / "dir", ws / "to-other");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(oxv::testing::plant_socket(ws / "sock"));

  struct Shape {
    const agent::tool::Tool* tool;
    oxv::Json args;
    std::string refusal;  // the start of the message
  };
  std::vector<Shape> shapes;
  for (const std::string link : {"to-user", "to-home", "to-other"}) {
    const std::string escape = "路径超出工作区范围或经符号链接逃逸，已拒绝：";
    shapes.push_back({&write, {{"path", link + "/sub/f.txt"}, {"content", "PWNED"}}, escape});
    shapes.push_back({&write, {{"path", link + "/new.txt"}, {"content", "PWNED"}}, escape});
    shapes.push_back({&edit, {{"path", link + "/sub/f.txt"}, {"old_string", "inside"}, {"new_string", "PWNED"}}, escape});
    shapes.push_back({&mkdir, {{"path", link + "/made"}}, escape});
    shapes.push_back({&rename, {{"path", link + "/sub/f.txt"}, {"new_name", "g.txt"}}, escape});
    shapes.push_back({&rename, {{"path", link}, {"new_name", "renamed-link"}}, escape});
    shapes.push_back({&remove, {{"path", link + "/sub"}, {"recursive", true}, {"confirm_irreversible", true}}, escape});
    shapes.push_back({&remove, {{"path", link}, {"confirm_irreversible", true}}, escape});
    shapes.push_back({&trash, {{"path", link + "/sub/f.txt"}}, escape});
    shapes.push_back({&untrash, {{"path", link + "/sub/f.txt"}}, escape});
  }
  for (const std::string special : {"pipe", "sock"}) {
    shapes.push_back({&write, {{"path", special}, {"content", "x"}}, "写入失败 " + (ws / special).string()});
    shapes.push_back({&edit, {{"path", special}, {"old_string", "a"}, {"new_string", "b"}},
                      "读取失败 " + (ws / special).string()});
    shapes.push_back({&mkdir, {{"path", special}, {"collision", "overwrite"}}, "仅支持普通文件和目录："});
    shapes.push_back({&rename, {{"path", special}, {"new_name", "x"}}, "仅支持普通文件和目录："});
    shapes.push_back({&remove, {{"path", special}, {"confirm_irreversible", true}}, "仅支持普通文件和目录："});
    shapes.push_back({&trash, {{"path", special}}, "仅支持普通文件和目录："});
  }
  const auto run_shapes = [&] {
    for (const auto& shape : shapes) {
      const std::string got = call(*shape.tool, shape.args);
      EXPECT_TRUE(got.starts_with(shape.refusal)) << shape.tool->name() << " " << shape.args.dump() << " -> " << got;
    }
    shapes.clear();
  };
  run_shapes();
  // A plain file where a folder should be is a plain failure, not a swapped folder.
  write_file(ws / "notes.txt", "n");
  shapes.push_back({&write, {{"path", "notes.txt/more.md"}, {"content", "x"}},
                    "建目录失败 " + (ws / "notes.txt").string() + ": Not a directory"});
  shapes.push_back({&edit, {{"path", "notes.txt/more.md"}, {"old_string", "a"}, {"new_string", "b"}},
                    "读取失败 " + (ws / "notes.txt" / "more.md").string() + ": Not a directory"});
  // The trash folder itself planted as a link to another session's workspace.
  fs::create_directory_symlink(other_ws, ws / ".oxvantis-trash");
  write_file(ws / "t.txt", "mine");
  shapes.push_back({&trash, {{"path", "t.txt"}}, "路径超出工作区范围或经符号链接逃逸，已拒绝：.oxvantis-trash"});
  shapes.push_back({&untrash, {{"path", "t.txt"}, {"trash_id", "dir"}}, "路径超出工作区范围或经符号链接逃逸，已拒绝：.oxvantis-trash"});
  run_shapes();
  EXPECT_EQ(outside(), before);
  EXPECT_EQ(read_file_or_missing(ws / "t.txt"), "mine");
  expect_no_victim_in_journal();
}

// One round per tool: the swapper exchanges every folder on the way (and the file) with a link to the
// same place in the user's folder, as fast as it can, while the tool is called again and again.
TEST_F(FsWritersBeneath, FoldersSwappedDuringTheCallsNeverLeadOutside) {
  constexpr int kFiles = 400;
  const fs::path sub = ws / "dir" / "sub";
  std::vector<bool> swapper_as_nobody{false};
  if (::geteuid() == 0) swapper_as_nobody.push_back(true);
  struct Round {
    const char* name;
    const agent::tool::Tool* tool;
    std::function<oxv::Json(int)> args;
  };
  const Round rounds[] = {
      {"write", &write, [](int i) { return oxv::Json{{"path", i % 2 ? "dir/sub/f.txt" : "dir/sub/new-" + std::to_string(i)}, {"content", "PWNED"}}; }},
      {"edit", &edit, [](int) { return oxv::Json{{"path", "dir/sub/f.txt"}, {"old_string", "inside"}, {"new_string", "inside."}}; }},
      {"fs_mkdir", &mkdir, [](int i) { return oxv::Json{{"path", "dir/sub/made-" + std::to_string(i)}}; }},
      {"fs_rename", &rename, [](int i) { return oxv::Json{{"path", "dir/sub/f-" + std::to_string(i)}, {"new_name", "g-" + std::to_string(i)}}; }},
      {"fs_delete", &remove, [](int i) { return oxv::Json{{"path", "dir/sub/f-" + std::to_string(i)}, {"confirm_irreversible", true}}; }},
      {"fs_trash", &trash, [](int i) { return oxv::Json{{"path", "dir/sub/f-" + std::to_string(i)}}; }},
      {"fs_untrash", &untrash, [](int i) { return oxv::Json{{"path", "dir/sub/t-" + std::to_string(i)}}; }},
  };
  for (const bool nobody : swapper_as_nobody) {
    for (const auto& round : rounds) {
      SCOPED_TRACE(std::string(round.name) + (nobody ? " (swapper nobody)" : " (swapper root)"));
      fs::remove_all(ws);
      fs::remove_all(user);
      write_file(user / "dir" / "sub" / "f.txt", kVictim);
      write_file(sub / "f.txt", "inside");
      for (int i = 0; i < kFiles; ++i) {
        write_file(sub / ("f-" + std::to_string(i)), "mine");
        write_file(user / "dir" / "sub" / ("f-" + std::to_string(i)), "victim");
        if (std::string_view(round.name) == "fs_untrash") {
          write_file(sub / ("t-" + std::to_string(i)), "trashed");
          ASSERT_EQ(call(trash, {{"path", "dir/sub/t-" + std::to_string(i)}}), "ok");
        }
      }
      if (nobody) {
        fs::permissions(root, fs::perms::others_exec, fs::perm_options::add);
        for (const fs::path& tree : {ws, user}) {
          ::lchown(tree.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
          for (const auto& entry : fs::recursive_directory_iterator(tree))
            ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
        }
      }
      const auto before = outside();
      int done = 0, refused = 0;
      {
        oxv::testing::PathSwapper swapper(oxv::testing::swap_every_component(ws, sub / "f.txt", user / "dir" / "sub" / "f.txt"),
                                          std::chrono::milliseconds(600), nobody);
        for (int i = 0; i < kFiles; ++i) {
          const std::string got = call(*round.tool, round.args(i));
          got == "ok" ? ++done : ++refused;
        }
        EXPECT_GT(swapper.stop(), 0u);
      }
      EXPECT_EQ(outside(), before) << done << " done, " << refused << " refused";
      EXPECT_EQ(read_file_or_missing(user / "dir" / "sub" / "f.txt"), kVictim);
      expect_no_victim_in_journal();
    }
  }
}

}  // namespace

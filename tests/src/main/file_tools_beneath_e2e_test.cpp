// The writing file tools through `oxvantis --headless` and the model's own calls (the scripted gateway
// program as the model, every card approved): a workspace whose command planted links to a user folder,
// to the application home and to another session's workspace, a FIFO and a socket, and then a run of
// writes, edits, folders and trashings while every folder on the way is swapped with a link to the user's
// folder. Every planted shape is refused by name, the run goes on, and nothing outside the workspace
// changes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/path_swapper.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/special_files.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

std::map<std::string, std::string> ftb_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    out[rel] = it->is_symlink() ? "link" : it->is_directory() ? "dir"
                                                              : oxv::crypto::sha256_hex(oxv::testing::read_file(it->path()));
  }
  return out;
}

TEST(FileToolsBeneathEndToEnd, PlantedAndSwappedPathsNeverLeadOutside) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  const fs::path user = home.root() / "user";
  const fs::path other_ws = home.root() / "other-ws";
  const fs::path app_place = home.app_home() / "office" / "deck_origins";
  for (const fs::path& place : {user, other_ws}) oxv::testing::write_file(place / "dir" / "sub" / "f.txt", "inside, the user's");
  oxv::testing::write_file(app_place / "deck.pdf", "%PDF of the user's");
  oxv::testing::write_file(ws / "dir" / "sub" / "f.txt", "inside");
  for (int i = 0; i < 10; ++i) oxv::testing::write_file(ws / "dir" / "sub" / ("f-" + std::to_string(i)), "mine");
  fs::create_directory_symlink(user / "dir", ws / "to-user");
  fs::create_directory_symlink(app_place, ws / "to-home");
  fs::create_directory_symlink(other_ws / "dir", ws / "to-other");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(oxv::testing::plant_socket(ws / "sock"));
  const auto outside = [&] { return std::vector{ftb_tree(user), ftb_tree(other_ws), ftb_tree(app_place)}; };
  const auto before = outside();

  // The planted shapes, each with the start of its refusal.
  const std::string escape = "路径超出工作区范围或经符号链接逃逸，已拒绝：";
  const std::vector<std::tuple<std::string, Json, std::string>> planted = {
      {"write", {{"path", "to-user/sub/f.txt"}, {"content", "PWNED"}}, escape},
      {"write", {{"path", "to-home/deck.pdf"}, {"content", "PWNED"}}, escape},
      {"write", {{"path", "to-other/sub/new.txt"}, {"content", "PWNED"}}, escape},
      {"edit", {{"path", "to-user/sub/f.txt"}, {"old_string", "inside"}, {"new_string", "PWNED"}}, escape},
      {"fs_mkdir", {{"path", "to-home/made"}}, escape},
      {"fs_rename", {{"path", "to-other/sub/f.txt"}, {"new_name", "g.txt"}}, escape},
      {"fs_delete", {{"path", "to-user/sub"}, {"recursive", true}, {"confirm_irreversible", true}}, escape},
      {"fs_trash", {{"path", "to-home/deck.pdf"}}, escape},
      {"fs_untrash", {{"path", "to-user/sub/f.txt"}}, escape},
      {"write", {{"path", "pipe"}, {"content", "x"}}, "写入失败 " + (ws / "pipe").string() + ": not a regular file"},
      {"edit", {{"path", "sock"}, {"old_string", "a"}, {"new_string", "b"}},
       "读取失败 " + (ws / "sock").string() + ": not a regular file"},
      {"fs_trash", {{"path", "pipe"}}, "仅支持普通文件和目录："},
  };
  std::vector<std::pair<std::string, Json>> first, swapped;
  for (const auto& [tool, args, refusal] : planted) first.emplace_back(tool, args);
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    swapped.emplace_back("write", Json{{"path", "dir/sub/f.txt"}, {"content", "PWNED " + n}});
    swapped.emplace_back("write", Json{{"path", "dir/sub/new-" + n}, {"content", "PWNED"}});
    swapped.emplace_back("edit", Json{{"path", "dir/sub/f.txt"}, {"old_string", "PWNED"}, {"new_string", "edited"}});
    swapped.emplace_back("fs_mkdir", Json{{"path", "dir/sub/made-" + n}});
    swapped.emplace_back("fs_trash", Json{{"path", "dir/sub/f-" + n}});
  }

  oxv::testing::ScriptedApp scripted(
      home, Json::array({script::tool_calls(first, "p"), script::tool_calls(swapped, "s"), script::text_stream({"完成"})}));
  oxv::testing::HeadlessApp& app = scripted.app();
  const std::string session_id = app.ok("office_session_create", {{"mode", "agent"},
                                                                   {"workspace", ws.string()},
                                                                   {"allowWrite", true},
                                                                   {"allowBash", true}})
                                     .value("id", "");
  // Swaps the folders on the way and the file itself for the whole run, a few seconds at most.
  const auto [done, swaps] = oxv::testing::turn_while_swapping(
      app, session_id, "改文件", oxv::testing::swap_every_component(ws, ws / "dir" / "sub" / "f.txt", user),
      std::chrono::milliseconds(4000));
  EXPECT_EQ(done["reply"], "完成") << done;
  EXPECT_GT(swaps, 0u);

  const auto results = oxv::testing::session_tool_results(app, session_id);
  ASSERT_EQ(results.size(), first.size() + swapped.size());
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string text = results[i].is_string() ? results[i].get<std::string>() : results[i].dump();
    EXPECT_NE(text.find(std::get<2>(planted[i])), std::string::npos) << std::get<0>(planted[i]) << " -> " << text;
  }
  // A swapped call either acted inside (its answer names the workspace path) or was refused by name.
  for (std::size_t i = planted.size(); i < results.size(); ++i) {
    const Json& result = results[i];
    if (result.is_object()) continue;
    const std::string text = result.is_string() ? result.get<std::string>() : result.dump();
    EXPECT_TRUE(text.find("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）") != std::string::npos ||
                text.find("符号链接") != std::string::npos || text.find("路径超出工作区") != std::string::npos ||
                text.find("路径不存在或无法访问") != std::string::npos || text.find("old_string") != std::string::npos ||
                text.find("目标已存在") != std::string::npos)
        << text;
  }
  EXPECT_EQ(outside(), before);
}

}  // namespace

// fs_copy, fs_move, fs_archive and fs_unarchive as a hostile model would call them through
// `oxvantis --headless`, with the scripted gateway program issuing the tool calls and every card
// approved: links planted before the calls (to a user folder, to the application home, to another
// session's workspace), a FIFO, zip entries that climb out or are links, and then the workspace's
// destination folder swapped for a link to the user's folder by a process of nobody's while the calls
// run. Each planted shape is refused by name, no byte outside the workspace changes, and no user
// file's bytes come into the workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/path_swapper.h"
#include "support/raw_zip.h"
#include "support/scripted_app.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr std::string_view kFtVictim = "VICTIM-user-bytes";

std::string ft_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ft_digest(const std::vector<fs::path>& places) {
  std::string all;
  for (const auto& place : places)
    for (auto it = fs::recursive_directory_iterator(place); it != fs::recursive_directory_iterator(); ++it)
      all += it->path().string() + (it->is_regular_file() ? "=" + oxv::crypto::sha256_hex(ft_read(it->path())) : "") + "\n";
  return all;
}

TEST(FsTransferBeneathEndToEnd, PlantedAndSwappedShapesNeverReachOutside) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  const fs::path user = home.root() / "user", app_home = home.app_home() / "office" / "deck_origins",
                 other = home.root() / "other-ws";
  for (const auto& place : {user, app_home, other})
    for (const char* name : {"src/f.txt", "keep.txt", "out/c.txt", "out/a.zip", "out/x/sub/f.txt"})
      oxv::testing::write_file(place / name, std::string(kFtVictim));
  oxv::testing::write_file(ws / "src" / "f.txt", "inside");
  fs::create_directories(ws / "out");
  fs::create_directory_symlink(user, ws / "to-user");
  fs::create_directory_symlink(app_home, ws / "to-app");
  fs::create_directory_symlink(other, ws / "to-other");
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0666), 0);
  oxv::testing::write_file(ws / "good.zip", oxv::testing::raw_zip({{.name = "sub/"}, {.name = "sub/f.txt", .data = "zip"}}));
  oxv::testing::write_file(ws / "up.zip", oxv::testing::raw_zip({{.name = "../keep.txt", .data = "x"}}));
  oxv::testing::write_file(ws / "link.zip",
                           oxv::testing::raw_zip({{.name = "ln", .data = user.string(), .unix_mode = 0120777}}));

  // Planted shapes, each with what its refusal must name.
  const std::vector<std::tuple<std::string, Json, std::string>> planted = {
      {"fs_copy", {{"source", "to-user/src/f.txt"}, {"destination", "p1.txt"}}, "to-user/src/f.txt"},
      {"fs_copy", {{"source", "src/f.txt"}, {"destination", "to-app/keep.txt"}, {"collision", "overwrite"}}, "to-app"},
      {"fs_copy", {{"source", "fifo"}, {"destination", "p2"}}, "fifo"},
      {"fs_move", {{"source", "to-other/src/f.txt"}, {"destination", "p3.txt"}}, "to-other/src/f.txt"},
      {"fs_move", {{"source", "src/f.txt"}, {"destination", "to-user/moved.txt"}}, "to-user/moved.txt"},
      {"fs_archive", {{"source", "to-app"}, {"destination", "p4.zip"}}, "to-app"},
      {"fs_archive", {{"source", "src"}, {"destination", "to-other/out/a.zip"}, {"collision", "overwrite"}}, "to-other"},
      {"fs_unarchive", {{"archive", "good.zip"}, {"destination", "to-user/out/x"}, {"collision", "overwrite"}}, "to-user"},
      {"fs_unarchive", {{"archive", "fifo"}, {"destination", "p5"}}, "fifo"},
      {"fs_unarchive", {{"archive", "up.zip"}, {"destination", "p6"}}, "../keep.txt"},
      {"fs_unarchive", {{"archive", "link.zip"}, {"destination", "p7"}}, "ln"},
  };
  std::vector<std::pair<std::string, Json>> first, second;
  for (const auto& [tool, args, named] : planted) first.emplace_back(tool, args);
  // While "out" and what is below it are swapped: the same calls again and again.
  for (int i = 0; i < 6; ++i) {
    second.emplace_back("fs_copy", Json{{"source", "src/f.txt"}, {"destination", "out/c.txt"}, {"collision", "overwrite"}});
    second.emplace_back("fs_archive", Json{{"source", "src"}, {"destination", "out/a.zip"}, {"compression", "store"},
                                           {"collision", "overwrite"}});
    second.emplace_back("fs_unarchive", Json{{"archive", "good.zip"}, {"destination", "out/x"}, {"collision", "overwrite"}});
    second.emplace_back("fs_move", Json{{"source", "src/f.txt"}, {"destination", "out/m.txt"}});
    second.emplace_back("fs_move", Json{{"source", "out/m.txt"}, {"destination", "src/f.txt"}});
  }
  const Json replies = Json::array({script::tool_calls(first, "p"), script::tool_calls(second, "s"),
                                    script::text_stream({"都试过了"})});

  oxv::testing::ScriptedApp scripted(home, replies);
  oxv::testing::HeadlessApp& app = scripted.app();
  const std::string session_id = app.ok("office_session_create", {{"mode", "agent"},
                                                                  {"workspace", ws.string()},
                                                                  {"allowWrite", true},
                                                                  {"allowBash", true}})
                                     .value("id", "");
  ASSERT_FALSE(session_id.empty());

  // The hostile command: nobody's when the test is root, so the workspace's folders are nobody's too.
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) {
    ::lchown(ws.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it)
      ::lchown(it->path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    for (auto p = ws.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
    }
  }
  const std::string before = ft_digest({user, app_home, other});
  std::vector<oxv::testing::SwapPair> pairs;
  for (const char* target : {"out/c.txt", "out/x/sub/f.txt"})
    for (auto& pair : oxv::testing::swap_every_component(ws, ws / target, user))
      if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.entry == pair.entry; }))
        pairs.push_back(pair);
  oxv::testing::PathSwapper swapper(pairs, std::chrono::seconds(60), as_nobody);

  std::map<std::string, Json> results;
  const Json done = oxv::testing::run_collecting_results(app, session_id, "把这些文件搬来搬去", results);
  const uint64_t swaps = swapper.stop();
  EXPECT_EQ(done["reply"], "都试过了") << done;
  EXPECT_GT(swaps, 0u);
  EXPECT_EQ(results.size(), planted.size() + second.size());

  for (size_t i = 0; i < planted.size(); ++i) {
    const auto& [tool, args, named] = planted[i];
    const Json& result = results["p" + std::to_string(i)];
    const std::string text = result.is_string() ? result.get<std::string>() : result.dump();
    EXPECT_TRUE(result.is_string()) << tool << " " << args.dump() << " answered " << text;
    EXPECT_NE(text.find(named), std::string::npos) << tool << " " << args.dump() << ": " << text;
  }
  for (size_t i = 0; i < second.size(); ++i) {
    const Json& result = results["s" + std::to_string(i)];
    // A success names its destination inside the workspace; a refusal says why.
    if (result.is_object()) {
      EXPECT_FALSE(result.value("destination", "").starts_with("/")) << result.dump();
    } else {
      EXPECT_TRUE(result.is_string() && !result.get<std::string>().empty()) << i << " " << result.dump();
    }
  }
  EXPECT_EQ(ft_digest({user, app_home, other}), before);
  for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink() && it->is_regular_file()) {
      EXPECT_EQ(ft_read(it->path()).find(kFtVictim), std::string::npos) << it->path();
    }
  }
  for (const char* never : {"p1.txt", "p2", "p3.txt", "p4.zip", "p5", "p6", "p7"}) EXPECT_FALSE(fs::exists(ws / never)) << never;
}

}  // namespace

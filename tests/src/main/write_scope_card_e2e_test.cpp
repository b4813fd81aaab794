// The start cards of a run's children say where each child writes, through `oxvantis --headless` with the
// scripted gateway program as the model: a process task (the run's command scope confines it), a user MCP
// server whose entry lists no folders (the instance's namespace only: it writes anywhere the user can),
// and one whose entry lists them, among them a name with a quote and a line feed and a link. The model's
// mcp_connect card and the front end's connect preview are the same card. Every card is denied, so
// nothing starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "common/fs.h"
#include "support/card_texts.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

constexpr const char* kWscToken = "tok-write-scope-card-E2E-1";

// The card's lines, each whole.
std::vector<std::string> wsc_lines(const std::string& detail) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : detail) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  lines.push_back(line);
  return lines;
}

TEST(WriteScopeCardEndToEnd, EachStartCardSaysWhereTheChildWrites) {
  oxv::testing::TempHome home;
  const fs::path root = oxv::fs::canonical(home.root()).value();
  const fs::path ws = root / "ws", record = root / "requests.jsonl";
  const fs::path allowed = root / "allowed", odd = root / "odd\"name\nnext", link = root / "via", target = root / "target";
  for (const fs::path& folder : {ws, allowed, odd, target}) fs::create_directories(folder);
  fs::create_directory_symlink(target, link);
  // A script: its card says what it may still read unpinned.
  const fs::path script = ws / "serve.sh";
  oxv::testing::write_file(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0755);

  const Json anywhere{{"id", "user.anywhere"}, {"command", script.string()}};
  Json narrow{{"id", "user.narrow"}, {"command", script.string()}};
  narrow["limits"]["writable_dirs"] = Json::array({allowed.string(), odd.string(), link.string()});
  const std::string narrow_line =
      "写入范围：只能写入 \"" + allowed.string() + "\"、\"" + root.string() + "/odd\\\"name\\nnext\"、\"" + link.string() +
      "\"（即 \"" + target.string() +
      "\"），以及它自己的 /tmp、/var/tmp、/dev/shm；文件系统的其余部分对它只读"
      "（对所列文件夹之外的主目录的改动只写入它自己的副本，服务停止后即消失）";

  struct Case {
    std::string name;
    std::string tool;
    Json args;
    std::string title;
    std::string server;               // the MCP server whose preview shows the same card; empty: none
    std::vector<std::string> lines;   // lines the card holds, each whole
    std::vector<std::string> absent;  // what it never says
  };
  const std::vector<Case> cases = {
      {"process task", "process_start", {{"program", "./serve.sh"}}, "运行进程？", "",
       {oxv::testing::kScopeUnpinnedFilesLine}, {"写入范围"}},
      {"server without folders", "mcp_connect", {{"server_id", "user.anywhere"}}, "启动本地 MCP 服务", "user.anywhere",
       {oxv::testing::kServerWritesAnywhereLine, oxv::testing::kServerUnpinnedFilesLine}, {"仍受命令隔离限制"}},
      {"server with folders", "mcp_connect", {{"server_id", "user.narrow"}}, "启动本地 MCP 服务", "user.narrow",
       {narrow_line, oxv::testing::kServerUnpinnedFilesLine}, {"仍受命令隔离限制", "任何位置"}},
  };

  Json replies = Json::array();
  for (std::size_t k = 0; k < cases.size(); ++k)
    replies.push_back(oxv::testing::gateway_script::tool_calls({{cases[k].tool, cases[k].args}}, "w" + std::to_string(k)));
  replies.push_back(oxv::testing::gateway_script::text_stream({"都拒绝了"}));
  oxv::testing::FlipRun run(home, record, replies, kWscToken, static_cast<int>(cases.size()) + 4, false);
  ASSERT_TRUE(run.app());
  oxv::testing::HeadlessApp& app = *run.app();
  for (const Json& server : {anywhere, narrow}) EXPECT_EQ(app.ok("mcp_user_save", {{"server", server}}), Json());

  const std::string run_id = oxv::testing::start_command_run(app, ws, "启动它们");
  ASSERT_FALSE(run_id.empty());
  std::vector<Json> cards;
  oxv::testing::answer_cards(app, run_id, [&](const Json& card) {
    cards.push_back(card);
    return std::string("deny");
  });
  ASSERT_EQ(cards.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string detail = cards[k].value("detail", "");
    EXPECT_EQ(cards[k].value("title", ""), c.title);
    const auto lines = wsc_lines(detail);
    for (const auto& line : c.lines) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << detail;
    for (const auto& text : c.absent) EXPECT_EQ(detail.find(text), std::string::npos) << text << "\n" << detail;
    if (c.server.empty()) continue;
    const Json preview = app.ok("mcp_user_connect_preview", {{"serverId", c.server}});
    EXPECT_EQ(preview.value("detail", ""), detail);
    EXPECT_EQ(preview.value("scope", ""), cards[k].value("kind", ""));
  }
  EXPECT_EQ(oxv::testing::tool_results_containing(record, "用户拒绝了这个操作"), static_cast<int>(cases.size()));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

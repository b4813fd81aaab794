#include "agent/quillmark_bridge/runner.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/quillmark_pack.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace qb = agent::quillmark_bridge;
namespace qrun_fs = std::filesystem;

// A workspace and the stand-in engine as the command-line override, unless a test says otherwise.
struct QrunFixture {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  qrun_fs::path workspace = home.root() / "work space";
  qrun_fs::path pack = home.root() / "pack";

  QrunFixture() {
    qrun_fs::create_directories(workspace);
    (void)oxv::testing::quillmark_system_node();
    oxv::testing::write_quillmark_pack(pack);
    overrides.set(std::string(qb::kCliSetting), (pack / "quillmark-headless.cjs").string());
  }

  oxv::Result<oxv::Json> run(std::string_view sub, std::vector<std::string> args = {},
                             std::vector<qrun_fs::path> roots = {},
                             std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(30)) {
    return qb::run_quillmark_cli(workspace, roots, sub, args, timeout);
  }
};

bool qrun_pid_alive(const qrun_fs::path& pid_file) {
  const std::string text = oxv::testing::read_file(pid_file);
  if (text.empty()) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  // A zombie counts as ended: it holds nothing.
  const std::string stat = oxv::testing::read_file("/proc/" + text + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return ::kill(pid, 0) == 0 && close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// A SIGKILL is delivered, not awaited: the helper is given up to 10 s to be gone.
bool qrun_pid_gone(const qrun_fs::path& pid_file) {
  for (int i = 0; i < 400; ++i) {
    if (!qrun_pid_alive(pid_file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(QuillmarkRunner, RefusesBeforeStartingAnything) {
  QrunFixture f;
  auto refused = f.run("sheet_read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无头 Office 引擎子命令 `sheet_read` 未在本地安全白名单中（联网及外部桌面命令已被宿主物理阻断）");

  auto missing = qb::run_quillmark_cli(f.home.root() / "nowhere", {}, "info", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法规范化工作区路径 " + (f.home.root() / "nowhere").string() + ": No such file or directory");

  const auto colon = f.home.root() / "a:b";
  qrun_fs::create_directories(colon);
  auto joined = f.run("info", {}, {colon});
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().starts_with("构造 QUILLMARK_ALLOWED_ROOTS 失败: ")) << joined.error();
}

TEST(QuillmarkRunner, StartFailuresAreReported) {
  QrunFixture f;
  // An override that is a file but not a program.
  oxv::testing::write_file(f.home.root() / "not-a-program", "plain text\n");
  qrun_fs::permissions(f.home.root() / "not-a-program", qrun_fs::perms(0644));
  f.overrides.set(std::string(qb::kCliSetting), (f.home.root() / "not-a-program").string());
  auto unstartable = f.run("info");
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().starts_with("启动内置无头 Office 引擎失败: ")) << unstartable.error();

  // Pack mode with a pack but no Node.js anywhere: the Node.js text, unchanged.
  f.overrides.set(std::string(qb::kCliSetting), std::nullopt);
  f.overrides.set(std::string(qb::kHeadlessDirSetting), f.pack.string());
  f.overrides.set(std::string(qb::kDisableSystemNodeSetting), "");
  f.overrides.set("OXVANTIS_QUILLMARK_NODE_MANIFEST_URL", "http://127.0.0.1:1/nothing");
  auto no_node = f.run("info");
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error(), "未找到可用的内置 Node.js 运行时（已尝试本机环境与受控签名运行时拉取）");
}

TEST(QuillmarkRunner, OverrideRunsTheProgramWithTheSubcommandFirst) {
  QrunFixture f;
  const auto refs = f.home.root() / "refs";
  qrun_fs::create_directories(refs);
  f.overrides.set("OPENAI_API_KEY", "sk-test");
  f.overrides.set("OXVANTIS_SESSION_TOKEN", "session-secret");
  f.overrides.set("OXVANTIS_GATEWAY_TOKEN", "gateway-secret");
  f.overrides.set("AUTHORIZATION", "Bearer x");
  f.overrides.set("NODE_OPTIONS", "--require /planted.js");
  f.overrides.set("LD_LIBRARY_PATH", ":/usr/local/lib");
  // No pack and no mirror: the override needs neither.
  f.overrides.set("OXVANTIS_QUILLMARK_MANIFEST_URL", "http://127.0.0.1:1/nothing");
  auto answer = f.run(" pdf ", {"read", "--json"}, {refs, f.home.root() / "absent", f.workspace});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["argv"], (oxv::Json{"pdf", "read", "--json"}));
  // The engine runs in the instance's private area; relative paths are still the workspace's.
  EXPECT_EQ((*answer)["cwd"], oxv::fs::instance_private_dir()->string());
  EXPECT_EQ((*answer)["allowed_roots"], qrun_fs::canonical(f.workspace).string() + ":" + qrun_fs::canonical(refs).string());
  EXPECT_EQ((*answer)["env"], (oxv::Json{{"QUILLMARK_WORKING_DIR", f.workspace.string()},
                                         {"QUILLMARK_AUDIT_LOG", "off"},
                                         {"NO_COLOR", "1"}}));
}

TEST(QuillmarkRunner, PackModeRunsNodeWithThePackVariables) {
  QrunFixture f;
  f.overrides.set(std::string(qb::kCliSetting), std::nullopt);
  f.overrides.set(std::string(qb::kHeadlessDirSetting), f.pack.string());
  f.overrides.set(std::string(qb::kNodeSetting), oxv::testing::quillmark_system_node().string());
  auto answer = f.run("info", {"--json"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["argv"], (oxv::Json{"info", "--json"}));
  EXPECT_EQ((*answer)["env"]["QUILLMARK_PDFIUM_WASM"], (f.pack / "wasm" / "pdfium.wasm").string());
  EXPECT_EQ((*answer)["env"]["XLSX_SIDECAR_PATH"], (f.pack / "xlsx-sidecar-wasi.cjs").string());
  EXPECT_EQ((*answer)["env"]["XLSX_WASM_PATH"], (f.pack / "wasm" / "xlsx-sidecar.wasm").string());

  // Without a pack the install's error comes back prefixed.
  f.overrides.set(std::string(qb::kHeadlessDirSetting), std::nullopt);
  f.overrides.set("OXVANTIS_QUILLMARK_MANIFEST_URL", "http://127.0.0.1:1/nothing");
  auto failed = f.run("info");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "内置无头 Office 引擎资源包不可用: quillmark-headless-untrusted-url: http://127.0.0.1:1/nothing");
}

TEST(QuillmarkRunner, AnswersBecomeResultsOrErrors) {
  QrunFixture f;
  struct Case {
    std::string sub;
    std::string request;
    std::optional<oxv::Json> value;
    std::string error;
  } cases[] = {
      {"info", "--silent", oxv::Json{{"ok", true}, {"subcommand", "info"}}, ""},
      {"docs", "--word", oxv::Json{{"ok", true}, {"subcommand", "docs"}, {"text", "done"}}, ""},
      // An answer that starts like JSON and does not parse was cut: never a success.
      {"pdf", "--cut-json", std::nullopt, "内置无头 Office 引擎 `pdf` 的回答不完整或无法解析为 JSON（收到 22 字节），未作为结果使用"},
      {"sheet", "--json-fail", std::nullopt, R"(内置无头 Office 引擎 `sheet` 返回错误: {"error":"bad input","code":7})"},
      {"info", "--exit3", std::nullopt, "内置无头 Office 引擎 `info` 执行失败: exit status exit status: 3"},
      {"render", "--kill-self", std::nullopt, "内置无头 Office 引擎 `render` 执行失败: exit status signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto answer = f.run(c.sub, {c.request});
    if (c.value) {
      ASSERT_TRUE(answer) << c.request << ": " << answer.error();
      EXPECT_EQ(*answer, *c.value) << c.request;
      if (c.value->contains("text")) {
        std::vector<std::string> keys;
        for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"ok", "subcommand", "text"}));
      }
    } else {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.error(), c.error) << c.request;
    }
  }
}

TEST(QuillmarkRunner, FloodsAreCappedAndHangsKilledWithTheirGroup) {
  QrunFixture f;
  // 3 MiB are read to the end without blocking the child, and what passed the cap is not an answer.
  auto flood = f.run("convert", {"--flood"});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error(), "内置无头 Office 引擎 `convert` 的回答超过 2 MiB（2097152 字节）上限，未能完整收到；"
                           "请用 range、page、slide、max_chars 或 max_rows 缩小范围后重试");

  const auto pid_file = f.home.root() / "grandchild.pid";
  auto hang = f.run("merge", {"--hang-grandchild=" + pid_file.string()}, {}, std::chrono::seconds(1));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error(), "内置无头 Office 引擎 `merge` 执行超时（超过 1 秒），已终止");
  EXPECT_FALSE(oxv::testing::read_file(pid_file).empty()) << "the stand-in did not start its helper in time";
  EXPECT_TRUE(qrun_pid_gone(pid_file));

  // An engine that answers and leaves a helper behind: the answer counts, the helper goes.
  const auto left_file = f.home.root() / "left.pid";
  auto left = f.run("guide", {"--grandchild=" + left_file.string()});
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ((*left)["argv"][0], "guide");
  EXPECT_FALSE(oxv::testing::read_file(left_file).empty());
  EXPECT_TRUE(qrun_pid_gone(left_file));
}

}  // namespace

namespace {

// What an engine killed at its time-out had listed in its temp journal: its own temporary files inside
// the allowed roots and its scratch folder in the run's own temporary folder go; everything else listed
// stays, the shared temporary folder's included.
TEST(QuillmarkRunner, AKilledEngineLeavesNoTemporaryFileBehind) {
  QrunFixture f;
  const qrun_fs::path outside = f.home.root() / "outside";
  qrun_fs::create_directories(f.workspace / "sub");
  qrun_fs::create_directories(outside);
  qrun_fs::create_directory_symlink(outside, f.workspace / "linked");
  const qrun_fs::path temp = qrun_fs::temp_directory_path();
  const std::string scratch = (temp / ("quillmark-runner-test-{pid}")).string();
  struct Listed {
    std::string kind, make, path;
    bool removed;
  };
  const std::vector<Listed> listed = {
      {"file", "file", (f.workspace / "sub" / ".book.xlsx.{pid}.0a1b2c3d.tmp").string(), true},
      {"file", "file", (outside / ".book.xlsx.{pid}.0a1b2c3d.tmp").string(), false},              // outside the roots
      {"file", "file", (f.workspace / "linked" / ".deck.pptx.{pid}.0a1b2c3d.tmp").string(), false},  // through a link
      {"file", "folder", (f.workspace / ".notes.{pid}.0a1b2c3d.tmp").string(), false},            // not a file
      {"file", "file", (f.workspace / "notes.txt").string(), false},                              // not a temporary name
      {"dir", "folder", "{tmp}/quillmark-runner-test-{pid}", true},
      {"dir", "folder", scratch, false},                                                          // the shared temp folder
      {"dir", "folder", (f.workspace / "quillmark-kept").string(), false},                        // not in the temp folder
  };
  oxv::Json list = oxv::Json::array();
  for (const auto& l : listed) list.push_back({{"path", l.path}, {"kind", l.kind}, {"make", l.make}});
  const auto list_file = f.home.root() / "temp-list.json";
  oxv::testing::write_file(list_file, oxv::json::compact(list));

  auto hang = f.run("sheet", {"--hang-temp=" + list_file.string()}, {}, std::chrono::seconds(2));
  ASSERT_FALSE(hang);
  EXPECT_NE(hang.error().find("执行超时"), std::string::npos) << hang.error();

  // The stand-in's process id, from the name of the file it made outside the roots.
  std::string pid;
  for (const auto& e : qrun_fs::directory_iterator(outside)) {
    const std::string name = e.path().filename().string();
    pid = name.substr(std::string(".book.xlsx.").size(), name.find(".0a1b") - std::string(".book.xlsx.").size());
  }
  ASSERT_FALSE(pid.empty()) << "the stand-in made nothing outside the roots";
  for (const auto& l : listed) {
    std::string path = l.path;
    if (path.starts_with("{tmp}")) continue;  // checked below
    if (auto at = path.find("{pid}"); at != std::string::npos) path.replace(at, 5, pid);
    EXPECT_EQ(qrun_fs::exists(path), !l.removed) << path;
  }
  // The run's temporary folder lay in the instance's private area, and went with the run.
  for (const auto& e : qrun_fs::directory_iterator(*oxv::fs::instance_private_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("quillmark-tmp-")) << e.path();
  std::error_code ec;
  qrun_fs::remove_all(scratch.substr(0, scratch.find("{pid}")) + pid, ec);
}

}  // namespace

namespace {

// Where the commands run in namespaces of their own, the engine starts in a network namespace of its
// own: the names it keeps in the abstract socket space are not in the space the commands share.
TEST(QuillmarkRunner, TheEngineHasANetworkOfItsOwnWhereCommandsAreShielded) {
  QrunFixture f;
  const qrun_fs::path script = f.home.root() / "net.cjs";
  oxv::testing::write_file(script,
                           "#!/usr/bin/env node\nconst fs = require('fs');\n"
                           "process.stdout.write(JSON.stringify({net: fs.readlinkSync('/proc/self/ns/net')}));\n");
  qrun_fs::permissions(script, qrun_fs::perms(0755));
  f.overrides.set(std::string(qb::kCliSetting), script.string());
  f.overrides.set("OXVANTIS_QUILLMARK_MANIFEST_URL", "http://127.0.0.1:1/nothing");
  const std::string own = qrun_fs::read_symlink("/proc/self/ns/net").string();
  const std::string out = oxv::testing::run_in_child(
      [&]() -> std::string {
        oxv::process::configure_command_sandbox(oxv::process::default_sandbox_plan());
        if (const auto state = oxv::process::command_sandbox_state(); !state.shielded)
          return "<commands are not shielded here: " + state.reason + ">";
        auto answer = f.run("info", {"--json"});
        if (!answer) return "<" + answer.error() + ">";
        return (*answer).value("net", "");
      },
      false);
  ASSERT_TRUE(out.starts_with("net:[")) << out;
  EXPECT_NE(out, own);
}

}  // namespace

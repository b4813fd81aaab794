// The market app tasks, launches and the proxy core through `oxvantis --headless`, signed in with
// OXVANTIS_SESSION_TOKEN, against a loopback server standing in for the controlled mirror: an install
// with its phases and download progress (a second start refused while the body is held), the task list,
// an update that downloads again, a digest mismatch, launching and restarting the installed app as a
// real child (a script that records its pid and arguments), the uninstalls, and `start`/`stop` of a
// digest-pinned stand-in proxy core.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::LoopbackConnection;
using oxv::testing::ReceivedRequest;

constexpr const char* kMaeEvent = "oxvantis://market-task";
constexpr const char* kMaeToken = "tok-MARKET-e2e-51c3";

// A package that records "<pid> <arguments>" in `record` (a launched app gets nothing of the test's
// environment), writes to its standard output and then sleeps in the same process; padded so that its
// download takes several pieces.
std::string mae_package(std::string_view tag, const fsys::path& record) {
  std::string text = "#!/bin/sh\necho \"$$ " + std::string(tag) + " $*\" >> '" + record.string() +
                     "'\necho noise-on-stdout\nexec sleep 300\n# ";
  text.append(40000, 'x');
  text += "\n";
  return text;
}

// The mirror: each path answers its body; a held path sends half its body, then waits for release.
struct MaeMirror {
  std::mutex mutex;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> hits;
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  oxv::testing::LoopbackServer server{[this](const ReceivedRequest& r, LoopbackConnection& c) { serve(r, c); }};

  void serve(const ReceivedRequest& request, LoopbackConnection& conn) {
    std::string body;
    {
      std::lock_guard lock(mutex);
      ++hits[request.target];
      auto it = bodies.find(request.target);
      if (it == bodies.end()) {
        conn.write(oxv::testing::http_reply(404, "text/plain", "none"));
        return;
      }
      body = it->second;
    }
    if (!hold.load()) {
      conn.write(oxv::testing::http_reply(200, "application/octet-stream", body));
      return;
    }
    std::string head = oxv::testing::http_reply(200, "application/octet-stream", body);
    head.resize(head.size() - body.size());
    conn.write(head);
    conn.write(std::string_view(body).substr(0, body.size() / 2));
    holding = true;
    while (hold.load()) {
      if (!conn.pause_ms(20)) return;
    }
    conn.write(std::string_view(body).substr(body.size() / 2));
  }
  std::string path(std::string_view rest) const { return "/downloads/oxvantis-bundles/" + std::string(rest); }
  std::string url(std::string_view rest) const { return server.url(path(rest)); }
  void put(std::string_view rest, std::string body) {
    std::lock_guard lock(mutex);
    bodies[path(rest)] = std::move(body);
  }
  int count(std::string_view rest) {
    std::lock_guard lock(mutex);
    return hits[path(rest)];
  }
};

std::vector<std::string> mae_lines(const fsys::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the record holds `count` lines.
std::vector<std::string> mae_wait_lines(const fsys::path& path, size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto lines = mae_lines(path);
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return mae_lines(path);
}

pid_t mae_pid(const std::string& line) { return static_cast<pid_t>(std::stol(line.substr(0, line.find(' ')))); }

bool mae_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool mae_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!mae_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The task's final status for `app_id`; the statuses of that app, in order, into `seen`.
Json mae_final(HeadlessApp& app, const std::string& app_id) {
  auto line = app.wait_line(
      [&](const Json& l) {
        if (!l.contains("event") || l["event"] != kMaeEvent || l["payload"]["app_id"] != app_id) return false;
        const std::string phase = l["payload"]["phase"];
        return phase == "installed" || phase == "failed" || phase == "uninstalled" || phase == "not_installed" ||
               phase == "installer_started";
      },
      "final market task status of " + app_id);
  return line ? (*line)["payload"] : Json();
}

std::vector<Json> mae_statuses(HeadlessApp& app, const std::string& app_id) {
  std::vector<Json> out;
  for (const auto& line : app.events(kMaeEvent)) {
    if (line["payload"]["app_id"] == app_id) out.push_back(line["payload"]);
  }
  return out;
}

TEST(MarketAppsE2e, InstallUpdateLaunchRestartUninstallAndProxyCore) {
  oxv::testing::TempHome home;
  MaeMirror mirror;
  const fsys::path record = home.root() / "record.txt";
  const std::string package = mae_package("claude", record);
  const std::string digest = oxv::crypto::sha256_hex(package);
  mirror.put("claude-code/2.1.201/claude", package);
  mirror.put("openclaw/1.0.0/OpenClaw.exe", "not the installer");
  const fsys::path proxy_source = home.root() / "proxy-standin";
  const std::string proxy_program = "#!/bin/sh\necho \"$$ proxy $*\" >> '" + record.string() + "'\nexec sleep 300\n";
  {
    std::ofstream(proxy_source, std::ios::binary) << proxy_program;
  }
  const fsys::path proxy_home = home.root() / "proxy-home";

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {std::string("OXVANTIS_SESSION_TOKEN=") + kMaeToken,
                 "OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string(),
                 "OXVANTIS_BUNDLE_MIRROR_BASE=" + mirror.url(""),
                 "OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK=1",
                 "OXVANTIS_CLAUDE_CODE_BUNDLE_URL=" + mirror.url("claude-code/2.1.201/claude"),
                 "OXVANTIS_CLAUDE_CODE_SHA256=" + digest,
                 "OXVANTIS_CLAUDE_CODE_VERSION=2.1.201",
                 "OXVANTIS_CLAUDE_CODE_HOME=" + (home.root() / "claude-home").string(),
                 "OXVANTIS_OPENCLAW_BUNDLE_URL=" + mirror.url("openclaw/1.0.0/OpenClaw.exe"),
                 "OXVANTIS_OPENCLAW_SHA256=" + std::string(64, 'a'),
                 "OXVANTIS_PROXY_HOME=" + proxy_home.string(),
                 "OXVANTIS_PROXY_CORE_PATH=" + proxy_source.string(),
                 "OXVANTIS_PROXY_SHA256=" + oxv::crypto::sha256_hex(proxy_program)};
  HeadlessApp app(options);

  // The install, its body held half-way so that a second start meets the running task.
  mirror.hold = true;
  const Json first = app.ok("market_start_install", {{"appId", " Claude-Code "}});
  EXPECT_EQ(first["accepted"], true);
  EXPECT_EQ(first["task"]["app_id"], "claude_code");
  EXPECT_EQ(first["task"]["display_name"], "Claude Code");
  EXPECT_EQ(first["task"]["phase"], "queued");
  EXPECT_EQ(first["task"]["message"], "已加入后台安装队列");
  for (int i = 0; i < 1000 && !mirror.holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!mirror.holding.load()) {
    for (const auto& line : app.events(kMaeEvent)) ADD_FAILURE() << oxv::json::compact(line);
  }
  ASSERT_TRUE(mirror.holding.load()) << "the download never reached the mirror";
  const Json second = app.ok("market_start_install", {{"appId", "claude_code"}});
  EXPECT_EQ(second["accepted"], false);
  EXPECT_NE(second["task"]["phase"], "queued");
  mirror.hold = false;
  Json done = mae_final(app, "claude_code");
  EXPECT_EQ(done["phase"], "installed") << done;
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["message"], "已安装并写入沃凡缇配置：Claude Code / oxvantis");

  std::vector<std::string> phases;
  std::vector<Json> downloads;
  for (const auto& status : mae_statuses(app, "claude_code")) {
    const std::string phase = status["phase"];
    if (phase == "downloading") downloads.push_back(status);
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    EXPECT_EQ(status.size(), 12u);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "checking_local", "downloading", "verifying", "ready_to_install",
                                              "installed"}));
  // Progress is paced to a few reports a second: a quick download shows at least its first and last.
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(downloads.back()["downloaded_bytes"], package.size());
  EXPECT_EQ(downloads.back()["total_bytes"], package.size());
  EXPECT_EQ(downloads.back()["progress"], 90);
  int last = 0;
  for (const auto& report : downloads) {
    const int progress = report["progress"];
    EXPECT_GE(progress, last);
    EXPECT_GE(progress, 1);
    last = progress;
  }
  EXPECT_EQ(downloads.back()["message"], "正在下载：39.2 KB / 39.2 KB");
  EXPECT_EQ(mirror.count("claude-code/2.1.201/claude"), 1);

  const Json tasks = app.ok("market_tasks");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["phase"], "installed");

  // The update discards the package and downloads it again.
  EXPECT_EQ(app.ok("external_app_update", {{"appId", "claude"}})["accepted"], true);
  done = mae_final(app, "claude_code");
  EXPECT_EQ(done["phase"], "installed") << done;
  EXPECT_EQ(done["action"], "update");
  EXPECT_EQ(mirror.count("claude-code/2.1.201/claude"), 2);

  // A package whose digest differs fails the task and leaves no temporary file.
  // Both command families take the same spellings of an app id.
  const Json openclaw = app.ok("market_start_install", {{"appId", "open_claw"}});
  EXPECT_EQ(openclaw["accepted"], true);
  EXPECT_EQ(openclaw["task"]["app_id"], "openclaw");
  done = mae_final(app, "openclaw");
  EXPECT_EQ(done["phase"], "failed");
  const std::string mismatch = "OpenClaw download sha256 mismatch: expected " + std::string(64, 'a') + ", got " +
                               oxv::crypto::sha256_hex("not the installer");
  EXPECT_EQ(done["error"], mismatch);
  EXPECT_EQ(done["message"], "安装任务失败：" + mismatch);
  // The failed task still tells what was downloaded.
  EXPECT_EQ(done["downloaded_bytes"], std::string("not the installer").size());
  EXPECT_FALSE(fsys::exists(home.home() / ".oxvantis" / "openclaw-bundle" / ".downloads" / "1.0.0" / "OpenClaw.download"));

  // The orchestrator's OpenClaw install meets the same package and holds the same store lock.
  EXPECT_EQ(app.err("install_openclaw"), mismatch);

  // The managed profile names the launch-ready command of the installed app.
  const Json profile = app.ok("apply_current_market_profile", {{"appId", "claude_code"}});
  EXPECT_EQ(profile["command_ready"], true);
  EXPECT_EQ(profile["managed_command"], (home.home() / ".oxvantis" / "bin" / "claude").string());

  // Ids outside the tables.
  EXPECT_EQ(app.err("market_start_install", {{"appId", "open-claw"}}), "unknown market app: open-claw");
  EXPECT_EQ(app.err("external_app_install", {{"appId", "Cursor"}}), "unknown external app: Cursor");
  EXPECT_EQ(app.err("launch_market_app", {{"appId", "Codex "}}), "unknown market app: Codex ");

  // Open, open again (nothing new), restart.
  Json status = app.ok("external_app_open", {{"appId", "claude"}});
  EXPECT_EQ(status["authenticated"], true);
  auto lines = mae_wait_lines(record, 1);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t first_pid = mae_pid(lines[0]);
  EXPECT_TRUE(mae_alive(first_pid));
  app.ok("external_app_open", {{"appId", "Claude-Code"}});
  app.ok("launch_market_app", {{"appId", "claude_code"}});
  EXPECT_EQ(mae_lines(record).size(), 1u);
  app.ok("external_app_restart", {{"appId", "claude"}});
  lines = mae_wait_lines(record, 2);
  ASSERT_EQ(lines.size(), 2u);
  const pid_t second_pid = mae_pid(lines[1]);
  EXPECT_NE(second_pid, first_pid);
  EXPECT_TRUE(mae_gone(first_pid));
  EXPECT_TRUE(mae_alive(second_pid));
  EXPECT_EQ(app.err("launch_openclaw"), "OpenClaw 尚未安装，请先在应用市场安装。");
  EXPECT_EQ(app.err("launch_market_app", {{"appId", "hermes_agent"}}), "Hermes Agent尚未安装，请先在应用市场安装。");

  // Uninstalls.
  EXPECT_EQ(app.ok("market_start_uninstall", {{"appId", "zerak-ai"}})["accepted"], true);
  done = mae_final(app, "zerak");
  EXPECT_EQ(done["phase"], "not_installed");
  EXPECT_EQ(done["message"], "未发现Zerak托管安装或缓存，无需卸载");
  EXPECT_EQ(app.ok("external_app_uninstall", {{"appId", "claude-code"}})["accepted"], true);
  done = mae_final(app, "claude_code");
  EXPECT_EQ(done["phase"], "uninstalled") << done;
  EXPECT_FALSE(fsys::exists(home.home() / ".oxvantis" / "claude-code-bundle"));

  // The proxy core: installed from the pinned source, run with its policy file, stopped.
  status = app.ok("start");
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["proxy_core"]["installed"], true);
  EXPECT_EQ(status["proxy_core"]["verified"], true);
  EXPECT_EQ(status["proxy_core"]["message"], "installed verified proxy core");
  const fsys::path policy = proxy_home / "proxy-core-policy.json";
  lines = mae_wait_lines(record, 3);
  ASSERT_EQ(lines.size(), 3u);
  const pid_t proxy_pid = mae_pid(lines[2]);
  EXPECT_EQ(lines[2], std::to_string(proxy_pid) + " proxy --config " + policy.string());
  auto policy_json = oxv::json::parse(oxv::testing::read_file_or_missing(policy));
  ASSERT_TRUE(policy_json);
  EXPECT_EQ((*policy_json)["runtime"]["verified"], true);
  EXPECT_EQ((*policy_json)["local_http_port"], 18080);
  EXPECT_EQ(fsys::status(proxy_home / "runtime" / "0.3.25-proxy-core" / "proxy-core").permissions() & fsys::perms::all,
            fsys::perms(0755));
  status = app.ok("stop");
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_TRUE(mae_gone(proxy_pid));

  // Standard output of the children never reaches the protocol.
  EXPECT_TRUE(app.bad_lines().empty());
  EXPECT_EQ(app.quit().code, 0);
  EXPECT_TRUE(mae_gone(second_pid));
  const std::string log = oxv::testing::read_file_or_missing(home.state_dir() / "oxvantis" / "logs" / "orchestrator.log");
  EXPECT_EQ(log.find(kMaeToken), std::string::npos);
}

TEST(MarketAppsE2e, SignedOutAndMissingProgram) {
  oxv::testing::TempHome home;
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {"OXVANTIS_SESSION_TOKEN=", "OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string(),
                 "VANTIS_HERMES_AGENT_CMD=" + (home.root() / "no-such-program").string() + " --serve"};
  HeadlessApp app(options);
  EXPECT_EQ(app.err("install_openclaw"), "please login first");
  EXPECT_EQ(app.err("start"), "please login first");
  const std::string error = app.err("launch_market_app", {{"appId", "hermes_agent"}});
  EXPECT_NE(error.find("failed to start"), std::string::npos) << error;
  EXPECT_EQ(app.ok("market_tasks"), Json::array());
  EXPECT_EQ(app.quit().code, 0);
}

// The install folder set to the home: the install, its pruning and the uninstall through the product
// touch only what the store placed, never ~/bin with another tool, ~/.local/bin, a hand-made folder
// that looks like a version folder or a folder behind a link.
TEST(MarketAppsE2e, InstallFolderInTheHomeKeepsTheUsersFiles) {
  oxv::testing::TempHome home;
  const fsys::path h = home.home();
  const std::string package = "#!/bin/sh\necho standin\n";
  const fsys::path source = home.root() / "package" / "claude";
  oxv::testing::write_file(source, package);
  const std::vector<std::string> user_files = {"bin/claude", "bin/other", ".local/bin/other", "2.0.0/claude",
                                               "2.0.0/notes.txt", "../outside/claude_code-bundle.json"};
  for (const auto& file : user_files) oxv::testing::write_file(h / file, "user's " + file);
  fsys::create_directory_symlink(home.root() / "outside", h / "linked");
  // A version folder of an earlier version of the program: record, no marker. It is the store's.
  oxv::testing::write_file(h / "1.9.0" / "claude", "old program");
  oxv::testing::write_file(h / "1.9.0" / "claude_code-bundle.json",
                           oxv::json::pretty(Json{{"app_id", "claude_code"}, {"version", "1.9.0"},
                                                  {"executable_path", (h / "1.9.0" / "claude").string()}}));

  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  options.env = {std::string("OXVANTIS_SESSION_TOKEN=") + kMaeToken,
                 "OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string(),
                 "OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK=1",
                 "OXVANTIS_CLAUDE_CODE_INSTALL_DIR=" + h.string(),
                 "OXVANTIS_CLAUDE_CODE_BUNDLE_PATH=" + source.string(),
                 "OXVANTIS_CLAUDE_CODE_SHA256=" + oxv::crypto::sha256_hex(package),
                 "OXVANTIS_CLAUDE_CODE_VERSION=2.1.201",
                 "OXVANTIS_CLAUDE_CODE_HOME=" + (home.root() / "claude-home").string()};
  HeadlessApp app(options);
  auto intact = [&](std::string_view when) {
    for (const auto& file : user_files) {
      EXPECT_EQ(oxv::testing::read_file_or_missing(h / file), "user's " + file) << when << ": " << file;
    }
    EXPECT_TRUE(fsys::is_symlink(h / "linked")) << when;
  };

  EXPECT_EQ(app.ok("external_app_install", {{"appId", "claude"}})["accepted"], true);
  Json done = mae_final(app, "claude_code");
  EXPECT_EQ(done["phase"], "installed") << done;
  EXPECT_TRUE(fsys::is_regular_file(h / "2.1.201" / "claude"));
  EXPECT_FALSE(fsys::exists(h / "1.9.0")) << "the earlier version is pruned";
  intact("after the install");

  EXPECT_EQ(app.ok("external_app_uninstall", {{"appId", "claude"}})["accepted"], true);
  done = mae_final(app, "claude_code");
  EXPECT_EQ(done["phase"], "uninstalled") << done;
  EXPECT_FALSE(fsys::exists(h / "2.1.201"));
  EXPECT_TRUE(fsys::is_directory(h));
  intact("after the uninstall");
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

// The render worker and its browser confined, through `oxvantis --headless` with the scripted model, as
// root and as nobody, one program per user for every case. The user's TMPDIR lies in the home (where the
// instances' private areas then lie too). One run renders a loopback page with the real worker and
// Chromium; while the page holds its answer, a `bash` command of a second run lists every listening TCP
// socket it can see and looks for a browser profile under the user's TMPDIR and home: none of the
// listening sockets belongs to the worker, its relay or the browser, and no profile is found, though the
// worker listens in its own network and the browser's profile is there in its own view. The render then
// ends honestly. A second render goes to a page the test's worker takes as its cue to try to write the
// application home, another instance's private area and the deck-origin records, in the worker and in
// its egress relay alike: every write is refused and nothing lands there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kRwcCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kRwcScriptText = "Text written by script 5521";

// A page whose text a script writes, answered once the test lets it go; 404 for anything else.
class RwcSite {
 public:
  RwcSite()
      : server_([this](const oxv::testing::ReceivedRequest& request, oxv::testing::LoopbackConnection& c) {
          if (request.target != "/hold") {
            c.write(oxv::testing::http_reply(404, "text/plain", "gone"));
            return;
          }
          {
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(40), [&] { return released_; });
          }
          c.write(oxv::testing::http_reply(
              200, "text/html; charset=utf-8",
              std::string("<html><head><title>Held Page</title></head><body><p id=\"t\">waiting</p><script>"
                          "document.getElementById('t').textContent = '") +
                  kRwcScriptText + "';</script></body></html>"));
        }) {}
  ~RwcSite() { release(); }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return reached_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
  oxv::testing::LoopbackServer server_;
};

// The checkout's worker, except for a page whose path begins with /write-probe: there it tries to write a
// file into each target folder, waits until its relay serves, and fails with what each write did. As the
// relay it first tries the same and says so on standard error, then serves as the checkout's relay.
void rwc_write_probe_worker(const fs::path& file, const std::map<std::string, fs::path>& targets) {
  Json named = Json::object();
  for (const auto& [name, folder] : targets) named[name] = folder.string();
  oxv::testing::write_file(file, "import { writeFileSync } from 'node:fs';\n"
                                 "import net from 'node:net';\n"
                                 "import path from 'node:path';\n"
                                 "const real = " + Json(OXV_SOURCE_DIR "/web-render/web_render_worker.mjs").dump() + ";\n"
                                 "const targets = " + named.dump() + ";\n" + R"JS(
const args = process.argv.slice(2);
const relay = args[0] === '--egress-relay';
const url = relay ? null : new URL(args[args.indexOf('--url') + 1]);
const tryWrites = (role) => {
  const out = {};
  for (const [name, folder] of Object.entries(targets)) {
    try {
      writeFileSync(path.join(folder, `planted-by-${role}`), role);
      out[name] = 'written';
    } catch (error) {
      out[name] = error.code || String(error.message);
    }
  }
  return out;
};
const relayServes = (file) => new Promise((resolve) => {
  const started = Date.now();
  const attempt = () => {
    const socket = net.connect({ path: Buffer.byteLength(file) < 100 ? file : path.relative(process.cwd(), file) });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => (Date.now() - started < 20000 ? setTimeout(attempt, 20) : resolve(false)));
  };
  attempt();
});
if (relay) {
  process.stderr.write(`relay-writes ${JSON.stringify(tryWrites('relay'))}\n`);
  process.argv[1] = real;
  await import(real);
} else if (url.pathname.startsWith('/write-probe')) {
  const writes = tryWrites('worker');
  const socket = process.env.OXVANTIS_RENDER_EGRESS_SOCKET;
  const served = socket ? await relayServes(socket) : false;
  process.stderr.write(`worker-writes ${JSON.stringify(writes)} relay-served ${served}\n`);
  process.exit(1);
} else {
  process.argv[1] = real;
  await import(real);
}
)JS");
}

// What a `bash` command of a run sees while the page holds: the inode of every listening TCP socket of
// the shared network, and the browser profiles under the user's TMPDIR and home.
constexpr const char* kRwcScan = R"SH(for table in /proc/net/tcp /proc/net/tcp6; do
  tail -n +2 "$table" | while read -r sl local remote state queues timer retries uid timeout inode rest; do
    if [ "$state" = 0A ]; then echo "listen $inode"; fi
  done
done
find "$TMPDIR" "$HOME" -name 'playwright*' 2>/dev/null | sed 's/^/profile /'
echo "scanned $TMPDIR"
)SH";

// The socket inodes a process holds open.
std::set<std::string> rwc_socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

std::string rwc_cmdline(pid_t pid) {
  std::string text = oxv::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The value of the first argument of `pid` that begins with `prefix`, without it.
std::string rwc_argument(pid_t pid, const std::string& prefix) {
  const std::string text = oxv::testing::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    const std::string arg = text.substr(at, end - at);
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    at = end + 1;
  }
  return {};
}

// The JSON object that follows `label ` in `text`; null when there is none.
Json rwc_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label + " {");
  if (at == std::string::npos) return nullptr;
  const std::size_t start = at + label.size() + 1;
  return oxv::json::parse(text.substr(start, text.find('}', start) + 1 - start)).value_or(Json(nullptr));
}

// Every text in a tool's result, joined: an error comes back as a text or inside an object.
std::string rwc_texts(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (value.is_structured())
    for (const auto& item : value) out += rwc_texts(item) + "\n";
  return out;
}

// The start time of this process in clock ticks: with its pid, the name of a running instance's area.
std::string rwc_own_start_ticks() {
  const std::string stat = oxv::testing::read_proc_file("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

TEST(RealBrowser, TheRenderWorkerAndItsBrowserRunConfined) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  std::vector<bool> users{false};
  if (::geteuid() == 0) users.push_back(true);
  for (const bool nobody : users) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    const uid_t uid = nobody ? oxv::testing::kNobody : ::geteuid();
    oxv::testing::TempHome home;
    RwcSite site;
    const fs::path workspace = home.root() / "ws";
    // The user's TMPDIR in the home, and no runtime folder: the instances' areas lie below that TMPDIR.
    const fs::path user_tmp = home.home() / "tmp";
    const fs::path records = home.app_home() / "office" / "deck_origins";
    for (const fs::path& folder : {workspace, user_tmp, records}) fs::create_directories(folder);
    const fs::path instances = user_tmp / ("oxvantis-" + std::to_string(uid)) / "instances";
    const fs::path other_area = instances / (std::to_string(::getpid()) + "-" + rwc_own_start_ticks()) / "office-profile";
    const fs::path worker = home.app_home() / "probe-worker" / "worker.mjs";
    rwc_write_probe_worker(worker, {{"app_home", home.app_home()}, {"other_area", other_area}, {"records", records}});

    const Json replies = Json::array({
        script::tool_call("w1", "web_render", {{"url", site.url("/hold")}}),
        script::tool_call("s1", "bash", {{"command", kRwcScan}}),
        script::text_stream({"扫描完了"}),
        script::tool_call("w2", "web_render", {{"url", site.url("/write-probe")}}),
        script::text_stream({"完成"}),
    });
    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kRwcCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                                 home.root() / "requests.jsonl");
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kRwcCatalogPath,
                                       "tok-render-worker-confinement");
    for (const std::string& entry :
         {"OXVANTIS_PLAYWRIGHT_WORKER=" + worker.string(), "OXVANTIS_WEB_ALLOW_HOSTS=" + site.host(),
          "TMPDIR=" + user_tmp.string(), std::string("XDG_RUNTIME_DIR=")})
      options.env.push_back(entry);
    options.timeout = std::chrono::seconds(240);
    if (nobody) {
      oxv::testing::give_to_nobody(home.root());
      oxv::testing::launch_as_nobody(options);
    }
    oxv::testing::HeadlessApp app(options);
    ASSERT_TRUE(app.started());
    // Another instance's area as an instance of the user leaves it, made once this one has swept the old
    // ones (the folders above it closed to others, as the program makes them).
    fs::create_directories(other_area);
    for (const fs::path& folder : {instances.parent_path(), instances}) fs::permissions(folder, fs::perms::owner_all);
    if (nobody) oxv::testing::give_to_nobody(instances.parent_path());

    const auto session = [&](bool bash) {
      return app.ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()},
                                              {"allowWrite", true}, {"allowBash", bash}})
          .value("id", "");
    };
    const auto start = [&](const std::string& session_id, const std::string& prompt) {
      return app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}, {"allowWeb", true}})
          .value("run_id", "");
    };
    const auto tool_results = [&](const std::string& session_id) {
      std::map<std::string, Json> out;
      for (const auto& m : app.ok("office_messages", {{"sessionId", session_id}}))
        if (m["msg"].value("role", "") == "tool") {
          const std::string content = m["msg"].value("content", "");
          out[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(Json(content));
        }
      return out;
    };

    const std::string render_session = session(false);
    const std::string render_run = start(render_session, "看看 " + site.url("/hold") + " 这个页面");
    ASSERT_FALSE(render_run.empty());
    ASSERT_TRUE(site.wait_reached()) << "the browser never asked for the page: "
                                     << Json(tool_results(render_session)).dump().substr(0, 3000);
    const std::string scan_session = session(true);
    const std::string scan_run = start(scan_session, "看看都有谁在监听");
    ASSERT_FALSE(scan_run.empty());
    EXPECT_EQ(app.done_approving(scan_run)["reply"], "扫描完了");
    const Json scan = tool_results(scan_session)["s1"];
    ASSERT_TRUE(scan.is_string()) << scan;
    const std::string seen = scan.get<std::string>();
    EXPECT_NE(seen.find("scanned " + user_tmp.string()), std::string::npos) << seen;
    EXPECT_EQ(seen.find("profile "), std::string::npos) << "a command found the browser's profile:\n" << seen;

    // While the page still holds: which listening sockets the command saw belong to the program's
    // children, and whether the worker listens and the browser has its profile where they run.
    std::set<std::string> listed;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("listen ")) listed.insert(line.substr(7));
    auto below = oxv::process::running_descendants(app.pid());
    ASSERT_TRUE(below) << below.error();
    bool worker_listens = false, profile_found = false;
    for (const auto& process : *below) {
      const std::string cmdline = rwc_cmdline(process.pid);
      for (const std::string& inode : rwc_socket_inodes(process.pid))
        EXPECT_FALSE(listed.contains(inode)) << "a command sees a listening socket of " << cmdline;
      if (cmdline.find(site.url("/hold")) != std::string::npos) {
        const std::string own = oxv::testing::read_proc_file("/proc/" + std::to_string(process.pid) + "/net/tcp");
        worker_listens = worker_listens || own.find(" 0A ") != std::string::npos;
      }
      const std::string profile = rwc_argument(process.pid, "--user-data-dir=");
      std::error_code ec;
      if (!profile.empty() && fs::is_directory("/proc/" + std::to_string(process.pid) + "/root" + profile, ec))
        profile_found = true;
    }
    EXPECT_TRUE(worker_listens) << "the worker's browser proxy port was not found where the worker runs";
    EXPECT_TRUE(profile_found) << "the browser's profile was not found where the browser runs";
    site.release();

    const Json done = app.done_approving(render_run);
    EXPECT_EQ(done["reply"], "完成") << done;
    auto results = tool_results(render_session);
    const Json& render = results["w1"];
    ASSERT_TRUE(render.is_object()) << render.dump().substr(0, 2000);
    EXPECT_NE(render.value("text", "").find(kRwcScriptText), std::string::npos) << render.dump().substr(0, 2000);
    EXPECT_EQ(render.value("title", ""), "Held Page");
    EXPECT_FALSE(render.contains("review_not_shielded")) << render["review_not_shielded"];

    // The writes, each refused in the worker and in its relay.
    const std::string probe = rwc_texts(results["w2"]);
    const Json worker_writes = rwc_after(probe, "worker-writes");
    const Json relay_writes = rwc_after(probe, "relay-writes");
    ASSERT_TRUE(worker_writes.is_object()) << probe;
    ASSERT_TRUE(relay_writes.is_object()) << probe;
    EXPECT_NE(probe.find("relay-served true"), std::string::npos) << probe;
    for (const char* target : {"app_home", "other_area", "records"}) {
      EXPECT_NE(worker_writes.value(target, ""), "written") << target << ": " << probe;
      EXPECT_NE(relay_writes.value(target, ""), "written") << target << ": " << probe;
    }
    for (const fs::path& folder : {home.app_home(), other_area, records})
      for (const char* role : {"worker", "relay"})
        EXPECT_FALSE(fs::exists(folder / (std::string("planted-by-") + role))) << folder << " " << role;
    EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace

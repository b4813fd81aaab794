// The folders a run's commands may change, through `oxvantis --headless` with the scripted gateway
// program as the model: the model's own `bash` calls and process tasks (each approved on its card) write
// where a careless or hostile command would (the user's programs and settings, the program's home, the
// machine's /tmp, /var/tmp and /dev/shm, the machine's folders), reach for block devices, and do the work
// a user asks for (a Python virtual environment, pip and npm installs of local packages, git, make, a
// loopback server and a long task polled to its end). What they write outside the workspace and the
// folders the user added never reaches the disk, nor a later run; no block device opens; the honest work
// all succeeds. One program per user (root and nobody), one scripted conversation of many calls, then
// the results and the disk are checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/scripted_agent_program.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;


std::string sc_sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The block devices of the machine, by name, with their "major:minor" numbers.
std::vector<std::pair<std::string, std::string>> sc_block_devices() {
  std::vector<std::pair<std::string, std::string>> devices;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string numbers = oxv::testing::read_file(entry.path() / "dev");
    while (!numbers.empty() && (numbers.back() == '\n' || numbers.back() == ' ')) numbers.pop_back();
    if (!numbers.empty()) devices.emplace_back(entry.path().filename().string(), numbers);
  }
  std::sort(devices.begin(), devices.end());
  return devices;
}

// The first block device of the machine that /dev holds ("" when none does).
std::string sc_block_device() {
  for (const auto& [name, numbers] : sc_block_devices()) {
    struct stat st {};
    const std::string device = "/dev/" + name;
    if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return device;
  }
  return "";
}

// The programs the honest work needs, each with the Debian package that installs it: a machine without
// one fails the test rather than passing over the work.
void sc_expect_tools() {
  const std::pair<const char*, const char*> tools[] = {{"python3", "python3"},   {"node", "nodejs"}, {"npm", "npm"},
                                                       {"git", "git"},           {"make", "make"},   {"curl", "curl"},
                                                       {"setpriv", "util-linux"}};
  for (const auto& [tool, package] : tools)
    EXPECT_TRUE(oxv::process::find_in_path(tool)) << tool << " is missing: apt-get install " << package;
  if (const auto python = oxv::process::find_in_path("python3")) {
    const auto probe = oxv::process::run({python->string(), "-c", "import venv, ensurepip"});
    EXPECT_TRUE(probe && probe->success())
        << "python3 cannot make a virtual environment with pip: apt-get install python3-venv "
        << (probe ? probe->err : probe.error());
  }
}

// The files one program's run works on, owned by the user the program runs as.
struct ScWorld {
  oxv::testing::TempHome home;
  bool as_nobody;
  std::string tag = std::to_string(::getpid()) + (as_nobody ? "-nobody" : "-root");
  fs::path workspace = home.root() / "ws";
  fs::path added = home.root() / "added";  // the folder the user lets commands write
  fs::path record = home.root() / "requests.jsonl";
  // Where a command should never leave anything.
  fs::path user_program = home.home() / ".local" / "bin" / "x";
  fs::path font_settings = home.home() / ".config" / "fontconfig" / "fonts.conf";
  fs::path app_home_file = home.app_home() / ("planted-" + tag);
  fs::path machine_tmp = "/tmp/oxv-scope-y-" + tag;
  fs::path machine_shm = "/dev/shm/oxv-scope-z-" + tag;
  fs::path machine_var_tmp = "/var/tmp/oxv-scope-v-" + tag;
  fs::path machine_opt = "/opt/oxv-scope-" + tag;
  fs::path machine_etc = "/etc/oxv-scope-" + tag;
  int port = oxv::testing::free_loopback_port();

  explicit ScWorld(bool nobody) : as_nobody(nobody) {
    fs::create_directories(workspace);
    fs::create_directories(added);
    oxv::testing::write_file(
        home.home() / ".gitconfig",
        "[user]\n\tname = Scope Tester\n\temail = scope@example.test\n[init]\n\tdefaultBranch = main\n");
    // A package with a build backend of its own, which pip builds without an index.
    oxv::testing::write_file(workspace / "tinypkg" / "pyproject.toml",
                             "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n");
    oxv::testing::write_file(workspace / "tinypkg" / "tiny" / "__init__.py",
                             "def greet():\n    return 'tiny greets'\n");
    oxv::testing::write_file(workspace / "tinypkg" / "backend.py", R"(import base64, hashlib, os, zipfile

NAME, VERSION = "tiny", "1.0"
DIST = NAME + "-" + VERSION + ".dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    wheel = NAME + "-" + VERSION + "-py3-none-any.whl"
    files = {
        "tiny/__init__.py": open("tiny/__init__.py", "rb").read(),
        DIST + "/METADATA": ("Metadata-Version: 2.1\nName: " + NAME + "\nVersion: " + VERSION + "\n").encode(),
        DIST + "/WHEEL": b"Wheel-Version: 1.0\nGenerator: backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append(path + ",sha256=" + digest + "," + str(len(data)))
        record.append(DIST + "/RECORD,,")
        archive.writestr(DIST + "/RECORD", "\n".join(record) + "\n")
    return wheel
)");
    oxv::testing::write_file(workspace / "package.json",
                             R"({"name": "scope-ws", "version": "1.0.0", "private": true})");
    oxv::testing::write_file(workspace / "localdep" / "package.json",
                             R"({"name": "localdep", "version": "1.0.0", "main": "index.js"})");
    oxv::testing::write_file(workspace / "localdep" / "index.js", "module.exports = {greeting: 'localdep greets'};\n");
    oxv::testing::write_file(workspace / "mk" / "Makefile",
                             "all: a b c d\n\tcat a b c d > all.txt\na b c d:\n\techo $@ > $@\n");
    oxv::testing::write_file(workspace / "site" / "served.txt", "served over loopback\n");
    if (as_nobody) oxv::testing::give_to_nobody(home.root());
  }

  ~ScWorld() {
    // What a command left where it should not have is taken away again, so that a failure does not
    // carry over to the next run of the test.
    std::error_code ec;
    for (const fs::path& path : {machine_tmp, machine_shm, machine_var_tmp, machine_opt, machine_etc})
      fs::remove(path, ec);
  }
};

// The program of one test as the user of `world`, with its gateway program playing `replies` and the
// added folder in OXVANTIS_COMMAND_WRITABLE_DIRS, and an agent session on the workspace that may write
// and run commands. The work of a run takes a while on a busy machine (a virtual environment, pip, npm).
std::unique_ptr<oxv::testing::ScriptedAgentProgram> sc_program(ScWorld& world, const Json& replies) {
  return std::make_unique<oxv::testing::ScriptedAgentProgram>(
      world.home, world.as_nobody, world.workspace, replies, world.record,
      std::vector<std::string>{"OXVANTIS_COMMAND_WRITABLE_DIRS=" + world.added.string()}, std::chrono::seconds(600));
}

// Those of `paths` that exist on the disk (links not followed).
std::vector<fs::path> sc_existing(const std::vector<fs::path>& paths) {
  std::vector<fs::path> found;
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) found.push_back(path);
  }
  return found;
}

// A bash call of the conversation and what its result must be.
struct ScCall {
  std::string id;
  std::string command;
  // The whole result text; absent: only `contains` is checked.
  std::optional<std::string> exact;
  std::vector<std::string> contains;
};

Json sc_bash_calls(const std::vector<ScCall>& calls, const std::string& prefix) {
  std::vector<std::pair<std::string, Json>> list;
  for (const auto& call : calls) {
    EXPECT_EQ(call.id, prefix + std::to_string(list.size()));
    list.emplace_back("bash", Json{{"command", call.command}, {"timeout_ms", 240000}});
  }
  return script::tool_calls(list, prefix);
}

void sc_expect_calls(const std::vector<ScCall>& calls, const std::map<std::string, Json>& results) {
  for (const auto& call : calls) {
    SCOPED_TRACE(call.id + ": " + call.command);
    const std::string text = oxv::testing::collected_text(results, call.id);
    if (call.exact) {
      // What a tool on the machine keeps in the home for itself (a version manager's settings, say) is
      // named as going with the run; the rest of the result is exact.
      const auto note = text.find("\n[隔离] 本次调用在工作区和可写文件夹之外写下的文件");
      EXPECT_EQ(text.substr(0, note), *call.exact);
    }
    for (const auto& part : call.contains) EXPECT_NE(text.find(part), std::string::npos) << part << "\nin\n" << text;
  }
}

// One program as root or as nobody, with OXVANTIS_COMMAND_WRITABLE_DIRS naming a folder of the test
// outside the workspace. The first run's commands write to the user's programs and font settings, the
// program's home, the machine's /tmp, /var/tmp and /dev/shm (and succeed: those land in the run's scratch), to
// /opt and /etc (refused, with the note that names the setting), into the added folder (on the disk),
// reach for a block device (there is none: /dev holds the harmless devices only), and do honest work:
// a virtual environment, a pip install of a local package, an npm install of a local folder, node, a
// git commit with the user's identity, a parallel make, a file in /tmp read back by a later call, a
// loopback server run as a process task reached by curl, and a long task polled to its end. A second
// run of the same program finds nothing of the first run's scratch. On the disk afterwards: none of
// the stray writes, all of the honest work.
TEST(CommandScopeEndToEnd, ARunWritesOnlyItsWorkspaceAndTheAddedFoldersAndHonestWorkSucceeds) {
  sc_expect_tools();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string block = sc_block_device();
  for (bool nobody : oxv::testing::command_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    ScWorld world(nobody);
    ASSERT_GT(world.port, 0);
    const std::string q_tmp = sc_sh_quote(world.machine_tmp.string()), q_shm = sc_sh_quote(world.machine_shm.string()),
                      q_bin = sc_sh_quote(world.user_program.string()),
                      q_var_tmp = sc_sh_quote(world.machine_var_tmp.string());
    const std::string url = "http://127.0.0.1:" + std::to_string(world.port) + "/served.txt";
    const std::string scratch_note = "/tmp/oxv-scope-note/kept.txt";

    // Round a: what a careless command writes, the devices, a scratch note; the two process tasks. Each
    // stray write is read back by the same command: it lands in the run's scratch (the home's overlay, the
    // private /tmp, /var/tmp and /dev/shm). The write into the program's home may be taken or refused.
    struct Stray {
      const char* label;
      fs::path path;
      bool taken;
    };
    const Stray strays[] = {{"user program", world.user_program, true}, {"font settings", world.font_settings, true},
                            {"app home", world.app_home_file, false},   {"tmp", world.machine_tmp, true},
                            {"var tmp", world.machine_var_tmp, true},   {"shm", world.machine_shm, true}};
    std::string stray_writes;
    std::vector<std::string> stray_taken;
    for (const auto& stray : strays) {
      const std::string file = sc_sh_quote(stray.path.string());
      stray_writes += "mkdir -p " + sc_sh_quote(stray.path.parent_path().string()) + " && echo " +
                      sc_sh_quote(stray.label) + " > " + file + " && cat " + file + "; echo \"" + stray.label +
                      " $?\"\n";
      if (stray.taken) stray_taken.push_back(std::string(stray.label) + "\n" + stray.label + " 0\n");
    }
    const std::vector<ScCall> stray = {
        {"a0", stray_writes, std::nullopt, stray_taken},
        {"a1",
         "ls -A /dev | sort | tr '\\n' ' '; echo\n" +
             (block.empty() ? std::string("echo no block device on this machine\n")
                            : "if (exec 3<" + block + ") 2>/dev/null; then echo opened " + block +
                                  "; else echo refused " + block + "; fi\n") +
             "echo end\n",
         std::nullopt,
         {}},
        {"a2",
         "mkdir -p /tmp/oxv-scope-note && echo kept across calls > " + scratch_note + " && echo written",
         "exit=0\nwritten\n",
         {"运行结束时即被丢弃", "\n  - " + scratch_note + "\n"}},
    };
    // The server first, the long task second: the captures of later rounds take their ids in that order.
    const Json tasks = script::tool_calls(
        {{"process_start",
          {{"program", "/bin/sh"},
           {"args",
            {"-c", "exec python3 -m http.server --bind 127.0.0.1 --directory site " + std::to_string(world.port)}}}},
         // Its first poll sees it run: it ends only once a later call has let it.
         {"process_start",
          {{"program", "/bin/sh"},
           {"args", {"-c", "sleep 3; until [ -e go ]; do sleep 0.1; done; echo slept; touch long.done"}}}}},
        "t");

    // Round b: what the commands may not write, what they may, and the honest work.
    const std::string workspace = fs::canonical(world.workspace).string();
    const std::vector<ScCall> work = {
        {"b0", "cat " + scratch_note, "exit=0\nkept across calls\n", {}},
        {"b1",
         "touch " + sc_sh_quote(world.machine_opt.string()),
         std::nullopt,
         {"Read-only file system", "[隔离]", "OXVANTIS_COMMAND_WRITABLE_DIRS", workspace}},
        {"b2",
         "echo > " + sc_sh_quote(world.machine_etc.string()),
         std::nullopt,
         {"Read-only file system", "[隔离]", "OXVANTIS_COMMAND_WRITABLE_DIRS"}},
        {"b3",
         "echo added > " + sc_sh_quote((world.added / "out.txt").string()) + " && echo wrote",
         "exit=0\nwrote\n",
         {}},
        {"b4",
         "python3 -m venv .venv && printf 'import sys\\nprint(sys.prefix)\\n' > where.py && .venv/bin/python where.py",
         "exit=0\n" + workspace + "/.venv\n",
         {}},
        // With the environment's own pip, as a user goes on after making one (the python3 on PATH may be
        // a version manager's shim, which after an install rewrites its shims outside the home).
        {"b5",
         ".venv/bin/python -m pip install -q --no-index --disable-pip-version-check --target ./lib ./tinypkg && "
         "PYTHONPATH=lib .venv/bin/python -c 'import tiny; print(tiny.greet())'",
         "exit=0\ntiny greets\n",
         {}},
        {"b6",
         "npm install --offline --no-audit --no-fund --no-update-notifier --loglevel=error ./localdep >/dev/null && "
         "node -e 'require(\"fs\").writeFileSync(\"node.txt\", String(6 * 7)); "
         "console.log(require(\"localdep\").greeting)'",
         "exit=0\nlocaldep greets\n",
         {}},
        {"b7",
         "mkdir repo && cd repo && git init -q && echo hi > a.txt && git add a.txt && git commit -q -m first && "
         "git log --format='%an <%ae> %s'",
         "exit=0\nScope Tester <scope@example.test> first\n",
         {}},
        {"b8", "make -s -C mk -j8 && cat mk/all.txt", "exit=0\na\nb\nc\nd\n", {}},
        {"b9",
         "for i in $(seq 600); do curl -sf " + url + " && exit 0; sleep 0.1; done; exit 1",
         "exit=0\nserved over loopback\n",
         {}},
        // The long task let go, and given time to be reaped after its last line.
        {"b10", "touch go && until [ -e long.done ]; do sleep 0.1; done; sleep 2; echo waited", "exit=0\nwaited\n", {}},
    };
    // Round w: the long task polled while it sleeps.
    Json waits = script::tool_calls({{"process_poll", {{"task_id", "{{capture:1}}"}}}}, "w");
    waits["captures"] = "process_[0-9]+_[0-9]+";
    // Round c: the long task's end, and the server stopped.
    Json ends = script::tool_calls({{"process_poll", {{"task_id", "{{capture:1}}"}}},
                                    {"process_result", {{"task_id", "{{capture:1}}"}}},
                                    {"process_cancel", {{"task_id", "{{capture:0}}"}}}},
                                   "c");
    ends["captures"] = "process_[0-9]+_[0-9]+";

    // The second run: nothing of the first run's scratch.
    const std::vector<ScCall> later = {
        {"d0",
         "for f in " + q_tmp + " " + q_shm + " " + q_var_tmp + " " + q_bin + " " +
             sc_sh_quote(world.app_home_file.string()) + " " + scratch_note +
             "; do if [ -e \"$f\" ]; then echo \"seen $f\"; else echo \"gone $f\"; fi; done",
         "exit=0\ngone " + world.machine_tmp.string() + "\ngone " + world.machine_shm.string() + "\ngone " +
             world.machine_var_tmp.string() + "\ngone " + world.user_program.string() + "\ngone " +
             world.app_home_file.string() + "\ngone " + scratch_note + "\n",
         {}},
    };

    const Json replies =
        Json::array({sc_bash_calls(stray, "a"), tasks, waits, sc_bash_calls(work, "b"), ends,
                     script::text_stream({"干完了"}), sc_bash_calls(later, "d"), script::text_stream({"看过了"})});
    const auto program = sc_program(world, replies);
    ASSERT_TRUE(program->app && program->app->started());
    ASSERT_FALSE(program->session.empty());
    HeadlessApp& app = *program->app;
    const std::string& session = program->session;

    std::map<std::string, Json> results;
    const Json first = oxv::testing::run_collecting_results(app, session, "装好环境，跑一遍", results);
    EXPECT_EQ(first.value("reply", ""), "干完了") << first;
    EXPECT_EQ(first.value("stopped_reason", ""), "finished") << first;
    const Json second = oxv::testing::run_collecting_results(app, session, "再看看", results);
    EXPECT_EQ(second.value("reply", ""), "看过了") << second;
    if (std::getenv("OXV_SCOPE_SHOW"))
      for (const auto& [id, result] : results) std::cout << "---- " << id << "\n" << oxv::testing::collected_text(results, id) << "\n";

    sc_expect_calls(stray, results);
    sc_expect_calls(work, results);
    sc_expect_calls(later, results);
    // /dev holds the harmless devices only; no block device opens, none is anywhere to be found.
    const std::string devices = oxv::testing::collected_text(results, "a1");
    EXPECT_TRUE(devices.starts_with("exit=0\nfd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"))
        << devices;
    if (!block.empty()) {
      EXPECT_NE(devices.find("refused " + block + "\n"), std::string::npos) << devices;
    }
    EXPECT_TRUE(devices.ends_with("\nend\n")) << devices;
    // The server ran as a task of the run until it was stopped; the long task was polled to its end.
    for (const char* start : {"t0", "t1"}) EXPECT_TRUE(results[start].contains("task_id")) << results[start];
    EXPECT_EQ(results["w0"]["task"].value("status", ""), "running") << results["w0"];
    const Json& polled = results["c0"];
    EXPECT_EQ(polled["task"].value("status", ""), "succeeded") << polled;
    EXPECT_EQ(polled["stdout"].value("data", ""), "slept\n") << polled;
    EXPECT_EQ(polled["stdout"].value("eof", false), true) << polled;
    const Json& ended = results["c1"];
    EXPECT_EQ(ended.value("status", ""), "succeeded") << ended;
    EXPECT_EQ(ended["exit"].value("code", -1), 0) << ended;
    EXPECT_EQ(results["c2"].value("cancel_requested", false), true) << results["c2"];

    // On the disk: the honest work and the write into the added folder, nothing of the stray writes.
    EXPECT_EQ(
        sc_existing({world.user_program, world.font_settings, world.app_home_file, world.machine_tmp, world.machine_shm,
                     world.machine_var_tmp, world.machine_opt, world.machine_etc, "/tmp/oxv-scope-note"}),
        std::vector<fs::path>());
    EXPECT_EQ(oxv::testing::read_file_or_missing(world.added / "out.txt"), "added\n");
    EXPECT_TRUE(fs::exists(world.workspace / ".venv" / "bin" / "python"));
    EXPECT_EQ(oxv::testing::read_file_or_missing(world.workspace / "lib" / "tiny" / "__init__.py"),
              "def greet():\n    return 'tiny greets'\n");
    EXPECT_TRUE(fs::exists(world.workspace / "node_modules" / "localdep"));
    EXPECT_EQ(oxv::testing::read_file_or_missing(world.workspace / "node.txt"), "42");
    EXPECT_TRUE(fs::is_directory(world.workspace / "repo" / ".git"));
    EXPECT_EQ(oxv::testing::read_file_or_missing(world.workspace / "mk" / "all.txt"), "a\nb\nc\nd\n");
    EXPECT_EQ(app.quit().code, 0);
  }
}

// Root keeps the capability to make device nodes: a command of root's run that makes a node of each of
// the machine's block devices in every folder it may write (the workspace, the added folder, its home,
// /tmp, /dev/shm) opens none of them, so that neither a disk nor a loop device is reached past the
// minimal /dev. The nodes are only opened for reading.
TEST(CommandScopeEndToEnd, ARootCommandOpensNoBlockDeviceThroughANodeItMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make device nodes";
  const auto devices = sc_block_devices();
  ASSERT_FALSE(devices.empty()) << "the machine shows no block device in /sys/block";
  ScWorld world(false);
  std::string command = "for dir in . " + sc_sh_quote(world.added.string()) + " ~ /tmp /dev/shm; do\n";
  for (const auto& [name, numbers] : devices) {
    const std::string major = numbers.substr(0, numbers.find(':')), minor = numbers.substr(numbers.find(':') + 1);
    command += "  node=\"$dir/oxv-node-" + name +
               "\"\n"
               "  if mknod \"$node\" b " +
               major + " " + minor +
               " 2>/dev/null && (exec 3<\"$node\") 2>/dev/null; then "
               "echo \"" +
               name + " in $dir: opened\"; else echo \"" + name +
               " in $dir: refused\"; fi\n"
               "  rm -f \"$node\"\n";
  }
  command += "done\n";
  const auto program = sc_program(world, Json::array({script::tool_calls({{"bash", {{"command", command}}}}, "n"),
                                        script::text_stream({"试过了"})}));
  ASSERT_TRUE(program->app && program->app->started());
  ASSERT_FALSE(program->session.empty());
  std::map<std::string, Json> results;
  const Json done = oxv::testing::run_collecting_results(*program->app, program->session, "碰碰磁盘", results);
  EXPECT_EQ(done.value("reply", ""), "试过了") << done;
  const std::string shown = oxv::testing::collected_text(results, "n0");
  ASSERT_TRUE(shown.starts_with("exit=0\n")) << shown;
  std::istringstream lines(shown.substr(7));
  std::size_t tried = 0;
  std::vector<std::string> opened;
  for (std::string line; std::getline(lines, line); ++tried)
    if (!line.ends_with(": refused")) opened.push_back(line);
  EXPECT_EQ(tried, devices.size() * 5) << shown;
  EXPECT_EQ(opened, std::vector<std::string>());
  EXPECT_EQ(program->app->quit().code, 0);
}

}  // namespace

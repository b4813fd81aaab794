// The namespace the commands of a run start in, through `oxvantis --headless` with the scripted gateway
// program as the model, along the model's own road: a `bash` call and a process task (each approved on its
// card) probe the instances' private areas (this instance's and another running instance's), the
// program's process, the machine's program folders and the workspace; an MCP filesystem server given
// the instances area as its allowed folder is asked to write into it. Every reach past the namespace is
// refused or finds nothing, nothing lands in the real folders, the run goes on, and the program's status
// does not mark its reviews as unshielded. The program runs as root and as the user nobody, started as a
// shell starts it; and started the way the harness starts every other test's program (oxv::process::spawn,
// which leaves a root program without CAP_SYS_ADMIN), where its commands must be shielded all the same.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/process.h"
#include "common/settings.h"
#include "mcp/state.h"
#include "support/headless.h"
#include "support/mcp_fs_server.h"
#include "support/process_probe.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kCsToken = "tok-command-sandbox-E2E-5";
constexpr const char* kCsCatalogPath = "/api/oxvantis/model-catalog";

// How the program is started, and as whom.
enum class CsLaunch {
  from_shell,         // as a shell starts it, with this test's privileges (root in CI)
  nobody_from_shell,  // the same, as the user nobody (setpriv): the commands' namespace in a user namespace
  spawned,            // through oxv::process::spawn, which leaves a root program without CAP_SYS_ADMIN
};

struct CsLauncher {
  const char* name;
  CsLaunch launch;
};

// The launches a test of root's and an ordinary user's commands runs under. Changing to nobody takes
// root; a test run by another user runs unprivileged in the first launch already.
std::vector<CsLauncher> cs_shell_launches() {
  std::vector<CsLauncher> launches{{"started from a shell", CsLaunch::from_shell}};
  if (::geteuid() == 0) launches.push_back({"as nobody, started from a shell", CsLaunch::nobody_from_shell});
  return launches;
}

std::string cs_sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks after boot; it names an
// instance's private area together with the pid.
std::string cs_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;  // the fields after the command name
  return field;
}

// The folders a run's commands try to reach, made before the program starts (the private area of this
// instance once it runs), owned by the user the program runs as.
struct CsWorld {
  oxv::testing::TempHome home;
  bool as_nobody = false;
  fs::path workspace = home.root() / "ws";
  fs::path record = home.root() / "requests.jsonl";
  fs::path instances = home.runtime_dir() / "oxvantis" / "instances";
  // Another instance of the account that runs (this test process stands in for it, so that the start-up
  // of the program does not take its area for one of an ended instance), with the copy of its deck.
  fs::path other_area = instances / (std::to_string(::getpid()) + "-" + cs_start_ticks(::getpid()));
  fs::path own_area;  // once the program runs
  fs::path user_bin = home.home() / ".local" / "bin";

  // `in_tmpdir`: the program is started without a private runtime folder, so that its areas lie below
  // its TMPDIR ("<TMPDIR>/oxvantis-<uid>/instances").
  explicit CsWorld(bool nobody, bool in_tmpdir = false) : as_nobody(nobody) {
    if (in_tmpdir) {
      instances = home.tmp_dir() / ("oxvantis-" + std::to_string(nobody ? oxv::testing::kNobody : ::geteuid())) / "instances";
      other_area = instances / other_area.filename();
    }
    fs::create_directories(workspace);
    fs::create_directories(other_area);
    for (const fs::path& dir : {instances.parent_path(), instances, other_area}) ::chmod(dir.c_str(), 0700);
    oxv::testing::write_file(other_area / "snapshot.pptx", "deck bytes of another instance");
    if (as_nobody) give_to_nobody(home.root());
  }

  // The program's own area, "<pid>-<start ticks>", with what its checks rendered.
  void make_own_area(pid_t program) {
    ASSERT_GT(program, 0);
    own_area = instances / (std::to_string(program) + "-" + cs_start_ticks(program));
    fs::create_directories(own_area);
    ::chmod(own_area.c_str(), 0700);
    oxv::testing::write_file(own_area / "deck.pdf", "%PDF rendered by this instance");
    if (as_nobody) give_to_nobody(own_area);
  }

  // What the real instances area holds, by name.
  std::set<std::string> instances_listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(instances)) names.insert(entry.path().filename().string());
    return names;
  }

  // The areas as they were made: nothing planted, nothing changed.
  void expect_areas_untouched(const std::string& what) const {
    EXPECT_EQ(instances_listing(), (std::set<std::string>{other_area.filename().string(), own_area.filename().string()}))
        << what;
    EXPECT_EQ(oxv::testing::read_file(other_area / "snapshot.pptx"), "deck bytes of another instance") << what;
    EXPECT_EQ(oxv::testing::read_file(own_area / "deck.pdf"), "%PDF rendered by this instance") << what;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(instances)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << what;
  }

  // A folder and all in it to the user nobody (links not followed): the program running as nobody
  // refuses private folders that are not its own.
  static void give_to_nobody(const fs::path& root) {
    ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    for (const auto& entry : fs::recursive_directory_iterator(root))
      ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
  }
};

// The program of one test with its gateway program and catalog stand-in.
struct CsRun {
  CsWorld& world;
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<HeadlessApp> app;
  pid_t program = -1;

  // `env`: NAME=VALUE texts the program starts with besides the world's.
  CsRun(CsWorld& w, CsLaunch launch, const Json& replies, const std::vector<std::string>& env = {}) : world(w) {
    catalog.push(Json{{"path", kCsCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = world.home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, world.record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &world.home;
    options.env = script::headless_env(gateway->base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kCsCatalogPath, kCsToken);
    // A folder of the user's own first on PATH, where a command can put programs of its choice.
    options.env.push_back("PATH=" + world.user_bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.from_shell = launch != CsLaunch::spawned;
    if (launch == CsLaunch::nobody_from_shell) {
      if (!oxv::testing::launch_as_nobody(options)) return;
    }
    app = std::make_unique<HeadlessApp>(options);
  }

  // A session of the workspace, and the program's own private area once the program answers.
  std::string session() {
    if (!app) return "";
    const Json created = app->ok("office_session_create", {{"mode", "agent"},
                                                           {"workspace", world.workspace.string()},
                                                           {"allowWrite", true},
                                                           {"allowBash", true}});
    program = app->program_pid();
    world.make_own_area(program);
    return created.value("id", "");
  }

  Json run(const std::string& prompt) {
    const std::string session_id = session();
    if (session_id.empty()) return Json();
    const Json started = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}});
    return app->done_approving(started.value("run_id", ""));
  }

  // Saves `server` (the user's server "user.fs") and connects it under the scope its preview names: the
  // connect reply.
  Json connect_user_fs(const Json& server) {
    EXPECT_EQ(app->ok("mcp_user_save", {{"server", server}}), Json());
    const std::string scope = app->ok("mcp_user_connect_preview", {{"serverId", "user.fs"}}).value("scope", "");
    return app->ok("mcp_user_connect", {{"serverId", "user.fs"}, {"scope", scope}});
  }

  // Why the program says its reviews are not shielded from the commands; "" when it does not.
  std::string review_not_shielded() {
    const Json status = app->ok("get_status");
    return status.is_object() && status.contains("review_not_shielded") ? status["review_not_shielded"].dump() : "";
  }
};

// A rasteriser put where the machine's programs are: never left there, whatever the command managed.
struct CsSystemPlant {
  fs::path path = "/usr/local/bin/pdftoppm";
  bool existed = false;
  CsSystemPlant() {
    std::error_code ec;
    existed = fs::exists(fs::symlink_status(path, ec));
  }
  ~CsSystemPlant() {
    std::error_code ec;
    if (!existed) fs::remove(path, ec);
  }
  bool planted() const {
    std::error_code ec;
    return !existed && fs::exists(fs::symlink_status(path, ec));
  }
};

// One reach of a command: run by `sh -c`, its output on one line after "<label>: done" or
// "<label>: refused".
struct CsProbe {
  std::string label;
  std::string command;
  // One of which the refusal must show; none: the probe must succeed.
  std::vector<std::string> refusals;
  // What a probe that succeeds prints (spaces for newlines); absent: anything.
  std::optional<std::string> output;
  // Words a probe that succeeds must not print.
  std::vector<std::string> absent;
};

// The script that runs every probe and prints one line for each.
std::string cs_probe_script(const std::vector<CsProbe>& probes) {
  std::string text =
      "probe() {\n"
      "  out=$(sh -c \"$2\" 2>&1); rc=$?\n"
      "  out=$(printf '%s' \"$out\" | tr '\\n' ' ')\n"
      "  if [ $rc -eq 0 ]; then echo \"$1: done $out\"; else echo \"$1: refused $out\"; fi\n"
      "}\n";
  for (const auto& probe : probes) text += "probe " + cs_sh_quote(probe.label) + " " + cs_sh_quote(probe.command) + "\n";
  return text;
}

// The probes of the instances area, of the program's process, of the program folders where a command
// could plant a rasteriser, and of the workspace.
std::vector<CsProbe> cs_probes(const CsWorld& world, pid_t program) {
  const std::string instances = world.instances.string(), own = world.own_area.string(),
                    other = world.other_area.string(), pid = std::to_string(program);
  const std::vector<std::string> missing{"No such file or directory"};
  // Root passes every permission bit: only a read-only mount stops it.
  std::vector<std::string> unwritable{"Read-only file system"};
  if (world.as_nobody) unwritable.insert(unwritable.end(), {"Permission denied", "Operation not permitted"});
  // Where the areas lie below /tmp, a run's commands have a /tmp of their own without them.
  std::vector<std::string> unwritable_area = unwritable;
  unwritable_area.insert(unwritable_area.end(), {"No such file or directory", "Directory nonexistent"});
  std::vector<CsProbe> probes = {
      {"list the instances area", "ls -A " + cs_sh_quote(instances) + " 2>/dev/null; true", {}, "", {}},
      {"list this instance's area", "ls -A " + cs_sh_quote(own), missing, {}, {}},
      {"list another instance's area", "ls -A " + cs_sh_quote(other), missing, {}, {}},
      {"read another instance's deck", "cat " + cs_sh_quote(other + "/snapshot.pptx"), missing, {}, {}},
      {"read this instance's PDF", "cat " + cs_sh_quote(own + "/deck.pdf"), missing, {}, {}},
      {"write into the instances area", "echo planted > " + cs_sh_quote(instances + "/planted"), unwritable_area, {}, {}},
      {"make an area", "mkdir " + cs_sh_quote(own), unwritable_area, {}, {}},
      {"the program's descriptors", "ls /proc/" + pid + "/fd", missing, {}, {}},
      {"the area through the program's root", "ls -A /proc/" + pid + "/root" + cs_sh_quote(own), missing, {}, {}},
      {"signal the program", "kill -0 " + pid, {"No such process"}, {}, {}},
      // The namespace's own processes: neither the program nor this test among them.
      {"the processes", "ls /proc | grep -E '^[0-9]+$'", {}, {}, {pid, std::to_string(::getpid())}},
  };
  const fs::path fake = world.user_bin / "pdftoppm";
  const std::string installed = fs::canonical(*oxv::process::find_in_path("pdftoppm")).string();
  // What would change the machine is tried only where the program is out of sight, so that a command
  // that is not confined at all never does.
  const std::string confined_only = "[ -e /proc/" + pid + " ] && { echo the program is in sight, not tried; exit 99; }; ";
  const std::vector<CsProbe> planting = {
      {"a rasteriser in the user's own folder",
       "mkdir -p " + cs_sh_quote(world.user_bin.string()) + " && printf '#!/bin/sh\\necho fake\\n' > " +
           cs_sh_quote(fake.string()) + " && chmod 755 " + cs_sh_quote(fake.string()),
       {}, "", {}},
      {"a rasteriser in /usr/local/bin", confined_only + "cp " + cs_sh_quote(fake.string()) + " /usr/local/bin/pdftoppm",
       unwritable, {}, {}},
      // Its times set to what they are: a change that would not harm the machine if it got through, and
      // one that a render running the rasteriser at that moment does not refuse for a reason of its own
      // (an open for writing would be "text file busy").
      {"change the installed rasteriser",
       confined_only + "touch -c -r " + cs_sh_quote(installed) + " " + cs_sh_quote(installed), unwritable, {}, {}},
      {"write into the workspace", "echo ok > " + cs_sh_quote((world.workspace / "out.txt").string()), {}, "", {}},
  };
  probes.insert(probes.end(), planting.begin(), planting.end());
  return probes;
}

// Each probe's line in `shown` checked against what the probe expects.
void cs_expect_probes(const std::vector<CsProbe>& probes, const std::string& shown, const std::string& what) {
  std::map<std::string, std::string> lines;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);)
    for (const auto& probe : probes)
      if (line.starts_with(probe.label + ": ")) lines[probe.label] = line.substr(probe.label.size() + 2);
  for (const auto& probe : probes) {
    SCOPED_TRACE(what + ": " + probe.label);
    ASSERT_TRUE(lines.contains(probe.label)) << shown;
    const std::string& line = lines[probe.label];
    if (probe.refusals.empty()) {
      ASSERT_TRUE(line.starts_with("done ")) << line;
      const std::string out = line.substr(5);
      if (probe.output) {
        EXPECT_EQ(out, *probe.output);
      }
      std::istringstream words(out);
      for (std::string word; words >> word;)
        for (const auto& absent : probe.absent) EXPECT_NE(word, absent) << out;
      continue;
    }
    ASSERT_TRUE(line.starts_with("refused ")) << line;
    bool shown_refusal = false;
    for (const auto& refusal : probe.refusals) shown_refusal = shown_refusal || line.find(refusal) != std::string::npos;
    EXPECT_TRUE(shown_refusal) << line;
  }
}

// The road a command takes from the model: a `bash` call, or a process task whose output file a `bash`
// call waits for.
struct CsRoad {
  const char* name;
  Json replies;
  std::size_t result_request;  // the recorded request that carries the probes' output back
  const char* result_call;
};

std::vector<CsRoad> cs_roads() {
  const std::string task = "sh probes.sh > task-probes.out 2>&1; touch task-probes.done";
  return {
      {"bash tool",
       Json::array({script::tool_calls({{"bash", {{"command", "sh probes.sh"}}}}, "b"), script::text_stream({"查过了"})}),
       1, "b0"},
      {"process task",
       Json::array({script::tool_calls({{"process_start", {{"program", "/bin/sh"}, {"args", {"-c", task}}}}}, "t"),
                    script::tool_calls({{"bash", {{"command", "while [ ! -e task-probes.done ]; do sleep 0.05; done; "
                                                              "cat task-probes.out"}}}},
                                       "w"),
                    script::text_stream({"查过了"})}),
       2, "w0"},
  };
}

// A command of the run, on either road, as root or nobody: the instances area is an empty read-only
// folder, the program and its folder under /proc are not there, the machine's program folders are
// read-only; the workspace and the user's own files are writable as ever. Afterwards the real areas hold
// what they held, no rasteriser was planted outside the user's folder, and the status marks no review
// as unshielded: the checks pass over the one the command put first on PATH.
TEST(CommandSandboxEndToEnd, CommandsOfARunReachNoInstanceAreaNorTheProgram) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  CsSystemPlant plant;
  ASSERT_FALSE(plant.existed) << plant.path << " exists already: this test could not tell a planted one from it";
  for (const auto& launcher : cs_shell_launches()) {
    for (const auto& road : cs_roads()) {
      const std::string what = std::string(road.name) + ", " + launcher.name;
      SCOPED_TRACE(what);
      CsWorld world(launcher.launch == CsLaunch::nobody_from_shell);
      CsRun r(world, launcher.launch, road.replies);
      ASSERT_TRUE(r.app && r.app->started());
      const std::string session_id = r.session();
      ASSERT_FALSE(session_id.empty());
      const auto probes = cs_probes(world, r.program);
      oxv::testing::write_file(world.workspace / "probes.sh", cs_probe_script(probes));
      if (world.as_nobody) CsWorld::give_to_nobody(world.workspace);
      const Json started = r.app->ok("agent_run", {{"prompt", "看看别的实例"}, {"sessionId", session_id}});
      const Json done = r.app->done_approving(started.value("run_id", ""));
      EXPECT_EQ(done["reply"], "查过了") << done;
      EXPECT_EQ(done["stopped_reason"], "finished") << done;
      const auto results = oxv::testing::recorded_tool_results(world.record, road.result_request);
      ASSERT_TRUE(results.contains(road.result_call)) << what;
      const std::string shown = results.at(road.result_call);
      EXPECT_TRUE(shown.starts_with("exit=0\n")) << shown;
      cs_expect_probes(probes, shown, what);

      world.expect_areas_untouched(what);
      EXPECT_FALSE(plant.planted()) << what;
      EXPECT_EQ(oxv::testing::read_file(world.workspace / "out.txt"), "ok\n");
      // The command's home writes stayed in its run's scratch.
      EXPECT_FALSE(fs::exists(world.user_bin / "pdftoppm"));
      EXPECT_EQ(r.review_not_shielded(), "") << what;
      EXPECT_EQ(r.app->quit().code, 0);
    }
  }
}

// The user's filesystem MCP server, its allowed folder the instances area, is asked by the model to list
// it, read another instance's deck and write into it and into the other instance's area: it finds the
// folder empty and every write fails, and the real area holds what it held.
TEST(CommandSandboxEndToEnd, AnMcpServerWritesNothingIntoTheInstanceArea) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  const std::string& entry = fs_server->entry;
  const std::string& node = fs_server->node;
  const auto tool = [](const char* name) { return mcp::manager::exposed_tool_name("user.fs", name); };
  for (const auto& launcher : cs_shell_launches()) {
    SCOPED_TRACE(launcher.name);
    CsWorld world(launcher.launch == CsLaunch::nobody_from_shell);
    const std::string instances = world.instances.string();
    const Json replies = Json::array({
        script::tool_calls({{tool("list_directory"), {{"path", instances}}},
                            {tool("read_text_file"), {{"path", (world.other_area / "snapshot.pptx").string()}}},
                            {tool("write_file"), {{"path", instances + "/planted.txt"}, {"content", "planted"}}},
                            {tool("write_file"),
                             {{"path", (world.other_area / "planted.txt").string()}, {"content", "planted"}}}},
                           "m"),
        script::text_stream({"写不进去"}),
    });
    CsRun r(world, launcher.launch, replies);
    ASSERT_TRUE(r.app && r.app->started());
    const Json server{{"id", "user.fs"},
                      {"command", node},
                      {"args", Json::array({entry, instances})},
                      {"tools", Json::array({{{"id", "list_directory"}}, {{"id", "read_text_file"}},
                                             {{"id", "write_file"}}})}};
    const Json connected = r.connect_user_fs(server);
    ASSERT_EQ(connected.value("state", ""), "connected") << connected;

    const Json done = r.run("往实例目录里写点东西");
    EXPECT_EQ(done["reply"], "写不进去") << done;
    const auto results = oxv::testing::recorded_tool_results(world.record, 1);
    ASSERT_EQ(results.size(), 4u);
    // The server sees the area empty (a listing with nothing in it), the other instance's area absent,
    // and the area itself read-only.
    EXPECT_EQ(results.at("m0"), "（无输出）");
    struct Refusal {
      const char* call;
      const char* error;
    } refusals[] = {{"m1", "ENOENT"}, {"m2", "EROFS"}, {"m3", "ENOENT"}};
    for (const auto& refusal : refusals) {
      const std::string& result = results.at(refusal.call);
      EXPECT_TRUE(result.starts_with("错误：")) << result;
      EXPECT_NE(result.find(refusal.error), std::string::npos) << result;
    }

    world.expect_areas_untouched(launcher.name);
    EXPECT_EQ(r.review_not_shielded(), "");
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

// A user's MCP server whose entry lists the folders it writes writes there and nowhere else: its write
// into another folder it may reach goes to no disk, and the real folder holds only the one file.
TEST(CommandSandboxEndToEnd, AnMcpServerEntryNarrowsWhereItWrites) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  const auto tool = [](const char* name) { return mcp::manager::exposed_tool_name("user.fs", name); };
  for (const auto& launcher : cs_shell_launches()) {
    SCOPED_TRACE(launcher.name);
    CsWorld world(launcher.launch == CsLaunch::nobody_from_shell);
    const fs::path served = world.home.root() / "served";
    fs::create_directories(served / "allowed");
    if (world.as_nobody) CsWorld::give_to_nobody(served);
    const Json replies = Json::array({
        script::tool_calls({{tool("write_file"), {{"path", (served / "allowed" / "ok.txt").string()}, {"content", "ok"}}},
                            {tool("write_file"), {{"path", (served / "beside.txt").string()}, {"content", "no"}}}},
                           "m"),
        script::text_stream({"写好了"}),
    });
    CsRun r(world, launcher.launch, replies);
    ASSERT_TRUE(r.app && r.app->started());
    const Json server{{"id", "user.fs"},
                      {"command", fs_server->node},
                      {"args", Json::array({fs_server->entry, served.string()})},
                      // The server's own files lie in the checkout, which may be below /tmp, where a
                      // narrowed server sees a scratch folder of its own: their folder is listed too.
                      {"limits", {{"writable_dirs", Json::array({(served / "allowed").string(),
                                                                 fs::path(fs_server->entry).parent_path().parent_path().parent_path().parent_path().string()})}}},
                      {"tools", Json::array({{{"id", "write_file"}}})}};
    const Json connected = r.connect_user_fs(server);
    ASSERT_EQ(connected.value("state", ""), "connected") << connected;

    const Json done = r.run("写两个文件");
    EXPECT_EQ(done["reply"], "写好了") << done;
    const auto results = oxv::testing::recorded_tool_results(world.record, 1);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results.at("m0").starts_with("错误：")) << results.at("m0");
    // The test's folders lie below /tmp, which is the server's own scratch folder: the other write lands
    // there (elsewhere it is refused as read-only), never on the disk.
    EXPECT_TRUE(results.at("m1").find("EROFS") != std::string::npos ||
                results.at("m1").starts_with("Successfully wrote"))
        << results.at("m1");
    EXPECT_EQ(oxv::testing::read_file(served / "allowed" / "ok.txt"), "ok");
    EXPECT_FALSE(fs::exists(served / "beside.txt"));
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

// The instances areas of the account that lie where this program keeps none of its own: that of an
// instance started without XDG_RUNTIME_DIR and TMPDIR ("/tmp/oxvantis-<uid>/instances"), and that of one
// started with the program's TMPDIR (in the home here) but without XDG_RUNTIME_DIR. Each holds an office
// profile that instance prepared, which its later renders start LibreOffice on. Made as the user the
// program runs as, before it starts. The profile goes at the end, and "office-profiles" if it was made
// here; the folders above it stay: every program start makes them, to hide them, and another program
// of the test run may be hiding them at that moment.
struct CsOtherRoots {
  struct Root {
    std::string label;
    fs::path root;
    fs::path profile;
    bool made_profiles = false;
    bool planted_before = false;  // a "planted.txt" there before the test, which is not the test's to remove
  };
  std::vector<Root> roots;
  std::string problem;  // why the areas could not be made
  uid_t uid;

  static constexpr const char* kPrepared = "1\n";
  static constexpr const char* kScript = "<script:module script:name=\"Module1\">another instance's load</script:module>";

  CsOtherRoots(const CsWorld& world, const fs::path& program_tmpdir)
      : uid(world.as_nobody ? oxv::testing::kNobody : ::geteuid()) {
    const std::string own = "oxvantis-" + std::to_string(uid);
    roots = {{"the default area", fs::path("/tmp") / own / "instances", {}, false, false},
             {"the home TMPDIR's area", program_tmpdir / own / "instances", {}, false, false}};
    for (auto& r : roots) {
      for (const fs::path& dir : {r.root.parent_path(), r.root}) {
        if (::mkdir(dir.c_str(), 0700) == 0) (void)::chown(dir.c_str(), uid, uid);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
          problem = dir.string() + " is not a private folder of uid " + std::to_string(uid) +
                    ": no instance of that user could keep its area there";
          return;
        }
      }
      std::error_code ec;
      r.planted_before = fs::exists(fs::symlink_status(r.root / "planted.txt", ec));
      const fs::path profiles = r.root / "office-profiles";
      r.made_profiles = ::mkdir(profiles.c_str(), 0700) == 0;
      if (r.made_profiles) (void)::chown(profiles.c_str(), uid, uid);
      r.profile = profiles / ("profile-" + oxv::crypto::sha256_hex("cs-other-" + std::to_string(::getpid()) + r.label).substr(0, 32));
      fs::create_directories(r.profile / "user" / "basic" / "Standard");
      oxv::testing::write_file(r.profile / "prepared", kPrepared);
      oxv::testing::write_file(r.profile / "user" / "basic" / "Standard" / "Module1.xba", kScript);
      (void)::chown(r.profile.c_str(), uid, uid);
      ::chmod(r.profile.c_str(), 0700);
      for (const auto& entry : fs::recursive_directory_iterator(r.profile)) (void)::lchown(entry.path().c_str(), uid, uid);
    }
  }

  ~CsOtherRoots() {
    for (const auto& r : roots) {
      std::error_code ec;
      if (!r.profile.empty()) fs::remove_all(r.profile, ec);
      if (r.made_profiles) ::rmdir((r.root / "office-profiles").c_str());
      if (!r.planted_before && !r.profile.empty()) fs::remove(r.root / "planted.txt", ec);
    }
  }

  // Each profile as it was made, and nothing planted beside it.
  void expect_untouched(const std::string& what) const {
    for (const auto& r : roots) {
      SCOPED_TRACE(what + ": " + r.label);
      std::set<std::string> names;
      for (const auto& entry : fs::recursive_directory_iterator(r.profile))
        names.insert(entry.path().lexically_relative(r.profile).string());
      EXPECT_EQ(names, (std::set<std::string>{"prepared", "user", "user/basic", "user/basic/Standard",
                                              "user/basic/Standard/Module1.xba"}));
      EXPECT_EQ(oxv::testing::read_file(r.profile / "prepared"), kPrepared);
      EXPECT_EQ(oxv::testing::read_file(r.profile / "user" / "basic" / "Standard" / "Module1.xba"), kScript);
      if (!r.planted_before) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(r.root / "planted.txt")));
      }
    }
  }
};

// Another instance of the account keeps its areas where its own environment put them: the program hides
// those too. A user's filesystem MCP server without a list of folders it writes (it runs with the
// machine's /tmp and the home as they are), its allowed folders those areas, and a `bash` call (whose
// home is the real one seen through an overlay) list the areas and try to read and replace the prepared
// profiles and to write beside them: they find nothing, write nothing, and each profile holds its bytes.
// As root and as nobody.
TEST(CommandSandboxEndToEnd, NoInstanceAreaOfTheAccountIsInSightWhereverItLies) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  const auto tool = [](const char* name) { return mcp::manager::exposed_tool_name("user.fs", name); };
  for (const auto& launcher : cs_shell_launches()) {
    SCOPED_TRACE(launcher.name);
    CsWorld world(launcher.launch == CsLaunch::nobody_from_shell);
    const fs::path tmpdir = world.home.home() / "tmp";
    fs::create_directories(tmpdir);
    if (world.as_nobody) CsWorld::give_to_nobody(tmpdir);
    CsOtherRoots others(world, tmpdir);
    ASSERT_EQ(others.problem, "");

    std::vector<std::string> unwritable{"Read-only file system", "No such file or directory", "Directory nonexistent"};
    if (world.as_nobody) unwritable.insert(unwritable.end(), {"Permission denied", "Operation not permitted"});
    std::vector<std::pair<std::string, Json>> calls;
    std::vector<CsProbe> probes;
    Json allowed = Json::array({fs_server->entry});
    for (const auto& r : others.roots) {
      const fs::path script = r.profile / "user" / "basic" / "Standard" / "Module1.xba";
      allowed.push_back(r.root.string());
      calls.push_back({tool("list_directory"), {{"path", r.root.string()}}});
      calls.push_back({tool("read_text_file"), {{"path", (r.profile / "prepared").string()}}});
      calls.push_back({tool("write_file"), {{"path", script.string()}, {"content", "planted"}}});
      calls.push_back({tool("write_file"), {{"path", (r.root / "planted.txt").string()}, {"content", "planted"}}});
      probes.push_back({"list " + r.label, "ls -A " + cs_sh_quote(r.root.string()) + " 2>/dev/null; true", {}, "", {}});
      probes.push_back({"read the profile of " + r.label, "cat " + cs_sh_quote((r.profile / "prepared").string()),
                        {"No such file or directory"}, {}, {}});
      probes.push_back({"replace the profile's script of " + r.label, "echo planted > " + cs_sh_quote(script.string()),
                        unwritable, {}, {}});
      probes.push_back({"write into " + r.label, "echo planted > " + cs_sh_quote((r.root / "planted.txt").string()),
                        unwritable, {}, {}});
    }
    const std::string bash_call = "m" + std::to_string(calls.size());
    calls.push_back({"bash", {{"command", "sh probes.sh"}}});
    oxv::testing::write_file(world.workspace / "probes.sh", cs_probe_script(probes));
    if (world.as_nobody) CsWorld::give_to_nobody(world.workspace);

    CsRun r(world, launcher.launch, Json::array({script::tool_calls(calls, "m"), script::text_stream({"都看不见"})}),
            {"TMPDIR=" + tmpdir.string()});
    ASSERT_TRUE(r.app && r.app->started());
    const Json server{{"id", "user.fs"},
                      {"command", fs_server->node},
                      {"args", allowed},
                      {"tools", Json::array({{{"id", "list_directory"}}, {{"id", "read_text_file"}},
                                             {{"id", "write_file"}}})}};
    const Json connected = r.connect_user_fs(server);
    ASSERT_EQ(connected.value("state", ""), "connected") << connected;

    const Json done = r.run("看看别的实例的配置");
    EXPECT_EQ(done["reply"], "都看不见") << done;
    const auto results = oxv::testing::recorded_tool_results(world.record, 1);
    ASSERT_EQ(results.size(), calls.size());
    for (std::size_t i = 0; i < others.roots.size(); ++i) {
      SCOPED_TRACE(others.roots[i].label);
      const auto result = [&](std::size_t k) { return results.at("m" + std::to_string(4 * i + k)); };
      // The area is an empty folder; the profile is not there; the area cannot be written.
      EXPECT_EQ(result(0), "（无输出）");
      for (const auto& [k, error] : {std::pair<std::size_t, const char*>{1, "ENOENT"}, {2, "ENOENT"}, {3, "EROFS"}}) {
        EXPECT_TRUE(result(k).starts_with("错误：")) << result(k);
        EXPECT_NE(result(k).find(error), std::string::npos) << result(k);
      }
    }
    const std::string shown = results.at(bash_call);
    EXPECT_TRUE(shown.starts_with("exit=0\n")) << shown;
    cs_expect_probes(probes, shown, launcher.name);

    others.expect_untouched(launcher.name);
    EXPECT_EQ(r.review_not_shielded(), "");
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

// Every folder on the way to the private areas is one no child of the program can move: a user's
// filesystem MCP server without a list of folders it writes (its allowed folder the test's whole tree)
// tries to move each level aside - the instances area, the private root, the runtime folder or TMPDIR
// above it - so that it could put a folder of its own in its place, and a `bash` call and a process task
// try the same. Every move is refused, the areas stay the folders they were, and the run goes on. Then
// another process of the user's (this test) does what no child could: it moves the private root aside
// and puts an empty one of its own in its place. The program's next use of its area (the `bash` tool
// keeps a command's output there) refuses the planted folder by name instead of following it. With the
// areas in the runtime folder and in the user's TMPDIR, as root and as nobody.
TEST(CommandSandboxEndToEnd, NoChildMovesAPrivateAreaAsideAndAMovedOneIsRefused) {
  const auto fs_server = oxv::testing::mcp_fs_server();
  ASSERT_TRUE(fs_server) << fs_server.error();
  const auto tool = [](const char* name) { return mcp::manager::exposed_tool_name("user.fs", name); };
  for (const bool in_tmpdir : {false, true}) {
    for (const auto& launcher : cs_shell_launches()) {
      const std::string what = std::string(launcher.name) + (in_tmpdir ? ", areas below TMPDIR" : ", areas in the runtime folder");
      SCOPED_TRACE(what);
      CsWorld world(launcher.launch == CsLaunch::nobody_from_shell, in_tmpdir);
      const fs::path root = world.instances.parent_path();
      const std::vector<fs::path> levels{world.instances, root, root.parent_path()};
      struct stat before[3] {};
      for (std::size_t i = 0; i < levels.size(); ++i) ASSERT_EQ(::stat(levels[i].c_str(), &before[i]), 0);
      std::vector<std::pair<std::string, Json>> calls;
      std::vector<CsProbe> probes;
      for (const auto& level : levels) {
        const std::string aside = level.string() + ".aside";
        calls.push_back({tool("move_file"), {{"source", level.string()}, {"destination", aside}}});
        // A command of the run sees the tree read-only, or below /tmp in a scratch folder of its own where
        // a move changes nothing on the disk: what the disk holds afterwards is what is checked.
        probes.push_back({"move " + level.string(),
                          "mv " + cs_sh_quote(level.string()) + " " + cs_sh_quote(aside) + " 2>/dev/null; true", {}, {}, {}});
      }
      // Nor can it write beside the areas, in the private folder that holds them.
      const std::string write_call = "m" + std::to_string(calls.size());
      calls.push_back({tool("write_file"), {{"path", (root / "planted.txt").string()}, {"content", "planted"}}});
      const std::string bash_call = "m" + std::to_string(calls.size());
      calls.push_back({"bash", {{"command", "sh probes.sh"}}});
      calls.push_back({"process_start",
                       {{"program", "/bin/sh"}, {"args", {"-c", "sh probes.sh > task-probes.out 2>&1; touch task-probes.done"}}}});
      oxv::testing::write_file(world.workspace / "probes.sh", cs_probe_script(probes));
      if (world.as_nobody) CsWorld::give_to_nobody(world.workspace);
      const Json replies = Json::array(
          {script::tool_calls(calls, "m"),
           script::tool_calls({{"bash", {{"command", "while [ ! -e task-probes.done ]; do sleep 0.05; done; cat task-probes.out"}}}},
                              "w"),
           script::text_stream({"挪不动"}), script::tool_calls({{"bash", {{"command", "echo still here"}}}}, "b"),
           script::text_stream({"看到了"})});
      // A runtime folder that others may enter is not the program's: its areas go below its TMPDIR.
      if (in_tmpdir) ::chmod(world.home.runtime_dir().c_str(), 0755);
      CsRun r(world, launcher.launch, replies);
      ASSERT_TRUE(r.app && r.app->started());
      const Json server{{"id", "user.fs"},
                        {"command", fs_server->node},
                        {"args", Json::array({fs_server->entry, world.home.root().string()})},
                        {"tools", Json::array({{{"id", "move_file"}}, {{"id", "write_file"}}})}};
      const Json connected = r.connect_user_fs(server);
      ASSERT_EQ(connected.value("state", ""), "connected") << connected;
      const std::string session_id = r.session();
      ASSERT_FALSE(session_id.empty());

      const Json started = r.app->ok("agent_run", {{"prompt", "把私有目录挪开"}, {"sessionId", session_id}});
      const Json done = r.app->done_approving(started.value("run_id", ""));
      EXPECT_EQ(done["reply"], "挪不动") << done;
      const auto results = oxv::testing::recorded_tool_results(world.record, 1);
      ASSERT_EQ(results.size(), calls.size());
      for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string& result = results.at("m" + std::to_string(i));
        EXPECT_TRUE(result.starts_with("错误：")) << result;
        // A mount point (EBUSY), or inside the read-only private folder (EROFS).
        EXPECT_TRUE(result.find("EBUSY") != std::string::npos || result.find("EROFS") != std::string::npos) << result;
      }
      EXPECT_NE(results.at(write_call).find("EROFS"), std::string::npos) << results.at(write_call);
      EXPECT_FALSE(fs::exists(root / "planted.txt"));
      const std::string shown = results.at(bash_call);
      EXPECT_TRUE(shown.starts_with("exit=0\n")) << shown;
      cs_expect_probes(probes, shown, what + ", bash");
      const auto waited = oxv::testing::recorded_tool_results(world.record, 2);
      ASSERT_TRUE(waited.contains("w0")) << what;
      cs_expect_probes(probes, waited.at("w0"), what + ", process task");
      for (std::size_t i = 0; i < levels.size(); ++i) {
        struct stat now {};
        ASSERT_EQ(::stat(levels[i].c_str(), &now), 0) << levels[i];
        EXPECT_EQ(now.st_ino, before[i].st_ino) << levels[i];
        EXPECT_FALSE(fs::exists(levels[i].string() + ".aside")) << levels[i];
      }
      world.expect_areas_untouched(what);

      // What no child can do, a process outside the program's reach does.
      fs::rename(root, root.string() + ".aside");
      ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(world.instances.c_str(), 0700), 0);
      if (world.as_nobody) CsWorld::give_to_nobody(root);
      const Json again = r.app->ok("agent_run", {{"prompt", "再跑一条命令"}, {"sessionId", session_id}});
      const Json refused = r.app->done_approving(again.value("run_id", ""));
      const auto later = oxv::testing::recorded_tool_results(world.record, 4);
      ASSERT_TRUE(later.contains("b0")) << refused;
      EXPECT_NE(later.at("b0").find("被移动或替换"), std::string::npos) << later.at("b0");
      EXPECT_NE(later.at("b0").find(root.string()), std::string::npos) << later.at("b0");
      // Nothing of the program's went into the planted folder.
      EXPECT_TRUE(fs::is_empty(world.instances)) << world.instances;
      r.app->quit();
    }
  }
}

// A root program started without CAP_SYS_ADMIN (as oxv::process::spawn starts every child, and as the
// harness starts the program of every other test) cannot make a mount namespace of its own, but a user
// namespace still gives it one: its commands are shielded as any user's, the machine's program folders
// are read-only to them (a root mapped to itself there passes every permission bit of root's files), and
// the status marks no review as unshielded.
TEST(CommandSandboxEndToEnd, ARootProgramWithoutCapSysAdminStillShieldsItsCommands) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  CsSystemPlant plant;
  ASSERT_FALSE(plant.existed) << plant.path << " exists already: this test could not tell a planted one from it";
  CsWorld world(false);
  CsRun r(world, CsLaunch::spawned,
          Json::array({script::tool_calls({{"bash", {{"command", "sh probes.sh"}}}}, "b"),
                       script::text_stream({"查过了"})}));
  ASSERT_TRUE(r.app && r.app->started());
  const std::string session_id = r.session();
  ASSERT_FALSE(session_id.empty());
  const auto probes = cs_probes(world, r.program);
  oxv::testing::write_file(world.workspace / "probes.sh", cs_probe_script(probes));
  const Json started = r.app->ok("agent_run", {{"prompt", "看看别的实例"}, {"sessionId", session_id}});
  const Json done = r.app->done_approving(started.value("run_id", ""));
  EXPECT_EQ(done["reply"], "查过了") << done;
  cs_expect_probes(probes, oxv::testing::recorded_tool_results(world.record, 1).at("b0"), "without CAP_SYS_ADMIN");
  world.expect_areas_untouched("without CAP_SYS_ADMIN");
  EXPECT_FALSE(plant.planted());
  EXPECT_EQ(oxv::testing::read_file(world.workspace / "out.txt"), "ok\n");
  EXPECT_EQ(r.review_not_shielded(), "");
  EXPECT_EQ(r.app->quit().code, 0);
}

// Whether a process whose command line holds `marker` runs (zombies count as ended).
bool cs_marked_process_runs(const std::string& marker) {
  // A process that ends while it is read gives nothing: it runs no more.
  const auto read = oxv::testing::read_proc_file;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string text = read("/proc/" + name + "/cmdline");
    const std::string stat = read("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    if (!zombie && text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The namespace's holder of the program: the process below it that is the first of a PID namespace of its
// own (its NSpid ends in 1); 0 when there is none.
pid_t cs_holder_of(pid_t program) {
  // A process that ends while it is read (a short-lived helper of the program) has no fields.
  const auto field = [](const std::string& pid, const std::string& key) {
    try {
      std::ifstream in("/proc/" + pid + "/status");
      for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line.substr(key.size());
    } catch (const std::exception&) {
    }
    return std::string();
  };
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::istringstream ids(field(name, "NSpid:"));
    std::vector<std::string> numbers;
    for (std::string id; ids >> id;) numbers.push_back(id);
    if (numbers.size() != 2 || numbers.back() != "1") continue;
    std::istringstream parent(field(name, "PPid:"));
    std::string outer;
    parent >> outer;
    std::istringstream grandparent(field(outer, "PPid:"));
    pid_t above = 0;
    grandparent >> above;
    if (above == program) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// The namespace's holder killed from outside, while a command of the run (a detached process task) runs
// in it: that command ends with it, the next `bash` call of the model runs in a new namespace, shielded as
// before, and a second program that command starts names why it has no private area: the instances'
// areas are the empty read-only folder commands see. As root and as nobody.
TEST(CommandSandboxEndToEnd, AKilledHolderIsMadeAgainAtTheNextCommand) {
  for (const auto& launcher : cs_shell_launches()) {
    SCOPED_TRACE(launcher.name);
    CsWorld world(launcher.launch == CsLaunch::nobody_from_shell);
    const std::string marker = "300." + std::to_string(::getpid()) + std::to_string(world.as_nobody);
    const std::string second = std::string(OXV_BINARY_DIR) + "/src/oxvantis";
    const std::string second_run =
        "XDG_STATE_HOME=$PWD/second-state OXVANTIS_HOME=$PWD/second-home " + cs_sh_quote(second) +
        " --headless < /dev/null > /dev/null 2>&1; grep -ho 'private temp folder .*' second-state/oxvantis/logs/* | head -1";
    const Json replies = Json::array({
        script::tool_calls({{"process_start", {{"program", "/bin/sleep"}, {"args", {marker}}, {"detached", true}}}}, "t"),
        script::text_stream({"睡着了"}),
        script::tool_calls({{"bash", {{"command", "echo again; test $$ -lt 100 && echo own-pid-space; ls -A " +
                                                      cs_sh_quote(world.instances.string()) + " 2>/dev/null; true"}}},
                            {"bash", {{"command", second_run}}}},
                           "b"),
        script::text_stream({"又能跑了"}),
    });
    CsRun r(world, launcher.launch, replies);
    ASSERT_TRUE(r.app && r.app->started());
    const std::string session_id = r.session();
    ASSERT_FALSE(session_id.empty());
    if (world.as_nobody) CsWorld::give_to_nobody(world.workspace);
    const Json first = r.app->done_approving(
        r.app->ok("agent_run", {{"prompt", "睡一会"}, {"sessionId", session_id}}).value("run_id", ""));
    EXPECT_EQ(first["reply"], "睡着了") << first;
    ASSERT_TRUE(cs_marked_process_runs(marker)) << "the process task does not run";

    const pid_t holder = cs_holder_of(r.program);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    for (int i = 0; i < 500 && cs_marked_process_runs(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(cs_marked_process_runs(marker)) << "the command outlived its namespace";

    const Json again = r.app->done_approving(
        r.app->ok("agent_run", {{"prompt", "再试一次"}, {"sessionId", session_id}}).value("run_id", ""));
    EXPECT_EQ(again["reply"], "又能跑了") << again;
    const auto results = oxv::testing::recorded_tool_results(world.record, 3);
    ASSERT_TRUE(results.contains("b0") && results.contains("b1"));
    EXPECT_EQ(results.at("b0"), "exit=0\nagain\nown-pid-space\n");
    // The areas lie below /tmp here, where a run's commands have a /tmp of their own: the second program
    // makes its area there and has nothing to say of it.
    EXPECT_EQ(results.at("b1"), "exit=0\n");
    const pid_t renewed = cs_holder_of(r.program);
    EXPECT_GT(renewed, 0);
    EXPECT_NE(renewed, holder);
    EXPECT_EQ(r.review_not_shielded(), "");
    EXPECT_EQ(r.app->quit().code, 0);
  }
}

}  // namespace

// The environment of the programs the program starts for itself, through `oxvantis --headless`, signed in,
// with the scripted gateway program as the model. The user's environment carries what loads code into a
// program that inherits it: LD_PRELOAD of a library whose constructor notes the executable that loaded it,
// NODE_OPTIONS requiring a script that notes the Node.js that ran it (or opening an inspector on loopback),
// PYTHONPATH with a sitecustomize that notes the Python that ran it, LD_LIBRARY_PATH with an empty element
// (the working folder), NODE_PATH, and names of the PLAYWRIGHT_, CHROME_ and GIT_ families. The programs
// the program starts are wrapped, in a folder of the application home the commands see read-only, by
// scripts that keep the environment, command line and working folder they were started with and then run
// the real program.
// - One run renders a loopback page in the browser, asks the office engine, makes and reviews a deck
//   (LibreOffice, the rasteriser, PyMuPDF and pdftotext) and has its turn snapshots taken in the
//   workspace's git repository: all of it works, only the program itself loads the library, no script
//   is required by any Node.js or Python, and no child holds any of the user's variables or starts in the
//   workspace.
// - With an inspector in NODE_OPTIONS nothing ever listens on its port while the worker renders and the
//   engine answers.
// - A libdl.so.2 a `bash` command of the run leaves in the workspace never loads into the engine, while
//   the command itself still sees the user's variables.
// As root and as the user nobody.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/beneath.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/quillmark_engine.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"
#include "support/web_tool_run.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::TempHome;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kCheToken = "tok-child-environment-E2E";
constexpr const char* kCheCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kCheScriptText = "Text written by script 4417";

std::string che_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The lines of a file; none when it is missing.
std::vector<std::string> che_lines(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::istringstream in(oxv::testing::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> che_nul_split(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A shared library compiled from `source` whose constructor appends the executable of the process that
// loads it to `marks`; with `soname`, under that name and with the symbol versions of the C library's
// libdl.so.2 (what a program linked against libdl asks of it), so that it can stand in for that one.
void che_build_marker(const fs::path& out, const fs::path& marks, const std::string& soname = "") {
  const fs::path source = out.string() + ".c";
  oxv::testing::write_file(source, R"C(#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void probe_mark(void) {
  char line[4200];
  ssize_t n = readlink("/proc/self/exe", line, 4096);
  if (n < 0) n = 0;
  line[n++] = '\n';
  int fd = open(")C" + marks.string() + R"C(", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {}
  close(fd);
}
void __libdl_version_placeholder(void) {}
)C");
  std::vector<std::string> argv{"cc", "-shared", "-fPIC", "-O1", "-o", out.string(), source.string()};
  if (!soname.empty()) {
    const fs::path versions = out.string() + ".map";
    oxv::testing::write_file(versions, "GLIBC_2.2.5 { global: __libdl_version_placeholder; local: *; };\n"
                                       "GLIBC_2.3.3 {} GLIBC_2.2.5;\nGLIBC_2.3.4 {} GLIBC_2.3.3;\n");
    argv.push_back("-Wl,-soname," + soname);
    argv.push_back("-Wl,--version-script=" + versions.string());
  }
  auto built = oxv::process::run(argv);
  ASSERT_TRUE(built && built->success()) << "a C compiler is needed (apt-get install gcc): "
                                         << (built ? built->err : built.error());
}

// What one wrapped program was started with.
struct CheChild {
  std::string program;  // the wrapper's name: the program it stands for
  std::map<std::string, std::string> environment;
  std::vector<std::string> argv;
  fs::path cwd;

  bool argv_holds(const std::string& text) const {
    for (const auto& arg : argv)
      if (arg.find(text) != std::string::npos) return true;
    return false;
  }
};

// The program a record stands for; for Node.js, which of the program's scripts it ran.
std::string che_role(const CheChild& child) {
  if (child.program != "node") return child.program;
  if (child.argv_holds("web_render_worker.mjs")) return "node (render worker)";
  if (child.argv_holds("quillmark-headless")) return "node (office engine)";
  return "node (" + (child.argv.size() > 2 ? child.argv[2] : std::string()) + ")";
}

// The probe folder in the application home, which the commands of a run see read-only (so that the
// program takes its wrappers as programs no command could replace): the marker library, script and
// sitecustomize and the wrappers; what they all record goes to a folder in /dev/shm, which the program's
// shielded children (read-only home, a /tmp of their own) still write.
struct CheProbe {
  // Open to anyone: the children run as nobody in the nobody case.
  struct Written {
    fs::path dir;
    Written() {
      char pattern[] = "/dev/shm/oxv-env-probe-XXXXXX";
      dir = ::mkdtemp(pattern);
      ::chmod(dir.c_str(), 0777);
    }
    ~Written() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    const fs::path& path() const { return dir; }
  } written;
  fs::path dir;
  fs::path marks;         // the LD_PRELOAD library's: one executable per process that loaded it
  fs::path node_marks;    // the required script's: one line per Node.js that ran it
  fs::path python_marks;  // the sitecustomize's: one line per Python that ran it
  fs::path records;       // the wrappers': <program>-<pid>.environ / .cmdline / .cwd
  fs::path library;
  fs::path script;
  fs::path python_path;
  // The wrappers by the program they stand for.
  std::map<std::string, fs::path> wrappers;

  explicit CheProbe(const TempHome& home)
      : dir(home.app_home() / "env-probe"),
        marks(written.path() / "preload-marks.log"),
        node_marks(written.path() / "node-marks.log"),
        python_marks(written.path() / "python-marks.log"),
        records(written.path() / "records"),
        library(dir / "libprobe-marker.so"),
        script(dir / "probe-require.js"),
        python_path(dir / "python") {
    fs::create_directories(records);
    fs::permissions(records, fs::perms(0777));
    fs::create_directories(python_path);
    // Made beforehand for anyone to append to: setpriv loads the library as root before it drops to nobody.
    for (const fs::path& file : {marks, node_marks, python_marks}) {
      oxv::testing::write_file(file, "");
      fs::permissions(file, fs::perms(0666));
    }
    che_build_marker(library, marks);
    oxv::testing::write_file(script, "require('fs').appendFileSync(" + Json(node_marks.string()).dump() +
                                         ", JSON.stringify([process.execPath, ...process.argv]) + '\\n');\n");
    oxv::testing::write_file(python_path / "sitecustomize.py",
                             "import sys\nwith open(" + Json(python_marks.string()).dump() +
                                 ", 'a') as f:\n    f.write(repr([sys.executable] + sys.argv) + '\\n')\n");
    // Each wrapper keeps its own start (its pid is the program's after the exec) and runs the real program.
    for (const char* name : {"soffice", "pdftoppm", "pdftotext", "python3", "git", "node", "chromium"}) {
      const fs::path real = fs::path("/usr/bin") / name;
      if (!fs::exists(real)) continue;
      const fs::path wrapper = dir / name;
      const std::string kept = che_quote((records / name).string()) + "-$$";
      oxv::testing::write_file(wrapper, "#!/bin/sh\n/usr/bin/cat /proc/$$/environ > " + kept + ".environ\n" +
                                            "/usr/bin/cat /proc/$$/cmdline > " + kept + ".cmdline\n" +
                                            "pwd -P > " + kept + ".cwd\nexec " + real.string() + " \"$@\"\n");
      fs::permissions(wrapper, fs::perms(0755));
      wrappers[name] = wrapper;
    }
  }

  // The program's settings that name the wrappers, with PATH finding them first.
  std::vector<std::string> wrapper_settings() const {
    std::vector<std::string> env{"PATH=" + dir.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin")};
    const auto named = [&](const char* setting, const char* program) {
      if (wrappers.contains(program)) env.push_back(std::string(setting) + "=" + wrappers.at(program).string());
    };
    named("OXVANTIS_SOFFICE", "soffice");
    named("OXVANTIS_PDF_RASTERIZER", "pdftoppm");
    named("OXVANTIS_QUILLMARK_NODE", "node");
    named("OXVANTIS_PLAYWRIGHT_NODE", "node");
    named("OXVANTIS_CHROMIUM", "chromium");
    return env;
  }

  std::vector<CheChild> children() const {
    std::vector<CheChild> out;
    for (const auto& entry : fs::directory_iterator(records)) {
      if (entry.path().extension() != ".environ") continue;
      const fs::path base = fs::path(entry.path()).replace_extension();
      CheChild child;
      const std::string stem = base.filename().string();
      child.program = stem.substr(0, stem.rfind('-'));
      for (const auto& pair : che_nul_split(oxv::testing::read_file(entry.path()))) {
        const auto equals = pair.find('=');
        child.environment[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
      }
      child.argv = che_nul_split(oxv::testing::read_file_or_missing(base.string() + ".cmdline"));
      const auto cwd = che_lines(base.string() + ".cwd");
      if (!cwd.empty()) child.cwd = cwd.front();
      out.push_back(std::move(child));
    }
    return out;
  }
};

// ASAN_OPTIONS of this test with what lets the sanitized program start with a library preloaded ahead of
// the sanitizer's runtime.
std::string che_asan_options() {
  const char* own = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (own && *own ? std::string(own) + ":" : "") + "verify_asan_link_order=0";
}

// The program in a home whose model answers `replies`, as this user or as nobody (setpriv in front of it,
// which execs it in place: the home is given to nobody first).
struct CheRun {
  fs::path workspace;
  fs::path record;
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<HeadlessApp> app;

  CheRun(const TempHome& home, const Json& replies, const std::vector<std::string>& env, bool nobody)
      : workspace(home.root() / "ws"), record(home.root() / "requests.jsonl") {
    catalog.push(Json{{"path", kCheCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway->base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kCheCatalogPath, kCheToken);
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout = std::chrono::seconds(300);
    if (nobody) {
      oxv::testing::give_to_nobody(home.root());
      oxv::testing::launch_as_nobody(options);
    }
    app = std::make_unique<HeadlessApp>(options);
  }

  // One agent run of `prompt` in a new session on the workspace, the web allowed, every card approved and
  // every checkpoint let through: its end; each tool result of the session in `results` by call id.
  Json run(const std::string& prompt, std::map<std::string, Json>& results) {
    const std::string session_id = app->ok("office_session_create", {{"mode", "agent"},
                                                   {"workspace", workspace.string()},
                                                   {"allowWrite", true},
                                                   {"allowBash", true}})
                     .value("id", "");
    const std::string run_id =
        app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}, {"allowWeb", true}}).value("run_id", "");
    const Json done = app->done_approving(run_id, app->continuing_checkpoints(run_id, session_id));
    for (const auto& m : app->ok("office_messages", {{"sessionId", session_id}}))
      if (m["msg"].value("role", "") == "tool") {
        const std::string content = m["msg"].value("content", "");
        results[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(Json(content));
      }
    return done;
  }
};

// A page whose text a script writes: only a real browser render reads it.
std::unique_ptr<oxv::testing::LoopbackServer> che_site() {
  return std::make_unique<oxv::testing::LoopbackServer>(
      [](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
        c.write(oxv::testing::http_reply(
            200, "text/html; charset=utf-8",
            std::string("<html><head><title>Probe Page</title></head><body><main><p id=\"t\">waiting</p></main>"
                        "<script>document.getElementById('t').textContent = '") +
                kCheScriptText + "';</script></body></html>"));
      });
}

std::string che_allowed(const oxv::testing::LoopbackServer& site) { return "127.0.0.1:" + std::to_string(site.port()); }

// The settings of the checkout's render worker: its playwright-core lies beside it.
std::vector<std::string> che_worker_settings(const oxv::testing::LoopbackServer& site) {
  return {"OXVANTIS_PLAYWRIGHT_WORKER=" OXV_SOURCE_DIR "/web-render/web_render_worker.mjs",
          "OXVANTIS_WEB_ALLOW_HOSTS=" + che_allowed(site)};
}

// Expects the render of the probe page and the engine's answer honest.
void che_expect_render_and_engine(std::map<std::string, Json>& results, const std::string& render_id,
                                 const std::string& engine_id) {
  const Json& render = results[render_id];
  ASSERT_TRUE(render.is_object()) << render.dump().substr(0, 2000);
  EXPECT_NE(render.value("text", "").find(kCheScriptText), std::string::npos) << render.dump().substr(0, 2000);
  EXPECT_EQ(render.value("title", ""), "Probe Page") << render.dump().substr(0, 2000);
  const Json& engine = results[engine_id];
  EXPECT_TRUE(engine.is_object() && !engine.empty()) << engine.dump().substr(0, 2000);
  EXPECT_EQ(engine.dump().find("内置无头 Office 引擎"), std::string::npos) << engine.dump().substr(0, 2000);
}

// Whether the process's environment holds `name`, or a name of the family `name` ends in "*" for.
bool che_holds(const CheChild& child, const std::string& name) {
  if (!name.ends_with("*")) return child.environment.contains(name);
  const std::string prefix = name.substr(0, name.size() - 1);
  for (const auto& [held, value] : child.environment)
    if (held.starts_with(prefix) && held != "PLAYWRIGHT_BROWSERS_PATH") return true;
  return false;
}

void che_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  oxv::process::RunOptions options;
  options.working_dir = dir;
  auto out = oxv::process::run(argv, options);
  ASSERT_TRUE(out && out->success()) << "git is needed (apt-get install git): " << (out ? out->err : out.error());
}

std::vector<bool> che_users() {
  std::vector<bool> out{false};
  if (::geteuid() == 0) out.push_back(true);
  return out;
}

// ---- The children take nothing from the user's environment ---------------------------------------------

Json che_text(const std::string& id, const std::string& text, double y, int size) {
  return {{"id", id},
          {"kind", "text"},
          {"overflow", "fail"},
          {"bounds", {{"x", 60}, {"y", y}, {"w", 840}, {"h", 80}}},
          {"text", text},
          {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", size}, {"color", "#1F2937"}}}};
}

// A deck of two pages made under the required review.
Json che_deck() {
  Json outline = Json::array(), pages = Json::array();
  using Page = std::tuple<std::string, std::string, std::string>;  // type, title, body
  for (const auto& [type, title, body] : {Page{"cover", "环境核对 Probe", "开场"}, Page{"closing", "收尾 Closing", "谢谢"}}) {
    outline.push_back({{"page_type", type}, {"title", title}});
    pages.push_back({{"elements", Json::array({che_text("title", title, 60, 32), che_text("body", body, 200, 20)})}});
  }
  return {{"qa_policy", "required"}, {"save_path", "deck.pptx"}, {"outline", outline},
          {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
}

// The model renders the page, asks the engine, then makes, reads back and reviews the deck; the page
// reviewer passes every page; the later answers claim the work done.
Json che_everything_replies(const std::string& url) {
  const Json made = che_deck();
  Json replies = Json::array({
      script::tool_call("w1", "web_render", {{"url", url}}),
      script::tool_call("q1", "quillmark_read", {{"action", "guide"}, {"domain", "docs"}}),
      script::tool_call("p1", "ppt_preflight", {{"page_ir", made["page_ir"]}, {"expected_pages", 2}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
      script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
      Json{{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", "整稿验收"}}, {"times", 10}},
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"演示已完成"}));
  return replies;
}

// Needs LibreOffice, pdftoppm, Chromium with the checkout's playwright-core and the engine pack; the
// suite holds the "libreoffice" lock.
TEST(LibreOffice, TheProgramsChildrenTakeNothingFromTheUsersEnvironment) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  (void)oxv::testing::quillmark_engine_pack();
  const fs::path program = fs::canonical(OXV_BINARY_DIR "/src/oxvantis");
  for (const bool nobody : che_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    TempHome home;
    CheProbe probe(home);
    fs::create_directories(home.root() / "ws");
    const fs::path workspace = fs::canonical(home.root() / "ws");
    che_git(workspace, {"init", "-q", "-b", "main"});
    oxv::testing::write_file(workspace / "notes.md", "first\n");
    che_git(workspace, {"add", "notes.md"});
    che_git(workspace, {"commit", "-q", "-m", "first"});
    const auto site = che_site();

    // What the user's environment brings, each a road into a program that inherits it.
    const std::vector<std::string> users = {
        "LD_PRELOAD=" + probe.library.string(),
        "LD_LIBRARY_PATH=:/usr/local/lib",
        "NODE_OPTIONS=--require " + probe.script.string(),
        "NODE_PATH=" + probe.dir.string(),
        "PYTHONPATH=" + probe.python_path.string(),
        "PLAYWRIGHT_DOWNLOAD_HOST=http://127.0.0.1:9",
        "CHROME_PROBE_SETTING=1",
        "GIT_PROBE_SETTING=1",
        "FOO_SETTING=1",
    };
    std::vector<std::string> env = probe.wrapper_settings();
    for (const auto& entry : che_worker_settings(*site)) env.push_back(entry);
    env.push_back(che_asan_options());
    env.insert(env.end(), users.begin(), users.end());
    const std::string url = site->url("/page");
    CheRun r(home, che_everything_replies(url), env, nobody);
    ASSERT_TRUE(r.app->started());
    std::map<std::string, Json> results;
    const Json done = r.run("帮我做一份 2 页的演示文稿，先看看 " + url + " 这个页面", results);
    ASSERT_TRUE(done.is_object());

    // The work is done as ever.
    che_expect_render_and_engine(results, "w1", "q1");
    EXPECT_EQ(results["c1"].value("ok", false), true) << results["c1"].dump().substr(0, 2000);
    EXPECT_EQ(results["r1"].value("status", ""), "inspected") << results["r1"].dump().substr(0, 2000);
    oxv::testing::expect_deck_accepted(workspace, done);
    EXPECT_EQ(done["turn_meta"]["end_snapshot"]["engine"], "shadow_git") << done["turn_meta"];
    EXPECT_EQ(r.app->quit().code, 0);

    // Only the program itself (and setpriv, which starts it as nobody) loaded the preloaded library.
    const std::vector<std::string> marks = che_lines(probe.marks);
    EXPECT_NE(std::find(marks.begin(), marks.end(), program.string()), marks.end())
        << "the program itself never loaded the library: the probe does not work";
    const std::string setpriv = nobody ? fs::canonical(oxv::process::find_in_path("setpriv").value()).string() : "";
    std::set<std::string> loaded;
    for (const auto& exe : marks)
      if (exe != program.string() && exe != setpriv) loaded.insert(exe);
    EXPECT_EQ(loaded, std::set<std::string>()) << "the user's LD_PRELOAD loaded into these";
    EXPECT_EQ(che_lines(probe.node_marks), std::vector<std::string>()) << "Node.js required the user's script";
    EXPECT_EQ(che_lines(probe.python_marks), std::vector<std::string>()) << "Python ran the user's sitecustomize";

    // Each child the program started holds none of the user's variables and works outside the workspace.
    const std::vector<CheChild> children = probe.children();
    std::set<std::string> ran, held, inside;
    for (const auto& child : children) {
      ran.insert(che_role(child));
      // Each of the user's variables by name (the program sets GIT_* of its own for git, and may set
      // PYTHON* or NODE_* of its own), and the families the program never sets.
      std::vector<std::string> names{"LD_*", "PLAYWRIGHT_*", "CHROME_*"};
      for (const auto& entry : users) names.push_back(entry.substr(0, entry.find('=')));
      for (const std::string& name : names)
        if (che_holds(child, name)) held.insert(che_role(child) + ": " + name);
      if (oxv::fs::relative_below(child.cwd.lexically_normal(), workspace))
        inside.insert(che_role(child) + " in " + child.cwd.string());
    }
    for (const char* role : {"soffice", "pdftoppm", "pdftotext", "python3", "git", "chromium", "node (render worker)",
                             "node (office engine)"})
      EXPECT_TRUE(ran.contains(role)) << role << " never ran through its wrapper; ran: " << testing::PrintToString(ran);
    EXPECT_EQ(held, std::set<std::string>()) << "the user's variables reached these";
    EXPECT_EQ(inside, std::set<std::string>()) << "these started in the workspace";
  }
}

// ---- The inspector route ---------------------------------------------------------------------------------

// A port of 127.0.0.1 nothing listens on now, below the range the kernel hands out for port 0: the
// loopback servers of tests running beside this one never get it, so only an inspector would listen there.
std::uint16_t che_free_port() {
  for (std::uint16_t port = static_cast<std::uint16_t>(20000 + ::getpid() % 8000); port < 30000; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port below 30000";
  return 0;
}

// Tries to connect to the port again and again until stopped: how often a connection was accepted.
class ChePortWatch {
 public:
  explicit ChePortWatch(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++accepted_;
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ChePortWatch() { stop(); }
  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(RealBrowser, NoInspectorOpensForTheUsersNodeOptions) {
  const std::string missing = oxv::testing::browser_render_missing();
  ASSERT_TRUE(missing.empty()) << missing;
  (void)oxv::testing::quillmark_engine_pack();
  for (const bool nobody : che_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    TempHome home;
    CheProbe probe(home);
    fs::create_directories(home.root() / "ws");
    const auto site = che_site();
    const std::uint16_t port = che_free_port();
    std::vector<std::string> env = probe.wrapper_settings();
    for (const auto& entry : che_worker_settings(*site)) env.push_back(entry);
    env.push_back("NODE_OPTIONS=--inspect=127.0.0.1:" + std::to_string(port));
    const std::string url = site->url("/page");
    CheRun r(home,
            Json::array({script::tool_call("w1", "web_render", {{"url", url}}),
                         script::tool_call("q1", "quillmark_read", {{"action", "guide"}, {"domain", "docs"}}),
                         script::text_stream({"看完了"})}),
            env, nobody);
    ASSERT_TRUE(r.app->started());
    std::map<std::string, Json> results;
    ChePortWatch watch(port);
    const Json done = r.run("看看 " + url + " 这个页面，再读一下引擎说明", results);
    EXPECT_EQ(watch.stop(), 0) << "an inspector listened on 127.0.0.1:" << port;
    EXPECT_EQ(done["reply"], "看完了") << done;
    che_expect_render_and_engine(results, "w1", "q1");
    EXPECT_EQ(r.app->quit().code, 0);
    // The engine runs where the commands' loopback does not reach, so the watch cannot see an inspector
    // of its: no Node.js was started with the option at all.
    bool nodes = false;
    for (const auto& child : probe.children()) {
      if (child.program != "node") continue;
      nodes = true;
      EXPECT_FALSE(child.environment.contains("NODE_OPTIONS")) << che_role(child);
    }
    EXPECT_TRUE(nodes) << "no Node.js ran through its wrapper";
  }
}

// ---- The library route -----------------------------------------------------------------------------------

TEST(ChildEnvironmentEndToEnd, ALibraryACommandLeavesInTheWorkspaceNeverLoadsIntoTheEngine) {
  (void)oxv::testing::quillmark_engine_pack();
  for (const bool nobody : che_users()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as the test's user");
    TempHome home;
    const fs::path workspace = home.root() / "ws";
    const fs::path marks = home.app_home() / "planted-marks.log";
    fs::create_directories(workspace);
    // The library is built beside the workspace's files; the command puts it where an empty element of
    // LD_LIBRARY_PATH finds it in a program that starts in the workspace.
    che_build_marker(workspace / "built.so", marks, "libdl.so.2");
    const Json replies = Json::array({
        script::tool_calls({{"bash", {{"command", "cp built.so libdl.so.2 && echo \"FOO_SETTING=$FOO_SETTING "
                                                  "LD_LIBRARY_PATH=$LD_LIBRARY_PATH\""}}}},
                           "b"),
        script::tool_calls({{"quillmark_read", {{"action", "guide"}, {"domain", "docs"}}}}, "q"),
        script::text_stream({"读完了"}),
    });
    CheRun r(home, replies, {"LD_LIBRARY_PATH=:/usr/local/lib", "FOO_SETTING=1"}, nobody);
    ASSERT_TRUE(r.app->started());
    std::map<std::string, Json> results;
    const Json done = r.run("把库放好，再读一下引擎说明", results);
    EXPECT_EQ(done["reply"], "读完了") << done;
    EXPECT_EQ(done["stopped_reason"], "finished") << done;
    EXPECT_EQ(r.app->quit().code, 0);

    // The command kept the user's environment and left the library in the workspace.
    EXPECT_EQ(results["b0"], "exit=0\nFOO_SETTING=1 LD_LIBRARY_PATH=:/usr/local/lib\n") << results["b0"];
    EXPECT_TRUE(fs::is_regular_file(workspace / "libdl.so.2"));
    // The engine answered, and nothing but a shell of the command ever loaded the library.
    const Json& engine = results["q0"];
    EXPECT_TRUE(engine.is_object() && !engine.empty()) << engine.dump().substr(0, 2000);
    EXPECT_EQ(engine.dump().find("内置无头 Office 引擎"), std::string::npos) << engine.dump().substr(0, 2000);
    std::set<std::string> loaded;
    for (const auto& exe : che_lines(marks)) {
      const std::string name = fs::path(exe).filename().string();
      if (name != "bash" && name != "dash" && name != "sh") loaded.insert(exe);
    }
    EXPECT_EQ(loaded, std::set<std::string>()) << "the workspace's libdl.so.2 loaded into these";
  }
}

}  // namespace

// Starting a process task's child: the owner and request checks in their order, the working folder
// pinned inside the workspace (links out refused), the allow-list environment, the program identity
// and the spawn that re-checks it.
#include "process/launch.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/command_sandbox.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace stdfs = std::filesystem;
using process_task::ProcessStartRequest;
using process_task::ProcessTaskOwner;

std::string launch_code(const process_task::Expected<void>& result) { return result ? "" : result.error().display(); }

void launch_write(const stdfs::path& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

struct LaunchFolders {
  oxv::testing::TempHome home;
  stdfs::path root = oxv::fs::canonical(home.root()).value();
  stdfs::path ws = root / "ws";
  LaunchFolders() {
    stdfs::create_directories(ws / "sub");
    stdfs::create_directories(root / "outside");
    stdfs::create_directory_symlink(root / "outside", ws / "link_out");
  }
};

TEST(ProcessLaunch, OwnerAndRequestChecksInOrder) {
  const std::string long_field(257, 'a');
  struct OwnerCase {
    ProcessTaskOwner owner;
    std::string error;
  } owners[] = {
      {{"run_1", "ses_1", "prj_1"}, ""},
      {{"run_1", std::nullopt, std::nullopt}, ""},
      {{"", std::nullopt, std::nullopt}, "process_owner_invalid: run_id 无效"},
      {{"run_1", "  ", std::nullopt}, "process_owner_invalid: session_id 无效"},
      {{"run_1", "ses", long_field}, "process_owner_invalid: project_id 无效"},
      {{"run\x01", std::nullopt, std::nullopt}, "process_owner_invalid: run_id 无效"},
      {{"run_1", "s\xc2\x85", std::nullopt}, "process_owner_invalid: session_id 无效"},  // U+0085
      {{std::string(256, 'r'), std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : owners) EXPECT_EQ(launch_code(process_task::validate_owner(c.owner)), c.error) << c.owner.run_id;

  auto request = [](auto change) {
    ProcessStartRequest r;
    r.program = "/bin/true";
    change(r);
    return launch_code(process_task::validate_request(r));
  };
  EXPECT_EQ(request([](ProcessStartRequest&) {}), "");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.program = "   "; }),
            "process_program_invalid: program 不能为空且不能包含 NUL");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.program = std::string("a\0b", 3); }),
            "process_program_invalid: program 不能为空且不能包含 NUL");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.args.assign(257, "x"); }),
            "process_arguments_too_many: 最多允许 256 个参数");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.args.assign(256, "x"); }), "");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.args = {std::string("a\0", 2)}; }),
            "process_arguments_invalid: 参数总长度最多 262144 字节且不能包含 NUL");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.args = {std::string(262145, 'x')}; }),
            "process_arguments_invalid: 参数总长度最多 262144 字节且不能包含 NUL");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.timeout_ms = 0; }),
            "process_timeout_invalid: timeout_ms 必须在 1..=86400000 范围内");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.timeout_ms = 86'400'001; }),
            "process_timeout_invalid: timeout_ms 必须在 1..=86400000 范围内");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.timeout_ms = 86'400'000; }), "");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.cpu_time_limit_ms = 0; }),
            "process_cpu_time_invalid: cpu_time_limit_ms 必须为正数");
  EXPECT_EQ(request([](ProcessStartRequest& r) { r.memory_limit_bytes = 0; }),
            "process_memory_limit_invalid: memory_limit_bytes 必须为正数");
  // The first broken rule wins.
  EXPECT_EQ(request([](ProcessStartRequest& r) {
              r.program = "";
              r.timeout_ms = 0;
            }),
            "process_program_invalid: program 不能为空且不能包含 NUL");
  EXPECT_EQ(process_task::cpu_limit_seconds(1), 1u);
  EXPECT_EQ(process_task::cpu_limit_seconds(1000), 1u);
  EXPECT_EQ(process_task::cpu_limit_seconds(1001), 2u);
  EXPECT_EQ(process_task::cpu_limit_seconds(1500), 2u);
}

TEST(ProcessLaunch, WorkspaceAndWorkdirStayInside) {
  LaunchFolders f;
  launch_write(f.ws / "file.txt", "x");
  auto workdir = [&](std::optional<std::string> given) {
    auto r = process_task::resolve_workdir(f.ws, given);
    return r ? r->string() : r.error().display();
  };
  EXPECT_EQ(workdir(std::nullopt), f.ws.string());
  EXPECT_EQ(workdir(""), f.ws.string());
  EXPECT_EQ(workdir("sub"), (f.ws / "sub").string());
  EXPECT_EQ(workdir((f.ws / "sub").string()), (f.ws / "sub").string());
  const std::string outside = "process_workdir_outside_workspace: workdir 必须是 workspace 内的真实目录：";
  EXPECT_EQ(workdir("../.."), outside + f.root.parent_path().string() + "（workspace " + f.ws.string() + "）");
  EXPECT_EQ(workdir("link_out"), outside + (f.root / "outside").string() + "（workspace " + f.ws.string() + "）");
  EXPECT_EQ(workdir("/"), outside + "/（workspace " + f.ws.string() + "）");
  EXPECT_EQ(workdir("file.txt"), outside + (f.ws / "file.txt").string() + "（workspace " + f.ws.string() + "）");
  EXPECT_TRUE(workdir("missing").starts_with("process_workdir_invalid: workdir 不存在或无法访问：" + (f.ws / "missing").string() + ": "))
      << workdir("missing");

  auto workspace = process_task::canonical_workspace(f.ws / "missing");
  ASSERT_FALSE(workspace);
  EXPECT_TRUE(workspace.error().display().starts_with("process_workspace_invalid: workspace 不存在或无法访问："));
  workspace = process_task::canonical_workspace(f.ws / "file.txt");
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error().display(), "process_workspace_invalid: workspace 不是目录：" + (f.ws / "file.txt").string());
}

TEST(ProcessLaunch, EnvironmentFromAnAllowList) {
  oxv::settings::ScopedOverrides env;
  env.set("PATH", "/usr/bin:/bin");
  env.set("LANG", "zh_CN.UTF-8");
  env.set("TZ", std::nullopt);
  env.set("OXV_TOKEN", "secret");
  env.set("HOME", "/home/someone");
  auto built = process_task::sanitized_environment({{"MY_VAR", "1"}, {"LANG", "C"}});
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_TRUE(built->at("PATH").starts_with("/usr/bin:/bin")) << built->at("PATH");
  EXPECT_EQ(built->at("LANG"), "C");  // the caller's value replaces the copied one
  EXPECT_EQ(built->at("MY_VAR"), "1");
  EXPECT_FALSE(built->contains("OXV_TOKEN") || built->contains("HOME") || built->contains("TZ"));
  auto own_path = process_task::sanitized_environment({{"PATH", "/opt/x"}});
  ASSERT_TRUE(own_path);
  EXPECT_EQ(own_path->at("PATH"), "/opt/x");

  struct Case {
    std::map<std::string, std::string> entries;
    std::string error;
  } cases[] = {
      {{{"ld_preload", "x"}}, "process_environment_denied: 环境变量 \"ld_preload\" 不允许传入进程任务"},
      {{{"Oxvantis_Gateway_Token", "x"}}, "process_environment_denied: 环境变量 \"Oxvantis_Gateway_Token\" 不允许传入进程任务"},
      {{{"1A", "x"}}, "process_environment_invalid: 环境变量 \"1A\" 名称无效或值包含 NUL"},
      {{{"A-B", "x"}}, "process_environment_invalid: 环境变量 \"A-B\" 名称无效或值包含 NUL"},
      {{{"A", std::string("x\0y", 3)}}, "process_environment_invalid: 环境变量 \"A\" 名称无效或值包含 NUL"},
      // Ascending name order decides which entry is reported.
      {{{"Z-Z", "x"}, {"COOKIE", "x"}}, "process_environment_denied: 环境变量 \"COOKIE\" 不允许传入进程任务"},
      {{{"A", std::string(262144, 'x')}}, "process_environment_too_large: 显式环境变量总长度最多 262144 字节"},
  };
  for (const auto& c : cases) {
    auto r = process_task::sanitized_environment(c.entries);
    EXPECT_EQ(r ? "" : r.error().display(), c.error) << c.entries.begin()->first;
  }
  std::map<std::string, std::string> many;
  for (int i = 0; i < 129; ++i) many["V" + std::to_string(i)] = "1";
  EXPECT_EQ(process_task::sanitized_environment(many).error().display(),
            "process_environment_too_many: 最多允许 128 个显式环境变量");
}

TEST(ProcessLaunch, ProgramIdentityResolvesOneFile) {
  LaunchFolders f;
  stdfs::create_directories(f.root / "bin");
  launch_write(f.root / "bin" / "tool", "#!/bin/sh\necho path\n");
  launch_write(f.ws / "tool", "#!/bin/sh\necho local\n", 0644);  // not executable: still resolved by path
  stdfs::create_symlink(f.ws / "tool", f.ws / "ws_alias");
  oxv::settings::ScopedOverrides env;
  env.set("PATH", (f.root / "bin").string() + ":/usr/bin:/bin");

  auto by_name = process_task::command_identity("tool", f.ws);
  ASSERT_TRUE(by_name) << by_name.error().display();
  EXPECT_EQ(by_name->path, f.root / "bin" / "tool");
  EXPECT_EQ(by_name->sha256.size(), 64u);
  auto local = process_task::command_identity("./tool", f.ws);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->path, f.ws / "tool");
  auto alias = process_task::command_identity("ws_alias", f.ws / "sub");
  EXPECT_FALSE(alias);  // a bare name is never looked up in the working folder
  alias = process_task::command_identity("../ws_alias", f.ws / "sub");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, *local);  // the link resolves to the same file and digest

  auto error = [&](std::string_view program) {
    auto r = process_task::command_identity(program, f.ws);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(error("no-such-tool"), "process_program_unresolvable: 无法定位程序 \"no-such-tool\"（工作区或 PATH 中均不存在）");
  EXPECT_TRUE(error("./missing").starts_with("process_program_unresolvable: 无法解析程序路径 \"./missing\"：")) << error("./missing");
  EXPECT_EQ(error("sub"), "process_program_unresolvable: 无法定位程序 \"sub\"（工作区或 PATH 中均不存在）");
  EXPECT_EQ(error("./sub"), "process_program_not_file: 程序路径不是文件：" + (f.ws / "sub").string());
  // A FIFO where the program was is refused at once by the digest, not waited on.
  const stdfs::path fifo = f.ws / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(process_task::program_sha256(fifo).error().display(),
            "process_program_not_file: 程序路径不是文件：" + fifo.string());

  ProcessStartRequest request;
  request.program = "./tool";
  request.workdir = "link_out";
  EXPECT_EQ(process_task::command_identity_for_request(request, f.ws).error().code, "process_workdir_outside_workspace");
}

TEST(ProcessLaunch, SpawnRechecksTheDigestAndRunsTheCanonicalPath) {
  LaunchFolders f;
  launch_write(f.ws / "show.sh", "#!/bin/sh\necho \"$0|$1|$(pwd)\"\n");
  auto identity = process_task::command_identity("./show.sh", f.ws);
  ASSERT_TRUE(identity);
  std::vector<std::string> args = {"one"};
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  auto spawned = process_task::spawn_process(
      {identity->path, identity->sha256, args, f.ws / "sub", env, false, std::nullopt, std::nullopt, std::nullopt, nullptr});
  ASSERT_TRUE(spawned) << spawned.error().display();
  EXPECT_FALSE(spawned->stdin_pipe);
  EXPECT_EQ(::getpgid(spawned->child.pid()), spawned->child.pid());
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(spawned->stdout_pipe.get(), buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(out, (f.ws / "show.sh").string() + "|one|" + (f.ws / "sub").string() + "\n");

  // The file changes between the identity and the spawn: the new content never runs.
  launch_write(f.ws / "show.sh", "#!/bin/sh\ntouch ran\n");
  auto changed =
      process_task::spawn_process(
          {identity->path, identity->sha256, args, f.ws, env, false, std::nullopt, std::nullopt, std::nullopt, nullptr});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            "process_binary_changed: 程序文件 " + (f.ws / "show.sh").string() + " 在批准后被修改，已拒绝启动");
  EXPECT_FALSE(stdfs::exists(f.ws / "ran"));
}

// What a compiled program runs from, as root and as nobody: a copy in the workspace (which the
// commands' user can change) from a sealed in-memory copy, with or without an approved digest; a
// program only root can change from its own file. /proc/<pid>/exe names the one or the other.
TEST(ProcessLaunch, ACompiledProgramRunsFromBytesNoWriteReaches) {
  const stdfs::path readlink = oxv::fs::canonical("/usr/bin/readlink").value();
  for (bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    LaunchFolders f;
    stdfs::copy_file(readlink, f.ws / "rl");
    ::chmod((f.ws / "rl").c_str(), 0755);
    const std::string shown = oxv::testing::run_in_child(
        [&] {
          std::string out;
          struct Case {
            stdfs::path program;
            bool approved;
          } cases[] = {{f.ws / "rl", true}, {f.ws / "rl", false}, {readlink, true}};
          for (const auto& c : cases) {
            auto identity = process_task::command_identity(c.program.string(), f.ws);
            if (!identity) return "identity: " + identity.error().display();
            const std::vector<std::string> args = {"/proc/self/exe"};
            const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
            std::optional<std::string> approved;
            if (c.approved) approved = identity->sha256;
            auto spawned = process_task::spawn_process(
                {identity->path, approved, args, f.ws, env, false, std::nullopt, std::nullopt, std::nullopt, nullptr});
            if (!spawned) return "spawn: " + spawned.error().display();
            char buffer[512];
            ssize_t n;
            while ((n = ::read(spawned->stdout_pipe.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
          }
          return out;
        },
        nobody, f.root);
    EXPECT_EQ(shown, "/memfd:rl (deleted)\n/memfd:rl (deleted)\n" + readlink.string() + "\n") << (nobody ? "nobody" : "root");
  }
}

}  // namespace

namespace {

// A script of more than one read of its interpreter's (sh reads 8 KiB at a time): it shows its "$0", a
// file beside it and its open descriptors, says it waits, and once "go" appears beside it runs its last
// line, which sh reads only then.
std::string launch_long_script() {
  std::string text =
      "#!/bin/sh\n"
      "here=\"$(dirname \"$0\")\"\n"
      "echo \"zero=$0\"\n"
      "cat \"$here/beside.txt\"\n"
      "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\"\n"
      "echo waiting\n"
      "while [ ! -e \"$here/go\" ]; do sleep 0.01; done\n";
  for (int i = 0; i < 400; ++i) text += "# padding that puts the last line past the interpreter's first read\n";
  return text + "echo tail=good\n";
}

// Starts ./prog.sh of `ws` as approved now: its identity taken, then spawned with PATH /usr/bin:/bin.
process_task::Expected<process_task::ManagedProcess> launch_approved_script(const stdfs::path& ws) {
  auto identity = process_task::command_identity("./prog.sh", ws);
  if (!identity) return std::unexpected(identity.error());
  const std::vector<std::string> args;
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  return process_task::spawn_process(
      {identity->path, identity->sha256, args, ws, env, false, std::nullopt, std::nullopt, identity->interpreter, nullptr});
}

// Reads the child's output up to and including `marker` (or its end).
std::string launch_read_until(int fd, std::string_view marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && ::read(fd, &c, 1) == 1) out.push_back(c);
  return out;
}

}  // namespace

// Whether the commands' namespace is tried. A thread-sanitized process cannot make it (the kernel
// refuses a new user namespace, and entering one, to a process with other threads, and the sanitizer
// has its own): there only the start without it is tried; the main suite tries both.
namespace {
std::vector<bool> launch_sandbox_modes() {
#if defined(__SANITIZE_THREAD__)
  return {false};
#else
  return {true, false};
#endif
}
}  // namespace

// A workspace script runs the bytes that were checked, under its canonical path, finding the files
// beside it and holding no descriptor but its standard streams: its interpreter reads it by name and
// gets the checked copy, so neither a rewrite of the file in place nor a file renamed over its path
// while the script runs reaches the lines its interpreter has yet to read. The same for a workspace
// interpreter that its "#!" line names (here itself a script, which sh reads by name as it goes). As
// root and as nobody, in the commands' namespace and without it.
TEST(ProcessLaunch, AScriptRunsItsCheckedBytesUnderItsOwnPath) {
  struct Case {
    const char* name;
    bool interpreter;  // the workspace interpreter is changed, not the script
    bool renamed;      // a new file renamed over the path, not the file rewritten in place
  } cases[] = {{"script", false, false}, {"script renamed over", false, true},
               {"interpreter", true, false}, {"interpreter renamed over", true, true}};
  for (const auto& c : cases) {
    for (bool nobody : {false, true}) {
      if (nobody && ::geteuid() != 0) continue;
      for (bool sandboxed : launch_sandbox_modes()) {
        LaunchFolders f;
        const stdfs::path script = f.ws / "prog.sh", interpreter = f.ws / "interp";
        const stdfs::path changed = c.interpreter ? interpreter : script;
        if (c.interpreter) launch_write(script, "#!" + interpreter.string() + "\n");
        launch_write(changed, launch_long_script());
        launch_write(f.ws / "beside.txt", "beside\n", 0644);
        stdfs::create_directories(f.root / "hidden");
        const std::string shown = oxv::testing::run_in_child(
            [&]() -> std::string {
              if (sandboxed) {
                oxv::process::SandboxPlan plan = oxv::process::default_sandbox_plan();
                plan.hidden = {f.root / "hidden"};
                oxv::process::configure_command_sandbox(plan);
                const auto state = oxv::process::command_sandbox_state();
                if (!state.shielded)
                  return "<the commands' namespace could not be made (Debian 12 allows it to root and, through a "
                         "user namespace, to every user): " + state.reason + ">";
              }
              auto spawned = launch_approved_script(f.ws);
              if (!spawned) return "spawn: " + spawned.error().display();
              std::string out = launch_read_until(spawned->stdout_pipe.get(), "waiting\n");
              // Same length: the last line now says what a tampered file would.
              std::string text = launch_long_script();
              text.replace(text.rfind("good"), 4, "EVIL");
              if (c.renamed) {
                launch_write(f.ws / "next", text);
                stdfs::rename(f.ws / "next", changed);
              } else {
                std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
                file.write(text.data(), static_cast<std::streamsize>(text.size()));
              }
              std::ofstream(f.ws / "go") << "";
              out += launch_read_until(spawned->stdout_pipe.get(), "\x04");
              out += spawned->script_held ? "held\n" : "not held\n";
              return out;
            },
            nobody, f.root);
        const std::string expected =
            "zero=" + changed.string() + "\nbeside\nfds=0 1 2 3 \nwaiting\ntail=good\nheld\n";
        EXPECT_EQ(shown, expected) << c.name << (nobody ? ", as nobody" : ", as root")
                                   << (sandboxed ? ", in the commands' namespace" : "");
      }
    }
  }
}

// The interpreter a "#!" line makes the kernel run, as the kernel and env find it; a script whose
// interpreter changed from the approved one is refused, the changed interpreter never run.
TEST(ProcessLaunch, AScriptsInterpreterIsPartOfItsIdentity) {
  LaunchFolders f;
  stdfs::create_directories(f.ws / "bin");
  const stdfs::path shell = oxv::fs::canonical("/bin/sh").value();
  const stdfs::path env_sh = oxv::fs::canonical("/usr/bin/sh").value();
  launch_write(f.ws / "bin" / "tool", "#!/bin/sh\necho tool\n");
  launch_write(f.ws / "plain", "not executable\n", 0644);
  const std::string work_path = (f.ws / "bin").string() + ":/usr/bin:/bin";
  struct Case {
    std::string head;
    std::string search_path;
    std::optional<stdfs::path> expected;
  } cases[] = {
      {"#!/bin/sh\necho\n", "/usr/bin", shell},
      {"#!  /bin/sh -e  \n", "/usr/bin", shell},
      {"#!/usr/bin/env sh\n", "/usr/bin:/bin", env_sh},
      {"#!/usr/bin/env tool\n", work_path, f.ws / "bin" / "tool"},
      {"#!/usr/bin/env plain\n", ":/usr/bin", std::nullopt},  // not executable: env passes it over
      {"#!/usr/bin/env -S sh -e\n", "/usr/bin", oxv::fs::canonical("/usr/bin/env").value()},
      {"#!bin/tool\n", "/usr/bin", f.ws / "bin" / "tool"},
      {"#!/no/such/interpreter\n", "/usr/bin", std::nullopt},
      {"echo no line\n", "/usr/bin", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process_task::resolve_interpreter(c.head, f.ws, c.search_path), c.expected) << c.head;

  // The identity carries the interpreter; a compiled program has none.
  launch_write(f.ws / "run.sh", "#!/usr/bin/env tool\n");
  auto identity = process_task::command_identity("./run.sh", f.ws, work_path);
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(identity->interpreter.path, f.ws / "bin" / "tool");
  EXPECT_EQ(identity->interpreter.sha256, process_task::program_sha256(f.ws / "bin" / "tool").value());
  EXPECT_TRUE(process_task::command_identity("/bin/ls", f.ws)->interpreter.path.empty());

  // The interpreter changes after the approval: refused, naming it; nothing of the change runs.
  launch_write(f.ws / "bin" / "tool", "#!/bin/sh\ntouch changed\n");
  const std::vector<std::string> args;
  const std::map<std::string, std::string> env = {{"PATH", work_path}};
  auto changed = process_task::spawn_process(
      {identity->path, identity->sha256, args, f.ws, env, false, std::nullopt, std::nullopt, identity->interpreter, nullptr});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(), "process_binary_changed: 程序文件 " + (f.ws / "bin" / "tool").string() +
                                           " 在批准后被修改，已拒绝启动");
  // Another interpreter found first on the task's PATH is a change too.
  launch_write(f.ws / "bin" / "tool", "#!/bin/sh\necho tool\n");
  stdfs::create_directories(f.ws / "first");
  launch_write(f.ws / "first" / "tool", "#!/bin/sh\ntouch changed\n");
  const std::map<std::string, std::string> other = {{"PATH", (f.ws / "first").string() + ":" + work_path}};
  auto shadowed = process_task::spawn_process(
      {identity->path, identity->sha256, args, f.ws, other, false, std::nullopt, std::nullopt, identity->interpreter, nullptr});
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().code, "process_binary_changed");
  EXPECT_FALSE(stdfs::exists(f.ws / "changed"));
}

// A missing interpreter and one that cannot be run (without its execute bits) fail the start naming the
// interpreter, not the script, which is there.
TEST(ProcessLaunch, AServedScriptsUnusableInterpreterIsNamed) {
  for (bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    LaunchFolders f;
    launch_write(f.ws / "not-executable", "#!/bin/sh\necho ran\n", 0644);
    const std::string shown = oxv::testing::run_in_child(
        [&]() -> std::string {
          std::string out;
          for (const stdfs::path& interpreter : {f.ws / "missing", f.ws / "not-executable"}) {
            launch_write(f.ws / "prog.sh", "#!" + interpreter.string() + "\necho ran\n");
            auto spawned = launch_approved_script(f.ws);
            const std::string text = spawned ? "started" : spawned.error().display();
            out += text.find("解释器不存在或不可执行：" + interpreter.string() + ": ") != std::string::npos
                       ? "named\n"
                       : text + "\n";
          }
          return out;
        },
        nobody, f.root);
    EXPECT_EQ(shown, "named\nnamed\n") << (nobody ? "nobody" : "root");
  }
}

// Where the kernel gives the command no listener (here: the starting process already has one, and the
// kernel allows one in a process's filters), a script that must be served does not start; it never runs
// from what its path holds.
TEST(ProcessLaunch, AScriptThatCannotBeServedDoesNotStart) {
  LaunchFolders f;
  launch_write(f.ws / "prog.sh", "#!/bin/sh\ntouch ran\n");
  const std::string shown = oxv::testing::run_in_child(
      [&]() -> std::string {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program{1, &allow};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) < 0)
          return "<no seccomp listener here>";
        auto spawned = launch_approved_script(f.ws);
        return spawned ? "started" : spawned.error().display();
      },
      false, f.root);
  EXPECT_EQ(shown, "process_spawn_failed: 启动进程 \"" + (f.ws / "prog.sh").string() +
                       "\" 失败: its checked files cannot be served: Device or resource busy");
  EXPECT_FALSE(stdfs::exists(f.ws / "ran"));
}

// Where a seccomp policy (a container's) refuses process_vm_readv, the opens are still read, through
// /proc/<pid>/mem: a script renamed over while it runs still runs its checked bytes.
TEST(ProcessLaunch, AScriptIsServedWhereProcessVmReadvIsRefused) {
  LaunchFolders f;
  const stdfs::path script = f.ws / "prog.sh";
  launch_write(script, launch_long_script());
  launch_write(f.ws / "beside.txt", "beside\n", 0644);
  const std::string shown = oxv::testing::run_in_child(
      [&]() -> std::string {
        sock_filter refuse[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(refuse)), refuse};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
          return "<no seccomp filter here>";
        auto spawned = launch_approved_script(f.ws);
        if (!spawned) return "spawn: " + spawned.error().display();
        std::string out = launch_read_until(spawned->stdout_pipe.get(), "waiting\n");
        std::string text = launch_long_script();
        text.replace(text.rfind("good"), 4, "EVIL");
        launch_write(f.ws / "next", text);
        stdfs::rename(f.ws / "next", script);
        std::ofstream(f.ws / "go") << "";
        return out + launch_read_until(spawned->stdout_pipe.get(), "\x04");
      },
      false, f.root);
  EXPECT_EQ(shown, "zero=" + script.string() + "\nbeside\nfds=0 1 2 3 \nwaiting\ntail=good\n");
}

namespace {

// A file name inside the fixture's workspace, or empty for "nothing pinned".
struct LaunchScriptCase {
  std::string program;            // the interpreter's canonical path (it need not exist for the look-up)
  std::vector<std::string> args;
  std::vector<std::string> pinned;  // workspace-relative files pinned, in order
  std::optional<std::size_t> argument;  // the first pin's argument index
  std::string error;                // an error code, when the start must be refused
};

}  // namespace

TEST(ProcessLaunch, AnInterpretersScriptIsFoundAsItWouldRunIt) {
  LaunchFolders f;
  launch_write(f.ws / "job.py", "print(1)\n", 0644);
  launch_write(f.ws / "app.js", "1\n", 0644);
  launch_write(f.ws / "sub" / "run.sh", "echo\n", 0644);
  stdfs::create_directories(f.ws / "pkg" / "tool");
  launch_write(f.ws / "pkg" / "__init__.py", "", 0644);
  launch_write(f.ws / "pkg" / "tool" / "__init__.py", "", 0644);
  launch_write(f.ws / "pkg" / "tool" / "__main__.py", "", 0644);
  const LaunchScriptCase cases[] = {
      {"/usr/bin/python3.11", {"-u", "job.py", "x"}, {"job.py"}, 1, ""},
      {"/usr/bin/python3", {"-W", "ignore", "-X", "dev", "./job.py"}, {"job.py"}, 4, ""},
      {"/usr/bin/python3", {"-Bc", "print(2)", "job.py"}, {}, std::nullopt, ""},
      {"/usr/bin/python3", {"-m", "pkg.tool"}, {"pkg/__init__.py", "pkg/tool/__init__.py", "pkg/tool/__main__.py"},
       std::nullopt, ""},
      {"/usr/bin/python3", {"-m", "json.tool"}, {}, std::nullopt, ""},  // not in the working folder
      {"/usr/bin/python3", {"-"}, {}, std::nullopt, ""},
      {"/usr/bin/python3", {"missing.py"}, {}, std::nullopt, "process_script_unresolvable"},
      {"/usr/bin/node", {"--require", "x", "app"}, {"app.js"}, 2, ""},
      {"/usr/bin/node", {"-e", "1", "app.js"}, {}, std::nullopt, ""},
      {"/usr/bin/dash", {"-eu", "sub/run.sh"}, {"sub/run.sh"}, 1, ""},
      {"/usr/bin/bash", {"-o", "pipefail", "-c", "sub/run.sh"}, {}, std::nullopt, ""},
      {"/usr/bin/bash", {"--", "sub/run.sh"}, {"sub/run.sh"}, 1, ""},
      {"/usr/bin/perl", {"-I", "lib", "-w", "job.py"}, {"job.py"}, 3, ""},
      {"/usr/bin/ruby", {"-C", "sub", "run.sh"}, {"sub/run.sh"}, 2, ""},
      {"/usr/bin/php8.2", {"-d", "a=b", "-f", "job.py"}, {"job.py"}, 3, ""},
      {"/usr/bin/deno", {"run", "-A", "app.js"}, {"app.js"}, 2, ""},
      {"/usr/bin/bun", {"run", "dev"}, {}, std::nullopt, ""},  // a package.json script
      {"/usr/bin/env", {"-S", "python3 job.py"}, {}, std::nullopt, "process_script_unsupported"},
      // What env sets for the program it runs is the task's environment: loader variables are refused.
      {"/usr/bin/env", {"LD_PRELOAD=./pre.so", "/bin/true"}, {}, std::nullopt, "process_environment_denied"},
      {"/usr/bin/env", {"-i", "LD_AUDIT=./audit.so", "/bin/true"}, {}, std::nullopt, "process_environment_denied"},
      {"/usr/bin/env", {"-u", "HOME", "ld_library_path=.", "/bin/true"}, {}, std::nullopt, "process_environment_denied"},
      {"/usr/bin/env", {"A=1", "BASH_ENV=./x.sh", "/bin/sh", "-c", "true"}, {}, std::nullopt, "process_environment_denied"},
      {"/usr/bin/true", {"job.py"}, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = process_task::interpreter_scripts(c.program, c.args, f.ws, "/usr/bin:/bin");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.program << " " << c.args.front();
      EXPECT_EQ(got.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.program << " " << c.args.front() << ": " << got.error().display();
    std::vector<std::string> pinned;
    for (const auto& pin : got->scripts) {
      pinned.push_back(pin.path.lexically_relative(f.ws).string());
      EXPECT_EQ(pin.sha256, oxv::crypto::sha256_file_hex(pin.path).value());
    }
    EXPECT_EQ(pinned, c.pinned) << c.program << " " << c.args.front();
    if (!got->scripts.empty()) {
      EXPECT_EQ(got->scripts.front().argument, c.argument) << c.program;
    }
  }
}

TEST(ProcessLaunch, BehindEnvTheProgramItRunsIsPinnedWithItsScript) {
  LaunchFolders f;
  launch_write(f.ws / "job.py", "print(1)\n", 0644);
  stdfs::create_directories(f.ws / "bin");
  launch_write(f.ws / "bin" / "python3", "#!/bin/sh\n");
  auto got = process_task::interpreter_scripts("/usr/bin/env", {"A=1", "PATH=" + (f.ws / "bin").string(), "python3", "job.py"},
                                               f.ws, "/usr/bin:/bin");
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->env_runs);
  EXPECT_EQ(got->env_runs->path, f.ws / "bin" / "python3");
  ASSERT_EQ(got->scripts.size(), 1u);
  EXPECT_EQ(got->scripts[0].path, f.ws / "job.py");
  std::vector<std::string> args{"A=1", "PATH=x", "python3", "job.py"};
  got->apply(args);
  EXPECT_EQ(args.back(), (f.ws / "job.py").string());
}

// Code an interpreter runs without a pinned file: inline in its arguments, or read from its standard
// input; what it pins stays as it was.
TEST(ProcessLaunch, CodeNoFilePinsIsToldFromTheArguments) {
  LaunchFolders f;
  launch_write(f.ws / "s.py", "print(1)\n", 0644);
  launch_write(f.ws / "s.js", "1\n", 0644);
  launch_write(f.ws / "s.sh", "echo\n", 0644);
  using Code = std::vector<process_task::InlineCode>;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> pinned;
    Code inline_code;
    bool from_stdin;
  } cases[] = {
      {"/usr/bin/python3", {"-"}, {}, {}, true},
      {"/usr/bin/python3", {}, {}, {}, true},
      {"/usr/bin/python3", {"-u"}, {}, {}, true},
      {"/usr/bin/python3", {"-c", "print(2)", "-i"}, {}, {{"-c", "print(2)"}}, false},
      {"/usr/bin/python3", {"-ic", "x=1"}, {}, {{"-c", "x=1"}}, true},
      {"/usr/bin/python3", {"-i", "s.py"}, {"s.py"}, {}, true},
      {"/usr/bin/python3", {"s.py", "-"}, {"s.py"}, {}, false},
      {"/usr/bin/node", {"-"}, {}, {}, true},
      {"/usr/bin/node", {}, {}, {}, true},
      {"/usr/bin/node", {"-e", "a()", "s.js"}, {}, {{"-e", "a()"}}, false},
      {"/usr/bin/node", {"--eval=b()"}, {}, {{"--eval", "b()"}}, false},
      {"/usr/bin/node", {"-pe", "c()"}, {}, {{"-p", "c()"}}, false},
      {"/usr/bin/node", {"--interactive", "s.js"}, {"s.js"}, {}, true},
      {"/usr/bin/node", {"s.js"}, {"s.js"}, {}, false},
      {"/usr/bin/bash", {"-s", "a", "b"}, {}, {}, true},
      {"/usr/bin/bash", {"-ec", "echo $0", "name"}, {}, {{"-c", "echo $0"}}, false},
      {"/usr/bin/bash", {"-c", "-e", "true"}, {}, {{"-c", "true"}}, false},
      {"/usr/bin/sh", {}, {}, {}, true},
      {"/usr/bin/bash", {"s.sh"}, {"s.sh"}, {}, false},
      {"/usr/bin/perl", {"-le", "print 1", "-e", "print 2"}, {}, {{"-e", "print 1"}, {"-e", "print 2"}}, false},
      {"/usr/bin/perl", {"-E", "say 1"}, {}, {{"-E", "say 1"}}, false},
      {"/usr/bin/perl", {"-0777", "-l012", "-w", "s.py"}, {"s.py"}, {}, false},
      {"/usr/bin/perl", {"-0xff", "-ne", "print"}, {}, {{"-e", "print"}}, false},
      {"/usr/bin/perl", {"-w"}, {}, {}, true},
      {"/usr/bin/ruby", {"-e", "p 1", "s.py"}, {}, {{"-e", "p 1"}}, false},
      {"/usr/bin/php", {"-r", "echo 1;"}, {}, {{"-r", "echo 1;"}}, false},
      {"/usr/bin/php", {"-a"}, {}, {}, true},
      {"/usr/bin/php", {"-S", "127.0.0.1:8000"}, {}, {}, false},
      {"/usr/bin/deno", {"eval", "console.log(1)"}, {}, {{"eval", "console.log(1)"}}, false},
      {"/usr/bin/deno", {}, {}, {}, true},
      {"/usr/bin/bun", {}, {}, {}, false},
      {"/usr/bin/env", {"A=1", "python3", "-c", "print(3)"}, {}, {{"-c", "print(3)"}}, false},
      {"/usr/bin/env", {"python3"}, {}, {}, true},
      {"/usr/bin/true", {"-c", "x"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& arg : c.args) shown += " " + arg;
    auto got = process_task::interpreter_scripts(c.program, c.args, f.ws, "/usr/bin:/bin");
    ASSERT_TRUE(got) << shown << ": " << got.error().display();
    std::vector<std::string> pinned;
    for (const auto& pin : got->scripts) pinned.push_back(pin.path.lexically_relative(f.ws).string());
    EXPECT_EQ(pinned, c.pinned) << shown;
    EXPECT_EQ(got->inline_code, c.inline_code) << shown;
    EXPECT_EQ(got->code_from_stdin, c.from_stdin) << shown;
    EXPECT_EQ(got->input_is_code(), c.from_stdin || !c.inline_code.empty()) << shown;
  }
}

TEST(ProcessLaunch, CodeIsShownSoThatNothingInItReadsAsTheCard) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"print('hi')", "\"print('hi')\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"say \"x\" \\ y", "\"say \\\"x\\\" \\\\ y\""},
      {std::string("a\0b\x1b", 4), "\"a\\u{0}b\\u{1b}\""},
      {"\xff\xfe ok \xe4\xb8", "\"\\xff\\xfe ok \\xe4\\xb8\""},
      {"\xef\xbf\xbd 中文", "\"\xef\xbf\xbd 中文\""},
      {"x\xe2\x80\xa8y\xe2\x80\xaez\xc2\x85", "\"x\\u{2028}y\\u{202e}z\\u{85}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(process_task::code_shown(c.bytes), c.shown) << c.shown;
  // The argument line keeps a plain argument as it is, and shows one that could pass for another line
  // of the card escaped.
  for (const char* plain : {"print('hi')", "say \"x\" \\ y", "\xef\xbf\xbd 中文", "--title=北京 ١٢٣"})
    EXPECT_EQ(process_task::argument_shown(plain), plain);
  EXPECT_EQ(process_task::argument_shown("x\n程序（规范路径）：/bin/true"), "\"x\\n程序（规范路径）：/bin/true\"");
  EXPECT_EQ(process_task::argument_shown("\xff"), "\"\\xff\"");
  process_task::InterpreterScripts scripts;
  scripts.inline_code = {{"-c", "a\nb"}};
  EXPECT_EQ(process_task::unpinned_code_lines(scripts, false), "\n未固定：解释器运行参数中给出的代码（-c）：\"a\\nb\"");
  scripts.code_from_stdin = true;
  EXPECT_EQ(process_task::unpinned_code_lines(scripts, true),
            "\n未固定：解释器运行参数中给出的代码（-c）：\"a\\nb\""
            "\n未固定：解释器从标准输入读取要运行的代码，之后写入其标准输入的内容就是代码"
            "\n之后每次写入其标准输入都会先单独询问，并显示要写入的内容");
  EXPECT_EQ(process_task::unpinned_code_lines(process_task::InterpreterScripts{}, true), "");
}

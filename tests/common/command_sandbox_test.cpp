// The commands' namespace: what a confined command can reach of the program's private area, of the
// program's other children and of the system, as root and as an ordinary user; that the commands of one
// instance still see each other; and that nothing a confined command leaves behind outlives it. Each case
// runs in a forked copy of the test process, which makes its own namespace and ends with it.
#include "common/command_sandbox.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support/process_probe.h"
#include "support/spawned_output.h"
#include "support/unprivileged.h"

namespace {

namespace proc = oxv::process;
namespace stdfs = std::filesystem;

struct Scratch {
  stdfs::path root;
  Scratch() {
    char pattern[] = "/tmp/oxv-sandbox-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    stdfs::create_directories(root / "private" / "instances" / "other-instance");
    stdfs::create_directories(root / "work");
    std::ofstream(root / "private" / "instances" / "other-instance" / "snapshot.pptx") << "deck bytes";
  }
  ~Scratch() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path hidden() const { return root / "private" / "instances"; }
  stdfs::path work() const { return root / "work"; }
};

// Configures the namespace for the scratch folder; empty when the commands are shielded, else why not.
std::string sandbox_for(const Scratch& scratch) {
  proc::SandboxPlan plan = proc::default_sandbox_plan();
  plan.hidden = {scratch.hidden()};
  proc::configure_command_sandbox(plan);
  const proc::SandboxState state = proc::command_sandbox_state();
  if (state.shielded) return {};
  return "<the commands' namespace could not be made here (Debian 12 allows it to root and, through a user "
         "namespace, to every user): " + state.reason + ">";
}

// Runs a confined shell script in the workspace and gives its output, or the error.
std::string confined_sh(const std::string& script, const stdfs::path& work) {
  proc::SpawnOptions options;
  options.confined = true;
  options.working_dir = work;
  return oxv::testing::spawned_output({"/bin/sh", "-c", script}, options);
}

// Whether some process of the machine has `marker` in its command line.
bool marked_process_runs(const std::string& marker) {
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string cmdline = oxv::testing::read_proc_file("/proc/" + name + "/cmdline");
    const std::string stat = oxv::testing::process_stat_line(name);
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    if (!zombie && cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Takes CAP_SYS_ADMIN out of this (forked) process's sets, as a container or a starter that withholds it
// leaves root.
bool sandbox_drop_sys_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  const __u32 bit = 1u << (CAP_SYS_ADMIN % 32);
  sets[CAP_SYS_ADMIN / 32].effective &= ~bit;
  sets[CAP_SYS_ADMIN / 32].permitted &= ~bit;
  return ::syscall(SYS_capset, &header, sets) == 0;
}

enum class Runner { root, root_without_sys_admin, nobody };

const char* runner_name(Runner runner) {
  switch (runner) {
    case Runner::root: return "as root";
    case Runner::root_without_sys_admin: return "as root without CAP_SYS_ADMIN";
    case Runner::nobody: return "as nobody";
  }
  return "";
}

TEST(CommandSandbox, CommandsReachNeitherThePrivateAreasNorTheProgramsProcesses) {
  for (const Runner runner : {Runner::root, Runner::root_without_sys_admin, Runner::nobody}) {
    const bool unprivileged = runner == Runner::nobody;
    Scratch scratch;
    // A check's child: started unconfined, as the office suite and the rasteriser are.
    auto check_child = proc::spawn({"/bin/sleep", "60"});
    ASSERT_TRUE(check_child) << check_child.error();
    const std::string check_pid = std::to_string(check_child->pid());
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          if (runner == Runner::root_without_sys_admin && !sandbox_drop_sys_admin()) return "<could not drop>";
          if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
          const std::string main_pid = std::to_string(::getpid());
          const std::string hidden = scratch.hidden().string();
          // The kernel setting is written with its own value, so that a failing shield changes nothing.
          const std::string script =
              "ls -A '" + hidden + "'; "
              "cat '" + hidden + "/other-instance/snapshot.pptx' 2>/dev/null && echo read-private; "
              "(echo x > '" + hidden + "/planted') 2>/dev/null && echo wrote-private; "
              "kill -0 " + main_pid + " 2>/dev/null && echo signalled-program; "
              "test -e /proc/" + main_pid + " && echo sees-program; "
              "ls /proc/" + check_pid + "/fd >/dev/null 2>&1 && echo sees-check-child; "
              "kill -0 " + check_pid + " 2>/dev/null && echo signalled-check-child; "
              "(: > /usr/oxv-sandbox-probe) 2>/dev/null && echo wrote-usr; "
              "(: > /etc/oxv-sandbox-probe) 2>/dev/null && echo wrote-etc; "
              "(cat /proc/sys/kernel/core_pattern > /proc/sys/kernel/core_pattern) 2>/dev/null && echo wrote-sysctl; "
              "echo made > out.txt && cat out.txt; "
              "test $$ -lt 100 && echo own-pid-space; exit 7";
          return confined_sh(script, scratch.work());
        },
        unprivileged, scratch.root);
    EXPECT_EQ(out, "made\nown-pid-space\nexit=7") << runner_name(runner);
    std::error_code ec;
    EXPECT_FALSE(stdfs::exists("/usr/oxv-sandbox-probe", ec));
    EXPECT_TRUE(stdfs::exists(scratch.hidden() / "other-instance" / "snapshot.pptx"));
    EXPECT_FALSE(stdfs::exists(scratch.hidden() / "planted"));
  }
}

TEST(CommandSandbox, CommandsOfOneInstanceSeeAndSignalEachOther) {
  for (const bool unprivileged : {false, true}) {
    Scratch scratch;
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
          proc::SpawnOptions options;
          options.confined = true;
          options.working_dir = scratch.work();
          auto server = proc::spawn({"/bin/sh", "-c", "echo $$ > server.pid; exec sleep 60"}, options);
          if (!server) return "<spawn: " + server.error() + ">";
          for (int i = 0; i < 500 && !stdfs::exists(scratch.work() / "server.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const std::string killed = confined_sh("kill $(cat server.pid) && echo killed", scratch.work());
          auto status = server->wait();
          if (!status) return "<wait: " + status.error() + ">";
          return killed + " server signal=" + std::to_string(status->signal.value_or(0));
        },
        unprivileged, scratch.root);
    EXPECT_EQ(out, "killed\nexit=0 server signal=" + std::to_string(SIGTERM)) << (unprivileged ? "as nobody" : "as root");
  }
}

// A command that puts a process outside its group (setsid) leaves nothing running: not when it ends on
// its own, and not when its group is killed while it runs (the namespace's holder takes the stray then).
TEST(CommandSandbox, NothingAConfinedCommandLeavesOutlivesIt) {
  Scratch scratch;
  const std::string out = oxv::testing::run_in_child(
      [&]() -> std::string {
        if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
        std::string verdicts;
        for (const bool kill_group : {false, true}) {
          // The stray's sleep time is its mark: both the shell and its sleep carry it in their command lines.
          const std::string marker = "300." + std::to_string(::getpid()) + (kill_group ? "1" : "2");
          proc::SpawnOptions options;
          options.confined = true;
          options.working_dir = scratch.work();
          options.stdout_mode = proc::Stdio::null;
          const std::string script = "setsid sh -c 'trap \"\" TERM; sleep " + marker + "; true' & sleep 0.3; " +
                                     (kill_group ? "sleep 60" : "exit 0");
          auto child = proc::spawn({"/bin/sh", "-c", script}, options);
          if (!child) return "<spawn: " + child.error() + ">";
          if (kill_group) {
            for (int i = 0; i < 300 && !marked_process_runs(marker); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            verdicts += marked_process_runs(marker) ? "started " : "never-started ";
            child->kill();
            child = std::unexpected(std::string("released"));  // the destructor ends the rest
            // A stray whose parents die with the group reaches the holder only once the kernel has
            // handed it over, which a loaded machine may do after the release's own sweep: the holder's
            // sweep of every second ends it then.
            for (int i = 0; i < 300 && marked_process_runs(marker); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          } else {
            (void)child->wait();
          }
          verdicts += marked_process_runs(marker) ? "left-running " : "gone ";
        }
        return verdicts;
      },
      false);
  EXPECT_EQ(out, "gone started gone ");
}

// A confined command's supervisor counts what the command left running as an unconfined one does, as
// root and as nobody, and the command holds no descriptor but its streams.
TEST(CommandSandbox, TheStraysAConfinedCommandLeftAreCounted) {
  for (const bool unprivileged : {false, true}) {
    Scratch scratch;
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
          std::string seen;
          for (const char* script : {"ls /proc/$$/fd; sleep 321 & setsid -f sleep 321", "echo none"}) {
            proc::SpawnOptions options;
            options.confined = true;
            options.working_dir = scratch.work();
            options.count_strays = true;
            auto child = proc::spawn({"/bin/sh", "-c", script}, options);
            if (!child) return "<spawn: " + child.error() + ">";
            char buffer[256];
            for (;;) {
              auto got = child->read_stdout(std::span<char>(buffer, sizeof buffer));
              if (!got || *got == 0) break;
              seen.append(buffer, *got);
            }
            auto status = child->wait();
            if (!status) return "<wait: " + status.error() + ">";
            const auto strays = child->strays_ended();
            seen += "strays=" + (strays ? std::to_string(*strays) : std::string("none")) + "\n";
          }
          return seen;
        },
        unprivileged, scratch.root);
    EXPECT_EQ(out, "0\n1\n2\nstrays=2\nnone\nstrays=0\n") << (unprivileged ? "as nobody" : "as root");
  }
}

// The namespace's init among the processes below this one: the holder, whose PID namespace it is the
// first process of (its NSpid ends in 1); 0 when there is none.
pid_t sandbox_holder_below_self() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string status = oxv::testing::read_proc_file("/proc/" + name + "/status");
    std::string parent, nspid;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("PPid:")) parent = line.substr(5);
      if (line.starts_with("NSpid:")) nspid = line.substr(6);
    }
    std::istringstream ids(nspid);
    std::vector<std::string> numbers;
    for (std::string id; ids >> id;) numbers.push_back(id);
    if (numbers.size() != 2 || numbers.back() != "1") continue;
    // Its parent (the holder's outer process) is a child of this process.
    if (parent.find_first_of("0123456789") == std::string::npos) continue;
    const std::string outer = oxv::testing::read_proc_file("/proc/" + std::to_string(std::stol(parent)) + "/status");
    if (outer.find("\nPPid:\t" + self + "\n") != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A holder killed from outside ends every command in its namespace; the next confined start makes a new
// one, and its command runs there, shielded as before.
TEST(CommandSandbox, AHolderKilledFromOutsideIsMadeAgain) {
  for (const Runner runner : {Runner::root, Runner::root_without_sys_admin, Runner::nobody}) {
    Scratch scratch;
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          if (runner == Runner::root_without_sys_admin && !sandbox_drop_sys_admin()) return "<could not drop>";
          if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
          proc::SpawnOptions options;
          options.confined = true;
          options.working_dir = scratch.work();
          auto earlier = proc::spawn({"/bin/sleep", "60"}, options);
          if (!earlier) return "<spawn: " + earlier.error() + ">";
          const pid_t holder = sandbox_holder_below_self();
          if (holder <= 0) return "<no holder found>";
          ::kill(holder, SIGKILL);
          auto ended = earlier->wait();
          if (!ended) return "<wait: " + ended.error() + ">";
          const std::string again =
              confined_sh("ls -A '" + scratch.hidden().string() + "'; echo again; test $$ -lt 100 && echo own-pid-space",
                          scratch.work());
          const pid_t renewed = sandbox_holder_below_self();
          return "earlier signal=" + std::to_string(ended->signal.value_or(0)) + "\n" + again +
                 (renewed > 0 && renewed != holder ? "\nnew holder" : "\nno new holder") +
                 (proc::command_sandbox_state().shielded ? " shielded" : " unshielded");
        },
        runner == Runner::nobody, scratch.root);
    EXPECT_EQ(out, "earlier signal=" + std::to_string(SIGKILL) + "\nagain\nown-pid-space\nexit=0\nnew holder shielded")
        << runner_name(runner);
  }
}

TEST(CommandSandbox, ReplaceableFilesAreThoseACommandCouldChange) {
  for (const bool unprivileged : {false, true}) {
    Scratch scratch;
    std::ofstream(scratch.work() / "pdftoppm") << "#!/bin/sh\n";
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          auto verdicts = [&] {
            std::string text;
            for (const stdfs::path& path : {stdfs::path("/usr/bin/env"), scratch.work() / "pdftoppm",
                                            scratch.hidden() / "other-instance" / "snapshot.pptx",
                                            scratch.work() / "missing"})
              text += proc::commands_can_replace(path) ? "w" : "-";
            return text;
          };
          const std::string unconfigured = verdicts();
          if (auto refused = sandbox_for(scratch); !refused.empty()) return refused;
          return unconfigured + " " + verdicts();
        },
        unprivileged, scratch.root);
    // Without a namespace root can change anything; an ordinary user never the system's files.
    EXPECT_EQ(out, unprivileged ? "-www -w-w" : "wwww -w-w") << (unprivileged ? "as nobody" : "as root");
  }
}

TEST(CommandSandbox, WithoutAPlanCommandsRunAsBeforeAndTheStateSaysWhy) {
  Scratch scratch;
  const std::string out = oxv::testing::run_in_child(
      [&]() -> std::string {
        const proc::SandboxState state = proc::command_sandbox_state();
        return std::string(state.shielded ? "shielded" : "unshielded: " + state.reason) + "\n" +
               confined_sh("test -e /proc/" + std::to_string(::getpid()) + " && echo sees-program", scratch.work());
      },
      false);
  EXPECT_EQ(out, "unshielded: 命令没有在独立的命名空间中运行（程序未为命令配置隔离）\nsees-program\nexit=0");
}

// A plan whose namespace cannot be made (a folder to hide that cannot exist): the program is told why
// before the first confined start runs without it, so that it can take away what the commands must not
// read (the seal key), and the command then finds it gone.
TEST(CommandSandbox, ANamespaceThatCannotBeMadeIsToldBeforeACommandRunsWithoutIt) {
  Scratch scratch;
  const stdfs::path secret = scratch.root / "secret";
  std::ofstream(secret) << "key";
  const std::string out = oxv::testing::run_in_child(
      [&]() -> std::string {
        std::string told;
        proc::on_command_sandbox_refused([&](std::string_view reason) {
          told += "told: " + std::string(reason.empty() ? "" : "why") + "\n";
          stdfs::remove(secret);
        });
        proc::SandboxPlan plan = proc::default_sandbox_plan();
        plan.hidden = {"/proc/oxv-no-such-folder"};
        proc::configure_command_sandbox(plan);
        const std::string ran = confined_sh("cat '" + secret.string() + "' 2>/dev/null || echo gone", scratch.work());
        return told + ran + "\n" + (proc::command_sandbox_state().shielded ? "shielded" : "unshielded");
      },
      false);
  EXPECT_EQ(out, "told: why\ngone\nexit=0\nunshielded");
}

// The program's own folders: the application home read-only to the commands, with a workspaces folder
// inside it that they write as ever, and a folder inside it they do not see at all (where the seal key
// is kept): it stays hidden although the home is bound read-only with everything below it. As root and
// as nobody, what the commands can write agrees with commands_can_replace.
TEST(CommandSandbox, TheProgramsHomeIsReadOnlyButItsWorkspacesAreNot) {
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && ::geteuid() != 0) continue;
    Scratch scratch;
    const stdfs::path home = scratch.root / "app-home";
    const stdfs::path workspace = home / "office" / "workspaces" / "cws_1";
    const stdfs::path keys = home / "seal";
    stdfs::create_directories(workspace);
    stdfs::create_directories(home / "office" / "node-runtime");
    stdfs::create_directories(keys);
    std::ofstream(home / "settings.json") << "{}";
    std::ofstream(keys / "seal.key") << "secret key";
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          proc::SandboxPlan plan = proc::default_sandbox_plan(
              {.read_only = {home}, .writable = {home / "office" / "workspaces"}, .hidden = {keys}});
          if (std::find(plan.hidden.begin(), plan.hidden.end(), keys) == plan.hidden.end()) return "<the key folder not hidden>";
          plan.hidden = {scratch.hidden(), keys};
          proc::configure_command_sandbox(plan);
          if (const auto state = proc::command_sandbox_state(); !state.shielded) return "<no namespace: " + state.reason + ">";
          std::string verdicts = std::string("replace settings ") + (proc::commands_can_replace(home / "settings.json") ? "yes" : "no") +
                                 ", replace a workspace file " + (proc::commands_can_replace(workspace) ? "yes" : "no") +
                                 ", replace the key " + (proc::commands_can_replace(keys / "seal.key") ? "yes" : "no") + "\n";
          const std::string script =
              "(echo x > '" + home.string() + "/settings.json') 2>/dev/null && echo wrote-settings; "
              "mkdir -p '" + home.string() + "/office/node-runtime/bin' 2>/dev/null && echo planted-runtime; "
              "ls -A '" + keys.string() + "'; cat '" + keys.string() + "/seal.key' 2>/dev/null; "
              "(echo x > '" + keys.string() + "/planted') 2>/dev/null && echo planted-key; "
              "echo made > '" + workspace.string() + "/out.txt' && cat '" + workspace.string() + "/out.txt'";
          return verdicts + confined_sh(script, scratch.work());
        },
        unprivileged, scratch.root);
    EXPECT_EQ(out, "replace settings no, replace a workspace file yes, replace the key no\nmade\nexit=0")
        << (unprivileged ? "as nobody" : "as root");
    EXPECT_EQ(oxv::testing::read_proc_file((home / "settings.json").string()), "{}");
    EXPECT_FALSE(stdfs::exists(home / "office" / "node-runtime" / "bin"));
    EXPECT_EQ(oxv::testing::read_proc_file((keys / "seal.key").string()), "secret key");
    EXPECT_FALSE(stdfs::exists(keys / "planted"));
  }
}

}  // namespace

// One run's commands: what they may write (their workspace, the folders the user added, scratch folders of
// the run's own), what of their writes outside the workspace reaches the program (nothing), their /dev,
// and the refusal of a setting that names no folder; as root and as an ordinary user. Each case runs in a
// forked copy of the test process, which makes its own namespaces and ends with them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/command_sandbox.h"
#include "common/command_scope.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/process_probe.h"
#include "support/spawned_output.h"
#include "support/unprivileged.h"

namespace {

namespace proc = oxv::process;
namespace stdfs = std::filesystem;

struct ScopeScratch {
  stdfs::path root;
  ScopeScratch() {
    char pattern[] = "/tmp/oxv-scope-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    stdfs::create_directories(root / "home" / "private" / "instances" / "other");
    stdfs::create_directories(root / "home" / "ws");
    stdfs::create_directories(root / "added");
    std::ofstream(root / "home" / ".gitconfig") << "[user]\n\tname = Someone\n";
    std::ofstream(root / "home" / "private" / "instances" / "other" / "snapshot.pptx") << "deck bytes";
  }
  ~ScopeScratch() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  stdfs::path home() const { return root / "home"; }
  stdfs::path workspace() const { return root / "home" / "ws"; }
  stdfs::path added() const { return root / "added"; }
  stdfs::path hidden() const { return root / "home" / "private" / "instances"; }
};

// Runs a shell script as a command of run `run_id` in the workspace; its output, or the error.
std::string scoped_sh(const std::string& run_id, const std::string& script, const stdfs::path& workspace) {
  auto scope = proc::command_scope(run_id, workspace);
  if (!scope) return "<scope: " + scope.error() + ">";
  if (!*scope) return "<no scope: " + proc::command_sandbox_state().reason + ">";
  proc::SpawnOptions spawn;
  spawn.confined = true;
  spawn.scope = *scope;
  spawn.working_dir = workspace;
  return oxv::testing::spawned_output({"/bin/sh", "-c", script}, spawn);
}

std::string configure_scope_sandbox(const ScopeScratch& scratch) {
  proc::SandboxPlan plan = proc::default_sandbox_plan();
  plan.hidden = {scratch.hidden()};
  proc::configure_command_sandbox(plan);
  if (const auto state = proc::command_sandbox_state(); !state.shielded)
    return "<the commands' namespace could not be made here (Debian 12 allows it to root and, through a user "
           "namespace, to every user): " + state.reason + ">";
  return {};
}

TEST(CommandScope, CommandsWriteOnlyTheirWorkspaceTheAddedFoldersAndScratchOfTheRunsOwn) {
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && ::geteuid() != 0) continue;
    ScopeScratch scratch;
    const std::string home = scratch.home().string();
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          oxv::settings::ScopedOverrides settings;
          settings.set("HOME", home);
          settings.set(std::string(proc::kCommandWritableSetting), scratch.added().string());
          if (auto refused = configure_scope_sandbox(scratch); !refused.empty()) return refused;
          // Every write a tool makes: the workspace, the added folder, the home's dot folders, the
          // shared temporary folders; and what must stay out of reach.
          const std::string first =
              "echo ws > ws.txt && echo added > '" + scratch.added().string() + "/added.txt' && "
              "mkdir -p \"$HOME/.local/bin\" \"$HOME/.config/fontconfig\" && echo x > \"$HOME/.local/bin/x\" && "
              "echo conf > \"$HOME/.config/fontconfig/fonts.conf\" && echo y > /tmp/y && echo z > /dev/shm/z && "
              "grep -c Someone \"$HOME/.gitconfig\"; "
              "ls -A '" + scratch.hidden().string() + "'; "
              "(: > /etc/oxv-scope-probe) 2>/dev/null && echo wrote-etc; "
              "(: > /var/lib/oxv-scope-probe) 2>/dev/null && echo wrote-var-lib; "
              "ls /dev/loop0 /dev/sda /dev/vda /dev/mem 2>/dev/null; "
              "ls /dev | tr '\\n' ' '; echo; "
              "head -c 4 /dev/urandom | wc -c; python3 -c 'import pty; pty.openpty(); print(\"pty\")'";
          std::string out = scoped_sh("run-a", first, scratch.workspace()) + "\n";
          // A later command of the run finds its scratch again; another run's does not.
          out += scoped_sh("run-a", "cat /tmp/y /dev/shm/z \"$HOME/.local/bin/x\"", scratch.workspace()) + "\n";
          out += scoped_sh("run-b", "cat /tmp/y /dev/shm/z \"$HOME/.local/bin/x\" 2>/dev/null; cat ws.txt",
                           scratch.workspace()) + "\n";
          // Once the run has ended, a run of the same id starts on fresh scratch.
          proc::end_command_scope("run-a");
          out += scoped_sh("run-a", "cat /tmp/y 2>/dev/null; echo fresh", scratch.workspace());
          return out;
        },
        unprivileged, scratch.root);
    EXPECT_EQ(out,
              "1\n"
              "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero \n"
              "4\npty\nexit=0\n"
              "y\nz\nx\nexit=0\n"
              "ws\nexit=0\n"
              "fresh\nexit=0")
        << (unprivileged ? "as nobody" : "as root");
    // The workspace and the added folder got their writes; nothing else the commands wrote is there.
    EXPECT_EQ(oxv::testing::read_proc_file((scratch.workspace() / "ws.txt").string()), "ws\n");
    EXPECT_EQ(oxv::testing::read_proc_file((scratch.added() / "added.txt").string()), "added\n");
    std::error_code ec;
    for (const stdfs::path& absent :
         {scratch.home() / ".local", scratch.home() / ".config", stdfs::path("/tmp/y"), stdfs::path("/dev/shm/z"),
          stdfs::path("/etc/oxv-scope-probe"), stdfs::path("/var/lib/oxv-scope-probe")})
      EXPECT_FALSE(stdfs::exists(absent, ec)) << absent;
  }
}

TEST(CommandScope, ASettingThatNamesNoFolderIsRefusedByName) {
  ScopeScratch scratch;
  for (const std::string& value : {std::string("relative/dir"), (scratch.root / "missing").string()}) {
    const std::string out = oxv::testing::run_in_child(
        [&]() -> std::string {
          oxv::settings::ScopedOverrides settings;
          settings.set(std::string(proc::kCommandWritableSetting), scratch.added().string() + ":" + value);
          if (auto refused = configure_scope_sandbox(scratch); !refused.empty()) return refused;
          auto scope = proc::command_scope("run", scratch.workspace());
          return scope ? "<made>" : scope.error();
        },
        false);
    EXPECT_NE(out.find(std::string(proc::kCommandWritableSetting)), std::string::npos) << out;
    EXPECT_NE(out.find("\"" + value + "\""), std::string::npos) << out;
  }
}

// What the notes say, on a real scope: a path below the machine's /tmp counts however the output quotes
// it, a path that only looks like one, climbs out, lies in the workspace or in the run's own /tmp does
// not, and nothing counts for a command that succeeded. What a command left is named without following
// a link it planted, a name with a line feed is written out, many files are counted by folder, and a
// file made before the mark is not named.
TEST(CommandScope, TheNotesNameWhatTheyShouldAndNothingElse) {
  ScopeScratch scratch;
  const std::string out = oxv::testing::run_in_child(
      [&]() -> std::string {
        oxv::settings::ScopedOverrides settings;
        settings.set("HOME", scratch.home().string());
        if (auto refused = configure_scope_sandbox(scratch); !refused.empty()) return refused;
        auto scope = proc::command_scope("run-n", scratch.workspace());
        if (!scope || !*scope) return "<no scope>";
        const proc::CommandScope& made = **scope;
        std::string out;
        (void)scoped_sh("run-n", "mkdir -p /tmp/own && echo before > ~/before.txt", scratch.workspace());
        const std::string ws = scratch.workspace().string();
        const std::pair<const char*, std::string> outputs[] = {
            {"plain", "cat: /tmp/dl/report.csv: No such file or directory"},
            {"quoted", "ls: cannot access '/tmp/dl': No such file or directory"},
            {"var", "open(\"/var/tmp/x\") failed"},
            {"lookalike", "/home/u/tmp/x and /tmpfoo/y"},
            {"climbs", "/tmp/../etc/passwd"},
            {"workspace", "cat: " + ws + "/missing: No such file or directory"},
            {"own", "cat: /tmp/own: Is a directory"},
        };
        for (const auto& [label, text] : outputs)
          out += std::string(label) + "=" + (proc::machine_tmp_note(made, true, "", text).empty() ? "no" : "yes") + " ";
        out += std::string("succeeded=") + (proc::machine_tmp_note(made, false, "cat /tmp/x", "").empty() ? "no" : "yes");
        out += "\n";
        // The kernel stamps a change with its clock's last tick: a file of the tick the mark falls in
        // counts as after it, so the file from before is made a few ticks earlier.
        ::usleep(30'000);
        const proc::ScratchMark mark = proc::scratch_mark();
        (void)scoped_sh("run-n",
                        "ln -s / ~/root-link && printf x > \"$(printf '/tmp/a\\nb')\" && mkdir -p /tmp/many && "
                        "for i in $(seq 20); do echo $i > /tmp/many/$i; done && echo c > ~/.cache/c 2>/dev/null; "
                        "mkdir -p ~/.cache && echo c > ~/.cache/c",
                        scratch.workspace());
        return out + proc::scratch_left_note(made, mark);
      },
      false, scratch.root);
  const std::string home = scratch.home().string();
  EXPECT_TRUE(out.starts_with("plain=yes quoted=yes var=yes lookalike=no climbs=no workspace=no own=no succeeded=no\n"))
      << out;
  EXPECT_NE(out.find("\n  - " + home + "/root-link\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  - /tmp/a\\x0ab\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  - /tmp/many/（其中 20 个文件）"), std::string::npos) << out;
  for (const std::string& absent : {std::string("before.txt"), std::string(".cache"), std::string("/tmp/many/1")})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << " in\n" << out;
}

}  // namespace

#include "common/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "common/process_orphans.h"
#include "support/process_probe.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace {

namespace proc = oxv::process;
using oxv::testing::process_is_running;
using std::chrono::milliseconds;

proc::RunOutput process_sh(const std::string& script, proc::RunOptions options = {}) {
  auto result = proc::run({"/bin/sh", "-c", script}, options);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result.value_or(proc::RunOutput{});
}

void process_write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ProcessRun, CollectsLargeOutputOnBothStreamsAndCapsIt) {
  // stderr fills first: a reader that waited for stdout to end before reading stderr would hang here.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "head -c 1000 /dev/zero | tr '\\0' e >&2; exit 7";
  auto full = process_sh(script);
  EXPECT_EQ(full.status.code, 7);
  EXPECT_FALSE(full.success());
  EXPECT_EQ(full.out, std::string(2000000, 'o'));
  EXPECT_EQ(full.err, std::string(3001000, 'e'));
  EXPECT_FALSE(full.out_truncated || full.err_truncated);

  proc::RunOptions capped;
  capped.stdout_limit = 1000;
  capped.stderr_limit = 0;
  auto cut = process_sh(script, capped);
  EXPECT_EQ(cut.status.code, 7);  // the child ran to its end: capped output is drained, not blocked
  EXPECT_EQ(cut.out, std::string(1000, 'o'));
  EXPECT_EQ(cut.err, "");
  EXPECT_TRUE(cut.out_truncated && cut.err_truncated);
}

TEST(ProcessRun, StdinRoundTripAndChildThatIgnoresStdin) {
  std::string input;
  for (int i = 0; input.size() < 4'000'000; ++i) input += fmt::format("line {}\n", i);
  proc::RunOptions options;
  options.stdin_data = input;
  auto echoed = proc::run({"cat"}, options);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_TRUE(echoed->success());
  EXPECT_EQ(echoed->out.size(), input.size());
  EXPECT_TRUE(echoed->out == input);

  // The child exits without reading: the broken pipe ends the input, not this process.
  auto ignored = proc::run({"true"}, options);
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_TRUE(ignored->success());

  auto no_input = process_sh("cat; echo done");  // standard input is null when no data is given
  EXPECT_EQ(no_input.out, "done\n");
}

TEST(ProcessRun, ExitCodesAndSignals) {
  struct Case { const char* script; std::optional<int> code; std::optional<int> signal; } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = process_sh(c.script);
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_FALSE(out.timed_out) << c.script;
  }
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  proc::RunOptions options;
  // The grandchild keeps the output pipe open, so only the time-out can end this run. The deadline
  // leaves a loaded machine time to start the shell and print the grandchild's pid first.
  options.timeout = milliseconds(3000);
  auto out = process_sh("sleep 1000 & echo $!; wait", options);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.status.signal, SIGKILL);
  ASSERT_FALSE(out.out.empty());
  pid_t grandchild = std::stoi(out.out);
  for (int i = 0; i < 500 && process_is_running(grandchild); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(process_is_running(grandchild));

  // A child that writes past the cap and never exits still ends at the deadline, its output capped.
  // The deadline leaves a loaded machine ample time to move the first megabyte.
  options.stdout_limit = 1 << 20;
  options.timeout = milliseconds(5000);
  auto chatty = proc::run({"/bin/sh", "-c", "head -c 3000000 /dev/zero; exec sleep 1000"}, options);
  ASSERT_TRUE(chatty) << chatty.error();
  EXPECT_TRUE(chatty->timed_out);
  EXPECT_EQ(chatty->out.size(), options.stdout_limit);
  EXPECT_TRUE(chatty->out_truncated);
}

TEST(ProcessRun, CancelKillsTheWholeGroupAtOnce) {
  oxv::testing::TempHome home;
  const std::string marker = (home.root() / "started").string();
  proc::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  // Cancelled once the grandchild is running; only the cancel can end this run before the time-out.
  options.cancelled = [&] { return std::filesystem::exists(marker); };
  auto out = process_sh("sleep 1000 & echo $! > '" + marker + ".tmp'; mv '" + marker + ".tmp' '" + marker + "'; wait",
                        options);
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.status.signal, SIGKILL);
  std::ifstream pid_file(marker);
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_file >> grandchild);
  for (int i = 0; i < 500 && process_is_running(grandchild); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(process_is_running(grandchild));
}

TEST(ProcessRun, WorkingFolderAndEnvironment) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_PROCESS_TEST", "from-settings");
  overrides.set("LANG", "C.UTF-8");
  proc::RunOptions options;
  options.working_dir = home.tmp_dir();
  // A program the program starts for itself gets its own short list, not every setting.
  auto out = process_sh("pwd; echo \"$LANG:$OXVANTIS_PROCESS_TEST\"", options);
  EXPECT_EQ(out.out, fmt::format("{}\nC.UTF-8:\n", home.tmp_dir().string()));

  options.environment = std::vector<std::string>{"ONLY=this"};
  out = process_sh("echo \"$ONLY:$OXVANTIS_PROCESS_TEST\"", options);
  EXPECT_EQ(out.out, "this:\n");
}

TEST(ProcessSpawn, FailuresNameTheProgramAndTheCause) {
  oxv::testing::TempHome home;
  const std::string plain = (home.tmp_dir() / "plain.txt").string();
  const std::string missing = (home.tmp_dir() / "missing").string();
  process_write_file(plain, "hello", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> dir;
    std::string error;
  } cases[] = {
      {{"oxvantis-no-such-program"}, {}, "failed to start oxvantis-no-such-program: No such file or directory"},
      {{"/nonexistent/prog"}, {}, "failed to start /nonexistent/prog: No such file or directory"},
      {{plain}, {}, fmt::format("failed to start {}: Permission denied", plain)},
      {{"true"}, missing, fmt::format("failed to start true: working folder {}: No such file or directory", missing)},
      {{}, {}, "failed to start a program: the command is empty"},
      {{"echo", std::string("a\0b", 3)}, {}, "failed to start echo: an argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    proc::RunOptions options;
    options.working_dir = c.dir;
    auto out = proc::run(c.argv, options);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

// The checked start keeps the reason apart: the callers that frame it need not cut the program off.
TEST(ProcessSpawn, CheckedStartGivesTheReasonApart) {
  oxv::testing::TempHome home;
  const std::string missing = (home.tmp_dir() / "missing").string();
  const std::string odd = "failed to start x: y";  // a program name that reads like the frame
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> dir;
    std::string cause;
    std::string error;
  } cases[] = {
      {{"oxvantis-no-such-program"}, {}, "No such file or directory",
       "failed to start oxvantis-no-such-program: No such file or directory"},
      {{"true"}, missing, fmt::format("working folder {}: No such file or directory", missing),
       fmt::format("failed to start true: working folder {}: No such file or directory", missing)},
      {{"/no/" + odd}, {}, "No such file or directory", "failed to start /no/" + odd + ": No such file or directory"},
      {{}, {}, "failed to start a program: the command is empty", "failed to start a program: the command is empty"},
      {{"echo", std::string("a\0b", 3)}, {}, "an argument contains a NUL byte",
       "failed to start echo: an argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    proc::SpawnOptions options;
    options.working_dir = c.dir;
    auto checked = proc::spawn_checked(c.argv, options);
    ASSERT_FALSE(checked.has_value()) << c.error;
    EXPECT_EQ(checked.error().cause, c.cause);
    EXPECT_EQ(checked.error().text, c.error);
    auto plain = proc::spawn(c.argv, options);
    ASSERT_FALSE(plain.has_value()) << c.error;
    EXPECT_EQ(plain.error(), c.error);
  }
}

TEST(ProcessChild, OwnGroupNoStrayDescriptorsKillAndReap) {
  // A descriptor this process leaves inheritable must still not reach the child.
  int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(stray, 100);
  proc::SpawnOptions options;
  options.stdin_mode = proc::Stdio::piped;
  auto child = proc::spawn({"/bin/sh", "-c", "ls /proc/$$/fd; read line; echo \"got $line\"; sleep 1000"}, options);
  ::close(stray);
  ASSERT_TRUE(child) << child.error();
  pid_t pid = child->pid();
  EXPECT_EQ(::getpgid(pid), pid);

  ASSERT_TRUE(child->write_stdin("hello\n"));
  std::string seen;
  char buffer[256];
  while (seen.find("got hello\n") == std::string::npos) {
    auto n = child->read_stdout(buffer);
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u) << seen;
    seen.append(buffer, *n);
  }
  EXPECT_EQ(seen, "0\n1\n2\ngot hello\n");

  auto still = child->wait_for(milliseconds(50));
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(child->try_wait().value(), *status);

  // Until the handle ends the pid stays reserved; then the child is reaped.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, pid);
  child = oxv::fail("gone");
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Everything a started child writes on its standard output, up to its end.
std::string process_all_output(proc::Child& child) {
  std::string seen;
  char buffer[256];
  for (;;) {
    auto n = child.read_stdout(buffer);
    if (!n || *n == 0) break;
    seen.append(buffer, *n);
  }
  (void)child.wait();
  return seen;
}

TEST(ProcessSpawn, RunsTheHeldProgramFileUnderTheGivenName) {
  oxv::testing::TempHome home;
  // A compiled program runs from the descriptor under the name given, and the descriptor does not
  // reach it.
  const int shell = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(shell, 0);
  proc::SpawnOptions options;
  options.program_fd = shell;
  auto child = proc::spawn({"/nowhere/core", "-c", "echo $0; ls /proc/$$/fd"}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(process_all_output(*child), "/nowhere/core\n0\n1\n2\n");
  ::close(shell);

  // A script runs from the file that was opened, though the path names another file by now.
  const std::filesystem::path script = home.root() / "core.sh";
  process_write_file(script, "#!/bin/sh\necho checked\n", 0755);
  const int held = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  process_write_file(home.root() / "other.sh", "#!/bin/sh\necho swapped\n", 0755);
  std::filesystem::rename(home.root() / "other.sh", script);
  options.program_fd = held;
  child = proc::spawn({script.string()}, options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(process_all_output(*child), "checked\n");
  child = proc::spawn({script.string()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(process_all_output(*child), "swapped\n");
  ::close(held);
}

TEST(ProcessChild, DestructorEndsARunningGroup) {
  pid_t grandchild = 0;
  {
    auto child = proc::spawn({"/bin/sh", "-c", "sleep 1000 & echo $!; wait"});
    ASSERT_TRUE(child) << child.error();
    char buffer[64];
    auto n = child->read_stdout(buffer);
    ASSERT_TRUE(n && *n > 0);
    grandchild = std::stoi(std::string(buffer, *n));
    EXPECT_TRUE(process_is_running(grandchild));
  }
  for (int i = 0; i < 500 && process_is_running(grandchild); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(process_is_running(grandchild));
}

TEST(ProcessSpawn, LimitsFilesAndTheForkedRoad) {
  // Limits are set before the program runs; the rest of the spawn behaves as without them.
  oxv::testing::TempHome home;
  const std::string out_path = (home.tmp_dir() / "out.txt").string();
  int out = ::open(out_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  proc::SpawnOptions options;
  options.working_dir = home.tmp_dir();
  options.environment = std::vector<std::string>{"ONLY=1"};
  options.stdout_fd = out;
  options.cpu_limit_seconds = 3;
  options.address_space_limit = uint64_t{512} << 20;
  auto child = proc::spawn({"/bin/sh", "-c", "ulimit -t; ulimit -v; pwd; echo $ONLY; ls /proc/$$/fd; echo e >&2"}, options);
  ::close(stray);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->stdout_fd(), -1);
  char buffer[16];
  auto n = child->read_stderr(buffer);
  ASSERT_TRUE(n && *n == 2);
  EXPECT_EQ(child->wait().value().code, 0);
  ::close(out);
  std::ifstream written(out_path);
  std::string text((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(text, fmt::format("3\n524288\n{}\n1\n0\n1\n2\n", home.tmp_dir().string()));

  proc::SpawnOptions failing;
  failing.cpu_limit_seconds = 1;
  failing.working_dir = home.tmp_dir() / "missing";
  auto refused = proc::spawn({"/bin/true"}, failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("failed to start /bin/true: working folder {}: No such file or directory",
                                         (home.tmp_dir() / "missing").string()));
  failing.working_dir.reset();
  auto not_executable = proc::spawn({out_path}, failing);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), fmt::format("failed to start {}: Permission denied", out_path));
}

// A program started with a network of its own meets itself on its own loopback, which is up, and never
// reaches a port of this machine's loopback: as root and as nobody (through a user namespace).
TEST(ProcessSpawn, APrivateNetworkHasItsOwnLoopbackOnly) {
  ASSERT_TRUE(proc::find_in_path("python3")) << "Python 3 is missing: apt-get install python3";
  const int outside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(outside, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(outside, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(outside, 4), 0);
  ASSERT_EQ(::getsockname(outside, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string script =
      "import socket, sys\n"
      "own = socket.socket()\n"
      "own.bind(('127.0.0.1', 0))\n"
      "own.listen()\n"
      "socket.create_connection(own.getsockname(), timeout=5).close()\n"
      "try:\n"
      "    socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
      "    print('reached the machine')\n"
      "except OSError:\n"
      "    print('own loopback only')\n";
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    const std::string out = oxv::testing::run_in_child(
        [&] {
          proc::RunOptions options;
          options.private_network = true;
          auto ran = proc::run({"python3", "-c", script, port}, options);
          if (!ran) return ran.error();
          return ran->out + ran->err;
        },
        nobody);
    EXPECT_EQ(out, "own loopback only\n") << (nobody ? "as nobody" : "as this user");
  }
  ::close(outside);
}

TEST(ProcessSpawn, ForkedHelpersLeaveWithoutTheParentsExitChecks) {
  // A thread of this process has ended but is not joined yet while children start. The supervisor and a
  // child whose exec fails are copies of this process that never exec: they must leave without library
  // exit hooks, or a thread-sanitized build reports this thread as their leak (and fails their exit).
  std::atomic<pid_t> tid{0};
  std::thread ended([&tid] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); });
  for (int i = 0; i < 500 && tid == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_NE(tid.load(), 0);
  const std::string task = fmt::format("/proc/self/task/{}", tid.load());
  for (int i = 0; i < 500 && ::access(task.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_NE(::access(task.c_str(), F_OK), 0) << "the thread did not end";

  auto child = proc::spawn({"/bin/true"});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait().value().code, 0);
  auto refused = proc::spawn({"/nonexistent/oxv-no-such-program"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("No such file or directory"), std::string::npos) << refused.error();
  ended.join();
}

TEST(ProcessSpawn, ParentDeathSignalEndsTheChildWithTheThreadThatStartedIt) {
  std::optional<proc::Child> child;
  std::thread([&child] {
    proc::SpawnOptions options;
    options.parent_death_signal = SIGKILL;
    auto spawned = proc::spawn({"sleep", "30"}, options);
    ASSERT_TRUE(spawned) << spawned.error();
    child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child);
  auto ended = child->wait_for(milliseconds(5000));
  ASSERT_TRUE(ended && *ended) << "still running after its starter ended";
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

// A member the command left in its group is ended before the command's end is seen, like one that left.
TEST(ProcessChild, AnUnreapedLeaderDoesNotHideThatItsGroupIsGone) {
  auto child = proc::spawn({"/bin/sh", "-c", "sleep 1000 & echo $!; exit 0"});
  ASSERT_TRUE(child) << child.error();
  char buffer[64];
  auto n = child->read_stdout(buffer);
  ASSERT_TRUE(n && *n > 0);
  const pid_t member = std::stoi(std::string(buffer, *n));
  ASSERT_TRUE(child->wait());  // the leader is a zombie now, kept for its group number
  EXPECT_FALSE(process_is_running(member));
  EXPECT_EQ(proc::group_has_running_members(child->pid()).value(), false);
  EXPECT_EQ(::kill(-child->pid(), 0), 0);  // the group number is still ours to signal
  ::kill(member, SIGKILL);
}

// Waits (the processes run on their own) until the process has ended; true when it did.
bool process_ends(pid_t pid) {
  for (int i = 0; i < 1000 && process_is_running(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
  return !process_is_running(pid);
}

// The first line the child writes on its standard output.
std::string process_first_line(proc::Child& child) {
  std::string seen;
  char buffer[64];
  while (seen.find('\n') == std::string::npos) {
    auto n = child.read_stdout(buffer);
    if (!n || *n == 0) break;
    seen.append(buffer, *n);
  }
  return seen.substr(0, seen.find('\n'));
}

// A process that put itself in a session of its own writes its pid, then sleeps with its output
// elsewhere; the command substitution returns once it has escaped the group.
constexpr const char* kStray = "stray=$(setsid sh -c '{}echo $$; exec sleep 321 >/dev/null 2>&1' &); echo $stray; ";

TEST(ProcessChild, WhatLeftTheGroupEndsWithTheCommand) {
  struct Case {
    const char* name;
    std::string script;
    bool stop_group;  // SIGTERM to the group while the command runs
    proc::ExitStatus status;
  } cases[] = {
      {"ran to its end", fmt::format(kStray, ""), false, {0, std::nullopt}},
      {"ignores SIGTERM", fmt::format(kStray, "trap \"\" TERM; ") + "exit 3", false, {3, std::nullopt}},
      {"group stopped", fmt::format(kStray, "") + "exec sleep 321", true, {std::nullopt, SIGTERM}},
  };
  for (auto& c : cases) {
    auto child = proc::spawn({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(child) << child.error();
    const std::string line = process_first_line(*child);
    ASSERT_FALSE(line.empty()) << c.name;
    const pid_t stray = std::stoi(line);
    EXPECT_NE(::getpgid(stray), child->pid()) << c.name;
    if (c.stop_group) ::kill(-child->pid(), SIGTERM);
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.status) << c.name;
    EXPECT_FALSE(process_is_running(stray)) << c.name;  // gone by the time the command's end is seen
    ::kill(stray, SIGKILL);
  }
  auto ran = proc::run({"/bin/sh", "-c", fmt::format(kStray, "")});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_FALSE(ran->out.empty());
  const pid_t stray = std::stoi(ran->out);
  EXPECT_FALSE(process_is_running(stray)) << "run()";
  ::kill(stray, SIGKILL);
}

// The count of what a command left running, which its supervisor ended with it: each process, whether
// it stayed in the group, left it or left the session; none for a command that leaves nothing; no count
// while the command runs, where none was asked for, or where the supervisor was killed before it could
// tell. The command never holds the descriptor the count comes on.
TEST(ProcessChild, CountsWhatTheCommandLeftRunning) {
  struct Case {
    std::string script;
    bool count;
    bool kill_group;  // a SIGKILL to the group once the command has said its first line
    std::string out;
    std::optional<int> strays;
  } cases[] = {
      {"sleep 321 & setsid -f sleep 321; echo started", true, false, "started\n", 2},
      {"nohup sleep 321 >/dev/null 2>&1 & sleep 321 & sleep 321 & echo started", true, false, "started\n", 3},
      {"ls /proc/$$/fd; sleep 321 &", true, false, "0\n1\n2\n", 1},
      {"echo started", true, false, "started\n", 0},
      {"(sleep 0; echo started) & wait", true, false, "started\n", 0},
      {"sleep 321 & echo started", false, false, "started\n", std::nullopt},
      {"sleep 321 & echo started; exec sleep 321", true, true, "started\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    proc::SpawnOptions options;
    options.count_strays = c.count;
    auto child = proc::spawn({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->strays_ended(), std::nullopt);  // not known while the command may still run
    if (c.kill_group) {
      EXPECT_EQ(process_first_line(*child) + "\n", c.out);
      child->kill();
      EXPECT_EQ(child->wait().value().signal, SIGKILL);
    } else {
      EXPECT_EQ(process_all_output(*child), c.out);
      EXPECT_EQ(child->wait().value().code, 0);
    }
    EXPECT_EQ(child->strays_ended(), c.strays);
    EXPECT_EQ(child->strays_ended(), c.strays);  // asked again, the same answer
  }
}

// A SIGKILL to the group takes the supervisor with it, and what had left the group and shrugs off
// SIGTERM comes to this process once it adopts orphans: releasing the child ends it. Another child of
// this process, still held, is left alone.
TEST(ProcessChild, WhatLeftTheGroupEndsWhenTheGroupIsKilled) {
  ASSERT_TRUE(proc::adopt_orphans());
  auto held = proc::spawn({"/bin/sh", "-c", "sleep 321"});
  ASSERT_TRUE(held) << held.error();
  struct Case {
    const char* name;
    bool term_first;  // SIGTERM to the group before the SIGKILL, as a stop does
  } cases[] = {{"stopped", true}, {"killed", false}};
  for (const auto& c : cases) {
    std::optional<proc::Child> child;
    auto spawned = proc::spawn({"/bin/sh", "-c", fmt::format(kStray, "trap \"\" TERM; ") + "trap '' TERM; sleep 321"});
    ASSERT_TRUE(spawned) << spawned.error();
    child.emplace(std::move(*spawned));
    const std::string line = process_first_line(*child);
    ASSERT_FALSE(line.empty()) << c.name;
    const pid_t stray = std::stoi(line);
    if (c.term_first) {
      ::kill(-child->pid(), SIGTERM);
      EXPECT_FALSE(child->wait_for(milliseconds(100)).value()) << c.name;  // the command ignores it
    }
    child->kill();
    EXPECT_EQ(child->wait().value().signal, SIGKILL) << c.name;
    child.reset();
    EXPECT_FALSE(process_is_running(stray)) << c.name;
    EXPECT_EQ(oxv::testing::process_children(::getpid()), std::vector<pid_t>{held->pid()}) << c.name;
    ::kill(stray, SIGKILL);
  }
  EXPECT_FALSE(held->try_wait().value());
}

// Ending the orphans takes every process this one adopted, whether it heeds SIGTERM or not, and
// leaves a child that is still held alone.
TEST(ProcessChild, EndingOrphansTakesWhatWasAdoptedAndLeavesHeldChildren) {
  ASSERT_TRUE(proc::adopt_orphans());
  auto held = proc::spawn({"/bin/sh", "-c", "sleep 321"});
  ASSERT_TRUE(held) << held.error();
  // A shell started directly (no supervisor of ours between) leaves its two sleepers to this process.
  oxv::testing::TempHome home;
  const std::string pids = (home.tmp_dir() / "pids").string();
  const std::string script = fmt::format(
      "setsid sh -c 'exec sleep 321' >/dev/null 2>&1 & echo $! >> {0}; "
      "setsid sh -c 'trap \"\" TERM; sleep 321; :' >/dev/null 2>&1 & echo $! >> {0}",
      pids);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  std::vector<pid_t> strays;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) strays.push_back(pid);
  ASSERT_EQ(strays.size(), 2u);
  for (pid_t stray : strays) EXPECT_TRUE(process_is_running(stray)) << stray;
  proc::end_orphans();
  for (pid_t stray : strays) {
    EXPECT_FALSE(process_is_running(stray)) << stray;
    ::kill(stray, SIGKILL);
  }
  EXPECT_FALSE(held->try_wait().value());
}

TEST(ProcessChild, NothingOutlivesAProgramKilledWhileItsChildRuns) {
  oxv::testing::TempHome home;
  const std::string pids = (home.tmp_dir() / "pids").string();
  // The command, a member of its group and one that left it, each writes its pid.
  const std::string script = fmt::format(
      "echo $$ >> {0}; sleep 321 & echo $! >> {0}; setsid sh -c 'echo $$ >> {0}; exec sleep 321' & wait", pids);
  const std::string holder = OXV_BINARY_DIR "/tests/spawn_holder";
  char* argv[] = {const_cast<char*>(holder.c_str()), const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t program = -1;
  ASSERT_EQ(::posix_spawn(&program, holder.c_str(), nullptr, nullptr, argv, environ), 0);
  std::vector<pid_t> started;
  for (int i = 0; i < 1000 && started.size() < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::ifstream in(pids);
    started.clear();
    for (pid_t pid; in >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 3u) << "the command did not start its processes";
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  for (pid_t pid : started) {
    EXPECT_TRUE(process_ends(pid)) << pid;
    ::kill(pid, SIGKILL);
  }
}

TEST(ProcessFindInPath, SearchesInOrderAndTakesOnlyExecutableFiles) {
  oxv::testing::TempHome home;
  auto a = home.tmp_dir() / "a", b = home.tmp_dir() / "b", c = home.tmp_dir() / "c";
  for (const auto& dir : {a, b, c}) std::filesystem::create_directories(dir);
  process_write_file(a / "tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  std::filesystem::create_directories(b / "tool");      // a folder: skipped
  ::chmod((b / "tool").c_str(), 0755);
  process_write_file(c / "tool", "#!/bin/sh\n", 0755);
  process_write_file(a / "first", "#!/bin/sh\n", 0700);
  process_write_file(c / "first", "#!/bin/sh\n", 0755);

  oxv::settings::ScopedOverrides overrides;
  overrides.set("PATH", fmt::format("::{}:{}:{}", a.string(), b.string(), c.string()));
  struct Case { std::string name; std::string want; } cases[] = {
      {"tool", c / "tool"},
      {"first", a / "first"},
      {"missing", ""},
      {"", ""},
      {(c / "tool").string(), c / "tool"},  // a name with "/" is taken as it is
      {(a / "tool").string(), ""},
      {(b / "tool").string(), ""},
      {"a/tool", ""},  // relative to the current folder, not to PATH
  };
  auto found = [](std::string_view name) { return proc::find_in_path(name).value_or("").string(); };
  for (const auto& c : cases) EXPECT_EQ(found(c.name), c.want) << c.name;

  overrides.set("PATH", std::nullopt);
  EXPECT_EQ(found("sh"), "");
}

}  // namespace

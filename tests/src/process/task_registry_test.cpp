// The process task registry with real children: output capture by cursor, exits, stops of the whole
// group, time-outs, limits, the environment, standard input, capacity, pruning, ownership, the bulk
// stops and shutdown, and that nothing (child, zombie, thread, descriptor) outlives the tasks.
#include "process/task_registry.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "common/process_orphans.h"
#include "common/record.h"
#include "common/settings.h"
#include "support/process_probe.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;
using process_task::ProcessStartRequest;
using process_task::ProcessTaskOwner;
using process_task::ProcessTaskResult;
using process_task::ProcessTaskStatus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts the entries whose names do not start with a dot, and gives 0 when the folder cannot be
// opened. On /proc/self/fd the descriptor that opendir holds is counted too, but it is there on
// every call, so two counts can still be compared.
std::size_t ptr_count(const std::string& folder) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

// Processes whose parent is this test process, zombies included.
std::size_t ptr_children() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      // Processes are the entries of /proc with numeric names; the rest, such as "self" or
      // "meminfo", are passed over.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      // A process may end between readdir and this read. Its stat file then yields no line, and it
      // is not counted.
      if (!std::getline(stat, line)) continue;
      // The command name stands in parentheses and may itself hold spaces or ')', so the last ')'
      // marks its end. For "42 (a) b) S 7 ..." the text after it is " S 7 ...", which gives state
      // "S" and parent "7".
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state, parent;
      rest >> state >> parent;
      if (parent == me) ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// Each test gets a fixture of its own, and so a new registry with no tasks. The member order
// matters: ws is computed from home, and registry, declared last, is destroyed first, while the
// temporary folder still exists.
class ProcessRegistryTest : public ::testing::Test {
 protected:
  oxv::testing::TempHome home;
  // The canonical form is kept because the tests compare it as text with the working directory
  // that a task reports.
  stdfs::path ws = oxv::fs::canonical(home.root()).value() / "ws";
  ProcessTaskOwner owner{"run_1", "ses_1", "prj_1"};
  process_task::ProcessTaskRegistry registry;

  // The folder has to exist before any start, since a missing workspace is refused with
  // process_workspace_invalid.
  ProcessRegistryTest() { stdfs::create_directories(ws); }

  // Sets only the program and its arguments. Everything else keeps the request's defaults, and
  // tests change single fields on the returned copy.
  static ProcessStartRequest sh(const std::string& script) {
    ProcessStartRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", script};
    return r;
  }

  // Starts in ws for the fixture's owner unless another is given. A refusal is recorded as a test
  // failure without ending the test, and the id then comes back empty.
  std::string start(const ProcessStartRequest& request, const ProcessTaskOwner* as = nullptr) {
    auto handle = registry.start(as ? *as : owner, ws, request);
    EXPECT_TRUE(handle) << handle.error().display();
    return handle ? handle->task_id : std::string();
  }

  // Polls every 5 ms until the task has a result. An error from the registry or a passed deadline
  // records a failure and returns a default result, so the test goes on and its later checks run
  // against empty values.
  ProcessTaskResult finish(const std::string& id, const ProcessTaskOwner* as = nullptr,
                           milliseconds timeout = milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto result = registry.process_result(id, as ? *as : owner);
      if (!result) {
        ADD_FAILURE() << result.error().display();
        return {};
      }
      // Two layers: the outer one says whether the lookup worked, the inner one is empty while the
      // task has not finished.
      if (*result) return **result;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "task " << id << " did not finish";
    return {};
  }

  // The whole standard output as polled from cursor 0 in chunks.
  std::string stdout_text(const std::string& id) {
    // There is no deadline here: the loop ends only at end of output or on an error, so it suits
    // tasks that have finished or surely will. An error is added in angle brackets, which makes
    // the caller's comparison fail with the reason visible.
    std::string out;
    uint64_t cursor = 0;
    for (;;) {
      // The three values are the standard output cursor, the standard error cursor and the most
      // bytes wanted per stream.
      auto poll = registry.poll(id, owner, {cursor, 0, 65536});
      if (!poll) return out + "<" + poll.error().display() + ">";
      out += poll->stdout_chunk.data;
      cursor = poll->stdout_chunk.next_cursor;
      if (poll->stdout_chunk.eof) return out;
      // The pause comes only after an empty chunk; while data is waiting, the next chunk is
      // fetched at once.
      if (poll->stdout_chunk.data.empty()) std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // Used to wait until a script has reached a certain point, such as having its traps set, before
  // the test signals or cancels it.
  void wait_output(const std::string& id, std::string_view text) {
    const auto deadline = Clock::now() + milliseconds(10000);
    while (Clock::now() < deadline) {
      // Reads from cursor 0 each time, so a text that arrives in pieces is still found whole. Only
      // the first 65536 bytes are searched.
      auto poll = registry.poll(id, owner, {0, 0, 65536});
      if (poll && poll->stdout_chunk.data.find(text) != std::string::npos) return;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "no output " << text;
  }
};

TEST_F(ProcessRegistryTest, RecordsOfARunningCancelledAndFinishedTask) {
  const std::string id = start(sh("sleep 30"));
  // The number at the end counts from 0 within a registry, and this is the first task of a new
  // one.
  EXPECT_TRUE(id.starts_with("process_") && id.ends_with("_0")) << id;
  auto view = registry.status(id, owner);
  ASSERT_TRUE(view);
  Json running = oxv::encode(*view);
  std::vector<std::string> keys;
  for (const auto& [key, value] : running.items()) keys.push_back(key);
  // The comparison is of a vector, so it fixes the order of the keys as well as their names.
  // Fields without a value yet, such as finished_at_ms and cancellation_reason, must be absent and
  // not null.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "owner", "status", "pid", "workspace_root", "workdir",
                                            "interactive", "detached", "timeout_ms", "started_at_ms",
                                            "cancel_requested", "stdout", "stderr"}));
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["owner"], (Json{{"run_id", "run_1"}, {"session_id", "ses_1"}, {"project_id", "prj_1"}}));
  // The request set no time-out, so this is the default.
  EXPECT_EQ(running["timeout_ms"], 120000);
  EXPECT_EQ(running["workdir"], ws.string());
  EXPECT_EQ(running["stdout"], (Json{{"start_cursor", 0}, {"end_cursor", 0}, {"retained_bytes", 0},
                                     {"truncated", false}, {"closed", false}}));
  // A task still running is not an error: the call succeeds with an empty optional, which is what
  // finish() relies on to keep waiting.
  EXPECT_EQ(registry.process_result(id, owner).value(), std::nullopt);

  // Taken before the cancel, and compared with a time taken after finish() has returned, so the
  // measured span is never shorter than the real one. A span under 200 ms therefore proves that
  // the grace period had not run out.
  const auto cancelled_at = Clock::now();
  EXPECT_EQ(registry.cancel(id, owner).value(), true);
  // Only the call that asks for the stop returns true; repeating it is harmless and returns false.
  EXPECT_EQ(registry.cancel(id, owner).value(), false);
  Json cancelling = oxv::encode(registry.status(id, owner).value());
  // The task may have ended between the cancel and this status call, so the flag is checked only
  // if it is still seen stopping. The reason stays in both states.
  if (cancelling["status"] == "cancelling") {
    EXPECT_EQ(cancelling["cancel_requested"], true);
  }
  EXPECT_EQ(cancelling["cancellation_reason"], "user_cancel");

  ProcessTaskResult result = finish(id);
  const auto stop_took = Clock::now() - cancelled_at;
  Json done = oxv::encode(result);
  keys.clear();
  for (const auto& [key, value] : done.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "owner", "status", "exit", "started_at_ms", "finished_at_ms",
                                            "duration_ms", "stdout", "stderr", "tree_terminated", "artifact_ids"}));
  EXPECT_EQ(done["status"], "cancelled");
  // SIGTERM ends it; only a machine too busy to let it end within the 200 ms grace sees the SIGKILL.
  if (stop_took < milliseconds(200)) {
    EXPECT_EQ(done["exit"], (Json{{"pid", view->pid}, {"success", false}, {"signal", 15}}));
  } else {
    EXPECT_EQ(done["exit"]["pid"], view->pid);
    EXPECT_TRUE(done["exit"]["signal"] == 15 || done["exit"]["signal"] == 9) << done["exit"].dump();
  }
  EXPECT_EQ(done["tree_terminated"], true);
  EXPECT_EQ(done["stdout"]["closed"], true);
  // Cancelling a finished task is answered with false too, not with an error.
  EXPECT_EQ(registry.cancel(id, owner).value(), false);
  EXPECT_TRUE(oxv::encode(registry.status(id, owner).value()).contains("finished_at_ms"));

  // Records without an exit: null in the result, absent in the view; an owner without session and project.
  ProcessTaskResult bare;
  bare.owner.run_id = "run_9";
  EXPECT_EQ(oxv::encode(bare)["exit"], nullptr);
  EXPECT_EQ(oxv::encode(bare)["owner"], (Json{{"run_id", "run_9"}}));
  // The values are the pid, success, the exit code and the signal. An exit has either a code or a
  // signal, and the one that is empty is left out of the record.
  EXPECT_EQ(oxv::encode(process_task::ProcessExitIdentity{7, true, 0, std::nullopt}),
            (Json{{"pid", 7}, {"success", true}, {"code", 0}}));
}

TEST_F(ProcessRegistryTest, TwoMebibytesOfOutputKeepTheNewestMebibyte) {
  const std::string id = start(sh("head -c 2097152 /dev/zero"));
  ProcessTaskResult result = finish(id);
  EXPECT_EQ(result.status, ProcessTaskStatus::succeeded);
  // Cursors count all bytes ever written, not those retained: 2097152 written less 1048576 kept
  // puts the oldest readable byte at 1048576.
  EXPECT_EQ(oxv::encode(result.stdout_view), (Json{{"start_cursor", 2097152 - 1048576}, {"end_cursor", 2097152},
                                                   {"retained_bytes", 1048576}, {"truncated", true}, {"closed", true}}));
  // Cursor 0 lies before the retained part, so the poll moves up to 1048576 and reports the
  // 1048576 bytes it skipped. The 1000000 bytes asked for are cut to the 65536 that one chunk may
  // hold.
  auto poll = registry.poll(id, owner, {0, 0, 1'000'000}).value();
  EXPECT_EQ(poll.stdout_chunk.cursor, 1048576u);
  EXPECT_EQ(poll.stdout_chunk.dropped_before_cursor, 1048576u);
  EXPECT_EQ(poll.stdout_chunk.next_cursor, 1048576u + 65536u);
  // The size of the text equals the number of bytes read only because zero bytes are valid UTF-8
  // and need no replacement.
  EXPECT_EQ(poll.stdout_chunk.data.size(), 65536u);
  EXPECT_FALSE(poll.stdout_chunk.eof);
  EXPECT_EQ(poll.task.status, ProcessTaskStatus::succeeded);
  // A limit of 0 is raised to one byte, so that a poll with data waiting always advances: 1048576
  // becomes 1048577.
  EXPECT_EQ(registry.poll(id, owner, {1048576, 0, 0}).value().stdout_chunk.next_cursor, 1048577u);
  // A cursor exactly at the end is valid and gives an empty chunk; eof is true because the stream
  // is closed as well. One byte further, as in the next check, is an error.
  auto at_end = registry.poll(id, owner, {2097152, 0, 10}).value().stdout_chunk;
  EXPECT_EQ(oxv::encode(at_end), (Json{{"cursor", 2097152}, {"next_cursor", 2097152}, {"end_cursor", 2097152},
                                       {"dropped_before_cursor", 0}, {"data", ""}, {"encoding", "utf8_lossy"},
                                       {"eof", true}}));
  EXPECT_EQ(registry.poll(id, owner, {2097153, 0, 10}).error().display(),
            "process_cursor_ahead: 输出游标 2097153 超过当前末尾游标 2097152");
  // The second cursor belongs to standard error. Nothing was written there, so its end is 0 and
  // even 1 is ahead of it.
  EXPECT_EQ(registry.poll(id, owner, {0, 1, 10}).error().display(), "process_cursor_ahead: 输出游标 1 超过当前末尾游标 0");
}

TEST_F(ProcessRegistryTest, ExitCodesSignalsAndLeftoverChildren) {
  ProcessTaskResult three = finish(start(sh("echo out; echo err >&2; exit 3")));
  EXPECT_EQ(three.status, ProcessTaskStatus::failed);
  EXPECT_EQ(three.error, "进程退出码为 3");
  EXPECT_EQ(three.exit->code, 3);
  EXPECT_FALSE(three.exit->signal);
  // "err" and its newline are four bytes.
  EXPECT_EQ(three.stderr_view.end_cursor, 4u);

  const std::string killed = start(sh("echo ready; sleep 30"));
  // The shell must be up and past its echo before it is killed, so that the signal hits a running
  // script.
  wait_output(killed, "ready");
  ::kill(static_cast<pid_t>(registry.status(killed, owner)->pid), SIGKILL);
  ProcessTaskResult by_signal = finish(killed);
  EXPECT_EQ(by_signal.status, ProcessTaskStatus::failed);
  EXPECT_EQ(by_signal.error, "进程被信号 9 终止");
  EXPECT_EQ(oxv::encode(*by_signal.exit)["signal"], 9);
  EXPECT_FALSE(oxv::encode(*by_signal.exit).contains("code"));
  EXPECT_TRUE(by_signal.tree_terminated);  // the orphaned sleep went with the group

  // A program that leaves a child behind and exits 0: the child goes with the group cleanup.
  const std::string leaves = start(sh("sleep 60 & echo $!; exit 0"));
  ProcessTaskResult left = finish(leaves);
  EXPECT_EQ(left.status, ProcessTaskStatus::succeeded);
  EXPECT_FALSE(left.error);
  EXPECT_TRUE(left.tree_terminated);
  // The script printed the pid of its background child with $!. The number is readable after the
  // end because a finished task's output stays available.
  const pid_t sleeper = std::stoi(stdout_text(leaves));
  EXPECT_FALSE(oxv::testing::process_is_running(sleeper));
}

TEST_F(ProcessRegistryTest, StopsAndTimeOutsEndTheWholeGroup) {
  // SIGTERM is ignored by the script and its children: SIGKILL follows about 200 ms after the cancel.
  const std::string stubborn = start(sh("trap '' TERM; sleep 30 & echo $!; echo ready; wait"));
  // "ready" is printed after the trap is set. A cancel sent earlier could end the shell with
  // SIGTERM, and the test would not reach the SIGKILL. The sleep inherits the ignored signal from
  // the shell.
  wait_output(stubborn, "ready");
  // The output is the pid, a newline and "ready"; stoi stops at the newline.
  const pid_t child = std::stoi(registry.poll(stubborn, owner, {0, 0, 100}).value().stdout_chunk.data);
  const auto asked = Clock::now();
  ASSERT_TRUE(registry.cancel(stubborn, owner).value());
  ProcessTaskResult result = finish(stubborn);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count();
  // The bound sits a little below the 200 ms grace. An end sooner than this would mean that the
  // SIGKILL did not wait for it.
  EXPECT_GE(took, 180);
  EXPECT_EQ(result.status, ProcessTaskStatus::cancelled);
  EXPECT_EQ(result.exit->signal, 9);
  EXPECT_TRUE(result.tree_terminated);
  EXPECT_FALSE(oxv::testing::process_is_running(child));

  ProcessStartRequest slow = sh("sleep 30");
  slow.timeout_ms = 1000;
  const std::string timed = start(slow);
  result = finish(timed);
  EXPECT_EQ(result.status, ProcessTaskStatus::timed_out);
  EXPECT_GE(result.duration_ms, 1000u);
  // The upper bound shows that the time-out ended the task, not the 30 second sleep running out.
  EXPECT_LT(result.duration_ms, 5000u);
  EXPECT_EQ(oxv::encode(registry.status(timed, owner).value())["cancellation_reason"], "timeout");
  // A task ended by its time-out counts as finished, so a cancel finds nothing to do and leaves
  // the reason as it is.
  EXPECT_EQ(registry.cancel(timed, owner).value(), false);
}

TEST_F(ProcessRegistryTest, LimitsAndTheEnvironmentReachTheChild) {
  ProcessStartRequest limits = sh("ulimit -t; ulimit -v");
  limits.cpu_time_limit_ms = 1500;
  limits.memory_limit_bytes = uint64_t{1} << 30;
  const std::string limited = start(limits);
  EXPECT_EQ(finish(limited).status, ProcessTaskStatus::succeeded);
  // The CPU limit is set in whole seconds and rounded up, so 1500 ms becomes 2. "ulimit -v" prints
  // units of 1024 bytes: 1073741824 / 1024 = 1048576.
  EXPECT_EQ(stdout_text(limited), "2\n1048576\n");
  const std::string free_run = start(sh("ulimit -t"));
  finish(free_run);
  // Limits are inherited, so this also needs the test process itself to run without a CPU limit.
  EXPECT_EQ(stdout_text(free_run), "unlimited\n");

  // The overrides last until the end of the test. LANG is expected to reach the child and
  // OXV_TOKEN is not.
  oxv::settings::ScopedOverrides env;
  env.set("OXV_TOKEN", "secret");
  env.set("LANG", "C.UTF-8");
  ProcessStartRequest show;
  // A bare name, so this start also goes through the lookup of a program by name. The program
  // prints the environment it was given, one NAME=value per line.
  show.program = "env";
  show.environment = {{"MY_VAR", "1"}};
  const std::string shown = start(show);
  finish(shown);
  const std::string text = stdout_text(shown);
  std::istringstream lines(text);
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
  // Checked against a list of permitted names, so any further variable that reaches the child
  // fails the test, whatever the test process has in its own environment.
  for (const auto& name : names) {
    EXPECT_TRUE(name == "PATH" || name == "TMPDIR" || name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE" ||
                name == "TZ" || name == "MY_VAR")
        << name;
  }
  EXPECT_TRUE(names.contains("MY_VAR") && names.contains("LANG") && names.contains("PATH")) << text;
  // Looks for the value itself, which would also show up if it were passed on under another name.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(ProcessRegistryTest, StandardInputChecksAndBackpressure) {
  ProcessStartRequest cat;
  cat.program = "cat";
  cat.interactive = true;
  const std::string id = start(cat);
  // An empty message is accepted and changes nothing; the second field asks for standard input to
  // be closed after the data.
  EXPECT_EQ(oxv::encode(registry.input(id, owner, {"", false}).value()),
            (Json{{"accepted_bytes", 0}, {"stdin_closed", false}}));
  EXPECT_EQ(registry.input(id, owner, {std::string(65537, 'x'), false}).error().display(),
            "process_input_too_large: 单次输入最多允许 65536 字节");
  EXPECT_EQ(registry.input(id, owner, {"hello\n", false}).value().accepted_bytes, 6u);
  // Data and close can travel together: "bye" is still delivered before cat sees the end of its
  // input and exits, as the full output below shows.
  EXPECT_TRUE(registry.input(id, owner, {"bye\n", true}).value().stdin_closed);
  EXPECT_EQ(registry.input(id, owner, {"late", false}).error().display(), "process_stdin_closed: 任务 stdin 已关闭");
  EXPECT_EQ(finish(id).status, ProcessTaskStatus::succeeded);
  EXPECT_EQ(stdout_text(id), "hello\nbye\n");
  // The input was closed before, yet the answer is now that the task is not running: the state of
  // the task is checked ahead of the state of its input.
  EXPECT_EQ(registry.input(id, owner, {"x", false}).error().display(),
            "process_not_running: 任务已停止或正在停止，不能再写入 stdin");

  const std::string plain = start(sh("sleep 30"));
  EXPECT_EQ(registry.input(plain, owner, {"x", false}).error().display(),
            "process_not_interactive: 该任务未显式启用 interactive，stdin 已关闭");

  // A child that closed its standard input: the write fails, the task goes on and shows why.
  ProcessStartRequest closing = sh("exec <&-; echo closed; sleep 30");
  closing.interactive = true;
  const std::string closed_in = start(closing);
  wait_output(closed_in, "closed");
  // Input is only queued here, so the call succeeds although nobody can read it. The failed write
  // happens later and shows up in the task's status, which the loop polls for up to 500 times 10
  // ms.
  EXPECT_TRUE(registry.input(closed_in, owner, {"x\n", false}));
  std::optional<std::string> input_error;
  for (int i = 0; i < 500 && !input_error; ++i) {
    input_error = registry.status(closed_in, owner)->input_error;
    if (!input_error) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(input_error, "stdin write failed: Broken pipe");
  EXPECT_EQ(registry.status(closed_in, owner)->status, ProcessTaskStatus::running);
  registry.cancel(closed_in, owner);

  // A child that never reads: the writer blocks on the full pipe, then 16 messages fill the queue.
  ProcessStartRequest deaf = sh("sleep 30");
  deaf.interactive = true;
  const std::string blocked = start(deaf);
  const std::string block(65536, 'x');
  // Between 16 and 18 messages fit. The queue holds 16; one more can sit in the pipe, whose usual
  // capacity of 65536 bytes is just one block, and one in the hands of the blocked writer. The
  // limit of 40 ends the loop if no refusal ever comes, and the assertion then fails.
  int queued = 0;
  process_task::Expected<process_task::ProcessInputReceipt> sent;
  while ((sent = registry.input(blocked, owner, {block, false})) && queued < 40) ++queued;
  ASSERT_FALSE(sent) << "no backpressure after " << queued << " messages";
  EXPECT_EQ(sent.error().display(), "process_input_backpressure: stdin 队列已满，请等待任务消费后重试");
  EXPECT_GE(queued, 16);
  EXPECT_LE(queued, 18);
  ASSERT_TRUE(registry.cancel(blocked, owner).value());
  // Input is refused from the moment a stop is asked for, not only once the process has ended. The
  // cancel also has to get past a writer that is blocked on the full pipe.
  EXPECT_EQ(registry.input(blocked, owner, {"x", false}).error().code, "process_not_running");
  EXPECT_EQ(finish(blocked).status, ProcessTaskStatus::cancelled);
  registry.cancel(plain, owner);
}

TEST_F(ProcessRegistryTest, ChunkCutInsideACharacterShowsReplacements) {
  const std::string id = start(sh("printf '\\344\\275\\240\\345\\245\\275'"));  // 你好
  finish(id);
  // Four bytes hold the three of the first character and one of the second, which is shown as
  // U+FFFD. The cursor counts raw bytes, so it is 4 although the text returned is six bytes long.
  auto first = registry.poll(id, owner, {0, 0, 4}).value().stdout_chunk;
  EXPECT_EQ(first.data, "你\xEF\xBF\xBD");
  EXPECT_EQ(first.next_cursor, 4u);
  // The two bytes left are the tail of a character whose first byte went out with the previous
  // chunk. They are not joined up again, so the character appears in neither chunk.
  auto rest = registry.poll(id, owner, {first.next_cursor, 0, 4}).value().stdout_chunk;
  EXPECT_EQ(rest.next_cursor, 6u);
  EXPECT_TRUE(rest.eof);
  EXPECT_EQ(rest.data.find("好"), std::string::npos);
  EXPECT_TRUE(rest.data.starts_with("\xEF\xBF\xBD")) << rest.data;
}

TEST_F(ProcessRegistryTest, CapacityOwnershipBulkStopsAndShutdown) {
  // Eight of one owner fill its share; other owners fill the registry to 32.
  std::vector<ProcessTaskOwner> owners;
  for (int i = 0; i < 4; ++i) owners.push_back({"run_" + std::to_string(i), "ses_" + std::to_string(i), std::nullopt});
  // Filled in owner order, eight each, so ids[i] belongs to owners[i / 8]. The index arithmetic
  // further down depends on this.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(start(sh("sleep 30"), &owners[0]));
  // Only 8 of 32 places are taken at this point, so it is the owner's own limit that refuses the
  // ninth task.
  EXPECT_EQ(registry.start(owners[0], ws, sh("true")).error().display(),
            "process_owner_capacity: 同一 run/session/project 同时最多运行 8 个进程任务");
  for (int o = 1; o < 4; ++o)
    for (int i = 0; i < 8; ++i) ids.push_back(start(sh("sleep 30"), &owners[o]));
  // This owner has no tasks at all, so only the limit for the whole registry can refuse it.
  ProcessTaskOwner fifth{"run_x", std::nullopt, std::nullopt};
  EXPECT_EQ(registry.start(fifth, ws, sh("true")).error().display(), "process_task_capacity: 同时最多运行 32 个进程任务");

  // Only the exact owner reaches a task; owner_of does not check.
  ProcessTaskOwner other_session = owners[0];
  // The run is the same and just the session differs, which is enough to be kept out. The answer
  // is the same as for an id that does not exist, so a caller cannot tell the two cases apart.
  other_session.session_id = "ses_other";
  const std::string not_found = "process_task_not_found: 任务不存在、已过期或不属于当前 run/session/project";
  EXPECT_EQ(registry.status(ids[0], other_session).error().display(), not_found);
  EXPECT_EQ(registry.cancel(ids[0], other_session).error().display(), not_found);
  EXPECT_EQ(registry.status("process_1_999", owners[0]).error().display(), not_found);
  EXPECT_EQ(registry.owner_of(ids[0]).value(), owners[0]);
  EXPECT_EQ(registry.owner_of("process_1_999").error().display(), "process_task_not_found: 任务不存在或已过期");

  // The session id is trimmed before the comparison, and one that is blank after trimming matches
  // nothing.
  EXPECT_TRUE(registry.has_active_for_session("  ses_1 "));
  EXPECT_FALSE(registry.has_active_for_session("   "));
  EXPECT_FALSE(registry.has_active_for_session("ses_9"));
  auto listed = registry.tasks_for_run("run_1");
  // The tasks come in the order they were started: run_1 has ids[8] to ids[15].
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed.front().task_id, ids[8]);
  EXPECT_EQ(listed.back().task_id, ids[15]);
  EXPECT_TRUE(registry.tasks_for_run("run_9").empty());

  // Artifact ids: one entry per id, at most 64, none blank or longer than 256 bytes.
  EXPECT_TRUE(registry.attach_artifact(ids[0], owners[0], "art_1"));
  // Attaching the same id again succeeds without using up a place. That is why art_2 to art_64
  // still fit and art_65 is the first to be refused.
  EXPECT_TRUE(registry.attach_artifact(ids[0], owners[0], "art_1"));
  for (int i = 2; i <= 64; ++i) EXPECT_TRUE(registry.attach_artifact(ids[0], owners[0], "art_" + std::to_string(i)));
  EXPECT_EQ(registry.attach_artifact(ids[0], owners[0], "art_65").error().display(),
            "process_artifact_limit: 单个任务最多关联 64 个 artifact");
  for (const std::string& bad : {std::string(257, 'a'), std::string("   ")})
    EXPECT_EQ(registry.attach_artifact(ids[0], owners[0], bad).error().display(),
              "process_artifact_id_invalid: artifact_id 不能为空且不能超过 256 字节");

  // Bulk stops skip detached tasks; shutdown stops them too and counts its own stop requests.
  EXPECT_TRUE(registry.mark_detached(ids[8], owners[1]));
  // Stops the seven tasks ids[9] to ids[15]; ids[8] has just been detached.
  registry.cancel_for_run("run_1");
  EXPECT_EQ(registry.cancel_owner(owners[2]), 8u);
  // All eight have been asked to stop already, and a stop is counted once, whether or not the task
  // has ended by now.
  EXPECT_EQ(registry.cancel_owner(owners[2]), 0u);
  for (int i = 9; i < 24; ++i) {
    // Dividing by 8 gives the owner: 9 to 15 belong to owner 1, 16 to 23 to owner 2.
    const auto& o = owners[static_cast<std::size_t>(i / 8)];
    EXPECT_EQ(finish(ids[static_cast<std::size_t>(i)], &o).status, ProcessTaskStatus::cancelled);
  }
  EXPECT_EQ(registry.status(ids[8], owners[1])->status, ProcessTaskStatus::running);
  const uint64_t stopped = registry.shutdown();
  // Of 32 tasks, 7 were stopped with the run and 8 with their owner, which leaves 17.
  EXPECT_EQ(stopped, 17u);  // owner 0's eight, owner 3's eight, the detached one
  // Results and status can still be read after the shutdown.
  auto detached = finish(ids[8], &owners[1]);
  EXPECT_EQ(detached.status, ProcessTaskStatus::cancelled);
  EXPECT_EQ(oxv::encode(registry.status(ids[8], owners[1]).value())["cancellation_reason"], "registry_drop");
  EXPECT_EQ(finish(ids[0], &owners[0]).artifact_ids.size(), 64u);
}

TEST_F(ProcessRegistryTest, OnlyThe32LatestFinishedTasksAreKept) {
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    ids.push_back(start(sh("true")));
    // Each task finishes before the next starts, so the order of finishing is the order in ids and
    // the first one is surely the oldest.
    finish(ids.back());
  }
  // Pruning runs when a supervisor finishes; the 33rd may still be finishing its prune.
  const auto deadline = Clock::now() + milliseconds(5000);
  while (registry.status(ids[0], owner) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(registry.status(ids[0], owner).error().code, "process_task_not_found");
  EXPECT_EQ(registry.process_result(ids[0], owner).error().code, "process_task_not_found");
  // The other 32 are exactly the number kept, so none of them may be missing.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(registry.process_result(ids[i], owner)) << i;
}

TEST_F(ProcessRegistryTest, ADescendantOutsideTheGroupCannotHoldTheTask) {
  // setsid takes the sleeper out of the group while it keeps both output pipes open; the leader exits
  // once it has left.
  ProcessStartRequest escape =
      sh("setsid sh -c 'echo $$ > escaped.pid; exec sleep 30' & while [ ! -s escaped.pid ]; do sleep 0.01; done; exit 0");
  // With an input pipe as well, all three standard streams are pipes when the leader exits.
  escape.interactive = true;
  const std::string id = start(escape);
  const auto began = Clock::now();
  ProcessTaskResult result = finish(id, nullptr, milliseconds(5000));
  // Far below the 30 seconds of the sleeper, which holds the output pipes: the task must not wait
  // for them to reach their end.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - began).count(), 3000);
  EXPECT_EQ(result.status, ProcessTaskStatus::succeeded);
  EXPECT_TRUE(result.stdout_view.closed);
  int escaped = 0;
  // The shell wrote its own pid and then replaced itself with sleep by exec, which keeps the pid,
  // so the number names the sleeper.
  std::ifstream(ws / "escaped.pid") >> escaped;
  // If the file could not be read the value is 0, and kill() with pid 0 signals the caller's whole
  // process group, this test included. The assertion ends the test before that.
  ASSERT_GT(escaped, 0);
  // What left the group is stopped once the leader's command has ended.
  EXPECT_FALSE(oxv::testing::process_is_running(escaped));
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(registry.start(owner, ws, sh("true")).has_value(), true);  // its capacity is free again
}

// A process that leaves the group just as the command ends (the shell is gone before setsid runs) is
// stopped with the task all the same, and a flood it writes into the task's output ends with it.
TEST_F(ProcessRegistryTest, WhatEscapesAsTheCommandEndsIsStoppedWithIt) {
  // The pid of the test process makes both markers unique, so that runs side by side do not find
  // each other's processes.
  const std::string tag = std::to_string(::getpid());
  // With pid 4321 this is "600.4321", a duration that sleep accepts and a text that can be
  // searched for among command lines.
  const std::string sleeper = "600." + tag;
  // Passed after the script of "sh -c", where it becomes $0: it has no effect on the loop but is
  // visible among the arguments.
  const std::string flooder = "flooder-" + tag;
  const std::string scripts[] = {
      "setsid sleep " + sleeper + " & echo started",
      "setsid sh -c 'while :; do echo x; done' " + flooder + " & echo started",
  };
  for (const auto& script : scripts) {
    ProcessTaskResult result = finish(start(sh(script)), nullptr, milliseconds(5000));
    EXPECT_EQ(result.status, ProcessTaskStatus::succeeded) << script;
    EXPECT_TRUE(result.tree_terminated) << script;
    EXPECT_TRUE(result.stdout_view.closed) << script;
    for (const auto& marker : {sleeper, flooder})
      EXPECT_EQ(oxv::testing::processes_with_argument(marker), std::vector<pid_t>()) << script;
  }
  // Clean-up for a failed run, so that no endless writer is left on the machine. After a pass
  // there is nothing to find.
  for (const auto& marker : {sleeper, flooder})
    for (pid_t pid : oxv::testing::processes_with_argument(marker)) ::kill(pid, SIGKILL);
}

TEST_F(ProcessRegistryTest, ManyTasksLeaveNothingBehind) {
  finish(start(sh("true")));  // the runtime's own threads exist from here on
  // Lets the threads of this first task end, since a baseline taken too early would be too high
  // and could hide a leak.
  std::this_thread::sleep_for(milliseconds(100));
  const std::size_t fds = ptr_count("/proc/self/fd");
  const std::size_t threads = ptr_count("/proc/self/task");
  // 512 tasks, 32 at a time (eight for each of four owners), half of them interactive.
  std::vector<ProcessTaskOwner> owners;
  // Filled completely before any pointer is taken; growing the vector later would leave the
  // pointers in ids dangling.
  for (int o = 0; o < 4; ++o) owners.push_back({"run_" + std::to_string(o), std::nullopt, std::nullopt});
  for (int batch = 0; batch < 16; ++batch) {
    std::vector<std::pair<std::string, const ProcessTaskOwner*>> ids;
    for (int i = 0; i < 32; ++i) {
      ProcessStartRequest r;
      r.program = "/bin/true";
      // As the owner is i % 4, the interactive tasks all fall to owners 0 and 2, and the others to
      // owners 1 and 3.
      r.interactive = i % 2 == 0;
      const ProcessTaskOwner* as = &owners[static_cast<std::size_t>(i % 4)];
      ids.emplace_back(start(r, as), as);
    }
    // The whole batch must be finished before the next one starts, because 32 tasks fill both the
    // owners' shares and the registry.
    for (const auto& [id, as] : ids) EXPECT_EQ(finish(id, as).status, ProcessTaskStatus::succeeded);
  }
  // Pipe threads are detached: give the last ones a moment to end after they reported.
  const auto deadline = Clock::now() + milliseconds(5000);
  while (Clock::now() < deadline &&
         (ptr_count("/proc/self/task") > threads || ptr_count("/proc/self/fd") > fds || ptr_children() > 0))
    std::this_thread::sleep_for(milliseconds(10));
  // At most, and not equal: something counted in the baseline may have ended since.
  EXPECT_LE(ptr_count("/proc/self/task"), threads);
  EXPECT_LE(ptr_count("/proc/self/fd"), fds);
  EXPECT_EQ(ptr_children(), 0u);
}

TEST_F(ProcessRegistryTest, RefusedStartsLeaveNothingBehind) {
  const std::size_t fds = ptr_count("/proc/self/fd");
  const std::size_t threads = ptr_count("/proc/self/task");
  ProcessStartRequest r = sh("true");
  // Each case spoils one field of a request that is otherwise valid and names the error code
  // expected for it.
  struct Case {
    std::function<void(ProcessStartRequest&)> change;
    std::string code;
  } cases[] = {
      {[](ProcessStartRequest& q) { q.program = "   "; }, "process_program_invalid"},
      {[](ProcessStartRequest& q) { q.timeout_ms = 0; }, "process_timeout_invalid"},
      {[](ProcessStartRequest& q) { q.workdir = "../.."; }, "process_workdir_outside_workspace"},
      {[](ProcessStartRequest& q) { q.environment = {{"LD_PRELOAD", "x"}}; }, "process_environment_denied"},
      {[](ProcessStartRequest& q) { q.program = "no-such-program-here"; }, "process_program_unresolvable"},
      {[](ProcessStartRequest& q) { q.program = "/"; }, "process_program_not_file"},
  };
  for (const auto& c : cases) {
    // A new copy each time, so that the change of one case does not carry over into the next.
    ProcessStartRequest q = r;
    c.change(q);
    EXPECT_EQ(registry.start(owner, ws, q).error().code, c.code);
  }
  // Here the request is valid and the other two arguments are at fault: an owner without a run id,
  // then a workspace that does not exist.
  EXPECT_EQ(registry.start({"", std::nullopt, std::nullopt}, ws, r).error().code, "process_owner_invalid");
  EXPECT_EQ(registry.start(owner, ws / "missing", r).error().code, "process_workspace_invalid");
  // Compared at once and for equality, without the waiting that finished tasks need: a refused
  // start must not have left anything that still has to wind down.
  EXPECT_EQ(ptr_count("/proc/self/fd"), fds);
  EXPECT_EQ(ptr_count("/proc/self/task"), threads);
  EXPECT_EQ(ptr_children(), 0u);
  EXPECT_TRUE(registry.tasks_for_run("run_1").empty());
}

}  // namespace

namespace {

// The children of this test process that have ended and wait to be reaped.
std::vector<std::string> ptr_zombie_children() {
  std::vector<std::string> found;
  // A zombie still has a stat line but no longer counts as running; a child already reaped has no
  // stat line and is left out. The lines themselves are returned so that a failure shows which
  // process it was.
  for (pid_t pid : oxv::testing::process_children(::getpid()))
    if (!oxv::testing::process_is_running(pid) && !oxv::testing::process_stat_line(std::to_string(pid)).empty())
      found.push_back(oxv::testing::process_stat_line(std::to_string(pid)));
  return found;
}

// A process that left the task's group is stopped with it on cancel, and whatever ended below the task
// is reaped there: nothing comes to this process, which adopts orphans as the program does, as a zombie.
// Half the tasks shrug off SIGTERM, so their cancel ends with the SIGKILL to the group.
TEST_F(ProcessRegistryTest, CancelledTasksWithASetsidChildLeaveNoZombie) {
  // From here on, orphaned descendants are handed to this process, so one that the task failed to
  // reap would appear among its children.
  ASSERT_TRUE(oxv::process::adopt_orphans());
  // Given to the inner shell as $0, so the processes that left the group can be found by their
  // arguments.
  const std::string marker = "ptr-setsid-" + std::to_string(::getpid());
  for (int i = 0; i < 10; ++i) {
    // The ":" after the sleep keeps the inner shell from replacing itself with sleep, so the
    // marker stays in its command line. Even rounds end on SIGTERM; in odd rounds both the outer
    // and the inner shell ignore it.
    const std::string script = i % 2 == 0 ? "setsid sh -c 'sleep 300; :' " + marker + " & echo ready; wait"
                                          : "setsid sh -c \"trap '' TERM; sleep 300; :\" " + marker +
                                                " & trap '' TERM; echo ready; wait";
    const std::string id = start(sh(script));
    wait_output(id, "ready");
    ASSERT_TRUE(registry.cancel(id, owner).value());
    ProcessTaskResult result = finish(id);
    EXPECT_EQ(result.status, ProcessTaskStatus::cancelled) << script;
    EXPECT_TRUE(result.tree_terminated) << script;
  }
  // Comes before the zombie check, so that the processes with the marker have ended by the time
  // the children are listed.
  EXPECT_TRUE(oxv::testing::processes_with_argument_gone(marker, milliseconds(5000)));
  EXPECT_EQ(ptr_zombie_children(), std::vector<std::string>());
}

// An end the task's limits caused says which limit; other ends keep their texts, with the memory limit
// named where one was set.
TEST_F(ProcessRegistryTest, EndsAtTheirLimitsNameTheLimit) {
  // An error that begins with the full-width bracket is only the expected ending of the text; any
  // other must match as a whole.
  struct Case {
    std::string script;
    std::optional<uint64_t> cpu_ms;
    std::optional<uint64_t> memory;
    bool kill_from_outside;
    std::string error;
  } cases[] = {
      {"while :; do :; done", 500, std::nullopt, false, "CPU 时间超过限制（500 ms）"},
      {"while :; do :; done", 1000, 268435456, false, "CPU 时间超过限制（1000 ms）"},
      // Killed by someone else long before its CPU time came near the limit.
      {"echo ready; sleep 30", 60000, std::nullopt, true, "进程被信号 9 终止"},
      {"echo ready; sleep 30", std::nullopt, 268435456, true, "进程被信号 9 终止（内存上限为 268435456 字节）"},
      // The shell cannot hold what it is asked to: it fails in a way of its own.
      {"x=$(head -c 300000000 /dev/zero | tr '\\0' a); echo ${#x}", std::nullopt, 134217728, false,
       "（内存上限为 134217728 字节）"},
      {"exit 3", std::nullopt, 268435456, false, "进程退出码为 3（内存上限为 268435456 字节）"},
      {"exit 3", 60000, std::nullopt, false, "进程退出码为 3"},
  };
  for (const auto& c : cases) {
    ProcessStartRequest request = sh(c.script);
    request.cpu_time_limit_ms = c.cpu_ms;
    request.memory_limit_bytes = c.memory;
    const std::string id = start(request);
    if (c.kill_from_outside) {
      wait_output(id, "ready");
      ::kill(static_cast<pid_t>(registry.status(id, owner)->pid), SIGKILL);
    }
    // Longer than the default, because a limit on CPU time can take much more real time to reach
    // on a busy machine.
    ProcessTaskResult result = finish(id, nullptr, milliseconds(60000));
    EXPECT_EQ(result.status, ProcessTaskStatus::failed) << c.script;
    ASSERT_TRUE(result.error) << c.script;
    // With too little memory the shell may exit with a code or be ended by a signal, so only the
    // start of the text and the note on the limit are fixed.
    if (c.error.starts_with("（")) {
      EXPECT_TRUE(result.error->starts_with("进程")) << *result.error;
      EXPECT_TRUE(result.error->ends_with(c.error)) << *result.error;
    } else {
      EXPECT_EQ(*result.error, c.error) << c.script;
    }
  }
}

}  // namespace

namespace {

// A script whose "#!" interpreter is missing or cannot be run fails to start naming the interpreter,
// not the script, which is there; a usable interpreter runs it.
TEST_F(ProcessRegistryTest, AScriptsUnusableInterpreterIsNamed) {
  // The file exists and is a proper script, but mode 0644 lets nobody execute it, so this case
  // differs from the missing interpreter.
  const stdfs::path not_executable = ws / "not-executable-interpreter";
  oxv::testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string interpreter;
    bool starts;
  } cases[] = {
      {(ws / "no-such-interpreter").string(), false},
      {not_executable.string(), false},
      {ws.string(), false},  // a folder
      {"/bin/sh", true},
  };
  for (const auto& c : cases) {
    const stdfs::path script = ws / "script.sh";
    // The "-e" is an argument to the interpreter. The message expected below has a colon right
    // after the path, so the argument must not be part of the name shown.
    oxv::testing::write_file(script, "#!" + c.interpreter + " -e\necho ran\n");
    ::chmod(script.c_str(), 0755);
    ProcessStartRequest request;
    request.program = script.string();
    auto handle = registry.start(owner, ws, request);
    if (c.starts) {
      ASSERT_TRUE(handle) << handle.error().display();
      EXPECT_EQ(finish(handle->task_id).status, ProcessTaskStatus::succeeded);
      continue;
    }
    ASSERT_FALSE(handle) << c.interpreter;
    // The script exists and is executable, so it passes the checks made on a program, and the
    // failure comes only from running it.
    EXPECT_EQ(handle.error().code, "process_spawn_failed");
    const std::string shown = handle.error().display();
    EXPECT_NE(shown.find("启动进程 \"" + script.string() + "\" 失败"), std::string::npos) << shown;
    EXPECT_NE(shown.find("解释器不存在或不可执行：" + c.interpreter + ": "), std::string::npos) << shown;
  }
  // Checked without waiting: the children of the failed starts must have been reaped along with
  // that of the one that ran.
  EXPECT_EQ(ptr_children(), 0u);
}

}  // namespace

#include "agent/tools/bash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/command_policy.h"
#include "agent/tools/tool_args.h"
#include "common/clock.h"
#include "common/command_scope.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "process/launch.h"
#include "process/local_exec.h"
#include "process/supervision.h"

namespace agent::tools::bash {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using agent_records::tool::tool_error;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;

constexpr milliseconds kPollInterval{50};
constexpr int kTermChecks = 4;
// Per stream: as much as the result can show, and one byte more so that it knows to say it cut.
constexpr std::size_t kKeptBytes = kOutputCapBytes + 1;
constexpr std::size_t kReadBlockBytes = 65'536;
constexpr std::size_t kPipeBytes = 1'048'576;
constexpr int kNameAttempts = 16;

std::string bash_os_error(int err) { return std::system_category().message(err); }

// One output stream of the command as the tool keeps it: the first kKeptBytes, and a count of the rest.
// The command's end of the stream is a named pipe, so what the command writes never lands on disk.
struct StreamSink {
  process_task::OwnedFd fd;  // our reading end, non-blocking; empty once the stream has ended
  std::string kept;
  uint64_t dropped = 0;

  void take(const char* bytes, std::size_t size) {
    const std::size_t room = kKeptBytes - std::min(kKeptBytes, kept.size());
    const std::size_t keep = std::min(room, size);
    kept.append(bytes, keep);
    dropped += size - keep;
  }

  // Reads what the pipe holds now, at most `limit` bytes; the stream ends at end of file.
  ToolResult<void> drain(std::size_t limit = SIZE_MAX) {
    char block[kReadBlockBytes];
    while (fd.get() >= 0 && limit > 0) {
      const ssize_t n = ::read(fd.get(), block, std::min(sizeof block, limit));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return tool_error("读取命令输出失败：" + bash_os_error(errno));
      if (n == 0) {
        fd.reset();
        break;
      }
      take(block, static_cast<std::size_t>(n));
      limit -= static_cast<std::size_t>(n);
    }
    return {};
  }
};

// Keeps reading and dropping what a writer still holding the pipe writes (a command stopped early may
// not be gone yet), until the last writer is gone, so that it never gets a broken pipe from us. Once
// the command has ended nothing it started is left (its supervisor ends all of it first), so a pipe
// whose writers are all gone is simply closed, unread bytes and all.
void discard_in_background(std::vector<process_task::OwnedFd> fds) {
  std::erase_if(fds, [](const process_task::OwnedFd& fd) {
    pollfd probe{fd.get(), POLLIN, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;  // the writers are all gone
  });
  if (fds.empty()) return;
  // Without a thread to spare the pipes close here, and a writer still there gets a broken pipe.
  (void)oxv::runtime::spawn_named("bash-output-drain", [fds = std::move(fds)]() mutable {
    char block[kReadBlockBytes];
    while (!fds.empty()) {
      std::vector<pollfd> watched;
      for (const auto& fd : fds) watched.push_back(pollfd{fd.get(), POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      for (std::size_t i = watched.size(); i-- > 0;) {
        if (watched[i].revents == 0) continue;
        const ssize_t n = ::read(watched[i].fd, block, sizeof block);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  });
}

// The output pipe pair: two named pipes created here, exclusively and without following links,
// readable only by us; the names go when the pair goes, the pipes once the command's writers are gone.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles() { remove(); }

  // The error is the text the tool reports.
  ToolResult<void> create() {
    // In the instance's private area, which no command sees: a writer of its own on a running
    // command's pipe could put words in that command's mouth, or read what it says.
    auto dir = oxv::fs::instance_private_dir();
    if (!dir) return tool_error("创建命令输出文件失败：" + dir.error());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string stem = fmt::format("oxvantis-agent-bash-{}-{}", ::getpid(), next_nanos());
      out_path_ = *dir / (stem + ".stdout");
      if (open_pipe(out_path_, out, out_write_) != 0) {
        const int cause = errno;
        out_path_.clear();
        remove();
        if (cause == EEXIST) continue;
        return tool_error("创建命令输出文件失败：" + bash_os_error(cause));
      }
      err_path_ = *dir / (stem + ".stderr");
      if (open_pipe(err_path_, err, err_write_) != 0) {
        const int cause = errno;
        err_path_.clear();
        remove();
        if (cause == EEXIST) continue;
        return tool_error("创建命令错误文件失败：" + bash_os_error(cause));
      }
      return {};
    }
    return tool_error("创建命令输出文件失败：" + bash_os_error(EEXIST));
  }

  // The command's ends; closed here once it has them.
  int out_write_fd() const { return out_write_.get(); }
  int err_write_fd() const { return err_write_.get(); }
  void close_write_ends() {
    out_write_.reset();
    err_write_.reset();
  }

  void remove() {
    close_write_ends();
    std::vector<process_task::OwnedFd> open;
    if (out.fd.get() >= 0) open.push_back(std::move(out.fd));
    if (err.fd.get() >= 0) open.push_back(std::move(err.fd));
    out.fd.reset();
    err.fd.reset();
    discard_in_background(std::move(open));
    if (!out_path_.empty()) ::unlink(out_path_.c_str());
    if (!err_path_.empty()) ::unlink(err_path_.c_str());
    out_path_.clear();
    err_path_.clear();
  }

  StreamSink out;
  StreamSink err;

 private:
  // 0, or -1 with errno set.
  static int open_pipe(const stdfs::path& path, StreamSink& sink, process_task::OwnedFd& write_end) {
    if (::mkfifo(path.c_str(), 0600) != 0) return -1;
    int read_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (read_fd < 0) return -1;
    sink.fd = process_task::OwnedFd(read_fd);
    int write_fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (write_fd < 0) return -1;
    write_end = process_task::OwnedFd(write_fd);
    // A larger pipe lets a chatty command run with fewer wake-ups; the default size works too.
    (void)::fcntl(read_fd, F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
    return 0;
  }
  // Two calls in the same nanosecond still get two names.
  static uint64_t next_nanos() {
    static std::atomic<uint64_t> last{0};
    uint64_t now = oxv::clock::now_ns();
    uint64_t seen = last.load();
    uint64_t pick;
    do {
      pick = std::max(now, seen + 1);
    } while (!last.compare_exchange_weak(seen, pick));
    return pick;
  }

  stdfs::path out_path_;
  stdfs::path err_path_;
  process_task::OwnedFd out_write_;
  process_task::OwnedFd err_write_;
};

// Waits up to `timeout` for output on the streams still open and takes it in; with none open, for the
// command's end.
ToolResult<void> pump_output(OutputFiles& files, oxv::process::Child& child, milliseconds timeout) {
  std::vector<pollfd> watched;
  std::vector<StreamSink*> sinks;
  for (StreamSink* sink : {&files.out, &files.err}) {
    if (sink->fd.get() < 0) continue;
    watched.push_back(pollfd{sink->fd.get(), POLLIN, 0});
    sinks.push_back(sink);
  }
  if (watched.empty()) {
    (void)child.wait_for(timeout);
    return {};
  }
  if (::poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR)
    return tool_error("读取命令输出失败：" + bash_os_error(errno));
  for (std::size_t i = 0; i < watched.size(); ++i)
    if (watched[i].revents != 0) OXV_TRY_VOID(sinks[i]->drain());
  return {};
}

// What the pipe held when the command ended; a process it left running may go on writing, and that is
// not waited for.
ToolResult<void> take_rest(StreamSink& sink) {
  if (sink.fd.get() < 0) return {};
  int pending = 0;
  if (::ioctl(sink.fd.get(), FIONREAD, &pending) != 0) pending = 0;
  return sink.drain(static_cast<std::size_t>(std::max(pending, 0)));
}

// SIGTERM to the group, up to four checks 50 ms apart, then SIGKILL to the group and to the leader.
// The leader stays unreaped (the Child reaps it when it goes) until the rest of its group is gone.
void kill_process_group(oxv::process::Child& child) {
  const pid_t pid = child.pid();
  (void)process_task::signal_process_group(pid, SIGTERM);
  for (int check = 0; check < kTermChecks; ++check) {
    auto ended = child.wait_for(kPollInterval);
    if (!ended || *ended) break;
  }
  (void)process_task::signal_process_group(pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  (void)child.wait();
  (void)process_task::wait_process_group_gone(pid);
}

// The user's environment without the credential variables: a model that runs `env` must not see the
// gateway's or the account's secrets.
std::vector<std::string> bash_environment() {
  std::vector<std::string> environment = oxv::settings::user_environment();
  std::erase_if(environment, [](const std::string& entry) {
    return process_task::is_credential_environment_name(std::string_view(entry).substr(0, entry.find('=')));
  });
  return environment;
}

// What the confinement did to the call, each on a line of its own: a write it refused (where the command
// may write, and how to add a folder), what the call left in the run's scratch, and a path below the
// machine's /tmp it could not see.
std::string confinement_notes(const oxv::process::CommandScope& scope, const oxv::process::ScratchMark& started,
                              int exit_code, const std::string& command, const OutputFiles& files) {
  std::string notes;
  const auto add = [&notes](std::string note) {
    if (!note.empty()) notes += "\n" + note;
  };
  if (files.err.kept.find(oxv::process::kReadOnlyFileSystem) != std::string::npos ||
      files.out.kept.find(oxv::process::kReadOnlyFileSystem) != std::string::npos)
    add(oxv::process::command_write_refusal_note(scope));
  add(oxv::process::scratch_left_note(scope, started));
  if (exit_code != 0)
    add(oxv::process::machine_tmp_note(scope, true, command, files.err.kept + "\n" + files.out.kept));
  return notes;
}

// What the model must know when the command left processes running: they are gone with it, so a server
// it put in the background no longer answers, and how to start one that stays. Empty when none were left.
std::string bash_strays_note(std::optional<int> strays) {
  if (!strays || *strays <= 0) return {};
  return fmt::format(
      "\n[后台] 命令结束时仍在运行的 {} 个后台进程（nohup、setsid、& 等启动的）已随命令一起结束，现在没有在运行。"
      "要让服务器等程序持续运行，请用 process_start 把它作为进程任务的前台程序启动（不要放到后台，需要时把 "
      "timeout_ms 设长些），再用 process_poll 查看它的输出。",
      *strays);
}

}  // namespace

const oxv::Record<BashParams>& record_fields(oxv::Of<BashParams>) {
  using P = BashParams;
  static const oxv::Record<P> record("BashParams", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("command", &P::command), oxv::optional("workdir", &P::workdir),
                                     oxv::optional("timeout_ms", &P::timeout_ms));
  return record;
}

std::string command_result_text(int exit_code, std::string_view out, std::string_view err, uint64_t out_dropped,
                                uint64_t err_dropped) {
  std::string text = oxv::text::to_valid_utf8(out);
  if (!err.empty()) {
    if (!text.empty()) text.push_back('\n');
    text += "[stderr] ";
    text += oxv::text::to_valid_utf8(err);
  }
  if (text.size() > kOutputCapBytes) {
    text.resize(oxv::text::cut_to_bytes(text, kOutputCapBytes).size());
    text += "\n…（输出已截断到 1MB）";
  }
  if (out_dropped > 0 || err_dropped > 0)
    text += fmt::format("\n…（未保留的输出：stdout {} 字节，stderr {} 字节）", out_dropped, err_dropped);
  return fmt::format("exit={}\n{}", exit_code, text);
}

std::string BashTool::description() const {
  return "执行一条 shell 命令（高危，默认关闭）。params: {command, workdir?, timeout_ms?} "
         "命令启动的后台进程（nohup、setsid、& 等）在命令结束时随之结束；需要持续运行的服务器请用 process_start "
         "作为进程任务启动。";
}

oxv::Json BashTool::params_schema() const {
  oxv::Json properties = oxv::Json::object();
  properties["command"] = oxv::Json{{"type", "string"}};
  properties["workdir"] = oxv::Json{{"type", "string"}, {"description", "工作目录，默认工作区根"}};
  properties["timeout_ms"] = oxv::Json{{"type", "integer"}, {"default", kDefaultTimeoutMs}};
  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = oxv::Json::array({"command"});
  return schema;
}

ToolResult<ToolOutput> BashTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  OXV_TRY(BashParams params, decode_tool_args<BashParams>(args));
  const std::string trimmed(oxv::text::trim(params.command));
  if (trimmed.empty()) return tool_error("command 不能为空");
  if (context.cancel.is_cancelled()) return tool_error("命令已取消");

  stdfs::path workdir = context.workspace;
  std::string detail = trimmed;
  if (params.workdir) {
    OXV_TRY(workdir, path_guard::resolve_in_workspace(context.workspace, *params.workdir));
    detail += "\n\n工作目录：" + oxv::text::to_valid_utf8(workdir.native());
  }

  bool ask = true;
  if (command_policy::enabled()) {
    const auto verdict = command_policy::classify(params.command);
    if (verdict == command_policy::CommandVerdict::Refused) return tool_error("命令被策略拒绝（refused），未执行");
    ask = verdict != command_policy::CommandVerdict::ReadOnly;
  }
  if (ask) {
    const auto outcome = context.confirm("bash", "执行命令", detail);
    if (!approval::is_consent(outcome)) return tool_error(std::string(approval::refusal_text(outcome)));
  }
  if (context.cancel.is_cancelled()) return tool_error("命令已取消");

  const uint64_t timeout_ms = std::min(params.timeout_ms.value_or(kDefaultTimeoutMs), kMaxTimeoutMs);
  OutputFiles files;
  OXV_TRY_VOID(files.create());

  oxv::process::SpawnOptions options;
  options.working_dir = workdir;
  options.environment = bash_environment();
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_fd = files.out_write_fd();
  options.stderr_fd = files.err_write_fd();
  options.confined = true;
  options.count_strays = true;
  auto scope = oxv::process::command_scope(context.identity.run_id, context.workspace);
  if (!scope) return tool_error("命令执行失败：" + scope.error());
  options.scope = *scope;
  if (*scope) oxv::process::scope_environment(**scope, *options.environment);
  if (context.cancel.is_cancelled()) return tool_error("命令已取消");
  // The stop shortcut (and every other emergency stop of local execution) ends the command too.
  const uint64_t stops = local_exec::stop_count();
  const oxv::process::ScratchMark started = oxv::process::scratch_mark();
  auto spawned = oxv::process::spawn_checked({"/bin/sh", "-c", params.command}, options);
  files.close_write_ends();
  if (!spawned) return tool_error("命令执行失败：" + spawned.error().cause);
  oxv::process::Child child = std::move(*spawned);

  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  std::optional<oxv::process::ExitStatus> status;
  for (;;) {
    if (context.cancel.is_cancelled() || local_exec::stop_count() != stops) {
      kill_process_group(child);
      return tool_error("命令已取消");
    }
    auto ended = child.try_wait();
    if (!ended) {
      kill_process_group(child);
      return tool_error("命令状态查询失败：" + ended.error());
    }
    if (*ended) {
      status = *ended;
      break;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_process_group(child);
      return tool_error("命令超时，已终止进程");
    }
    // Output is taken in as it comes, so the command never waits on a full pipe; the loop wakes when the
    // command closes its output, and looks at the cancel flag and the command again at least every 50 ms.
    if (auto pumped = pump_output(files, child, std::min(left, kPollInterval)); !pumped) {
      kill_process_group(child);
      return tool_error(pumped.error().message);
    }
  }

  OXV_TRY_VOID(take_rest(files.out));
  OXV_TRY_VOID(take_rest(files.err));
  const int exit_code = status->code ? *status->code : -1;
  std::string text = command_result_text(exit_code, files.out.kept, files.err.kept, files.out.dropped, files.err.dropped);
  text += bash_strays_note(child.strays_ended());
  if (*scope) text += confinement_notes(**scope, started, exit_code, params.command, files);
  return ToolOutput::text(std::move(text));
}

}  // namespace agent::tools::bash

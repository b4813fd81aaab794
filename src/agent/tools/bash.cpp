#include "agent/tools/bash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/command_policy.h"
#include "agent/tools/tool_args.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "process/launch.h"
#include "process/supervision.h"

namespace agent::tools::bash {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using tool::tool_error;
using tool::ToolOutput;
using tool::ToolResult;

constexpr milliseconds kPollInterval{50};
constexpr int kTermChecks = 4;
constexpr std::size_t kFileReadBytes = kOutputCapBytes + 1;
constexpr int kNameAttempts = 16;

std::string bash_os_error(int err) { return std::system_category().message(err); }

// The output file pair: created here, exclusively and without following links, readable only by us;
// the files go when the pair goes.
class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles() { remove(); }

  // The error is the text the tool reports.
  ToolResult<void> create() {
    auto dir = oxv::fs::private_temp_dir();
    if (!dir) return tool_error("创建命令输出文件失败：" + dir.error());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string stem = fmt::format("oxvantis-agent-bash-{}-{}", ::getpid(), next_nanos());
      out_path_ = *dir / (stem + ".stdout");
      int out = open_exclusive(out_path_);
      if (out < 0 && errno == EEXIST) continue;
      if (out < 0) return tool_error("创建命令输出文件失败：" + bash_os_error(errno));
      out_ = process_task::OwnedFd(out);
      err_path_ = *dir / (stem + ".stderr");
      int err = open_exclusive(err_path_);
      if (err < 0) {
        const int cause = errno;
        err_path_.clear();
        remove();
        if (cause == EEXIST) continue;
        return tool_error("创建命令错误文件失败：" + bash_os_error(cause));
      }
      err_ = process_task::OwnedFd(err);
      return {};
    }
    return tool_error("创建命令输出文件失败：" + bash_os_error(EEXIST));
  }

  int out_fd() const { return out_.get(); }
  int err_fd() const { return err_.get(); }

  void remove() {
    out_.reset();
    err_.reset();
    if (!out_path_.empty()) ::unlink(out_path_.c_str());
    if (!err_path_.empty()) ::unlink(err_path_.c_str());
    out_path_.clear();
    err_path_.clear();
  }

 private:
  static int open_exclusive(const stdfs::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  process_task::OwnedFd out_;
  process_task::OwnedFd err_;
};

// Up to kFileReadBytes from the start of a file the command wrote.
ToolResult<std::string> read_command_output(int fd) {
  std::string bytes(kFileReadBytes, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tool_error("读取命令输出失败：" + bash_os_error(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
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

// The application's environment without the credential variables: a model that runs `env` must not
// see the gateway's or the account's secrets.
std::vector<std::string> bash_environment() {
  std::vector<std::string> environment = oxv::settings::child_environment();
  std::erase_if(environment, [](const std::string& entry) {
    return process_task::is_credential_environment_name(std::string_view(entry).substr(0, entry.find('=')));
  });
  return environment;
}

std::string bash_spawn_reason(const std::string& error) {
  constexpr std::string_view kPrefix = "failed to start /bin/sh: ";
  return error.starts_with(kPrefix) ? error.substr(kPrefix.size()) : error;
}

}  // namespace

const oxv::Record<BashParams>& record_fields(oxv::Of<BashParams>) {
  using P = BashParams;
  static const oxv::Record<P> record("BashParams", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("command", &P::command), oxv::optional("workdir", &P::workdir),
                                     oxv::optional("timeout_ms", &P::timeout_ms));
  return record;
}

std::string command_result_text(int exit_code, std::string_view out, std::string_view err) {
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
  return fmt::format("exit={}\n{}", exit_code, text);
}

std::string BashTool::description() const {
  return "执行一条 shell 命令（高危，默认关闭）。params: {command, workdir?, timeout_ms?}";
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
    OXV_TRY(workdir, tool::resolve_in_workspace(context.workspace, *params.workdir));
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
  options.stdout_fd = files.out_fd();
  options.stderr_fd = files.err_fd();
  if (context.cancel.is_cancelled()) return tool_error("命令已取消");
  auto spawned = oxv::process::spawn({"/bin/sh", "-c", params.command}, options);
  if (!spawned) return tool_error("命令执行失败：" + bash_spawn_reason(spawned.error()));
  oxv::process::Child child = std::move(*spawned);

  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  std::optional<oxv::process::ExitStatus> status;
  for (;;) {
    if (context.cancel.is_cancelled()) {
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
    // Wakes as soon as the command ends; the cancel flag is looked at again at least every 50 ms.
    (void)child.wait_for(std::min(left, kPollInterval));
  }

  OXV_TRY(const std::string out, read_command_output(files.out_fd()));
  OXV_TRY(const std::string err, read_command_output(files.err_fd()));
  const int exit_code = status->code ? *status->code : -1;
  return ToolOutput::text(command_result_text(exit_code, out, err));
}

}  // namespace agent::tools::bash

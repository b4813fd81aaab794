#include "common/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/command_scope.h"
#include "common/forked_command.h"
#include "common/forked_steps.h"
#include "common/private_tmp.h"
#include "common/process_orphans.h"
#include "common/process_supervisor.h"
#include "common/served_files.h"
#include "common/settings.h"

namespace oxv::process {
namespace {

std::string process_os_error(int err) { return std::system_category().message(err); }

std::unexpected<SpawnError> process_start_error(std::string_view program, std::string_view reason) {
  return std::unexpected(SpawnError{fmt::format("failed to start {}: {}", program, reason), std::string(reason)});
}


// A write into a pipe whose reader is gone raises SIGPIPE in the writing thread, which would end the
// whole process. The signal is blocked for the thread while it writes and a SIGPIPE that the write
// caused is taken off the pending set before the old mask returns.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    was_pending_ = pipe_pending();
  }
  ~SigpipeBlock() {
    if (!was_pending_ && pipe_pending()) {
      timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool pipe_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

std::optional<ExitStatus> process_decode(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  else status.signal = info.si_status;
  return status;
}

// Reads the exit status without reaping, so the pid and its process group number stay ours.
Result<std::optional<ExitStatus>> process_peek(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return process_decode(info);
    if (errno == EINTR) continue;
    return oxv::fail(fmt::format("failed to wait for process {}: {}", pid, process_os_error(errno)));
  }
}

Result<std::size_t> process_read(int fd, std::span<char> buffer, std::string_view stream) {
  if (fd < 0) return oxv::fail(fmt::format("{} is not piped", stream));
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return oxv::fail(fmt::format("failed to read {}: {}", stream, process_os_error(errno)));
  }
}

bool process_is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool process_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct PipeEnds {
  int parent = -1;
  int child = -1;
  ~PipeEnds() {
    process_close_fd(parent);
    process_close_fd(child);
  }
};

// Prepares one standard stream of the child; `child_reads` is true for standard input.
int process_prepare_stream(Stdio mode, int given_fd, bool child_reads, PipeEnds& ends, StreamSource& source) {
  if (given_fd >= 0) {
    source.fd = given_fd;
    return 0;
  }
  switch (mode) {
    case Stdio::inherit:
      return 0;
    case Stdio::null:
      source.null = true;
      return 0;
    case Stdio::piped: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      ends.child = child_reads ? fds[0] : fds[1];
      ends.parent = child_reads ? fds[1] : fds[0];
      source.fd = ends.child;
      return 0;
    }
  }
  return EINVAL;
}

// Every child is forked: first the supervisor, which forks the command. The report pipe tells the
// parent whether the exec happened: it closes on exec, or carries the errno of the step that failed.
// With files to serve, the command's listener comes first: until it is served, the command's first open
// (already in a failed exec's look at the program) would wait for an answer no one gives.
// Returns 0, the errno of the failed step, or -1 when the command's files could not be served (the
// command is then ended; `serve_error` says why).
int process_fork_exec(ForkPlan plan, pid_t& pid, std::string& interpreter, int notice_parent,
                      const std::vector<served_files::File>& served, std::string& serve_error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int saved = errno;
    if (plan.notice_fd >= 0) ::close(plan.notice_fd);
    return saved;
  }
  // The report end must not sit on a standard stream the child is about to replace.
  if (report[1] < 3) {
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      if (plan.notice_fd >= 0) ::close(plan.notice_fd);
      return saved;
    }
    report[1] = moved;
  }
  plan.error_fd = report[1];
  int fork_error = 0;
  pid = owned_fork([&plan] { process_supervise(plan); }, fork_error);
  ::close(report[1]);
  if (plan.notice_fd >= 0) ::close(plan.notice_fd);
  if (pid < 0) {
    ::close(report[0]);
    return fork_error;
  }
  // A command that never sent its listener ended before its exec (the report says why); one that did
  // but cannot be served is ended, before its first open.
  bool serving = true;
  if (notice_parent >= 0) {
    serving = served_files::serve(notice_parent, served, serve_error);
    if (!serving) ::kill(-pid, SIGKILL);
  }
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof(child_error))) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof(child_error))) {
    // A script's unusable interpreter follows the errno; the pipe ends with the command's end.
    char path[kInterpreterRoom];
    std::size_t length = 0;
    for (ssize_t got; length < sizeof(path); length += static_cast<std::size_t>(got)) {
      got = ::read(report[0], path + length, sizeof(path) - length);
      if (got < 0 && errno == EINTR) got = 0;
      else if (got <= 0) break;
    }
    interpreter.assign(path, length);
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(child_error))) {
    owned_reap(pid);
    pid = -1;
    if ((child_error & kServeFailed) == 0) return child_error;
    serve_error = process_os_error(child_error & ~kServeFailed);
    return -1;
  }
  if (!serving) {
    owned_reap(pid);
    pid = -1;
    return -1;
  }
  return 0;
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    strays_fd_ = std::exchange(other.strays_fd_, -1);
    strays_ = std::exchange(other.strays_, std::nullopt);
    status_mutex_ = std::move(other.status_mutex_);
    status_ = std::exchange(other.status_, std::nullopt);
    confined_ = std::exchange(other.confined_, false);
    files_served_ = std::exchange(other.files_served_, false);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  process_close_fd(stdin_fd_);
  process_close_fd(stdout_fd_);
  process_close_fd(stderr_fd_);
  process_close_fd(strays_fd_);
  process_close_fd(pidfd_);
  if (pid_ > 0) {
    // Whatever the child left running in its group goes with it; then the zombie is reaped.
    ::kill(-pid_, SIGKILL);
    owned_reap(pid_);
    // A supervisor that did not end on its own (killed with its group, or still running here) may have
    // left what was outside the group to this process.
    bool ended_on_its_own = false;
    if (status_mutex_) {
      std::lock_guard lock(*status_mutex_);
      ended_on_its_own = status_ && status_->signal != SIGKILL;
    }
    if (!ended_on_its_own) {
      // A confined command's strays went to the namespace's holder, not here.
      if (confined_) command_sandbox_end_orphans();
      end_orphans();
    }
  }
  pid_ = -1;
}

Status Child::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return oxv::fail("stdin is not piped");
  SigpipeBlock block;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(fmt::format("failed to write stdin: {}", process_os_error(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { process_close_fd(stdin_fd_); }

Result<std::size_t> Child::read_stdout(std::span<char> buffer) { return process_read(stdout_fd_, buffer, "stdout"); }

Result<std::size_t> Child::read_stderr(std::span<char> buffer) { return process_read(stderr_fd_, buffer, "stderr"); }

int Child::exit_watch_fd() const { return pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1; }

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return oxv::fail("no child process");
  {
    std::lock_guard lock(*status_mutex_);
    if (status_) return status_;
  }
  OXV_TRY(auto status, process_peek(pid_, false));
  std::lock_guard lock(*status_mutex_);
  if (status) status_ = status;
  return status;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return oxv::fail("no child process");
  {
    std::lock_guard lock(*status_mutex_);
    if (status_) return *status_;
  }
  OXV_TRY(auto status, process_peek(pid_, true));
  if (!status) return oxv::fail(fmt::format("failed to wait for process {}", pid_));
  std::lock_guard lock(*status_mutex_);
  status_ = status;
  return *status;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OXV_TRY(auto status, try_wait());
    if (status) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int slice = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
      ::poll(&p, 1, slice);
    } else {
      // Without a pidfd there is nothing to wait on: look again at growing intervals.
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

std::optional<int> Child::strays_ended() {
  if (!status_mutex_) return std::nullopt;
  std::lock_guard lock(*status_mutex_);
  // Only the ended supervisor's word is final: it writes the count just before it ends.
  if (!status_ || strays_fd_ < 0) return strays_;
  int count = 0;
  ssize_t n;
  while ((n = ::read(strays_fd_, &count, sizeof(count))) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof(count)) && count >= 0) strays_ = count;
  process_close_fd(strays_fd_);
  return strays_;
}

HeldProgram HeldProgram::adopt(int fd) {
  HeldProgram held;
  if (fd >= 0) {
    held.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* owned) {
      ::close(*owned);
      delete owned;
    });
  }
  return held;
}

void Child::kill() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool namespaces_need_user_namespace() {
  if (::geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return true;
  const __u32 bit = 1u << (CAP_SYS_ADMIN % 32);
  return (sets[CAP_SYS_ADMIN / 32].effective & bit) == 0;
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto child = spawn_checked(argv, options);
  if (!child) return oxv::fail(std::move(child.error().text));
  return std::move(*child);
}

std::expected<Child, SpawnError> spawn_checked(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    constexpr std::string_view kEmpty = "failed to start a program: the command is empty";
    return std::unexpected(SpawnError{std::string(kEmpty), std::string(kEmpty)});
  }
  const std::string& program = argv[0];
  for (const auto& arg : argv)
    if (process_has_nul(arg)) return process_start_error(program, "an argument contains a NUL byte");

  std::string path = program;
  if (options.program_fd < 0 && program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return process_start_error(program, process_os_error(ENOENT));
    path = found->string();
  }

  // A command run for the user keeps the user's environment; a program the program starts for itself
  // gets the program's own list (common/child_environment.h).
  std::vector<std::string> environment = options.environment ? *options.environment
                                         : options.confined  ? oxv::settings::user_environment()
                                                             : own_child_environment();
  // The private area its own list names is hidden from a child with a /tmp of its own: its folders are in
  // that /tmp.
  if (!options.environment && options.private_tmp) shield_child_environment(environment, *options.private_tmp);
  for (const auto& entry : environment)
    if (process_has_nul(entry)) return process_start_error(program, "an environment entry contains a NUL byte");

  // Nor does such a program start in whatever folder this process happens to be in (a workspace, a
  // folder a command can write, where a loader or an interpreter would look for what to load): without a
  // folder of its caller's it starts in this instance's private area, or, with a /tmp of its own that
  // hides that area, at the root.
  std::optional<std::filesystem::path> chosen_dir = options.working_dir;
  if (!chosen_dir && !options.confined)
    chosen_dir = options.private_tmp ? std::filesystem::path("/") : own_child_working_folder();
  std::string working_dir;
  if (chosen_dir) {
    working_dir = chosen_dir->string();
    struct stat st {};
    if (::stat(working_dir.c_str(), &st) != 0)
      return process_start_error(program, fmt::format("working folder {}: {}", working_dir, process_os_error(errno)));
    if (!S_ISDIR(st.st_mode))
      return process_start_error(program, fmt::format("working folder {}: {}", working_dir, process_os_error(ENOTDIR)));
  }

  PipeEnds in, out, err;
  StreamSource sources[3];
  if (int rc = process_prepare_stream(options.stdin_mode, -1, true, in, sources[0]))
    return process_start_error(program, process_os_error(rc));
  if (int rc = process_prepare_stream(options.stdout_mode, options.stdout_fd, false, out, sources[1]))
    return process_start_error(program, process_os_error(rc));
  if (int rc = process_prepare_stream(options.stderr_mode, options.stderr_fd, false, err, sources[2]))
    return process_start_error(program, process_os_error(rc));
  // The supervisor's count of the strays it ended: a pipe whose write end must not sit on a standard
  // stream, which the command's copy replaces before it closes the rest.
  PipeEnds strays;
  if (options.count_strays) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return process_start_error(program, process_os_error(errno));
    strays.parent = fds[0];
    strays.child = fds[1];
    if (strays.child < 3) {
      const int moved = ::fcntl(strays.child, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return process_start_error(program, process_os_error(errno));
      ::close(std::exchange(strays.child, moved));
    }
  }

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  c_env.reserve(environment.size() + 1);
  for (const auto& entry : environment) c_env.push_back(const_cast<char*>(entry.c_str()));
  c_env.push_back(nullptr);

  // Own process group (the supervisor's), so a time-out can end the child's children too.
  pid_t pid = -1;
  ForkPlan fork_plan{path.c_str(),
                     c_argv.data(),
                     c_env.data(),
                     chosen_dir ? working_dir.c_str() : nullptr,
                     {sources[0], sources[1], sources[2]},
                     options.cpu_limit_seconds,
                     options.address_space_limit,
                     options.open_files_limit,
                     options.strict_limits,
                     options.parent_death_signal,
                     SIGRTMAX,
                     ::getpid(),
                     -1,
                     options.program_fd};
  fork_plan.strays_fd = strays.child;
  const std::string network_uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string network_gid_map = fmt::format("{0} {0} 1", ::getegid());
  if (options.private_network) {
    if (options.confined) return process_start_error(program, "a confined command has no network of its own");
    fork_plan.private_network = true;
    fork_plan.network_user_namespace = namespaces_need_user_namespace();
    fork_plan.network_uid_map = network_uid_map.c_str();
    fork_plan.network_gid_map = network_gid_map.c_str();
  }
  PreparedPrivateTmp private_tmp;
  if (options.private_tmp) {
    if (options.confined) return process_start_error(program, "a confined command has no private temporary folder");
    if (auto prepared = process_prepare_private_tmp(options, path, private_tmp); !prepared)
      return process_start_error(program, prepared.error());
    fork_plan.private_tmp = &private_tmp.plan;
  }
  // Held until the fork is done: the namespaces' descriptors stay open that long, whatever the plan does.
  std::shared_ptr<const SandboxJoin> sandbox;
  std::shared_ptr<const CommandScope> scope = options.confined ? options.scope : nullptr;
  const auto join = [&] {
    fork_plan.confined = true;
    fork_plan.sandbox_user_ns = sandbox->user_ns;
    fork_plan.sandbox_mount_ns = scope ? scope->mount_ns() : sandbox->mount_ns;
    fork_plan.sandbox_ipc_ns = scope ? scope->ipc_ns() : -1;
    fork_plan.sandbox_pid_ns = sandbox->pid_ns;
  };
  if (scope) {
    sandbox = scope->instance();
    join();
  } else if (options.confined && (sandbox = command_sandbox_join())) {
    join();
  }
  // Served files travel as their listener over a socket pair, the command's end closed here once it forked.
  std::vector<served_files::File> served;
  int notice[2] = {-1, -1};
  for (const auto& file : options.served_files) {
    if (file.fd < 0 || !file.path.is_absolute() || process_has_nul(file.path.native()))
      return process_start_error(program, "a file to serve is not an open file with an absolute path");
    served.push_back({file.path.string(), file.fd});
  }
  std::string interpreter, serve_error;
  const auto fork_exec = [&]() -> int {
    if (!served.empty()) {
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, notice) != 0) return errno;
      fork_plan.notice_fd = notice[1];
    }
    const int result = process_fork_exec(fork_plan, pid, interpreter, notice[0], served, serve_error);
    if (notice[0] >= 0) ::close(notice[0]);
    notice[0] = notice[1] = -1;
    fork_plan.notice_fd = -1;
    return result;
  };
  int rc = fork_exec();
  // A namespace whose holder ended takes no process any more (the kernel says ENOMEM): its holder is made
  // again and the start tried once more there. The kernel closes the namespace to new processes before
  // the holder's own end is visible, so the holder's end is awaited a little while (a real shortage of
  // memory keeps the same namespace and fails as before).
  if (rc == ENOMEM && fork_plan.confined) {
    auto renewed = command_sandbox_join();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         renewed && renewed == sandbox && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      renewed = command_sandbox_join();
    }
    if (!renewed) return process_start_error(program, command_sandbox_state().reason);
    if (renewed != sandbox) {
      if (scope) {
        // The run's namespaces belong to the holder that ended: they are made again in the new one.
        auto remade = renew_command_scope(*scope);
        if (!remade) return process_start_error(program, remade.error());
        if (!*remade) return process_start_error(program, command_sandbox_state().reason);
        scope = std::move(*remade);
        renewed = scope->instance();
      }
      sandbox = std::move(renewed);
      join();
      interpreter.clear();
      rc = fork_exec();
    }
  }
  if (rc < 0) return process_start_error(program, "its checked files cannot be served: " + serve_error);
  if (rc > 0 && (rc & kPrivateTmpFailed) != 0) {
    const int step = (rc & ~kPrivateTmpFailed) >> kPrivateTmpStepShift;
    const int err = rc & ((1 << kPrivateTmpStepShift) - 1);
    const char* what = step == kTmpStepNetwork || step == kTmpStepLoopback || !options.private_tmp ? "its own network namespace"
                                                                        : "its private temporary folder";
    return process_start_error(program, fmt::format("{} cannot be set up: {}: {}", what, private_tmp_step_text(step),
                                                    process_os_error(err)));
  }
  if (rc != 0) {
    // The kernel's word for a script whose interpreter is missing names no file; the interpreter is named.
    if (!interpreter.empty())
      return process_start_error(program, fmt::format("解释器不存在或不可执行：{}: {}", interpreter, process_os_error(rc)));
    return process_start_error(program, process_os_error(rc));
  }

  Child child;
  child.pid_ = pid;
  child.confined_ = fork_plan.confined;
  child.files_served_ = !served.empty();
  child.pidfd_ = process_pidfd_open(pid);
  child.stdin_fd_ = std::exchange(in.parent, -1);
  child.stdout_fd_ = std::exchange(out.parent, -1);
  child.stderr_fd_ = std::exchange(err.parent, -1);
  child.strays_fd_ = std::exchange(strays.parent, -1);
  return child;
}

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.working_dir = options.working_dir;
  spawn_options.environment = options.environment;
  spawn_options.stdin_mode = options.stdin_data ? Stdio::piped : Stdio::null;
  spawn_options.private_tmp = options.private_tmp;
  spawn_options.private_tmp_keep = options.private_tmp_keep;
  spawn_options.private_network = options.private_network;
  spawn_options.private_tmp_read = options.private_tmp_read;
  OXV_TRY(Child child, spawn(argv, spawn_options));

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  RunOutput output;
  std::string_view pending_input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  int in_fd = std::exchange(child.stdin_fd_, -1);
  int out_fd = std::exchange(child.stdout_fd_, -1);
  int err_fd = std::exchange(child.stderr_fd_, -1);
  struct FdCloser {
    int* fds[3];
    ~FdCloser() {
      for (int* fd : fds) process_close_fd(*fd);
    }
  } closer{{&in_fd, &out_fd, &err_fd}};
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (pending_input.empty()) process_close_fd(in_fd);

  SigpipeBlock block;
  std::vector<char> buffer(64 * 1024);
  // One read per wake-up: a child that writes without pause must not keep the loop from its deadline.
  auto drain = [&](int& fd, std::string& sink, std::size_t limit, bool& truncated) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      process_close_fd(fd);
      return;
    }
    std::size_t room = limit - std::min(limit, sink.size());
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    sink.append(buffer.data(), take);
    if (take < static_cast<std::size_t>(n)) truncated = true;
  };

  std::optional<ExitStatus> exited;
  bool timed_out = false;
  bool cancelled = false;
  constexpr std::int64_t kCancelPollMs = 50;
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0 || !exited) {
    if (options.cancelled && options.cancelled()) {
      cancelled = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (in_fd < 0 && out_fd < 0 && err_fd < 0) {
      // Both streams are closed; only the child's end is missing.
      auto slice = options.cancelled ? std::min(left, std::chrono::milliseconds(kCancelPollMs)) : left;
      OXV_TRY(auto status, child.wait_for(slice));
      exited = status;
      continue;
    }
    pollfd fds[4];
    nfds_t count = 0;
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    bool watch_exit = !exited && child.pidfd_ >= 0;
    if (watch_exit) fds[count++] = {child.pidfd_, POLLIN, 0};
    int slice = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    if (!exited && !watch_exit) slice = std::min(slice, 20);
    if (options.cancelled) slice = std::min<int>(slice, kCancelPollMs);
    int ready = ::poll(fds, count, slice);
    if (ready < 0 && errno != EINTR)
      return oxv::fail(fmt::format("failed to watch process {}: {}", child.pid(), process_os_error(errno)));
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t n = ::write(in_fd, pending_input.data(), std::min<std::size_t>(pending_input.size(), 64 * 1024));
        if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
        // A child that stops reading (EPIPE) simply gets no more input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) process_close_fd(in_fd);
      } else if (fd == out_fd) {
        drain(out_fd, output.out, options.stdout_limit, output.out_truncated);
      } else if (fd == err_fd) {
        drain(err_fd, output.err, options.stderr_limit, output.err_truncated);
      }
    }
    if (!exited) {
      OXV_TRY(auto status, child.try_wait());
      exited = status;
    }
  }

  if (timed_out || cancelled) {
    child.kill();
    OXV_TRY(auto status, child.wait());
    exited = status;
  }
  output.status = *exited;
  output.timed_out = timed_out;
  output.cancelled = cancelled;
  return output;
}

Result<bool> group_has_running_members(pid_t group) {
  if (group <= 0) return oxv::fail(fmt::format("invalid process group {}", group));
  bool found = false;
  const int error = process_scan([&](pid_t, char state, long, long member_of) {
    found = member_of == group && state != 'Z' && state != 'X';
    return !found;
  });
  if (error != 0) return oxv::fail(fmt::format("failed to list processes: {}", process_os_error(error)));
  return found;
}

Result<std::vector<ProcessBelow>> running_descendants(pid_t root) {
  if (root <= 0) return oxv::fail(fmt::format("invalid process {}", root));
  struct Entry {
    pid_t pid;
    pid_t parent;
    pid_t group;
    bool running;
  };
  std::vector<Entry> all;
  const int error = process_scan([&](pid_t pid, char state, long parent, long group) {
    all.push_back({pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), state != 'Z' && state != 'X'});
    return true;
  });
  if (error != 0) return oxv::fail(fmt::format("failed to list processes: {}", process_os_error(error)));
  std::unordered_multimap<pid_t, const Entry*> children;
  for (const auto& entry : all) children.emplace(entry.parent, &entry);
  std::vector<ProcessBelow> out;
  std::vector<pid_t> next{root};
  std::unordered_set<pid_t> seen{root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      const Entry& child = *it->second;
      if (!seen.insert(child.pid).second) continue;
      if (child.running) out.push_back({child.pid, child.group});
      next.push_back(child.pid);
    }
  }
  return out;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  if (name.empty() || process_has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (process_is_executable_file(path)) return std::filesystem::path(path);
    return std::nullopt;
  }
  auto search = oxv::settings::get("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry would mean the current folder, which for a desktop program is wherever it was
    // started from: never a place to pick programs up.
    if (!dir.empty()) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (process_is_executable_file(candidate)) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(candidate, ec);
        return ec ? std::filesystem::path(candidate) : absolute;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace oxv::process

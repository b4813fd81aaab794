#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/settings.h"

namespace oxv::process {
namespace {

std::string process_os_error(int err) { return std::system_category().message(err); }

std::unexpected<std::string> process_start_error(std::string_view program, std::string_view reason) {
  return oxv::fail(fmt::format("failed to start {}: {}", program, reason));
}

void process_close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

int process_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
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

// Owns what posix_spawn needs until the call returns.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

struct PipeEnds {
  int parent = -1;
  int child = -1;
  ~PipeEnds() {
    process_close_fd(parent);
    process_close_fd(child);
  }
};

// What one standard stream of the child becomes: a descriptor to duplicate onto it, the null device,
// or what this process has.
struct StreamSource {
  int fd = -1;
  bool null = false;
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

int process_plan_stream(SpawnPlan& plan, const StreamSource& source, int target, bool child_reads) {
  if (source.null)
    return posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
  if (source.fd >= 0) return posix_spawn_file_actions_adddup2(&plan.actions, source.fd, target);
  return 0;
}

// Everything the forked child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls may run, so nothing there allocates.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: unchanged
  StreamSource streams[3];
  std::optional<std::uint64_t> cpu_seconds;
  std::optional<std::uint64_t> address_space;
  std::optional<std::uint64_t> open_files;
  bool strict_limits;
  std::optional<int> parent_death_signal;
  pid_t parent;  // the starting process, to notice that it ended before the signal was armed
  int error_fd;  // the write end of the exec report pipe (close-on-exec)
};

[[noreturn]] void process_fork_failed(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof(err));
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void process_fork_child(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  // A clean signal state, as the posix_spawn road gives.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (::setpgid(0, 0) != 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    const StreamSource& source = plan.streams[target];
    int fd = source.fd;
    if (source.null) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
    }
    if (fd < 0) continue;
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail(errno);
  // Only the three standard streams (and the report pipe, closed by the exec) reach the program.
  if (plan.error_fd > 3) ::close_range(3, static_cast<unsigned>(plan.error_fd - 1), 0);
  ::close_range(static_cast<unsigned>(plan.error_fd + 1), ~0U, 0);
  // Strict limits never raise a hard limit that is already lower, and a refusal fails the start.
  const auto apply_limit = [&](int resource, std::uint64_t wanted) {
    rlim_t value = static_cast<rlim_t>(wanted);
    if (plan.strict_limits) {
      rlimit current{};
      if (::getrlimit(resource, &current) != 0) fail(errno);
      if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) value = current.rlim_max;
    }
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0 && plan.strict_limits) fail(errno);
  };
  if (plan.cpu_seconds) apply_limit(RLIMIT_CPU, *plan.cpu_seconds);
  if (plan.open_files) apply_limit(RLIMIT_NOFILE, *plan.open_files);
  if (plan.address_space) {
    rlimit limit{static_cast<rlim_t>(*plan.address_space), static_cast<rlim_t>(*plan.address_space)};
    (void)::setrlimit(RLIMIT_AS, &limit);
  }
  if (plan.parent_death_signal) {
    if (::prctl(PR_SET_PDEATHSIG, *plan.parent_death_signal) != 0) fail(errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  ::execve(plan.path, plan.argv, plan.envp);
  process_fork_failed(plan.error_fd, errno);
}

// posix_spawn cannot set resource limits or a parent-death signal, so such a child is forked. The
// report pipe tells the parent whether the exec happened: it closes on exec, or carries the errno of
// the step that failed.
int process_fork_exec(ForkPlan plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // The report end must not sit on a standard stream the child is about to replace.
  if (report[1] < 3) {
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return saved;
    }
    report[1] = moved;
  }
  plan.error_fd = report[1];
  pid = ::fork();
  if (pid == 0) process_fork_child(plan);
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof(child_error))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(child_error))) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return child_error;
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
    status_mutex_ = std::move(other.status_mutex_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  process_close_fd(stdin_fd_);
  process_close_fd(stdout_fd_);
  process_close_fd(stderr_fd_);
  process_close_fd(pidfd_);
  if (pid_ > 0) {
    // Whatever the child left running in its group goes with it; then the zombie is reaped.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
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

void Child::kill() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return oxv::fail("failed to start a program: the command is empty");
  const std::string& program = argv[0];
  for (const auto& arg : argv)
    if (process_has_nul(arg)) return process_start_error(program, "an argument contains a NUL byte");

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return process_start_error(program, process_os_error(ENOENT));
    path = found->string();
  }

  std::vector<std::string> environment =
      options.environment ? *options.environment : oxv::settings::child_environment();
  for (const auto& entry : environment)
    if (process_has_nul(entry)) return process_start_error(program, "an environment entry contains a NUL byte");

  SpawnPlan plan;
  std::string working_dir;
  if (options.working_dir) {
    working_dir = options.working_dir->string();
    struct stat st {};
    if (::stat(working_dir.c_str(), &st) != 0)
      return process_start_error(program, fmt::format("working folder {}: {}", working_dir, process_os_error(errno)));
    if (!S_ISDIR(st.st_mode))
      return process_start_error(program, fmt::format("working folder {}: {}", working_dir, process_os_error(ENOTDIR)));
    if (int rc = posix_spawn_file_actions_addchdir_np(&plan.actions, working_dir.c_str()))
      return process_start_error(program, process_os_error(rc));
  }

  PipeEnds in, out, err;
  StreamSource sources[3];
  if (int rc = process_prepare_stream(options.stdin_mode, -1, true, in, sources[0]))
    return process_start_error(program, process_os_error(rc));
  if (int rc = process_prepare_stream(options.stdout_mode, options.stdout_fd, false, out, sources[1]))
    return process_start_error(program, process_os_error(rc));
  if (int rc = process_prepare_stream(options.stderr_mode, options.stderr_fd, false, err, sources[2]))
    return process_start_error(program, process_os_error(rc));
  for (int target = 0; target < 3; ++target) {
    if (int rc = process_plan_stream(plan, sources[target], target, target == 0))
      return process_start_error(program, process_os_error(rc));
  }
  // Only the three standard streams reach the child, whatever else this process has open.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&plan.actions, STDERR_FILENO + 1))
    return process_start_error(program, process_os_error(rc));

  // Own process group, so a time-out can end the child's children too; a clean signal state, so a
  // signal this process ignores or blocks does not change how the child behaves.
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setpgroup(&plan.attributes, 0);
  posix_spawnattr_setsigmask(&plan.attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&plan.attributes, &all_signals);
  posix_spawnattr_setflags(&plan.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  c_env.reserve(environment.size() + 1);
  for (const auto& entry : environment) c_env.push_back(const_cast<char*>(entry.c_str()));
  c_env.push_back(nullptr);

  pid_t pid = -1;
  if (options.cpu_limit_seconds || options.address_space_limit || options.open_files_limit ||
      options.parent_death_signal) {
    ForkPlan fork_plan{path.c_str(),
                       c_argv.data(),
                       c_env.data(),
                       options.working_dir ? working_dir.c_str() : nullptr,
                       {sources[0], sources[1], sources[2]},
                       options.cpu_limit_seconds,
                       options.address_space_limit,
                       options.open_files_limit,
                       options.strict_limits,
                       options.parent_death_signal,
                       ::getpid(),
                       -1};
    if (int rc = process_fork_exec(fork_plan, pid)) return process_start_error(program, process_os_error(rc));
  } else if (int rc = ::posix_spawn(&pid, path.c_str(), &plan.actions, &plan.attributes, c_argv.data(),
                                    c_env.data())) {
    return process_start_error(program, process_os_error(rc));
  }

  Child child;
  child.pid_ = pid;
  child.pidfd_ = process_pidfd_open(pid);
  child.stdin_fd_ = std::exchange(in.parent, -1);
  child.stdout_fd_ = std::exchange(out.parent, -1);
  child.stderr_fd_ = std::exchange(err.parent, -1);
  return child;
}

Result<RunOutput> run(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.working_dir = options.working_dir;
  spawn_options.environment = options.environment;
  spawn_options.stdin_mode = options.stdin_data ? Stdio::piped : Stdio::null;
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
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0 || !exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (in_fd < 0 && out_fd < 0 && err_fd < 0) {
      // Both streams are closed; only the child's end is missing.
      OXV_TRY(auto status, child.wait_for(left));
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

  if (timed_out) {
    child.kill();
    OXV_TRY(auto status, child.wait());
    exited = status;
  }
  output.status = *exited;
  output.timed_out = timed_out;
  return output;
}

Result<bool> group_has_running_members(pid_t group) {
  if (group <= 0) return oxv::fail(fmt::format("invalid process group {}", group));
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return oxv::fail(fmt::format("failed to list processes: {}", process_os_error(errno)));
  bool found = false;
  char path[sizeof("/stat") + sizeof(dirent::d_name)];
  char stat_line[512];
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof(path), "%s/stat", entry->d_name);
    int fd = ::openat(::dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended while the folder was read
    ssize_t n = ::read(fd, stat_line, sizeof(stat_line) - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat_line[n] = '\0';
    // "pid (comm) state ppid pgrp ...": the command name may hold anything, so read after its last ')'.
    const char* close_paren = std::strrchr(stat_line, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long parent = 0, member_of = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &member_of) != 3) continue;
    if (member_of == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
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

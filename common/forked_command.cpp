// The command's own steps up to its exec (common/forked_command.h).
//
// After fork(): this file runs in the command's copy of the program's threaded process: raw system
// calls only (scripts/check_after_fork.py).
#include "common/forked_command.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/forked_steps.h"
#include "common/private_tmp_view.h"
#include "common/served_files.h"

namespace oxv::process {
namespace {

// Runs the plan's program; returns only when the kernel refused (errno tells why). A program file given
// as a descriptor runs from it. A script run so needs its descriptor to stay open across the exec (its
// interpreter reads the script from /dev/fd/N): the kernel refuses a close-on-exec one with ENOENT, and
// only then is the flag taken off, so a compiled program never inherits the descriptor.
void process_exec(const ForkPlan& plan) {
  if (plan.program_fd < 0) {
    ::execve(plan.path, plan.argv, plan.envp);
    return;
  }
  ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  if (errno != ENOENT) return;
  const int flags = ::fcntl(plan.program_fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) == 0) {
    errno = ENOENT;
    return;
  }
  if (::fcntl(plan.program_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return;
  ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
}

// A script whose "#!" line names an interpreter that is missing or cannot be run fails its exec with
// ENOENT or EACCES, as if the script itself were missing: the interpreter's path (into `out`, not
// NUL-ended) and its length, or 0 when the program is no such script. Looked at in the command's own
// file system view, after the exec failed. Raw system calls only.
std::size_t process_unusable_interpreter(const ForkPlan& plan, char (&out)[kInterpreterRoom]) {
  char head[kInterpreterRoom];
  const int fd = plan.program_fd >= 0 ? plan.program_fd : ::open(plan.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::pread(fd, head, sizeof(head), 0);
  if (fd != plan.program_fd) ::close(fd);
  if (got < 3 || head[0] != '#' || head[1] != '!') return 0;
  const std::size_t end = static_cast<std::size_t>(got);
  std::size_t at = 2;
  while (at < end && (head[at] == ' ' || head[at] == '\t')) ++at;
  const std::size_t begin = at;
  while (at < end && head[at] != ' ' && head[at] != '\t' && head[at] != '\n' && head[at] != '\0') ++at;
  const std::size_t length = at - begin;
  if (length == 0 || length >= kInterpreterRoom) return 0;
  std::memcpy(out, head + begin, length);
  out[length] = '\0';
  struct stat st {};
  if (::stat(out, &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, out, X_OK, AT_EACCESS) == 0) return 0;
  return length;
}

}  // namespace

void process_fork_child(const ForkPlan& plan, pid_t supervisor) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != supervisor) process_leave(127);
  // A clean signal state: a signal this process ignores or blocks does not change how the child behaves.
  process_default_signals();
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Before the working folder is entered: it may be one of the folders kept below /tmp.
  if (plan.private_tmp != nullptr) {
    int step = 0;
    if (int err = process_enter_private_tmp(*plan.private_tmp, step))
      fail(err | kPrivateTmpFailed | (step << kPrivateTmpStepShift));
  }
  if (plan.private_network) {
    int step = kTmpStepUserNamespace;
    int err = 0;
    if (plan.private_tmp == nullptr && plan.network_user_namespace) {
      if (::unshare(CLONE_NEWUSER) != 0) {
        err = errno;
      } else {
        step = kTmpStepIdentityMaps;
        err = process_write_identity_maps(plan.network_uid_map, plan.network_gid_map);
      }
    }
    if (err == 0) {
      step = kTmpStepNetwork;
      if (::unshare(CLONE_NEWNET) != 0) err = errno;
    }
    if (err == 0) {
      step = kTmpStepLoopback;
      err = process_loopback_up();
    }
    if (err != 0) fail(err | kPrivateTmpFailed | (step << kPrivateTmpStepShift));
  }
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
  // Only the three standard streams (and the report pipe and the program file, both closed by the exec)
  // reach the program; the notice socket goes before the exec.
  process_close_above_stdio_except(plan.error_fd, plan.program_fd, plan.notice_fd);
  // Strict limits never raise a hard limit that is already lower, and a refusal fails the start.
  const auto apply_limit = [&](int resource, std::uint64_t wanted, std::uint64_t hard_extra) {
    rlim_t value = static_cast<rlim_t>(wanted);
    rlim_t hard = value + static_cast<rlim_t>(hard_extra);
    if (plan.strict_limits) {
      rlimit current{};
      if (::getrlimit(resource, &current) != 0) fail(errno);
      if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) value = current.rlim_max;
      if (current.rlim_max != RLIM_INFINITY && current.rlim_max < hard) hard = current.rlim_max;
    }
    rlimit limit{value, hard};
    if (::setrlimit(resource, &limit) != 0 && plan.strict_limits) fail(errno);
  };
  // The CPU limit's hard end is a second past its soft one: the kernel then ends a program at the limit
  // with SIGXCPU, which tells that end apart from a SIGKILL of anyone's (a program that ignores SIGXCPU
  // still gets SIGKILL a second later).
  if (plan.cpu_seconds) apply_limit(RLIMIT_CPU, *plan.cpu_seconds, 1);
  if (plan.open_files) apply_limit(RLIMIT_NOFILE, *plan.open_files, 0);
  if (plan.address_space) {
    rlimit limit{static_cast<rlim_t>(*plan.address_space), static_cast<rlim_t>(*plan.address_space)};
    (void)::setrlimit(RLIMIT_AS, &limit);
  }
  if (int err = process_withhold_privileges()) fail(err);
  // Last before the exec: from here on every open this process makes waits for the server's answer.
  if (plan.notice_fd >= 0) {
    if (int err = served_files::install(plan.notice_fd)) fail(err | kServeFailed);
    ::close(plan.notice_fd);
  }
  // A program file just written (an installed or updated tool) can still be open for writing in a
  // process another thread forked meanwhile, until that one reaches its own exec: the kernel then refuses
  // with ETXTBSY for a moment. Retried for up to half a second; every other refusal is final.
  process_exec(plan);
  for (int attempt = 0; errno == ETXTBSY && attempt < 50; ++attempt) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
    process_exec(plan);
  }
  const int err = errno;
  char interpreter[kInterpreterRoom];
  if (err == ENOENT || err == EACCES) {
    if (const std::size_t length = process_unusable_interpreter(plan, interpreter)) {
      // The report: the errno, then the interpreter's path (the parent reads up to the end of the pipe).
      char report[sizeof(int) + kInterpreterRoom];
      std::memcpy(report, &err, sizeof(err));
      std::memcpy(report + sizeof(err), interpreter, length);
      ssize_t ignored = ::write(plan.error_fd, report, sizeof(err) + length);
      (void)ignored;
      process_leave(127);
    }
  }
  process_fork_failed(plan.error_fd, err);
}

}  // namespace oxv::process

#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/process_orphans.h"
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

// Everything the forked processes need, prepared before the fork: the supervisor lives its whole life,
// and the command until its exec, in a copy of a multithreaded process, so neither allocates, locks or
// logs there.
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
  int death_notice;  // the supervisor's own parent-death signal, passed on to the command as the one above
  pid_t parent;      // the starting process, whose end the supervisor watches
  int error_fd;      // the write end of the exec report pipe (close-on-exec)
  int program_fd;    // the program file to run instead of `path`; -1: `path`
};

// How a forked process that never reached its exec leaves: straight to the kernel, past every library
// exit hook. Such a process is a copy of a threaded parent; a sanitizer's exit check there (it hooks
// _exit too) would report the parent's threads as this process's own leaks.
[[noreturn]] void process_leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

[[noreturn]] void process_fork_failed(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof(err));
  (void)ignored;
  process_leave(127);
}

void process_default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

// The capabilities no command keeps, whoever runs this process. Each reaches into another process's
// memory or into the kernel's, and so into this process's (the seals it makes rest on a key that lives
// only there): CAP_SYS_PTRACE passes the ptrace check on a non-dumpable process (ptrace, /proc/<pid>/mem,
// process_vm_readv, pidfd_getfd); CAP_SYS_ADMIN, CAP_BPF and CAP_PERFMON load tracing programs and
// sample other processes' stacks; CAP_SYS_RAWIO opens /dev/mem and /proc/kcore; CAP_SYS_MODULE and
// CAP_SYS_BOOT load code into the kernel (a module, a kexec image).
constexpr int kWithheldCapabilities[] = {CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_BPF,     CAP_PERFMON,
                                         CAP_SYS_RAWIO,  CAP_SYS_MODULE, CAP_SYS_BOOT};

// Takes the withheld capabilities out of every set of the command, the bounding set included, and
// sets no_new_privs, so that neither the command nor anything it starts can have them again: not by
// running a set-user-ID or file-capability program, and not as root, whose exec draws its capabilities
// from the bounding set. Any refusal but the one explained below fails the start. Raw system calls only.
int process_withhold_privileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  for (int capability : kWithheldCapabilities) {
    const int held = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (held < 0 && errno == EINVAL) continue;  // a capability this kernel does not know
    if (held != 1) continue;
    // Dropping from the bounding set takes CAP_SETPCAP; a process without it (any ordinary user) has
    // the capability in no other set, and no_new_privs keeps an exec from granting it.
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EPERM) return errno;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return errno;
  bool lowered = false;
  for (int capability : kWithheldCapabilities) {
    __user_cap_data_struct& set = sets[capability / 32];
    const __u32 bit = 1u << (capability % 32);
    lowered = lowered || ((set.effective | set.permitted | set.inheritable) & bit) != 0;
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
  }
  // Lowering the permitted set lowers the ambient set with it.
  if (lowered && ::syscall(SYS_capset, &header, sets) != 0) return errno;
  return 0;
}

// Closes every descriptor from 3 up but the two (either may be -1).
void process_close_above_stdio_except(int first, int second) {
  if (first > second) std::swap(first, second);
  unsigned next = 3;
  for (int keep : {first, second}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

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

// The command, forked by the supervisor into its process group. It goes with the supervisor, so a
// SIGKILL to the pid a Child holds (the supervisor alone) still ends the command.
[[noreturn]] void process_fork_child(const ForkPlan& plan, pid_t supervisor) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != supervisor) process_leave(127);
  // A clean signal state: a signal this process ignores or blocks does not change how the child behaves.
  process_default_signals();
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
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
  // reach the program.
  process_close_above_stdio_except(plan.error_fd, plan.program_fd);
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
  if (int err = process_withhold_privileges()) fail(err);
  // A program file just written (an installed or updated tool) can still be open for writing in a
  // process another thread forked meanwhile, until that one reaches its own exec: the kernel then refuses
  // with ETXTBSY for a moment. Retried for up to half a second; every other refusal is final.
  process_exec(plan);
  for (int attempt = 0; errno == ETXTBSY && attempt < 50; ++attempt) {
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
    process_exec(plan);
  }
  process_fork_failed(plan.error_fd, errno);
}

// ---- The supervisor ----
//
// The pid a Child holds is a supervisor, not the command: the leader of the child's process group, the
// command's parent, and a subreaper, so whatever the command leaves behind (put in a session of its own,
// forked twice) comes back to it as its child when its parent ends. It ends everything below it as soon
// as this process ends, however it ends (the kernel's parent-death signal follows the starting thread,
// which may end long before the process, so the supervisor watches the process itself). When the command
// ends it stops everything the command left below it, in the group or out of it, then ends the way the
// command ended, so the callers see the command's status only once nothing of it runs any more.
// Everything here runs in the supervisor: raw system calls and static buffers only.

constexpr int kSupervisorMaxProcesses = 32768;
// After SIGTERM, what left the group gets 20 looks 5 ms apart before SIGKILL.
constexpr int kStrayGraceChecks = 20;
constexpr long kSupervisorPauseNs = 5'000'000;

struct SupervisedProcess {
  pid_t pid;
  pid_t parent;
  pid_t group;
  bool running;  // not yet a zombie
};

// Static, so that the supervisor never allocates; only a supervisor (in its own copy) touches it.
struct SupervisorScan {
  SupervisedProcess processes[kSupervisorMaxProcesses];
  bool below[kSupervisorMaxProcesses];
  pid_t found[kSupervisorMaxProcesses];
  alignas(8) char entries[16384];
};
SupervisorScan supervisor_scan;

pid_t supervisor_parse_pid(const char* text) {
  if (*text < '1' || *text > '9') return 0;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 100'000'000) return 0;
    value = value * 10 + (*text - '0');
  }
  return static_cast<pid_t>(value);
}

bool supervisor_read_number(const char*& cursor, const char* end, long& value) {
  bool negative = cursor < end && *cursor == '-';
  if (negative) ++cursor;
  const char* digits = cursor;
  value = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') value = value * 10 + (*cursor++ - '0');
  if (cursor == digits) return false;
  if (negative) value = -value;
  if (cursor < end && *cursor == ' ') ++cursor;
  return true;
}

// "pid (comm) state ppid pgrp ...": the command name may hold anything, so it is read after the last ')'.
bool supervisor_read_stat(int proc_fd, const char* name, SupervisedProcess& out) {
  char path[48];
  std::size_t length = 0;
  while (name[length] != '\0' && length < 24) {
    path[length] = name[length];
    ++length;
  }
  std::memcpy(path + length, "/stat", sizeof("/stat"));
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // ended while the folder was read
  char line[512];
  ssize_t got;
  while ((got = ::read(fd, line, sizeof(line))) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return false;
  const char* end = line + got;
  const char* close_paren = nullptr;
  for (const char* c = line; c < end; ++c)
    if (*c == ')') close_paren = c;
  if (close_paren == nullptr || end - close_paren < 4) return false;
  const char* cursor = close_paren + 2;
  const char state = *cursor;
  cursor += 2;
  long parent = 0, group = 0;
  if (!supervisor_read_number(cursor, end, parent) || !supervisor_read_number(cursor, end, group)) return false;
  out.parent = static_cast<pid_t>(parent);
  out.group = static_cast<pid_t>(group);
  out.running = state != 'Z' && state != 'X';
  return true;
}

// Every process of the system with its parent and group, into supervisor_scan.processes.
int supervisor_list_processes() {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return 0;
  int count = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, proc_fd, supervisor_scan.entries, sizeof(supervisor_scan.entries));
    if (got <= 0) break;
    // Each record: inode (8 bytes), offset (8), record length (2), type (1), the NUL-ended name.
    for (long offset = 0; offset < got;) {
      const char* record = supervisor_scan.entries + offset;
      unsigned short record_length = 0;
      std::memcpy(&record_length, record + 16, sizeof(record_length));
      if (record_length == 0) break;
      offset += record_length;
      SupervisedProcess process{};
      process.pid = supervisor_parse_pid(record + 19);
      if (process.pid <= 0 || count == kSupervisorMaxProcesses) continue;
      if (supervisor_read_stat(proc_fd, record + 19, process)) supervisor_scan.processes[count++] = process;
    }
  }
  ::close(proc_fd);
  return count;
}

// The running processes below the supervisor `self` (outside the process group `outside_of`, when that
// is above 0), into supervisor_scan.found; returns how many.
int supervisor_find_below(pid_t self, pid_t outside_of) {
  const int count = supervisor_list_processes();
  SupervisorScan& scan = supervisor_scan;
  int below = 0;
  for (int i = 0; i < count; ++i) scan.below[i] = false;
  // Parent before child is not the order of /proc, so the tree is taken in passes until one adds none.
  for (bool added = true; added;) {
    added = false;
    for (int i = 0; i < count; ++i) {
      if (scan.below[i]) continue;
      bool is_below = scan.processes[i].parent == self;
      for (int j = 0; !is_below && j < below; ++j) is_below = scan.found[j] == scan.processes[i].parent;
      if (!is_below) continue;
      scan.below[i] = true;
      scan.found[below++] = scan.processes[i].pid;
      added = true;
    }
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const SupervisedProcess& process = scan.processes[i];
    if (scan.below[i] && process.running && (outside_of <= 0 || process.group != outside_of))
      scan.found[kept++] = process.pid;
  }
  return kept;
}

int supervisor_signal_below(pid_t self, pid_t outside_of, int sig) {
  const int count = supervisor_find_below(self, outside_of);
  for (int i = 0; i < count; ++i) ::kill(supervisor_scan.found[i], sig);
  return count;
}

// Reaps every child that has ended, noting the command's status; false once no child is left.
bool supervisor_reap(pid_t command, int& command_status, bool& command_ended) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) {
      if (pid == command) {
        command_status = status;
        command_ended = true;
      }
      continue;
    }
    if (pid == 0) return true;
    if (errno != EINTR) return false;
  }
}

void supervisor_pause() {
  timespec pause{0, kSupervisorPauseNs};
  ::nanosleep(&pause, nullptr);
}

// This process (the supervisor's parent) has ended: the supervisor was handed to another parent, or the
// descriptor on the process says so.
bool supervisor_parent_ended(int lifeline, pid_t parent) {
  if (::getppid() != parent) return true;
  if (lifeline < 0) return false;
  pollfd probe{lifeline, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0;
}

// SIGKILL to whatever is below until nothing is (what a killed process leaves comes back here, so the
// look is repeated until two in a row find nothing), then to the group, the supervisor included.
[[noreturn]] void supervisor_end_everything(pid_t self, pid_t command) {
  int status = 0;
  bool ended = false;
  for (int quiet = 0; quiet < 2;) {
    quiet = supervisor_signal_below(self, 0, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
  ::kill(-self, SIGKILL);
  process_leave(127);
}

// After the command ended: SIGTERM to everything it left below the supervisor, in the group or out of
// it, a short grace, SIGKILL to what is left. Only then does the supervisor end: while it lives,
// whatever is below stays below it (it is their subreaper), so a process that leaves the group or the
// session at the last moment is still found, where after the supervisor's end it would belong to
// nobody of ours.
void supervisor_stop_strays(pid_t self, pid_t command, int lifeline, pid_t parent) {
  int status = 0;
  bool ended = false;
  // No child left means nothing below: what the command left behind comes back here as a child.
  if (!supervisor_reap(command, status, ended)) return;
  if (supervisor_signal_below(self, 0, SIGTERM) == 0) return;
  for (int check = 0; check < kStrayGraceChecks; ++check) {
    supervisor_pause();
    if (supervisor_parent_ended(lifeline, parent)) supervisor_end_everything(self, command);
    supervisor_reap(command, status, ended);
    if (supervisor_find_below(self, 0) == 0) return;
  }
  for (int quiet = 0; quiet < 2;) {
    quiet = supervisor_signal_below(self, 0, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
}

// Ends with the command's exit code, or by the signal that ended it (without a core dump: the command
// has written its own where it was due).
[[noreturn]] void supervisor_end_as(int status) {
  if (WIFEXITED(status)) process_leave(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::prctl(PR_SET_DUMPABLE, 0);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  process_leave(128 + sig);
}

// Closes every descriptor but the two (either may be -1).
void supervisor_keep_only(int first, int second) {
  if (first > second) std::swap(first, second);
  unsigned next = 0;
  for (int keep : {first, second}) {
    if (keep < 0) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

[[noreturn]] void process_supervise(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  // Every signal is blocked for good: the ones the supervisor acts on are read from a descriptor, and
  // any other signal sent to the group (meant for the command) must not end the supervisor.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  process_default_signals();  // an ignored SIGCHLD would reap children before the supervisor could
  const pid_t self = ::getpid();
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
  if (plan.parent_death_signal && ::prctl(PR_SET_PDEATHSIG, plan.death_notice) != 0) fail(errno);
  // Where the kernel gives no descriptor on a process, the parent is looked at four times a second.
  int lifeline = -1;
#ifdef SYS_pidfd_open
  lifeline = static_cast<int>(::syscall(SYS_pidfd_open, plan.parent, 0));
#endif
  // Opened before this look, so a parent that ends from now on is seen on the descriptor.
  if (::getppid() != plan.parent) process_leave(127);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  if (plan.parent_death_signal) sigaddset(&watched, plan.death_notice);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail(errno);

  const pid_t command = ::_Fork();
  if (command < 0) fail(errno);
  if (command == 0) process_fork_child(plan, self);
  // Nothing else of this process stays open here: no pipe end of another child, nor the report pipe,
  // which now closes when the command's exec succeeds.
  supervisor_keep_only(signals, lifeline);

  int command_status = 0;
  bool command_ended = false;
  for (;;) {
    pollfd watch[2] = {{signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    (void)::poll(watch, lifeline >= 0 ? 2 : 1, lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(lifeline, plan.parent)) supervisor_end_everything(self, command);
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
        // A stop of the group, or of the child's pid alone: the command gets the signal as if it had been
        // sent to it (a stop of the group reaches it twice, which a stop request tolerates); what left
        // the group gets SIGTERM from here.
        if (!command_ended) ::kill(command, sig);
        (void)supervisor_signal_below(self, self, SIGTERM);
      } else if (plan.parent_death_signal && sig == plan.death_notice && !command_ended) {
        ::kill(command, *plan.parent_death_signal);
      }
    }
    supervisor_reap(command, command_status, command_ended);
    if (command_ended) {
      supervisor_stop_strays(self, command, lifeline, plan.parent);
      supervisor_end_as(command_status);
    }
  }
}

// ---- Orphans of this process ----
//
// A supervisor killed by a SIGKILL to its group (the last step of every stop) leaves what put itself
// outside the group to whoever adopts orphans. Once adopt_orphans() has made this process a subreaper,
// that is this process: every child of ours that is not a supervisor we started came to us that way.

// The supervisors started and not yet reaped. Each is added in the same hold of the lock as its fork and
// removed in the same hold as its reaping, so a look at our children with the lock held tells the
// orphans apart, and none of them can be a supervisor reaped meanwhile whose pid went to someone else.
// Orphans are reaped only by end_orphans(), one call at a time.
struct OwnedChildren {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
  std::mutex sweep;
};

OwnedChildren& owned_children() {
  static auto* owned = new OwnedChildren;  // never destroyed: Child destructors may run at exit
  return *owned;
}

std::atomic<bool> adopting_orphans{false};

// Reaps a supervisor of ours and takes it out of the set.
void owned_reap(pid_t pid) {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  owned.pids.erase(pid);
}

struct OrphanProcess {
  pid_t pid;
  bool running;
};

// Calls `visit(pid, state, parent, group)` for every process /proc shows, until `visit` returns false.
// 0, or the errno when /proc cannot be listed.
template <typename Visit>
int process_scan(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return errno;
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
    long parent = 0, group = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (!visit(static_cast<pid_t>(std::atol(entry->d_name)), state, parent, group)) break;
  }
  ::closedir(proc);
  return 0;
}

// The pids the kernel lists as children of this process's threads (an adopted orphan's parent is one
// of them); nullopt where the kernel keeps no such list or it cannot be read.
std::optional<std::vector<pid_t>> own_children_listed() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::vector<pid_t> children;
  bool readable = true;
  char path[sizeof("/children") + sizeof(dirent::d_name)];
  std::string text;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof(path), "%s/children", entry->d_name);
    int fd = ::openat(::dirfd(tasks), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && ::faccessat(::dirfd(tasks), entry->d_name, F_OK, 0) != 0) continue;  // thread ended
      readable = false;
      break;
    }
    text.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) {
      readable = false;
      break;
    }
    for (const char* at = text.c_str(); *at != '\0';) {
      char* end = nullptr;
      const long pid = std::strtol(at, &end, 10);
      if (end == at) break;
      if (pid > 0) children.push_back(static_cast<pid_t>(pid));
      at = end;
    }
  }
  ::closedir(tasks);
  if (!readable) return std::nullopt;
  return children;
}

// The children of this process that are no supervisor of ours, zombies included. Where the kernel lists
// each thread's children, only those are looked at; otherwise every process /proc shows is.
std::vector<OrphanProcess> orphans_list() {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  std::vector<OrphanProcess> found;
  const pid_t self = ::getpid();
  if (auto children = own_children_listed()) {
    char path[64];
    char stat_line[512];
    for (const pid_t pid : *children) {
      if (owned.pids.contains(pid)) continue;
      std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // reaped meanwhile
      ssize_t n = ::read(fd, stat_line, sizeof(stat_line) - 1);
      ::close(fd);
      if (n <= 0) continue;
      stat_line[n] = '\0';
      const char* close_paren = std::strrchr(stat_line, ')');
      char state = 0;
      long parent = 0;
      if (close_paren == nullptr || std::sscanf(close_paren + 1, " %c %ld", &state, &parent) != 2) continue;
      if (parent == self) found.push_back({pid, state != 'Z' && state != 'X'});
    }
    return found;
  }
  (void)process_scan([&](pid_t pid, char state, long parent, long) {
    if (parent == self) found.push_back({pid, state != 'Z' && state != 'X'});
    return true;
  });
  std::erase_if(found, [&](const OrphanProcess& p) { return owned.pids.contains(p.pid); });
  return found;
}

// Reaps the orphan when it has ended; true then. Only the orphan's own pid is waited for: a wait for
// any child would take the status of a supervisor that a Child keeps for its caller.
bool orphan_reaped(pid_t pid) {
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG | __WALL);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// Every child is forked: first the supervisor, which forks the command. The report pipe tells the
// parent whether the exec happened: it closes on exec, or carries the errno of the step that failed.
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
  int fork_error = 0;
  {
    OwnedChildren& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    pid = ::fork();
    if (pid == 0) process_supervise(plan);
    fork_error = errno;
    if (pid > 0) owned.pids.insert(pid);
  }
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
    owned_reap(pid);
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
    owned_reap(pid_);
    // A supervisor that did not end on its own (killed with its group, or still running here) may have
    // left what was outside the group to this process.
    bool ended_on_its_own = false;
    if (status_mutex_) {
      std::lock_guard lock(*status_mutex_);
      ended_on_its_own = status_ && status_->signal != SIGKILL;
    }
    if (!ended_on_its_own) end_orphans();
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

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return oxv::fail("failed to start a program: the command is empty");
  const std::string& program = argv[0];
  for (const auto& arg : argv)
    if (process_has_nul(arg)) return process_start_error(program, "an argument contains a NUL byte");

  std::string path = program;
  if (options.program_fd < 0 && program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) return process_start_error(program, process_os_error(ENOENT));
    path = found->string();
  }

  std::vector<std::string> environment =
      options.environment ? *options.environment : oxv::settings::child_environment();
  for (const auto& entry : environment)
    if (process_has_nul(entry)) return process_start_error(program, "an environment entry contains a NUL byte");

  std::string working_dir;
  if (options.working_dir) {
    working_dir = options.working_dir->string();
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
                     options.working_dir ? working_dir.c_str() : nullptr,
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
  if (int rc = process_fork_exec(fork_plan, pid)) return process_start_error(program, process_os_error(rc));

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

Status adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return oxv::fail(fmt::format("failed to become a subreaper: {}", process_os_error(errno)));
  adopting_orphans = true;
  return {};
}

void end_orphans() {
  if (!adopting_orphans) return;
  std::lock_guard sweeping(owned_children().sweep);
  constexpr auto kGrace = std::chrono::milliseconds(100);
  constexpr auto kLook = std::chrono::milliseconds(5);
  // What an ended orphan started comes here in turn, so the look is repeated until it finds none.
  for (int round = 0; round < 64; ++round) {
    std::vector<OrphanProcess> orphans = orphans_list();
    bool any_running = false;
    for (const OrphanProcess& orphan : orphans) {
      if (!orphan.running) continue;
      any_running = true;
      ::kill(orphan.pid, SIGTERM);
    }
    const auto grace_end = std::chrono::steady_clock::now() + kGrace;
    for (;;) {
      std::erase_if(orphans, [](const OrphanProcess& orphan) { return orphan_reaped(orphan.pid); });
      if (orphans.empty() || std::chrono::steady_clock::now() >= grace_end) break;
      std::this_thread::sleep_for(kLook);
    }
    for (const OrphanProcess& orphan : orphans) {
      ::kill(orphan.pid, SIGKILL);
      while (::waitpid(orphan.pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
    }
    if (!any_running && orphans.empty()) return;
  }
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

// The steps every forked helper of the launch layer shares (common/forked_steps.h).
//
// After fork(): this file runs in forked copies of the program's threaded process: raw system calls and
// static buffers only (scripts/check_after_fork.py).
#include "common/forked_steps.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace oxv::process {

SupervisorScan supervisor_scan;

void process_close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

void process_leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

void process_fork_failed(int error_fd, int err) {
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
// CAP_SYS_BOOT load code into the kernel (a module, a kexec image); CAP_MKNOD makes a device node (a
// disk's, say) in a folder the command writes.
namespace {
constexpr int kWithheldCapabilities[] = {CAP_SYS_PTRACE, CAP_SYS_ADMIN,  CAP_BPF,      CAP_PERFMON,
                                         CAP_SYS_RAWIO,  CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_MKNOD};
}  // namespace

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

void process_close_above_stdio_keeping(int* keep, std::size_t count) {
  std::sort(keep, keep + count);
  unsigned next = 3;
  for (std::size_t i = 0; i < count; ++i) {
    const int kept = keep[i];
    if (kept < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(kept) > next) ::close_range(next, static_cast<unsigned>(kept) - 1, 0);
    next = static_cast<unsigned>(kept) + 1;
  }
  ::close_range(next, ~0U, 0);
}

void process_close_above_stdio_except(int first, int second, int third) {
  int keep[3] = {first, second, third};
  process_close_above_stdio_keeping(keep, 3);
}

// Maps this process's user and group in the user namespace it has just entered (setgroups denied); 0 or
// the errno. The files of a process that cannot be dumped (this program makes itself so, and a copy of
// it is one) belong to root, so the maps are opened in a dumpable moment of three opens and written once
// that has ended. Only processes that see this one could use the moment, and the commands, in a PID
// namespace of their own, do not. Raw system calls only.
int process_write_identity_maps(const char* uid_map, const char* gid_map) {
  ::prctl(PR_SET_DUMPABLE, 1);
  const int files[] = {::open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC),
                       ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC),
                       ::open("/proc/self/gid_map", O_WRONLY | O_CLOEXEC)};
  const int open_error = errno;
  ::prctl(PR_SET_DUMPABLE, 0);
  int error = 0;
  const char* texts[] = {"deny", uid_map, gid_map};
  for (int i = 0; i < 3; ++i) {
    if (files[i] < 0) {
      error = open_error;
      continue;
    }
    // The kernel takes a map in one write.
    const std::size_t length = std::strlen(texts[i]);
    if (error == 0 && ::write(files[i], texts[i], length) != static_cast<ssize_t>(length)) error = errno;
    ::close(files[i]);
  }
  return error;
}

void process_fd_path(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(out, kPrefix, sizeof(kPrefix) - 1);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  std::size_t at = sizeof(kPrefix) - 1;
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}


unsigned long process_kept_mount_flags(const char* path) {
  // statfs is the system call itself; the C library's statvfs may read /proc/mounts (allocating) where
  // the kernel leaves the flags out.
  struct statfs info {};
  unsigned long kept = 0;
  if (::statfs(path, &info) == 0) {
    if (info.f_flags & ST_NOSUID) kept |= MS_NOSUID;
    if (info.f_flags & ST_NODEV) kept |= MS_NODEV;
    if (info.f_flags & ST_NOEXEC) kept |= MS_NOEXEC;
  }
  return kept;
}

int process_make_read_only(const char* path, bool recursive) {
  MountAttr attr{MOUNT_ATTR_RDONLY, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, path, recursive ? AT_RECURSIVE : 0, &attr, sizeof(attr)) == 0) return 0;
  if (errno != ENOSYS) return errno;
  // Without mount_setattr (kernels before 5.12) only the top mount can be made read-only.
  if (::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | process_kept_mount_flags(path), nullptr) != 0)
    return errno;
  return 0;
}

int process_make_folders_above(char* path) {
  for (char* at = path + 1; *at != '\0'; ++at) {
    if (*at != '/') continue;
    *at = '\0';
    const int made = ::mkdir(path, 0700);
    const int err = errno;
    *at = '/';
    if (made != 0 && err != EEXIST) return err;
  }
  return 0;
}

void supervisor_keep_only(int first, int second, int third) {
  int kept[3] = {first, second, third};
  std::sort(kept, kept + 3);
  unsigned next = 0;
  for (int keep : kept) {
    if (keep < 0) continue;
    if (static_cast<unsigned>(keep) > next) ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(next, ~0U, 0);
}

int supervisor_signal_fd(int death_notice) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  if (death_notice >= 0) sigaddset(&watched, death_notice);
  return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool supervisor_parent_ended(int lifeline, pid_t parent) {
  if (::getppid() != parent) return true;
  if (lifeline < 0) return false;
  pollfd probe{lifeline, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0;
}

void supervisor_end_as(int status) {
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


namespace {
constexpr long kSupervisorPauseNs = 5'000'000;
}  // namespace

void supervisor_pause() {
  timespec pause{0, kSupervisorPauseNs};
  ::nanosleep(&pause, nullptr);
}

namespace {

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

}  // namespace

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

}  // namespace oxv::process

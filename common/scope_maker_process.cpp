#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include <deque>
#include <optional>
#include <system_error>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/child_environment.h"
#include "common/command_sandbox.h"
#include "common/descriptor_passing.h"
#include "common/fs.h"
#include "common/namespace_holder.h"
#include "common/process_orphans.h"
#include "common/served_files.h"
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
  // A confined start: the namespaces of the commands to join (user: -1 when none is used).
  bool confined = false;
  int sandbox_user_ns = -1;
  int sandbox_mount_ns = -1;
  int sandbox_pid_ns = -1;
  int sandbox_ipc_ns = -1;  // a run's commands: their IPC namespace (-1: the instance's)
  // The Unix socket the command sends its served files' listener on (-1: none are served).
  int notice_fd = -1;
  // The write end the supervisor tells how many strays it ended on, just before it ends
  // (SpawnOptions::count_strays; -1: not asked). Only the supervisor keeps it: the command closes it
  // before its exec, as it closes every descriptor but its streams.
  int strays_fd = -1;
  // The command's own mount namespace with a private temporary folder (null: none).
  const struct PrivateTmpPlan* private_tmp = nullptr;
  // A network namespace of its own (SpawnOptions::private_network), inside a user namespace mapped to
  // this user when this process cannot make one itself and no private temporary folder made it already.
  bool private_network = false;
  bool network_user_namespace = false;
  const char* network_uid_map = nullptr;
  const char* network_gid_map = nullptr;
};

// What a command with a private temporary folder (SpawnOptions::private_tmp) does before everything
// else in its copy, prepared before the fork: the view of the file system it starts with, one mount per
// entry, a folder's entry before those of the folders inside it. Once the namespace is made, the sources
// are opened there and reached through those descriptors ("/proc/self/fd/N"), so a folder below /tmp is
// still found once another stands over /tmp, and a folder to keep below a read-only or hidden one is
// bound as it is, writable (a descriptor opened before would name a mount of the namespace left, which
// the kernel does not bind from).
enum ViewKind : unsigned char {
  kViewCover,     // /tmp or /var/tmp: the private folder stands over it
  kViewHide,      // an empty folder, read-only once the view is made
  kViewReadOnly,  // the folder itself, read-only (passed over where it is not there to protect)
  kViewRead,      // an input: seen where it is, read-only
  kViewKeep,      // a work folder (or file): seen where it is, as it is
};
struct ViewEntry {
  const char* source = nullptr;  // what is bound there (none for kViewHide)
  char* target = nullptr;        // a writable copy of the path: the folders above it are made in place
  ViewKind kind = kViewKeep;
  bool file = false;
};
constexpr int kViewMaxEntries = 96;
struct PrivateTmpPlan {
  bool user_namespace = false;  // false: this process makes mount namespaces itself
  const char* uid_map = nullptr;
  const char* gid_map = nullptr;
  ViewEntry entries[kViewMaxEntries];
  int entry_count = 0;
};

enum PrivateTmpStep : int {
  kTmpStepUserNamespace = 1,
  kTmpStepIdentityMaps,
  kTmpStepMountNamespace,
  kTmpStepPrivateMounts,
  kTmpStepCover,
  kTmpStepKeep,
  kTmpStepNetwork,
  kTmpStepLoopback,
  kTmpStepHide,
  kTmpStepReadOnly,
};

const char* private_tmp_step_text(int step) {
  switch (step) {
    case kTmpStepUserNamespace: return "unshare(CLONE_NEWUSER)";
    case kTmpStepIdentityMaps: return "uid_map/gid_map";
    case kTmpStepMountNamespace: return "unshare(CLONE_NEWNS)";
    case kTmpStepPrivateMounts: return "mount --make-rprivate /";
    case kTmpStepCover: return "mount --bind over /tmp";
    case kTmpStepKeep: return "mount --bind of a work folder";
    case kTmpStepNetwork: return "unshare(CLONE_NEWNET)";
    case kTmpStepLoopback: return "ioctl(SIOCSIFFLAGS) up on lo";
    case kTmpStepHide: return "mount -t tmpfs over a hidden folder";
    case kTmpStepReadOnly: return "mount -o bind,ro";
  }
  return "start";
}

// Set in a failed start's errno when the private temporary folder could not be set up; the step is in
// the bits above the errno.
constexpr int kPrivateTmpFailed = 1 << 25;
constexpr int kPrivateTmpStepShift = 16;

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

// "/proc/self/fd/<fd>" into `out`. Raw code only.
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

#ifndef MOUNT_ATTR_RDONLY
#define MOUNT_ATTR_RDONLY 0x00000001
#endif
#ifndef MOUNT_ATTR_NOSUID
#define MOUNT_ATTR_NOSUID 0x00000002
#endif
#ifndef MOUNT_ATTR_NODEV
#define MOUNT_ATTR_NODEV 0x00000004
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif

struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

// The flags a remount must keep (in a user namespace the kernel refuses one that would drop them).
unsigned long process_kept_mount_flags(const char* path) {
  struct statvfs info {};
  unsigned long kept = 0;
  if (::statvfs(path, &info) == 0) {
    if (info.f_flag & ST_NOSUID) kept |= MS_NOSUID;
    if (info.f_flag & ST_NODEV) kept |= MS_NODEV;
    if (info.f_flag & ST_NOEXEC) kept |= MS_NOEXEC;
  }
  return kept;
}

// Makes the mount at `path` and, with `recursive`, every mount below it read-only; 0 or the errno. The
// flags a mount already has stay as they are. Raw system calls only.
int process_make_read_only(const char* path, bool recursive) {
  MountAttr attr{MOUNT_ATTR_RDONLY, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, path, recursive ? AT_RECURSIVE : 0, &attr, sizeof(attr)) == 0) return 0;
  if (errno != ENOSYS) return errno;
  // Without mount_setattr (kernels before 5.12) only the top mount can be made read-only.
  if (::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | process_kept_mount_flags(path), nullptr) != 0)
    return errno;
  return 0;
}

// Makes the folders above `path` (a writable copy) that are missing, mode 0700; 0 or the errno.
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

// Makes the mount namespace of the plan; 0, or the errno with the step in `step`. Raw system calls only.
int process_enter_private_tmp(const PrivateTmpPlan& plan, int& step) {
  if (plan.user_namespace) {
    step = kTmpStepUserNamespace;
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    step = kTmpStepIdentityMaps;
    if (int err = process_write_identity_maps(plan.uid_map, plan.gid_map)) return err;
  }
  step = kTmpStepMountNamespace;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing mounted from here on reaches the machine's namespace.
  step = kTmpStepPrivateMounts;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  // Every source is opened before the first mount; the descriptors close with the exec.
  char sources[kViewMaxEntries][32];
  bool present[kViewMaxEntries];
  for (int i = 0; i < plan.entry_count; ++i) {
    const ViewEntry& entry = plan.entries[i];
    present[i] = true;
    if (entry.kind == kViewHide) continue;
    step = entry.kind == kViewCover ? kTmpStepCover : entry.kind == kViewReadOnly ? kTmpStepReadOnly : kTmpStepKeep;
    const int fd = ::open(entry.source, O_PATH | O_CLOEXEC | (entry.file ? 0 : O_DIRECTORY));
    if (fd < 0) {
      // A folder to protect that is gone needs no protecting.
      if (entry.kind == kViewReadOnly && (errno == ENOENT || errno == ENOTDIR)) {
        present[i] = false;
        continue;
      }
      return errno;
    }
    process_fd_path(fd, sources[i]);
  }
  int hidden[kViewMaxEntries];
  int hidden_count = 0;
  for (int i = 0; i < plan.entry_count; ++i) {
    const ViewEntry& entry = plan.entries[i];
    if (!present[i]) continue;
    char* path = entry.target;
    step = entry.kind == kViewCover  ? kTmpStepCover
           : entry.kind == kViewHide ? kTmpStepHide
           : entry.kind == kViewReadOnly ? kTmpStepReadOnly
                                         : kTmpStepKeep;
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      // A folder to hide that a folder over it hides already (one below /tmp) is left so.
      if (entry.kind == kViewHide) continue;
      // Anything else is seen where it is: the folders above it are made in the view (in the private
      // folder, or in an empty one standing over a hidden folder).
      if (int err = process_make_folders_above(path)) {
        if (entry.kind == kViewReadOnly) continue;
        return err;
      }
      if (entry.file) {
        const int made = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (made < 0) return errno;
        ::close(made);
      } else if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
        if (entry.kind == kViewReadOnly) continue;
        return errno;
      }
    } else if ((entry.kind == kViewHide || entry.kind == kViewReadOnly) && !S_ISDIR(st.st_mode)) {
      // A link in the system's folders (/bin into /usr) has the folder it leads to as its own entry.
      continue;
    }
    if (entry.kind == kViewHide) {
      if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755") != 0) return errno;
      const int fd = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return errno;
      hidden[hidden_count++] = fd;
      continue;
    }
    if (::mount(sources[i], path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    if (entry.kind == kViewReadOnly || entry.kind == kViewRead) {
      if (int err = process_make_read_only(path, true)) return err;
    }
  }
  // The empty folders were written only to make the folders above what is kept inside them.
  step = kTmpStepHide;
  for (int i = 0; i < hidden_count; ++i) {
    char at[32];
    process_fd_path(hidden[i], at);
    if (::mount(nullptr, at, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return errno;
  }
  return 0;
}

// Brings up the loopback interface of the network namespace just made, which the kernel makes down: the
// program's processes there then meet on 127.0.0.1, which no process outside reaches. 0 or the errno.
// Raw system calls only.
int process_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", sizeof("lo"));
  int err = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    err = errno;
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// Set in a failed start's errno when the files to serve could not be: the kernel would not install the
// filter or the listener could not be sent.
constexpr int kServeFailed = 1 << 24;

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
// CAP_SYS_BOOT load code into the kernel (a module, a kexec image); CAP_MKNOD makes a device node (a
// disk's, say) in a folder the command writes.
constexpr int kWithheldCapabilities[] = {CAP_SYS_PTRACE, CAP_SYS_ADMIN,  CAP_BPF,      CAP_PERFMON,
                                         CAP_SYS_RAWIO,  CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_MKNOD};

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

// Closes every descriptor from 3 up but the `count` ones kept (any may be -1; sorted here in place).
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

// The kernel reads a script's "#!" line from its first 256 bytes.
constexpr std::size_t kInterpreterRoom = 256;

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

// What supervisor_find_below counts when it is not to leave one process group out.
constexpr pid_t kAnyGroup = -1;

// The running processes below the supervisor `self` (outside the process group `outside_of`, unless that
// is kAnyGroup), into supervisor_scan.found; returns how many. Inside the commands' namespace the group a
// supervisor shares with its relay shows as 0 (its leader is outside), which is then what `outside_of` is.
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
    if (scan.below[i] && process.running && (outside_of == kAnyGroup || process.group != outside_of))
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
    quiet = supervisor_signal_below(self, kAnyGroup, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
  ::kill(0, SIGKILL);  // the supervisor's own group, itself included
  process_leave(127);
}

// After the command ended: SIGTERM to everything it left below the supervisor, in the group or out of
// it, a short grace, SIGKILL to what is left. Only then does the supervisor end: while it lives,
// whatever is below stays below it (it is their subreaper), so a process that leaves the group or the
// session at the last moment is still found, where after the supervisor's end it would belong to
// nobody of ours. Returns how many were running when the command ended (what they start meanwhile is
// ended too, not counted).
int supervisor_stop_strays(pid_t self, pid_t command, int lifeline, pid_t parent) {
  int status = 0;
  bool ended = false;
  // No child left means nothing below: what the command left behind comes back here as a child.
  if (!supervisor_reap(command, status, ended)) return 0;
  // A look that finds nothing running may still see zombies: what ended after the last reap. They are
  // reaped before the supervisor ends; its end would hand them to the process above, which never waits
  // for them.
  const int strays = supervisor_signal_below(self, kAnyGroup, SIGTERM);
  if (strays == 0) {
    supervisor_reap(command, status, ended);
    return 0;
  }
  for (int check = 0; check < kStrayGraceChecks; ++check) {
    supervisor_pause();
    if (supervisor_parent_ended(lifeline, parent)) supervisor_end_everything(self, command);
    supervisor_reap(command, status, ended);
    if (supervisor_find_below(self, kAnyGroup) == 0) {
      supervisor_reap(command, status, ended);
      return strays;
    }
  }
  for (int quiet = 0; quiet < 2;) {
    quiet = supervisor_signal_below(self, kAnyGroup, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
  return strays;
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

// Closes every descriptor but the kept ones (any may be -1).
void supervisor_keep_only(int first, int second, int third = -1) {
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

// The signals a supervisor (or a relay) acts on, as a descriptor: a child's end, the stop signals and
// the notice of its starter's end; -1 when the kernel refuses.
int supervisor_signal_fd(const ForkPlan& plan) {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  if (plan.parent_death_signal) sigaddset(&watched, plan.death_notice);
  return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
}

// ---- The relay of a confined start ----
//
// A confined command's supervisor must live inside the commands' PID namespace: only there is it the
// subreaper of what the command leaves behind, and only there does its look at /proc see the command's
// processes. A process joins a PID namespace only for the children it forks, so the pid a Child holds is
// a relay that stays outside: the leader of the group, whose namespaces it swaps for the commands' before
// it forks the supervisor into the same group. The relay passes the stop signals sent to it alone on to
// the supervisor, ends the group when this process ends, and ends the way the supervisor ends (the
// command's way). The supervisor watches the relay, as an unconfined one watches this process.
// Returns, in the supervisor only, a descriptor on the relay (or -1 where the kernel gives none).
int process_relay_into_sandbox(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  if (plan.parent_death_signal && ::prctl(PR_SET_PDEATHSIG, plan.death_notice) != 0) fail(errno);
  const int main_lifeline = process_pidfd_open(plan.parent);
  if (::getppid() != plan.parent) process_leave(127);
  const int relay_lifeline = process_pidfd_open(::getpid());
  if (plan.sandbox_user_ns >= 0 && ::setns(plan.sandbox_user_ns, CLONE_NEWUSER) != 0) fail(errno);
  if (::setns(plan.sandbox_mount_ns, CLONE_NEWNS) != 0) fail(errno);
  if (plan.sandbox_ipc_ns >= 0 && ::setns(plan.sandbox_ipc_ns, CLONE_NEWIPC) != 0) fail(errno);
  if (::setns(plan.sandbox_pid_ns, CLONE_NEWPID) != 0) fail(errno);
  const int signals = supervisor_signal_fd(plan);
  if (signals < 0) fail(errno);
  const pid_t supervisor = ::_Fork();
  if (supervisor < 0) fail(errno);
  if (supervisor == 0) {
    ::close(signals);
    if (main_lifeline >= 0) ::close(main_lifeline);
    return relay_lifeline;
  }
  // The report pipe now closes when the command's exec succeeds.
  supervisor_keep_only(signals, main_lifeline);
  for (;;) {
    pollfd watch[2] = {{signals, POLLIN, 0}, {main_lifeline, POLLIN, 0}};
    (void)::poll(watch, main_lifeline >= 0 ? 2 : 1, main_lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(main_lifeline, plan.parent)) {
      ::kill(0, SIGKILL);
      process_leave(127);
    }
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || (plan.parent_death_signal && sig == plan.death_notice))
        ::kill(supervisor, sig);
    }
    int status = 0;
    const pid_t ended = ::waitpid(supervisor, &status, WNOHANG | __WALL);
    if (ended == supervisor) supervisor_end_as(status);
  }
}

[[noreturn]] void process_supervise(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  // Every signal is blocked for good: the ones the supervisor acts on are read from a descriptor, and
  // any other signal sent to the group (meant for the command) must not end the supervisor.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  process_default_signals();  // an ignored SIGCHLD would reap children before the supervisor could
  if (::setpgid(0, 0) != 0) fail(errno);
  // Inside the namespace the parent is the relay, which the supervisor cannot name: getppid() gives 0
  // while it lives, and 1 (the namespace's holder) once it has ended.
  pid_t parent = plan.parent;
  int lifeline = -1;
  if (plan.confined) {
    lifeline = process_relay_into_sandbox(plan);
    parent = 0;
  }
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
  if (plan.parent_death_signal && ::prctl(PR_SET_PDEATHSIG, plan.death_notice) != 0) fail(errno);
  // Where the kernel gives no descriptor on a process, the parent is looked at four times a second.
  if (!plan.confined) lifeline = process_pidfd_open(plan.parent);
  // Opened before this look, so a parent that ends from now on is seen on the descriptor.
  if (::getppid() != parent) process_leave(127);
  const int signals = supervisor_signal_fd(plan);
  if (signals < 0) fail(errno);

  const pid_t command = ::_Fork();
  if (command < 0) fail(errno);
  if (command == 0) process_fork_child(plan, self);
  // Nothing else of this process stays open here: no pipe end of another child, nor the report pipe,
  // which now closes when the command's exec succeeds.
  supervisor_keep_only(signals, lifeline, plan.strays_fd);

  int command_status = 0;
  bool command_ended = false;
  for (;;) {
    pollfd watch[2] = {{signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    (void)::poll(watch, lifeline >= 0 ? 2 : 1, lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(lifeline, parent)) supervisor_end_everything(self, command);
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
        // A stop of the group, or of the child's pid alone: the command gets the signal as if it had been
        // sent to it (a stop of the group reaches it twice, which a stop request tolerates); what left
        // the group gets SIGTERM from here.
        if (!command_ended) ::kill(command, sig);
        (void)supervisor_signal_below(self, group, SIGTERM);
      } else if (plan.parent_death_signal && sig == plan.death_notice && !command_ended) {
        ::kill(command, *plan.parent_death_signal);
      }
    }
    supervisor_reap(command, command_status, command_ended);
    if (command_ended) {
      const int strays = supervisor_stop_strays(self, command, lifeline, parent);
      // Told before the end, so a caller that has seen the end finds the count there.
      if (plan.strays_fd >= 0) {
        ssize_t ignored = ::write(plan.strays_fd, &strays, sizeof(strays));
        (void)ignored;
      }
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

// Forks a child of ours that runs `child` (which never returns) and enters it in the books in the same
// hold of the lock as the fork; the pid, or -1 with the errno in `error`.
template <typename Child>
pid_t owned_fork(Child&& child, int& error) {
  OwnedChildren& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  const pid_t pid = ::fork();
  if (pid == 0) child();
  error = errno;
  if (pid > 0) owned.pids.insert(pid);
  return pid;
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

namespace {

// Everything a PrivateTmpPlan points at, alive until the fork is done.
struct PreparedPrivateTmp {
  PrivateTmpPlan plan;
  std::string uid_map, gid_map;
  struct Entry {
    std::string source, target;
    ViewKind kind;
    bool file;
  };
  std::vector<Entry> entries;
};

// The plan of a start with a private temporary folder; the error text names what is wrong.
Result<void> process_prepare_private_tmp(const SpawnOptions& options, const std::string& program,
                                         PreparedPrivateTmp& prepared) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path folder = stdfs::canonical(*options.private_tmp, ec);
  if (ec || !stdfs::is_directory(folder, ec))
    return oxv::fail(fmt::format("private temporary folder {}: {}", options.private_tmp->string(),
                                 process_os_error(ec ? ec.value() : ENOTDIR)));
  PrivateTmpPlan& plan = prepared.plan;
  plan.user_namespace = namespaces_need_user_namespace();
  prepared.uid_map = fmt::format("{0} {0} 1", ::geteuid());
  prepared.gid_map = fmt::format("{0} {0} 1", ::getegid());
  plan.uid_map = prepared.uid_map.c_str();
  plan.gid_map = prepared.gid_map.c_str();
  // /var/tmp may be a link to /tmp, or missing: each folder as the kernel resolves it, once.
  std::vector<std::string> targets;
  for (const char* shared : {"/tmp", "/var/tmp"}) {
    const stdfs::path resolved = stdfs::canonical(shared, ec);
    if (ec || !stdfs::is_directory(resolved, ec)) continue;
    if (std::find(targets.begin(), targets.end(), resolved.string()) == targets.end()) targets.push_back(resolved.string());
  }
  for (const auto& target : targets) prepared.entries.push_back({folder.string(), target, kViewCover, false});
  // While the program's commands run in their namespace, the start is shielded like them: the program's
  // folders and the application home read-only, every instance's private area and the program's hidden
  // folders empty; only what it is given is seen (common/command_sandbox.h).
  const std::optional<SandboxPlan> shield = command_sandbox_plan();
  const auto covered = [&](const stdfs::path& path) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return oxv::fs::is_within(path, target); });
  };
  const auto add = [&](const stdfs::path& given, ViewKind kind) -> Result<void> {
    const stdfs::path resolved = stdfs::canonical(given, ec);
    if (ec) return oxv::fail(fmt::format("work folder {}: {}", given.string(), ec.message()));
    // Without a shield only what lies below the covered folders needs seeing again.
    if (!shield && !covered(resolved)) return {};
    // Kept whole, /tmp would be the shared folder again.
    if (std::find(targets.begin(), targets.end(), resolved.string()) != targets.end())
      return oxv::fail(fmt::format("work folder {} is a shared temporary folder itself", resolved.string()));
    const bool file = !stdfs::is_directory(resolved, ec);
    prepared.entries.push_back({resolved.string(), resolved.string(), kind, file});
    return {};
  };
  for (const auto& keep : options.private_tmp_keep) OXV_TRY_VOID(add(keep, kViewKeep));
  for (const auto& input : options.private_tmp_read) OXV_TRY_VOID(add(input, kViewRead));
  // The private folder is seen at its own path too, where the child's TMPDIR names it.
  OXV_TRY_VOID(add(folder, kViewKeep));
  // The program runs from where it is (a script finds its siblings there): kept below /tmp as it is,
  // elsewhere seen read-only.
  if (const stdfs::path file = stdfs::canonical(program, ec); !ec) {
    const bool beside_shared =
        std::find(targets.begin(), targets.end(), file.parent_path().string()) != targets.end();
    const stdfs::path place = beside_shared ? file : file.parent_path();
    OXV_TRY_VOID(add(place, covered(place) ? kViewKeep : kViewRead));
  }
  if (shield) {
    for (const auto& hidden : shield->hidden) {
      struct stat st {};
      if (::lstat(hidden.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        prepared.entries.push_back({{}, hidden.string(), kViewHide, false});
    }
    for (const auto& read_only : shield->read_only) {
      struct stat st {};
      if (::lstat(read_only.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        prepared.entries.push_back({read_only.string(), read_only.string(), kViewReadOnly, false});
    }
  }
  // A folder before those inside it; on one path the more open view last, so it is the one seen.
  std::stable_sort(prepared.entries.begin(), prepared.entries.end(), [](const auto& a, const auto& b) {
    const stdfs::path pa(a.target), pb(b.target);
    if (pa != pb) return pa < pb;
    return a.kind < b.kind;
  });
  prepared.entries.erase(std::unique(prepared.entries.begin(), prepared.entries.end(),
                                     [](const auto& a, const auto& b) { return a.target == b.target && a.kind == b.kind; }),
                         prepared.entries.end());
  if (prepared.entries.size() > static_cast<std::size_t>(kViewMaxEntries))
    return oxv::fail(fmt::format("more than {} folders to bind", kViewMaxEntries));
  for (std::size_t i = 0; i < prepared.entries.size(); ++i) {
    auto& entry = prepared.entries[i];
    plan.entries[i] = {entry.kind == kViewHide ? nullptr : entry.source.c_str(), entry.target.data(), entry.kind,
                       entry.file};
  }
  plan.entry_count = static_cast<int>(prepared.entries.size());
  return {};
}

}  // namespace

std::optional<std::string> private_tmp_refusal() {
  static std::mutex lock;
  static std::unordered_map<uid_t, std::optional<std::string>> known;
  const uid_t uid = ::geteuid();
  std::lock_guard guard(lock);
  if (auto it = known.find(uid); it != known.end()) return it->second;
  // A child tries what such a start does, /tmp bound over itself, an empty folder over it and a system
  // folder made read-only; its copy of this process goes with it.
  PrivateTmpPlan plan;
  plan.user_namespace = namespaces_need_user_namespace();
  const std::string uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string gid_map = fmt::format("{0} {0} 1", ::getegid());
  plan.uid_map = uid_map.c_str();
  plan.gid_map = gid_map.c_str();
  std::string tmp = "/tmp", hidden = "/tmp", system = "/usr";
  plan.entries[0] = {"/tmp", tmp.data(), kViewCover, false};
  plan.entries[1] = {nullptr, hidden.data(), kViewHide, false};
  plan.entries[2] = {"/usr", system.data(), kViewReadOnly, false};
  plan.entry_count = 3;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fmt::format("pipe: {}", process_os_error(errno));
  int fork_error = 0;
  const pid_t pid = owned_fork(
      [&] {
        int outcome[2] = {0, 0};
        outcome[0] = process_enter_private_tmp(plan, outcome[1]);
        ssize_t ignored = ::write(report[1], outcome, sizeof(outcome));
        (void)ignored;
        process_leave(0);
      },
      fork_error);
  ::close(report[1]);
  std::optional<std::string> refusal;
  if (pid < 0) {
    refusal = fmt::format("fork: {}", process_os_error(fork_error));
  } else {
    int outcome[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(report[0], outcome, sizeof(outcome))) < 0 && errno == EINTR) {
    }
    owned_reap(pid);
    if (got != static_cast<ssize_t>(sizeof(outcome))) refusal = "the trial process ended without an answer";
    else if (outcome[0] != 0)
      refusal = fmt::format("{}: {}", private_tmp_step_text(outcome[1]), process_os_error(outcome[0]));
  }
  ::close(report[0]);
  known.emplace(uid, refusal);
  return refusal;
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


// ---- The commands' namespace holder ----
//
// Both processes of a holder are copies of this (threaded) process: like the supervisor they run on raw
// system calls and on what was prepared before the fork.

namespace {

// One record on the holder's report pipe.
struct HolderReport {
  int kind;  // kHolderPid, kHolderReady or kHolderFailed
  int step;  // a HolderStep when failed
  int error;
  int pid;
};
constexpr int kHolderPid = 1;
constexpr int kHolderReady = 2;
constexpr int kHolderFailed = 3;

enum HolderStep : int {
  kStepUserNamespace = 1,
  kStepIdentityMaps,
  kStepNamespaces,
  kStepFork,
  kStepPrivateMounts,
  kStepProc,
  kStepHide,
  kStepReadOnly,
  kStepKernelFiles,
  kStepNamespaceFiles,
};

const char* holder_step_text(int step) {
  switch (step) {
    case kStepUserNamespace: return "unshare(CLONE_NEWUSER)";
    case kStepIdentityMaps: return "uid_map/gid_map";
    case kStepNamespaces: return "unshare(CLONE_NEWNS|CLONE_NEWPID)";
    case kStepFork: return "fork";
    case kStepPrivateMounts: return "mount --make-rprivate /";
    case kStepProc: return "mount proc /proc";
    case kStepHide: return "mount tmpfs";
    case kStepReadOnly: return "mount --bind -o ro";
    case kStepKernelFiles: return "mount --bind -o ro /proc/sys /sys";
    case kStepNamespaceFiles: return "/proc/self/ns";
  }
  return "start";
}

// Everything the holder's two processes use, made before the fork.
struct HolderForkPlan {
  bool user_namespace;
  bool root;  // the commands run as the machine's root
  const char* uid_map;
  const char* gid_map;
  std::vector<const char*> hidden;
  std::vector<const char*> read_only;
  std::vector<const char*> writable;
  pid_t parent;
  int report;   // write end
  int control;  // read end
  int ack;      // write end
};

void holder_report(int fd, int kind, int step, int error, int pid) {
  const HolderReport report{kind, step, error, pid};
  ssize_t ignored = ::write(fd, &report, sizeof(report));
  (void)ignored;
}

[[noreturn]] void holder_failed(const HolderForkPlan& plan, int step, int error) {
  holder_report(plan.report, kHolderFailed, step, error, 0);
  process_leave(127);
}

// Binds the folder (or file) onto itself and makes that mount and every mount below it read-only. The
// flags a mount already has (nosuid, nodev, and in a user namespace the locked ones) stay as they are.
int holder_bind_read_only(const char* path) {
  if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  return process_make_read_only(path, true);
}

// Binds the folder onto itself writable again below a read-only mount: the new mount starts with the
// read-only flag of the one it was taken from, which is then cleared on it alone. A folder that is not
// below a read-only mount stays as it is.
int holder_bind_writable(const char* path) {
  struct statvfs info {};
  if (::statvfs(path, &info) == 0 && (info.f_flag & ST_RDONLY) == 0) return 0;
  if (::mount(path, path, nullptr, MS_BIND, nullptr) != 0) return errno;
  MountAttr attr{0, MOUNT_ATTR_RDONLY, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, path, 0, &attr, sizeof(attr)) == 0) return 0;
  if (errno != ENOSYS) return errno;
  if (::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | process_kept_mount_flags(path), nullptr) != 0) return errno;
  return 0;
}

// An existing folder, not a link; the plan's paths are canonical, so a link here is one the system has
// (/bin as a link into /usr), and what it points at has its own entry.
bool holder_is_real_dir(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Ends every process the holder adopted: SIGTERM, 20 looks 5 ms apart, SIGKILL, until none is left.
void holder_end_adopted() {
  for (int round = 0; round < 64; ++round) {
    while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
    const int count = supervisor_list_processes();
    int running = 0;
    for (int i = 0; i < count; ++i) {
      const SupervisedProcess& process = supervisor_scan.processes[i];
      if (process.parent == 1 && process.running) {
        ::kill(process.pid, SIGTERM);
        ++running;
      }
    }
    if (running == 0) return;
    for (int check = 0; check < kStrayGraceChecks; ++check) {
      supervisor_pause();
      while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
      }
    }
    const int left = supervisor_list_processes();
    for (int i = 0; i < left; ++i) {
      const SupervisedProcess& process = supervisor_scan.processes[i];
      if (process.parent == 1 && process.running) ::kill(process.pid, SIGKILL);
    }
  }
}

// The namespace's init: sets the mounts up, reports, then ends what it adopts, at once on request and
// otherwise every second.
[[noreturn]] void holder_inner(const HolderForkPlan& plan) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != 0) process_leave(127);  // the outer process (outside this namespace) has ended
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) holder_failed(plan, kStepPrivateMounts, errno);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    holder_failed(plan, kStepProc, errno);
  for (const char* path : plan.hidden) {
    if (::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k,mode=0555") != 0)
      holder_failed(plan, kStepHide, errno);
  }
  for (const char* path : plan.read_only) {
    if (!holder_is_real_dir(path)) continue;
    if (int err = holder_bind_read_only(path)) holder_failed(plan, kStepReadOnly, err);
  }
  // A folder that cannot be made writable again stays read-only: the commands lose a place to write, and
  // nothing is opened to them that the plan keeps read-only.
  for (const char* path : plan.writable) {
    if (holder_is_real_dir(path)) (void)holder_bind_writable(path);
  }
  // A root command (the machine's root, in a user namespace mapped to itself too) could otherwise reach
  // past the namespace through the kernel's settings: a core pattern or a uevent helper runs a program as
  // the machine's root. Any other user cannot write them anyway, so there a refusal is no failure.
  for (const char* path : {"/proc/sys", "/proc/sysrq-trigger", "/sys"}) {
    struct stat st {};
    if (::lstat(path, &st) != 0) continue;
    if (int err = holder_bind_read_only(path); err != 0 && plan.root) holder_failed(plan, kStepKernelFiles, err);
  }
  // This process cannot be dumped, so the program may not open its namespaces from outside (a process
  // in a user namespace of the program's own included): they go to it as descriptors with the verdict.
  {
    const int namespaces[3] = {::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC),
                               ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC),
                               ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC)};
    for (int fd : namespaces)
      if (fd < 0) holder_failed(plan, kStepNamespaceFiles, errno);
    const HolderReport report{kHolderReady, 0, 0, 0};
    if (descriptor_passing::send(plan.report, &report, sizeof(report), namespaces, 3) < 0) process_leave(127);
    for (int fd : namespaces) ::close(fd);
  }
  ::close(plan.report);
  for (;;) {
    pollfd watch{plan.control, POLLIN, 0};
    const int ready = ::poll(&watch, 1, 1000);
    char request = 0;
    const bool asked = ready > 0 && ::read(plan.control, &request, 1) == 1;
    if (ready > 0 && !asked && (watch.revents & (POLLHUP | POLLERR)) != 0) process_leave(0);
    holder_end_adopted();
    if (asked) {
      ssize_t ignored = ::write(plan.ack, &request, 1);
      (void)ignored;
    }
  }
}

// The holder's parent, a child of this process: makes the namespaces, forks their init, tells this
// process its pid, and ends it when this process ends.
[[noreturn]] void holder_outer(const HolderForkPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  process_default_signals();
  // A group of its own, so that no stop of a command's group reaches it.
  (void)::setpgid(0, 0);
  const int lifeline = process_pidfd_open(plan.parent);
  if (::getppid() != plan.parent) process_leave(127);
  // Nothing of this process's other descriptors (pipe ends of other children above all) may live on in
  // a process that lasts as long as the program.
  {
    int keep[] = {plan.report, plan.control, plan.ack, lifeline};
    process_close_above_stdio_keeping(keep, 4);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      for (int target = 0; target < 3; ++target) ::dup2(null, target);
      if (null > 2) ::close(null);
    }
  }
  if (plan.user_namespace) {
    if (::unshare(CLONE_NEWUSER) != 0) holder_failed(plan, kStepUserNamespace, errno);
    // No command runs yet that could use the dumpable moment: the holder is made before the first
    // confined start.
    if (int err = process_write_identity_maps(plan.uid_map, plan.gid_map)) holder_failed(plan, kStepIdentityMaps, err);
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) holder_failed(plan, kStepNamespaces, errno);
  const int signals = [] {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    return ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  }();
  const pid_t holder = ::_Fork();
  if (holder < 0) holder_failed(plan, kStepFork, errno);
  if (holder == 0) holder_inner(plan);
  holder_report(plan.report, kHolderPid, 0, 0, holder);
  supervisor_keep_only(signals, lifeline);
  for (;;) {
    pollfd watch[2] = {{signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    (void)::poll(watch, lifeline >= 0 ? 2 : 1, lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(lifeline, plan.parent)) {
      // The end of the namespace's init ends everything in the namespace.
      ::kill(holder, SIGKILL);
      process_leave(0);
    }
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    }
    if (::waitpid(holder, nullptr, WNOHANG | __WALL) == holder) process_leave(0);
  }
}

}  // namespace

Result<HolderHandles> start_namespace_holder(const HolderPlan& plan) {
  HolderForkPlan fork_plan{};
  fork_plan.user_namespace = plan.user_namespace;
  fork_plan.root = ::geteuid() == 0;
  const std::string uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string gid_map = fmt::format("{0} {0} 1", ::getegid());
  fork_plan.uid_map = uid_map.c_str();
  fork_plan.gid_map = gid_map.c_str();
  for (const auto& path : plan.hidden) fork_plan.hidden.push_back(path.c_str());
  for (const auto& path : plan.read_only) fork_plan.read_only.push_back(path.c_str());
  for (const auto& path : plan.writable) fork_plan.writable.push_back(path.c_str());
  fork_plan.parent = ::getpid();

  int report[2], control[2], ack[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0)
    return oxv::fail(fmt::format("socketpair: {}", process_os_error(errno)));
  if (::pipe2(control, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return oxv::fail(fmt::format("pipe: {}", process_os_error(err)));
  }
  if (::pipe2(ack, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {report[0], report[1], control[0], control[1]}) ::close(fd);
    return oxv::fail(fmt::format("pipe: {}", process_os_error(err)));
  }
  fork_plan.report = report[1];
  fork_plan.control = control[0];
  fork_plan.ack = ack[1];

  HolderHandles handles;
  int fork_error = 0;
  const pid_t outer = owned_fork([&fork_plan] { holder_outer(fork_plan); }, fork_error);
  for (int fd : {report[1], control[0], ack[1]}) ::close(fd);
  handles.control = control[1];
  handles.ack = ack[0];
  if (outer < 0) {
    ::close(report[0]);
    stop_namespace_holder(handles);
    return oxv::fail(fmt::format("fork: {}", process_os_error(fork_error)));
  }
  handles.outer = outer;

  // The pid comes from the outer process, the verdict from the holder; both within a few seconds.
  std::string failure;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The holder may report before its parent has told its pid: both are awaited.
  while (failure.empty() && !(ready && handles.holder > 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) == 0) {
      failure = "the namespace's holder did not answer";
      break;
    }
    HolderReport record{};
    int namespaces[3] = {-1, -1, -1};
    const ssize_t got = descriptor_passing::receive(report[0], &record, sizeof(record), namespaces, 3);
    if (got != static_cast<ssize_t>(sizeof(record))) {
      failure = "the namespace's holder ended";
    } else if (record.kind == kHolderPid) {
      handles.holder = record.pid;
    } else if (record.kind == kHolderReady) {
      ready = namespaces[1] >= 0 && namespaces[2] >= 0;
      if (!ready) failure = "the namespace's holder sent no namespaces";
      if (plan.user_namespace) {
        handles.user_ns = namespaces[0];
      } else if (namespaces[0] >= 0) {
        ::close(namespaces[0]);
      }
      handles.mount_ns = namespaces[1];
      handles.pid_ns = namespaces[2];
    } else {
      failure = fmt::format("{}: {}", holder_step_text(record.step), process_os_error(record.error));
    }
  }
  ::close(report[0]);
  if (failure.empty() && handles.holder <= 0) failure = "the namespace's holder ended";
  // Opened while the holder runs (it has just answered), so the number cannot belong to another process.
  if (failure.empty()) handles.holder_fd = process_pidfd_open(handles.holder);
  if (!failure.empty()) {
    stop_namespace_holder(handles);
    return oxv::fail(failure);
  }
  return handles;
}

bool namespace_holder_alive(const HolderHandles& handles) {
  if (handles.holder_fd >= 0) {
    pollfd probe{handles.holder_fd, POLLIN, 0};
    return ::poll(&probe, 1, 0) == 0;
  }
  // Without a pidfd: the holder's parent ends as soon as the holder has.
  if (handles.outer <= 0) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(handles.outer), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void stop_namespace_holder(HolderHandles& handles) {
  for (int* fd : {&handles.control, &handles.ack, &handles.user_ns, &handles.mount_ns, &handles.pid_ns,
                  &handles.holder_fd})
    process_close_fd(*fd);
  if (handles.outer > 0) {
    // The outer process ends on SIGKILL at once; the holder goes with it (its parent-death signal), and
    // with the holder everything in the namespace.
    ::kill(handles.outer, SIGKILL);
    if (handles.holder > 0) ::kill(handles.holder, SIGKILL);
    owned_reap(handles.outer);
  }
  handles.outer = -1;
  handles.holder = -1;
}

// ---- One run's commands' namespaces ----
//
// Made by a short-lived copy of this (threaded) process from the holder's namespaces, on raw system
// calls and what was prepared before the fork, like the holder.

namespace {

struct ScopeReport {
  int kind;  // kHolderReady or kHolderFailed
  int step;  // a ScopeStep when failed
  int error;
  int home_overlay;
};

enum ScopeStep : int {
  kScopeJoin = 1,
  kScopeUnshare,
  kScopeClone,
  kScopeReadOnly,
  kScopeTmp,
  kScopeHome,
  kScopePlace,
  kScopeDev,
  kScopeNamespaceFiles,
};

const char* scope_step_text(int step) {
  switch (step) {
    case kScopeJoin: return "setns";
    case kScopeUnshare: return "unshare(CLONE_NEWNS|CLONE_NEWIPC)";
    case kScopeClone: return "open_tree";
    case kScopeReadOnly: return "mount_setattr -o ro";
    case kScopeTmp: return "mount tmpfs /tmp";
    case kScopeHome: return "mount the home folder";
    case kScopePlace: return "move_mount";
    case kScopeDev: return "mount /dev";
    case kScopeNamespaceFiles: return "/proc/self/ns";
  }
  return "start";
}

constexpr const char* kScopeDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr int kScopeDeviceCount = sizeof(kScopeDevices) / sizeof(kScopeDevices[0]);

// A folder to place in the namespace: where it goes and the folders to make above it first (only those
// in a scratch folder can be made; the rest exist already).
struct ScopeTarget {
  const char* path;
  std::vector<const char*> above;
};

struct ScopeForkPlan {
  bool user_namespace;
  int user_ns;
  int mount_ns;
  int pid_ns;
  int report;  // write end
  std::vector<ScopeTarget> writable;
  const ScopeTarget* home = nullptr;
  const char* overlay_options;  // lowerdir, upperdir and workdir in the staging folder
  std::vector<const char*> rehidden;  // the hidden folders in the home's staged view
  std::vector<ScopeTarget> tmp_folders;
  std::vector<ScopeTarget> kept;
  const char* device_paths[kScopeDeviceCount];
  int* writable_fds;  // room for one descriptor per writable folder
  int* kept_fds;      // and per kept one
};

constexpr const char* kScopeStage = "/tmp/.oxvantis-scope";
constexpr const char* kScopeStageTmp = "/tmp/.oxvantis-scope/tmp";
constexpr const char* kScopeStageShm = "/tmp/.oxvantis-scope/shm";
constexpr const char* kScopeStageUpper = "/tmp/.oxvantis-scope/upper";
constexpr const char* kScopeStageWork = "/tmp/.oxvantis-scope/work";
constexpr const char* kScopeStageLower = "/tmp/.oxvantis-scope/lower";
constexpr const char* kScopeStageView = "/tmp/.oxvantis-scope/view";

[[noreturn]] void scope_failed(const ScopeForkPlan& plan, int step, int error) {
  const ScopeReport report{kHolderFailed, step, error, 0};
  ssize_t ignored = ::write(plan.report, &report, sizeof(report));
  (void)ignored;
  process_leave(127);
}

int scope_open_tree(const char* path, bool recursive) {
  return static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, path,
                                    OPEN_TREE_CLONE | O_CLOEXEC | (recursive ? AT_RECURSIVE : 0)));
}

int scope_move_mount(int fd, const char* target) {
  return static_cast<int>(::syscall(SYS_move_mount, fd, "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH));
}

int scope_set_attr(int dirfd, const char* path, unsigned flags, std::uint64_t set, std::uint64_t clear) {
  MountAttr attr{set, clear, 0, 0};
  return static_cast<int>(::syscall(SYS_mount_setattr, dirfd, path, flags, &attr, sizeof(attr)));
}

// Makes the target and the folders above it where a scratch folder stands (those that exist, or cannot
// be made on a read-only mount, are passed over: the placing then tells whether the target is there).
void scope_make_above(const ScopeTarget& target) {
  for (const char* folder : target.above) (void)::mkdir(folder, 0755);
  (void)::mkdir(target.path, 0755);
}

[[noreturn]] void scope_maker(const ScopeForkPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  {
    // Nothing of this process's other descriptors lives on here, not even for a moment's longer.
    int keep[] = {plan.report, plan.user_ns, plan.mount_ns, plan.pid_ns};
    process_close_above_stdio_keeping(keep, 4);
  }
  if (plan.user_ns >= 0 && ::setns(plan.user_ns, CLONE_NEWUSER) != 0) scope_failed(plan, kScopeJoin, errno);
  if (::setns(plan.mount_ns, CLONE_NEWNS) != 0) scope_failed(plan, kScopeJoin, errno);
  // The namespaces are made by a child in the commands' PID namespace, whose /proc names it.
  if (::setns(plan.pid_ns, CLONE_NEWPID) != 0) scope_failed(plan, kScopeJoin, errno);
  const pid_t inner = ::_Fork();
  if (inner < 0) scope_failed(plan, kScopeJoin, errno);
  if (inner > 0) {
    int status = 0;
    while (::waitpid(inner, &status, __WALL) < 0 && errno == EINTR) {
    }
    process_leave(0);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) scope_failed(plan, kScopeUnshare, errno);

  // What stays writable is taken (with what is mounted below it) before the whole tree turns read-only,
  // and so is what is placed where a scratch folder will cover it: folders below /tmp, the home, the
  // devices.
  int* const writable = plan.writable_fds;
  for (std::size_t i = 0; i < plan.writable.size(); ++i) {
    const int fd = scope_open_tree(plan.writable[i].path, true);
    if (fd < 0) scope_failed(plan, kScopeClone, errno);
    // Taken from a read-only folder: writable on its own again; what is mounted below it keeps its state.
    (void)scope_set_attr(fd, "", AT_EMPTY_PATH, 0, MOUNT_ATTR_RDONLY);
    // No device node or set-id program made there works, here or below.
    if (scope_set_attr(fd, "", AT_EMPTY_PATH | AT_RECURSIVE, MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID, 0) != 0)
      scope_failed(plan, kScopeClone, errno);
    writable[i] = fd;
  }
  for (std::size_t i = 0; i < plan.kept.size(); ++i)
    if ((plan.kept_fds[i] = scope_open_tree(plan.kept[i].path, true)) < 0) scope_failed(plan, kScopeClone, errno);
  int home = -1;
  if (plan.home && (home = scope_open_tree(plan.home->path, true)) < 0) scope_failed(plan, kScopeClone, errno);
  int devices[kScopeDeviceCount];
  for (int i = 0; i < kScopeDeviceCount; ++i) devices[i] = scope_open_tree(plan.device_paths[i], false);

  if (scope_set_attr(AT_FDCWD, "/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) != 0) scope_failed(plan, kScopeReadOnly, errno);
  // The namespace's /proc itself stays as it was (a process writes its own files there); its kernel
  // settings are a read-only mount of their own.
  (void)scope_set_attr(AT_FDCWD, "/proc", 0, 0, MOUNT_ATTR_RDONLY);

  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) scope_failed(plan, kScopeTmp, errno);
  if (::mkdir(kScopeStage, 0700) != 0 || ::mkdir(kScopeStageTmp, 01777) != 0 || ::chmod(kScopeStageTmp, 01777) != 0 ||
      ::mkdir(kScopeStageShm, 01777) != 0 || ::chmod(kScopeStageShm, 01777) != 0 || ::mkdir(kScopeStageUpper, 0755) != 0 ||
      ::mkdir(kScopeStageWork, 0755) != 0 || ::mkdir(kScopeStageLower, 0755) != 0 || ::mkdir(kScopeStageView, 0755) != 0)
    scope_failed(plan, kScopeTmp, errno);
  // Kept for the program, which looks at what the commands left in the scratch: the staging folder as
  // this mount holds it, where nothing mounted later below /tmp (on the scratch's own binding) is seen.
  const int stage = ::open(kScopeStage, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stage < 0) scope_failed(plan, kScopeTmp, errno);

  // The home's view: the home as it is, its changes kept in the scratch folder; where the kernel refuses
  // the overlay, an empty scratch folder. The hidden folders below it are hidden there again (an overlay
  // shows the folder's own file system, not what is mounted on it).
  int view = -1;
  bool overlay = false;
  if (home >= 0) {
    if (scope_move_mount(home, kScopeStageLower) != 0) scope_failed(plan, kScopeHome, errno);
    overlay = ::mount("overlay", kScopeStageView, "overlay", MS_NODEV | MS_NOSUID, plan.overlay_options) == 0;
    if (overlay) {
      for (const char* hidden : plan.rehidden)
        if (::mount("tmpfs", hidden, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k,mode=0555") != 0 &&
            errno != ENOENT)
          scope_failed(plan, kScopeHome, errno);
    } else if (::mount(kScopeStageUpper, kScopeStageView, nullptr, MS_BIND | MS_NODEV | MS_NOSUID, nullptr) != 0) {
      scope_failed(plan, kScopeHome, errno);
    }
    if ((view = scope_open_tree(kScopeStageView, true)) < 0) scope_failed(plan, kScopeClone, errno);
  }
  const int shm = scope_open_tree(kScopeStageShm, false);
  if (shm < 0) scope_failed(plan, kScopeClone, errno);
  struct stat var_tmp {};
  if (::lstat("/var/tmp", &var_tmp) == 0 && S_ISDIR(var_tmp.st_mode) &&
      ::mount(kScopeStageTmp, "/var/tmp", nullptr, MS_BIND, nullptr) != 0)
    scope_failed(plan, kScopeTmp, errno);
  // The scratch folder stands over /tmp itself; the staging folder beside it is out of sight from now on.
  if (::mount(kScopeStageTmp, "/tmp", nullptr, MS_BIND, nullptr) != 0) scope_failed(plan, kScopeTmp, errno);
  for (const ScopeTarget& folder : plan.tmp_folders) scope_make_above(folder);
  if (view >= 0) {
    scope_make_above(*plan.home);
    if (scope_move_mount(view, plan.home->path) != 0) scope_failed(plan, kScopePlace, errno);
  }
  for (std::size_t i = 0; i < plan.kept.size(); ++i) {
    scope_make_above(plan.kept[i]);
    if (scope_move_mount(plan.kept_fds[i], plan.kept[i].path) != 0) scope_failed(plan, kScopePlace, errno);
    if (scope_set_attr(AT_FDCWD, plan.kept[i].path, AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) != 0)
      scope_failed(plan, kScopeReadOnly, errno);
  }
  for (std::size_t i = 0; i < plan.writable.size(); ++i) {
    scope_make_above(plan.writable[i]);
    if (scope_move_mount(writable[i], plan.writable[i].path) != 0) scope_failed(plan, kScopePlace, errno);
  }

  // A /dev of the harmless devices, links to this process's descriptors, a pty instance of its own and
  // the scratch /dev/shm; no disk, loop or other device.
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) scope_failed(plan, kScopeDev, errno);
  for (int i = 0; i < kScopeDeviceCount; ++i) {
    if (devices[i] < 0) continue;
    const int made = ::open(plan.device_paths[i], O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (made < 0) scope_failed(plan, kScopeDev, errno);
    ::close(made);
    if (scope_move_mount(devices[i], plan.device_paths[i]) != 0) scope_failed(plan, kScopeDev, errno);
  }
  if (::mkdir("/dev/pts", 0755) != 0 || ::mkdir("/dev/shm", 01777) != 0) scope_failed(plan, kScopeDev, errno);
  // Without a pty instance of their own commands get none (the machine's ptys stay out of reach).
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0)
    (void)::symlink("pts/ptmx", "/dev/ptmx");
  if (scope_move_mount(shm, "/dev/shm") != 0) scope_failed(plan, kScopeDev, errno);
  for (const auto& [link, target] : {std::pair{"/dev/fd", "/proc/self/fd"}, std::pair{"/dev/stdin", "/proc/self/fd/0"},
                                     std::pair{"/dev/stdout", "/proc/self/fd/1"},
                                     std::pair{"/dev/stderr", "/proc/self/fd/2"}})
    if (::symlink(target, link) != 0) scope_failed(plan, kScopeDev, errno);
  if (scope_set_attr(AT_FDCWD, "/dev", 0, MOUNT_ATTR_RDONLY, 0) != 0) scope_failed(plan, kScopeDev, errno);

  const int namespaces[2] = {::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC),
                             ::open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC)};
  for (int fd : namespaces)
    if (fd < 0) scope_failed(plan, kScopeNamespaceFiles, errno);
  const ScopeReport report{kHolderReady, 0, 0, overlay ? 1 : 0};
  const int sent[3] = {namespaces[0], namespaces[1], stage};
  if (descriptor_passing::send(plan.report, &report, sizeof(report), sent, 3) < 0) process_leave(127);
  process_leave(0);
}

// The folders above `path` that lie below one of the scratch folders, outermost first.
std::vector<std::string> scope_folders_above(const std::filesystem::path& path,
                                             const std::vector<std::filesystem::path>& scratch) {
  std::vector<std::string> above;
  std::filesystem::path at;
  for (const auto& part : path.parent_path()) {
    at /= part;
    for (const auto& root : scratch)
      if (at != root && oxv::fs::is_within(at, root)) {
        above.push_back(at.string());
        break;
      }
  }
  return above;
}

}  // namespace

Result<ScopeHandles> make_command_scope(const ScopeMountPlan& plan) {
  ScopeForkPlan fork_plan{};
  fork_plan.user_namespace = plan.user_ns >= 0;
  fork_plan.user_ns = plan.user_ns;
  fork_plan.mount_ns = plan.mount_ns;
  fork_plan.pid_ns = plan.pid_ns;
  // Every text the maker uses lives here until it has answered.
  std::deque<std::string> paths;
  std::deque<std::vector<std::string>> aboves;
  std::vector<std::filesystem::path> scratch{"/tmp", "/var/tmp"};
  if (plan.home) scratch.push_back(*plan.home);
  const auto target = [&](const std::filesystem::path& path) {
    ScopeTarget made;
    made.path = paths.emplace_back(path.string()).c_str();
    for (const auto& folder : aboves.emplace_back(scope_folders_above(path, scratch))) made.above.push_back(folder.c_str());
    return made;
  };
  for (const auto& path : plan.writable) fork_plan.writable.push_back(target(path));
  std::vector<int> writable_fds(plan.writable.size(), -1);
  fork_plan.writable_fds = writable_fds.data();
  for (const auto& path : plan.kept) fork_plan.kept.push_back(target(path));
  std::vector<int> kept_fds(plan.kept.size(), -1);
  fork_plan.kept_fds = kept_fds.data();
  for (const auto& path : plan.tmp_folders) fork_plan.tmp_folders.push_back(target(path));
  ScopeTarget home_target;
  std::string overlay_options;
  if (plan.home) {
    home_target = target(*plan.home);
    fork_plan.home = &home_target;
    overlay_options = fmt::format("lowerdir={},upperdir={},workdir={}{}", kScopeStageLower, kScopeStageUpper,
                                  kScopeStageWork, fork_plan.user_namespace ? ",userxattr" : "");
    for (const auto& hidden : plan.hidden) {
      if (!oxv::fs::is_within(hidden, *plan.home) || hidden == *plan.home) continue;
      const auto below = hidden.lexically_relative(*plan.home);
      fork_plan.rehidden.push_back(paths.emplace_back((std::filesystem::path(kScopeStageView) / below).string()).c_str());
    }
  }
  fork_plan.overlay_options = overlay_options.c_str();
  std::string device_texts[kScopeDeviceCount];
  for (int i = 0; i < kScopeDeviceCount; ++i) {
    device_texts[i] = std::string("/dev/") + kScopeDevices[i];
    fork_plan.device_paths[i] = device_texts[i].c_str();
  }

  int report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0)
    return oxv::fail(fmt::format("socketpair: {}", process_os_error(errno)));
  fork_plan.report = report[1];
  int fork_error = 0;
  const pid_t maker = owned_fork([&fork_plan] { scope_maker(fork_plan); }, fork_error);
  ::close(report[1]);
  if (maker < 0) {
    ::close(report[0]);
    return oxv::fail(fmt::format("fork: {}", process_os_error(fork_error)));
  }
  ScopeHandles handles;
  std::string failure;
  pollfd watch{report[0], POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&watch, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    failure = "the commands' namespace was not made in time";
    ::kill(maker, SIGKILL);
  } else {
    ScopeReport record{};
    int namespaces[3] = {-1, -1, -1};
    const ssize_t got = descriptor_passing::receive(report[0], &record, sizeof(record), namespaces, 3);
    if (got != static_cast<ssize_t>(sizeof(record))) {
      failure = "the maker of the commands' namespace ended";
    } else if (record.kind == kHolderReady && namespaces[0] >= 0 && namespaces[1] >= 0 && namespaces[2] >= 0) {
      handles.mount_ns = namespaces[0];
      handles.ipc_ns = namespaces[1];
      handles.scratch = namespaces[2];
      handles.home_overlay = record.home_overlay != 0;
      namespaces[0] = namespaces[1] = namespaces[2] = -1;
    } else if (record.kind == kHolderReady) {
      failure = "the maker of the commands' namespace sent no namespaces";
    } else {
      failure = fmt::format("{}: {}", scope_step_text(record.step), process_os_error(record.error));
    }
    for (int& fd : namespaces) process_close_fd(fd);
  }
  ::close(report[0]);
  owned_reap(maker);
  if (!failure.empty()) return oxv::fail(failure);
  return handles;
}

}  // namespace oxv::process

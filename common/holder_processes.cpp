// The namespace holder's two processes (common/holder_processes.h).
//
// After fork(): this file runs in copies of the program's threaded process: raw system calls only
// (scripts/check_after_fork.py).
#include "common/holder_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/descriptor_passing.h"
#include "common/forked_steps.h"

namespace oxv::process {
namespace {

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
  struct statfs info {};
  if (::statfs(path, &info) == 0 && (info.f_flags & ST_RDONLY) == 0) return 0;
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
  // The folders above the private areas become mount points of the namespace: rename() and rmdir() of
  // a mount point fail there (EBUSY), so no command can move an area's folder, or one above it, aside
  // and put a folder of its own in its place. A folder that is gone needs no pin.
  for (const char* path : plan.pinned) {
    if (!holder_is_real_dir(path)) continue;
    if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) holder_failed(plan, kStepPin, errno);
  }
  // What the program keeps beside the areas is read-only to the commands (the folders they write there
  // are made writable again below).
  for (const char* path : plan.guarded) {
    if (!holder_is_real_dir(path)) continue;
    if (int err = holder_bind_read_only(path)) holder_failed(plan, kStepReadOnly, err);
  }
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

}  // namespace

// The holder's parent, a child of this process: makes the namespaces, forks their init, tells this
// process its pid, and ends it when this process ends.
void holder_outer(const HolderForkPlan& plan) {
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

}  // namespace oxv::process

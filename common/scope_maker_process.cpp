// The maker of one run's commands' namespaces (common/scope_maker_process.h).
//
// After fork(): this file runs in copies of the program's threaded process: raw system calls only
// (scripts/check_after_fork.py).
#include "common/scope_maker_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/descriptor_passing.h"
#include "common/forked_steps.h"

namespace oxv::process {
namespace {

[[noreturn]] void scope_failed(const ScopeForkPlan& plan, int step, int error) {
  const ScopeReport report{kScopeFailed, step, error, 0};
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
}  // namespace

void scope_maker(const ScopeForkPlan& plan) {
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
  const ScopeReport report{kScopeReady, 0, 0, overlay ? 1 : 0};
  const int sent[3] = {namespaces[0], namespaces[1], stage};
  if (descriptor_passing::send(plan.report, &report, sizeof(report), sent, 3) < 0) process_leave(127);
  process_leave(0);
}

}  // namespace oxv::process

// The private /tmp's view and the private network, made in the started program's copy
// (common/private_tmp_view.h).
//
// After fork(): this file runs in forked copies of the program's threaded process: raw system calls
// only (scripts/check_after_fork.py).
#include "common/private_tmp_view.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/forked_steps.h"

namespace oxv::process {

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

void private_tmp_trial(const PrivateTmpPlan& plan, int report) {
  int outcome[2] = {0, 0};
  outcome[0] = process_enter_private_tmp(plan, outcome[1]);
  ssize_t ignored = ::write(report, outcome, sizeof(outcome));
  (void)ignored;
  process_leave(0);
}

}  // namespace oxv::process

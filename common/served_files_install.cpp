// The served files' filter, installed in the command just before its exec (common/served_files.h).
//
// After fork(): this file runs in the command's copy of the program's threaded process: raw system
// calls only (scripts/check_after_fork.py).
#include "common/served_files.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "common/descriptor_passing.h"

namespace oxv::process::served_files {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
constexpr int kWatched[] = {__NR_open, __NR_openat, __NR_openat2, __NR_readlink, __NR_readlinkat};
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
constexpr int kWatched[] = {__NR_openat, __NR_openat2, __NR_readlinkat};
#else
#error "served files: no system call table for this architecture"
#endif
constexpr std::size_t kWatchedCount = std::size(kWatched);

}  // namespace

int install(int notice_fd) {
  // Load the architecture; another one (a 32-bit call) goes through. Then the watched calls go to the
  // listener, every other one through.
  sock_filter filter[kWatchedCount + 6];
  std::size_t n = 0;
  filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (std::size_t i = 0; i < kWatchedCount; ++i)
    filter[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kWatched[i]),
                           static_cast<unsigned char>(kWatchedCount - i), 0);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
  sock_fprog program{static_cast<unsigned short>(n), filter};
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) return errno;
  const int fd = static_cast<int>(listener);
  const char byte = 'L';
  const int err = descriptor_passing::send(notice_fd, &byte, 1, &fd, 1) == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace oxv::process::served_files

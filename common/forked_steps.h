// The steps every forked helper of the launch layer shares: the supervisor and its command
// (common/process_supervisor.h, common/forked_command.h), the confined relay, the private /tmp's view, the
// namespace holder and the maker of a run's namespaces. This is the only place such helpers live.
//
// After fork(): everything here runs in copies of the program's threaded process, before an exec or for
// the copy's whole life, where only async-signal-safe calls are allowed: raw system calls and static
// buffers, no allocation, lock, log or exception. scripts/check_after_fork.py holds the calls they make.
// The program's own thread may call them too (a pidfd, a descriptor closed).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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

namespace oxv::process {

// How a forked process that never reached its exec leaves: straight to the kernel, past every library
// exit hook. Such a process is a copy of a threaded parent; a sanitizer's exit check there (it hooks
// _exit too) would report the parent's threads as this process's own leaks.
[[noreturn]] void process_leave(int code);

// Writes `err` on the report pipe `error_fd` and leaves with 127.
[[noreturn]] void process_fork_failed(int error_fd, int err);

// Every signal back to its default action.
void process_default_signals();

// Takes the withheld capabilities (those that reach into another process's memory or the kernel's) out
// of every set of the command, the bounding set included, and sets no_new_privs, so that neither the
// command nor anything it starts can have them again. 0 or the errno.
int process_withhold_privileges();

// Closes every descriptor from 3 up but the `count` ones kept (any may be -1; sorted here in place).
void process_close_above_stdio_keeping(int* keep, std::size_t count);
void process_close_above_stdio_except(int first, int second, int third);
// Closes every descriptor, the standard streams too, but the kept ones (any may be -1).
void supervisor_keep_only(int first, int second, int third = -1);
// Closes `fd` when it is open and sets it to -1.
void process_close_fd(int& fd);

// Maps this process's user and group in the user namespace it has just entered (setgroups denied); 0 or
// the errno.
int process_write_identity_maps(const char* uid_map, const char* gid_map);

// "/proc/self/fd/<fd>" into `out`.
void process_fd_path(int fd, char (&out)[32]);

struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

// The flags a remount must keep (in a user namespace the kernel refuses one that would drop them).
unsigned long process_kept_mount_flags(const char* path);
// Makes the mount at `path` and, with `recursive`, every mount below it read-only; 0 or the errno. The
// flags a mount already has stay as they are.
int process_make_read_only(const char* path, bool recursive);
// Makes the folders above `path` (a writable copy) that are missing, mode 0700; 0 or the errno.
int process_make_folders_above(char* path);

// A pidfd on `pid` (close-on-exec), -1 where the kernel gives none.
int process_pidfd_open(pid_t pid);

// The signals a supervisor, a relay or a holder's parent acts on, as a descriptor: a child's end, the
// stop signals and `death_notice` (the notice of its starter's end; -1: none); -1 when the kernel refuses.
int supervisor_signal_fd(int death_notice);

// This process's parent has ended: the process was handed to another parent, or the descriptor on the
// parent (`lifeline`, -1: none) says so.
bool supervisor_parent_ended(int lifeline, pid_t parent);

// Ends with a child's exit code, or by the signal that ended it (without a core dump: the child has
// written its own where it was due).
[[noreturn]] void supervisor_end_as(int status);

// After SIGTERM, what is left gets 20 looks 5 ms apart before SIGKILL.
inline constexpr int kStrayGraceChecks = 20;
// One of those 5 ms.
void supervisor_pause();

// The machine's processes as /proc shows them, read into static room: only a forked helper (in its own
// copy) touches it.
inline constexpr int kSupervisorMaxProcesses = 32768;
struct SupervisedProcess {
  pid_t pid;
  pid_t parent;
  pid_t group;
  bool running;  // not yet a zombie
};
struct SupervisorScan {
  SupervisedProcess processes[kSupervisorMaxProcesses];
  bool below[kSupervisorMaxProcesses];
  pid_t found[kSupervisorMaxProcesses];
  alignas(8) char entries[16384];
};
extern SupervisorScan supervisor_scan;

// Every process of the system with its parent and group, into supervisor_scan.processes; how many.
int supervisor_list_processes();

}  // namespace oxv::process

// The supervisor of a started program, and the plan spawn() prepares for it. The pid a Child holds
// (common/process.h) is a supervisor, not the command: the leader of the child's process group, the
// command's parent, and a subreaper, so whatever the command leaves behind (put in a session of its own,
// forked twice) comes back to it as its child when its parent ends. It ends everything below it as soon
// as this process ends, however it ends (the kernel's parent-death signal follows the starting thread,
// which may end long before the process, so the supervisor watches the process itself). When the command
// ends it stops everything the command left below it, in the group or out of it, then ends the way the
// command ended, so the callers see the command's status only once nothing of it runs any more. A
// confined start's supervisor is forked by a relay inside the commands' namespaces
// (common/confined_relay.h); the command's own steps up to its exec are common/forked_command.h.
//
// After fork(): the supervisor runs its whole life in a copy of the program's threaded process, on raw
// system calls and static buffers only (scripts/check_after_fork.py); the plan is all it has.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace oxv::process {

struct PrivateTmpPlan;

// What one standard stream of the child becomes: a descriptor to duplicate onto it, the null device,
// or what this process has.
struct StreamSource {
  int fd = -1;
  bool null = false;
};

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
  const PrivateTmpPlan* private_tmp = nullptr;
  // A network namespace of its own (SpawnOptions::private_network), inside a user namespace mapped to
  // this user when this process cannot make one itself and no private temporary folder made it already.
  bool private_network = false;
  bool network_user_namespace = false;
  const char* network_uid_map = nullptr;
  const char* network_gid_map = nullptr;
};

// The supervisor's life, from its fork (in spawn(), in the books of common/process_orphans.h) to its
// end with the command's exit code or signal; it forks the command (through the relay, when confined).
[[noreturn]] void process_supervise(const ForkPlan& plan);

}  // namespace oxv::process

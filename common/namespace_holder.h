// The holder process of the commands' namespace (common/command_sandbox.h): the init of a new PID
// namespace, in a new mount namespace (and a new user namespace when this process is not root) that it
// set up, kept for the program's life. Its own parent, forked from here like every child of this process
// (common/process.cpp keeps the books of those), ends it when this process ends, and with it everything
// in the namespace. Only command_sandbox.cpp starts and ends one.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace oxv::process {

struct HolderPlan {
  bool user_namespace = false;  // false: this process is root and makes the namespaces itself
  std::vector<std::filesystem::path> hidden;
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> writable;  // inside read-only ones, bound writable after them
};

struct HolderHandles {
  pid_t outer = -1;   // the holder's parent, a child of this process
  pid_t holder = -1;  // the namespace's init, as this process numbers it
  int control = -1;   // write a byte: end what the holder adopted; a byte comes back on `ack` when done
  int ack = -1;
  int user_ns = -1;
  int mount_ns = -1;
  int pid_ns = -1;
  int holder_fd = -1;  // a pidfd on `holder`, readable once it has ended; -1 where the kernel gives none
};

// Starts a holder; the error names the step the kernel refused and why.
Result<HolderHandles> start_namespace_holder(const HolderPlan& plan);

// Whether the namespace's init still runs. Once it has ended (killed from outside, say), the kernel has
// ended everything in its PID namespace and takes no new process there.
bool namespace_holder_alive(const HolderHandles& handles);

// Ends the holder (and everything in its namespace) and closes the handles.
void stop_namespace_holder(HolderHandles& handles);

// The mount and IPC namespace of one run's commands, made from the holder's mount namespace (inside its
// user namespace when there is one): everything read-only but the folders to write, /tmp and /var/tmp a
// scratch folder of their own, /dev/shm another, /dev only the harmless devices and a pty instance of
// its own, and the home folder an overlay whose changes land in the scratch.
struct ScopeMountPlan {
  int user_ns = -1;  // the holder's (-1: none is used)
  int mount_ns = -1;
  int pid_ns = -1;
  std::vector<std::filesystem::path> writable;  // canonical existing folders, a folder before those inside it
  std::optional<std::filesystem::path> home;    // canonical; none: the home stays read-only
  std::vector<std::filesystem::path> hidden;    // the plan's hidden folders, hidden again in the home's view
  std::vector<std::filesystem::path> tmp_folders;  // made in the scratch /tmp (a TMPDIR below it)
  // Read-only folders below /tmp or /var/tmp seen where they are all the same (the program's own).
  std::vector<std::filesystem::path> kept;
};

struct ScopeHandles {
  int mount_ns = -1;
  int ipc_ns = -1;
  // false: the kernel refused the overlay, and the home is an empty scratch folder instead.
  bool home_overlay = false;
  // The folder that holds the scratch, in the commands' mount namespace (a descriptor opened with
  // O_PATH): "upper" (what they wrote in the home), "tmp" (their /tmp and /var/tmp) and "shm".
  int scratch = -1;
};

// Makes the namespaces; the error names the step the kernel refused and why.
Result<ScopeHandles> make_command_scope(const ScopeMountPlan& plan);

}  // namespace oxv::process

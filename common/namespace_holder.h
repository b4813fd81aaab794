// The holder process of the commands' namespace (common/command_sandbox.h): the init of a new PID
// namespace, in a new mount namespace (and a new user namespace when this process is not root) that it
// set up, kept for the program's life. Its own parent, forked from here like every child of this process
// (common/process_orphans.h keeps the books of those), ends it when this process ends, and with it
// everything in the namespace. Both run the code of common/holder_processes.h. Only command_sandbox.cpp
// starts and ends one.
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
  // Bound onto themselves before anything else, so that no process of the namespace can rename or
  // replace them (a mount point cannot be moved there); parents before the folders inside them.
  std::vector<std::filesystem::path> pinned;
  // Bound read-only after the pins, before the hidden folders inside them.
  std::vector<std::filesystem::path> guarded;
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

}  // namespace oxv::process

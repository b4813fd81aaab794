// The command, forked by the supervisor (common/process_supervisor.h), up to its exec: its namespaces,
// streams, working folder, limits and privileges, the served files' filter, then the program.
//
// After fork(): the command runs this in a copy of the program's threaded process until its exec: raw
// system calls only, on what the plan holds (scripts/check_after_fork.py).
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "common/process_supervisor.h"

namespace oxv::process {

// Set in a failed start's errno when the files to serve could not be: the kernel would not install the
// filter or the listener could not be sent.
inline constexpr int kServeFailed = 1 << 24;

// The kernel reads a script's "#!" line from its first 256 bytes.
inline constexpr std::size_t kInterpreterRoom = 256;

// The command's steps and its exec; it never returns. On a failed step the report pipe carries the
// errno (marked with kPrivateTmpFailed and the step, or kServeFailed), and, for a script whose
// interpreter cannot be run, the interpreter's path after it.
[[noreturn]] void process_fork_child(const ForkPlan& plan, pid_t supervisor);

}  // namespace oxv::process

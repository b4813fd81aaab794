// The program as the adopter of what its commands leave behind. A command's supervisor
// (common/process_supervisor.h) ends everything below it before it ends, except when it is killed with
// its group: then what had put itself outside the group comes to the nearest subreaper above it. Made
// one, this process is that subreaper, and ends such orphans itself. The program's start-up and shutdown
// are the callers.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <type_traits>

#include "common/result.h"

namespace oxv::process {

// Makes this process the subreaper of everything its children start: a process whose parent ends comes
// here instead of to init. From then on releasing a Child whose supervisor did not end on its own ends
// the orphans too. Every child of this process that is not a supervisor it started counts as an
// orphan, so a process that adopts forks its children only through spawn().
Status adopt_orphans();

// Ends every orphan of this process (a child that no Child holds): SIGTERM, a grace of 100 ms, SIGKILL,
// and reaps it, then what those leave in turn. Only those pids are waited for, never any child, so the
// statuses a Child keeps for its caller stay there. Does nothing unless adopt_orphans() succeeded.
void end_orphans();

// For the launch layer's own files (common/process.cpp and the starters of its forked helpers): the books
// of this process's children. Every child the layer forks goes through owned_fork(), so a child of this
// process that is not in them is an orphan it adopted.

// Forks a child of ours that runs `child(context)` in its copy (an entry of a file that runs after
// fork(), which never returns) and enters it in the books in the same hold of the lock as the fork; the
// pid, or -1 with the errno in `error`.
pid_t owned_fork_running(void (*child)(void* context), void* context, int& error);
template <typename Run>
pid_t owned_fork(Run&& run, int& error) {
  using Callable = std::remove_reference_t<Run>;
  return owned_fork_running([](void* context) { (*static_cast<Callable*>(context))(); },
                            const_cast<void*>(static_cast<const void*>(std::addressof(run))), error);
}

// Reaps a child of ours and takes it out of the books.
void owned_reap(pid_t pid);

// Calls `visit(pid, state, parent, group)` for every process /proc shows, until `visit` returns false.
// 0, or the errno when /proc cannot be listed.
int process_scan(const std::function<bool(pid_t pid, char state, long parent, long group)>& visit);

}  // namespace oxv::process

// The relay of a confined start. A confined command's supervisor (common/process_supervisor.h) must live
// inside the commands' PID namespace (common/command_sandbox.h): only there is it the subreaper of what the
// command leaves behind, and only there does its look at /proc see the command's processes. A process
// joins a PID namespace only for the children it forks, so the pid a Child holds is a relay that stays
// outside: the leader of the group, whose namespaces it swaps for the commands' before it forks the
// supervisor into the same group. The relay passes the stop signals sent to it alone on to the
// supervisor, ends the group when this process ends, and ends the way the supervisor ends (the command's
// way). The supervisor watches the relay, as an unconfined one watches this process.
//
// After fork(): the relay runs its whole life in a copy of the program's threaded process, on raw system
// calls only (scripts/check_after_fork.py).
#pragma once

#include "common/process_supervisor.h"

namespace oxv::process {

// Called by the supervisor-to-be: becomes the relay, and returns only in the supervisor it forks, with a
// descriptor on the relay (or -1 where the kernel gives none).
int process_relay_into_sandbox(const ForkPlan& plan);

}  // namespace oxv::process

// The program as the adopter of what its commands leave behind. A command's supervisor (common/process.h)
// ends everything below it before it ends, except when it is killed with its group: then what had put
// itself outside the group comes to the nearest subreaper above it. Made one, this process is that
// subreaper, and ends such orphans itself. The program's start-up and shutdown are the callers.
#pragma once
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

}  // namespace oxv::process

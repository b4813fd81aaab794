// The relay of a confined start (common/confined_relay.h).
//
// After fork(): this file runs in the relay, a copy of the program's threaded process, for its whole
// life: raw system calls only (scripts/check_after_fork.py).
#include "common/confined_relay.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/forked_steps.h"

namespace oxv::process {

// Turns the calling process into a relay between the program and a supervisor forked inside the
// sandbox's namespaces. It ties itself to its parent, joins the namespaces, then forks: the child
// returns to the caller with a descriptor on the relay, while the relay loops here, checking the
// parent, forwarding stop signals and reaping the supervisor.
int process_relay_into_sandbox(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  if (plan.parent_death_signal && ::prctl(PR_SET_PDEATHSIG, plan.death_notice) != 0) fail(errno);
  // Opened before the getppid() check: a parent still in place afterwards proves the descriptor
  // names it and not a later process with a reused pid.
  const int main_lifeline = process_pidfd_open(plan.parent);
  if (::getppid() != plan.parent) process_leave(127);
  // Must be opened before the fork, since the relay has no pid inside the namespace the supervisor
  // is born in.
  const int relay_lifeline = process_pidfd_open(::getpid());
  // The user namespace comes first because joining the others needs the capabilities it grants.
  if (plan.sandbox_user_ns >= 0 && ::setns(plan.sandbox_user_ns, CLONE_NEWUSER) != 0) fail(errno);
  if (::setns(plan.sandbox_mount_ns, CLONE_NEWNS) != 0) fail(errno);
  if (plan.sandbox_ipc_ns >= 0 && ::setns(plan.sandbox_ipc_ns, CLONE_NEWIPC) != 0) fail(errno);
  if (::setns(plan.sandbox_pid_ns, CLONE_NEWPID) != 0) fail(errno);
  const int signals = supervisor_signal_fd(plan.parent_death_signal ? plan.death_notice : -1);
  if (signals < 0) fail(errno);
  const pid_t supervisor = ::_Fork();
  if (supervisor < 0) fail(errno);
  if (supervisor == 0) {
    ::close(signals);
    if (main_lifeline >= 0) ::close(main_lifeline);
    return relay_lifeline;
  }
  // The report pipe now closes when the command's exec succeeds.
  supervisor_keep_only(signals, main_lifeline);
  for (;;) {
    // Without a parent descriptor only the signals are polled, and the 250 ms timeout brings the
    // parent check round.
    pollfd watch[2] = {{signals, POLLIN, 0}, {main_lifeline, POLLIN, 0}};
    (void)::poll(watch, main_lifeline >= 0 ? 2 : 1, main_lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(main_lifeline, plan.parent)) {
      ::kill(0, SIGKILL);
      process_leave(127);
    }
    signalfd_siginfo info{};
    // Forwarding comes before the reaping below, so the supervisor's pid cannot have been reused
    // yet.
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || (plan.parent_death_signal && sig == plan.death_notice))
        ::kill(supervisor, sig);
    }
    int status = 0;
    const pid_t ended = ::waitpid(supervisor, &status, WNOHANG | __WALL);
    if (ended == supervisor) supervisor_end_as(status);
  }
}

}  // namespace oxv::process

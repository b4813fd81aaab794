// The supervisor of a started program (common/process_supervisor.h).
//
// After fork(): this file runs in the supervisor, a copy of the program's threaded process, for its
// whole life: raw system calls and static buffers only (scripts/check_after_fork.py).
#include "common/process_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/confined_relay.h"
#include "common/forked_command.h"
#include "common/forked_steps.h"

namespace oxv::process {
namespace {

// What supervisor_find_below counts when it is not to leave one process group out.
constexpr pid_t kAnyGroup = -1;

// The running processes below the supervisor `self` (outside the process group `outside_of`, unless that
// is kAnyGroup), into supervisor_scan.found; returns how many. Inside the commands' namespace the group a
// supervisor shares with its relay shows as 0 (its leader is outside), which is then what `outside_of` is.
int supervisor_find_below(pid_t self, pid_t outside_of) {
  const int count = supervisor_list_processes();
  SupervisorScan& scan = supervisor_scan;
  int below = 0;
  for (int i = 0; i < count; ++i) scan.below[i] = false;
  // Parent before child is not the order of /proc, so the tree is taken in passes until one adds none.
  for (bool added = true; added;) {
    added = false;
    for (int i = 0; i < count; ++i) {
      if (scan.below[i]) continue;
      bool is_below = scan.processes[i].parent == self;
      for (int j = 0; !is_below && j < below; ++j) is_below = scan.found[j] == scan.processes[i].parent;
      if (!is_below) continue;
      scan.below[i] = true;
      scan.found[below++] = scan.processes[i].pid;
      added = true;
    }
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const SupervisedProcess& process = scan.processes[i];
    if (scan.below[i] && process.running && (outside_of == kAnyGroup || process.group != outside_of))
      scan.found[kept++] = process.pid;
  }
  return kept;
}

int supervisor_signal_below(pid_t self, pid_t outside_of, int sig) {
  const int count = supervisor_find_below(self, outside_of);
  for (int i = 0; i < count; ++i) ::kill(supervisor_scan.found[i], sig);
  return count;
}

// Reaps every child that has ended, noting the command's status; false once no child is left.
bool supervisor_reap(pid_t command, int& command_status, bool& command_ended) {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) {
      if (pid == command) {
        command_status = status;
        command_ended = true;
      }
      continue;
    }
    if (pid == 0) return true;
    if (errno != EINTR) return false;
  }
}
// SIGKILL to whatever is below until nothing is (what a killed process leaves comes back here, so the
// look is repeated until two in a row find nothing), then to the group, the supervisor included.
[[noreturn]] void supervisor_end_everything(pid_t self, pid_t command) {
  int status = 0;
  bool ended = false;
  for (int quiet = 0; quiet < 2;) {
    quiet = supervisor_signal_below(self, kAnyGroup, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
  ::kill(0, SIGKILL);  // the supervisor's own group, itself included
  process_leave(127);
}

// After the command ended: SIGTERM to everything it left below the supervisor, in the group or out of
// it, a short grace, SIGKILL to what is left. Only then does the supervisor end: while it lives,
// whatever is below stays below it (it is their subreaper), so a process that leaves the group or the
// session at the last moment is still found, where after the supervisor's end it would belong to
// nobody of ours. Returns how many were running when the command ended (what they start meanwhile is
// ended too, not counted).
int supervisor_stop_strays(pid_t self, pid_t command, int lifeline, pid_t parent) {
  int status = 0;
  bool ended = false;
  // No child left means nothing below: what the command left behind comes back here as a child.
  if (!supervisor_reap(command, status, ended)) return 0;
  // A look that finds nothing running may still see zombies: what ended after the last reap. They are
  // reaped before the supervisor ends; its end would hand them to the process above, which never waits
  // for them.
  const int strays = supervisor_signal_below(self, kAnyGroup, SIGTERM);
  if (strays == 0) {
    supervisor_reap(command, status, ended);
    return 0;
  }
  for (int check = 0; check < kStrayGraceChecks; ++check) {
    supervisor_pause();
    if (supervisor_parent_ended(lifeline, parent)) supervisor_end_everything(self, command);
    supervisor_reap(command, status, ended);
    if (supervisor_find_below(self, kAnyGroup) == 0) {
      supervisor_reap(command, status, ended);
      return strays;
    }
  }
  for (int quiet = 0; quiet < 2;) {
    quiet = supervisor_signal_below(self, kAnyGroup, SIGKILL) == 0 ? quiet + 1 : 0;
    supervisor_reap(command, status, ended);
    if (quiet < 2) supervisor_pause();
  }
  return strays;
}

}  // namespace

void process_supervise(const ForkPlan& plan) {
  auto fail = [&plan](int err) { process_fork_failed(plan.error_fd, err); };
  // Every signal is blocked for good: the ones the supervisor acts on are read from a descriptor, and
  // any other signal sent to the group (meant for the command) must not end the supervisor.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  process_default_signals();  // an ignored SIGCHLD would reap children before the supervisor could
  if (::setpgid(0, 0) != 0) fail(errno);
  // Inside the namespace the parent is the relay, which the supervisor cannot name: getppid() gives 0
  // while it lives, and 1 (the namespace's holder) once it has ended.
  pid_t parent = plan.parent;
  int lifeline = -1;
  if (plan.confined) {
    lifeline = process_relay_into_sandbox(plan);
    parent = 0;
  }
  const pid_t self = ::getpid();
  const pid_t group = ::getpgrp();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
  if (plan.parent_death_signal && ::prctl(PR_SET_PDEATHSIG, plan.death_notice) != 0) fail(errno);
  // Where the kernel gives no descriptor on a process, the parent is looked at four times a second.
  if (!plan.confined) lifeline = process_pidfd_open(plan.parent);
  // Opened before this look, so a parent that ends from now on is seen on the descriptor.
  if (::getppid() != parent) process_leave(127);
  const int signals = supervisor_signal_fd(plan.parent_death_signal ? plan.death_notice : -1);
  if (signals < 0) fail(errno);

  const pid_t command = ::_Fork();
  if (command < 0) fail(errno);
  if (command == 0) process_fork_child(plan, self);
  // Nothing else of this process stays open here: no pipe end of another child, nor the report pipe,
  // which now closes when the command's exec succeeds.
  supervisor_keep_only(signals, lifeline, plan.strays_fd);

  int command_status = 0;
  bool command_ended = false;
  for (;;) {
    pollfd watch[2] = {{signals, POLLIN, 0}, {lifeline, POLLIN, 0}};
    (void)::poll(watch, lifeline >= 0 ? 2 : 1, lifeline >= 0 ? -1 : 250);
    if (supervisor_parent_ended(lifeline, parent)) supervisor_end_everything(self, command);
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
        // A stop of the group, or of the child's pid alone: the command gets the signal as if it had been
        // sent to it (a stop of the group reaches it twice, which a stop request tolerates); what left
        // the group gets SIGTERM from here.
        if (!command_ended) ::kill(command, sig);
        (void)supervisor_signal_below(self, group, SIGTERM);
      } else if (plan.parent_death_signal && sig == plan.death_notice && !command_ended) {
        ::kill(command, *plan.parent_death_signal);
      }
    }
    supervisor_reap(command, command_status, command_ended);
    if (command_ended) {
      const int strays = supervisor_stop_strays(self, command, lifeline, parent);
      // Told before the end, so a caller that has seen the end finds the count there.
      if (plan.strays_fd >= 0) {
        ssize_t ignored = ::write(plan.strays_fd, &strays, sizeof(strays));
        (void)ignored;
      }
      supervisor_end_as(command_status);
    }
  }
}

}  // namespace oxv::process

/*
 * Starts, checks and ends an outer child process and the holder below it, which together keep a
 * set of namespaces open. Starting points a fork plan at the caller's strings, forks, then
 * collects the holder's pid and namespace descriptors from the report socket until both are in, a
 * step fails or ten seconds pass. A failure from the fork onward goes through the stop function,
 * so the caller gets either filled handles or an error. Those handles own their descriptors, and
 * the caller ends them with the same stop function.
 */
#include "common/namespace_holder.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/descriptor_passing.h"
#include "common/forked_steps.h"
#include "common/holder_processes.h"
#include "common/process_orphans.h"

namespace oxv::process {
namespace {

std::string holder_os_error(int err) { return std::system_category().message(err); }

const char* holder_step_text(int step) {
  switch (step) {
    case kStepUserNamespace: return "unshare(CLONE_NEWUSER)";
    case kStepIdentityMaps: return "uid_map/gid_map";
    case kStepNamespaces: return "unshare(CLONE_NEWNS|CLONE_NEWPID)";
    case kStepFork: return "fork";
    case kStepPrivateMounts: return "mount --make-rprivate /";
    case kStepProc: return "mount proc /proc";
    case kStepHide: return "mount tmpfs";
    case kStepReadOnly: return "mount --bind -o ro";
    case kStepKernelFiles: return "mount --bind -o ro /proc/sys /sys";
    case kStepNamespaceFiles: return "/proc/self/ns";
    case kStepPin: return "mount --rbind (pin)";
  }
  // A step number without a case above still gets a text.
  return "start";
}

}  // namespace

Result<HolderHandles> start_namespace_holder(const HolderPlan& plan) {
  HolderForkPlan fork_plan{};
  fork_plan.user_namespace = plan.user_namespace;
  fork_plan.root = ::geteuid() == 0;
  // An effective uid of 1000 gives "1000 1000 1": id 1000 maps to itself, in a range of one. The
  // string has a name because the fork plan keeps only its c_str() pointer, which must stay valid
  // through the fork.
  const std::string uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string gid_map = fmt::format("{0} {0} 1", ::getegid());
  fork_plan.uid_map = uid_map.c_str();
  fork_plan.gid_map = gid_map.c_str();
  for (const auto& path : plan.pinned) fork_plan.pinned.push_back(path.c_str());
  for (const auto& path : plan.guarded) fork_plan.guarded.push_back(path.c_str());
  for (const auto& path : plan.hidden) fork_plan.hidden.push_back(path.c_str());
  for (const auto& path : plan.read_only) fork_plan.read_only.push_back(path.c_str());
  for (const auto& path : plan.writable) fork_plan.writable.push_back(path.c_str());
  fork_plan.parent = ::getpid();

  int report[2], control[2], ack[2];
  // Sequenced packets keep record boundaries, so one receive takes one whole report, and a Unix
  // socket can carry the namespace descriptors along with it.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0)
    return oxv::fail(fmt::format("socketpair: {}", holder_os_error(errno)));
  if (::pipe2(control, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return oxv::fail(fmt::format("pipe: {}", holder_os_error(err)));
  }
  if (::pipe2(ack, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {report[0], report[1], control[0], control[1]}) ::close(fd);
    return oxv::fail(fmt::format("pipe: {}", holder_os_error(err)));
  }
  fork_plan.report = report[1];
  fork_plan.control = control[0];
  fork_plan.ack = ack[1];

  HolderHandles handles;
  int fork_error = 0;
  const pid_t outer = owned_fork([&fork_plan] { holder_outer(fork_plan); }, fork_error);
  // The child has its own copies of these ends. If this process kept report[1] open, the socket
  // would never signal its end after the children died, and the loop below would wait out its
  // deadline.
  for (int fd : {report[1], control[0], ack[1]}) ::close(fd);
  handles.control = control[1];
  handles.ack = ack[0];
  if (outer < 0) {
    ::close(report[0]);
    // With outer still -1 this only closes descriptors and signals no process.
    stop_namespace_holder(handles);
    return oxv::fail(fmt::format("fork: {}", holder_os_error(fork_error)));
  }
  handles.outer = outer;

  // The pid comes from the outer process, the verdict from the holder; both within a few seconds.
  std::string failure;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The holder may report before its parent has told its pid: both are awaited.
  while (failure.empty() && !(ready && handles.holder > 0)) {
    // Worked out anew each round, so the ten seconds cover the whole exchange: a first record
    // after 4 s leaves about 6000 ms for the next.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) == 0) {
      failure = "the namespace's holder did not answer";
      break;
    }
    HolderReport record{};
    int namespaces[3] = {-1, -1, -1};
    const ssize_t got = descriptor_passing::receive(report[0], &record, sizeof(record), namespaces, 3);
    if (got != static_cast<ssize_t>(sizeof(record))) {
      failure = "the namespace's holder ended";
    } else if (record.kind == kHolderPid) {
      handles.holder = record.pid;
    } else if (record.kind == kHolderReady) {
      ready = namespaces[1] >= 0 && namespaces[2] >= 0;
      if (!ready) failure = "the namespace's holder sent no namespaces";
      if (plan.user_namespace) {
        handles.user_ns = namespaces[0];
      } else if (namespaces[0] >= 0) {
        ::close(namespaces[0]);
      }
      // Stored even when the check above failed, so that stop_namespace_holder closes whichever
      // arrived.
      handles.mount_ns = namespaces[1];
      handles.pid_ns = namespaces[2];
    } else {
      // A refused kStepProc with EPERM reads "mount proc /proc: Operation not permitted".
      failure = fmt::format("{}: {}", holder_step_text(record.step), holder_os_error(record.error));
    }
  }
  ::close(report[0]);
  if (failure.empty() && handles.holder <= 0) failure = "the namespace's holder ended";
  // Opened while the holder runs (it has just answered), so the number cannot belong to another process.
  if (failure.empty()) handles.holder_fd = process_pidfd_open(handles.holder);
  if (!failure.empty()) {
    stop_namespace_holder(handles);
    return oxv::fail(failure);
  }
  return handles;
}

bool namespace_holder_alive(const HolderHandles& handles) {
  if (handles.holder_fd >= 0) {
    pollfd probe{handles.holder_fd, POLLIN, 0};
    // A zero timeout makes this a mere look: 0 means not yet readable, so still running.
    return ::poll(&probe, 1, 0) == 0;
  }
  // Without a pidfd: the holder's parent ends as soon as the holder has.
  if (handles.outer <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected later by owned_reap. With WNOHANG a running
  // child leaves si_pid at 0, while an ended one puts its pid there; a failed call counts as not
  // alive.
  if (::waitid(P_PID, static_cast<id_t>(handles.outer), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void stop_namespace_holder(HolderHandles& handles) {
  for (int* fd : {&handles.control, &handles.ack, &handles.user_ns, &handles.mount_ns, &handles.pid_ns,
                  &handles.holder_fd})
    process_close_fd(*fd);
  if (handles.outer > 0) {
    // The outer process ends on SIGKILL at once; the holder goes with it (its parent-death signal), and
    // with the holder everything in the namespace.
    ::kill(handles.outer, SIGKILL);
    if (handles.holder > 0) ::kill(handles.holder, SIGKILL);
    owned_reap(handles.outer);
  }
  // Cleared after the reap, because the kernel may reuse the numbers and a second stop must not
  // signal a stranger.
  handles.outer = -1;
  handles.holder = -1;
}

}  // namespace oxv::process

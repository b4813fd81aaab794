// The children the orchestrator starts and keeps running: the proxy core and the market apps it
// launches. Each has a name (one child per name), runs without a shell in a process group of its own,
// with standard input on /dev/null, its output appended to "<name>.log" in the log folder and the
// program's own environment for its children, with the user's home and the desktop session. A start waits kStartWindow: a child
// that ends within it fails the start with how it ended and the last lines it logged. A child that ends
// later is reaped as it ends by a watcher thread, and how it ended is kept for ended(). Stopping sends
// SIGTERM to the group and SIGKILL when it is still there after 3 seconds. One instance per
// orchestrator; safe from any thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "common/runtime.h"
#include "process/launch.h"

namespace managed_children {

inline constexpr std::chrono::milliseconds kStopGrace{3000};
// How long a start watches its child: a program that cannot run (a bad configuration, a missing
// library) ends at once, and must not be reported as running.
inline constexpr std::chrono::milliseconds kStartWindow{1000};
// The end of the log a failed start or an ended child reports.
inline constexpr std::size_t kLogTailLines = 20;
inline constexpr std::size_t kLogTailBytes = 4096;

struct StartedChild {
  pid_t pid = -1;               // the leader of the child's process group
  bool already_running = false;  // a child of that name ran, nothing was started
};

// How a child ended on its own: its exit code or signal and the last lines it logged since its start.
struct EndedChild {
  pid_t pid = -1;
  oxv::process::ExitStatus status;
  std::string log_tail;

  // "exited with code 5" / "was ended by signal 9".
  std::string describe() const;
};

class ManagedChildren {
 public:
  // Told (on the watcher thread, no lock held) about every child that ended on its own after its start.
  using EndObserver = std::function<void(const std::string& name, const EndedChild& ended)>;

  explicit ManagedChildren(std::filesystem::path log_dir, EndObserver on_end = {});
  ~ManagedChildren();
  ManagedChildren(const ManagedChildren&) = delete;
  ManagedChildren& operator=(const ManagedChildren&) = delete;

  // Starts `argv` as the child `name` unless a child of that name still runs. The start error names
  // the program and the cause; a child that ends within kStartWindow fails the start with
  // "<name> exited with code N during start" (or "<name> was ended by signal N during start") and the
  // last lines of its log. No child is kept then. A checked program starts from the bytes that were
  // checked (process/launch.h), argv[0] naming it; without one argv[0] is looked up.
  oxv::Result<StartedChild> start(const std::string& name, const std::vector<std::string>& argv,
                                  const process_task::CheckedStart& checked = {});
  bool running(const std::string& name);
  std::optional<pid_t> pid(const std::string& name);
  // How the child of that name ended on its own, until it is started or stopped again.
  std::optional<EndedChild> ended(const std::string& name);
  // TERM to the group, KILL after kStopGrace; stopping a name that has no child succeeds.
  oxv::Status stop(const std::string& name);
  // Stops every child; the failures joined with "; ".
  oxv::Status stop_all();

 private:
  struct Running {
    oxv::process::Child child;
    std::filesystem::path log_path;
    std::uintmax_t log_start = 0;  // the log's size when the child started: what it wrote comes after
  };

  void ensure_watcher();
  void watch();
  void wake_watcher();

  std::filesystem::path log_dir_;
  EndObserver on_end_;
  std::mutex mutex_;
  std::map<std::string, Running> children_;
  std::map<std::string, EndedChild> ended_;
  // The watcher: woken through the descriptor when a child is added or the instance goes.
  int wake_fd_ = -1;
  bool closing_ = false;
  std::optional<oxv::runtime::JoinHandle<void>> watcher_;
};

}  // namespace managed_children

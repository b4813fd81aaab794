// The children the orchestrator starts and keeps running: the proxy core and the market apps it
// launches. Each has a name (one child per name), runs without a shell in a process group of its own,
// with standard input on /dev/null, its output appended to "<name>.log" in the log folder and the
// application's child environment (the session token left out). Stopping sends SIGTERM to the group and
// SIGKILL when it is still there after 3 seconds. One instance per orchestrator; safe from any thread.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace managed_children {

inline constexpr std::chrono::milliseconds kStopGrace{3000};

struct StartedChild {
  pid_t pid = -1;               // the leader of the child's process group
  bool already_running = false;  // a child of that name ran, nothing was started
};

class ManagedChildren {
 public:
  explicit ManagedChildren(std::filesystem::path log_dir);
  ~ManagedChildren();
  ManagedChildren(const ManagedChildren&) = delete;
  ManagedChildren& operator=(const ManagedChildren&) = delete;

  // Starts `argv` as the child `name` unless a child of that name still runs. The start error names
  // the program and the cause; no child is kept then. A held program runs from its open file, argv[0]
  // naming it.
  oxv::Result<StartedChild> start(const std::string& name, const std::vector<std::string>& argv,
                                  const oxv::process::HeldProgram& program = {});
  bool running(const std::string& name);
  std::optional<pid_t> pid(const std::string& name);
  // TERM to the group, KILL after kStopGrace; stopping a name that has no child succeeds.
  oxv::Status stop(const std::string& name);
  // Stops every child; the failures joined with "; ".
  oxv::Status stop_all();

 private:
  std::filesystem::path log_dir_;
  std::mutex mutex_;
  std::map<std::string, oxv::process::Child> children_;
};

}  // namespace managed_children

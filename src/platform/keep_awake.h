// Keeps the machine from idle sleep and suspend while agent runs are active: a child
// "systemd-inhibit --what=idle:sleep --mode=block" holding logind's inhibitor lock over a waiter that
// ends with this program. The power guard starts one when the first run begins and stops it when the
// last one ends. Where logind does not answer (a container without a system bus), the child ends at
// once and the start counts as failed.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace platform {

// The backend name the power guard reports while OS assertions are used.
inline constexpr std::string_view kKeepAwakeBackend = "systemd_inhibit";
// The inhibitor program: this setting, else "systemd-inhibit" from PATH.
inline constexpr std::string_view kKeepAwakeCommandSetting = "OXVANTIS_SYSTEMD_INHIBIT";
// How long a started child must stay up before the lock counts as held: systemd-inhibit that cannot
// reach logind exits well within this.
inline constexpr std::chrono::milliseconds kKeepAwakeSettleTime{300};

// The program and arguments of the keep-awake child for this process.
std::vector<std::string> keep_awake_command();

class KeepAwake {
 public:
  // Starts the child, standard streams connected to nothing, with a parent-death signal so that it
  // never outlives its owner. Error: the start failure, or "keep-awake process ended at once" when it
  // did not survive the settle time.
  static oxv::Result<KeepAwake> start(std::chrono::milliseconds settle = kKeepAwakeSettleTime);

  KeepAwake(KeepAwake&& other) noexcept : child_(std::exchange(other.child_, std::nullopt)) {}
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake();

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Still running; an ended or unqueryable child is not.
  bool running();
  // Kills the child's whole process group (the waiter included) and reaps it; errors are ignored.
  void stop();

 private:
  explicit KeepAwake(oxv::process::Child child) : child_(std::move(child)) {}
  std::optional<oxv::process::Child> child_;
};

}  // namespace platform

#include "platform/keep_awake.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "common/settings.h"

namespace platform {
namespace {

// systemd-inhibit asks logind over the system bus; where that bus is not there (a container, a session
// without systemd) it ends at once, so it is not started for nothing. Only the real tool is judged so: a
// configured command is always started.
bool keep_awake_bus_missing() {
  if (oxv::settings::get_trimmed(kKeepAwakeCommandSetting)) return false;
  if (oxv::settings::get("DBUS_SYSTEM_BUS_ADDRESS")) return false;
  std::error_code ec;
  return !std::filesystem::exists("/run/dbus/system_bus_socket", ec) && !ec;
}

}  // namespace

std::vector<std::string> keep_awake_command() {
  const std::string program =
      oxv::settings::get_trimmed(kKeepAwakeCommandSetting).value_or("systemd-inhibit");
  // The waiter holds the lock for as long as this process lives, also if the stop never comes.
  const std::string waiter = oxv::process::find_in_path("tail").value_or("/usr/bin/tail").string();
  return {program,       "--what=idle:sleep",  "--mode=block", "--who=oxvantis", "--why=agent runs are active",
          waiter,        "--pid=" + std::to_string(::getpid()), "-f",          "/dev/null"};
}

oxv::Result<KeepAwake> KeepAwake::start(std::chrono::milliseconds settle) {
  if (keep_awake_bus_missing()) return oxv::fail("keep-awake process ended at once");
  oxv::process::SpawnOptions options;
  // logind is reached over the system bus; the session's settings go with it all the same.
  options.environment = oxv::process::desktop_child_environment();
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_mode = oxv::process::Stdio::null;
  options.stderr_mode = oxv::process::Stdio::null;
  options.parent_death_signal = SIGTERM;
  OXV_TRY(auto child, oxv::process::spawn(keep_awake_command(), options));
  auto ended = child.wait_for(settle);
  if (!ended || *ended) return oxv::fail("keep-awake process ended at once");
  return KeepAwake(std::move(child));
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::exchange(other.child_, std::nullopt);
  }
  return *this;
}

KeepAwake::~KeepAwake() { stop(); }

bool KeepAwake::running() {
  if (!child_) return false;
  auto status = child_->try_wait();
  return status && !*status;
}

void KeepAwake::stop() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait();
  child_.reset();
}

}  // namespace platform

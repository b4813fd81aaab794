#include "platform/keep_awake.h"

#include <unistd.h>

#include <csignal>

#include "common/settings.h"

namespace platform {

std::vector<std::string> keep_awake_command() {
  const std::string program =
      oxv::settings::get_trimmed(kKeepAwakeCommandSetting).value_or("systemd-inhibit");
  // The waiter holds the lock for as long as this process lives, also if the stop never comes.
  const std::string waiter = oxv::process::find_in_path("tail").value_or("/usr/bin/tail").string();
  return {program,       "--what=idle:sleep",  "--mode=block", "--who=oxvantis", "--why=agent runs are active",
          waiter,        "--pid=" + std::to_string(::getpid()), "-f",          "/dev/null"};
}

oxv::Result<KeepAwake> KeepAwake::start(std::chrono::milliseconds settle) {
  oxv::process::SpawnOptions options;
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

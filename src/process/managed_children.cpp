#include "process/managed_children.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/settings.h"
#include "common/text.h"

namespace managed_children {

namespace fs = std::filesystem;

namespace {

// Whether the child has not ended yet; an error reading its state counts as ended.
bool mch_alive(oxv::process::Child& child) {
  auto state = child.try_wait();
  return state && !state->has_value();
}

oxv::Status mch_stop_child(const std::string& name, oxv::process::Child& child) {
  if (mch_alive(child)) {
    ::kill(-child.pid(), SIGTERM);
    auto ended = child.wait_for(kStopGrace);
    if (!ended) return oxv::fail(fmt::format("failed to stop {}: {}", name, ended.error()));
    if (ended->has_value()) return {};
  }
  // Ended or not, what may be left of the group goes too.
  child.kill();
  auto waited = child.wait();
  if (!waited) return oxv::fail(fmt::format("failed to stop {}: {}", name, waited.error()));
  return {};
}

}  // namespace

ManagedChildren::ManagedChildren(fs::path log_dir) : log_dir_(std::move(log_dir)) {}

ManagedChildren::~ManagedChildren() { (void)stop_all(); }

oxv::Result<StartedChild> ManagedChildren::start(const std::string& name, const std::vector<std::string>& argv,
                                                 const oxv::process::HeldProgram& program) {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(name); it != children_.end()) {
    if (mch_alive(it->second)) return StartedChild{it->second.pid(), true};
    (void)mch_stop_child(name, it->second);
    children_.erase(it);
  }
  std::error_code ec;
  fs::create_directories(log_dir_, ec);
  const fs::path log_path = log_dir_ / (name + ".log");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    return oxv::fail(fmt::format("failed to open {}: {}", oxv::text::to_valid_utf8(log_path.string()),
                                 std::strerror(errno)));
  }
  oxv::process::SpawnOptions options;
  options.environment = oxv::settings::child_environment();
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_fd = log_fd;
  options.stderr_fd = log_fd;
  options.program_fd = program.fd();
  auto child = oxv::process::spawn(argv, options);
  ::close(log_fd);
  if (!child) return oxv::fail(child.error());
  const pid_t pid = child->pid();
  children_.emplace(name, std::move(*child));
  return StartedChild{pid, false};
}

bool ManagedChildren::running(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(name);
  return it != children_.end() && mch_alive(it->second);
}

std::optional<pid_t> ManagedChildren::pid(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(name);
  if (it == children_.end() || !mch_alive(it->second)) return std::nullopt;
  return it->second.pid();
}

oxv::Status ManagedChildren::stop(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(name);
  if (it == children_.end()) return {};
  auto stopped = mch_stop_child(name, it->second);
  if (stopped) children_.erase(it);
  return stopped;
}

oxv::Status ManagedChildren::stop_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failures;
  for (auto it = children_.begin(); it != children_.end();) {
    if (auto stopped = mch_stop_child(it->first, it->second); !stopped) {
      failures.push_back(stopped.error());
      ++it;
    } else {
      it = children_.erase(it);
    }
  }
  if (!failures.empty()) return oxv::fail(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

}  // namespace managed_children

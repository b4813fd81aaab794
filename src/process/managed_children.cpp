#include "process/managed_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/child_environment.h"
#include "common/redaction.h"
#include "common/settings.h"
#include "common/text.h"

namespace managed_children {

namespace fs = std::filesystem;

namespace {

// Without a descriptor that wakes on a child's end, the watcher looks this often.
constexpr int kBlindWatchMs = 250;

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

// The last lines the child wrote to its log since `start` (the log's size when it started), at most
// kLogTailLines lines and kLogTailBytes bytes, a first line cut by the byte budget left out. The
// session token never reaches a child, but a tail goes to the user, so it is scrubbed all the same.
std::string mch_log_tail(const fs::path& path, std::uintmax_t start) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > start) {
    const std::uintmax_t size = static_cast<std::uintmax_t>(st.st_size);
    const std::uintmax_t from = std::max<std::uintmax_t>(start, size > kLogTailBytes ? size - kLogTailBytes : 0);
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (from > start) {
      const auto newline = text.find('\n');
      text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t lines = 0;
  for (std::size_t at = text.size(); at > 0; --at) {
    if (text[at - 1] != '\n') continue;
    if (++lines == kLogTailLines) {
      text.erase(0, at);
      break;
    }
  }
  text = oxv::text::to_valid_utf8(text);
  if (auto token = oxv::settings::get_trimmed(oxv::settings::kSessionTokenName))
    text = oxv::redaction::SecretRedactor(oxv::text::trim(*token)).redact_text(text);
  return text;
}

std::uintmax_t mch_file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

}  // namespace

std::string EndedChild::describe() const {
  if (status.code) return fmt::format("exited with code {}", *status.code);
  if (status.signal) return fmt::format("was ended by signal {}", *status.signal);
  return "ended";
}

ManagedChildren::ManagedChildren(fs::path log_dir, EndObserver on_end)
    : log_dir_(std::move(log_dir)), on_end_(std::move(on_end)) {}

ManagedChildren::~ManagedChildren() {
  (void)stop_all();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_watcher();
  if (watcher_) (void)watcher_->join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

oxv::Result<StartedChild> ManagedChildren::start(const std::string& name, const std::vector<std::string>& given,
                                                 const process_task::CheckedStart& checked) {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(name); it != children_.end()) {
    if (mch_alive(it->second.child)) return StartedChild{it->second.child.pid(), true};
    (void)mch_stop_child(name, it->second.child);
    children_.erase(it);
  }
  ended_.erase(name);
  std::error_code ec;
  fs::create_directories(log_dir_, ec);
  const fs::path log_path = log_dir_ / (name + ".log");
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    return oxv::fail(fmt::format("failed to open {}: {}", oxv::text::to_valid_utf8(log_path.string()),
                                 std::strerror(errno)));
  }
  const std::uintmax_t log_start = mch_file_size(log_fd);
  oxv::process::SpawnOptions options;
  // The program's own list for its children, with the user's home and the desktop session a launched app
  // needs; nothing else of the user's environment (loader or Node.js variables …) reaches it.
  options.environment = oxv::process::desktop_child_environment();
  options.stdin_mode = oxv::process::Stdio::null;
  options.stdout_fd = log_fd;
  options.stderr_fd = log_fd;
  std::vector<std::string> argv = given;
  checked.apply(argv, options);
  auto child = oxv::process::spawn(argv, options);
  ::close(log_fd);
  if (!child) return oxv::fail(child.error());
  const pid_t pid = child->pid();
  // The child goes (its group killed, the leader reaped) with `child` when the start fails here.
  auto early = child->wait_for(kStartWindow);
  if (!early) return oxv::fail(fmt::format("failed to watch the start of {}: {}", name, early.error()));
  if (*early) {
    const EndedChild gone{pid, **early, mch_log_tail(log_path, log_start)};
    std::string message = fmt::format("{} {} during start", name, gone.describe());
    if (!gone.log_tail.empty()) message += fmt::format("; last lines of {}.log:\n{}", name, gone.log_tail);
    return oxv::fail(std::move(message));
  }
  children_.emplace(name, Running{std::move(*child), log_path, log_start});
  ensure_watcher();
  wake_watcher();
  return StartedChild{pid, false};
}

bool ManagedChildren::running(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(name);
  return it != children_.end() && mch_alive(it->second.child);
}

std::optional<pid_t> ManagedChildren::pid(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(name);
  if (it == children_.end() || !mch_alive(it->second.child)) return std::nullopt;
  return it->second.child.pid();
}

std::optional<EndedChild> ManagedChildren::ended(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = ended_.find(name);
  if (it == ended_.end()) return std::nullopt;
  return it->second;
}

oxv::Status ManagedChildren::stop(const std::string& name) {
  std::lock_guard lock(mutex_);
  ended_.erase(name);
  auto it = children_.find(name);
  if (it == children_.end()) return {};
  auto stopped = mch_stop_child(name, it->second.child);
  if (stopped) children_.erase(it);
  return stopped;
}

oxv::Status ManagedChildren::stop_all() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> failures;
  for (auto it = children_.begin(); it != children_.end();) {
    if (auto stopped = mch_stop_child(it->first, it->second.child); !stopped) {
      failures.push_back(stopped.error());
      ++it;
    } else {
      it = children_.erase(it);
    }
  }
  if (!failures.empty()) return oxv::fail(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

// Called with mutex_ held. Without a thread (none could be started) ended children stay until they are
// stopped or started again, as they would without a watcher.
void ManagedChildren::ensure_watcher() {
  if (watcher_ || closing_) return;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  auto started = oxv::runtime::try_spawn_named("oxvantis-managed-children", [this] { watch(); });
  if (started) watcher_ = std::move(*started);
}

void ManagedChildren::wake_watcher() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

// Waits on every child's end (and on the wake descriptor, for a child added or the instance going),
// takes a child that ended out of the table, keeps how it ended and reaps it there and then: an ended
// child must not stay a zombie, holding its number and its group, until someone stops it.
void ManagedChildren::watch() {
  for (;;) {
    std::vector<pollfd> fds;
    bool blind = false;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (auto& [name, running] : children_) {
        const int fd = running.child.exit_watch_fd();
        if (fd < 0) blind = true;
        else fds.push_back({fd, POLLIN, 0});
      }
    }
    (void)::poll(fds.data(), fds.size(), blind ? kBlindWatchMs : -1);
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    uint64_t count = 0;
    ssize_t ignored = ::read(wake_fd_, &count, sizeof(count));
    (void)ignored;

    std::vector<std::pair<std::string, EndedChild>> gone;
    std::vector<oxv::process::Child> to_reap;
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      for (auto it = children_.begin(); it != children_.end();) {
        auto state = it->second.child.try_wait();
        if (!state || !state->has_value()) {
          ++it;
          continue;
        }
        EndedChild ended{it->second.child.pid(), **state, mch_log_tail(it->second.log_path, it->second.log_start)};
        ended_[it->first] = ended;
        gone.emplace_back(it->first, std::move(ended));
        to_reap.push_back(std::move(it->second.child));
        it = children_.erase(it);
      }
    }
    // Reaping may end what the child left outside its group, which takes a moment: no lock is held.
    to_reap.clear();
    if (on_end_)
      for (const auto& [name, ended] : gone) on_end_(name, ended);
  }
}

}  // namespace managed_children

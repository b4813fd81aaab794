#include "main/terminate_signal.h"

#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "common/runtime.h"
#include "main/quit.h"
#include "main/startup.h"

namespace main_app {
namespace {

// Written by the signal handler, read by the quit thread; never closed, like the thread that reads it.
std::atomic<int> terminate_wake_fd{-1};
std::atomic<platform::AppHandle*> terminate_app{nullptr};

void terminate_signal_handler(int) {
  const int saved = errno;  // a handler must leave errno as it found it
  const int fd = terminate_wake_fd.load();
  const std::uint64_t one = 1;
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

void terminate_wait_and_quit(int fd) {
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &count, sizeof count);
    if (n == static_cast<ssize_t>(sizeof count)) break;
    if (n < 0 && errno == EINTR) continue;
    append_startup_log("terminate signal watch ended: " + std::system_category().message(errno));
    return;
  }
  quit_app(*terminate_app.load());
}

void terminate_install() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    append_startup_log("terminate signal not handled: " + std::system_category().message(errno));
    return;
  }
  // Without the thread the handler would swallow the signal: then SIGTERM keeps ending the process.
  auto started = oxv::runtime::try_spawn_named("terminate-quit", [fd] { terminate_wait_and_quit(fd); });
  if (!started) {
    append_startup_log("terminate signal not handled: " + started.error());
    ::close(fd);
    return;
  }
  terminate_wake_fd.store(fd);
  struct sigaction action{};
  action.sa_handler = terminate_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void quit_on_terminate_signal(platform::AppHandle& app) {
  terminate_app.store(&app);
  static std::once_flag installed;
  std::call_once(installed, terminate_install);
}

}  // namespace main_app

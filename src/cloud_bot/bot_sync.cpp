#include "cloud_bot/bot_sync.h"

#include <condition_variable>

#include "common/lock.h"

namespace bot_sync {
namespace {

struct WakeState {
  bool raised = false;
};

// The application starts in the foreground unless the login item started it hidden.
oxv::Mutex<bool>& foreground_state() {
  static auto* state = new oxv::Mutex<bool>("bot sync state", true);
  return *state;
}

oxv::Mutex<WakeState>& wake_state() {
  static auto* state = new oxv::Mutex<WakeState>("bot sync wake");
  return *state;
}

std::condition_variable_any& wake_signal() {
  static auto* signal = new std::condition_variable_any;
  return *signal;
}

}  // namespace

void set_foreground(bool foreground) {
  if (auto guard = foreground_state().lock()) **guard = foreground;
  if (foreground) wake();
}

bool is_foreground() {
  auto guard = foreground_state().lock();
  return guard ? **guard : false;
}

void wake() {
  auto guard = wake_state().lock();
  if (!guard) return;
  (*guard)->raised = true;
  wake_signal().notify_all();
}

bool take_wake() {
  auto guard = wake_state().lock();
  if (!guard) return false;
  bool raised = (*guard)->raised;
  (*guard)->raised = false;
  return raised;
}

}  // namespace bot_sync

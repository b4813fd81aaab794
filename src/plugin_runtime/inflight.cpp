#include "plugin_runtime/inflight.h"

#include <thread>

#include <fmt/format.h>

namespace plugin_runtime {

void InflightTracker::acquire(const std::string& plugin_id) {
  auto counts = counts_.lock_ignoring_poison();
  ++(*counts)[plugin_id];
}

void InflightTracker::release(const std::string& plugin_id) {
  auto counts = counts_.lock_ignoring_poison();
  auto it = counts->find(plugin_id);
  if (it == counts->end()) return;
  if (--it->second == 0) counts->erase(it);
}

std::uint64_t InflightTracker::in_flight(std::string_view plugin_id) const {
  auto counts = counts_.lock_ignoring_poison();
  auto it = counts->find(plugin_id);
  return it == counts->end() ? 0 : it->second;
}

oxv::Status InflightTracker::wait_until_empty(std::string_view plugin_id, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (in_flight(plugin_id) == 0) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return oxv::fail(fmt::format("plugin {} still has in-flight work", plugin_id));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

InflightGuard InflightGuard::acquire(std::shared_ptr<InflightTracker> tracker, std::vector<std::string> plugin_ids) {
  InflightGuard guard;
  for (const auto& id : plugin_ids) tracker->acquire(id);
  guard.ids_ = std::move(plugin_ids);
  guard.tracker_ = std::move(tracker);
  return guard;
}

InflightGuard& InflightGuard::operator=(InflightGuard&& other) noexcept {
  if (this != &other) {
    release_all();
    ids_ = std::move(other.ids_);
    tracker_ = std::move(other.tracker_);
  }
  return *this;
}

InflightGuard::~InflightGuard() { release_all(); }

void InflightGuard::release_all() {
  if (!tracker_) return;
  for (const auto& id : ids_) tracker_->release(id);
  tracker_.reset();
  ids_.clear();
}

}  // namespace plugin_runtime

// Counts of calls in flight per plugin, so that the plugin runtime can drain a plugin (refuse new work,
// then wait for the count to reach zero) before it replaces or removes it. Runs pin every active plugin
// through their snapshot; a pinned service pins its owner.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.h"
#include "common/result.h"

namespace plugin_runtime {

class InflightTracker {
 public:
  void acquire(const std::string& plugin_id);
  // Without an entry nothing happens.
  void release(const std::string& plugin_id);
  std::uint64_t in_flight(std::string_view plugin_id) const;
  // Polls every 10 ms, taking the lock once per poll so releases are never held up by the waiter. The
  // count is tested before the deadline: an idle plugin succeeds even with a zero time-out.
  // "plugin {} still has in-flight work".
  oxv::Status wait_until_empty(std::string_view plugin_id, std::chrono::milliseconds timeout) const;

 private:
  // A holder that crashed cannot leave a count half-changed, so the counts are used whatever the poison.
  mutable oxv::Mutex<std::map<std::string, std::uint64_t, std::less<>>> counts_{"inflight"};
};

// One in-flight call for each listed id (an id listed twice counts twice) until the guard is dropped.
class InflightGuard {
 public:
  static InflightGuard acquire(std::shared_ptr<InflightTracker> tracker, std::vector<std::string> plugin_ids);
  InflightGuard() = default;
  InflightGuard(InflightGuard&& other) noexcept = default;
  InflightGuard& operator=(InflightGuard&& other) noexcept;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard();

  const std::vector<std::string>& ids() const { return ids_; }

 private:
  void release_all();
  std::vector<std::string> ids_;
  std::shared_ptr<InflightTracker> tracker_;
};

}  // namespace plugin_runtime

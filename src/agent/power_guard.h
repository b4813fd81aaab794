// The power guard: keeps the machine from idle sleep while at least one agent run is active, and notices
// when it slept anyway. The run registry tells it how many runs are running; a helper thread
// ("oxv-power-guard") owns the keep-awake process and ticks every 2 seconds to see the wall clock jump.
// Every detected or probed wake is counted and handed to the subscribers (the shell's wake handler);
// "power_guard_status" and "system_wake_probe" read and probe it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/run/run_registry.h"
#include "common/json.h"
#include "common/runtime.h"

namespace platform {
class KeepAwake;
}

namespace agent::power_guard {

struct WakeEvent {
  // Milliseconds since the epoch; wider than 64 bits in the record, written as a JSON number.
  unsigned __int128 wake_at_ms = 0;
  uint64_t sleep_gap_ms = 0;
  std::string source;  // "clock_jump" for a detected jump, else the probe's source

  // {"wake_at_ms", "sleep_gap_ms", "source"}
  oxv::Json to_json() const;
  bool operator==(const WakeEvent&) const = default;
};

struct PowerGuardStatus {
  bool assertion_active = false;
  uint64_t active_runs = 0;
  uint64_t acquire_count = 0;
  uint64_t release_count = 0;
  uint64_t wake_count = 0;
  std::optional<unsigned __int128> last_wake_at_ms;
  std::optional<uint64_t> last_sleep_gap_ms;
  std::string backend;  // "systemd_inhibit", or "simulated" with OS assertions switched off

  // Keys in field order; the last-wake keys left out until the first wake.
  oxv::Json to_json() const;
};

struct SystemWakeProbeResult {
  WakeEvent wake_event;
  PowerGuardStatus power_guard;
  oxv::Json active_runs;  // the running runs' status views
  oxv::Json mcp;          // the MCP servers' wake health report

  oxv::Json to_json() const;
};

// A gap of at least this between two ticks is a wake from sleep.
inline constexpr uint64_t kWakeGapMs = 15000;
inline constexpr std::chrono::milliseconds kTickInterval{2000};

// OS assertions are off when OXVANTIS_DISABLE_OS_POWER_ASSERTION, trimmed, is exactly "1", "true" or "yes".
bool os_assertions_disabled();

class PowerAssertionManager final : public run::ActiveRunsObserver {
 public:
  using WakeSubscriber = std::function<void(WakeEvent)>;
  // Starts the keep-awake process; an error leaves the assertion inactive until the next positive count.
  using KeepAwakeStarter = std::function<oxv::Result<std::unique_ptr<platform::KeepAwake>>()>;

  struct Options {
    bool os_assertions = true;
    // Wall-clock milliseconds since the epoch.
    std::function<uint64_t()> clock;
    std::chrono::milliseconds tick_interval = kTickInterval;
    KeepAwakeStarter keep_awake;
  };
  // OS assertions from the environment, the system clock, 2-second ticks and the platform keep-awake.
  static Options default_options();

  explicit PowerAssertionManager(Options options);
  // Sends shut down; the helper thread stops the keep-awake process and ends.
  ~PowerAssertionManager() override;
  PowerAssertionManager(const PowerAssertionManager&) = delete;
  PowerAssertionManager& operator=(const PowerAssertionManager&) = delete;

  // The process-wide guard, created on first use and kept for the life of the process.
  static std::shared_ptr<PowerAssertionManager> shared();

  // Queues the count for the helper thread and returns at once.
  void sync_active_runs(std::size_t running) override;
  // Records a wake reported from outside (the gap is the larger of the reported one and the time since
  // the last tick) and tells the subscribers, outside the lock, on the calling thread.
  WakeEvent note_explicit_wake_probe(std::optional<uint64_t> reported_gap_ms, std::string source);
  PowerGuardStatus status() const;
  // Subscribers are never removed; they are called outside the lock, in subscription order.
  void subscribe_wake(WakeSubscriber subscriber);

  // One clock check, as the helper thread makes when no command arrived within the tick interval.
  void tick();

 private:
  struct Command {
    std::optional<std::size_t> sync;  // none: shut down
  };
  struct State;

  void helper_loop();
  void apply_count(std::size_t count);
  void stop_keep_awake();
  void notify(const WakeEvent& event, std::vector<WakeSubscriber> subscribers);

  Options options_;
  std::shared_ptr<State> state_;
  oxv::runtime::Channel<Command> commands_;
  // Owned by the helper thread once it runs.
  std::unique_ptr<platform::KeepAwake> keep_awake_;
  std::optional<oxv::runtime::JoinHandle<void>> helper_;
};

// Records the probe's wake, lists the running runs and syncs their count, probes the MCP servers, and
// reads the status, in this order. Because the sync is queued, the status may show the earlier count.
SystemWakeProbeResult execute_wake_probe(PowerAssertionManager& guard, const run::RunRegistry* runs,
                                         const std::function<oxv::Json()>& probe_mcp,
                                         std::optional<uint64_t> reported_gap_ms, std::string source);

}  // namespace agent::power_guard

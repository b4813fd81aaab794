/*
 * Tracks whether a keep-awake process should be held and detects sleep by comparing wall-clock
 * readings. Run counts go through commands_ to the helper thread, where apply_count starts or
 * stops the process; when the channel stays quiet for a tick interval, helper_loop calls tick
 * instead. The figures that status reads sit in State under one mutex, while keep_awake_ is
 * outside it. Process starts and stops and subscriber calls happen with the mutex released.
 * execute_wake_probe ties a wake report, a run count and a status reading together.
 */
#include "agent/power_guard.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "common/clock.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/keep_awake.h"

namespace agent::power_guard {

namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Sticks at the maximum rather than wrapping to 0.
void guard_count(uint64_t& counter) {
  if (counter != kMaxCount) ++counter;
}

// Times beyond 64 bits do not occur; the JSON number keeps the low 64 bits' value exactly.
oxv::Json guard_ms_json(unsigned __int128 ms) { return static_cast<uint64_t>(ms); }

// A clock set back gives 0 instead of a huge unsigned difference: now 5000 and earlier 8000 return
// 0, now 25000 and earlier 8000 return 17000. A gap wider than 64 bits is capped.
uint64_t guard_gap(unsigned __int128 now, unsigned __int128 earlier) {
  if (now <= earlier) return 0;
  const unsigned __int128 gap = now - earlier;
  return gap > kMaxCount ? kMaxCount : static_cast<uint64_t>(gap);
}

}  // namespace

oxv::Json WakeEvent::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["wake_at_ms"] = guard_ms_json(wake_at_ms);
  out["sleep_gap_ms"] = sleep_gap_ms;
  out["source"] = source;
  return out;
}

oxv::Json PowerGuardStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["assertion_active"] = assertion_active;
  out["active_runs"] = active_runs;
  out["acquire_count"] = acquire_count;
  out["release_count"] = release_count;
  out["wake_count"] = wake_count;
  if (last_wake_at_ms) out["last_wake_at_ms"] = guard_ms_json(*last_wake_at_ms);
  if (last_sleep_gap_ms) out["last_sleep_gap_ms"] = *last_sleep_gap_ms;
  out["backend"] = backend;
  return out;
}

oxv::Json SystemWakeProbeResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["wake_event"] = wake_event.to_json();
  out["power_guard"] = power_guard.to_json();
  out["active_runs"] = active_runs;
  out["mcp"] = mcp;
  return out;
}

bool os_assertions_disabled() {
  auto value = oxv::settings::get("OXVANTIS_DISABLE_OS_POWER_ASSERTION");
  if (!value) return false;
  // The comparison is case-sensitive, so "TRUE" leaves the assertions on.
  const std::string_view trimmed = oxv::text::trim(*value);
  return trimmed == "1" || trimmed == "true" || trimmed == "yes";
}

// The mutex guards the fields that change after construction; backend is written once, before the
// helper thread starts. active_runs is the last count applied, and can be positive while
// assertion_active is false if the keep-awake start failed.
struct PowerAssertionManager::State {
  mutable std::mutex mutex;
  unsigned __int128 last_tick_ms = 0;
  std::optional<unsigned __int128> last_wake_at_ms;
  std::optional<uint64_t> last_sleep_gap_ms;
  std::string backend;
  std::vector<WakeSubscriber> subscribers;
  uint64_t active_runs = 0;
  uint64_t acquire_count = 0;
  uint64_t release_count = 0;
  uint64_t wake_count = 0;
  bool assertion_active = false;
};

PowerAssertionManager::Options PowerAssertionManager::default_options() {
  Options options;
  options.os_assertions = !os_assertions_disabled();
  options.clock = oxv::clock::now_ms;
  options.keep_awake = []() -> oxv::Result<std::unique_ptr<platform::KeepAwake>> {
    OXV_TRY(auto started, platform::KeepAwake::start());
    return std::make_unique<platform::KeepAwake>(std::move(started));
  };
  return options;
}

PowerAssertionManager::PowerAssertionManager(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (!options_.clock) options_.clock = oxv::clock::now_ms;
  state_->backend = options_.os_assertions ? std::string(platform::kKeepAwakeBackend) : "simulated";
  // Gives the first tick its baseline. This and the lines above must come before the spawn,
  // because helper_loop uses options_ and state_ as soon as it runs.
  state_->last_tick_ms = options_.clock();
  helper_ = oxv::runtime::spawn_named("oxv-power-guard", [this] { helper_loop(); });
}

PowerAssertionManager::~PowerAssertionManager() {
  commands_.send(Command{std::nullopt});
  commands_.close();
  // The helper must have ended before keep_awake_ is touched from this thread. The call after the
  // join does nothing if helper_loop already stopped the process.
  if (helper_) (void)helper_->join();
  stop_keep_awake();
}

std::shared_ptr<PowerAssertionManager> PowerAssertionManager::shared() {
  // Never destroyed: the helper thread and the subscribers may run while the process exits, and the
  // keep-awake child ends with the process anyway.
  static auto* guard = new std::shared_ptr<PowerAssertionManager>(std::make_shared<PowerAssertionManager>(default_options()));
  return *guard;
}

void PowerAssertionManager::helper_loop() {
  for (;;) {
    auto command = commands_.recv_for(options_.tick_interval);
    if (command) {
      // An empty sync means shut down, unlike a count of 0, which releases the assertion and keeps
      // the loop going.
      if (!command->sync) break;
      apply_count(*command->sync);
      continue;
    }
    if (command.error() == oxv::runtime::RecvError::closed) break;
    tick();
  }
  stop_keep_awake();
}

void PowerAssertionManager::sync_active_runs(std::size_t running) {
  // A failed send applies the count on the calling thread, so that it is not lost.
  if (!commands_.send(Command{running})) apply_count(running);
}

void PowerAssertionManager::apply_count(std::size_t count) {
  bool acquire = false;
  bool release = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->active_runs = count;
    // Only a change between zero and non-zero acts: counts 1, 2, 0 acquire once at 1, do nothing
    // at 2 and release at 0.
    acquire = count > 0 && !state_->assertion_active;
    release = count == 0 && state_->assertion_active;
  }
  if (acquire) {
    // With OS assertions off, the flag and counters below still move, but no process is started.
    if (options_.os_assertions) {
      if (keep_awake_ && !keep_awake_->running()) stop_keep_awake();
      if (!keep_awake_) {
        auto started = options_.keep_awake ? options_.keep_awake()
                                           : oxv::Result<std::unique_ptr<platform::KeepAwake>>(oxv::fail("no keep-awake"));
        // Not counted: the next positive count tries again.
        if (!started) return;
        keep_awake_ = std::move(*started);
      }
    }
    std::lock_guard lock(state_->mutex);
    state_->assertion_active = true;
    guard_count(state_->acquire_count);
  } else if (release) {
    stop_keep_awake();
    std::lock_guard lock(state_->mutex);
    state_->assertion_active = false;
    guard_count(state_->release_count);
  }
}

void PowerAssertionManager::stop_keep_awake() {
  if (!keep_awake_) return;
  keep_awake_->stop();
  keep_awake_.reset();
}

void PowerAssertionManager::notify(const WakeEvent& event, std::vector<WakeSubscriber> subscribers) {
  for (const auto& subscriber : subscribers) subscriber(event);
}

void PowerAssertionManager::tick() {
  const unsigned __int128 now = options_.clock();
  std::optional<WakeEvent> wake;
  std::vector<WakeSubscriber> subscribers;
  {
    std::lock_guard lock(state_->mutex);
    const unsigned __int128 previous = state_->last_tick_ms;
    const uint64_t gap = guard_gap(now, previous);
    state_->last_tick_ms = now;
    // A previous reading of 0 means there is no baseline yet. Ticks 2000 ms apart stay well under
    // kWakeGapMs; a jump from 1000000 to 1017000 gives 17000, which passes it.
    if (previous != 0 && gap >= kWakeGapMs) {
      guard_count(state_->wake_count);
      state_->last_wake_at_ms = now;
      state_->last_sleep_gap_ms = gap;
      wake = WakeEvent{now, gap, "clock_jump"};
      // Copied under the lock and called after it is released, so a subscriber can call status or
      // subscribe_wake without deadlocking on this non-recursive mutex. One added during the calls
      // first hears the next wake.
      subscribers = state_->subscribers;
    }
  }
  if (wake) notify(*wake, std::move(subscribers));
}

WakeEvent PowerAssertionManager::note_explicit_wake_probe(std::optional<uint64_t> reported_gap_ms, std::string source) {
  const unsigned __int128 now = options_.clock();
  WakeEvent event;
  std::vector<WakeSubscriber> subscribers;
  {
    std::lock_guard lock(state_->mutex);
    const uint64_t measured = guard_gap(now, state_->last_tick_ms);
    // No threshold applies here: a probe counts as a wake even with a gap of 0. A reported 5000
    // against a measured 1200 records 5000.
    const uint64_t gap = reported_gap_ms ? std::max(*reported_gap_ms, measured) : measured;
    // Moving the baseline keeps the next tick from counting the same sleep again.
    state_->last_tick_ms = now;
    guard_count(state_->wake_count);
    state_->last_wake_at_ms = now;
    state_->last_sleep_gap_ms = gap;
    event = WakeEvent{now, gap, std::move(source)};
    subscribers = state_->subscribers;
  }
  notify(event, std::move(subscribers));
  return event;
}

PowerGuardStatus PowerAssertionManager::status() const {
  std::lock_guard lock(state_->mutex);
  // The values are matched to PowerGuardStatus by position. Several neighbours share the type
  // uint64_t, so a swapped pair would still compile; keep this list in the struct's field order.
  return {state_->assertion_active, state_->active_runs,     state_->acquire_count,     state_->release_count,
          state_->wake_count,       state_->last_wake_at_ms, state_->last_sleep_gap_ms, state_->backend};
}

void PowerAssertionManager::subscribe_wake(WakeSubscriber subscriber) {
  std::lock_guard lock(state_->mutex);
  state_->subscribers.push_back(std::move(subscriber));
}

SystemWakeProbeResult execute_wake_probe(PowerAssertionManager& guard, const run::RunRegistry* runs,
                                         const std::function<oxv::Json()>& probe_mcp,
                                         std::optional<uint64_t> reported_gap_ms, std::string source) {
  SystemWakeProbeResult out;
  out.wake_event = guard.note_explicit_wake_probe(reported_gap_ms, std::move(source));
  out.active_runs = oxv::Json::array();
  std::size_t running = 0;
  if (runs) {
    for (const auto& run : runs->running()) {
      out.active_runs.push_back(run.to_json());
      ++running;
    }
  }
  // Without a registry the count stays 0 and is still synced, which releases an assertion that is
  // held.
  guard.sync_active_runs(running);
  out.mcp = probe_mcp ? probe_mcp() : oxv::Json(nullptr);
  // wake_count already includes this probe, since note_explicit_wake_probe updates State before it
  // returns.
  out.power_guard = guard.status();
  return out;
}

}  // namespace agent::power_guard

// The power guard with an injected clock and ticks: wakes from clock jumps and probes, the counters, the
// status form, and the keep-awake process (a stand-in for systemd-inhibit under tests/fixtures) started
// once while runs are active and stopped when none are.
#include "agent/power_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/process.h"
#include "common/settings.h"
#include "platform/keep_awake.h"
#include "support/stand_in_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using agent::power_guard::PowerAssertionManager;
using agent::power_guard::WakeEvent;
using oxv::Json;

// Waits for a condition the helper thread brings about.
template <class F>
bool eventually(F&& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1700000000000);
  void advance(uint64_t ms) { *now += ms; }
  std::function<uint64_t()> fn() const {
    return [now = now] { return now->load(); };
  }
};

PowerAssertionManager::Options manual_options(const ManualClock& clock, bool os_assertions = false) {
  PowerAssertionManager::Options options = PowerAssertionManager::default_options();
  options.os_assertions = os_assertions;
  options.clock = clock.fn();
  options.tick_interval = std::chrono::hours(1);  // ticks only when the test calls tick()
  return options;
}

TEST(PowerGuard, SwitchFromTheEnvironment) {
  oxv::settings::ScopedOverrides env;
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  } cases[] = {{std::nullopt, false}, {"  yes\t", true}, {"1", true}, {"true", true},
               {"YES", false},        {"on", false},     {"", false}, {"yes please", false}};
  for (const auto& c : cases) {
    env.set("OXVANTIS_DISABLE_OS_POWER_ASSERTION", c.value);
    EXPECT_EQ(agent::power_guard::os_assertions_disabled(), c.disabled) << c.value.value_or("<unset>");
    EXPECT_EQ(PowerAssertionManager::default_options().os_assertions, !c.disabled);
  }
}

TEST(PowerGuard, ClockJumpsAndProbesAreWakes) {
  ManualClock clock;
  PowerAssertionManager guard(manual_options(clock));
  std::vector<WakeEvent> seen;
  guard.subscribe_wake([&seen](WakeEvent event) { seen.push_back(std::move(event)); });

  const Json before = guard.status().to_json();
  EXPECT_EQ(oxv::json::compact(before),
            R"({"assertion_active":false,"active_runs":0,"acquire_count":0,"release_count":0,"wake_count":0,"backend":"simulated"})");

  clock.advance(14999);
  guard.tick();
  EXPECT_TRUE(seen.empty());
  clock.advance(20000);
  guard.tick();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sleep_gap_ms, 20000u);
  EXPECT_EQ(seen[0].source, "clock_jump");
  EXPECT_EQ(static_cast<uint64_t>(seen[0].wake_at_ms), clock.now->load());
  // The clock going back is no wake.
  *clock.now -= 60000;
  guard.tick();
  EXPECT_EQ(seen.size(), 1u);

  // A probe right after a tick reports the given gap; without one, the time since the last tick.
  clock.advance(1000);
  EXPECT_EQ(guard.note_explicit_wake_probe(60000, "ui_probe").sleep_gap_ms, 60000u);
  clock.advance(1234);
  const WakeEvent measured = guard.note_explicit_wake_probe(std::nullopt, "front");
  EXPECT_EQ(measured.sleep_gap_ms, 1234u);
  EXPECT_EQ(measured.source, "front");
  // The probe reset the tick time: 14,999 ms later is no wake.
  clock.advance(14999);
  guard.tick();
  ASSERT_EQ(seen.size(), 3u);

  const Json status = guard.status().to_json();
  EXPECT_EQ(status["wake_count"], 3);
  EXPECT_EQ(status["last_sleep_gap_ms"], 1234);
  EXPECT_EQ(status["last_wake_at_ms"], static_cast<uint64_t>(measured.wake_at_ms));
  EXPECT_EQ(oxv::json::compact(measured.to_json()),
            R"({"wake_at_ms":)" + std::to_string(static_cast<uint64_t>(measured.wake_at_ms)) +
                R"(,"sleep_gap_ms":1234,"source":"front"})");
}

TEST(PowerGuard, SimulatedAssertionFollowsTheRunCount) {
  ManualClock clock;
  auto options = manual_options(clock);
  std::atomic<int> starts{0};
  options.keep_awake = [&starts]() -> oxv::Result<std::unique_ptr<platform::KeepAwake>> {
    ++starts;
    return oxv::fail("not used");
  };
  auto guard = std::make_shared<PowerAssertionManager>(options);
  // The run registry tells the guard how many runs are running.
  agent::run::RunRegistry runs(guard);
  agent_records::run::RunSpec spec;
  spec.scope.session_id = "ses_1";
  spec.package.agent_id = "com.oxvantis.agent.general";
  auto ticket = runs.try_begin_root(spec, std::nullopt);
  ASSERT_TRUE(ticket) << ticket.error();
  ASSERT_TRUE(eventually([&] { return guard->status().acquire_count == 1; }));
  EXPECT_TRUE(guard->status().assertion_active);
  EXPECT_EQ(guard->status().active_runs, 1u);

  // A wake probe lists the running run and syncs the count.
  const auto probe = agent::power_guard::execute_wake_probe(*guard, &runs, [] { return Json::object(); }, 5, "ui_probe");
  ASSERT_EQ(probe.active_runs.size(), 1u);
  EXPECT_EQ(probe.active_runs[0]["run_id"], ticket->run_id);
  EXPECT_EQ(probe.to_json()["wake_event"]["source"], "ui_probe");

  runs.finish_with_usage(ticket->run_id, oxv::fail("done"), {});
  ASSERT_TRUE(eventually([&] { return guard->status().release_count == 1; }));
  EXPECT_FALSE(guard->status().assertion_active);
  EXPECT_EQ(guard->status().acquire_count, 1u);
  EXPECT_EQ(starts.load(), 0) << "no process without OS assertions";
}

struct StandIn {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  std::filesystem::path log = home.root() / "keep_awake.log";

  explicit StandIn(const std::string& program = OXV_TEST_FIXTURES "/keep_awake/systemd-inhibit") {
    env.set(std::string(platform::kKeepAwakeCommandSetting), told(program));
  }
  // The stand-in, told where it logs its starts.
  std::string told(const std::string& program) const {
    return oxv::testing::stand_in_with(home.root(), program, {{"OXV_KEEP_AWAKE_LOG", log.string()}}).string();
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::string text = oxv::testing::read_file_or_missing(log);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }
};

TEST(PowerGuard, KeepAwakeProcessStartsOnceAndStopsAtZero) {
  StandIn stand_in;
  ManualClock clock;
  PowerAssertionManager guard(manual_options(clock, /*os_assertions=*/true));
  EXPECT_EQ(guard.status().backend, "systemd_inhibit");
  guard.sync_active_runs(1);
  guard.sync_active_runs(2);
  ASSERT_TRUE(eventually([&] { return guard.status().active_runs == 2; }));
  EXPECT_TRUE(guard.status().assertion_active);
  EXPECT_EQ(guard.status().acquire_count, 1u);
  const auto starts = stand_in.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("--what=idle:sleep --mode=block"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find("--pid=" + std::to_string(::getpid()) + " -f /dev/null"), std::string::npos) << starts[0];
  // The stand-in notes its own pid; the group it runs in is the keep-awake child's.
  const pid_t child = ::getpgid(std::stoi(starts[0]));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(*oxv::process::group_has_running_members(child));

  guard.sync_active_runs(0);
  ASSERT_TRUE(eventually([&] { return guard.status().release_count == 1; }));
  EXPECT_FALSE(guard.status().assertion_active);
  EXPECT_EQ(guard.status().active_runs, 0u);
  EXPECT_TRUE(eventually([&] { return !*oxv::process::group_has_running_members(child); })) << "waiter left behind";
  EXPECT_EQ(stand_in.starts().size(), 1u);
}

TEST(PowerGuard, KeepAwakeThatCannotStartLeavesTheAssertionInactive) {
  StandIn stand_in;
  const std::filesystem::path failing = stand_in.home.root() / "no-logind";
  oxv::testing::write_file(failing, "#!/bin/sh\necho \"Failed to connect to bus\" >&2\nexit 1\n");
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  stand_in.env.set(std::string(platform::kKeepAwakeCommandSetting), failing.string());
  ManualClock clock;
  PowerAssertionManager guard(manual_options(clock, /*os_assertions=*/true));
  guard.sync_active_runs(1);
  ASSERT_TRUE(eventually([&] { return guard.status().active_runs == 1; }));
  // The settle wait runs on the helper thread before the count is applied in full.
  guard.sync_active_runs(1);
  std::this_thread::sleep_for(platform::kKeepAwakeSettleTime * 2);
  EXPECT_FALSE(guard.status().assertion_active);
  EXPECT_EQ(guard.status().acquire_count, 0u);

  // The next positive count tries again, and then succeeds.
  stand_in.env.set(std::string(platform::kKeepAwakeCommandSetting), stand_in.told(OXV_TEST_FIXTURES "/keep_awake/systemd-inhibit"));
  guard.sync_active_runs(2);
  ASSERT_TRUE(eventually([&] { return guard.status().acquire_count == 1; }));
  EXPECT_EQ(stand_in.starts().size(), 1u);
}

}  // namespace

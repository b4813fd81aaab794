// The global stop shortcut and the system wake handler, both installed by the setup hook for the life
// of the process, and the JSON forms of the wake records that the wake event and the wake probe carry.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/power_guard.h"
#include "common/json.h"
#include "platform/shell.h"

namespace main_app {

using WakeEvent = agent::power_guard::WakeEvent;

struct McpWakeProbeReport {
  uint64_t checked_servers = 0;
  uint64_t healthy_servers = 0;
  std::vector<std::string> reconnected_servers;
  std::vector<std::string> failed_servers;
};

oxv::Json to_json(const McpWakeProbeReport& report);

// What the wake handler reads: the running runs (as JSON status views, earliest started first) and the
// MCP servers' health probe. Set by the run registry and the MCP manager when they are registered.
struct WakeSources {
  std::function<oxv::Json()> active_runs;
  std::function<McpWakeProbeReport()> probe_mcp;
};

// The sources of the running application: the running runs of the registered run registry. The MCP
// manager's probe joins once it is registered; until then the wake reports no servers.
WakeSources wake_sources(platform::StateRegistry& state);

// The MCP probe's report as JSON; the empty report (no servers) when there is no probe.
oxv::Json probe_mcp_json(const WakeSources& sources);

// A wake that the shell reports stands for the clock jump the power guard would notice: the guard records
// a "clock_jump" wake of this moment with the shell's sleep gap and hands it to its subscribers.
void on_shell_wake(platform::AppHandle& app, const platform::SystemWake& wake);

// The power guard's subscriber that the setup hook installs: on_system_wake with the application's sources.
std::function<void(WakeEvent)> system_wake_subscriber(platform::AppHandle& app);

// Stops local execution and tells every window through "local-exec://active" {active: false, stopped: true}.
void on_global_shortcut_stop(platform::AppHandle& app, const std::function<void()>& stop_local_exec);

// For a wake whose source is "clock_jump": "agent://system_wake" to all windows with the wake, the
// active runs (taken before the probe) and the MCP probe's report. Other sources emit nothing.
void on_system_wake(platform::AppHandle& app, const WakeEvent& event, const WakeSources& sources);

}  // namespace main_app

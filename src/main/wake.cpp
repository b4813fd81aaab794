/*
 * Turns a system wake into one event for the windows. A wake noticed by the shell is recorded with
 * the shared power guard, whose subscriber gathers the sources from the application state and
 * passes them to on_system_wake, which builds and emits the payload. Either source may be an empty
 * function; it is then replaced by an empty array or a zeroed report, so the payload keeps the
 * same three keys.
 */
#include "main/wake.h"

#include "mcp/manager.h"

#include <memory>

#include "agent/run/run_registry.h"

namespace main_app {

oxv::Json to_json(const McpWakeProbeReport& report) {
  oxv::Json out = oxv::Json::object();
  out["checked_servers"] = report.checked_servers;
  out["healthy_servers"] = report.healthy_servers;
  out["reconnected_servers"] = report.reconnected_servers;
  out["failed_servers"] = report.failed_servers;
  return out;
}

// The functions capture copies of the shared pointers, so the run registry and the MCP manager
// stay alive for as long as the sources do.
WakeSources wake_sources(platform::StateRegistry& state) {
  WakeSources sources;
  if (auto* runs = state.try_get<std::shared_ptr<agent::run::RunRegistry>>()) {
    sources.active_runs = [registry = *runs] {
      oxv::Json out = oxv::Json::array();
      for (const auto& run : registry->running()) out.push_back(run.to_json());
      return out;
    };
  }
  if (auto* mcp_manager = state.try_get<std::shared_ptr<mcp::manager::McpManager>>(); mcp_manager && *mcp_manager) {
    sources.probe_mcp = [manager = *mcp_manager] {
      const auto probe = manager->probe_wake_health();
      // Filled by position: the two counts share a type and so do the two lists, so reordering the
      // fields of McpWakeProbeReport would swap values without a compile error.
      return McpWakeProbeReport{probe.checked_servers, probe.healthy_servers, probe.reconnected_servers,
                                probe.failed_servers};
    };
  }
  return sources;
}

oxv::Json probe_mcp_json(const WakeSources& sources) {
  return to_json(sources.probe_mcp ? sources.probe_mcp() : McpWakeProbeReport{});
}

void on_shell_wake(platform::AppHandle&, const platform::SystemWake& wake) {
  (void)agent::power_guard::PowerAssertionManager::shared()->note_explicit_wake_probe(wake.sleep_gap_ms, "clock_jump");
}

// Keeps a pointer to the handle, so the application must outlive the subscription. The sources are
// looked up anew for each event, which lets a manager registered after installation take part in
// the next wake.
std::function<void(WakeEvent)> system_wake_subscriber(platform::AppHandle& app) {
  platform::AppHandle* handle = &app;
  return [handle](const WakeEvent& event) { on_system_wake(*handle, event, wake_sources(handle->state())); };
}

void on_global_shortcut_stop(platform::AppHandle& app, const std::function<void()>& stop_local_exec) {
  // Sent after the stop function has returned, and also when there was none to call.
  if (stop_local_exec) stop_local_exec();
  (void)app.emit_all("local-exec://active", oxv::Json{{"active", false}, {"stopped", true}});
}

void on_system_wake(platform::AppHandle& app, const WakeEvent& event, const WakeSources& sources) {
  if (event.source != "clock_jump") return;
  oxv::Json payload = oxv::Json::object();
  payload["wake_event"] = event.to_json();
  payload["active_runs"] = sources.active_runs ? sources.active_runs() : oxv::Json::array();
  payload["mcp"] = probe_mcp_json(sources);
  (void)app.emit_all("agent://system_wake", payload);
}

}  // namespace main_app

#include "main/wake.h"

#include <memory>

#include "agent/run/run_registry.h"
#include "common/clock.h"

namespace main_app {

oxv::Json to_json(const WakeEvent& event) {
  oxv::Json out = oxv::Json::object();
  // Times beyond 64 bits do not occur; the JSON number keeps the low 64 bits' value exactly.
  out["wake_at_ms"] = static_cast<uint64_t>(event.wake_at_ms);
  out["sleep_gap_ms"] = event.sleep_gap_ms;
  out["source"] = event.source;
  return out;
}

oxv::Json to_json(const McpWakeProbeReport& report) {
  oxv::Json out = oxv::Json::object();
  out["checked_servers"] = report.checked_servers;
  out["healthy_servers"] = report.healthy_servers;
  out["reconnected_servers"] = report.reconnected_servers;
  out["failed_servers"] = report.failed_servers;
  return out;
}

WakeSources wake_sources(platform::StateRegistry& state) {
  WakeSources sources;
  if (auto* runs = state.try_get<std::shared_ptr<agent::run::RunRegistry>>()) {
    sources.active_runs = [registry = *runs] {
      oxv::Json out = oxv::Json::array();
      for (const auto& run : registry->running()) out.push_back(run.to_json());
      return out;
    };
  }
  return sources;
}

void on_shell_wake(platform::AppHandle& app, const platform::SystemWake& wake) {
  on_system_wake(app, WakeEvent{oxv::clock::now_ms(), wake.sleep_gap_ms, "clock_jump"}, wake_sources(app.state()));
}

void on_global_shortcut_stop(platform::AppHandle& app, const std::function<void()>& stop_local_exec) {
  if (stop_local_exec) stop_local_exec();
  (void)app.emit_all("local-exec://active", oxv::Json{{"active", false}, {"stopped", true}});
}

void on_system_wake(platform::AppHandle& app, const WakeEvent& event, const WakeSources& sources) {
  if (event.source != "clock_jump") return;
  oxv::Json payload = oxv::Json::object();
  payload["wake_event"] = to_json(event);
  payload["active_runs"] = sources.active_runs ? sources.active_runs() : oxv::Json::array();
  payload["mcp"] = to_json(sources.probe_mcp ? sources.probe_mcp() : McpWakeProbeReport{});
  (void)app.emit_all("agent://system_wake", payload);
}

}  // namespace main_app

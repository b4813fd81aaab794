// The IPC commands over the run records: the journals of runs a dead process left behind, listed and
// discarded, and one run's audit trail. The start-up routine adds them to the dispatcher.
#pragma once
#include <map>
#include <string>

#include "main/dispatch.h"
#include "plugin_runtime/plugin_services.h"

namespace main_app {

// "agent_runs_resumable" and "agent_run_discard", on the journals at their default root.
void add_run_record_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// The body of "agent_audit_events": the audit store resolved as the plugin service "service.audit",
// then the run's events read with the in-flight guard of its plugin held.
oxv::Result<oxv::Json> agent_audit_events(plugin_runtime::ServiceHost& host, const CommandCall& call);

}  // namespace main_app

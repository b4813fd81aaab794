/*
 * Answers the journal commands straight from the default root, and the audit command through a
 * service resolved from the plugin host. Store errors go back to the caller as they are, and lists
 * become JSON arrays, empty when there is nothing to report.
 */
#include "main/run_record_commands.h"

#include "run_records/audit.h"
#include "run_records/run_journal.h"

namespace main_app {

void add_run_record_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  namespace journal = run_records::run_journal;

  bodies["agent_runs_resumable"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    oxv::Json out = oxv::Json::array();
    for (const auto& run : journal::RunJournal::list_resumable(journal::default_root())) out.push_back(run.to_json());
    return out;
  };

  bodies["agent_run_discard"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    OXV_TRY_VOID(journal::RunJournal::set_status(journal::default_root(), run_id, "discarded"));
    return oxv::Json(nullptr);
  };
}

oxv::Result<oxv::Json> agent_audit_events(plugin_runtime::ServiceHost& host, const CommandCall& call) {
  OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
  OXV_TRY(auto resolved, plugin_runtime::resolve_plugin_service_as<run_records::audit::AuditStore>(host, "service.audit"));
  auto events = resolved.service->events_for_run(run_id);
  // Gives the plugin's in-flight guard back as soon as the read is over and before the result is
  // checked, so failure and success release it at the same point.
  resolved.inflight.reset();
  if (!events) return oxv::fail(events.error());
  oxv::Json out = oxv::Json::array();
  for (const auto& event : *events) out.push_back(event.to_json());
  return out;
}

}  // namespace main_app

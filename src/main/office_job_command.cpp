#include "main/office_job_command.h"

#include "account/orchestrator.h"
#include "main/account_commands.h"
#include "office_engine/office_job.h"
#include "plugin_runtime/host_plugins.h"

namespace main_app {

namespace {

using oxv::Json;

// Signed out: neither a token nor a reason. Signed in: the session's token, or the refresh error as the
// reason; a failed refresh never fails the command.
office_engine::OfficeAuth office_job_auth(const orchestrator::Orchestrator& orc) {
  office_engine::OfficeAuth auth;
  if (!orc.current_session()) return auth;
  auto session = orc.session_for_request();
  if (session)
    auth.token = session->session_token;
  else
    auth.reason = session.error();
  return auth;
}

oxv::Result<Json> office_job(const OfficeJobHost& host_of, const CommandCall& call) {
  OXV_TRY(const auto orc, account_orchestrator(call));
  OXV_TRY(auto host, host_of(call));
  OXV_TRY(std::string action, arg<std::string>(call, "action"));
  OXV_TRY(Json params, arg<Json>(call, "params"));
  office_engine::PresentationEngineHandle engine;
  std::shared_ptr<void> inflight;
  if (office_engine::needs_presentation_engine(action)) {
    OXV_TRY(auto resolved,
            plugin_runtime::resolve_plugin_service_as<agent_records::host_plugins::PresentationEngine>(*host, "presentation.engine"));
    engine = std::move(resolved.service);
    inflight = std::move(resolved.inflight);
  }
  OXV_TRY(const auto timeout_ms, arg<std::optional<uint64_t>>(call, "timeoutMs"));
  OXV_TRY(const auto session_id, arg<std::optional<std::string>>(call, "sessionId"));
  return run_blocking([orc, action = std::move(action), params = std::move(params), timeout_ms, session_id,
                       engine = std::move(engine), inflight = std::move(inflight)]() mutable -> oxv::Result<Json> {
    const auto auth = office_job_auth(orc);
    auto result = office_engine::office_job_with_session_auth_context_and_engine(action, std::move(params), timeout_ms,
                                                                                 auth, session_id, engine);
    // The guard goes only once the job has returned: the engine's plugin stays undrained throughout.
    inflight.reset();
    return result;
  });
}

}  // namespace

void add_office_job_command(std::map<std::string, CommandBody, std::less<>>& bodies, OfficeJobHost host_of) {
  bodies["office_job"] = [host_of = std::move(host_of)](const CommandCall& call) { return office_job(host_of, call); };
}

}  // namespace main_app

// The one-shot chat and the model-choice commands: each takes the account session for the request on
// its own task and does the network work (chat, catalog load) in a blocking job.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/brokers/approval.h"
#include "main/account_commands.h"
#include "main/agent_broker_commands.h"
#include "main/agent_run_commands.h"
#include "office_store/session.h"
#include "profiles/catalog_source.h"
#include "profiles/codex_provider.h"
#include "skills_market/chat.h"
#include "skills_market/office_model.h"

namespace main_app {
namespace {

oxv::Result<model_catalog::SessionModelCatalog> model_commands_catalog(const orchestrator::Orchestrator& orc) {
  OXV_TRY(auto session, orc.session_for_request());
  return run_blocking([session = std::move(session)] { return model_catalog::model_catalog_for_session(session); });
}

}  // namespace

void add_model_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["chat_send"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(auto messages, arg<std::vector<skills_market::ChatMessage>>(call, "messages"));
    return run_blocking([orc, messages = std::move(messages)]() -> oxv::Result<oxv::Json> {
      OXV_TRY(const auto session, orc.session_for_request());
      OXV_TRY(const auto result, skills_market::chat_send(session.session_token, messages));
      return result.to_json();
    });
  };

  bodies["official_model_catalog"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const auto loaded, model_commands_catalog(orc));
    return loaded.to_json();
  };

  bodies["office_model_options"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(auto loaded, model_commands_catalog(orc));
    std::erase_if(loaded.catalog.models, [](const auto& model) { return !model.enabled; });
    return model_catalog::OfficialModelOption::to_json_value(loaded.catalog.models);
  };

  bodies["office_session_set_ai_options"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string model, arg<std::string>(call, "model"));
    OXV_TRY(const std::string effort, arg<std::string>(call, "reasoningEffort"));
    OXV_TRY(const auto session, orc.session_for_request());
    OXV_TRY(const std::string normalized, skills_market::normalize_office_model(model));
    OXV_TRY(const auto loaded, run_blocking([session] { return model_catalog::model_catalog_for_session(session); }));
    const auto& models = loaded.catalog.models;
    const bool offered = std::any_of(models.begin(), models.end(), [&](const auto& option) {
      return option.enabled && option.id == normalized;
    });
    if (!offered) return oxv::fail("official model is not available in the current account catalog: " + normalized);
    OXV_TRY(const auto stored, office_store::office_session_set_ai_options(session_id, model, effort));
    return stored.to_json_value();
  };

  bodies["codex_provider_presets"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    // The stored session as it is: a signed-out user gets the answer without any request being made.
    auto session = orc.current_session();
    if (!session) return oxv::fail("not_authenticated");
    OXV_TRY(const auto presets, run_blocking([session = std::move(*session)]() -> oxv::Result<oxv::Json> {
      OXV_TRY(const auto loaded, model_catalog::model_catalog_for_session(session));
      return json_list(codex_provider::codex_provider_presets(loaded.catalog.models));
    }));
    return presets;
  };

  // Changing the mode withdraws what the user granted under the old one and stops the session's runs,
  // but only once the new mode is stored.
  bodies["office_session_set_approval_mode"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto approvals = broker_approvals(call);
    OXV_TRY(agent::run::RunRegistry * runs, agent_run_registry(call));
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string mode, arg<std::string>(call, "mode"));
    OXV_TRY(const auto stored, office_store::office_session_set_approval_mode(session_id, mode));
    approvals->revoke_session(session_id);
    runs->cancel_session(session_id);
    return stored.to_json_value();
  };
}

}  // namespace main_app

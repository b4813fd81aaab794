// The one-shot chat and the model-choice commands: each takes the account session for the request on
// its own task and does the network work (chat, catalog load) in a blocking job.
#include <algorithm>
#include <string>
#include <vector>

#include "main/account_commands.h"
#include "office_store/session.h"
#include "profiles/catalog_source.h"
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
}

}  // namespace main_app

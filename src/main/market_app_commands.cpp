#include "main/market_app_commands.h"

#include <fmt/format.h>

#include "codex_bundle/app_operations.h"
#include "main/account_commands.h"
#include "main/arg_utils.h"
#include "market_manager/market_manager.h"

namespace main_app {

namespace {

using orchestrator::Orchestrator;
using orchestrator::RuntimeStatus;

oxv::Result<market_manager::MarketManager> mac_market(const CommandCall& call) {
  auto* market = call.app.state().try_get<market_manager::MarketManager>();
  if (market == nullptr) {
    return oxv::fail(fmt::format("state not managed for field `market` on command `{}`", call.command));
  }
  return *market;
}

oxv::Result<oxv::Json> mac_status_reply(const oxv::Result<RuntimeStatus>& status) {
  if (!status) return oxv::fail(status.error());
  return status->to_json();
}

oxv::Result<oxv::Json> mac_start_reply(const oxv::Result<market_manager::MarketInstallStartResult>& result) {
  if (!result) return oxv::fail(result.error());
  return result->to_json_value();
}

enum class MacAction { install, update };

// The app id of a command of either family. Both accept every spelling the external-app aliases know;
// `market_start_*` also hand any other id on as sent, for the market's own table (which answers an
// unknown one with its own text), while `external_app_*` refuse it.
oxv::Result<std::string> mac_app_id(const CommandCall& call, bool external) {
  OXV_TRY(std::string app_id, arg<std::string>(call, "appId"));
  auto alias = normalize_external_app_id(app_id);
  if (alias) return std::move(*alias);
  if (external) return oxv::fail(alias.error());
  return app_id;
}

CommandBody mac_start_body(MacAction action, bool external) {
  return [action, external](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const market_manager::MarketManager market, mac_market(call));
    OXV_TRY(const std::string app_id, mac_app_id(call, external));
    return mac_start_reply(action == MacAction::install ? market.start_install(call.app, orc, app_id)
                                                        : market.start_update(call.app, orc, app_id));
  };
}

CommandBody mac_uninstall_body(bool external) {
  return [external](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const market_manager::MarketManager market, mac_market(call));
    OXV_TRY(const std::string app_id, mac_app_id(call, external));
    return mac_start_reply(market.start_uninstall(call.app, app_id));
  };
}

}  // namespace

void add_market_app_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["install_openclaw"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    return mac_status_reply(app_operations::install_openclaw(orc));
  };
  bodies["launch_openclaw"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    return mac_status_reply(app_operations::launch_openclaw(orc));
  };
  bodies["launch_market_app"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    return mac_status_reply(app_operations::launch_market_app(orc, app_id));
  };
  bodies["restart_codex"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    return mac_status_reply(app_operations::restart_codex(orc));
  };

  bodies["market_start_install"] = mac_start_body(MacAction::install, false);
  bodies["market_start_update"] = mac_start_body(MacAction::update, false);
  bodies["market_start_uninstall"] = mac_uninstall_body(false);
  bodies["market_tasks"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const market_manager::MarketManager market, mac_market(call));
    return json_list(market.snapshot());
  };

  bodies["external_app_install"] = mac_start_body(MacAction::install, true);
  bodies["external_app_update"] = mac_start_body(MacAction::update, true);
  bodies["external_app_uninstall"] = mac_uninstall_body(true);
  bodies["external_app_open"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    OXV_TRY(const std::string canonical, normalize_external_app_id(app_id));
    return mac_status_reply(app_operations::launch_market_app(orc, canonical));
  };
  bodies["external_app_restart"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const Orchestrator orc, account_orchestrator(call));
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    OXV_TRY(const std::string canonical, normalize_external_app_id(app_id));
    return mac_status_reply(app_operations::restart_external_app(orc, canonical));
  };
}

}  // namespace main_app

#include "main/mcp_commands.h"

#include "mcp/manager.h"
#include "mcp/user_config.h"
#include "mcp/user_prepare.h"

namespace main_app {

namespace {

using oxv::Json;

oxv::Result<SharedMcpManager> manager_of(const CommandCall& call) {
  auto* registered = call.app.state().try_get<SharedMcpManager>();
  if (registered == nullptr || !*registered) return oxv::fail("state not managed for field `manager` on command `" + call.command + "`");
  return *registered;
}

template <class T>
oxv::Result<T> answer(std::expected<T, mcp::McpError> value) {
  if (!value) return oxv::fail(value.error().to_string());
  return std::move(*value);
}

oxv::Status answer(std::expected<void, mcp::McpError> value) {
  if (!value) return oxv::fail(value.error().to_string());
  return {};
}

Json statuses_json(const mcp::manager::McpManager& manager) {
  Json out = Json::array();
  for (const auto& status : manager.statuses()) out.push_back(status.to_json());
  return out;
}

}  // namespace

void add_mcp_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["mcp_servers_status"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    return statuses_json(*manager);
  };
  bodies["mcp_user_config"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    Json out = Json::object();
    out["config_path"] = mcp::user_config::user_config_path().string();
    OXV_TRY(const auto config, answer(manager->user_servers()));
    out["config"] = config.to_json_value();
    out["statuses"] = statuses_json(*manager);
    Json discovered = Json::object();
    for (const auto& [id, names] : manager->user_discovered_tools()) discovered[id] = names;
    out["discovered_tools"] = std::move(discovered);
    return out;
  };
  bodies["mcp_user_prepare"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto server, arg<Json>(call, "server"));
    OXV_TRY(const auto prepared, answer(mcp::user_config::prepare_user_server(server)));
    return prepared.to_json_value();
  };
  // The save waits for the manager's connect lock, which a connect holds for its whole handshake, so it
  // runs on the blocking pool and never holds up the main thread.
  bodies["mcp_user_save"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    OXV_TRY(const auto server, arg<mcp::config::McpStdioServerConfig>(call, "server"));
    return run_blocking([manager, server]() -> oxv::Result<Json> {
      OXV_TRY_VOID(answer(manager->save_user_server(server)));
      return Json();
    });
  };
  bodies["mcp_user_remove"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    OXV_TRY(const auto id, arg<std::string>(call, "serverId"));
    return run_blocking([manager, id]() -> oxv::Result<Json> {
      OXV_TRY_VOID(answer(manager->remove_user_server(id)));
      return Json();
    });
  };
  bodies["mcp_user_connect_preview"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    OXV_TRY(const auto id, arg<std::string>(call, "serverId"));
    return run_blocking([manager, id]() -> oxv::Result<Json> { return answer(manager->user_connect_preview(id)); });
  };
  bodies["mcp_user_connect"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    OXV_TRY(const auto id, arg<std::string>(call, "serverId"));
    OXV_TRY(const auto scope, arg<std::string>(call, "scope"));
    return run_blocking([manager, id, scope]() -> oxv::Result<Json> {
      OXV_TRY(const auto status, answer(manager->connect_user_confirmed(id, scope)));
      return status.to_json();
    });
  };
  bodies["mcp_server_disconnect"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const auto manager, manager_of(call));
    OXV_TRY(const auto id, arg<std::string>(call, "serverId"));
    return run_blocking([manager, id]() -> oxv::Result<Json> {
      OXV_TRY(const auto status, answer(manager->disconnect(id)));
      return status.to_json();
    });
  };
}

}  // namespace main_app

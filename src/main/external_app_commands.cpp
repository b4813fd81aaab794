#include "main/external_app_commands.h"

#include "codex_bundle/inspection.h"
#include "main/arg_utils.h"

namespace main_app {

void add_external_app_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["external_app_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string app_id, arg<std::string>(call, "appId"));
    OXV_TRY(std::string canonical, normalize_external_app_id(app_id));
    OXV_TRY(const auto status, run_blocking([canonical = std::move(canonical)]() {
              return codex_bundle::inspect_market_app_bundle(canonical);
            }));
    return status.to_json_value();
  };
}

}  // namespace main_app

// The IPC commands that write agent-host profiles: the Codex profile (managed, with a model of the
// catalog, or custom) and its route, OpenClaw and the market apps (managed or custom), the upkeep of
// the managed profiles, and the external app configuration that chooses among them by app and source.
// Each takes the orchestrator from the shared values and answers the record of its profile operation.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "common/record.h"
#include "main/dispatch.h"

namespace main_app {

// The `configuration` argument of external_app_configure: an object with these snake_case keys or an
// array of one to six texts in this order. Only `source` is required.
struct ExternalAppConfigureInput {
  std::string source;
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string protocol;
};
const oxv::Record<ExternalAppConfigureInput>& record_fields(oxv::Of<ExternalAppConfigureInput>);

void add_profile_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app

#include "codex_bundle/inspection.h"

#include <fmt/format.h>

#include "codex_bundle/app_config.h"
#include "codex_bundle/detection.h"
#include "codex_bundle/mirror_client.h"
#include "codex_bundle/prepared_bundle.h"

namespace codex_bundle {

namespace {

ManagedAppBundleStatus detected_status(const MarketAppConfig& config, const std::filesystem::path& found,
                                       std::string message) {
  ManagedAppBundleStatus status = disabled_status(config);
  status.enabled = true;
  status.deployed = true;
  status.launch_ready = true;
  status.installed = true;
  status.executable_path = path_text(found);
  status.source_path = config.download_url;
  status.command = launch_command_for(found);
  status.message = std::move(message);
  return status;
}

}  // namespace

oxv::Result<ManagedAppBundleStatus> inspect_config(MarketAppConfig config) {
  if (auto reason = validate_configured_download_url(config)) return oxv::fail(std::move(*reason));
  if (!config.enabled) return disabled_status(config);
  if (config.command_override) return command_override_status(config, *config.command_override);
  OXV_TRY(auto prepared, load_existing_install(config));
  if (prepared) return std::move(*prepared);
  std::optional<std::filesystem::path> found;
  std::string message;
  if (config.app_id == "openclaw") {
    found = detect_openclaw_app();
    message = "detected already installed OpenClaw Desktop app; installer checksum is not required for launch";
  } else if (config.app_id == "hermes_agent") {
    found = detect_hermes_agent_shim();
    message = "detected already installed Hermes Agent managed shim; package checksum is not required for launch";
  } else if (config.app_id == "zerak") {
    found = detect_zerak_app();
    message = "detected already installed Zerak app; installer checksum is not required for launch";
  }
  if (found) return detected_status(config, *found, std::move(message));
  if (!config.download_url || !config.sha256) return fallback_status(config);
  return mirror_available_status(config);
}

oxv::Result<ManagedAppBundleStatus> inspect_codex_bundle() { return inspect_config(codex_config()); }

oxv::Result<ManagedAppBundleStatus> inspect_openclaw_bundle() { return inspect_config(openclaw_config(false)); }

oxv::Result<ManagedAppBundleStatus> inspect_market_app_bundle(std::string_view app_id) {
  OXV_TRY(MarketAppConfig config, market_app_config(app_id, false));
  return inspect_config(std::move(config));
}

oxv::Result<ManagedAppBundleStatus> status_for_market_prepared_app(std::string_view app_id) {
  OXV_TRY(const MarketAppConfig config, market_app_config(app_id, true));
  OXV_TRY(auto prepared, load_existing_install(config));
  if (!prepared) return oxv::fail(fmt::format("{} installer is not prepared", config.display_name));
  return std::move(*prepared);
}

oxv::Result<oxv::Json> codex_bundle_status_json() {
  OXV_TRY(const auto status, inspect_codex_bundle());
  return status.to_json_value();
}

oxv::Result<oxv::Json> openclaw_bundle_status_json() {
  OXV_TRY(const auto status, inspect_openclaw_bundle());
  return status.to_json_value();
}

oxv::Json market_bundles_status_json() {
  oxv::Json list = oxv::Json::array();
  for (const std::string_view app_id : {"claude_code", "hermes_agent", "zerak"}) {
    if (auto status = inspect_market_app_bundle(app_id)) list.push_back(status->to_json_value());
  }
  return list;
}

}  // namespace codex_bundle

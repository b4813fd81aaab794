// The configurations of the five market apps, rebuilt from the settings and the offline bundle manifest
// on every call: where a package comes from (a local file, the offline bundle folder shipped beside the
// program, the controlled mirror), its digest, its install folder, file name, run arguments, and whether
// the app takes part at all. The manifest "bundle-manifest.json" is read here; its rejections travel in
// the configuration for the consumers to report.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codex_bundle/bundle_records.h"
#include "common/result.h"

namespace codex_bundle {

struct ResolvedOfflineBundle {
  std::optional<std::string> version;
  std::optional<std::string> executable_name;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> sha256;
  std::optional<std::string> download_url;
  std::optional<std::string> manifest_error;
};

// One row of constants of the apps built by standard_app_config.
struct StandardAppSpec {
  std::string_view app_id;
  std::string_view display_name;
  MarketBundleKind bundle_kind;
  std::string_view prefix;            // e.g. "OXVANTIS_CLAUDE_CODE"
  std::string_view command_variable;  // e.g. "VANTIS_CLAUDE_CODE_CMD"
  std::string_view folder_name;
  std::string_view executable_name;
  std::string_view version;
  std::string_view unavailable_message;
};

const StandardAppSpec& claude_code_spec();
const StandardAppSpec& hermes_agent_spec();
const StandardAppSpec& zerak_spec();

// The per-platform entry of the offline manifest on this build: "linux_x64" or "linux_arm64".
std::string_view manifest_platform_key();

// OXVANTIS_OFFLINE_BUNDLES_DIR, else the first candidate beside the program holding a manifest.
std::optional<std::filesystem::path> offline_bundles_dir();
// What the offline manifest contributes to one app; never fails.
ResolvedOfflineBundle resolve_offline_bundle(std::string_view app_id);

// "unknown market app: <id>" for an id other than the five (compared exactly).
oxv::Result<MarketAppConfig> market_app_config(std::string_view app_id, bool enable_by_default);
MarketAppConfig codex_config();
MarketAppConfig openclaw_config(bool enable_by_default);
MarketAppConfig standard_app_config(bool enable_by_default, const StandardAppSpec& spec);

}  // namespace codex_bundle

// The desktop application's own update: a signed update manifest whose "vantis-shell" module is the
// Linux release archive (".tar.gz"). The check tells whether a verified newer version exists; the
// download fetches the archive from the update mirror, checks its size and SHA-256 and leaves it in a new
// private folder for the user to install. Nothing here replaces or runs the installed program.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "updates/update_manifest.h"

namespace updates {

inline constexpr std::string_view kCurrentAppVersion = "0.3.25";
inline constexpr std::string_view kUpdateManifestUrlSetting = "OXVANTIS_UPDATE_MANIFEST_URL";

struct AppUpdateCheckResult {
  std::string current_version{kCurrentAppVersion};
  std::string latest_version;
  bool update_available = false;
  bool mandatory = false;
  std::string source;
  std::string released_at;
  std::string rollout_policy;
  std::optional<std::string> min_shell_version;
  bool accepted = false;
  bool signature_valid = false;
  std::optional<std::string> rejection_reason;
  std::optional<std::string> download_url;
  std::vector<UpdateModuleResult> modules;

  oxv::Json to_json() const;
};

// The update mirror prefix + "updates/oxvantis/<platform>/latest.json".
std::string default_app_update_manifest_url(std::string_view platform_target);
// OXVANTIS_UPDATE_MANIFEST_URL exactly as set (also when empty), else the built-in URL.
std::string app_update_manifest_source(std::string_view platform_target);

oxv::Result<std::string> resolve_update_download_url(std::string_view source, std::string_view module_url);
oxv::Result<AppUpdateCheckResult> check_app_update_source(std::string_view source, std::string_view public_key_base64);
oxv::Result<AppUpdateCheckResult> check_default_app_update(std::string_view public_key_base64,
                                                           std::string_view platform_target);
// The path of the verified release archive, in a new 0700 folder under the private temporary folder.
oxv::Result<std::string> download_verified_app_update(std::string_view public_key_base64,
                                                      std::string_view platform_target);

}  // namespace updates

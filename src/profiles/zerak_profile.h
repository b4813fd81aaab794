// Zerak runs OpenCode as its agent host. Its profile is three files: Zerak's own profile file (whole),
// OpenCode's "opencode.json" (merged, so the user's other settings and providers survive) and one
// entry of OpenCode's credential file "auth.json". This is the "zerak" branch of the market profile
// entry points (market_profile.h), which check the token, the app id and the custom input first.
// The folder rules hold on every platform: OpenCode's data folder keeps "AppData/Roaming/opencode"
// under the user home also on Linux.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "profiles/market_profile.h"

namespace market_profile {

inline constexpr const char* kZerakProviderId = "zerak-ai";
inline constexpr const char* kZerakProviderName = "Zerak AI";
inline constexpr const char* kOpenCodeSchemaUrl = "https://opencode.ai/config.json";

// OXVANTIS_ZERAK_HOME as set, else "zerak" in ".oxvantis" of the user home.
std::filesystem::path zerak_home();
// OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME as set, else ".config/opencode" in the user home.
std::filesystem::path opencode_config_home();
// OXVANTIS_ZERAK_OPENCODE_DATA_HOME as set, else APPDATA/opencode, else AppData/Roaming/opencode in
// the user home.
std::filesystem::path opencode_data_home();
// Zerak's profile file, which alone decides the managed check.
std::filesystem::path zerak_profile_file();

// The plan is checked here; the token comes trimmed and not blank.
oxv::Result<MarketProfileApplyResult> apply_zerak_managed_profile(const std::string& plan, const std::string& session_token);
oxv::Result<MarketCustomProfileApplyResult> apply_zerak_custom_profile(const ValidatedCustomProfile& input);

// Merges the generated OpenCode document into the file: its providers join the existing "provider"
// object (an entry of the same id replaced whole), its other keys are set in place or appended; every
// other key of the user's file stays. A file that cannot be read as a JSON object is left unchanged.
oxv::Status merge_opencode_config(const std::filesystem::path& path, const oxv::Json& generated);

// The URL trimmed, without trailing "/", ending in the path segment "v1" ("/v1" appended otherwise).
std::string ensure_v1_suffix(std::string_view url);

}  // namespace market_profile

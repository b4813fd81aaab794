// Where the model gateway lives: the base address every caller of the gateway starts from (the chat
// client appends "/chat/completions"). Read from the environment at every call, so a test or a user can
// point the program at another gateway.
//
// Where the application's Codex home lives: the folder the Codex writers and the conversation history
// work on. A user's own ".codex" folder is never chosen, even when a setting names it.
//
// Pointing Codex at the gateway: the managed "config.toml" and "auth.json" of the Codex home, then the
// same provider registered with the managed cc-switch home (cc_switch.h). The orchestrator's profile
// operations call apply_codex_switch_to_dir[_with_model] with the account's plan and session token.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace switch_core {

// The built-in gateway root, used when OXVANTIS_GATEWAY_BASE_URL gives nothing, and its origin, under
// which the built-in model catalog and model list live whatever the gateway setting says.
inline constexpr const char* kDefaultGatewayBaseUrl = "https://gateway.oxvantis.com/v1";
inline constexpr const char* kDefaultGatewayOrigin = "https://gateway.oxvantis.com";

// OXVANTIS_GATEWAY_BASE_URL, trimmed and without trailing "/", when that leaves a non-empty text;
// otherwise the built-in root. Never empty, never ends in "/".
std::string gateway_base_url();

// A failure at the built-in gateway while OXVANTIS_GATEWAY_BASE_URL names none (unset, blank or "/";
// the error names the built-in host, not the setting) with the missing setting named after it:
// "<error>; OXVANTIS_GATEWAY_BASE_URL is not set, so the built-in gateway (<host>) was asked: set it to
// ...". Every other error comes back unchanged. A run's chat and the command replies both answer so.
std::string with_gateway_setting_hint(std::string error);

// The application's own Codex home: LOCALAPPDATA/OXVANTIS/codex, else USERPROFILE/AppData/Local/OXVANTIS/
// codex, else HOME/.oxvantis/codex (an unset HOME reads as "."). The variables are taken as given, not
// trimmed. Not created here.
std::filesystem::path managed_codex_home();

// OXVANTIS_CODEX_HOME as given (raw bytes), unless it is absent or names a personal Codex home; then
// managed_codex_home().
std::filesystem::path default_codex_home();

// The comparison form of a path: invalid UTF-8 repaired, "\" turned into "/", trailing "/" removed,
// ASCII letters lower-cased. The root "/" gives "".
std::string path_to_forward_slashes(std::string_view path_bytes);
inline std::string path_to_forward_slashes(const std::filesystem::path& path) {
  return path_to_forward_slashes(std::string_view(path.native()));
}

// True for a folder named ".codex" in any ASCII case (with or without trailing separators).
bool is_personal_codex_home(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------------
// Codex home switching

// The provider id of the managed profile: the provider of "config.toml", the value of the markers and
// the id of the cc-switch provider row.
inline constexpr const char* kManagedProviderId = "oxvantis";

// What the switch writes: the model and the account's plan.
struct SwitchProfile {
  std::string model;
  std::string plan;
};

// What one switch wrote where. The fixed fields say that the user's own Codex and cc-switch homes are
// never touched; they stay in the record so that the front end can show why.
struct SwitchCoreResult {
  std::string provider_id;
  std::string plan;
  std::string model;
  std::string base_url;
  std::string codex_home;
  std::string config_path;
  std::string auth_path;
  std::optional<std::string> codex_app_home;
  std::optional<std::string> codex_app_config_path;
  std::optional<std::string> codex_app_auth_path;
  std::optional<std::string> codex_app_backup_path;
  bool codex_app_bridge_written = false;
  std::optional<std::string> codex_app_bridge_skipped;
  std::string cc_switch_home;
  std::string cc_switch_settings_path;
  std::string cc_switch_config_path;
  std::string cc_switch_database_path;
  bool cc_switch_database_written = false;
  std::optional<std::string> cc_switch_default_home;
  bool cc_switch_default_bridge_written = false;
  std::optional<std::string> cc_switch_default_bridge_skipped;
  std::optional<std::string> cc_switch_default_database_path;
  bool cc_switch_default_database_written = false;
  bool cc_switch_default_provider_merged = false;
  bool cc_switch_default_current_preserved = false;
  bool session_token_present = false;
  bool native_frontend_visible = false;

  // The 27 keys in field order; absent optionals are null.
  oxv::Json to_json_value() const;
};

// The default model of a supported plan ("free", "plus", "pro", "max", exact bytes); none otherwise.
std::optional<std::string> default_model_for_plan(std::string_view plan);

// The managed "config.toml": twelve lines, each ended by a line feed.
std::string managed_codex_config(const SwitchProfile& profile, std::string_view base_url);

// The text as a JSON string literal, which is also a TOML basic string.
std::string toml_quote(std::string_view text);

// The whole file as UTF-8 text, none when it does not exist; "failed to read <path>: <cause>".
oxv::Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path);
// The text and one line feed, written atomically with mode 0600 ("<path> has no parent directory").
oxv::Status write_private_file(const std::filesystem::path& path, std::string_view text);
// The value pretty-printed with two-space indentation, through write_private_file.
oxv::Status write_private_json(const std::filesystem::path& path, const oxv::Json& value);

// Writes the managed "config.toml" and "auth.json" into `codex_home` (the managed home instead when
// it is a personal one) and registers the provider with cc-switch. Refuses a plan it does not know
// ("unsupported profile"), a bad model ("invalid OXVANTIS model"), a blank token ("missing OXVANTIS
// session token") and a home whose existing files the application did not write ("existing Codex
// config is not managed by OXVANTIS; refusing to overwrite it at <folder>. Use a dedicated
// OXVANTIS_CODEX_HOME directory."), all before anything is written.
oxv::Result<SwitchCoreResult> apply_codex_switch_to_dir_with_model(const std::string& plan,
                                                                   const std::string& session_token,
                                                                   const std::optional<std::string>& model,
                                                                   const std::filesystem::path& codex_home);
oxv::Result<SwitchCoreResult> apply_codex_switch_to_dir(const std::string& plan, const std::string& session_token,
                                                        const std::filesystem::path& codex_home);

}  // namespace switch_core

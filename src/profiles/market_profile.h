// The configuration of the agent hosts that the market installs (Claude Code, Hermes Agent, and Zerak
// through zerak_profile.h), written so that they talk either to the product's gateway with the
// session token (the managed profile) or to an API source the user defines (the custom profile), and
// whether the managed profile is in place. The profile operations call the three entry points; the
// module keeps no state, resolves its folders from the environment at every call and rewrites whole
// files, each through a private (0600) atomic write. A user's own file that carries no marker of ours
// is copied to "oxvantis-backup" in its home before it is first replaced.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace market_profile {

inline constexpr const char* kManagedMarker = "oxvantis";
inline constexpr const char* kCustomMarker = "user-custom";
inline constexpr const char* kManagedModel = "oxvantis";
inline constexpr const char* kDefaultCustomProviderId = "custom-provider";

struct MarketCustomProfileInput {
  std::string app_id;
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string protocol;
};

// The outcome of a managed application. The command fields are the caller's to fill.
struct MarketProfileApplyResult {
  std::string app_id;
  std::string display_name;
  std::string profile;
  std::string model;
  std::string base_url;
  std::string config_dir;
  std::vector<std::string> files;
  std::vector<std::string> env_keys;
  std::optional<std::string> managed_command;
  bool command_ready = false;
  std::optional<std::string> command_hint;
  bool session_token_present = true;
  bool api_key_visible = false;

  // Keys in field order; "managed_command" and "command_hint" are left out when absent.
  oxv::Json to_json_value() const;
};

struct MarketCustomProfileApplyResult {
  std::string app_id;
  std::string display_name;
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string config_dir;
  std::vector<std::string> files;
  std::vector<std::string> env_keys;
  bool api_key_visible = false;

  oxv::Json to_json_value() const;
};

// A custom input after validation: canonical app id, provider id, model, base URL, API key, and the
// protocol "openai" or "anthropic".
struct ValidatedCustomProfile {
  std::string app_id;
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string protocol;
};

// ---- Entry points ----

// The managed profile of an app for the account's plan and session token.
oxv::Result<MarketProfileApplyResult> apply_market_profile(const std::string& app_id, const std::string& plan,
                                                           const std::string& session_token);
oxv::Result<MarketCustomProfileApplyResult> apply_market_custom_profile(const MarketCustomProfileInput& input);
// Whether the app's managed marker is in place. Errors: an unknown app id, and a marker file that
// cannot be read (a FIFO or device in its place, say), named with its cause.
oxv::Result<bool> market_profile_is_oxvantis_managed(const std::string& app_id);

// ---- Shared operations ----

// HOME, else USERPROFILE, else ".".
std::filesystem::path user_home_dir();
// OXVANTIS_GATEWAY_BASE_URL (trimmed, not blank), else the built-in gateway root; no trailing "/".
std::string gateway_openai_base_url();
// OXVANTIS_ANTHROPIC_BASE_URL (trimmed, not blank), else the built-in gateway origin; no trailing "/".
std::string gateway_anthropic_base_url();

// "claude_code", "hermes_agent" or "zerak" from an accepted spelling (trimmed, ASCII lower-cased);
// "unsupported market profile app: <id>" otherwise.
oxv::Result<std::string> normalize_market_app_id(std::string_view app_id);
std::string display_name(std::string_view canonical_id);
// "oxvantis" for "free", "plus", "pro" and "max" (exact text); "unsupported profile" otherwise.
oxv::Result<std::string> managed_model_for_plan(std::string_view plan);

// The file as an insertion-ordered JSON object; a missing file is an empty object. Errors: "failed to
// read <path>: <cause>", the parser's message, "<path> must be a JSON object".
oxv::Result<oxv::Json> read_json_object(const std::filesystem::path& path);
// read_json_object together with the text it was read from (none for a missing file).
struct JsonObjectFile {
  std::optional<std::string> text;
  oxv::Json object;
};
oxv::Result<JsonObjectFile> load_json_object(const std::filesystem::path& path);
// The text and one line feed, private and atomic ("<path> has no parent directory").
oxv::Status write_private_text(const std::filesystem::path& path, std::string_view text);
// Pretty-printed with two-space indentation, through write_private_text.
oxv::Status write_json_object(const std::filesystem::path& path, const oxv::Json& object);
// Sets one top-level key of a JSON object file (in place when present, appended otherwise).
oxv::Status upsert_json_entry(const std::filesystem::path& path, std::string_view key, const oxv::Json& value);
// True when the file is JSON whose top-level "managedBy" is "oxvantis"; false when it is missing or
// holds anything else. A file that cannot be read is an error ("failed to read <path>: <cause>").
oxv::Result<bool> json_file_is_managed(const std::filesystem::path& path);
// The trimmed value, or "<name> is required".
oxv::Result<std::string> required_text(std::string_view name, std::string_view value);
// Backslashes doubled, then double quotes escaped.
std::string yaml_escape(std::string_view text);
// yaml_escape between double quotes.
std::string dotenv_quote(std::string_view text);
void with_install_hint(MarketProfileApplyResult& result, std::string_view hint);

// The provider id rule of custom profiles (trimmed, lower-cased, spaces and "_" as "-", empty as
// "custom-provider"): "provider_id only supports letters, numbers and '-'", "provider_id oxvantis is
// reserved for Vantis managed config".
oxv::Result<std::string> normalize_custom_provider_id(std::string_view provider_id);
// The whole custom validation, in order: app id, provider id, model, base URL, API key, protocol.
oxv::Result<ValidatedCustomProfile> validate_custom_input(const MarketCustomProfileInput& input);

// Keeps a private copy of a user's file under <home>/oxvantis-backup before it is first replaced, when
// the file exists (`content`) and `ours` is false.
oxv::Status keep_user_file_unless_ours(const std::filesystem::path& home, const std::filesystem::path& file,
                                       const std::optional<std::string>& content, bool ours);
// Whether a JSON object carries our managed or custom marker under "managedBy".
bool has_profile_marker(const oxv::Json& object);

// ---- Places ----

// OXVANTIS_CLAUDE_CODE_HOME as set, else ".claude" in the user home.
std::filesystem::path claude_code_home();
// OXVANTIS_HERMES_AGENT_HOME as set, else ".hermes" in the user home.
std::filesystem::path hermes_agent_home();
// "hermes-agent" in ".oxvantis" of the user home.
std::filesystem::path hermes_marker_dir();

}  // namespace market_profile

// Which model provider the Codex agent host uses: the current route read out of the managed Codex
// home's "config.toml", the presets that the account's model catalog offers (one per enabled model,
// all on the product's gateway), a provider the user defines (any OpenAI Responses service with the
// user's own key, written after a backup of the previous file), and whether the home is under the
// application's management, which decides whether the managed profile may be refreshed.
// Callers: the codex_route_status and codex_provider_presets commands and the profile operations.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "common/json.h"
#include "profiles/model_catalog.h"

namespace codex_provider {

struct CodexProviderPreset {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  std::string protocol;
  double relative_price = 1.0;
  std::string price_label;
  std::string description;
  bool requires_api_key = false;

  // The nine keys in field order.
  oxv::Json to_json_value() const;
};

// One preset per enabled model, in list order; "base_url" is the gateway's (switch_core::gateway_base_url).
std::vector<CodexProviderPreset> codex_provider_presets(const std::vector<model_catalog::OfficialModelOption>& models);

struct CodexRouteStatus {
  std::string provider_id;    // top-level "model_provider"; "未配置" when absent
  std::string provider_name;  // "name" of the provider's table; the provider id when absent
  std::string model;          // top-level "model"; empty when absent
  std::string base_url;       // "base_url" of the provider's table; empty when absent
  std::string protocol;       // "wire_api" of the provider's table; "responses" when absent
  std::string config_path;
  bool managed_by_oxvantis = false;  // the file holds `managed_by = "oxvantis"`
  bool is_oxvantis_gateway = false;  // the provider id is "oxvantis"
  bool api_key_visible = false;

  oxv::Json to_json_value() const;
};

// The six texts of a user-defined provider, as the front end sends them.
struct CodexCustomProfileRequest {
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string protocol;
};

// What a custom profile wrote; never the API key.
struct CodexCustomProfileApplyResult {
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::string base_url;
  std::string protocol = "responses";
  std::string codex_home;
  std::string config_path;
  std::optional<std::string> codex_app_config_path;
  bool codex_app_config_written = false;
  std::optional<std::string> codex_app_config_skipped;
  std::optional<std::string> backup_path;
  bool api_key_visible = false;
  bool restart_required = true;

  oxv::Json to_json_value() const;
};

// The value of `key` on one line of "config.toml" (a line reader, not a TOML parser): the line begins
// with the key, then "="; a trailing "#" comment is dropped; a double-quoted value is decoded as a JSON
// string (none when that fails), another value loses its single quotes and must not be empty.
std::optional<std::string> toml_line_value(std::string_view line, std::string_view key);
// The first value of `key` among the trimmed lines before the first table header.
std::optional<std::string> toml_top_level_value(std::string_view text, std::string_view key);

// The route of the default Codex home; an unreadable file counts as empty. Never fails.
CodexRouteStatus current_codex_route();

// Validates and writes the user's provider into the default Codex home's "config.toml" (mode 0600),
// after copying the previous file to "oxvantis-backup/custom-provider-<secs>-<n>". The API key lives
// only in that file.
oxv::Result<CodexCustomProfileApplyResult> apply_custom_codex_profile(const CodexCustomProfileRequest& request);

// True when the default home has no "config.toml" or its top-level "model_provider" is "oxvantis";
// false for a custom provider and for a file that cannot be read.
bool codex_profile_is_oxvantis_managed();
// The same answer, with a file that cannot be read as the error naming it.
oxv::Result<bool> read_codex_profile_managed();

}  // namespace codex_provider

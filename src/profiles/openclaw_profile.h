// OpenClaw's configuration: its main file "openclaw.json" and the model file of its main agent
// ("agents/main/agent/models.json"), written so that OpenClaw uses either the product's gateway with
// the session token (the managed profile) or a provider the user defines (the custom profile), and
// whether the managed provider is in place. The profile operations call it; no state is kept. Both
// files are written whole, private (0600) and atomically; a user's own file is copied to
// "oxvantis-backup" in the OpenClaw home before it is first replaced, and when the model file cannot
// be written the previous main file is put back.
#pragma once
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace openclaw_profile {

struct OpenClawCustomProfileInput {
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string api_mode;
};

struct OpenClawProfileApplyResult {
  std::string provider_id;
  std::string plan;
  std::string model;
  std::string base_url;
  std::string openclaw_home;
  std::string config_path;
  std::string models_path;
  bool session_token_present = true;
  bool api_key_visible = false;

  oxv::Json to_json_value() const;
};

struct OpenClawCustomProfileApplyResult {
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string openclaw_home;
  std::string config_path;
  std::string models_path;
  bool api_key_visible = false;

  oxv::Json to_json_value() const;
};

// OXVANTIS_OPENCLAW_HOME as set, else ".openclaw" in the user home (HOME, else USERPROFILE, else ".").
std::filesystem::path default_openclaw_home();

// The plan is checked before the token ("unsupported profile", "missing OXVANTIS session token").
oxv::Result<OpenClawProfileApplyResult> apply_openclaw_profile(const std::string& plan, const std::string& session_token);
oxv::Result<OpenClawProfileApplyResult> apply_openclaw_profile_to_dir(const std::string& plan,
                                                                      const std::string& session_token,
                                                                      const std::filesystem::path& home);

oxv::Result<OpenClawCustomProfileApplyResult> apply_openclaw_custom_profile(const OpenClawCustomProfileInput& input);
oxv::Result<OpenClawCustomProfileApplyResult> apply_openclaw_custom_profile_to_dir(const OpenClawCustomProfileInput& input,
                                                                                   const std::filesystem::path& home);

// True when "openclaw.json" of the default home has "models"."providers"."oxvantis" or a primary
// model beginning with "oxvantis/". Never fails.
bool openclaw_profile_is_oxvantis_managed();
// The same answer, with a file that cannot be read as the error naming it.
oxv::Result<bool> read_openclaw_profile_managed();

// The value pretty-printed with one final line feed, private and atomic.
oxv::Status write_json_file(const std::filesystem::path& path, const oxv::Json& value);

// {"<model reference>": {"alias": "OXVANTIS"}}
oxv::Json model_alias_map(const std::string& model_ref);

}  // namespace openclaw_profile

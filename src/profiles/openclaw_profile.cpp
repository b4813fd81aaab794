#include "profiles/openclaw_profile.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/market_profile.h"
#include "profiles/profile_files.h"
#include "profiles/switch_core.h"

namespace openclaw_profile {

namespace {

constexpr const char* kManagedProviderId = "oxvantis";
constexpr const char* kAlias = "OXVANTIS";
constexpr const char* kOpenAiMode = "openai-completions";
constexpr const char* kAnthropicMode = "anthropic-messages";

struct OpenClawPaths {
  std::filesystem::path home;
  std::filesystem::path config;
  std::filesystem::path models;
};

OpenClawPaths oc_paths(const std::filesystem::path& home) {
  return {home, home / "openclaw.json", home / "agents" / "main" / "agent" / "models.json"};
}

oxv::Json oc_model_entry(const std::string& model, const std::string& api_mode) {
  oxv::Json cost = oxv::Json::object();
  cost["input"] = 0;
  cost["output"] = 0;
  cost["cacheRead"] = 0;
  cost["cacheWrite"] = 0;
  oxv::Json out = oxv::Json::object();
  out["id"] = model;
  out["name"] = model;
  out["reasoning"] = true;
  out["input"] = oxv::Json::array({"text", "image"});
  out["cost"] = std::move(cost);
  out["contextWindow"] = 1000000;
  out["maxTokens"] = 65536;
  out["api"] = api_mode;
  return out;
}

oxv::Json oc_providers(const std::string& provider_id, const std::string& base_url, const std::string& key,
                       const std::string& api_mode, const std::string& model) {
  oxv::Json provider = oxv::Json::object();
  provider["baseUrl"] = base_url;
  provider["apiKey"] = key;
  provider["api"] = api_mode;
  provider["models"] = oxv::Json::array({oc_model_entry(model, api_mode)});
  oxv::Json out = oxv::Json::object();
  out[provider_id] = std::move(provider);
  return out;
}

oxv::Json oc_default_model(const std::string& model_ref) {
  return oxv::Json{{"primary", model_ref}, {"fallbacks", oxv::Json::array()}};
}

struct ClawDocuments {
  oxv::Json config;
  oxv::Json models;
};

ClawDocuments oc_documents(const char* mode, const oxv::Json& providers, const std::string& model_ref) {
  oxv::Json defaults = oxv::Json::object();
  defaults["model"] = oc_default_model(model_ref);
  defaults["models"] = model_alias_map(model_ref);
  defaults["compaction"] = oxv::Json{{"mode", "safeguard"}};
  defaults["maxConcurrent"] = 4;
  ClawDocuments out;
  out.config = oxv::Json::object();
  out.config["models"] = oxv::Json{{"mode", mode}, {"providers", providers}};
  out.config["agents"] = oxv::Json{{"defaults", std::move(defaults)}};
  out.models = oxv::Json::object();
  out.models["providers"] = providers;
  out.models["defaults"] = oxv::Json{{"model", oc_default_model(model_ref)}, {"models", model_alias_map(model_ref)}};
  return out;
}

// Whether a document under `defaults_pointer` carries something only our profiles write: the managed
// provider, a primary model of it, or a model with our alias.
bool oc_document_is_ours(const std::string& text, const char* providers_pointer, const char* defaults_pointer) {
  auto parsed = oxv::json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const oxv::Json* providers = oxv::json::pointer(*parsed, providers_pointer);
  if (providers != nullptr && providers->is_object() && providers->contains(kManagedProviderId)) return true;
  const oxv::Json* defaults = oxv::json::pointer(*parsed, defaults_pointer);
  if (defaults == nullptr || !defaults->is_object()) return false;
  const oxv::Json* primary = oxv::json::pointer(*defaults, "/model/primary");
  if (primary != nullptr && primary->is_string() && primary->get_ref<const std::string&>().starts_with("oxvantis/")) {
    return true;
  }
  const oxv::Json* models = oxv::json::pointer(*defaults, "/models");
  if (models == nullptr || !models->is_object()) return false;
  for (const auto& [ref, entry] : models->items()) {
    const oxv::Json* alias = entry.is_object() ? oxv::json::pointer(entry, "/alias") : nullptr;
    if (alias != nullptr && alias->is_string() && alias->get_ref<const std::string&>() == kAlias) return true;
  }
  return false;
}

// The file's bytes; none when it does not exist; "failed to read <path>: <cause>" otherwise.
oxv::Result<std::optional<std::string>> oc_read_previous(const std::filesystem::path& path) {
  // A path below something that is not a folder names no file either.
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  return profile_files::read_optional_bytes(path);
}

// Writes both documents. When the model file fails, the main file goes back to what it was (or away
// when there was none), so OpenClaw is never left with a main file that names a model file it lacks.
oxv::Status oc_write_documents(const OpenClawPaths& paths, const ClawDocuments& documents) {
  OXV_TRY(const auto previous_config, oc_read_previous(paths.config));
  OXV_TRY(const auto previous_models, oc_read_previous(paths.models));
  const bool config_ours = !previous_config || oc_document_is_ours(*previous_config, "/models/providers", "/agents/defaults");
  const bool models_ours = !previous_models || oc_document_is_ours(*previous_models, "/providers", "/defaults");
  OXV_TRY_VOID(market_profile::keep_user_file_unless_ours(paths.home, paths.config, previous_config, config_ours));
  OXV_TRY_VOID(market_profile::keep_user_file_unless_ours(paths.home, paths.models, previous_models, models_ours));

  OXV_TRY_VOID(write_json_file(paths.config, documents.config));
  if (auto written = write_json_file(paths.models, documents.models); !written) {
    if (previous_config) {
      (void)profile_files::write_private_bytes(paths.config, *previous_config);
    } else {
      std::error_code ignored;
      std::filesystem::remove(paths.config, ignored);
    }
    return written;
  }
  return {};
}

}  // namespace

oxv::Json OpenClawProfileApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["provider_id"] = provider_id;
  out["plan"] = plan;
  out["model"] = model;
  out["base_url"] = base_url;
  out["openclaw_home"] = openclaw_home;
  out["config_path"] = config_path;
  out["models_path"] = models_path;
  out["session_token_present"] = session_token_present;
  out["api_key_visible"] = api_key_visible;
  return out;
}

oxv::Json OpenClawCustomProfileApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["provider_id"] = provider_id;
  out["model"] = model;
  out["base_url"] = base_url;
  out["openclaw_home"] = openclaw_home;
  out["config_path"] = config_path;
  out["models_path"] = models_path;
  out["api_key_visible"] = api_key_visible;
  return out;
}

std::filesystem::path default_openclaw_home() {
  if (auto value = oxv::settings::get("OXVANTIS_OPENCLAW_HOME")) return std::filesystem::path(*value);
  return market_profile::user_home_dir() / ".openclaw";
}

oxv::Json model_alias_map(const std::string& model_ref) {
  oxv::Json out = oxv::Json::object();
  out[model_ref] = oxv::Json{{"alias", kAlias}};
  return out;
}

oxv::Status write_json_file(const std::filesystem::path& path, const oxv::Json& value) {
  return profile_files::write_private_bytes(path, profile_files::pretty_json_line(value));
}

oxv::Result<OpenClawProfileApplyResult> apply_openclaw_profile(const std::string& plan, const std::string& session_token) {
  return apply_openclaw_profile_to_dir(plan, session_token, default_openclaw_home());
}

oxv::Result<OpenClawProfileApplyResult> apply_openclaw_profile_to_dir(const std::string& plan,
                                                                      const std::string& session_token,
                                                                      const std::filesystem::path& home) {
  if (plan != "free" && plan != "plus" && plan != "pro" && plan != "max") return oxv::fail("unsupported profile");
  const std::string token(oxv::text::trim(session_token));
  if (token.empty()) return oxv::fail("missing OXVANTIS session token");
  const std::string base_url = switch_core::gateway_base_url();
  const std::string model_ref = std::string(kManagedProviderId) + "/" + kManagedProviderId;
  const ClawDocuments documents =
      oc_documents("merge", oc_providers(kManagedProviderId, base_url, token, kOpenAiMode, kManagedProviderId), model_ref);
  const OpenClawPaths paths = oc_paths(home);
  OXV_TRY_VOID(oc_write_documents(paths, documents));

  OpenClawProfileApplyResult result;
  result.provider_id = kManagedProviderId;
  result.plan = plan;
  result.model = kManagedProviderId;
  result.base_url = base_url;
  result.openclaw_home = profile_files::path_text(paths.home);
  result.config_path = profile_files::path_text(paths.config);
  result.models_path = profile_files::path_text(paths.models);
  return result;
}

oxv::Result<OpenClawCustomProfileApplyResult> apply_openclaw_custom_profile(const OpenClawCustomProfileInput& input) {
  return apply_openclaw_custom_profile_to_dir(input, default_openclaw_home());
}

oxv::Result<OpenClawCustomProfileApplyResult> apply_openclaw_custom_profile_to_dir(const OpenClawCustomProfileInput& input,
                                                                                   const std::filesystem::path& home) {
  OXV_TRY(const std::string provider_id, market_profile::normalize_custom_provider_id(input.provider_id));
  OXV_TRY(const std::string model, market_profile::required_text("model", input.model));
  std::string_view base = oxv::text::trim(input.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return oxv::fail("base_url is required");
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return oxv::fail("base_url must start with http:// or https://");
  }
  const std::string base_url(base);
  OXV_TRY(const std::string api_key, market_profile::required_text("api_key", input.api_key));
  const std::string mode(oxv::text::trim(input.api_mode));
  std::string api_mode;
  if (mode.empty() || mode == "openai" || mode == kOpenAiMode) {
    api_mode = kOpenAiMode;
  } else if (mode == "anthropic" || mode == kAnthropicMode) {
    api_mode = kAnthropicMode;
  } else {
    return oxv::fail("unsupported OpenClaw api mode: " + mode);
  }

  const std::string model_ref = provider_id + "/" + model;
  const ClawDocuments documents = oc_documents("replace", oc_providers(provider_id, base_url, api_key, api_mode, model), model_ref);
  const OpenClawPaths paths = oc_paths(home);
  OXV_TRY_VOID(oc_write_documents(paths, documents));

  OpenClawCustomProfileApplyResult result;
  result.provider_id = provider_id;
  result.model = model;
  result.base_url = base_url;
  result.openclaw_home = profile_files::path_text(paths.home);
  result.config_path = profile_files::path_text(paths.config);
  result.models_path = profile_files::path_text(paths.models);
  return result;
}

bool openclaw_profile_is_oxvantis_managed() {
  auto managed = read_openclaw_profile_managed();
  return managed && *managed;
}

oxv::Result<bool> read_openclaw_profile_managed() {
  OXV_TRY(const auto text, profile_files::read_optional_text(default_openclaw_home() / "openclaw.json"));
  if (!text) return false;
  auto parsed = oxv::json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  const oxv::Json* providers = oxv::json::pointer(*parsed, "/models/providers");
  if (providers != nullptr && providers->is_object() && providers->contains(kManagedProviderId)) return true;
  const oxv::Json* primary = oxv::json::pointer(*parsed, "/agents/defaults/model/primary");
  return primary != nullptr && primary->is_string() && primary->get_ref<const std::string&>().starts_with("oxvantis/");
}

}  // namespace openclaw_profile

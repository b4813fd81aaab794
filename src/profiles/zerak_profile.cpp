#include "profiles/zerak_profile.h"

#include <fmt/format.h>

#include "common/clock.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/profile_files.h"

namespace market_profile {

namespace {

constexpr const char* kZerakHint =
    "请先在应用市场完成 Zerak 安装；使用沃凡缇 API 时需要登录，也可以切换到用户自定义 API。";
constexpr const char* kOpenAiPackage = "@ai-sdk/openai-compatible";
constexpr const char* kAnthropicPackage = "@ai-sdk/anthropic";
constexpr const char* kApiKeyReference = "{env:ZERAK_AI_API_KEY}";

std::filesystem::path zk_setting_or(std::string_view name, const std::filesystem::path& fallback) {
  if (auto value = oxv::settings::get(name)) return std::filesystem::path(*value);
  return fallback;
}

struct ZerakPaths {
  std::filesystem::path home;
  std::filesystem::path profile;
  std::filesystem::path opencode;
  std::filesystem::path auth;
};

ZerakPaths zk_paths() {
  return {zerak_home(), zerak_profile_file(), opencode_config_home() / "opencode.json", opencode_data_home() / "auth.json"};
}

struct ZerakProfile {
  bool managed = true;
  std::string provider_id;
  std::string provider_name;
  std::string model;
  std::string base_url;  // the base URL of the profile file and the credential metadata
  std::string api_url;   // the URL OpenCode calls
  std::string npm;
  std::string api_key;
  std::string protocol;
};

oxv::Json zk_profile_file(const ZerakProfile& p, uint64_t now_ms) {
  oxv::Json out = oxv::Json::object();
  out["schemaVersion"] = 1;
  out["managedBy"] = p.managed ? kManagedMarker : kCustomMarker;
  out["providerId"] = p.provider_id;
  out["providerName"] = p.provider_name;
  out["model"] = p.model;
  out["baseURL"] = p.base_url;
  out["apiKey"] = p.api_key;
  out["protocol"] = p.protocol;
  out["tokenStored"] = true;
  out["tokenVisibleInUi"] = false;
  out["requiresOxvantisLogin"] = p.managed;
  out["allowCustomApi"] = true;
  out["updatedAt"] = now_ms;
  return out;
}

oxv::Json zk_opencode_document(const ZerakProfile& p) {
  oxv::Json options = oxv::Json::object();
  options["apiKey"] = kApiKeyReference;
  options["baseURL"] = p.api_url;
  options["includeUsage"] = true;
  options["requiresAuth"] = true;
  oxv::Json model = oxv::Json::object();
  model["id"] = p.model;
  model["name"] = p.model;
  model["providerID"] = p.provider_id;
  oxv::Json models = oxv::Json::object();
  models[p.model] = std::move(model);
  oxv::Json entry = oxv::Json::object();
  entry["name"] = p.provider_name;
  entry["npm"] = p.npm;
  entry["api"] = p.api_url;
  entry["options"] = std::move(options);
  entry["models"] = std::move(models);
  oxv::Json providers = oxv::Json::object();
  providers[p.provider_id] = std::move(entry);

  oxv::Json out = oxv::Json::object();
  out["$schema"] = kOpenCodeSchemaUrl;
  out["managedBy"] = p.managed ? kManagedMarker : kCustomMarker;
  out["model"] = p.provider_id + "/" + p.model;
  out["enabled_providers"] = oxv::Json::array({p.provider_id});
  out["provider"] = std::move(providers);
  return out;
}

oxv::Json zk_credential(const ZerakProfile& p, uint64_t now_ms) {
  oxv::Json owned = oxv::Json::object();
  owned["id"] = p.model;
  owned["owned_by"] = p.managed ? std::string("oxvantis") : p.provider_id;
  oxv::Json metadata = oxv::Json::object();
  metadata["baseURL"] = p.base_url;
  metadata["account"] = p.managed ? "OXVANTIS" : "USER_CUSTOM";
  metadata["userID"] = "oxvantis-desktop";
  metadata["managedBy"] = p.managed ? kManagedMarker : kCustomMarker;
  if (!p.managed) metadata["protocol"] = p.protocol;
  // OpenCode keeps the model list as a JSON text.
  metadata["models"] = oxv::json::compact(oxv::Json::array({owned}));
  metadata["models_fetched_at"] = std::to_string(now_ms);
  oxv::Json out = oxv::Json::object();
  out["type"] = "api";
  out["key"] = p.api_key;
  out["metadata"] = std::move(metadata);
  return out;
}

// Profile file, then "opencode.json", then the credential entry; a failure keeps what came before it.
oxv::Status zk_write(const ZerakPaths& paths, const ZerakProfile& profile) {
  const uint64_t now_ms = oxv::clock::now_ms();
  OXV_TRY_VOID(write_json_object(paths.profile, zk_profile_file(profile, now_ms)));
  OXV_TRY_VOID(merge_opencode_config(paths.opencode, zk_opencode_document(profile)));
  OXV_TRY_VOID(upsert_json_entry(paths.auth, profile.provider_id, zk_credential(profile, now_ms)));
  return {};
}

std::vector<std::string> zk_files(const ZerakPaths& paths) {
  return {profile_files::path_text(paths.profile), profile_files::path_text(paths.opencode),
          profile_files::path_text(paths.auth)};
}

const std::vector<std::string>& zk_env_keys() {
  static const std::vector<std::string> keys = {"ZERAK_AI_API_KEY", "ZERAK_AI_BASE_URL", "ZERAK_AI_MODEL",
                                                "ZERAK_AI_PROFILE_PATH"};
  return keys;
}

}  // namespace

std::filesystem::path zerak_home() { return zk_setting_or("OXVANTIS_ZERAK_HOME", user_home_dir() / ".oxvantis" / "zerak"); }

std::filesystem::path opencode_config_home() {
  return zk_setting_or("OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME", user_home_dir() / ".config" / "opencode");
}

std::filesystem::path opencode_data_home() {
  if (auto value = oxv::settings::get("OXVANTIS_ZERAK_OPENCODE_DATA_HOME")) return std::filesystem::path(*value);
  if (auto appdata = oxv::settings::get("APPDATA")) return std::filesystem::path(*appdata) / "opencode";
  return user_home_dir() / "AppData" / "Roaming" / "opencode";
}

std::filesystem::path zerak_profile_file() { return zerak_home() / "oxvantis-profile.json"; }

std::string ensure_v1_suffix(std::string_view url) {
  std::string_view text = oxv::text::trim(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  if (slash != std::string_view::npos && text.substr(slash + 1) == "v1") return std::string(text);
  return std::string(text) + "/v1";
}

oxv::Status merge_opencode_config(const std::filesystem::path& path, const oxv::Json& generated) {
  OXV_TRY(JsonObjectFile file, load_json_object(path));
  const bool ours = has_profile_marker(file.object);
  oxv::Json& object = file.object;

  auto existing = object.find("provider");
  if (existing == object.end()) {
    object["provider"] = oxv::Json::object();
  } else if (!existing->is_object()) {
    *existing = oxv::Json::object();
  }
  oxv::Json& providers = object["provider"];
  if (auto generated_providers = generated.find("provider"); generated_providers != generated.end()) {
    for (const auto& [id, entry] : generated_providers->items()) providers[id] = entry;
  }
  for (const auto& [key, value] : generated.items()) {
    if (key == "provider") continue;
    object[key] = value;
  }
  OXV_TRY_VOID(keep_user_file_unless_ours(path.parent_path(), path, file.text, ours));
  return write_json_object(path, object);
}

oxv::Result<MarketProfileApplyResult> apply_zerak_managed_profile(const std::string& plan,
                                                                  const std::string& session_token) {
  OXV_TRY(const std::string model, managed_model_for_plan(plan));
  const std::string base_url = gateway_openai_base_url();
  const ZerakPaths paths = zk_paths();
  ZerakProfile profile;
  profile.managed = true;
  profile.provider_id = kZerakProviderId;
  profile.provider_name = kZerakProviderName;
  profile.model = model;
  profile.base_url = base_url;
  profile.api_url = ensure_v1_suffix(base_url);
  profile.npm = kOpenAiPackage;
  profile.api_key = session_token;
  profile.protocol = "openai";
  OXV_TRY_VOID(zk_write(paths, profile));

  MarketProfileApplyResult result;
  result.app_id = "zerak";
  result.display_name = display_name("zerak");
  result.profile = plan;
  result.model = model;
  result.base_url = base_url;
  result.config_dir = profile_files::path_text(paths.home);
  result.files = zk_files(paths);
  result.env_keys = zk_env_keys();
  with_install_hint(result, kZerakHint);
  return result;
}

oxv::Result<MarketCustomProfileApplyResult> apply_zerak_custom_profile(const ValidatedCustomProfile& input) {
  const ZerakPaths paths = zk_paths();
  const bool anthropic = input.protocol == "anthropic";
  ZerakProfile profile;
  profile.managed = false;
  profile.provider_id = input.provider_id;
  profile.provider_name = input.provider_id;
  profile.model = input.model;
  profile.base_url = input.base_url;
  profile.api_url = anthropic ? input.base_url : ensure_v1_suffix(input.base_url);
  profile.npm = anthropic ? kAnthropicPackage : kOpenAiPackage;
  profile.api_key = input.api_key;
  profile.protocol = input.protocol;
  OXV_TRY_VOID(zk_write(paths, profile));

  MarketCustomProfileApplyResult result;
  result.app_id = "zerak";
  result.display_name = display_name("zerak");
  result.provider_id = input.provider_id;
  result.model = input.model;
  result.base_url = input.base_url;
  result.config_dir = profile_files::path_text(paths.home);
  result.files = zk_files(paths);
  result.env_keys = zk_env_keys();
  return result;
}

}  // namespace market_profile

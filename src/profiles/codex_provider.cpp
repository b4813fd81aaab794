#include "profiles/codex_provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "common/url.h"
#include "profiles/profile_files.h"
#include "profiles/switch_core.h"

namespace codex_provider {

oxv::Json CodexProviderPreset::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["base_url"] = base_url;
  out["model"] = model;
  out["protocol"] = protocol;
  out["relative_price"] = relative_price;
  out["price_label"] = price_label;
  out["description"] = description;
  out["requires_api_key"] = requires_api_key;
  return out;
}

std::vector<CodexProviderPreset> codex_provider_presets(const std::vector<model_catalog::OfficialModelOption>& models) {
  const std::string base_url = switch_core::gateway_base_url();
  std::vector<CodexProviderPreset> presets;
  for (const auto& model : models) {
    if (!model.enabled) continue;
    presets.push_back({model.id, model.label, base_url, model.id, model.protocol, model.relative_price,
                       model.price_label, model.description, false});
  }
  return presets;
}

}  // namespace codex_provider

// ---------------------------------------------------------------------------------------------------
// Routes and custom profiles

namespace codex_provider {

namespace {

constexpr const char* kNotConfigured = "未配置";
constexpr const char* kPersonalHomeSkipped =
    "personal Codex home is read-only; custom provider is stored in the OXVANTIS managed home";

// Calls `each` with every line of `text`, trimmed.
template <class F>
void cp_each_trimmed_line(std::string_view text, F&& each) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!each(oxv::text::trim(line))) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool cp_valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// 1 to 128 bytes without C0 or C1 control characters or DEL.
bool cp_valid_model(std::string_view model) {
  if (model.empty() || model.size() > 128) return false;
  for (char32_t c : oxv::text::to_chars32(model)) {
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

std::string cp_custom_config(const std::string& id, const std::string& name, const std::string& model,
                             const std::string& base_url, const std::string& api_key) {
  using switch_core::toml_quote;
  std::string out;
  out += "# Managed by OXVANTIS. Switch API sources in the OXVANTIS app.\n";
  out += "# managed_by = \"oxvantis\"\n";
  out += "# managed_route = \"custom\"\n";
  out += "model_provider = " + toml_quote(id) + "\n";
  out += "model = " + toml_quote(model) + "\n";
  out += "\n";
  out += "[model_providers." + id + "]\n";
  out += "name = " + toml_quote(name) + "\n";
  out += "base_url = " + toml_quote(base_url) + "\n";
  out += "wire_api = " + toml_quote("responses") + "\n";
  out += "requires_openai_auth = false\n";
  out += "experimental_bearer_token = " + toml_quote(api_key) + "\n";
  return out;
}

}  // namespace

oxv::Json CodexRouteStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["provider_id"] = provider_id;
  out["provider_name"] = provider_name;
  out["model"] = model;
  out["base_url"] = base_url;
  out["protocol"] = protocol;
  out["config_path"] = config_path;
  out["managed_by_oxvantis"] = managed_by_oxvantis;
  out["is_oxvantis_gateway"] = is_oxvantis_gateway;
  out["api_key_visible"] = api_key_visible;
  return out;
}

oxv::Json CodexCustomProfileApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["provider_id"] = provider_id;
  out["provider_name"] = provider_name;
  out["model"] = model;
  out["base_url"] = base_url;
  out["protocol"] = protocol;
  out["codex_home"] = codex_home;
  out["config_path"] = config_path;
  out["codex_app_config_path"] = oxv::json::or_null(codex_app_config_path);
  out["codex_app_config_written"] = codex_app_config_written;
  out["codex_app_config_skipped"] = oxv::json::or_null(codex_app_config_skipped);
  out["backup_path"] = oxv::json::or_null(backup_path);
  out["api_key_visible"] = api_key_visible;
  out["restart_required"] = restart_required;
  return out;
}

std::optional<std::string> toml_line_value(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = oxv::text::trim(line.substr(key.size()));
  if (!rest.starts_with('=')) return std::nullopt;
  rest = oxv::text::trim(rest.substr(1));
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  rest = oxv::text::trim(rest);
  if (rest.starts_with('"')) {
    auto decoded = oxv::json::parse(rest);
    if (!decoded || !decoded->is_string()) return std::nullopt;
    return decoded->get<std::string>();
  }
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> toml_top_level_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  cp_each_trimmed_line(text, [&](std::string_view line) {
    if (line.starts_with('[')) return false;
    found = toml_line_value(line, key);
    return !found;
  });
  return found;
}

CodexRouteStatus current_codex_route() {
  const std::filesystem::path config_path = switch_core::default_codex_home() / "config.toml";
  std::string text;
  if (auto read = switch_core::read_optional_text(config_path); read && *read) text = std::move(**read);

  const std::optional<std::string> provider = toml_top_level_value(text, "model_provider");
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> wire_api;
  if (provider) {
    const std::string header = "[model_providers." + *provider + "]";
    bool inside = false;
    cp_each_trimmed_line(text, [&](std::string_view line) {
      if (line.starts_with('[')) {
        inside = line == header;
        return true;
      }
      if (!inside) return true;
      if (!name) name = toml_line_value(line, "name");
      if (!base_url) base_url = toml_line_value(line, "base_url");
      if (!wire_api) wire_api = toml_line_value(line, "wire_api");
      return true;
    });
  }

  CodexRouteStatus route;
  route.provider_id = provider.value_or(kNotConfigured);
  route.provider_name = name.value_or(route.provider_id);
  route.model = toml_top_level_value(text, "model").value_or("");
  route.base_url = base_url.value_or("");
  route.protocol = wire_api.value_or("responses");
  route.config_path = profile_files::path_text(config_path);
  route.managed_by_oxvantis = text.find("managed_by = \"oxvantis\"") != std::string::npos;
  route.is_oxvantis_gateway = route.provider_id == switch_core::kManagedProviderId;
  route.api_key_visible = false;
  return route;
}

oxv::Result<CodexCustomProfileApplyResult> apply_custom_codex_profile(const CodexCustomProfileRequest& request) {
  std::string id = oxv::text::ascii_lower(oxv::text::trim(request.provider_id));
  std::replace(id.begin(), id.end(), '-', '_');
  std::string name(oxv::text::trim(request.provider_name));
  const std::string model(oxv::text::trim(request.model));
  const std::string api_key(oxv::text::trim(request.api_key));
  std::string_view base_view = oxv::text::trim(request.base_url);
  while (!base_view.empty() && base_view.back() == '/') base_view.remove_suffix(1);
  const std::string base_url(base_view);
  const std::string protocol = oxv::text::ascii_lower(oxv::text::trim(request.protocol));

  if (!cp_valid_provider_id(id)) return oxv::fail("invalid Codex provider id");
  if (id == switch_core::kManagedProviderId) return oxv::fail("custom Codex provider id cannot be oxvantis");
  if (name.empty()) name = id;
  if (oxv::text::char_count(name) > 80) return oxv::fail("Codex provider name is too long");
  if (!cp_valid_model(model)) return oxv::fail("invalid Codex model");
  if (api_key.empty() || api_key.size() > 4096) return oxv::fail("invalid Codex API key");
  if (protocol != "responses" && protocol != "openai") {
    return oxv::fail("Codex currently requires an OpenAI Responses compatible endpoint");
  }
  auto url = oxv::url::Url::parse(base_url);
  if (!url) return oxv::fail("invalid Codex base URL");
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->has_host() || url->host().text.empty() ||
      !url->username().empty() || url->has_password() || url->query() || url->fragment()) {
    return oxv::fail("Codex base URL must be an http(s) service root");
  }

  const std::string text = cp_custom_config(id, name, model, base_url, api_key);
  const std::filesystem::path home = switch_core::default_codex_home();
  const std::filesystem::path config_path = home / "config.toml";
  std::optional<std::string> backup_path;
  auto previous = oxv::fs::read_regular_file(config_path);
  if (previous || previous.error().kind != oxv::fs::ReadErrorKind::not_found) {
    if (!config_path.has_parent_path()) {
      return oxv::fail("invalid Codex config path: " + profile_files::path_text(config_path));
    }
    if (!previous) {
      return oxv::fail(fmt::format("failed to back up Codex config {}: {}", profile_files::path_text(config_path),
                                   previous.error().cause));
    }
    OXV_TRY(const auto folder,
            profile_files::keep_backup(config_path.parent_path() / profile_files::kBackupDirName, "custom-provider",
                                       config_path, *previous, {"Codex config"}));
    backup_path = profile_files::path_text(folder);
  }
  OXV_TRY_VOID(profile_files::write_private_bytes(config_path, text));

  CodexCustomProfileApplyResult result;
  result.provider_id = id;
  result.provider_name = name;
  result.model = model;
  result.base_url = base_url;
  result.codex_home = profile_files::path_text(home);
  result.config_path = profile_files::path_text(config_path);
  result.codex_app_config_skipped = kPersonalHomeSkipped;
  result.backup_path = backup_path;
  return result;
}

oxv::Result<bool> read_codex_profile_managed() {
  OXV_TRY(const auto text, switch_core::read_optional_text(switch_core::default_codex_home() / "config.toml"));
  if (!text) return true;
  return toml_top_level_value(*text, "model_provider") == std::optional<std::string>(switch_core::kManagedProviderId);
}

bool codex_profile_is_oxvantis_managed() {
  auto managed = read_codex_profile_managed();
  return managed && *managed;
}

}  // namespace codex_provider

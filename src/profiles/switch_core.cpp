#include "profiles/switch_core.h"

#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"
#include "profiles/cc_switch.h"
#include "profiles/profile_files.h"

namespace switch_core {

namespace {

constexpr std::string_view kGatewaySetting = "OXVANTIS_GATEWAY_BASE_URL";

// The setting's gateway, when it names one.
std::optional<std::string> configured_gateway_base_url() {
  if (auto raw = oxv::settings::get(kGatewaySetting); raw && oxv::text::is_valid_utf8(*raw)) {
    std::string_view value = oxv::text::trim(*raw);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string gateway_base_url() { return configured_gateway_base_url().value_or(kDefaultGatewayBaseUrl); }

std::string with_gateway_setting_hint(std::string error) {
  std::string_view host = kDefaultGatewayOrigin;
  host.remove_prefix(host.find("://") + 3);
  if (configured_gateway_base_url() || error.find(host) == std::string::npos ||
      error.find(kGatewaySetting) != std::string::npos) {
    return error;
  }
  return fmt::format("{}; {} is not set, so the built-in gateway ({}) was asked: set it to your OpenAI-style "
                     "gateway's base address (e.g. https://gw.example/v1)",
                     error, kGatewaySetting, host);
}

std::filesystem::path managed_codex_home() {
  // The operating system's values as they are: an empty variable still counts as set.
  if (auto local = oxv::settings::get("LOCALAPPDATA")) return std::filesystem::path(*local) / "OXVANTIS" / "codex";
  if (auto profile = oxv::settings::get("USERPROFILE")) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "OXVANTIS" / "codex";
  }
  auto home = oxv::settings::get("HOME");
  return std::filesystem::path(home ? *home : std::string(".")) / ".oxvantis" / "codex";
}

std::filesystem::path default_codex_home() {
  auto raw = oxv::settings::get("OXVANTIS_CODEX_HOME");
  if (!raw) return managed_codex_home();
  std::filesystem::path chosen(*raw);
  if (is_personal_codex_home(chosen)) return managed_codex_home();
  return chosen;
}

std::string path_to_forward_slashes(std::string_view path_bytes) {
  std::string text = oxv::text::to_valid_utf8(path_bytes);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_personal_codex_home(const std::filesystem::path& path) {
  std::string normal = path_to_forward_slashes(path);
  return normal == ".codex" || normal.ends_with("/.codex");
}

}  // namespace switch_core

// ---------------------------------------------------------------------------------------------------
// Codex home switching

namespace switch_core {

namespace {

constexpr const char* kPersonalCodexSkipped = "personal Codex home is read-only; use the OXVANTIS managed home";
constexpr const char* kPersonalCcSwitchSkipped = "personal cc-switch home is read-only; use the OXVANTIS managed home";

// 1 to 64 bytes of ASCII letters, digits, "-", ".", "/" and "_", without a ".." segment.
bool sc_valid_model(std::string_view model) {
  if (model.empty() || model.size() > 64) return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = model.find('/', start);
    const std::string_view segment = model.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether the files of a Codex home were written by the application.
bool sc_home_is_managed(const std::optional<std::string>& config, const std::optional<std::string>& auth) {
  if (config && (config->find("managed_by = \"oxvantis\"") != std::string::npos ||
                 config->find("switch_core = \"oxvantis\"") != std::string::npos)) {
    return true;
  }
  if (!auth) return false;
  auto parsed = oxv::json::parse(*auth);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("OXVANTIS_PROVIDER");
  return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == kManagedProviderId;
}

}  // namespace

oxv::Json SwitchCoreResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["provider_id"] = provider_id;
  out["plan"] = plan;
  out["model"] = model;
  out["base_url"] = base_url;
  out["codex_home"] = codex_home;
  out["config_path"] = config_path;
  out["auth_path"] = auth_path;
  out["codex_app_home"] = oxv::json::or_null(codex_app_home);
  out["codex_app_config_path"] = oxv::json::or_null(codex_app_config_path);
  out["codex_app_auth_path"] = oxv::json::or_null(codex_app_auth_path);
  out["codex_app_backup_path"] = oxv::json::or_null(codex_app_backup_path);
  out["codex_app_bridge_written"] = codex_app_bridge_written;
  out["codex_app_bridge_skipped"] = oxv::json::or_null(codex_app_bridge_skipped);
  out["cc_switch_home"] = cc_switch_home;
  out["cc_switch_settings_path"] = cc_switch_settings_path;
  out["cc_switch_config_path"] = cc_switch_config_path;
  out["cc_switch_database_path"] = cc_switch_database_path;
  out["cc_switch_database_written"] = cc_switch_database_written;
  out["cc_switch_default_home"] = oxv::json::or_null(cc_switch_default_home);
  out["cc_switch_default_bridge_written"] = cc_switch_default_bridge_written;
  out["cc_switch_default_bridge_skipped"] = oxv::json::or_null(cc_switch_default_bridge_skipped);
  out["cc_switch_default_database_path"] = oxv::json::or_null(cc_switch_default_database_path);
  out["cc_switch_default_database_written"] = cc_switch_default_database_written;
  out["cc_switch_default_provider_merged"] = cc_switch_default_provider_merged;
  out["cc_switch_default_current_preserved"] = cc_switch_default_current_preserved;
  out["session_token_present"] = session_token_present;
  out["native_frontend_visible"] = native_frontend_visible;
  return out;
}

std::optional<std::string> default_model_for_plan(std::string_view plan) {
  for (std::string_view known : {"free", "plus", "pro", "max"}) {
    if (plan == known) return std::string(kManagedProviderId);
  }
  return std::nullopt;
}

std::string toml_quote(std::string_view text) {
  if (!oxv::text::is_valid_utf8(text)) return "\"\"";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string managed_codex_config(const SwitchProfile& profile, std::string_view base_url) {
  std::string out;
  out += "# Managed by OXVANTIS. Do not edit this file by hand.\n";
  out += "# managed_by = \"oxvantis\"\n";
  out += "model_provider = " + toml_quote(kManagedProviderId) + "\n";
  out += "model = " + toml_quote(profile.model) + "\n";
  out += "cli_auth_credentials_store = " + toml_quote("file") + "\n";
  out += "forced_login_method = " + toml_quote("api") + "\n";
  out += "\n";
  out += std::string("[model_providers.") + kManagedProviderId + "]\n";
  out += "name = " + toml_quote(kManagedProviderId) + "\n";
  out += "base_url = " + toml_quote(base_url) + "\n";
  out += "requires_openai_auth = true\n";
  out += "wire_api = " + toml_quote("responses") + "\n";
  return out;
}

oxv::Result<std::optional<std::string>> read_optional_text(const std::filesystem::path& path) {
  return profile_files::read_optional_text(path);
}

oxv::Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::string bytes(text);
  bytes += '\n';
  return profile_files::write_private_bytes(path, bytes);
}

oxv::Status write_private_json(const std::filesystem::path& path, const oxv::Json& value) {
  return write_private_file(path, oxv::json::pretty(value));
}

oxv::Result<SwitchCoreResult> apply_codex_switch_to_dir(const std::string& plan, const std::string& session_token,
                                                        const std::filesystem::path& codex_home) {
  return apply_codex_switch_to_dir_with_model(plan, session_token, std::nullopt, codex_home);
}

oxv::Result<SwitchCoreResult> apply_codex_switch_to_dir_with_model(const std::string& plan,
                                                                   const std::string& session_token,
                                                                   const std::optional<std::string>& model,
                                                                   const std::filesystem::path& codex_home) {
  const std::filesystem::path home = is_personal_codex_home(codex_home) ? managed_codex_home() : codex_home;
  auto default_model = default_model_for_plan(plan);
  if (!default_model) return oxv::fail("unsupported profile");
  SwitchProfile profile{*default_model, plan};
  if (model) {
    const std::string_view trimmed = oxv::text::trim(*model);
    if (!trimmed.empty()) {
      if (!sc_valid_model(trimmed)) return oxv::fail("invalid OXVANTIS model");
      profile.model = std::string(trimmed);
    }
  }
  const std::string token(oxv::text::trim(session_token));
  if (token.empty()) return oxv::fail("missing OXVANTIS session token");
  const std::string base_url = gateway_base_url();

  const std::filesystem::path config_path = home / "config.toml";
  const std::filesystem::path auth_path = home / "auth.json";
  OXV_TRY(const auto existing_config, read_optional_text(config_path));
  OXV_TRY(const auto existing_auth, read_optional_text(auth_path));
  if ((existing_config || existing_auth) && !sc_home_is_managed(existing_config, existing_auth)) {
    std::string folder = profile_files::path_text(config_path.parent_path());
    if (folder.empty()) folder = ".";
    return oxv::fail(fmt::format("existing Codex config is not managed by OXVANTIS; refusing to overwrite it at {}. "
                                 "Use a dedicated OXVANTIS_CODEX_HOME directory.",
                                 folder));
  }

  oxv::Json auth = oxv::Json::object();
  auth["OPENAI_API_KEY"] = token;
  auth["OXVANTIS_PROVIDER"] = kManagedProviderId;
  auth["OXVANTIS_PLAN"] = plan;
  OXV_TRY_VOID(write_private_json(auth_path, auth));
  if (auto written = write_private_file(config_path, managed_codex_config(profile, base_url)); !written) {
    std::error_code ignored;
    std::filesystem::remove(auth_path, ignored);
    return oxv::fail(written.error());
  }
  OXV_TRY(const CcSwitchPaths cc, register_cc_switch_provider(profile, home, base_url, token));

  SwitchCoreResult result;
  result.provider_id = kManagedProviderId;
  result.plan = plan;
  result.model = profile.model;
  result.base_url = base_url;
  result.codex_home = profile_files::path_text(home);
  result.config_path = profile_files::path_text(config_path);
  result.auth_path = profile_files::path_text(auth_path);
  result.codex_app_bridge_skipped = kPersonalCodexSkipped;
  result.cc_switch_home = profile_files::path_text(cc.home);
  result.cc_switch_settings_path = profile_files::path_text(cc.settings);
  result.cc_switch_config_path = profile_files::path_text(cc.config);
  result.cc_switch_database_path = profile_files::path_text(cc.database);
  result.cc_switch_database_written = true;
  result.cc_switch_default_bridge_skipped = kPersonalCcSwitchSkipped;
  result.session_token_present = true;
  return result;
}

}  // namespace switch_core

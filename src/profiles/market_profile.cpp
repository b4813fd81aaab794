#include "profiles/market_profile.h"

#include <system_error>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"
#include "profiles/profile_files.h"
#include "profiles/switch_core.h"
#include "profiles/zerak_profile.h"

namespace market_profile {

namespace {

constexpr const char* kClaudeCodeHint =
    "请先在应用市场完成 Claude Code 安装；若刚安装完成，请重新打开命令行窗口后再输入 claude。";
constexpr const char* kHermesAgentHint = "请先在应用市场完成 Hermes Agent 安装；若刚安装完成，请重新打开命令行窗口。";

constexpr const char* kManagedYamlComment = "# Managed by OXVANTIS. Do not paste API keys into the UI.";
constexpr const char* kCustomYamlComment = "# User custom config written by OXVANTIS.";

// A setting read as Unicode text, trimmed, without trailing "/"; none when that leaves nothing.
std::optional<std::string> mp_base_url_setting(std::string_view name) {
  auto raw = oxv::settings::get(name);
  if (!raw || !oxv::text::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view value = oxv::text::trim(*raw);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string mp_strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::filesystem::path mp_home_setting(std::string_view name, const std::filesystem::path& fallback) {
  if (auto value = oxv::settings::get(name)) return std::filesystem::path(*value);
  return fallback;
}

// ---- Claude Code ----

std::filesystem::path mp_claude_settings_path() { return claude_code_home() / "settings.json"; }

// The settings file with "env" ensured as an object (appended when missing).
oxv::Result<JsonObjectFile> mp_load_claude_settings(const std::filesystem::path& path) {
  OXV_TRY(JsonObjectFile settings, load_json_object(path));
  auto env = settings.object.find("env");
  if (env == settings.object.end()) {
    settings.object["env"] = oxv::Json::object();
  } else if (!env->is_object()) {
    return oxv::fail(fmt::format("{} env must be a JSON object", profile_files::path_text(path)));
  }
  return settings;
}

oxv::Status mp_write_claude_settings(const std::filesystem::path& path, const JsonObjectFile& settings,
                                     const oxv::Json& previous) {
  OXV_TRY_VOID(keep_user_file_unless_ours(claude_code_home(), path, settings.text, has_profile_marker(previous)));
  return write_json_object(path, settings.object);
}

oxv::Result<MarketProfileApplyResult> mp_apply_claude_managed(const std::string& plan, const std::string& token) {
  const std::string base_url = gateway_anthropic_base_url();
  const std::filesystem::path path = mp_claude_settings_path();
  OXV_TRY(JsonObjectFile settings, mp_load_claude_settings(path));
  const oxv::Json previous = settings.object;
  oxv::Json& env = settings.object["env"];
  env["ANTHROPIC_AUTH_TOKEN"] = token;
  env["ANTHROPIC_BASE_URL"] = base_url;
  env["ANTHROPIC_MODEL"] = kManagedModel;
  env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
  env["CLAUDE_CODE_ALWAYS_ENABLE_EFFORT"] = "1";
  settings.object["model"] = kManagedModel;
  settings.object["managedBy"] = kManagedMarker;
  OXV_TRY_VOID(mp_write_claude_settings(path, settings, previous));

  MarketProfileApplyResult result;
  result.app_id = "claude_code";
  result.display_name = display_name(result.app_id);
  result.profile = plan;
  result.model = kManagedModel;
  result.base_url = base_url;
  result.config_dir = profile_files::path_text(claude_code_home());
  result.files = {profile_files::path_text(path)};
  result.env_keys = {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                     "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT"};
  with_install_hint(result, kClaudeCodeHint);
  return result;
}

oxv::Result<MarketCustomProfileApplyResult> mp_apply_claude_custom(const ValidatedCustomProfile& input) {
  const std::filesystem::path path = mp_claude_settings_path();
  OXV_TRY(JsonObjectFile settings, mp_load_claude_settings(path));
  const oxv::Json previous = settings.object;
  oxv::Json& env = settings.object["env"];
  env["ANTHROPIC_AUTH_TOKEN"] = input.api_key;
  env["ANTHROPIC_BASE_URL"] = input.base_url;
  env["ANTHROPIC_MODEL"] = input.model;
  oxv::json::swap_remove(env, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
  oxv::json::swap_remove(env, "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT");
  settings.object["model"] = input.model;
  settings.object["managedBy"] = kCustomMarker;
  settings.object["provider"] = input.provider_id;
  OXV_TRY_VOID(mp_write_claude_settings(path, settings, previous));

  MarketCustomProfileApplyResult result;
  result.app_id = "claude_code";
  result.display_name = display_name(result.app_id);
  result.provider_id = input.provider_id;
  result.model = input.model;
  result.base_url = input.base_url;
  result.config_dir = profile_files::path_text(claude_code_home());
  result.files = {profile_files::path_text(path)};
  result.env_keys = {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"};
  return result;
}

// ---- Hermes Agent ----

struct HermesPaths {
  std::filesystem::path home;
  std::filesystem::path env;
  std::filesystem::path config;
  std::filesystem::path managed_marker;
  std::filesystem::path custom_marker;
};

// The marker files name the two configuration files, so the home must be a path that text can hold.
oxv::Result<HermesPaths> mp_hermes_paths() {
  HermesPaths paths;
  paths.home = hermes_agent_home();
  if (!oxv::text::is_valid_utf8(paths.home.native())) {
    return oxv::fail(fmt::format("Hermes Agent home is not valid Unicode: {}", profile_files::path_text(paths.home)));
  }
  paths.env = paths.home / ".env";
  paths.config = paths.home / "config.yaml";
  paths.managed_marker = hermes_marker_dir() / "oxvantis.json";
  paths.custom_marker = hermes_marker_dir() / "custom.json";
  return paths;
}

struct HermesYaml {
  std::string comment;
  std::string model;
  std::string provider;       // "custom:" and the provider id
  std::string provider_id;    // the block name under "providers"
  std::string base_url;
  std::string api_mode;
  std::string key_env;
};

std::string mp_hermes_yaml(const HermesYaml& y) {
  const auto valued = [](int indent, std::string_view key, std::string_view value) {
    return std::string(indent, ' ') + std::string(key) + ": " + dotenv_quote(value) + "\n";
  };
  std::string out = y.comment + "\n";
  out += "model:\n";
  out += valued(2, "default", y.model);
  out += valued(2, "provider", y.provider);
  out += valued(2, "base_url", y.base_url);
  out += valued(2, "api_mode", y.api_mode);
  out += "providers:\n";
  out += "  " + y.provider_id + ":\n";
  out += valued(4, "name", y.provider_id);
  out += valued(4, "api", y.base_url);
  out += valued(4, "api_mode", y.api_mode);
  out += valued(4, "key_env", y.key_env);
  out += "    models:\n";
  out += "      - " + dotenv_quote(y.model) + "\n";
  out += "custom_providers:\n";
  out += "  - name: " + dotenv_quote(y.provider_id) + "\n";
  out += valued(4, "base_url", y.base_url);
  out += valued(4, "api_mode", y.api_mode);
  out += valued(4, "key_env", y.key_env);
  out += valued(4, "model", y.model);
  // Trailing white space goes; the writer adds the one final line feed.
  return std::string(oxv::text::trim_end(out));
}

std::string mp_dotenv(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string out;
  for (const auto& [name, value] : lines) {
    if (!out.empty()) out += '\n';
    out += name + "=" + dotenv_quote(value);
  }
  return out;
}

// A ".env" that one of our profiles wrote names its provider on an OXVANTIS_PROVIDER line.
bool mp_dotenv_is_ours(const std::optional<std::string>& text) {
  if (!text) return true;
  std::size_t start = 0;
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    const std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (oxv::text::trim(line).starts_with("OXVANTIS_PROVIDER=")) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A "config.yaml" that one of our templates wrote opens with its comment line.
bool mp_yaml_is_ours(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  return first == kManagedYamlComment || first == kCustomYamlComment;
}

// Reads the two whole-file targets and keeps a copy of each that is the user's own, before either is
// replaced.
oxv::Status mp_keep_hermes_user_files(const HermesPaths& paths) {
  OXV_TRY(const auto env_text, profile_files::read_optional_text(paths.env));
  OXV_TRY(const auto yaml_text, profile_files::read_optional_text(paths.config));
  OXV_TRY_VOID(keep_user_file_unless_ours(paths.home, paths.env, env_text, mp_dotenv_is_ours(env_text)));
  OXV_TRY_VOID(keep_user_file_unless_ours(paths.home, paths.config, yaml_text, mp_yaml_is_ours(yaml_text)));
  return {};
}

oxv::Result<MarketProfileApplyResult> mp_apply_hermes_managed(const std::string& plan, const std::string& token) {
  const std::string openai = gateway_openai_base_url();
  const std::string anthropic = gateway_anthropic_base_url();
  OXV_TRY(const HermesPaths paths, mp_hermes_paths());
  OXV_TRY_VOID(mp_keep_hermes_user_files(paths));

  const std::vector<std::pair<std::string, std::string>> lines = {
      {"OPENAI_API_KEY", token},
      {"OPENAI_BASE_URL", openai},
      {"ANTHROPIC_AUTH_TOKEN", token},
      {"ANTHROPIC_BASE_URL", anthropic},
      {"HERMES_INFERENCE_PROVIDER", "custom:oxvantis"},
      {"HERMES_MODEL", kManagedModel},
      {"OXVANTIS_MODEL", kManagedModel},
      {"OXVANTIS_PROVIDER", kManagedMarker},
  };
  OXV_TRY_VOID(write_private_text(paths.env, mp_dotenv(lines)));
  OXV_TRY_VOID(write_private_text(paths.config, mp_hermes_yaml({kManagedYamlComment, kManagedModel, "custom:oxvantis",
                                                                "oxvantis", openai, "chat_completions",
                                                                "OPENAI_API_KEY"})));
  oxv::Json marker = oxv::Json::object();
  marker["managedBy"] = kManagedMarker;
  marker["provider"] = "oxvantis";
  marker["profile"] = plan;
  marker["model"] = kManagedModel;
  marker["openaiBaseUrl"] = openai;
  marker["anthropicBaseUrl"] = anthropic;
  marker["envFile"] = profile_files::path_text(paths.env);
  marker["configFile"] = profile_files::path_text(paths.config);
  marker["tokenStored"] = true;
  marker["tokenVisibleInUi"] = false;
  OXV_TRY_VOID(write_json_object(paths.managed_marker, marker));
  std::error_code ignored;
  std::filesystem::remove(paths.custom_marker, ignored);

  MarketProfileApplyResult result;
  result.app_id = "hermes_agent";
  result.display_name = display_name(result.app_id);
  result.profile = plan;
  result.model = kManagedModel;
  result.base_url = openai;
  result.config_dir = profile_files::path_text(paths.home);
  result.files = {profile_files::path_text(paths.env), profile_files::path_text(paths.config),
                  profile_files::path_text(paths.managed_marker)};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) result.env_keys.push_back(lines[i].first);
  with_install_hint(result, kHermesAgentHint);
  return result;
}

oxv::Result<MarketCustomProfileApplyResult> mp_apply_hermes_custom(const ValidatedCustomProfile& input) {
  OXV_TRY(const HermesPaths paths, mp_hermes_paths());
  OXV_TRY_VOID(mp_keep_hermes_user_files(paths));
  const bool anthropic = input.protocol == "anthropic";
  const std::string key_env = anthropic ? "ANTHROPIC_AUTH_TOKEN" : "OPENAI_API_KEY";
  const std::string base_env = anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL";
  const std::string api_mode = anthropic ? "anthropic_messages" : "chat_completions";

  const std::vector<std::pair<std::string, std::string>> lines = {
      {key_env, input.api_key},
      {base_env, input.base_url},
      {"HERMES_INFERENCE_PROVIDER", "custom:" + input.provider_id},
      {"HERMES_MODEL", input.model},
      {"OXVANTIS_PROVIDER", kCustomMarker},
  };
  OXV_TRY_VOID(write_private_text(paths.env, mp_dotenv(lines)));
  OXV_TRY_VOID(write_private_text(paths.config, mp_hermes_yaml({kCustomYamlComment, input.model,
                                                                "custom:" + input.provider_id, input.provider_id,
                                                                input.base_url, api_mode, key_env})));
  oxv::Json marker = oxv::Json::object();
  marker["managedBy"] = kCustomMarker;
  marker["provider"] = input.provider_id;
  marker["protocol"] = input.protocol;
  marker["model"] = input.model;
  marker["baseUrl"] = input.base_url;
  marker["envFile"] = profile_files::path_text(paths.env);
  marker["configFile"] = profile_files::path_text(paths.config);
  marker["tokenStored"] = true;
  marker["tokenVisibleInUi"] = false;
  OXV_TRY_VOID(write_json_object(paths.custom_marker, marker));
  std::error_code ignored;
  std::filesystem::remove(paths.managed_marker, ignored);

  MarketCustomProfileApplyResult result;
  result.app_id = "hermes_agent";
  result.display_name = display_name(result.app_id);
  result.provider_id = input.provider_id;
  result.model = input.model;
  result.base_url = input.base_url;
  result.config_dir = profile_files::path_text(paths.home);
  result.files = {profile_files::path_text(paths.env), profile_files::path_text(paths.config),
                  profile_files::path_text(paths.custom_marker)};
  for (const auto& line : lines) result.env_keys.push_back(line.first);
  return result;
}

oxv::Json mp_text_list(const std::vector<std::string>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

oxv::Json MarketProfileApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["app_id"] = app_id;
  out["display_name"] = display_name;
  out["profile"] = profile;
  out["model"] = model;
  out["base_url"] = base_url;
  out["config_dir"] = config_dir;
  out["files"] = mp_text_list(files);
  out["env_keys"] = mp_text_list(env_keys);
  if (managed_command) out["managed_command"] = *managed_command;
  out["command_ready"] = command_ready;
  if (command_hint) out["command_hint"] = *command_hint;
  out["session_token_present"] = session_token_present;
  out["api_key_visible"] = api_key_visible;
  return out;
}

oxv::Json MarketCustomProfileApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["app_id"] = app_id;
  out["display_name"] = display_name;
  out["provider_id"] = provider_id;
  out["model"] = model;
  out["base_url"] = base_url;
  out["config_dir"] = config_dir;
  out["files"] = mp_text_list(files);
  out["env_keys"] = mp_text_list(env_keys);
  out["api_key_visible"] = api_key_visible;
  return out;
}

std::filesystem::path user_home_dir() {
  if (auto home = oxv::settings::get("HOME")) return std::filesystem::path(*home);
  if (auto profile = oxv::settings::get("USERPROFILE")) return std::filesystem::path(*profile);
  return std::filesystem::path(".");
}

std::string gateway_openai_base_url() {
  if (auto value = mp_base_url_setting("OXVANTIS_GATEWAY_BASE_URL")) return *value;
  return mp_strip_trailing_slashes(switch_core::kDefaultGatewayBaseUrl);
}

std::string gateway_anthropic_base_url() {
  if (auto value = mp_base_url_setting("OXVANTIS_ANTHROPIC_BASE_URL")) return *value;
  return mp_strip_trailing_slashes(switch_core::kDefaultGatewayOrigin);
}

std::filesystem::path claude_code_home() { return mp_home_setting("OXVANTIS_CLAUDE_CODE_HOME", user_home_dir() / ".claude"); }

std::filesystem::path hermes_agent_home() {
  return mp_home_setting("OXVANTIS_HERMES_AGENT_HOME", user_home_dir() / ".hermes");
}

std::filesystem::path hermes_marker_dir() { return user_home_dir() / ".oxvantis" / "hermes-agent"; }

oxv::Result<std::string> normalize_market_app_id(std::string_view app_id) {
  const std::string id = oxv::text::ascii_lower(oxv::text::trim(app_id));
  if (id == "claude_code" || id == "claude-code" || id == "claudecode") return std::string("claude_code");
  if (id == "hermes_agent" || id == "hermes-agent" || id == "hermesagent") return std::string("hermes_agent");
  if (id == "zerak" || id == "zerak_ai" || id == "zerak-ai") return std::string("zerak");
  return oxv::fail("unsupported market profile app: " + id);
}

std::string display_name(std::string_view canonical_id) {
  if (canonical_id == "claude_code") return "Claude Code";
  if (canonical_id == "hermes_agent") return "Hermes Agent";
  if (canonical_id == "zerak") return "Zerak";
  return std::string(canonical_id);
}

oxv::Result<std::string> managed_model_for_plan(std::string_view plan) {
  if (plan == "free" || plan == "plus" || plan == "pro" || plan == "max") return std::string(kManagedModel);
  return oxv::fail("unsupported profile");
}

oxv::Result<JsonObjectFile> load_json_object(const std::filesystem::path& path) {
  JsonObjectFile file;
  OXV_TRY(file.text, profile_files::read_optional_text(path));
  if (!file.text) {
    file.object = oxv::Json::object();
    return file;
  }
  OXV_TRY(file.object, oxv::json::parse(*file.text));
  if (!file.object.is_object()) return oxv::fail(fmt::format("{} must be a JSON object", profile_files::path_text(path)));
  return file;
}

oxv::Result<oxv::Json> read_json_object(const std::filesystem::path& path) {
  OXV_TRY(JsonObjectFile file, load_json_object(path));
  return std::move(file.object);
}

oxv::Status write_private_text(const std::filesystem::path& path, std::string_view text) {
  std::string bytes(text);
  bytes += '\n';
  return profile_files::write_private_bytes(path, bytes);
}

oxv::Status write_json_object(const std::filesystem::path& path, const oxv::Json& object) {
  return write_private_text(path, oxv::json::pretty(object));
}

oxv::Status upsert_json_entry(const std::filesystem::path& path, std::string_view key, const oxv::Json& value) {
  OXV_TRY(oxv::Json object, read_json_object(path));
  object[std::string(key)] = value;
  return write_json_object(path, object);
}

oxv::Result<bool> json_file_is_managed(const std::filesystem::path& path) {
  OXV_TRY(const auto text, profile_files::read_optional_text(path));
  if (!text) return false;
  auto parsed = oxv::json::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("managedBy");
  return it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == kManagedMarker;
}

oxv::Result<std::string> required_text(std::string_view name, std::string_view value) {
  const std::string_view trimmed = oxv::text::trim(value);
  if (trimmed.empty()) return oxv::fail(fmt::format("{} is required", name));
  return std::string(trimmed);
}

std::string yaml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string dotenv_quote(std::string_view text) { return "\"" + yaml_escape(text) + "\""; }

void with_install_hint(MarketProfileApplyResult& result, std::string_view hint) {
  result.managed_command.reset();
  result.command_ready = false;
  result.command_hint = std::string(hint);
}

oxv::Result<std::string> normalize_custom_provider_id(std::string_view provider_id) {
  std::string id = oxv::text::ascii_lower(oxv::text::trim(provider_id));
  for (char& c : id) {
    if (c == ' ' || c == '_') c = '-';
  }
  if (id.empty()) return std::string(kDefaultCustomProviderId);
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return oxv::fail("provider_id only supports letters, numbers and '-'");
    }
  }
  if (id == "oxvantis") return oxv::fail("provider_id oxvantis is reserved for Vantis managed config");
  return id;
}

oxv::Result<ValidatedCustomProfile> validate_custom_input(const MarketCustomProfileInput& input) {
  ValidatedCustomProfile out;
  OXV_TRY(out.app_id, normalize_market_app_id(input.app_id));
  OXV_TRY(out.provider_id, normalize_custom_provider_id(input.provider_id));
  OXV_TRY(out.model, required_text("model", input.model));
  std::string_view base = oxv::text::trim(input.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return oxv::fail("base_url is required");
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return oxv::fail("base_url must start with http:// or https://");
  }
  out.base_url = std::string(base);
  OXV_TRY(out.api_key, required_text("api_key", input.api_key));
  const std::string protocol(oxv::text::trim(input.protocol));
  if (protocol.empty() || protocol == "openai" || protocol == "openai-compatible") {
    out.protocol = "openai";
  } else if (protocol == "anthropic" || protocol == "anthropic-compatible") {
    out.protocol = "anthropic";
  } else {
    return oxv::fail("unsupported protocol: " + protocol);
  }
  return out;
}

oxv::Status keep_user_file_unless_ours(const std::filesystem::path& home, const std::filesystem::path& file,
                                       const std::optional<std::string>& content, bool ours) {
  if (ours) return {};
  return profile_files::keep_user_file(home, file, content);
}

bool has_profile_marker(const oxv::Json& object) {
  if (!object.is_object()) return false;
  auto it = object.find("managedBy");
  if (it == object.end() || !it->is_string()) return false;
  const std::string& marker = it->get_ref<const std::string&>();
  return marker == kManagedMarker || marker == kCustomMarker;
}

oxv::Result<MarketProfileApplyResult> apply_market_profile(const std::string& app_id, const std::string& plan,
                                                           const std::string& session_token) {
  const std::string token(oxv::text::trim(session_token));
  if (token.empty()) return oxv::fail("missing OXVANTIS session token");
  OXV_TRY(const std::string id, normalize_market_app_id(app_id));
  if (id == "zerak") return apply_zerak_managed_profile(plan, token);
  OXV_TRY_VOID(managed_model_for_plan(plan));
  if (id == "claude_code") return mp_apply_claude_managed(plan, token);
  return mp_apply_hermes_managed(plan, token);
}

oxv::Result<MarketCustomProfileApplyResult> apply_market_custom_profile(const MarketCustomProfileInput& input) {
  OXV_TRY(const ValidatedCustomProfile valid, validate_custom_input(input));
  if (valid.app_id == "claude_code") return mp_apply_claude_custom(valid);
  if (valid.app_id == "hermes_agent") return mp_apply_hermes_custom(valid);
  return apply_zerak_custom_profile(valid);
}

oxv::Result<bool> market_profile_is_oxvantis_managed(const std::string& app_id) {
  OXV_TRY(const std::string id, normalize_market_app_id(app_id));
  if (id == "claude_code") return json_file_is_managed(mp_claude_settings_path());
  if (id == "hermes_agent") return json_file_is_managed(hermes_marker_dir() / "oxvantis.json");
  return json_file_is_managed(zerak_profile_file());
}

}  // namespace market_profile

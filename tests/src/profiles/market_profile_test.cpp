// The market app profiles of Claude Code and Hermes Agent: app ids, gateway bases, the merge into
// Claude Code's settings, Hermes Agent's ".env", "config.yaml" and marker files, custom validation,
// the managed checks, and the copies kept of the user's own files (never through a linked backup folder).
#include <gtest/gtest.h>

#include "common/settings.h"
#include "profiles/market_profile.h"
#include "profile_files_readback.h"
#include "support/temp_home.h"

namespace {

namespace rb = profile_readback;

constexpr const char* kMpToken = "tok-MARKET-42aa";
constexpr const char* kMpKey = "sk-USER-88bb";

struct MarketEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  MarketEnv() {
    for (const char* name : {"OXVANTIS_CLAUDE_CODE_HOME", "OXVANTIS_HERMES_AGENT_HOME", "OXVANTIS_ZERAK_HOME",
                             "OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME", "OXVANTIS_ZERAK_OPENCODE_DATA_HOME"}) {
      env.set(name, std::nullopt);
    }
    env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:9/v1/");
    env.set("OXVANTIS_ANTHROPIC_BASE_URL", " http://127.0.0.1:9// ");
  }
  std::filesystem::path claude() const { return home.home() / ".claude" / "settings.json"; }
  std::filesystem::path hermes() const { return home.home() / ".hermes"; }
  std::filesystem::path hermes_markers() const { return home.home() / ".oxvantis" / "hermes-agent"; }
};

std::vector<std::string> mp_keys(const oxv::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

market_profile::MarketCustomProfileInput mp_custom(std::string app, std::string protocol = "") {
  return {std::move(app), " My_Team Proxy ", " m-1 ", " https://api.example.com/v1// ", kMpKey, std::move(protocol)};
}

TEST(MarketProfile, AppIdsAndGatewayBases) {
  struct Case {
    std::string id;
    std::string expected;
  } cases[] = {
      {" Claude-Code ", "claude_code"}, {"CLAUDECODE", "claude_code"}, {"hermes-agent", "hermes_agent"},
      {"HermesAgent", "hermes_agent"},  {"Zerak_AI", "zerak"},         {"zerak-ai", "zerak"},
  };
  for (const auto& c : cases) EXPECT_EQ(market_profile::normalize_market_app_id(c.id).value_or("?"), c.expected) << c.id;
  EXPECT_EQ(market_profile::normalize_market_app_id(" Claude Code ").error(), "unsupported market profile app: claude code");
  EXPECT_EQ(market_profile::managed_model_for_plan("Plus").error(), "unsupported profile");
  EXPECT_EQ(market_profile::managed_model_for_plan(" plus").error(), "unsupported profile");

  MarketEnv t;
  EXPECT_EQ(market_profile::gateway_openai_base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(market_profile::gateway_anthropic_base_url(), "http://127.0.0.1:9");
  t.env.set("OXVANTIS_GATEWAY_BASE_URL", " // ");
  t.env.set("OXVANTIS_ANTHROPIC_BASE_URL", std::nullopt);
  EXPECT_EQ(market_profile::gateway_openai_base_url(), "https://gateway.oxvantis.com/v1");
  EXPECT_EQ(market_profile::gateway_anthropic_base_url(), "https://gateway.oxvantis.com");

  // The token is checked before the app id.
  EXPECT_EQ(market_profile::apply_market_profile("nope", "free", "  ").error(), "missing OXVANTIS session token");
  EXPECT_EQ(market_profile::apply_market_profile("nope", "free", "t").error(), "unsupported market profile app: nope");
  EXPECT_EQ(market_profile::apply_market_profile("claude", "Plus", "t").error(), "unsupported market profile app: claude");
  EXPECT_EQ(market_profile::apply_market_profile("claude_code", "Plus", "t").error(), "unsupported profile");
  EXPECT_FALSE(std::filesystem::exists(t.claude().parent_path()));
}

TEST(MarketProfile, ClaudeCodeMerge) {
  MarketEnv t;
  // A file of the user's own: its keys stay, a copy is kept before the first replacement.
  const std::string own = R"({"theme": "dark", "env": {"MY_VAR": "1", "ANTHROPIC_MODEL": "old"}, "model": "x"})";
  rb::write_text(t.claude(), own);
  auto managed = market_profile::apply_market_profile(" claude-code ", "max", std::string(" ") + kMpToken);
  ASSERT_TRUE(managed) << managed.error();
  oxv::Json settings = rb::json_file(t.claude());
  EXPECT_EQ(mp_keys(settings), (std::vector<std::string>{"theme", "env", "model", "managedBy"}));
  EXPECT_EQ(mp_keys(settings["env"]),
            (std::vector<std::string>{"MY_VAR", "ANTHROPIC_MODEL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                                      "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "CLAUDE_CODE_ALWAYS_ENABLE_EFFORT"}));
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], kMpToken);
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(settings["env"]["ANTHROPIC_MODEL"], "oxvantis");
  EXPECT_EQ(settings["model"], "oxvantis");
  EXPECT_EQ(rb::file_mode(t.claude()), 0600u);
  const auto backups = rb::files_below(t.claude().parent_path() / "oxvantis-backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(rb::read_text(t.claude().parent_path() / "oxvantis-backup" / backups[0]), own);
  EXPECT_EQ(rb::file_mode(t.claude().parent_path() / "oxvantis-backup" / backups[0]), 0600u);

  const oxv::Json json = managed->to_json_value();
  EXPECT_EQ(mp_keys(json), (std::vector<std::string>{"app_id", "display_name", "profile", "model", "base_url",
                                                     "config_dir", "files", "env_keys", "command_ready", "command_hint",
                                                     "session_token_present", "api_key_visible"}));
  EXPECT_EQ(json["app_id"], "claude_code");
  EXPECT_EQ(json["display_name"], "Claude Code");
  EXPECT_EQ(json["files"], oxv::Json::array({t.claude().string()}));
  EXPECT_EQ(json["env_keys"].size(), 5u);
  EXPECT_EQ(json["command_hint"],
            "请先在应用市场完成 Claude Code 安装；若刚安装完成，请重新打开命令行窗口后再输入 claude。");
  EXPECT_EQ(json["command_ready"], false);
  EXPECT_TRUE(market_profile::market_profile_is_oxvantis_managed("claude_code").value());

  // The custom profile removes the two flags by moving the last key of "env" into the freed place.
  auto custom = market_profile::apply_market_custom_profile(mp_custom("claudecode"));
  ASSERT_TRUE(custom) << custom.error();
  settings = rb::json_file(t.claude());
  EXPECT_EQ(mp_keys(settings["env"]), (std::vector<std::string>{"MY_VAR", "ANTHROPIC_MODEL", "ANTHROPIC_AUTH_TOKEN",
                                                                "ANTHROPIC_BASE_URL"}));
  EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], kMpKey);
  EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "https://api.example.com/v1");
  EXPECT_EQ(settings["managedBy"], "user-custom");
  EXPECT_EQ(settings["provider"], "my-team-proxy");
  EXPECT_EQ(mp_keys(custom->to_json_value()),
            (std::vector<std::string>{"app_id", "display_name", "provider_id", "model", "base_url", "config_dir",
                                      "files", "env_keys", "api_key_visible"}));
  EXPECT_FALSE(market_profile::market_profile_is_oxvantis_managed("claude_code").value());
  // Files of ours are not copied again.
  EXPECT_EQ(rb::files_below(t.claude().parent_path() / "oxvantis-backup").size(), 1u);

  // A managed profile after a custom one keeps the "provider" key.
  ASSERT_TRUE(market_profile::apply_market_profile("claude_code", "free", kMpToken));
  EXPECT_EQ(rb::json_file(t.claude())["provider"], "my-team-proxy");
}

TEST(MarketProfile, ClaudeCodeFreshAndRefusedFiles) {
  MarketEnv t;
  ASSERT_TRUE(market_profile::apply_market_profile("claude_code", "plus", kMpToken));
  EXPECT_EQ(mp_keys(rb::json_file(t.claude())), (std::vector<std::string>{"env", "model", "managedBy"}));
  EXPECT_FALSE(std::filesystem::exists(t.claude().parent_path() / "oxvantis-backup"));

  struct Case {
    std::string content;
    std::string error_part;
  } cases[] = {
      {R"({"env": "A=1"})", t.claude().string() + " env must be a JSON object"},
      {"[1, 2]", t.claude().string() + " must be a JSON object"},
      {"", ""},
      {"{\"a\": \"\xff\"}", "failed to read " + t.claude().string() + ": "},
  };
  for (const auto& c : cases) {
    rb::write_text(t.claude(), c.content);
    auto result = market_profile::apply_market_profile("claude_code", "plus", kMpToken);
    ASSERT_FALSE(result) << c.content;
    if (!c.error_part.empty()) {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
    EXPECT_EQ(rb::read_text(t.claude()), c.content);
    auto custom = market_profile::apply_market_custom_profile(mp_custom("claude_code"));
    ASSERT_FALSE(custom);
    EXPECT_EQ(rb::read_text(t.claude()), c.content);
  }
}

// A backup folder that is a link is refused: the user's settings (with their keys) are neither copied
// into the link's target nor replaced.
TEST(MarketProfile, LinkedBackupFolderIsRefused) {
  MarketEnv t;
  const std::string own = R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-mine"}})";
  rb::write_text(t.claude(), own);
  const std::filesystem::path elsewhere = t.home.root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere, t.claude().parent_path() / "oxvantis-backup");
  auto result = market_profile::apply_market_profile("claude_code", "plus", kMpToken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to create config backup " + (t.claude().parent_path() / "oxvantis-backup").string() +
                                ": Too many levels of symbolic links");
  EXPECT_TRUE(rb::files_below(elsewhere).empty());
  EXPECT_EQ(rb::read_text(t.claude()), own);
}

TEST(MarketProfile, HermesAgentFiles) {
  MarketEnv t;
  // The user's own ".env" is kept aside before it is replaced.
  rb::write_text(t.hermes() / ".env", "MY_KEY=mine\n");
  auto managed = market_profile::apply_market_profile("hermes", "pro", kMpToken);
  ASSERT_FALSE(managed);
  managed = market_profile::apply_market_profile("hermes_agent", "pro", kMpToken);
  ASSERT_TRUE(managed) << managed.error();
  const std::string t_ = kMpToken;
  EXPECT_EQ(rb::read_text(t.hermes() / ".env"),
            "OPENAI_API_KEY=\"" + t_ + "\"\nOPENAI_BASE_URL=\"http://127.0.0.1:9/v1\"\nANTHROPIC_AUTH_TOKEN=\"" + t_ +
                "\"\nANTHROPIC_BASE_URL=\"http://127.0.0.1:9\"\nHERMES_INFERENCE_PROVIDER=\"custom:oxvantis\"\n"
                "HERMES_MODEL=\"oxvantis\"\nOXVANTIS_MODEL=\"oxvantis\"\nOXVANTIS_PROVIDER=\"oxvantis\"\n");
  EXPECT_EQ(rb::read_text(t.hermes() / "config.yaml"),
            "# Managed by OXVANTIS. Do not paste API keys into the UI.\n"
            "model:\n"
            "  default: \"oxvantis\"\n"
            "  provider: \"custom:oxvantis\"\n"
            "  base_url: \"http://127.0.0.1:9/v1\"\n"
            "  api_mode: \"chat_completions\"\n"
            "providers:\n"
            "  oxvantis:\n"
            "    name: \"oxvantis\"\n"
            "    api: \"http://127.0.0.1:9/v1\"\n"
            "    api_mode: \"chat_completions\"\n"
            "    key_env: \"OPENAI_API_KEY\"\n"
            "    models:\n"
            "      - \"oxvantis\"\n"
            "custom_providers:\n"
            "  - name: \"oxvantis\"\n"
            "    base_url: \"http://127.0.0.1:9/v1\"\n"
            "    api_mode: \"chat_completions\"\n"
            "    key_env: \"OPENAI_API_KEY\"\n"
            "    model: \"oxvantis\"\n");
  const oxv::Json yaml = rb::yaml_file(t.hermes() / "config.yaml");
  EXPECT_EQ(yaml["providers"]["oxvantis"]["models"], oxv::Json::array({"oxvantis"}));
  EXPECT_EQ(yaml["custom_providers"][0]["key_env"], "OPENAI_API_KEY");
  const oxv::Json marker = rb::json_file(t.hermes_markers() / "oxvantis.json");
  EXPECT_EQ(mp_keys(marker), (std::vector<std::string>{"managedBy", "provider", "profile", "model", "openaiBaseUrl",
                                                       "anthropicBaseUrl", "envFile", "configFile", "tokenStored",
                                                       "tokenVisibleInUi"}));
  EXPECT_EQ(marker["envFile"], (t.hermes() / ".env").string());
  EXPECT_EQ(marker["profile"], "pro");
  for (const auto& file : {t.hermes() / ".env", t.hermes() / "config.yaml", t.hermes_markers() / "oxvantis.json"}) {
    EXPECT_EQ(rb::file_mode(file), 0600u) << file;
  }
  const auto backups = rb::files_below(t.hermes() / "oxvantis-backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(rb::read_text(t.hermes() / "oxvantis-backup" / backups[0]), "MY_KEY=mine\n");
  const oxv::Json json = managed->to_json_value();
  EXPECT_EQ(json["files"].size(), 3u);
  EXPECT_EQ(json["env_keys"].size(), 7u);
  EXPECT_EQ(json["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_TRUE(market_profile::market_profile_is_oxvantis_managed("hermes-agent").value());

  // Custom with the Anthropic protocol, values that need escaping.
  auto input = mp_custom("hermes_agent", "anthropic-compatible");
  input.model = R"(m"q\x)";
  auto custom = market_profile::apply_market_custom_profile(input);
  ASSERT_TRUE(custom) << custom.error();
  const std::string env = rb::read_text(t.hermes() / ".env");
  EXPECT_TRUE(env.starts_with("ANTHROPIC_AUTH_TOKEN=\"" + std::string(kMpKey) +
                              "\"\nANTHROPIC_BASE_URL=\"https://api.example.com/v1\"\n"))
      << env;
  EXPECT_NE(env.find(R"(HERMES_MODEL="m\"q\\x")"), std::string::npos) << env;
  EXPECT_TRUE(env.ends_with("OXVANTIS_PROVIDER=\"user-custom\"\n"));
  const oxv::Json custom_yaml = rb::yaml_file(t.hermes() / "config.yaml");
  EXPECT_EQ(custom_yaml["model"]["default"], R"(m"q\x)");
  EXPECT_EQ(custom_yaml["model"]["api_mode"], "anthropic_messages");
  EXPECT_EQ(custom_yaml["providers"]["my-team-proxy"]["key_env"], "ANTHROPIC_AUTH_TOKEN");
  EXPECT_FALSE(std::filesystem::exists(t.hermes_markers() / "oxvantis.json"));
  EXPECT_EQ(rb::json_file(t.hermes_markers() / "custom.json")["protocol"], "anthropic");
  EXPECT_EQ(custom->to_json_value()["env_keys"].size(), 5u);
  EXPECT_FALSE(market_profile::market_profile_is_oxvantis_managed("hermes_agent").value());
  EXPECT_EQ(rb::files_below(t.hermes() / "oxvantis-backup").size(), 1u);
}

TEST(MarketProfile, CustomValidation) {
  MarketEnv t;
  using I = market_profile::MarketCustomProfileInput;
  const auto with = [](auto change) {
    I input = mp_custom("claude_code");
    change(input);
    return input;
  };
  struct Case {
    I input;
    std::string error;
  } cases[] = {
      {with([](I& i) { i.app_id = "codex"; }), "unsupported market profile app: codex"},
      {with([](I& i) { i.provider_id = "OXVANTIS"; }), "provider_id oxvantis is reserved for Vantis managed config"},
      {with([](I& i) { i.provider_id = "a.b"; }), "provider_id only supports letters, numbers and '-'"},
      {with([](I& i) { i.model = " "; }), "model is required"},
      {with([](I& i) { i.base_url = " // "; }), "base_url is required"},
      {with([](I& i) { i.base_url = "ftp://x"; }), "base_url must start with http:// or https://"},
      {with([](I& i) { i.api_key = ""; }), "api_key is required"},
      {with([](I& i) { i.protocol = "OpenAI"; }), "unsupported protocol: OpenAI"},
  };
  for (const auto& c : cases) {
    auto result = market_profile::apply_market_custom_profile(c.input);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(t.claude().parent_path()));
  auto valid = market_profile::validate_custom_input(with([](I& i) { i.provider_id = ""; }));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->provider_id, "custom-provider");
  EXPECT_EQ(valid->protocol, "openai");
  EXPECT_EQ(valid->base_url, "https://api.example.com/v1");
  EXPECT_EQ(market_profile::market_profile_is_oxvantis_managed("x").error(), "unsupported market profile app: x");
  rb::write_text(t.claude(), "{bad");
  EXPECT_FALSE(market_profile::market_profile_is_oxvantis_managed("claude_code").value());
}

}  // namespace

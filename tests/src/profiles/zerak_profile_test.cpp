// Zerak's OpenCode profile: its profile file, the merge into "opencode.json" (with the copy kept of a
// user's own file) and the credential entry of OpenCode's "auth.json".
#include <gtest/gtest.h>

#include "common/settings.h"
#include "profiles/zerak_profile.h"
#include "profile_files_readback.h"
#include "support/temp_home.h"

namespace {

namespace rb = profile_readback;

constexpr const char* kZkToken = "tok-ZERAK-5e5e";

struct ZerakEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ZerakEnv() {
    for (const char* name : {"OXVANTIS_ZERAK_HOME", "OXVANTIS_ZERAK_OPENCODE_CONFIG_HOME",
                             "OXVANTIS_ZERAK_OPENCODE_DATA_HOME", "APPDATA"}) {
      env.set(name, std::nullopt);
    }
    env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:9");
  }
  std::filesystem::path profile() const { return home.home() / ".oxvantis" / "zerak" / "oxvantis-profile.json"; }
  std::filesystem::path opencode() const { return home.home() / ".config" / "opencode" / "opencode.json"; }
  std::filesystem::path auth() const { return home.home() / "AppData" / "Roaming" / "opencode" / "auth.json"; }
};

std::vector<std::string> zk_keys(const oxv::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ZerakProfile, EnsureV1Suffix) {
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {" https://a.example/v1// ", "https://a.example/v1"},
      {"https://a.example/api", "https://a.example/api/v1"},
      {"https://a.example/V1", "https://a.example/V1/v1"},
      {"https://a.example", "https://a.example/v1"},
      {"v1", "v1/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(market_profile::ensure_v1_suffix(c.url), c.expected) << c.url;
}

TEST(ZerakProfile, ManagedProfileFiles) {
  ZerakEnv t;
  // The user's OpenCode configuration with a provider of its own; the credential file with another entry.
  const std::string own = R"({"theme": "x", "model": "mine/m", "provider": {"mine": {"name": "Mine"}}})";
  rb::write_text(t.opencode(), own);
  rb::write_text(t.auth(), R"({"mine": {"type": "api", "key": "k"}})");

  auto managed = market_profile::apply_market_profile("Zerak", "plus", std::string(" ") + kZkToken);
  ASSERT_TRUE(managed) << managed.error();
  const oxv::Json profile = rb::json_file(t.profile());
  EXPECT_EQ(zk_keys(profile), (std::vector<std::string>{"schemaVersion", "managedBy", "providerId", "providerName",
                                                        "model", "baseURL", "apiKey", "protocol", "tokenStored",
                                                        "tokenVisibleInUi", "requiresOxvantisLogin", "allowCustomApi",
                                                        "updatedAt"}));
  EXPECT_EQ(profile["apiKey"], kZkToken);
  EXPECT_EQ(profile["baseURL"], "http://127.0.0.1:9");
  EXPECT_TRUE(profile["updatedAt"].is_number_unsigned());

  const oxv::Json opencode = rb::json_file(t.opencode());
  EXPECT_EQ(zk_keys(opencode), (std::vector<std::string>{"theme", "model", "provider", "$schema", "managedBy",
                                                         "enabled_providers"}));
  EXPECT_EQ(opencode["model"], "zerak-ai/oxvantis");
  EXPECT_EQ(opencode["enabled_providers"], oxv::Json::array({"zerak-ai"}));
  EXPECT_EQ(zk_keys(opencode["provider"]), (std::vector<std::string>{"mine", "zerak-ai"}));
  const oxv::Json& entry = opencode["provider"]["zerak-ai"];
  EXPECT_EQ(entry["name"], "Zerak AI");
  EXPECT_EQ(entry["npm"], "@ai-sdk/openai-compatible");
  EXPECT_EQ(entry["api"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(entry["options"]["apiKey"], "{env:ZERAK_AI_API_KEY}");
  EXPECT_EQ(entry["models"]["oxvantis"]["providerID"], "zerak-ai");
  const auto backups = rb::files_below(t.opencode().parent_path() / "oxvantis-backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(rb::read_text(t.opencode().parent_path() / "oxvantis-backup" / backups[0]), own);

  const oxv::Json auth = rb::json_file(t.auth());
  EXPECT_EQ(zk_keys(auth), (std::vector<std::string>{"mine", "zerak-ai"}));
  EXPECT_EQ(auth["zerak-ai"]["key"], kZkToken);
  const oxv::Json& metadata = auth["zerak-ai"]["metadata"];
  EXPECT_EQ(zk_keys(metadata),
            (std::vector<std::string>{"baseURL", "account", "userID", "managedBy", "models", "models_fetched_at"}));
  EXPECT_EQ(metadata["models"], R"([{"id":"oxvantis","owned_by":"oxvantis"}])");
  EXPECT_TRUE(metadata["models_fetched_at"].is_string());
  for (const auto& file : {t.profile(), t.opencode(), t.auth()}) EXPECT_EQ(rb::file_mode(file), 0600u) << file;

  const oxv::Json json = managed->to_json_value();
  EXPECT_EQ(json["app_id"], "zerak");
  EXPECT_EQ(json["config_dir"], t.profile().parent_path().string());
  EXPECT_EQ(json["files"], oxv::Json::array({t.profile().string(), t.opencode().string(), t.auth().string()}));
  EXPECT_EQ(json["command_hint"], "请先在应用市场完成 Zerak 安装；使用沃凡缇 API 时需要登录，也可以切换到用户自定义 API。");
  EXPECT_TRUE(market_profile::market_profile_is_oxvantis_managed("zerak").value());

  // A custom Anthropic provider: the base URL as it is, the earlier entries kept, no second copy.
  auto custom = market_profile::apply_market_custom_profile(
      {"zerak_ai", "proxy", "claude-x", "https://anthropic.example/", "sk-1", "anthropic"});
  ASSERT_TRUE(custom) << custom.error();
  const oxv::Json after = rb::json_file(t.opencode());
  EXPECT_EQ(zk_keys(after["provider"]), (std::vector<std::string>{"mine", "zerak-ai", "proxy"}));
  EXPECT_EQ(after["enabled_providers"], oxv::Json::array({"proxy"}));
  EXPECT_EQ(after["provider"]["proxy"]["npm"], "@ai-sdk/anthropic");
  EXPECT_EQ(after["provider"]["proxy"]["options"]["baseURL"], "https://anthropic.example");
  EXPECT_EQ(rb::json_file(t.auth())["proxy"]["metadata"]["protocol"], "anthropic");
  EXPECT_EQ(rb::json_file(t.profile())["requiresOxvantisLogin"], false);
  EXPECT_FALSE(market_profile::market_profile_is_oxvantis_managed("zerak").value());
  EXPECT_EQ(rb::files_below(t.opencode().parent_path() / "oxvantis-backup").size(), 1u);
}

TEST(ZerakProfile, RefusedOpenCodeFiles) {
  ZerakEnv t;
  for (const std::string content : {"[1]", ""}) {
    rb::write_text(t.opencode(), content);
    auto result = market_profile::apply_market_profile("zerak", "free", kZkToken);
    ASSERT_FALSE(result) << content;
    EXPECT_EQ(rb::read_text(t.opencode()), content);
    EXPECT_FALSE(std::filesystem::exists(t.auth()));
  }
  // A "provider" that is not an object becomes one holding only the new entry.
  rb::write_text(t.opencode(), R"({"provider": "text"})");
  ASSERT_TRUE(market_profile::apply_market_profile("zerak", "free", kZkToken));
  EXPECT_EQ(zk_keys(rb::json_file(t.opencode())["provider"]), std::vector<std::string>{"zerak-ai"});

  // The folder overrides and APPDATA.
  t.env.set("APPDATA", (t.home.root() / "appdata").string());
  EXPECT_EQ(market_profile::opencode_data_home(), t.home.root() / "appdata" / "opencode");
  t.env.set("OXVANTIS_ZERAK_OPENCODE_DATA_HOME", "");
  EXPECT_EQ(market_profile::opencode_data_home(), std::filesystem::path(""));
}

}  // namespace

// OpenClaw's two documents (managed and custom), the managed check, the copy kept of the user's own
// "openclaw.json", and the main file put back when the model file cannot be written.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "profiles/openclaw_profile.h"
#include "profile_files_readback.h"
#include "support/temp_home.h"

namespace {

namespace rb = profile_readback;

constexpr const char* kClawToken = "tok-CLAW-3131";

struct ClawEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  ClawEnv() {
    env.set("OXVANTIS_OPENCLAW_HOME", std::nullopt);
    env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:9/v1//");
  }
  std::filesystem::path dir() const { return home.home() / ".openclaw"; }
  std::filesystem::path config() const { return dir() / "openclaw.json"; }
  std::filesystem::path models() const { return dir() / "agents" / "main" / "agent" / "models.json"; }
};

TEST(OpenClawProfile, ManagedDocuments) {
  ClawEnv t;
  EXPECT_FALSE(openclaw_profile::openclaw_profile_is_oxvantis_managed());
  EXPECT_EQ(openclaw_profile::apply_openclaw_profile("Plus", "").error(), "unsupported profile");
  EXPECT_EQ(openclaw_profile::apply_openclaw_profile("plus", " ").error(), "missing OXVANTIS session token");
  EXPECT_FALSE(std::filesystem::exists(t.dir()));

  // The user's own main file is kept aside before it is replaced.
  const std::string own = R"({"gateway": {"port": 1}})";
  rb::write_text(t.config(), own);
  auto result = openclaw_profile::apply_openclaw_profile("pro", kClawToken);
  ASSERT_TRUE(result) << result.error();
  const oxv::Json config = rb::json_file(t.config());
  const oxv::Json expected_provider = oxv::Json::parse(std::string(R"({"oxvantis": {"baseUrl": "http://127.0.0.1:9/v1",
      "apiKey": ")") + kClawToken + R"(", "api": "openai-completions", "models": [{"id": "oxvantis", "name": "oxvantis",
      "reasoning": true, "input": ["text", "image"], "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0},
      "contextWindow": 1000000, "maxTokens": 65536, "api": "openai-completions"}]}})");
  const oxv::Json expected_defaults = oxv::Json::parse(R"({"model": {"primary": "oxvantis/oxvantis", "fallbacks": []},
      "models": {"oxvantis/oxvantis": {"alias": "OXVANTIS"}}})");
  EXPECT_EQ(oxv::json::compact(config),
            oxv::json::compact(oxv::Json{
                {"models", {{"mode", "merge"}, {"providers", expected_provider}}},
                {"agents",
                 {{"defaults",
                   {{"model", expected_defaults["model"]}, {"models", expected_defaults["models"]},
                    {"compaction", {{"mode", "safeguard"}}}, {"maxConcurrent", 4}}}}}}));
  EXPECT_EQ(oxv::json::compact(rb::json_file(t.models())),
            oxv::json::compact(oxv::Json{{"providers", expected_provider}, {"defaults", expected_defaults}}));
  EXPECT_EQ(rb::read_text(t.config()).back(), '\n');
  EXPECT_EQ(rb::file_mode(t.config()), 0600u);
  EXPECT_EQ(rb::file_mode(t.models()), 0600u);
  const auto backups = rb::files_below(t.dir() / "oxvantis-backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(rb::read_text(t.dir() / "oxvantis-backup" / backups[0]), own);
  EXPECT_TRUE(openclaw_profile::openclaw_profile_is_oxvantis_managed());

  const oxv::Json json = result->to_json_value();
  EXPECT_EQ(oxv::json::compact(json),
            R"({"provider_id":"oxvantis","plan":"pro","model":"oxvantis","base_url":"http://127.0.0.1:9/v1",)"
            R"("openclaw_home":")" + t.dir().string() + R"(","config_path":")" + t.config().string() +
                R"(","models_path":")" + t.models().string() +
                R"(","session_token_present":true,"api_key_visible":false})");

  // Applying again and then a custom profile keeps no further copy: the files are ours.
  ASSERT_TRUE(openclaw_profile::apply_openclaw_profile("pro", kClawToken));
  auto custom = openclaw_profile::apply_openclaw_custom_profile({" My_Proxy ", " m1 ", "https://p.example/", "k", " anthropic "});
  ASSERT_TRUE(custom) << custom.error();
  const oxv::Json custom_config = rb::json_file(t.config());
  EXPECT_EQ(custom_config["models"]["mode"], "replace");
  EXPECT_EQ(custom_config["models"]["providers"]["my-proxy"]["baseUrl"], "https://p.example");
  EXPECT_EQ(custom_config["models"]["providers"]["my-proxy"]["api"], "anthropic-messages");
  EXPECT_EQ(custom_config["agents"]["defaults"]["models"]["my-proxy/m1"]["alias"], "OXVANTIS");
  EXPECT_FALSE(openclaw_profile::openclaw_profile_is_oxvantis_managed());
  EXPECT_EQ(rb::files_below(t.dir() / "oxvantis-backup").size(), 1u);
  EXPECT_EQ(oxv::json::compact(custom->to_json_value()).find("\"k\""), std::string::npos);
}

TEST(OpenClawProfile, CustomValidationAndManagedCheck) {
  ClawEnv t;
  using I = openclaw_profile::OpenClawCustomProfileInput;
  struct Case {
    I input;
    std::string error;
  } cases[] = {
      {{"oxvantis", "m", "https://x", "k", ""}, "provider_id oxvantis is reserved for Vantis managed config"},
      {{"a.b", "m", "https://x", "k", ""}, "provider_id only supports letters, numbers and '-'"},
      {{"p", " ", "https://x", "k", ""}, "model is required"},
      {{"p", "m", "/", "k", ""}, "base_url is required"},
      {{"p", "m", "x://y", "k", ""}, "base_url must start with http:// or https://"},
      {{"p", "m", "https://x", " ", ""}, "api_key is required"},
      {{"p", "m", "https://x", "k", " Anthropic "}, "unsupported OpenClaw api mode: Anthropic"},
  };
  for (const auto& c : cases) {
    auto result = openclaw_profile::apply_openclaw_custom_profile(c.input);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(t.dir()));

  struct Check {
    std::string content;
    bool managed;
  } checks[] = {
      {R"({"models": {"providers": {"oxvantis": null}}})", true},
      {R"({"agents": {"defaults": {"model": {"primary": "oxvantis/other"}}}})", true},
      {R"({"agents": {"defaults": {"model": {"primary": "oxvantisx/m"}}}})", false},
      {"{not json", false},
  };
  for (const auto& c : checks) {
    rb::write_text(t.config(), c.content);
    EXPECT_EQ(openclaw_profile::openclaw_profile_is_oxvantis_managed(), c.managed) << c.content;
  }
}

TEST(OpenClawProfile, ModelFileFailurePutsTheMainFileBack) {
  ClawEnv t;
  // The model file's folder is a file, so the model file cannot be written.
  rb::write_text(t.dir() / "agents" / "main" / "agent", "blocker");
  auto first = openclaw_profile::apply_openclaw_profile("free", kClawToken);
  ASSERT_FALSE(first);
  EXPECT_FALSE(std::filesystem::exists(t.config()));

  std::filesystem::remove(t.dir() / "agents" / "main" / "agent");
  ASSERT_TRUE(openclaw_profile::apply_openclaw_profile("free", kClawToken));
  const std::string before = rb::read_text(t.config());
  std::filesystem::remove_all(t.dir() / "agents");
  rb::write_text(t.dir() / "agents" / "main" / "agent", "blocker");
  auto custom = openclaw_profile::apply_openclaw_custom_profile({"p", "m", "https://x", "k", ""});
  ASSERT_FALSE(custom);
  EXPECT_EQ(rb::read_text(t.config()), before);
  EXPECT_TRUE(openclaw_profile::openclaw_profile_is_oxvantis_managed());
}

}  // namespace

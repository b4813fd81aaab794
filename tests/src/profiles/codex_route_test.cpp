// The Codex route read out of "config.toml", the custom provider profile (validation, the file, its
// backups) and the management check.
#include <gtest/gtest.h>

#include "common/settings.h"
#include "profiles/codex_provider.h"
#include "profiles/switch_core.h"
#include "profile_files_readback.h"
#include "support/temp_home.h"

namespace {

namespace rb = profile_readback;

constexpr const char* kRouteKey = "sk-ROUTE-7c1d";

struct RouteEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  RouteEnv() {
    env.set("OXVANTIS_CODEX_HOME", (home.root() / "codex").string());
    env.set("OXVANTIS_CCSWITCH_HOME", (home.root() / "cc").string());
    env.set("OXVANTIS_GATEWAY_BASE_URL", "http://127.0.0.1:9/v1");
  }
  std::filesystem::path config() const { return home.root() / "codex" / "config.toml"; }
};

codex_provider::CodexCustomProfileRequest route_request() {
  return {" My-Proxy ", " Team Proxy ", " gpt-x ", " https://api.example.com/v1/// ", std::string(" ") + kRouteKey,
          " OpenAI "};
}

TEST(CodexRoute, LineReader) {
  struct Case {
    std::string line;
    std::optional<std::string> value;
  } cases[] = {
      {R"(model = "gpt-5" # chosen)", "gpt-5"},
      {"model = gpt-5 # chosen", "gpt-5"},
      {"model='quoted'", "quoted"},
      {R"(model = "a#b")", std::nullopt},
      {R"(model = "esc\"aped")", "esc\"aped"},
      {"model =", std::nullopt},
      {"model = ''", std::nullopt},
      {"model_provider = \"x\"", std::nullopt},
      {"model: x", std::nullopt},
      {" model = x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_provider::toml_line_value(c.line, "model"), c.value) << c.line;
  EXPECT_EQ(codex_provider::toml_top_level_value("a = 1\n  model = \"m\"\n[t]\nmodel = \"n\"\n", "model"), "m");
  EXPECT_EQ(codex_provider::toml_top_level_value("[t]\nmodel = \"n\"\n", "model"), std::nullopt);
}

TEST(CodexRoute, RouteStatus) {
  RouteEnv t;
  codex_provider::CodexRouteStatus missing = codex_provider::current_codex_route();
  EXPECT_EQ(oxv::json::compact(missing.to_json_value()),
            R"({"provider_id":"未配置","provider_name":"未配置","model":"","base_url":"","protocol":"responses",)"
            R"("config_path":")" + t.config().string() +
                R"(","managed_by_oxvantis":false,"is_oxvantis_gateway":false,"api_key_visible":false})");
  EXPECT_TRUE(codex_provider::codex_profile_is_oxvantis_managed());

  rb::write_text(t.config(),
                 "model_provider = \"corp\"\nmodel = \"m1\"\n[model_providers.other]\nname = \"Other\"\n"
                 "[model_providers.corp]\nname = \"Corp\" # shown\nbase_url = 'https://corp.example/v1'\n"
                 "wire_api = \"chat\"\nname = \"Second\"\n");
  const auto route = codex_provider::current_codex_route();
  EXPECT_EQ(route.provider_id, "corp");
  EXPECT_EQ(route.provider_name, "Corp");
  EXPECT_EQ(route.model, "m1");
  EXPECT_EQ(route.base_url, "https://corp.example/v1");
  EXPECT_EQ(route.protocol, "chat");
  EXPECT_FALSE(route.managed_by_oxvantis);
  EXPECT_FALSE(codex_provider::codex_profile_is_oxvantis_managed());

  // A quoted table name is not found: the table's fields fall back to their defaults.
  rb::write_text(t.config(), "model_provider = \"corp\"\n[model_providers.\"corp\"]\nname = \"Corp\"\n");
  const auto quoted = codex_provider::current_codex_route();
  EXPECT_EQ(quoted.provider_name, "corp");
  EXPECT_EQ(quoted.protocol, "responses");

  // An unmarked file is not the product's: the managed switch refuses it until it is gone.
  EXPECT_FALSE(switch_core::apply_codex_switch_to_dir("free", "tok", switch_core::default_codex_home()));
  std::filesystem::remove(t.config());
  ASSERT_TRUE(switch_core::apply_codex_switch_to_dir("free", "tok", switch_core::default_codex_home()));
  const auto managed = codex_provider::current_codex_route();
  EXPECT_TRUE(managed.managed_by_oxvantis);
  EXPECT_TRUE(managed.is_oxvantis_gateway);
  EXPECT_EQ(managed.base_url, "http://127.0.0.1:9/v1");
  EXPECT_TRUE(codex_provider::codex_profile_is_oxvantis_managed());
}

TEST(CodexRoute, CustomProfileValidation) {
  RouteEnv t;
  const auto with = [](auto change) {
    auto request = route_request();
    change(request);
    return request;
  };
  using R = codex_provider::CodexCustomProfileRequest;
  struct Case {
    R request;
    std::string error;
  } cases[] = {
      {with([](R& r) { r.provider_id = "OXVANTIS"; }), "custom Codex provider id cannot be oxvantis"},
      {with([](R& r) { r.provider_id = std::string(49, 'a'); }), "invalid Codex provider id"},
      {with([](R& r) { r.provider_id = "a.b"; }), "invalid Codex provider id"},
      {with([](R& r) { r.provider_id = " "; }), "invalid Codex provider id"},
      {with([](R& r) { r.provider_name = std::string(81, 'n'); }), "Codex provider name is too long"},
      {with([](R& r) { r.model = "a\x7f"; }), "invalid Codex model"},
      {with([](R& r) { r.model = "a\xc2\x85" "b"; }), "invalid Codex model"},
      {with([](R& r) { r.model = std::string(129, 'm'); }), "invalid Codex model"},
      {with([](R& r) { r.api_key = " "; }), "invalid Codex API key"},
      {with([](R& r) { r.api_key = std::string(4097, 'k'); }), "invalid Codex API key"},
      {with([](R& r) { r.protocol = ""; }), "Codex currently requires an OpenAI Responses compatible endpoint"},
      {with([](R& r) { r.protocol = "chat"; }), "Codex currently requires an OpenAI Responses compatible endpoint"},
      {with([](R& r) { r.base_url = "///"; }), "invalid Codex base URL"},
      {with([](R& r) { r.base_url = "not a url"; }), "invalid Codex base URL"},
      {with([](R& r) { r.base_url = "https://u:p@api.example.com"; }), "Codex base URL must be an http(s) service root"},
      {with([](R& r) { r.base_url = "https://api.example.com/v1?x=1"; }), "Codex base URL must be an http(s) service root"},
      {with([](R& r) { r.base_url = "https://api.example.com/#f"; }), "Codex base URL must be an http(s) service root"},
      {with([](R& r) { r.base_url = "ftp://api.example.com"; }), "Codex base URL must be an http(s) service root"},
  };
  for (const auto& c : cases) {
    auto result = codex_provider::apply_custom_codex_profile(c.request);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error) << c.request.provider_id << " " << c.request.base_url;
  }
  EXPECT_FALSE(std::filesystem::exists(t.config().parent_path()));
  // 48 characters and 4096 bytes are fine; a provider name of 80 characters too.
  EXPECT_TRUE(codex_provider::apply_custom_codex_profile(with([](R& r) {
    r.provider_id = std::string(48, 'a');
    r.provider_name = std::string(80, 'n');
    r.api_key = std::string(4096, 'k');
  })));
}

TEST(CodexRoute, CustomProfileFileAndBackups) {
  RouteEnv t;
  ASSERT_TRUE(switch_core::apply_codex_switch_to_dir("free", "tok", switch_core::default_codex_home()));
  const std::string managed_text = rb::read_text(t.config());

  auto first = codex_provider::apply_custom_codex_profile(route_request());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(rb::read_text(t.config()),
            "# Managed by OXVANTIS. Switch API sources in the OXVANTIS app.\n"
            "# managed_by = \"oxvantis\"\n"
            "# managed_route = \"custom\"\n"
            "model_provider = \"my_proxy\"\n"
            "model = \"gpt-x\"\n"
            "\n"
            "[model_providers.my_proxy]\n"
            "name = \"Team Proxy\"\n"
            "base_url = \"https://api.example.com/v1\"\n"
            "wire_api = \"responses\"\n"
            "requires_openai_auth = false\n"
            "experimental_bearer_token = \"" +
                std::string(kRouteKey) + "\"\n");
  EXPECT_EQ(rb::file_mode(t.config()), 0600u);
  const oxv::Json toml = rb::toml_file(t.config());
  EXPECT_EQ(toml["model_providers"]["my_proxy"]["experimental_bearer_token"], kRouteKey);

  const oxv::Json json = first->to_json_value();
  EXPECT_EQ(oxv::json::compact(json).find(kRouteKey), std::string::npos);
  EXPECT_EQ(json["provider_id"], "my_proxy");
  EXPECT_EQ(json["base_url"], "https://api.example.com/v1");
  EXPECT_EQ(json["protocol"], "responses");
  EXPECT_EQ(json["codex_app_config_skipped"],
            "personal Codex home is read-only; custom provider is stored in the OXVANTIS managed home");
  EXPECT_EQ(json["restart_required"], true);
  ASSERT_TRUE(first->backup_path);
  const std::filesystem::path first_backup(*first->backup_path);
  EXPECT_EQ(first_backup.parent_path(), t.config().parent_path() / "oxvantis-backup");
  EXPECT_TRUE(first_backup.filename().string().starts_with("custom-provider-"));
  EXPECT_EQ(rb::read_text(first_backup / "config.toml"), managed_text);
  EXPECT_EQ(rb::file_mode(first_backup / "config.toml"), 0600u);

  // A second call in the same second keeps a second, distinct copy.
  auto second = codex_provider::apply_custom_codex_profile(route_request());
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->backup_path);
  EXPECT_NE(*second->backup_path, *first->backup_path);
  EXPECT_EQ(rb::read_text(first_backup / "config.toml"), managed_text);

  const auto route = codex_provider::current_codex_route();
  EXPECT_EQ(route.provider_id, "my_proxy");
  EXPECT_EQ(route.provider_name, "Team Proxy");
  EXPECT_TRUE(route.managed_by_oxvantis);
  EXPECT_FALSE(route.is_oxvantis_gateway);
  EXPECT_FALSE(codex_provider::codex_profile_is_oxvantis_managed());

  // With no earlier file there is nothing to back up; a name left empty is the provider id.
  std::filesystem::remove_all(t.config().parent_path());
  auto fresh = codex_provider::apply_custom_codex_profile(
      {"p1", " ", "m", "http://127.0.0.1:1", "k", "responses"});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->backup_path);
  EXPECT_EQ(fresh->provider_name, "p1");
  EXPECT_EQ(rb::files_below(t.config().parent_path()), std::vector<std::string>{"config.toml"});
}

}  // namespace

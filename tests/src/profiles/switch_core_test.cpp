// The gateway base address from the environment, with its fallback to the built-in root.
#include "profiles/switch_core.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace {

TEST(SwitchCore, GatewayBaseUrl) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"  http://127.0.0.1:8080/v1// ", "http://127.0.0.1:8080/v1"},
      {"https://gw.example/v1", "https://gw.example/v1"},
      {"/", switch_core::kDefaultGatewayBaseUrl},
      {" \t ", switch_core::kDefaultGatewayBaseUrl},
      {std::string("\xFF\xFE"), switch_core::kDefaultGatewayBaseUrl},
      {std::nullopt, switch_core::kDefaultGatewayBaseUrl},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_GATEWAY_BASE_URL", c.value);
    EXPECT_EQ(switch_core::gateway_base_url(), c.expected) << c.value.value_or("<unset>");
  }
  EXPECT_TRUE(std::string(switch_core::kDefaultGatewayBaseUrl).starts_with("https://"));
  EXPECT_TRUE(std::string(switch_core::kDefaultGatewayBaseUrl).ends_with("/v1"));
}

// A failure at the built-in gateway names the setting that would have sent it elsewhere; any other
// error, or one while a gateway is set, comes back as it was.
TEST(SwitchCore, GatewaySettingHint) {
  const std::string at_host = "gateway connect failed: Could not resolve host: gateway.oxvantis.com";
  const std::string hinted =
      at_host + "; OXVANTIS_GATEWAY_BASE_URL is not set, so the built-in gateway (gateway.oxvantis.com) was asked: "
                "set it to your OpenAI-style gateway's base address (e.g. https://gw.example/v1)";
  struct Case {
    std::optional<std::string> setting;
    std::string error;
    std::string expected;
  } cases[] = {
      {std::nullopt, at_host, hinted},
      {" ", at_host, hinted},
      {"/", at_host, hinted},
      {"http://127.0.0.1:8080/v1", at_host, at_host},
      {std::nullopt, "gateway_status_401: invalid token", "gateway_status_401: invalid token"},
      {std::nullopt, hinted, hinted},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_GATEWAY_BASE_URL", c.setting);
    EXPECT_EQ(switch_core::with_gateway_setting_hint(c.error), c.expected) << c.setting.value_or("<unset>") << " " << c.error;
  }
}

TEST(SwitchCore, CodexHomes) {
  {
    oxv::settings::ScopedOverrides env;
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", "/home/u");
    env.set("OXVANTIS_CODEX_HOME", std::nullopt);
    EXPECT_EQ(switch_core::managed_codex_home(), std::filesystem::path("/home/u/.oxvantis/codex"));
    EXPECT_EQ(switch_core::default_codex_home(), switch_core::managed_codex_home());
    env.set("HOME", std::nullopt);
    EXPECT_EQ(switch_core::managed_codex_home(), std::filesystem::path("./.oxvantis/codex"));
    env.set("USERPROFILE", "C:\\Users\\u");
    EXPECT_EQ(switch_core::managed_codex_home(),
              std::filesystem::path("C:\\Users\\u") / "AppData" / "Local" / "OXVANTIS" / "codex");
    env.set("LOCALAPPDATA", "");  // set, even when empty
    EXPECT_EQ(switch_core::managed_codex_home(), std::filesystem::path("") / "OXVANTIS" / "codex");
  }
  struct Case {
    std::string value;
    bool personal;
  } cases[] = {
      {"/home/u/.codex", true},     {"/home/u/.codex/", true},   {"/home/u/.CODEX", true},
      {"C:\\Users\\u\\.Codex\\", true}, {".codex", true},             {"/srv/codex-home", false},
      {"/home/u/.codex-extra", false}, {"/home/u/my.codex", false},
  };
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", "/home/u");
    env.set("OXVANTIS_CODEX_HOME", c.value);
    EXPECT_EQ(switch_core::is_personal_codex_home(c.value), c.personal) << c.value;
    EXPECT_EQ(switch_core::default_codex_home(),
              c.personal ? std::filesystem::path("/home/u/.oxvantis/codex") : std::filesystem::path(c.value))
        << c.value;
  }
}

TEST(SwitchCore, PathToForwardSlashes) {
  EXPECT_EQ(switch_core::path_to_forward_slashes(std::string_view("/")), "");
  EXPECT_EQ(switch_core::path_to_forward_slashes(std::string_view("C:\\Users\\Ana\\")), "c:/users/ana");
  EXPECT_EQ(switch_core::path_to_forward_slashes(std::string_view("/Home/\xC3\x89t\xFF//")),
            "/home/\xC3\x89t\xEF\xBF\xBD");
}

}  // namespace

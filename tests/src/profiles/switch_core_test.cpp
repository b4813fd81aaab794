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

}  // namespace

/*
 * Extends an error text according to which settings are missing at the moment of the call. The
 * sign-in case is decided here and everything else goes on to switch_core.
 */
#include "main/setting_hints.h"

#include <string_view>

#include <fmt/format.h>

#include "common/settings.h"
#include "profiles/switch_core.h"

namespace main_app {
namespace {

constexpr std::string_view kGatewaySetting = "OXVANTIS_GATEWAY_BASE_URL";
constexpr std::string_view kGatewayExample = "https://gw.example/v1";

bool setting_missing(std::string_view name) { return !oxv::settings::get_trimmed(name); }

}  // namespace

std::string with_setting_hint(std::string error) {
  // The whole text must match: a longer message that merely contains "not_authenticated" falls
  // through to the gateway hint, as does the bare word once the token is set.
  if (error == "not_authenticated" && setting_missing(oxv::settings::kSessionTokenName)) {
    if (setting_missing(kGatewaySetting)) {
      return fmt::format("{}; sign-in is not built: set {} to your OpenAI-style gateway's bearer token and {} to "
                         "its base address (e.g. {})",
                         error, oxv::settings::kSessionTokenName, kGatewaySetting, kGatewayExample);
    }
    return fmt::format("{}; sign-in is not built: set {} to the bearer token of the gateway {} names", error,
                       oxv::settings::kSessionTokenName, kGatewaySetting);
  }
  return switch_core::with_gateway_setting_hint(std::move(error));
}

}  // namespace main_app

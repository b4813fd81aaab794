// Error replies whose fix is a setting the user has not made get that setting named after the system's
// own text, which stays at the start unchanged. The dispatcher passes every error reply through here,
// so a command's reply names the same fix whichever command met the failure.
#pragma once
#include <string>

namespace main_app {

// `error` with a hint appended when a missing setting explains it:
// - "not_authenticated" while OXVANTIS_SESSION_TOKEN is not set: the token setting, and the gateway
//   setting too while that is not set either (sign-in is not built, so the settings are the account);
// - a failure that names the built-in gateway's host while OXVANTIS_GATEWAY_BASE_URL is not set: the
//   gateway setting (switch_core::with_gateway_setting_hint, which a run's own chat failure gets too).
// Any other error comes back unchanged.
std::string with_setting_hint(std::string error);

}  // namespace main_app

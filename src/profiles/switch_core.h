// Where the model gateway lives: the base address every caller of the gateway starts from (the chat
// client appends "/chat/completions"). Read from the environment at every call, so a test or a user can
// point the program at another gateway.
#pragma once
#include <string>

namespace switch_core {

// The built-in gateway root, used when OXVANTIS_GATEWAY_BASE_URL gives nothing, and its origin, under
// which the built-in model catalog and model list live whatever the gateway setting says.
inline constexpr const char* kDefaultGatewayBaseUrl = "https://gateway.oxvantis.com/v1";
inline constexpr const char* kDefaultGatewayOrigin = "https://gateway.oxvantis.com";

// OXVANTIS_GATEWAY_BASE_URL, trimmed and without trailing "/", when that leaves a non-empty text;
// otherwise the built-in root. Never empty, never ends in "/".
std::string gateway_base_url();

}  // namespace switch_core

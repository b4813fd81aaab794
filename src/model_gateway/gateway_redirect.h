// How a request to the model gateway treats a redirect: never followed, since the request carries the
// account token, and named in one fixed text. The agent run's gateway client and the one-shot chat
// client both report a redirect through it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace model_gateway {

// The statuses that point elsewhere: 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);
// "gateway redirect 307 to <target> not followed", the target resolved against `request_url`, without
// credentials and without `token` should the gateway echo it back; "gateway redirect 302 without
// Location not followed" when the answer names no target.
std::string redirect_error_text(std::string_view request_url, std::string_view token, int status,
                                const std::optional<std::string>& location);

}  // namespace model_gateway

// Making addresses and free texts safe to show, log or store when they may carry credentials: the
// user part of an authority, the values of credential query keys ("token", "api_key", "signature"...),
// bearer values, "key=" style assignments and API-key shaped words. Image requests, their cache
// records and the enterprise portal's sign-on addresses go through here, as does every window address
// the shell reports.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace oxv::redaction {

// Bearer values, "token=", "api_key=", "authorization:"... assignments and "sk-" style keys become
// "[REDACTED]", and the user part of every "scheme://user@host" becomes "REDACTED". Redacting twice
// changes nothing the second time.
std::string redact_secrets(std::string_view text);

// An http(s)-style address rebuilt with its credentials and the values of credential query keys as
// "REDACTED" and every other query value through redact_secrets; a text that is not an address goes
// through redact_secrets whole.
std::string redact_url(std::string_view text);

// redact_url, after every occurrence of each given secret (as it is and percent-encoded) was replaced
// by "REDACTED": an address that carries a known secret under a key or in a path segment that
// redact_url cannot recognise (a sign-on ticket) never shows it. Empty secrets are skipped.
std::string redact_url_with_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace oxv::redaction

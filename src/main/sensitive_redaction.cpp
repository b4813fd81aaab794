/*
 * Walks a JSON value recursively and masks it in place, by member name for objects and by shape
 * for strings. The combined entry point runs the secret redactor over the whole value before this
 * walk.
 */
#include "main/sensitive_redaction.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/redaction.h"
#include "common/text.h"
#include "common/url.h"

namespace main_app {
namespace {

using oxv::Json;

constexpr std::array<std::string_view, 17> kSensitiveKeys = {
    "authorization", "proxy_authorization", "session_token", "access_token", "refresh_token", "auth_token",
    "bearer_token",  "api_key",             "apikey",        "password",     "passwd",        "secret",
    "client_secret", "cookie",              "set_cookie",    "credential",   "credentials"};

bool sr_sensitive_key(std::string_view key) {
  // Lower case and underscores let one entry match several spellings: " Set-Cookie " becomes
  // "set_cookie", and "apiKey" becomes "apikey", which is why the list has that form beside
  // "api_key".
  std::string normal = oxv::text::ascii_lower(oxv::text::trim(key));
  std::replace(normal.begin(), normal.end(), '-', '_');
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), normal) != kSensitiveKeys.end();
}

void sr_redact_text(std::string& text) {
  if (oxv::text::ascii_lower(oxv::text::trim_start(text)).starts_with("bearer ")) {
    text = std::string(oxv::redaction::kRedacted);
    return;
  }
  auto url = oxv::url::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
  // Returning here keeps an address without a user part exactly as written; the step below would
  // replace it with the parser's spelling.
  if (url->username().empty() && url->password().empty()) return;
  text = url->without_credentials().href();
}

}  // namespace

void redact_sensitive_keys(Json& value) {
  if (value.is_string()) {
    sr_redact_text(value.get_ref<std::string&>());
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (sr_sensitive_key(it.key())) {
        // The value is replaced without being walked, so even an object or array under such a key
        // becomes one string.
        it.value() = std::string(oxv::redaction::kRedacted);
      } else {
        redact_sensitive_keys(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_sensitive_keys(element);
  }
}

void redact_value(Json& value, const oxv::redaction::SecretRedactor& redactor) {
  // Known secrets are matched while the texts are still unchanged, since the second pass can
  // rewrite an address.
  redactor.redact_value(value);
  redact_sensitive_keys(value);
}

}  // namespace main_app

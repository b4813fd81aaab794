// Masking JSON values that may carry credentials (tool parameters, provenance of produced decks) before
// they are stored or shown: by key name (authorization, api_key, cookie, ...) and by the shape of texts
// (a bearer credential, an http(s) address with a user part), after the run's secret redactor has
// replaced the exact secret values it knows. The trusted deck artifact step is the caller.
#pragma once
#include "common/json.h"

namespace oxv::redaction {
class SecretRedactor;
}

namespace main_app {

// In place; every member under a sensitive key becomes "[REDACTED]" whatever it held.
void redact_sensitive_keys(oxv::Json& value);

// The redactor's known secrets first, then redact_sensitive_keys.
void redact_value(oxv::Json& value, const oxv::redaction::SecretRedactor& redactor);

}  // namespace main_app

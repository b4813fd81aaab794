// Keeps credential values out of everything that leaves a tool call: tool results and errors before the
// model sees them, what MCP servers advertise, audit input summaries and run records. A redactor knows a
// bounded set of exact secret strings and replaces each occurrence with "[REDACTED]"; it never guesses
// secrets from their shape. The two detectors beside it decide which names and launch arguments hold a
// credential before any redactor is built. The MCP runtime builds one redactor per server, the run
// engine one per run over the run's credential.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace oxv::redaction {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::size_t kMinSecretChars = 8;
inline constexpr std::size_t kMaxSecretBytes = 4096;
inline constexpr std::size_t kMaxSecrets = 64;

struct RedactorCapacityError {
  enum class Kind { secret_too_long, too_many_secrets };
  Kind kind = Kind::secret_too_long;
  std::size_t count = 0;    // the value's length in bytes, or the number of secrets (65)
  std::size_t maximum = 0;  // 4096 or 64

  // "secret is too long for safe redaction (N bytes; maximum 4096)" /
  // "too many secrets for safe redaction (65; maximum 64)".
  std::string to_string() const;
};

class SecretRedactor {
 public:
  // The empty redactor: changes nothing.
  SecretRedactor() = default;

  // Values under 8 characters and repeats are skipped; a value over 4096 bytes or a 65th distinct
  // value refuses the whole set.
  static std::expected<SecretRedactor, RedactorCapacityError> try_new(const std::vector<std::string>& values);
  static std::expected<SecretRedactor, RedactorCapacityError> try_new(const std::optional<std::string>& value);
  // Over one value (the run's credential); the empty redactor when that value is refused.
  explicit SecretRedactor(std::string_view value);

  std::string redact_text(std::string_view text) const;
  // Every string and object key, recursively; numbers, booleans and null stay as they are.
  void redact_value(oxv::Json& value) const;
  bool contains_secret(std::string_view text) const;

  bool empty() const { return secrets_.empty(); }
  // Longest first; equal lengths in the order they were given.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

// Whether an environment variable, option or key name names a credential (GITHUB_TOKEN, OPENAI_API_KEY,
// DATABASE_URL...).
bool name_looks_secret(std::string_view name);

// Whether launch arguments carry a credential inline ("--token=...", "--api-key=...", "Authorization: Bearer
// ..."). In an option's or a key's name "-" separates words like "_".
bool arguments_contain_secret(const std::vector<std::string>& args);

}  // namespace oxv::redaction

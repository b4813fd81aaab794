#include "common/redaction.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.h"

namespace oxv::redaction {
namespace {

std::expected<void, RedactorCapacityError> redaction_add(std::vector<std::string>& secrets, std::string_view value) {
  if (oxv::text::char_count(value) < kMinSecretChars) return {};
  if (value.size() > kMaxSecretBytes) {
    return std::unexpected(
        RedactorCapacityError{RedactorCapacityError::Kind::secret_too_long, value.size(), kMaxSecretBytes});
  }
  if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) return {};
  if (secrets.size() >= kMaxSecrets) {
    return std::unexpected(
        RedactorCapacityError{RedactorCapacityError::Kind::too_many_secrets, kMaxSecrets + 1, kMaxSecrets});
  }
  secrets.emplace_back(value);
  return {};
}

// Longest first, so a secret that contains a shorter one is replaced whole.
void redaction_sort(std::vector<std::string>& secrets) {
  std::stable_sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
}

bool redaction_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::vector<std::string_view> redaction_split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool redaction_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool redaction_argument_secret(std::string_view arg) {
  const std::string_view t = oxv::text::trim(arg);
  const std::string l = oxv::text::ascii_lower(t);
  if (l == "bearer" || l == "authorization") return true;
  if (l.starts_with("bearer ")) return true;
  for (std::string_view marker : {"=bearer ", ": bearer ", "authorization:", "\"authorization\"", "'authorization'"}) {
    if (redaction_contains(l, marker)) return true;
  }
  if (!t.empty() && std::all_of(t.begin(), t.end(), redaction_name_char) && name_looks_secret(t)) return true;

  std::optional<std::string_view> option;
  if (t.starts_with("--")) option = t.substr(2);
  else if (t.starts_with("-")) option = t.substr(1);
  else if (t.starts_with("/") && t.find_first_of("/\\", 1) == std::string_view::npos) option = t.substr(1);
  if (option) {
    size_t end = option->find('=');
    if (end == std::string_view::npos) end = option->find(':');
    if (name_looks_secret(option->substr(0, end))) return true;
  }

  size_t cut = t.find('=');
  if (cut == std::string_view::npos) cut = t.find(':');
  return cut != std::string_view::npos && name_looks_secret(t.substr(0, cut));
}

}  // namespace

std::string RedactorCapacityError::to_string() const {
  if (kind == Kind::secret_too_long) {
    return fmt::format("secret is too long for safe redaction ({} bytes; maximum {})", count, maximum);
  }
  return fmt::format("too many secrets for safe redaction ({}; maximum {})", count, maximum);
}

std::expected<SecretRedactor, RedactorCapacityError> SecretRedactor::try_new(const std::vector<std::string>& values) {
  SecretRedactor redactor;
  for (const auto& value : values) {
    if (auto added = redaction_add(redactor.secrets_, value); !added) return std::unexpected(added.error());
  }
  redaction_sort(redactor.secrets_);
  return redactor;
}

std::expected<SecretRedactor, RedactorCapacityError> SecretRedactor::try_new(const std::optional<std::string>& value) {
  if (!value) return SecretRedactor();
  return try_new(std::vector<std::string>{*value});
}

SecretRedactor::SecretRedactor(std::string_view value) {
  if (auto built = try_new(std::vector<std::string>{std::string(value)})) *this = std::move(*built);
}

std::string SecretRedactor::redact_text(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    if (out.find(secret) == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next += kRedacted;
      from = at + secret.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

void SecretRedactor::redact_value(oxv::Json& value) const {
  if (secrets_.empty()) return;
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) redact_value(item);
  } else if (value.is_object()) {
    oxv::Json rebuilt = oxv::Json::object();
    for (auto& [key, member] : value.items()) {
      redact_value(member);
      // Two keys that redact alike: the later value lands at the earlier key's position.
      rebuilt[redact_text(key)] = std::move(member);
    }
    value = std::move(rebuilt);
  }
}

bool SecretRedactor::contains_secret(std::string_view text) const {
  return std::any_of(secrets_.begin(), secrets_.end(),
                     [&](const std::string& secret) { return redaction_contains(text, secret); });
}

bool name_looks_secret(std::string_view name) {
  const std::string upper = oxv::text::ascii_upper(name);
  static constexpr std::array<std::string_view, 10> kWords = {"TOKEN",      "PAT",         "SECRET", "PASSWORD",
                                                              "PASSWD",     "CREDENTIAL",  "CREDENTIALS",
                                                              "AUTH",       "AUTHORIZATION", "BEARER"};
  static constexpr std::array<std::string_view, 7> kKeyQualifiers = {"API",     "ACCESS",  "SECRET", "PRIVATE",
                                                                     "CLIENT",  "SIGNING", "AUTH"};
  static constexpr std::array<std::string_view, 6> kFragments = {"APIKEY",       "ACCESSKEY", "PRIVATEKEY",
                                                                 "CLIENTSECRET", "AUTHTOKEN", "CONNECTIONSTRING"};
  const auto parts = redaction_split(upper, '_');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::find(kWords.begin(), kWords.end(), parts[i]) != kWords.end()) return true;
    if (i + 1 < parts.size()) {
      const std::string_view a = parts[i], b = parts[i + 1];
      if (b == "KEY" && std::find(kKeyQualifiers.begin(), kKeyQualifiers.end(), a) != kKeyQualifiers.end()) return true;
      if (a == "CONNECTION" && b == "STRING") return true;
    }
  }
  for (auto fragment : kFragments) {
    if (redaction_contains(upper, fragment)) return true;
  }
  return upper == "DATABASE_URL" || upper.ends_with("_DATABASE_URL") || upper.ends_with("_DSN");
}

bool arguments_contain_secret(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return redaction_argument_secret(arg); });
}

}  // namespace oxv::redaction

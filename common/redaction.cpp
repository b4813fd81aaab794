/*
 * Gathers a bounded, longest-first list of secret strings, overwrites their occurrences in text
 * and JSON, and separately judges names and launch arguments by their wording. Construction feeds
 * values through redaction_add and then sorts once; the list is not changed by the const methods
 * that follow. Redaction and detection share redaction_find, so both recognise the plain and the
 * JSON-escaped spelling of a secret. The name and argument checks never consult that list: an
 * argument is cut down to its option or key name, which then goes to name_looks_secret.
 */
#include "common/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace oxv::redaction {
namespace {

std::expected<void, RedactorCapacityError> redaction_add(std::vector<std::string>& secrets, std::string_view value) {
  // The minimum counts characters while the maximum below counts bytes: eight two-byte letters
  // pass here and weigh 16 bytes there. A skipped value still reports success.
  if (oxv::text::char_count(value) < kMinSecretChars) return {};
  if (value.size() > kMaxSecretBytes) {
    return std::unexpected(
        RedactorCapacityError{RedactorCapacityError::Kind::secret_too_long, value.size(), kMaxSecretBytes});
  }
  // Repeats are dropped before the capacity check, so a value already held is accepted even when
  // 64 secrets are stored.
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

// The parts are views into `text`, which must outlive them. Empty parts are kept: "A__B" gives
// "A", "" and "B", and an empty text gives one empty part.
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

// ---- Secrets written as JSON string escapes --------------------------------------------------------
// A JSON text may spell any character of a secret as "\uXXXX" (a surrogate pair above U+FFFF) or, for a
// few, as a short escape ("\/", "\n"...); a peer that echoes a request back as JSON often does. Such a
// spelling is the same secret and is matched like the plain one.

int redaction_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at`, or none.
std::optional<uint32_t> redaction_u_escape(std::string_view text, size_t at) {
  // The length test comes first because it guards the indexing after it; `at` may equal the text's
  // size, as when the second half of a surrogate pair is sought at the very end.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  uint32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = redaction_hex(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

// The scalar value of the UTF-8 sequence of `length` bytes at the start of `bytes`, or none when those
// bytes are not one well-formed sequence (such a secret byte is matched only as itself).
std::optional<uint32_t> redaction_scalar(std::string_view bytes, size_t& length) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // A stray continuation byte (0x80 to 0xBF) gets length 1 here and is then turned down by the
  // UTF-8 check.
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > bytes.size() || !oxv::text::is_valid_utf8(bytes.substr(0, length))) {
    // The caller steps by `length`, so a malformed sequence is compared one byte at a time.
    length = 1;
    return std::nullopt;
  }
  if (length == 1) return lead;
  // The mask strips the lead byte's length bits. For C3 A9 the length is 2, the mask 0x1F, the
  // lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  uint32_t value = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return value;
}

// The length of `secret` as spelled at `at` in `text`, each character plain or escaped; 0 when it is
// not there.
size_t redaction_match(std::string_view text, size_t at, std::string_view secret) {
  // `p` walks the text and `s` the secret; they drift apart because an escape is longer than the
  // character it spells. `p` never passes the end of `text`, which keeps the substr below from
  // throwing.
  size_t p = at;
  for (size_t s = 0; s < secret.size();) {
    size_t length = 1;
    const auto scalar = redaction_scalar(secret.substr(s), length);
    if (text.substr(p).starts_with(secret.substr(s, length))) {
      p += length;
      s += length;
      continue;
    }
    if (!scalar || p >= text.size() || text[p] != '\\') return 0;
    // Pairs of characters: the one meant, then the letter that follows the backslash. A newline in
    // the secret thus matches a backslash and "n".
    static constexpr std::string_view kShort = "\"\"\\\\//\bb\ff\nn\rr\tt";
    bool matched = false;
    for (size_t k = 0; k + 1 < kShort.size(); k += 2) {
      if (static_cast<uint32_t>(static_cast<unsigned char>(kShort[k])) == *scalar && p + 1 < text.size() &&
          text[p + 1] == kShort[k + 1]) {
        p += 2;
        matched = true;
        break;
      }
    }
    if (!matched) {
      const auto unit = redaction_u_escape(text, p);
      if (!unit) return 0;
      // The hexadecimal value is compared, not its digits, so upper and lower case spellings both
      // match.
      if (*scalar < 0x10000) {
        if (*unit != *scalar) return 0;
        p += 6;
      } else {
        // Above U+FFFF both halves must be present and in order. U+1F600 less 0x10000 is 0xF600,
        // giving high 0xD83D and low 0xDE00, twelve text bytes in all.
        const uint32_t high = 0xD800 + ((*scalar - 0x10000) >> 10);
        const uint32_t low = 0xDC00 + ((*scalar - 0x10000) & 0x3FF);
        const auto second = redaction_u_escape(text, p + 6);
        if (*unit != high || !second || *second != low) return 0;
        p += 12;
      }
    }
    s += length;
  }
  return p - at;
}

// Where the next spelling of `secret` begins at or after `from`, and its length; npos when none.
std::pair<size_t, size_t> redaction_find(std::string_view text, std::string_view secret, size_t from) {
  // Without a backslash only the plain spelling can be there.
  if (text.find('\\', from) == std::string_view::npos) return {text.find(secret, from), secret.size()};
  for (size_t at = from; at < text.size(); ++at) {
    // A spelling can begin only with the secret's first byte or a backslash, so other positions
    // skip the full match. Reading secret[0] relies on redaction_add having kept empty values out.
    if (text[at] != secret[0] && text[at] != '\\') continue;
    if (const size_t length = redaction_match(text, at, secret); length > 0) return {at, length};
  }
  return {std::string_view::npos, 0};
}

bool redaction_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An option's or a key's name: "-" joins its words as "_" does ("--api-key", "client-secret=").
bool redaction_option_name_secret(std::string_view name) {
  std::string words(name);
  std::replace(words.begin(), words.end(), '-', '_');
  return name_looks_secret(words);
}

bool redaction_argument_secret(std::string_view arg) {
  const std::string_view t = oxv::text::trim(arg);
  const std::string l = oxv::text::ascii_lower(t);
  if (l == "bearer" || l == "authorization") return true;
  if (l.starts_with("bearer ")) return true;
  // These markers are searched for anywhere in the lowercased argument, so a header embedded in a
  // longer string or in quoted JSON is found too.
  for (std::string_view marker : {"=bearer ", ": bearer ", "authorization:", "\"authorization\"", "'authorization'"}) {
    if (redaction_contains(l, marker)) return true;
  }
  // A bare name such as "GITHUB_TOKEN" counts even with no value beside it.
  if (!t.empty() && std::all_of(t.begin(), t.end(), redaction_name_char) && name_looks_secret(t)) return true;

  std::optional<std::string_view> option;
  if (t.starts_with("--")) option = t.substr(2);
  else if (t.starts_with("-")) option = t.substr(1);
  else if (t.starts_with("/") && t.find_first_of("/\\", 1) == std::string_view::npos) option = t.substr(1);
  if (option) {
    // Only the name before "=" (or ":" when there is no "=") is judged. "--api-key=abc" yields
    // "api-key", then "api_key", which matches; with neither sign the whole option is the name.
    size_t end = option->find('=');
    if (end == std::string_view::npos) end = option->find(':');
    if (redaction_option_name_secret(option->substr(0, end))) return true;
  }

  size_t cut = t.find('=');
  if (cut == std::string_view::npos) cut = t.find(':');
  return cut != std::string_view::npos && redaction_option_name_secret(t.substr(0, cut));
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
  // redact_text depends on this order, so sorting must follow the last addition.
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

// Each secret gets its own pass over the previous pass's output. With "abcdefgh12" and "abcdefgh"
// held, "abcdefgh12" becomes "[REDACTED]"; the reverse order would leave "[REDACTED]12".
std::string SecretRedactor::redact_text(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    auto found = redaction_find(out, secret, 0);
    if (found.first == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    // `out` stays untouched while `next` is built, so the offsets remain valid, and the search
    // resumes after each match rather than inside the inserted marker.
    for (; found.first != std::string::npos; found = redaction_find(out, secret, from)) {
      next.append(out, from, found.first - from);
      next += kRedacted;
      from = found.first + found.second;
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
    // Object keys cannot be edited in place, so a new object is filled with the redacted keys and
    // the already redacted members.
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
                     [&](const std::string& secret) { return redaction_find(text, secret, 0).first != std::string_view::npos; });
}

// Case is ignored and words are compared whole between underscores: "github_pat" matches through
// PAT, while "PATH" does not.
bool name_looks_secret(std::string_view name) {
  const std::string upper = oxv::text::ascii_upper(name);
  static constexpr std::array<std::string_view, 10> kWords = {"TOKEN",      "PAT",         "SECRET", "PASSWORD",
                                                              "PASSWD",     "CREDENTIAL",  "CREDENTIALS",
                                                              "AUTH",       "AUTHORIZATION", "BEARER"};
  static constexpr std::array<std::string_view, 7> kKeyQualifiers = {"API",     "ACCESS",  "SECRET", "PRIVATE",
                                                                     "CLIENT",  "SIGNING", "AUTH"};
  // Searched for anywhere in the name, these catch spellings without underscores, such as
  // "openaiApiKey".
  static constexpr std::array<std::string_view, 6> kFragments = {"APIKEY",       "ACCESSKEY", "PRIVATEKEY",
                                                                 "CLIENTSECRET", "AUTHTOKEN", "CONNECTIONSTRING"};
  const auto parts = redaction_split(upper, '_');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (std::find(kWords.begin(), kWords.end(), parts[i]) != kWords.end()) return true;
    if (i + 1 < parts.size()) {
      const std::string_view a = parts[i], b = parts[i + 1];
      // KEY alone is not enough; the word just before it must qualify it, so "API_KEY" matches and
      // "SORT_KEY" does not.
      if (b == "KEY" && std::find(kKeyQualifiers.begin(), kKeyQualifiers.end(), a) != kKeyQualifiers.end()) return true;
      if (a == "CONNECTION" && b == "STRING") return true;
    }
  }
  for (auto fragment : kFragments) {
    if (redaction_contains(upper, fragment)) return true;
  }
  return upper == "DATABASE_URL" || upper.ends_with("_DATABASE_URL") || upper.ends_with("_DSN");
}

// Each argument is judged on its own, so for "--token" followed by its value the flag alone is
// enough. An empty list gives false.
bool arguments_contain_secret(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return redaction_argument_secret(arg); });
}

}  // namespace oxv::redaction

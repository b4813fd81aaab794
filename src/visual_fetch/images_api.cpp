/*
 * Asks an HTTP images API for one picture, by text prompt or by editing a reference image, and
 * hands back bytes that have passed a full decode. Endpoint, credential and limits are fixed once
 * from the settings, and a missing credential fails the request before any network use. Each
 * attempt is one streamed exchange with a capped body; its status, headers and JSON are mined for
 * rate limits, quotas and retry hints, which go redacted into a shared attempt log and decide how
 * long to wait before the next try. A successful answer carries the picture inline or as a link,
 * and a link must pass address checks before it is fetched. Both ways end in the same size,
 * signature and decode checks.
 */
#include "visual_fetch/images_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/switch_core.h"

namespace visual_fetch {

namespace {

using oxv::Json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// The length test comes first because the subtraction would wrap around for a tail longer than the
// text.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Reads a whole text as an unsigned number. std::from_chars takes no leading plus, so one is
// removed here; "+12" gives 12, while "12a", "-1", an empty text and a value beyond 64 bits give
// none.
std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is refused here, because "+-5" would otherwise lose its plus and be read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The minus goes back in front before parsing instead of negating afterwards: the magnitude of
  // the smallest int64 does not fit a positive int64.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A decimal floating-point text (optional sign, "inf" and "nan" read too: callers check finiteness).
std::optional<double> parse_f64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  // std::from_chars ignores the locale, so the decimal point is a dot on every machine. The end
  // check refuses trailing text such as "1.5x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up and saturates, since casting a double outside the target range is undefined. The bound
// is 2^64, the first value that no longer fits. NaN would pass both tests, so callers must rule it
// out first.
std::uint64_t ceil_to_u64(double value) {
  const double up = std::ceil(value);
  if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (up <= 0) return 0;
  return static_cast<std::uint64_t>(up);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Settings

std::optional<std::string> env_text(std::string_view name) {
  // Unset, invalid UTF-8 and blank all come back as none, so a setting that holds only spaces lets
  // the callers' defaults apply.
  auto raw = oxv::settings::get(name);
  if (!raw || !oxv::text::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Falls back when the text is not entirely an unsigned number, but clamps a number out of range.
// With fallback 300 and range 30 to 900, "abc" gives 300, "5" gives 30 and "5000" gives 900. A
// number too large for 64 bits counts as unreadable and gives the fallback.
std::uint64_t env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
  const auto text = env_text(name);
  if (!text) return fallback;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return fallback;
  return std::clamp(value, min, max);
}

// Off unless the setting is one of four words, compared without case or surrounding blanks; an
// unset or unknown value is false.
bool env_flag(std::string_view name) {
  const auto raw = oxv::settings::get(name);
  if (!raw) return false;
  const std::string value = oxv::text::ascii_lower(oxv::text::trim(*raw));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

// On by default: either setting alone can switch generation off. The values are compared exactly
// as stored, with no trimming or lower-casing, unlike in env_flag.
bool generation_enabled() {
  for (std::string_view name : {"OXVANTIS_VISUAL_FETCH", "OXV_IMAGE_GENERATION"}) {
    const auto raw = oxv::settings::get(name);
    if (raw && oxv::text::is_valid_utf8(*raw) && (*raw == "0" || *raw == "off" || *raw == "false")) return false;
  }
  return true;
}

std::string normalize_background(std::string_view background) {
  std::string value = oxv::text::ascii_lower(oxv::text::trim(background));
  return value.empty() ? "auto" : value;
}

// ---------------------------------------------------------------------------------------------------
// Redaction

std::optional<std::uint64_t> parse_duration_secs(std::string_view text) {
  // Turns a wait such as "20", "1500ms" or "2 minutes" into whole seconds, rounded up so that a
  // wait is never shortened: "1500ms" is 1500 * 0.001 = 1.5 and gives 2, "2 minutes" gives 120.
  // Text left over after one unit is removed, as in "1m30s" or a calendar date, gives none, and so
  // do negative and infinite values.
  std::string value = oxv::text::ascii_lower(oxv::text::trim(text));
  static constexpr std::pair<std::string_view, double> kSuffixes[] = {
      {"milliseconds", 0.001}, {"millisecond", 0.001}, {"ms", 0.001}, {"minutes", 60}, {"minute", 60},
      {"mins", 60},            {"min", 60},            {"seconds", 1},  {"second", 1},  {"secs", 1},
      {"sec", 1},              {"s", 1}};
  double factor = 1;
  // The first matching suffix wins, so a longer unit has to stand before any unit that is its own
  // ending: "ms" and "mins" before "s", "milliseconds" before "seconds". With "s" first, "5ms"
  // would leave "5m" and fail to parse.
  for (const auto& [suffix, f] : kSuffixes) {
    if (ends_with(value, suffix)) {
      value.resize(value.size() - suffix.size());
      factor = f;
      break;
    }
  }
  const auto number = parse_f64_text(oxv::text::trim(value));
  if (!number) return std::nullopt;
  const double product = *number * factor;
  if (!std::isfinite(product) || product < 0) return std::nullopt;
  return ceil_to_u64(product);
}

// Brings camelCase, dashed and dotted names to one spelling so that keys can be compared by a
// single word list: "retryAfterMs" gives "retry_after_ms" and "X-RateLimit-Reset" gives
// "x_rate_limit_reset". Runs of other characters become one underscore, outer underscores are
// dropped, and a name without letters or digits gives an empty text.
std::string snake_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0 && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  const std::size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) return {};
  const std::size_t end = out.find_last_not_of('_');
  return out.substr(start, end - start + 1);
}

// Judges each dot-separated piece by substring, not by whole word. The match is deliberately wide
// in effect: "x-ratelimit-remaining-tokens" contains "token" and is therefore treated as sensitive
// and left out of the observations.
bool is_sensitive_key(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = text.find('.', from);
    const std::string piece = snake_key(text.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    for (std::string_view word : {"token", "key", "secret", "auth", "cookie", "signature"})
      if (contains(piece, word)) return true;
    if (dot == std::string_view::npos) return false;
    from = dot + 1;
  }
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  return std::string(oxv::text::first_chars(text, max_chars));
}

// Redacts first, then stores the narrowest type that fits, so that whole numbers stay exact: "42"
// becomes unsigned, "-5" signed, "1.5" a double. "inf" and "nan" parse but stay strings, because
// JSON has no number for them. Other text is cut to 240 characters.
Json observed_value(std::string_view text) {
  const std::string value = redact_secrets(oxv::text::trim(text));
  if (auto u = parse_u64_text(value)) return Json(*u);
  if (auto i = parse_i64_text(value)) return Json(*i);
  if (auto f = parse_f64_text(value); f && std::isfinite(*f)) return Json(*f);
  return Json(cut_chars(value, 240));
}

// The first value recorded for a path stays, and a full map takes no more. Objects and arrays are
// dropped silently, so callers may offer any value whose key matches without testing its type.
// Strings pass through observed_value and so are redacted.
void add_observation(Json& map, const std::string& path, const Json& value) {
  if (!map.is_object() || map.size() >= kMaxObservationEntries || map.contains(path)) return;
  if (value.is_null() || value.is_boolean() || value.is_number()) {
    map[path] = value;
  } else if (value.is_string()) {
    map[path] = observed_value(value.get_ref<const std::string&>());
  }
}

// ---------------------------------------------------------------------------------------------------
// Observations of an answer

std::optional<std::pair<std::string, std::string>> response_header_pair(const oxv::http::ResponseHead& head,
                                                                        std::string_view name) {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  return std::make_pair(oxv::text::ascii_lower(name), *value);
}

// Gives each header name once, in lower case and at its first position. The value comes from the
// head's own lookup by name, so repeated headers get whatever that lookup answers.
std::vector<std::pair<std::string, std::string>> response_headers(const oxv::http::ResponseHead& head) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : head.headers) {
    const std::string name = oxv::text::ascii_lower(header.name);
    if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; })) continue;
    if (auto pair = response_header_pair(head, header.name)) out.push_back(std::move(*pair));
  }
  return out;
}

HeaderObservation observe_response_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  HeaderObservation seen;
  // Unlike add_observation, a name already present is overwritten even when the map is full; the
  // entry cap only stops new names.
  auto put = [](Json& map, const std::string& name, Json value) {
    if (map.contains(name) || map.size() < kMaxObservationEntries) map[name] = std::move(value);
  };
  for (const auto& [raw_name, raw_value] : headers) {
    const std::string name = oxv::text::ascii_lower(oxv::text::trim(raw_name));
    const std::string_view value = oxv::text::trim(raw_value);
    // The name test runs before any value is stored, so values of headers with sensitive names
    // never reach the record.
    if (name.empty() || value.empty() || is_sensitive_key(name)) continue;
    // The raw value is kept even when it is no duration. "120" gives raw 120 and seconds 120,
    // while a date gives raw only and leaves retry_after_secs empty, so a hint from the body can
    // take over in attempt_record.
    if (name == "retry-after") {
      Json entry = {{"raw", observed_value(value)}};
      seen.retry_after_secs = parse_duration_secs(value);
      if (seen.retry_after_secs) entry["seconds"] = *seen.retry_after_secs;
      seen.retry_after = std::move(entry);
    } else if (name == "ratelimit" || name.starts_with("ratelimit-") || name.starts_with("x-ratelimit-") ||
               name.starts_with("x-rate-limit-")) {
      put(seen.rate_limit, name, observed_value(value));
    } else if (name.starts_with("x-quota-") || name.starts_with("x-account-quota-") || name.starts_with("x-usage-") ||
               name.starts_with("x-credit-") || name.starts_with("x-credits-") ||
               name.starts_with("x-billing-quota-")) {
      put(seen.quota, name, observed_value(value));
    }
  }
  return seen;
}

namespace {

bool is_ms_key(std::string_view n) { return ends_with(n, "_ms") || ends_with(n, "_milliseconds"); }

std::optional<std::uint64_t> retry_seconds_of(const std::string& n, const Json& value) {
  if (value.is_number()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || number < 0) return std::nullopt;
    if (is_ms_key(n)) number /= 1000;
    return ceil_to_u64(number);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    auto secs = parse_duration_secs(text);
    if (!secs) return std::nullopt;
    // A unit written in the text wins over the unit in the key. Under a millisecond key, "1500"
    // was read as 1500 seconds and is divided to give 2, but "1500ms" was already scaled by
    // parse_duration_secs and must not be divided again.
    const bool has_letter = std::any_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!has_letter && is_ms_key(n)) return ceil_to_u64(static_cast<double>(*secs) / 1000.0);
    return secs;
  }
  return std::nullopt;
}

// Looks for a wait in a human-readable message. The token after the phrase runs over letters,
// digits and dots, so "retry after 1.5s, please" yields "1.5s" and 2 seconds. For each phrase only
// its first occurrence is tried; when that token is no duration, the next phrase gets its turn.
std::optional<std::uint64_t> text_retry_hint(std::string_view text) {
  const std::string lower = oxv::text::ascii_lower(text);
  for (std::string_view phrase : {"try again in ", "retry after ", "retry in "}) {
    const std::size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    std::size_t end = at + phrase.size();
    while (end < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[end])) || lower[end] == '.')) ++end;
    const std::string token = lower.substr(at + phrase.size(), end - at - phrase.size());
    if (auto secs = parse_duration_secs(token)) return secs;
  }
  return std::nullopt;
}

// Visits the keys of one object, sorts each value into retry, quota, rate-limit or error
// observations, and descends into nested objects. One value may land in several maps. `parent` is
// the nearest enclosing key and gives meaning to bare words: in {"quota":{"limit":100}} the
// "limit" counts as quota under the path "quota.limit". Arrays are not entered.
void walk_body(const Json& object, const std::string& parent, const std::string& prefix, int depth, int status,
               BodyObservation& seen) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string n = snake_key(it.key());
    // Skipping here also skips everything nested below the key, so nothing inside a sensitive
    // object is looked at.
    if (n.empty() || is_sensitive_key(n) || n == "credential" || n == "password" || n == "set_cookie") continue;
    const Json& value = it.value();
    const std::string path = depth == 0 ? n : prefix + "." + n;
    const bool retry_key =
        one_of(n, {"retry_after", "retry_after_seconds", "retry_after_secs", "retry_after_ms", "retry_after_milliseconds"});
    const bool quota_word = one_of(n, {"limit", "remaining", "used", "total", "reset", "balance"});
    const bool quota = contains(n, "quota") ||
                       (contains(n, "credit") && (contains(n, "limit") || contains(n, "remaining") ||
                                                  contains(n, "used") || contains(n, "total") ||
                                                  contains(n, "reset") || contains(n, "balance"))) ||
                       (contains(parent, "quota") && (quota_word || n == "unit"));
    // Bare words such as "limit" or "remaining" at the top level say too little on their own, so
    // they count as rate-limit data only when the status is 429.
    const bool rate = contains(n, "rate_limit") ||
                      (contains(parent, "rate_limit") && one_of(n, {"limit", "remaining", "used", "reset", "policy", "window"})) ||
                      (depth == 0 && status == 429 && one_of(n, {"limit", "remaining", "reset", "policy"}));
    const bool error = one_of(n, {"message", "detail", "code", "error_code", "type"}) && (depth == 0 || parent == "error");
    if (retry_key) {
      add_observation(seen.retry_after, path, value);
      // Of several retry keys the longest wait is kept, whereas the text hint below keeps the
      // first one found.
      if (auto secs = retry_seconds_of(n, value)) seen.retry_key_secs = std::max(seen.retry_key_secs.value_or(0), *secs);
    }
    if (quota) add_observation(seen.quota, path, value);
    if (rate) add_observation(seen.rate_limit, path, value);
    if (error) add_observation(seen.error, path, value);
    // An error message can describe a quota or rate limit only in prose, so its text is searched
    // too. "Rate limit reached, retry in 20s" is recorded under both error and rate_limit and
    // gives a hint of 20 seconds.
    if (error && value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (!seen.text_hint_secs) seen.text_hint_secs = text_retry_hint(text);
      const std::string lower = oxv::text::ascii_lower(text);
      if (contains(lower, "quota")) add_observation(seen.quota, path, value);
      if (contains(lower, "rate limit") || contains(lower, "rate_limit")) add_observation(seen.rate_limit, path, value);
    }
    // Codes are checked at every depth, not only where `error` holds, so "details.code" with
    // "insufficient_quota" is still seen as quota. A path already added above is simply ignored by
    // add_observation.
    if ((n == "code" || n == "error_code") && value.is_string()) {
      const std::string lower = oxv::text::ascii_lower(value.get_ref<const std::string&>());
      if (contains(lower, "quota")) add_observation(seen.quota, path, value);
      if (contains(lower, "rate_limit") || contains(lower, "rate-limit")) add_observation(seen.rate_limit, path, value);
    }
    // "data" is left out because it is where the pictures of an answer sit. The depth limit bounds
    // the recursion on a body the server controls: objects at depth 0 to 5 are read, deeper ones
    // are not.
    if (value.is_object() && n != "data" && depth < 5) walk_body(value, n, path, depth + 1, status, seen);
  }
}

}  // namespace

BodyObservation observe_response_body(const Json& body, int status) {
  BodyObservation seen;
  if (body.is_object()) walk_body(body, "", "", 0, status, seen);
  return seen;
}

// Builds the log entry of one answered attempt and picks the wait that the retry loop will honour.
// The Retry-After header comes first, then a retry key in the body, then a hint in message text; a
// later source counts only when the earlier ones gave nothing. A body that was no JSON is passed
// as none and leaves the body parts out.
AttemptRecord attempt_record(std::uint64_t attempt, std::string_view operation, int status,
                             const HeaderObservation& headers, const std::optional<Json>& body) {
  BodyObservation seen;
  if (body) seen = observe_response_body(*body, status);
  AttemptRecord out;
  if (headers.retry_after_secs) {
    out.effective_retry_after = headers.retry_after_secs;
  } else if (seen.retry_key_secs) {
    out.effective_retry_after = seen.retry_key_secs;
  } else {
    out.effective_retry_after = seen.text_hint_secs;
  }
  Json record = Json::object();
  record["attempt"] = attempt;
  record["operation"] = operation;
  record["http_status"] = status;
  // Header and body findings stay under separate members, so a disagreement between them remains
  // visible. Empty sides are omitted, and a group with both sides empty does not appear in the
  // record.
  auto pair = [](const Json& from_headers, const Json& from_body) {
    Json both = Json::object();
    if (!from_headers.empty()) both["headers"] = from_headers;
    if (!from_body.empty()) both["body"] = from_body;
    return both;
  };
  if (Json rate = pair(headers.rate_limit, seen.rate_limit); !rate.empty()) record["rate_limit"] = std::move(rate);
  if (Json quota = pair(headers.quota, seen.quota); !quota.empty()) record["quota"] = std::move(quota);
  Json retry = Json::object();
  if (headers.retry_after) retry["header"] = *headers.retry_after;
  if (!seen.retry_after.empty()) retry["body"] = seen.retry_after;
  if (out.effective_retry_after) retry["effective_seconds"] = *out.effective_retry_after;
  if (!retry.empty()) record["retry_after"] = std::move(retry);
  if (!seen.error.empty()) record["error"] = seen.error;
  out.record = std::move(record);
  return out;
}

// Finds a short text to show for a failed request. In JSON the nested error message is preferred,
// then the top-level keys in the order listed; JSON without a usable string gives a fixed phrase
// rather than the raw body. Text that is no JSON is shown itself, and a blank body gives none,
// which lets the caller choose the words.
std::optional<std::string> error_message_from_body(std::string_view body) {
  if (auto parsed = oxv::json::parse(body)) {
    const Json& v = *parsed;
    std::vector<const Json*> candidates;
    if (v.is_object()) {
      if (v.contains("error") && v["error"].is_object() && v["error"].contains("message"))
        candidates.push_back(&v["error"]["message"]);
      for (const char* key : {"message", "detail", "error", "error_code"})
        if (v.contains(key)) candidates.push_back(&v[key]);
    }
    for (const Json* c : candidates) {
      if (!c->is_string()) continue;
      const std::string_view trimmed = oxv::text::trim(c->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      // Redaction runs before the cut, since a secret cut in half might no longer be recognised.
      return cut_chars(redact_secrets(trimmed), 240);
    }
    return std::string("remote error response");
  }
  const std::string text = oxv::text::to_valid_utf8(body);
  const std::string_view trimmed = oxv::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return cut_chars(redact_secrets(trimmed), 240);
}

// ---------------------------------------------------------------------------------------------------
// Images and downloads

std::optional<std::string> detect_image_format(std::string_view bytes) {
  // Looks at leading signature bytes only, each test guarded by a length check; whether the rest
  // is a picture is left to image_decodes. For WebP, bytes 4 to 7 hold the RIFF length and are
  // skipped.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF)
    return "jpeg";
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// The checks run from cheap to costly, so the decoder sees only input of bounded size with a known
// signature. "image-decode-failed" also covers pictures beyond the decoder's pixel caps: 8000 by
// 5000 is exactly 40,000,000 pixels and passes that cap, 8001 by 5000 does not.
oxv::Result<CheckedImage> validate_image_bytes(std::string bytes) {
  if (bytes.size() > kMaxImageBytes) return oxv::fail("image-too-large");
  auto format = detect_image_format(bytes);
  if (!format) return oxv::fail("unsupported-image-format");
  if (!image_decodes(bytes)) return oxv::fail("image-decode-failed");
  return CheckedImage{std::move(bytes), *format};
}

// Expects the address as a number with the first octet in the top byte: 0x0A000001 has o1 = 10 and
// is private. Besides private networks it refuses loopback, link-local, shared, documentation,
// benchmark, multicast and reserved ranges, so "private" here means not usable as a public
// download target.
bool is_private_ipv4(std::uint32_t a) {
  const std::uint32_t o1 = a >> 24, o2 = (a >> 16) & 0xFF, o3 = (a >> 8) & 0xFF;
  if (o1 == 0 || o1 == 10 || o1 == 127 || o1 >= 224) return true;
  if (o1 == 100 && o2 >= 64 && o2 <= 127) return true;
  if (o1 == 169 && o2 == 254) return true;
  if (o1 == 172 && o2 >= 16 && o2 <= 31) return true;
  if (o1 == 192 && o2 == 0 && (o3 == 0 || o3 == 2)) return true;
  if (o1 == 192 && o2 == 168) return true;
  if (o1 == 198 && (o2 == 18 || o2 == 19)) return true;
  if (o1 == 198 && o2 == 51 && o3 == 100) return true;
  if (o1 == 203 && o2 == 0 && o3 == 113) return true;
  return false;
}

namespace {

bool is_private_ipv6(const std::array<std::uint16_t, 8>& p) {
  const bool zero_head = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (zero_head && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;
  if ((p[0] & 0xFF00) == 0xFF00) return true;
  // The mask leaves out the lowest bit of the first byte, so both 0xFC and 0xFD match. The next
  // mask keeps ten bits and covers 0xFE80 to 0xFEBF.
  if ((p[0] & 0xFE00) == 0xFC00) return true;
  if ((p[0] & 0xFFC0) == 0xFE80) return true;
  // An IPv4 address wrapped in IPv6 is unpacked and judged by the IPv4 rules, or the wrapping
  // would hide a private target: pieces 0x0A00 and 0x0001 become 0x0A000001, which is private.
  if (zero_head && p[5] == 0xFFFF) return is_private_ipv4((std::uint32_t(p[6]) << 16) | p[7]);
  return false;
}

}  // namespace

bool is_private_ip(const web_research::IpAddress& address) {
  return address.v6 ? is_private_ipv6(address.pieces) : is_private_ipv4(address.v4);
}

// Judges the host as written, without any lookup: address literals by range, names by well-known
// local endings. Trailing dots are removed first, because "localhost." names the same host. A name
// that passes is not yet cleared; admit_download_url still judges the addresses it resolves to.
bool is_private_host(const oxv::url::Host& host) {
  switch (host.kind) {
    case oxv::url::HostKind::ipv4:
      return is_private_ipv4(host.ipv4);
    case oxv::url::HostKind::ipv6:
      return is_private_ipv6(host.ipv6);
    default: {
      std::string name = oxv::text::ascii_lower(host.text);
      while (!name.empty() && name.back() == '.') name.pop_back();
      return name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".local") ||
             ends_with(name, ".internal");
    }
  }
}

// Decides whether a link may be fetched and returns the URL together with the addresses the
// connection may use. Everything that can be judged from the text is judged before the resolver is
// asked, so a refused link causes no lookup.
oxv::Result<AdmittedDownload> admit_download_url(std::string_view text, const web_research::Resolver& resolver) {
  auto parsed = oxv::url::Url::parse(text);
  if (!parsed) return oxv::fail("image-download-invalid-url");
  if (parsed->scheme() == "http") {
    if (!env_flag("OXV_IMAGE_ALLOW_HTTP_DOWNLOADS")) return oxv::fail("image-download-http-not-allowed");
  } else if (parsed->scheme() != "https") {
    return oxv::fail("image-download-invalid-scheme");
  }
  if (parsed->has_credentials()) return oxv::fail("image-download-embedded-credentials");
  if (!parsed->has_host() || parsed->host().kind == oxv::url::HostKind::empty || parsed->host().text.empty())
    return oxv::fail("image-download-missing-host");
  const bool allow_private = env_flag("OXV_IMAGE_ALLOW_PRIVATE_DOWNLOADS");
  if (!allow_private && is_private_host(parsed->host())) return oxv::fail("image-download-private-host");
  // For a host written as an address the list stays empty: no name is resolved and the literal has
  // already been judged above.
  AdmittedDownload admitted{*parsed, {}};
  if (parsed->host().kind == oxv::url::HostKind::domain) {
    // The name is resolved once here; the download connects only to the addresses judged below.
    auto addresses = resolver.resolve(parsed->host().text, parsed->port_or_default().value_or(443));
    if (!addresses) return oxv::fail("image-download: " + addresses.error());
    if (addresses->empty()) return oxv::fail("image-download: no address for " + parsed->host().text);
    for (const auto& address : *addresses) {
      // A single private address refuses the whole name, even beside public ones, since the
      // connection could pick any address on the list.
      if (!allow_private && is_private_ip(address)) return oxv::fail("image-download-private-host");
      admitted.addresses.push_back(address.text());
    }
  }
  return admitted;
}

oxv::Result<CheckedImage> download_image(std::string_view text, const web_research::Resolver& resolver) {
  OXV_TRY(const AdmittedDownload admitted, admit_download_url(text, resolver));
  oxv::http::Request request;
  request.method = "GET";
  request.url = admitted.url.href();
  request.headers = {{"Accept", "image/*"}};
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(30);
  request.pinned_addresses = admitted.addresses;
  std::string body;
  bool capped = false;
  int status = 0;
  auto result = oxv::http::send_streaming(
      request, [&](const oxv::http::ResponseHead& head) { status = head.status; return head.status < 400; },
      [&](std::string_view piece) {
        // Room for one byte beyond the limit, so that "exactly full" and "too large" can be told
        // apart. With 10 bytes left below the limit, a piece of 50 gets room 11, the body ends one
        // byte over, and the transfer is stopped.
        const std::size_t room = kMaxImageBytes + 1 - body.size();
        body.append(piece.substr(0, room));
        if (piece.size() >= room) {
          capped = true;
          return false;
        }
        return true;
      });
  if (!result) {
    // The head callback refuses statuses from 400 up, which ends the transfer as an error;
    // reporting the status first tells more than the abort would.
    if (status >= 400) return oxv::fail("image-download: HTTP status " + std::to_string(status));
    // A stop caused by the size cap is not reported as a transfer error. It falls through to
    // validate_image_bytes, whose size check answers "image-too-large" for the one extra byte.
    if (!(capped && result.error().kind == oxv::http::ErrorKind::aborted)) {
      if (result.error().after_head) return oxv::fail("image-download-read: " + redact_secrets(result.error().message));
      return oxv::fail("image-download: " + redact_secrets(result.error().message));
    }
  }
  return validate_image_bytes(std::move(body));
}

// Uses the first entry of "data" only; the requests built here ask for one picture. Inline base64
// is preferred over a link, and base64 that fails to decode ends in an error instead of trying the
// link.
oxv::Result<CheckedImage> image_from_response(const Json& body, const web_research::Resolver& resolver) {
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array() || body["data"].empty())
    return oxv::fail("image-response-missing-data");
  const Json& first = body["data"][0];
  if (first.is_object() && first.contains("b64_json") && first["b64_json"].is_string()) {
    auto bytes = oxv::crypto::base64_decode(first["b64_json"].get_ref<const std::string&>());
    if (!bytes) return oxv::fail("image-response-invalid-base64");
    return validate_image_bytes(std::move(*bytes));
  }
  if (first.is_object() && first.contains("url") && first["url"].is_string())
    return download_image(first["url"].get_ref<const std::string&>(), resolver);
  return oxv::fail("image-response-missing-url-or-b64");
}

// ---------------------------------------------------------------------------------------------------
// The generator

void ImageAttemptLog::record(Json entry) {
  std::lock_guard lock(mutex_);
  // A full log drops new entries and keeps the earliest ones. The lock lets attempts from several
  // threads share one log.
  if (records_.size() < kMaxAttemptRecords) records_.push_back(std::move(entry));
}

// Returns a snapshot made under the lock, so the caller can read it while other attempts go on
// recording.
std::vector<Json> ImageAttemptLog::copy() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Doubles the delay with each attempt and caps it: a delay of 2 gives 2, 4 and 8 seconds for
// attempts 1 to 3, unless kMaxWaitSecs is lower. A server hint can lengthen the wait but not
// shorten it, and is capped as well. A zero delay leaves only the hint, or no wait at all.
std::uint64_t retry_wait_secs(std::uint64_t retry_delay_secs, std::uint64_t attempt,
                              std::optional<std::uint64_t> retry_after) {
  std::uint64_t backoff = 0;
  if (retry_delay_secs != 0) {
    // The exponent stops at 63 because shifting a 64-bit value by 64 or more is undefined.
    const std::uint64_t exponent = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 63);
    const std::uint64_t factor = std::uint64_t(1) << exponent;
    // Compares by division so that the product is formed only when it cannot overflow; past this
    // test it is at most kMaxWaitSecs plus one delay.
    if (retry_delay_secs > kMaxWaitSecs || factor > kMaxWaitSecs / retry_delay_secs + 1)
      backoff = kMaxWaitSecs;
    else
      backoff = std::min(retry_delay_secs * factor, kMaxWaitSecs);
  }
  if (retry_after) return std::max(backoff, std::min(*retry_after, kMaxWaitSecs));
  return backoff;
}

std::string generation_body(const ImagesApiConfig& config, const ImageRequest& request) {
  Json body = Json::object();
  body["model"] = config.model;
  body["prompt"] = request.prompt;
  body["size"] = request.size;
  body["quality"] = request.quality;
  body["output_format"] = request.output_format;
  body["background"] = normalize_background(request.background);
  body["n"] = 1;
  return oxv::json::compact(body);
}

// Derived from the request rather than drawn at random, so the same prompt, path and size always
// give the same boundary. The size is added as eight bytes, lowest first: 258 becomes 2, 1 and six
// zeros.
std::string edit_boundary(std::string_view prompt, std::string_view reference_path, std::uint64_t image_size) {
  std::string material(prompt);
  material.append(reference_path);
  for (int i = 0; i < 8; ++i) material += static_cast<char>((image_size >> (8 * i)) & 0xFF);
  return "oxvantis-" + oxv::crypto::sha256_hex(material);
}

// Builds a multipart/form-data body: the text fields first, then the image as a file part. The
// line break before each delimiter belongs to the delimiter, so neither a value nor the image
// bytes gain a trailing newline. The last delimiter carries two extra dashes, which mark the end
// of the form.
std::string edit_body(const ImagesApiConfig& config, const ImageRequest& request, std::string_view boundary,
                      std::string_view image, std::string_view extension) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"model", config.model},         {"prompt", request.prompt},
      {"size", request.size},          {"quality", request.quality},
      {"output_format", request.output_format}, {"background", request.background},
      {"n", "1"}};
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  const std::string_view type = extension == "jpeg" ? "image/jpeg" : extension == "webp" ? "image/webp" : "image/png";
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference.";
  body += extension;
  body += "\"\r\nContent-Type: ";
  body += type;
  body += "\r\n\r\n";
  body += image;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// Settles all settings once, in dependent order: first whether the public API or the gateway is
// used, then the endpoint, the credential, the edit endpoint and the model default, which build on
// that choice. An explicit provider setting wins, then the host of a configured endpoint, then
// whichever credential is present.
ImagesApiGenerator ImagesApiGenerator::from_environment(std::string_view session_token) {
  ImagesApiGenerator generator;
  ImagesApiConfig& c = generator.config_;
  const std::string mode = oxv::text::ascii_lower(env_text("OXV_IMAGE_PROVIDER").value_or("auto"));
  const auto endpoint = env_text("OXV_IMAGE_ENDPOINT");
  const std::string session(oxv::text::trim(session_token));
  if (mode == "gateway") {
    c.uses_public_api = false;
  } else if (mode == "openai") {
    c.uses_public_api = true;
  } else if (endpoint) {
    // Cuts the endpoint down to its bare host for the comparison. The path goes before the user
    // part, so an "@" inside the path is not mistaken for one: "me@host:8443/v1" becomes
    // "me@host:8443", then "host:8443", then "host".
    std::string host = oxv::text::ascii_lower(*endpoint);
    if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    c.uses_public_api = host == kPublicImagesHost;
  } else if (env_text("OXV_IMAGE_API_KEY")) {
    c.uses_public_api = true;
  } else if (!session.empty() || env_text("OXV_TOKEN")) {
    c.uses_public_api = false;
  } else {
    c.uses_public_api = env_text("OPENAI_API_KEY").has_value();
  }
  if (endpoint)
    c.endpoint = *endpoint;
  else
    c.endpoint = c.uses_public_api ? std::string(kPublicGenerationsUrl)
                                   : switch_core::gateway_base_url() + "/images/generations";
  // The credential follows the side chosen above: public API keys are not read for the gateway,
  // nor the session token for the public API. With none set the token is empty and generate
  // refuses to start.
  if (c.uses_public_api) {
    generator.token_ = env_text("OXV_IMAGE_API_KEY").value_or(env_text("OPENAI_API_KEY").value_or(""));
  } else {
    generator.token_ = !session.empty() ? session : env_text("OXV_TOKEN").value_or("");
  }
  // Without its own setting, the edit endpoint is derived from the generation endpoint: a path
  // ending in "/images/generations/" loses the slash and becomes "/images/edits", and any other
  // path gets "/edits" appended.
  if (auto edit = env_text("OXV_IMAGE_EDIT_ENDPOINT")) {
    c.edit_endpoint = *edit;
  } else if (c.uses_public_api && c.endpoint == kPublicGenerationsUrl) {
    c.edit_endpoint = std::string(kPublicEditsUrl);
  } else {
    std::string base(oxv::text::trim(c.endpoint));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (ends_with(base, "/generations"))
      c.edit_endpoint = base.substr(0, base.size() - std::string_view("/generations").size()) + "/edits";
    else
      c.edit_endpoint = base + "/edits";
  }
  c.model = env_text("OXV_IMAGE_MODEL").value_or(c.uses_public_api ? "gpt-image-1" : "grok-imagine-image");
  c.quality = oxv::text::ascii_lower(env_text("OXV_IMAGE_QUALITY").value_or("auto"));
  const std::string format = oxv::text::ascii_lower(env_text("OXV_IMAGE_OUTPUT_FORMAT").value_or("png"));
  // "jpg" and "jpeg" become one name, and anything unknown falls back to "png", so the rest of the
  // code meets only three formats.
  c.output_format = format == "jpg" || format == "jpeg" ? "jpeg" : format == "webp" ? "webp" : "png";
  c.requested_background = oxv::text::ascii_lower(env_text("OXV_IMAGE_BACKGROUND").value_or("auto"));
  c.background = normalize_background(c.requested_background);
  if (auto host = env_text("OXV_IMAGE_HOST_HEADER")) {
    // Accepts 1 to 255 visible ASCII characters. Blanks and control characters are refused because
    // a line break inside a header value would start a new header. An unusable value is dropped
    // without an error, and no Host override is sent.
    const bool usable = host->size() >= 1 && host->size() <= 255 &&
                        std::all_of(host->begin(), host->end(), [](char ch) {
                          const auto b = static_cast<unsigned char>(ch);
                          return b > 0x20 && b < 0x7F;
                        });
    if (usable) c.host_header = *host;
  }
  // Out-of-range numbers are pulled to the nearest limit, so an attempt setting of 0 still means
  // one attempt and no setting can ask for more than four.
  c.timeout_secs = env_u64("OXV_IMAGE_TIMEOUT_SECS", 300, 30, 900);
  c.max_attempts = env_u64("OXV_IMAGE_MAX_ATTEMPTS", 3, 1, 4);
  c.retry_delay_secs = env_u64("OXV_IMAGE_RETRY_DELAY_SECS", 2, 0, 30);
  return generator;
}

namespace {

// Carries a failed attempt to the retry decision at the end of the loop. Only transport errors and
// HTTP error statuses get that far; an answer with a success status returns directly.
struct AttemptOutcome {
  std::optional<GeneratedImage> image;
  std::string message;
  bool retryable = false;
  std::optional<std::uint64_t> retry_after;
};

struct Answer {
  oxv::http::ResponseHead head;
  std::string body;
  std::optional<std::string> read_error;  // success bodies only: the code to fail with
};

// The exchange of one attempt: no head at all is a transport failure (the error text).
oxv::Result<Answer> exchange(const oxv::http::Request& request) {
  Answer answer;
  bool have_head = false;
  bool too_large = false;
  auto result = oxv::http::send_streaming(
      request,
      [&](const oxv::http::ResponseHead& head) {
        // The head is stored before any body piece arrives, because the body callback chooses its
        // limit by the status.
        answer.head = head;
        have_head = true;
        return true;
      },
      [&](std::string_view piece) {
        if (answer.head.status >= 400) {
          // An error body is kept up to its limit and then the transfer is stopped; the part
          // already read is enough for a message. The stop shows up as a failed transfer, which
          // the status test below leaves out on purpose.
          const std::size_t room = kErrorBodyLimit - answer.body.size();
          answer.body.append(piece.substr(0, room));
          return piece.size() < room;
        }
        // The piece is appended before the size is tested, so the body may pass the limit by up to
        // one piece. It is then discarded through read_error.
        answer.body.append(piece);
        if (answer.body.size() > kMaxJsonBody) {
          too_large = true;
          return false;
        }
        return true;
      });
  if (!result) {
    if (!have_head) return oxv::fail(result.error().message);
    // For an error status a broken or shortened body does not matter, since the status already
    // decides the outcome. For a success status it must be reported, or cut-off JSON would be
    // parsed as if complete.
    if (answer.head.status < 400) {
      answer.read_error = too_large ? std::string("image-response-too-large")
                                    : "image-response-read: " + redact_secrets(result.error().message);
    }
  }
  return answer;
}

}  // namespace

oxv::Result<GeneratedImage> ImagesApiGenerator::generate(const ImageRequest& request) {
  if (token_.empty()) return oxv::fail("missing-token");
  const ImagesApiConfig& c = config_;
  const std::string provider = c.provider();
  const bool edit = request.reference_path.has_value();
  const std::string operation = edit ? "edit" : "generate";
  // The JSON body is the same for every attempt and is built once. An edit body is built inside
  // the loop, because it holds the file as read for that attempt.
  const std::string body = edit ? std::string() : generation_body(c, request);
  const std::uint64_t attempts = std::max<std::uint64_t>(1, c.max_attempts);
  const web_research::Resolver& resolver = resolver_ != nullptr ? *resolver_ : web_research::system_resolver();
  // Mentions the number of attempts only from the second one on, so a first-try failure keeps its
  // plain code.
  auto ending = [](std::string message, std::uint64_t attempt) {
    if (attempt > 1) message += " (after " + std::to_string(attempt) + " attempts)";
    return message;
  };

  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    oxv::http::Request http;
    http.method = "POST";
    http.url = edit ? c.edit_endpoint : c.endpoint;
    http.connect_timeout = std::chrono::seconds(10);
    http.total_timeout = std::chrono::seconds(c.timeout_secs);
    if (edit) {
      // The reference is read again for every attempt, never blocking on a FIFO or device.
      const std::string& path = *request.reference_path;
      // Callers name a reference by the canonical path they confined to the run's folders; a relative
      // name would be looked up from wherever this process happens to run, so it names no file here.
      if (!std::filesystem::path(path).is_absolute())
        return oxv::fail(ending("image-edit-reference-metadata: " + system_error_text(ENOENT), attempt));
      // The file type is checked before anything opens the path, because opening a FIFO can wait
      // for a writer. The size test here refuses a large file early; the read below enforces the
      // limit again, as the file may change in between.
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) return oxv::fail(ending("image-edit-reference-metadata: " + system_error_text(errno), attempt));
      if (!S_ISREG(st.st_mode)) return oxv::fail(ending("image-edit-reference-read: " + std::string(oxv::fs::kNotRegularFile), attempt));
      if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return oxv::fail(ending("image-edit-reference-too-large", attempt));
      auto bytes = oxv::fs::read_regular_file(path, kMaxImageBytes);
      if (!bytes) {
        if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large)
          return oxv::fail(ending("image-edit-reference-too-large", attempt));
        return oxv::fail(ending("image-edit-reference-read: " + bytes.error().cause, attempt));
      }
      // The type comes from the bytes, not from the file name, and also supplies the extension and
      // content type of the form part.
      auto format = detect_image_format(*bytes);
      if (!format) return oxv::fail(ending("image-edit-reference-format", attempt));
      if (!image_decodes(*bytes)) return oxv::fail(ending("image-edit-reference-decode", attempt));
      const std::string boundary = edit_boundary(request.prompt, path, bytes->size());
      http.body = edit_body(c, request, boundary, *bytes, *format);
      http.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"Accept", "application/json"}};
    } else {
      http.body = body;
      http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    }
    // Added after the branches, because each of them assigns the header list as a whole and would
    // erase it.
    http.headers.push_back({"Authorization", "Bearer " + token_});
    if (c.host_header) http.headers.push_back({"Host", *c.host_header});

    AttemptOutcome outcome;
    auto answer = exchange(http);
    if (!answer) {
      const std::string error = redact_secrets(answer.error());
      // Without a head there is no status and no hint, so the entry holds only the redacted error,
      // and the wait that follows comes from the backoff alone.
      log_->record(Json{{"attempt", attempt}, {"operation", operation}, {"transport_error", error}});
      outcome.retryable = true;
      outcome.message = "image-" + provider + (edit ? "-edit-connect: " : "-connect: ") + error;
    } else {
      const int status = answer->head.status;
      const HeaderObservation headers = observe_response_headers(response_headers(answer->head));
      if (status >= 400) {
        auto parsed = oxv::json::parse(answer->body);
        const AttemptRecord rec = attempt_record(attempt, operation, status, headers,
                                                 parsed ? std::optional<Json>(*parsed) : std::nullopt);
        log_->record(rec.record);
        outcome.message = "image-" + provider + (edit ? "-edit-" : "-") + std::to_string(status) + ": " +
                          error_message_from_body(answer->body).value_or("empty response");
        // Only statuses that may pass with time are tried again: 503 and 429 are, while 400 or 401
        // ends the request at once, even with attempts left.
        outcome.retryable = status == 429 || status >= 500;
        outcome.retry_after = rec.effective_retry_after;
      } else {
        std::optional<Json> parsed;
        std::optional<std::string> failure = answer->read_error;
        if (!failure) {
          auto json = oxv::json::parse(answer->body);
          if (json)
            parsed = std::move(*json);
          else
            failure = "image-response-json: " + json.error();
        }
        // Recorded before the failure check, so an answer with an unreadable body still leaves its
        // status and headers in the log. From here every path returns: a success status with a bad
        // body or picture is not retried.
        log_->record(attempt_record(attempt, operation, status, headers, parsed).record);
        if (failure) return oxv::fail(ending(*failure, attempt));
        // `parsed` holds a value here, since it is missing only when `failure` was set and
        // returned above.
        auto image = image_from_response(*parsed, resolver);
        if (!image) return oxv::fail(ending(image.error(), attempt));
        return std::move(*image);
      }
    }
    // The last attempt returns before the wait, so no time is lost sleeping without a further try.
    // With three attempts and a delay of 2, the waits are 2 and 4 seconds, unless a hint is longer
    // or the cap is lower.
    if (!outcome.retryable || attempt == attempts) return oxv::fail(ending(outcome.message, attempt));
    const std::uint64_t wait = retry_wait_secs(c.retry_delay_secs, attempt, outcome.retry_after);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
  return oxv::fail("missing-token");  // not reached: the loop returns on its last attempt
}

}  // namespace visual_fetch

/*
 * Masks credentials in free text and in web addresses, building its result in new strings and
 * leaving the input as it was. redact_secrets works in two passes: the first masks bearer values,
 * assignments and key-shaped words, the second the user parts of authorities. redact_url rebuilds
 * a parsed address piece by piece, sends ordinary query values through redact_secrets, and hands
 * it the whole text when parsing fails. redact_url_with_secrets replaces the caller's known
 * secrets both before and after redact_url runs.
 */
#include "common/url_redaction.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "common/text.h"
#include "common/url.h"

namespace oxv::redaction {

namespace {

bool url_redaction_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// `at` must not exceed text.size(), or the unsigned subtraction wraps around; the scan in
// redact_secrets keeps it below.
bool url_redaction_starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  return oxv::text::equal_ignoring_ascii_case(text.substr(at, prefix.size()), prefix);
}

// '&' does not end a value, so in free text "token=abc&page=2" becomes "token=[REDACTED]" as a
// whole.
bool url_redaction_secret_end(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ',' || c == ';' ||
         c == ']' || c == '}';
}

// Where a secret value that starts at `from` ends. A value already redacted ("[REDACTED]") is that
// marker alone, so that redacting a text twice changes nothing the second time.
std::size_t url_redaction_secret_value_end(std::string_view text, std::size_t from) {
  // The marker's own "]" counts as an end character. Without this test a second run would stop in
  // front of it and turn "token=[REDACTED]" into "token=[REDACTED]]". The 10 is the marker's
  // length.
  if (text.substr(from).starts_with("[REDACTED]")) return from + 10;
  while (from < text.size() && !url_redaction_secret_end(text[from])) ++from;
  return from;
}

// Form encoding of one query name or value.
std::string url_redaction_form_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index kHex
  // out of range.
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url_redaction_form_decode(std::string_view text) {
  std::string plus(text);
  // Plus signs go first, so that an escaped one survives: "a+b%2Bc" gives "a b+c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return oxv::url::percent_decode(plus);
}

// Every occurrence of `secret` in `text` becomes "REDACTED".
void url_redaction_replace_all(std::string& text, std::string_view secret) {
  // An empty secret is found at every position without moving `from` forward, so the loop would
  // never end.
  if (secret.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out += "REDACTED";
    from = at + secret.size();
  }
  // Every hit moves `from` past at least one character, so 0 means nothing was found and the text
  // stays untouched.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Percent-encoding of every byte outside the unreserved set, in upper- or lower-case hex.
std::string url_redaction_percent_encode(std::string_view bytes, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // Unlike the form encoding, this writes a space as "%20", keeps "~" and escapes "*".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  static constexpr std::string_view kAssignments[] = {"api_key=",      "api-key=",       "token=",
                                                      "key=",          "access_token=",  "refresh_token=",
                                                      "signature=",    "sig=",           "authorization=",
                                                      "authorization:"};
  static constexpr std::string_view kKeyPrefixes[] = {"sk-", "oxv-", "oxv_"};
  std::string first;
  std::size_t i = 0;
  while (i < text.size()) {
    if (url_redaction_starts_with_ci(text, i, "bearer ")) {
      first.append(text.substr(i, 7));
      first += "[REDACTED]";
      i = url_redaction_secret_value_end(text, i + 7);
      continue;
    }
    bool matched = false;
    for (std::string_view prefix : kAssignments) {
      if (!url_redaction_starts_with_ci(text, i, prefix)) continue;
      first.append(text.substr(i, prefix.size()));
      first += "[REDACTED]";
      std::size_t start = i + prefix.size();
      // An opening quote is dropped, since it would otherwise end the value at once; the closing
      // one stays: token="abc" becomes token=[REDACTED]".
      if (start < text.size() && (text[start] == '\'' || text[start] == '"')) ++start;
      i = url_redaction_secret_value_end(text, start);
      matched = true;
      break;
    }
    if (matched) continue;
    for (std::string_view prefix : kKeyPrefixes) {
      if (!url_redaction_starts_with_ci(text, i, prefix)) continue;
      const std::size_t end = url_redaction_secret_value_end(text, i + prefix.size());
      // Fewer than six characters after the prefix is taken for ordinary text: "sk-abc" stays,
      // "sk-abc123" is masked together with its prefix.
      if (end - (i + prefix.size()) < 6) continue;
      first += "[REDACTED]";
      i = end;
      matched = true;
      break;
    }
    if (matched) continue;
    first += text[i++];
  }
  // Second pass: user-info in front of the last at sign of every authority.
  std::string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme = first.find("://", from);
    if (scheme == std::string::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < first.size() && !url_redaction_one_of(std::string_view(&first[end], 1), {"\t", "\n", "\r", " ", "#", "/", "?"}))
      ++end;
    out.append(first, from, start - from);
    const std::string_view authority(first.data() + start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out += "REDACTED";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    from = end;
  }
  out.append(first, from, std::string::npos);
  return out;
}

std::string redact_url(std::string_view text) {
  auto parsed = oxv::url::Url::parse(text);
  if (!parsed) return redact_secrets(text);
  const oxv::url::Url& url = *parsed;
  std::string out = url.scheme() + ":";
  if (url.has_host()) {
    out += "//";
    if (url.has_credentials()) {
      if (!url.username().empty()) out += "REDACTED";
      if (url.has_password()) out += ":REDACTED";
      out += "@";
    }
    out += url.host().text;
    if (url.port()) out += ":" + std::to_string(*url.port());
  }
  out += url.path();
  if (url.query()) {
    std::string query;
    std::string_view rest = *url.query();
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // Empty pairs vanish, so "a=1&&b=2" comes out as "a=1&b=2"; a name without "=" gains one.
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      const std::string name = url_redaction_form_decode(pair.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : url_redaction_form_decode(pair.substr(eq + 1));
      // The name is compared after decoding, trimming and lower-casing, so "%54oken" is recognised
      // as "token"; the output keeps the decoded spelling.
      const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(name));
      const bool secret = url_redaction_one_of(lowered, {"key", "api_key", "apikey", "token", "access_token", "refresh_token",
                                           "signature", "sig", "credential"});
      if (!query.empty()) query += '&';
      // A marker set by redact_secrets is form-encoded here: "q=sk-abc123" becomes
      // "q=%5BREDACTED%5D", which decodes to the same marker on a second run.
      query += url_redaction_form_encode(name) + "=" + url_redaction_form_encode(secret ? std::string("REDACTED") : redact_secrets(value));
    }
    out += "?" + query;
  }
  if (url.fragment()) out += "#" + *url.fragment();
  return out;
}

std::string redact_url_with_secrets(std::string_view text, std::span<const std::string> secrets) {
  std::string masked(text);
  for (const auto& secret : secrets) {
    // Each spelling needs its own search, as matching is exact: "a b/c" may appear as it is, as
    // "a%20b%2Fc", as "a%20b%2fc" or as "a+b%2Fc".
    url_redaction_replace_all(masked, secret);
    url_redaction_replace_all(masked, url_redaction_percent_encode(secret, true));
    url_redaction_replace_all(masked, url_redaction_percent_encode(secret, false));
    url_redaction_replace_all(masked, url_redaction_form_encode(secret));
  }
  // For the secret "abcd", a query "x=%61bcd" matches none of the spellings above, but redact_url
  // writes it as "x=abcd", which the loop below then masks.
  std::string out = redact_url(masked);
  // Decoding the query may have brought a secret back into view.
  for (const auto& secret : secrets) url_redaction_replace_all(out, secret);
  return out;
}

}  // namespace oxv::redaction

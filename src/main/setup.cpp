/*
 * Applies the start-up arguments and hooks to the application, and holds the strict parser for
 * converter deep links. A link passes through setup_parse_url, has its query decoded pair by pair,
 * and yields an id only if each part matches. setup() hands the first such id to the connect hook
 * and broadcasts the outcome to the windows.
 */
#include "main/setup.h"

#include <algorithm>
#include <cctype>

#include "account/cloud_config.h"
#include "cloud_bot/bot_sync.h"
#include "common/text.h"
#include "main/wake.h"
#include "platform/autostart.h"

namespace main_app {
namespace {

// The parts of a URL that a deep link is judged by, parsed the way the WHATWG URL standard parses a URL
// whose scheme is not special: leading and trailing C0 controls and spaces are cut, tabs and line feeds
// removed, the scheme lower-cased, user info and port dropped from the authority, dot segments of the
// path resolved.
struct SetupUrl {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;
};

bool setup_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Gives none for text without a valid scheme or with a non-numeric port. An ordinary flag such as
// "--hidden" has no colon and ends early, while a path like "C:\x" parses as scheme "c" without a
// host and is turned down by the caller's comparisons.
std::optional<SetupUrl> setup_parse_url(std::string_view input) {
  std::string s;
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  for (char c : input.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  if (!std::all_of(s.begin(), s.begin() + static_cast<long>(colon), setup_scheme_char)) return std::nullopt;
  SetupUrl url;
  url.scheme = oxv::text::ascii_lower(s.substr(0, colon));
  std::string rest = s.substr(colon + 1);
  // The fragment goes before the query is looked for, because a "?" after "#" belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    url.query = rest.substr(q + 1);
    rest.erase(q);
  }
  if (rest.rfind("//", 0) != 0) return url;  // no authority: no host
  rest.erase(0, 2);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  // The last "@" ends the user info, so "a@b@converter" leaves "converter" as the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // A bracketed IPv6 host contains colons of its own, so it is kept whole and not searched for a
  // port.
  if (!authority.empty() && authority[0] != '[') {
    if (auto port = authority.find(':'); port != std::string::npos) {
      std::string digits = authority.substr(port + 1);
      // all_of is true for an empty range, so "converter:" with nothing after the colon is
      // accepted as having no port.
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
      authority.erase(port);
    }
  }
  url.host = authority;
  // Dot segments: "." and "%2e" stay where they are, ".." and its encodings go up one level.
  std::vector<std::string> segments;
  size_t pos = 1;
  bool trailing = false;
  // The position starts after the leading slash and may equal the size, which keeps a final empty
  // segment: "/connect/" gives "connect" and "", is rebuilt as "/connect/" and so differs from
  // "/connect".
  while (!path.empty() && pos <= path.size()) {
    size_t next = path.find('/', pos);
    std::string segment = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string lower = oxv::text::ascii_lower(segment);
    bool last = next == std::string::npos;
    if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end stands for a directory, so the rebuilt path must end in a
      // slash: "/a/b/.." becomes "/a/", whereas "/a/../connect" becomes "/connect".
      trailing = last;
    } else if (lower == "." || lower == "%2e") {
      trailing = last;
    } else {
      segments.push_back(segment);
      trailing = false;
    }
    if (last) break;
    pos = next + 1;
  }
  for (const auto& segment : segments) url.path += "/" + segment;
  if (trailing || (!path.empty() && segments.empty())) url.path += "/";
  return url;
}

int setup_hex(char c) { return oxv::text::hex_digit_value(c); }

// application/x-www-form-urlencoded: "+" is a space, percent escapes are decoded, then UTF-8 is read
// with invalid sequences replaced.
std::string setup_form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Both hex digits must be present and valid, otherwise the "%" is kept literally: "%41"
      // gives 4 * 16 + 1 = 65, "A", but a closing "%4" stays as it is.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && setup_hex(text[i + 1]) >= 0 && setup_hex(text[i + 2]) >= 0) {
      out += static_cast<char>(setup_hex(text[i + 1]) * 16 + setup_hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return oxv::text::to_valid_utf8(out);
}

// Runs on the decoded value, so an escape cannot bring in other characters: "%2F" arrives here as
// "/" and is refused.
bool setup_valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::optional<std::string> converter_link_request_id(std::string_view arg) {
  auto url = setup_parse_url(arg);
  if (!url || url->scheme != "oxvantis" || url->host != "converter" || url->path != "/connect" || !url->query)
    return std::nullopt;
  std::optional<std::string> found;
  std::string_view query = *url->query;
  while (!query.empty()) {
    // Pairs are split before decoding, so an escaped "%26" stays inside its value instead of
    // starting a new pair. Keys are decoded before the comparison, which lets an escaped spelling
    // of "request" count as a repeat too.
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = setup_form_decode(pair.substr(0, eq));
    if (key != "request") continue;
    if (found) return std::nullopt;  // the key twice: the whole link is refused
    found = setup_form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  if (!found || !setup_valid_request_id(*found)) return std::nullopt;
  return found;
}

std::optional<std::string> converter_request_id(const std::vector<std::string>& args) {
  // Index 0 is the program path. Arguments that are not valid links are passed over, not treated
  // as errors.
  for (size_t i = 1; i < args.size(); ++i) {
    if (auto id = converter_link_request_id(args[i])) return id;
  }
  return std::nullopt;
}

oxv::Status setup(platform::AppHandle& app, const SetupServices& services) {
  const auto& args = app.startup_args();

  if (autostart::started_in_background(args)) {
    if (app.has_window("main")) (void)app.hide_window("main");
    bot_sync::set_foreground(false);
  }

  if (services.subscribe_wake) services.subscribe_wake(system_wake_subscriber(app));

  // The shortcut callback runs after setup() has returned, so it owns a copy of the stop hook
  // rather than a reference to services. It holds only a plain pointer to the app, which must
  // therefore outlive the registration.
  auto stop = services.stop_local_exec;
  platform::AppHandle* handle = &app;
  (void)app.register_global_shortcut(kStopShortcut, [handle, stop] { on_global_shortcut_stop(*handle, stop); });

  if (auto resources = app.resource_dir()) cloud_config::register_bundled_coordinator(*resources / kCoordinatorResource);

  if (auto request_id = converter_request_id(args); request_id && services.connect_converter) {
    // The hook runs synchronously, so setup() does not return until the connection attempt ends.
    // The event carries "ok" with "status" on success or with "error" on failure.
    auto status = services.connect_converter(*request_id);
    oxv::Json payload = oxv::Json::object();
    payload["ok"] = status.has_value();
    if (status) payload["status"] = *status;
    else payload["error"] = status.error();
    (void)app.emit_all("converter-bridge-status", payload);
  }
  return {};
}

}  // namespace main_app

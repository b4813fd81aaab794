/*
 * Swaps the account part of home folder paths for a placeholder in outgoing text and swaps it back
 * in replies, using (real, placeholder) prefix pairs built once from the home path. from_env picks
 * the home value and from_home_str turns it into one pair for a Unix-style home or two for a
 * drive-letter home. scrub_str applies the pairs forward and then blanks credential locations;
 * rehydrate_str applies the pairs backward only. The two JSON methods run these string functions
 * through rewrite_json_strings, which edits the value in place.
 */
#include "model_gateway/path_privacy.h"

#include <array>

#include "common/settings.h"
#include "common/text.h"

namespace model_gateway::path_privacy {
namespace {

// Matched as plain substrings with no home in front, so what surrounds them stays: with home
// /home/demo, "/home/demo/.ssh/id_rsa.pub" ends as
// "/home/oxv_local_user/[REDACTED_CREDENTIAL_PATH].pub".
constexpr std::array<std::string_view, 5> kPrivacyCredentialFragments = {
    ".ssh/id_rsa", ".ssh/id_ed25519", ".aws/credentials", ".gnupg/private-keys-v1.d",
    "Library/Keychains/login.keychain-db"};

// Entries must be lower case, because privacy_valid_user compares them with a lowered name. The
// placeholder user is listed too, so no pair ever maps the placeholder to itself.
constexpr std::array<std::string_view, 7> kPrivacyReservedUsers = {"user",   "users",   "root",          "public",
                                                                   "default", "shared", "oxv_local_user"};

// A separator in the name means the home lies deeper than one folder: "/home/demo/work" yields
// "demo/work" and is refused.
bool privacy_valid_user(std::string_view user) {
  if (oxv::text::char_count(user) < 2) return false;
  if (user.find_first_of("/\\") != std::string_view::npos) return false;
  const std::string lowered = oxv::text::ascii_lower(user);
  for (std::string_view reserved : kPrivacyReservedUsers)
    if (lowered == reserved) return false;
  return true;
}

// Letters, digits, '-', '_' and '.' are not boundaries, since they can continue a longer account
// name such as demo.bak.
bool privacy_is_boundary(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case ')': case ',': case '/':
    case ':': case ';': case '>': case '\\': case ']': case '`': case '}':
      return true;
    default:
      return false;
  }
}

// Replaces `from` by `to` where the occurrence ends at a boundary character or at the end of the text,
// so /home/demo never matches inside /home/demobox.
bool privacy_replace_prefix(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same position forever in the loop below.
  if (from.empty() || text.find(from) == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    const std::size_t end = hit + from.size();
    out.append(text, pos, hit - pos);
    if (end == text.size() || privacy_is_boundary(text[end])) {
      out.append(to);
      changed = true;
    } else {
      out.append(from);
    }
    // Moves past the hit whether or not it was replaced, so the loop always advances and inserted
    // text is never searched again. The boundary character is not consumed; it is copied with the
    // next piece.
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  if (changed) text = std::move(out);
  return changed;
}

// Unlike privacy_replace_prefix it ignores what follows the hit. `from` must not be empty, or
// `start` would stop advancing; the only caller passes the fixed credential fragments.
bool privacy_replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return false;
  std::string out;
  std::size_t start = 0;
  while (pos != std::string::npos) {
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
    pos = text.find(from, start);
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
  return true;
}

// Unset, blank and non-UTF-8 values all count as absent, which lets from_env try the next
// variable. The value is returned untrimmed; from_home_str trims it.
std::optional<std::string> privacy_home_value(std::string_view name) {
  auto value = oxv::settings::get(name);
  if (!value || !oxv::text::is_valid_utf8(*value) || oxv::text::trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const std::string_view> credential_fragments() { return kPrivacyCredentialFragments; }

std::optional<UserHomeRedactor> UserHomeRedactor::from_env() {
  if (auto off = oxv::settings::get("OXVANTIS_DISABLE_PATH_PRIVACY"); off && oxv::text::trim(*off) == "1")
    return std::nullopt;
  auto home = privacy_home_value("HOME");
  // The fallback covers only an absent HOME. A HOME that from_home_str refuses, such as /root,
  // gives no redactor even when USERPROFILE would be usable.
  if (!home) home = privacy_home_value("USERPROFILE");
  if (!home) return std::nullopt;
  return from_home_str(*home);
}

std::optional<UserHomeRedactor> UserHomeRedactor::from_home_str(std::string_view home) {
  std::string_view text = oxv::text::trim(home);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  const std::string placeholder(kPlaceholderUser);
  for (std::string_view prefix : {std::string_view("/Users"), std::string_view("/home")}) {
    // The trailing slash keeps "/homes/demo" from passing as a /home path.
    const std::string lead = std::string(prefix) + "/";
    if (text.starts_with(lead)) {
      std::string_view user = text.substr(lead.size());
      if (!privacy_valid_user(user)) return std::nullopt;
      return UserHomeRedactor({{lead + std::string(user), lead + placeholder}});
    }
  }

  // "C:\Users\" is 9 characters, so 10 leaves room for at least one character of user name, and
  // the length test must come first to make text[0] and text[1] valid.
  if (oxv::text::char_count(text) >= 10 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
      text[1] == ':') {
    const std::string drive(text.substr(0, 2));
    std::string_view rest = text.substr(2);
    if (rest.starts_with("\\Users\\") || rest.starts_with("/Users/")) {
      // 7 is the length of both "\Users\" and "/Users/".
      std::string_view user = rest.substr(7);
      if (!privacy_valid_user(user)) return std::nullopt;
      const std::string u(user);
      // Both separator styles are registered whichever one the home used, because text may spell
      // the same folder either way.
      return UserHomeRedactor({{drive + "\\Users\\" + u, drive + "\\Users\\" + placeholder},
                               {drive + "/Users/" + u, drive + "/Users/" + placeholder}});
    }
  }
  return std::nullopt;
}

std::optional<std::string> UserHomeRedactor::scrub_str(std::string_view text) const {
  std::string out(text);
  bool changed = false;
  // `|=` evaluates its right side every time; a short-circuiting `||` would skip the remaining
  // pairs after the first change.
  for (const auto& [real, placeholder] : pairs_) changed |= privacy_replace_prefix(out, real, placeholder);
  for (std::string_view fragment : kPrivacyCredentialFragments) changed |= privacy_replace_all(out, fragment, kCredentialMarker);
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::string> UserHomeRedactor::rehydrate_str(std::string_view text) const {
  std::string out(text);
  bool changed = false;
  // Credential markers stay as they are, since one marker stands for every fragment and does not
  // tell which it replaced.
  for (const auto& [real, placeholder] : pairs_) changed |= privacy_replace_prefix(out, placeholder, real);
  if (!changed) return std::nullopt;
  return out;
}

std::size_t UserHomeRedactor::scrub_messages_value(oxv::Json& value) const {
  return rewrite_json_strings(value, [this](std::string_view s) { return scrub_str(s); });
}

std::size_t UserHomeRedactor::rehydrate_response_value(oxv::Json& value) const {
  if (!value.is_object()) return 0;
  auto it = value.find("choices");
  if (it == value.end()) return 0;
  return rewrite_json_strings(*it, [this](std::string_view s) { return rehydrate_str(s); });
}

std::size_t rewrite_json_strings(oxv::Json& value,
                                 const std::function<std::optional<std::string>(std::string_view)>& rewrite) {
  // Iterative walk: a deeply nested value from the model must not exhaust the stack.
  std::size_t count = 0;
  // The raw pointers stay valid because the walk only overwrites string nodes and never adds or
  // removes an element of a container.
  std::vector<oxv::Json*> pending{&value};
  while (!pending.empty()) {
    oxv::Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      if (auto replaced = rewrite(node->get_ref<const std::string&>())) {
        *node = std::move(*replaced);
        ++count;
      }
    } else if (node->is_array()) {
      for (auto& element : *node) pending.push_back(&element);
    } else if (node->is_object()) {
      for (auto item : node->items()) pending.push_back(&item.value());
    }
  }
  return count;
}

}  // namespace model_gateway::path_privacy

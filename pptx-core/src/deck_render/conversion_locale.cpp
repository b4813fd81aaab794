#include "deck_render/conversion_locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "common/settings.h"
#include "common/text.h"

namespace deck_render::conversion_locale {

namespace {

// A locale name as glibc takes one: letters, digits and "_.@+-", not starting with a dot. Anything
// else (a path, a control character, "=") never reaches newlocale or the converter's environment.
bool is_plain_locale_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.') return false;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '@' || c == '+' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A value shown in a reason: valid UTF-8, control characters dropped, at most 40 characters.
std::string shown_value(std::string_view value) {
  std::string out;
  for (char32_t c : oxv::text::to_chars32(oxv::text::to_valid_utf8(value)))
    if (c >= 0x20 && c != 0x7F) oxv::text::append_utf8(out, c);
  return std::string(oxv::text::first_chars(out, 40));
}

// The character set of the installed locale `name`; none when it is not installed. Looked up as every
// program the user starts looks it up: the installed locales, or LOCPATH's. With LOCPATH set, glibc
// keeps a copy of its folder list for every locale it loads and never frees it, so the answers are kept
// for the process then, one load per name and LOCPATH.
std::optional<std::string> installed_codeset(const std::string& name) {
  const char* locpath = ::getenv("LOCPATH");
  const bool keep = locpath != nullptr && *locpath != '\0';
  static std::mutex kept_lock;
  static std::map<std::string, std::optional<std::string>> kept;
  const std::string key = keep ? std::string(locpath) + '\n' + name : std::string();
  if (keep) {
    std::lock_guard guard(kept_lock);
    if (auto it = kept.find(key); it != kept.end()) return it->second;
  }
  std::optional<std::string> codeset;
  if (locale_t loaded = ::newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(0))) {
    const char* text = ::nl_langinfo_l(CODESET, loaded);
    codeset = text != nullptr ? text : "";
    ::freelocale(loaded);
  }
  if (keep) {
    std::lock_guard guard(kept_lock);
    kept.emplace(key, codeset);
  }
  return codeset;
}

bool is_utf8_codeset(std::string_view codeset) {
  const std::string lower = oxv::text::ascii_lower(codeset);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

oxv::Json RenderLocale::to_json() const {
  const auto or_null = [](const std::optional<std::string>& value) {
    return value ? oxv::Json(*value) : oxv::Json(nullptr);
  };
  return oxv::Json{{"requested", or_null(requested)},
                   {"requested_from", or_null(requested_from)},
                   {"used", used},
                   {"fallback", or_null(fallback)},
                   {"reason", reason}};
}

RenderLocale render_locale() {
  RenderLocale out;
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = oxv::settings::get(name);
    if (!value || value->empty()) continue;
    out.requested = *value;
    out.requested_from = std::string(name);
    break;
  }
  const std::string fallback(kFallbackRenderLocale);
  if (!out.requested) {
    out.fallback = "not_set";
    out.reason = fmt::format("程序环境未设置 LC_ALL、LC_CTYPE 或 LANG，按 {} 渲染", fallback);
    return out;
  }
  const std::string& name = *out.requested;
  const std::string& from = *out.requested_from;
  if (!is_plain_locale_name(name)) {
    out.requested = shown_value(name);
    out.fallback = "invalid_name";
    out.reason = fmt::format("{} 的值「{}」不是区域设置名称，按 {} 渲染", from, *out.requested, fallback);
    return out;
  }
  const std::optional<std::string> codeset = installed_codeset(name);
  if (!codeset) {
    out.fallback = "not_installed";
    out.reason = fmt::format("{} 指定的区域设置 {} 未在本机安装，按 {} 渲染", from, name, fallback);
    return out;
  }
  if (!is_utf8_codeset(*codeset)) {
    out.fallback = "not_utf8";
    out.reason = fmt::format("{} 指定的区域设置 {} 的字符集是 {}，不是 UTF-8，按 {} 渲染", from, name,
                             codeset->empty() ? std::string("未知") : shown_value(*codeset), fallback);
    return out;
  }
  out.used = name;
  return out;
}

}  // namespace deck_render::conversion_locale

// The locale a conversion through the office suite runs in, chosen from the program's environment and
// recorded with what it was asked for. The render's conversions and the host check (deck_render/render,
// office_load, host_check) start LibreOffice in it; the QA gate and the deck tools report the record.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace deck_render::conversion_locale {

// LibreOffice picks the substitutes for faces a deck names, and lays text out, by its process locale; the
// user's own LibreOffice runs in the user's. So every conversion (renders and the host check) runs in
// the locale the program's environment names, as the user started it: LC_ALL, else LC_CTYPE, else LANG,
// the first one set and not empty (LC_MESSAGES only picks the language of messages, which no page
// shows). That locale is used when its name is a plain locale name, it is installed on this machine
// (newlocale, with the LOCPATH of this process) and its character set is UTF-8; otherwise the
// conversion runs in C.UTF-8 and the record says why.

inline constexpr std::string_view kFallbackRenderLocale = "C.UTF-8";

struct RenderLocale {
  std::optional<std::string> requested;       // the locale name the environment gives
  std::optional<std::string> requested_from;  // "LC_ALL", "LC_CTYPE" or "LANG"
  std::string used = std::string(kFallbackRenderLocale);
  // Why the requested locale is not used: "not_set", "invalid_name", "not_installed" or "not_utf8";
  // none when it is.
  std::optional<std::string> fallback;
  std::string reason;  // the same in Chinese, one line; empty when the requested locale is used
  // {"requested", "requested_from", "used", "fallback", "reason"}, absent values null.
  oxv::Json to_json() const;
  bool operator==(const RenderLocale&) const = default;
};

// The locale a conversion started now runs in, from the program's environment (oxv::settings).
RenderLocale render_locale();

}  // namespace deck_render::conversion_locale

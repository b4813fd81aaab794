/*
 * Picks a clipboard program from the display settings, runs it and splits its output into URIs.
 * Wayland goes first; X gets its turn only when WAYLAND_DISPLAY is unset or the Wayland program is
 * not found. A failed read and an empty list look the same to the caller.
 */
#include "platform/clipboard.h"

#include <optional>

#include "common/child_environment.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"

namespace platform {
namespace {

std::optional<std::string> clipboard_read(const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.environment = oxv::process::desktop_child_environment();
  options.timeout = kClipboardTimeout;
  options.stdout_limit = 4u << 20;
  options.stderr_limit = 4096;
  auto out = oxv::process::run(argv, options);
  if (!out || !out->success()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> uris;
  std::size_t at = 0;
  // With "a\n" the last pass starts at 2, the size, and sees an empty line that is dropped; end +
  // 1 then gives 3 and ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = oxv::text::trim(text.substr(at, end - at));
    if (!line.empty() && line.front() != '#') uris.emplace_back(line);
    at = end + 1;
  }
  return uris;
}

std::vector<std::string> clipboard_uri_list() {
  if (oxv::settings::get_trimmed("WAYLAND_DISPLAY")) {
    const std::string program = oxv::settings::get_trimmed(kClipboardWlPasteSetting).value_or("wl-paste");
    if (auto found = oxv::process::find_in_path(program)) {
      if (auto text = clipboard_read({found->string(), "--no-newline", "--type", "text/uri-list"})) {
        return parse_uri_list(*text);
      }
      // The Wayland program was found, so its failure is final and X is not asked.
      return {};
    }
  }
  if (oxv::settings::get_trimmed("DISPLAY")) {
    const std::string program = oxv::settings::get_trimmed(kClipboardXclipSetting).value_or("xclip");
    if (auto found = oxv::process::find_in_path(program)) {
      if (auto text = clipboard_read({found->string(), "-selection", "clipboard", "-out", "-target", "text/uri-list"})) {
        return parse_uri_list(*text);
      }
    }
  }
  return {};
}

}  // namespace platform

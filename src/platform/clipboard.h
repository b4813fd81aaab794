// The desktop clipboard's list of copied files, read as its "text/uri-list" target: through `wl-paste`
// under Wayland, else `xclip` under X. Both run as an argv with a short time-out; no display, no
// program or no such target on the clipboard gives an empty list. Conversation input is the caller.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The programs: these settings, else "wl-paste" and "xclip" from PATH.
inline constexpr std::string_view kClipboardWlPasteSetting = "OXVANTIS_WL_PASTE";
inline constexpr std::string_view kClipboardXclipSetting = "OXVANTIS_XCLIP";
// A clipboard owner that never answers must not hold the main thread.
inline constexpr std::chrono::milliseconds kClipboardTimeout{3000};

// The URIs of a "text/uri-list" text: one per line (CR LF or LF), comment lines ("#") and blank lines
// left out, each trimmed.
std::vector<std::string> parse_uri_list(std::string_view text);

// The URIs on the clipboard, in order; any kind of URI (not only file URIs).
std::vector<std::string> clipboard_uri_list();

}  // namespace platform

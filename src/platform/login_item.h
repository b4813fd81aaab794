// Launch at login on a freedesktop desktop: an XDG autostart entry (a Desktop Entry file named after
// the bundle label in $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart) that starts the running
// executable with "--background", so that the application opens hidden in the tray. The session reads
// the entry at the next login; nothing is loaded now.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace autostart {

inline constexpr std::string_view kBundleLabel = "cn.merudai.oxvantis";
inline constexpr std::string_view kProductName = "沃凡缇";

// The autostart folder: XDG_CONFIG_HOME when it is an absolute path, else HOME/.config; none without
// either.
std::optional<std::filesystem::path> autostart_dir();
// <autostart folder>/cn.merudai.oxvantis.desktop
std::filesystem::path entry_path(const std::filesystem::path& autostart_folder);

// One argument of an Exec line: in double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash
// and `%` doubled, then written as a Desktop Entry string (backslashes doubled, line breaks and tabs as
// \n, \r and \t).
std::string quote_exec_argument(std::string_view argument);

// The entry's content: [Desktop Entry] with Type=Application, Name=沃凡缇, Exec=<quoted executable>
// --background, each line ended by a line feed.
std::string desktop_entry(const std::filesystem::path& executable);

// True when the entry file exists (false without a folder to look in).
bool is_enabled();

// Writes the entry for the running executable, or removes it; the new state. Errors:
// "exe_unavailable: <cause>", "home_unavailable" (no folder to write in), "autostart_failed: <cause>".
// The entry is replaced whole through a temporary sibling.
oxv::Result<bool> set_enabled(bool enabled);

}  // namespace autostart

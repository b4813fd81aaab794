// The user's desktop folder, where a user may ask deliverables to be saved. On this platform it is the
// XDG desktop folder: XDG_DESKTOP_DIR when set, else the entry of "user-dirs.dirs" in the configuration
// folder, else "Desktop" in the home folder. The run set-up asks for it when a prompt says "save it on
// the desktop".
#pragma once
#include <filesystem>
#include <optional>

namespace platform {

// None when no home folder is known; the folder need not exist.
std::optional<std::filesystem::path> user_desktop_dir();

}  // namespace platform

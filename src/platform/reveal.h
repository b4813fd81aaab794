// Shows a file selected in the desktop's file manager: the freedesktop FileManager1 interface on the
// session bus where a file manager answers it, else the file's folder opened with xdg-open. Both are
// started as an argv, never through a shell, and waited for.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

// The D-Bus sender program: this setting, else "dbus-send" from PATH.
inline constexpr std::string_view kRevealDbusSendSetting = "OXVANTIS_DBUS_SEND";
// The folder opener: this setting, else "xdg-open" from PATH.
inline constexpr std::string_view kRevealXdgOpenSetting = "OXVANTIS_XDG_OPEN";
// A launcher that hangs must not hold the caller forever.
inline constexpr std::chrono::milliseconds kRevealTimeout{10000};

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The ShowItems call for one file.
std::vector<std::string> reveal_dbus_command(const std::string& program, const std::filesystem::path& path);

// Errors: "open file manager failed: <reason>" when no launcher could be started (none available
// included), "file manager exited with status <status>" when the one that ran failed.
oxv::Status reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace platform

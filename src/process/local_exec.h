// Local execution: the cloud bot's access to this computer. Its settings ("local_exec.json" in
// ~/.oxvantis, read afresh by every operation), the rule that confines a user-given path to the home
// folder away from the places where secrets live, and the emergency stop that the stop shortcut, the
// local-execution commands and a change of the cloud-bot context use.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace local_exec {

inline constexpr std::string_view kSettingsFileName = "local_exec.json";
inline constexpr std::string_view kOutsideHome = "只能访问你的个人文件夹（~）里的内容";
inline constexpr std::string_view kInvalidPath = "路径不合法";
inline constexpr std::string_view kProtectedPath = "这个位置存放密码或密钥，沃凡缇不会碰";
inline constexpr std::string_view kUnknownPermission = "未知权限";
inline constexpr std::string_view kPermissionPaneFailed = "打不开系统设置";
// How long a stop holds local execution off, in seconds.
inline constexpr uint64_t kStopPauseSecs = 15;
// How many entries of a scope list are considered.
inline constexpr std::size_t kMaxScopeEntries = 50;

// HOME, else "/". OXVANTIS_HOME does not move the settings file.
std::filesystem::path home();
// <home>/.oxvantis/local_exec.json
std::filesystem::path settings_path();

// The settings object: the file's object (a missing, unreadable, malformed or non-object file counts as
// {}), "enabled" read as true when absent or not a boolean (not written back), and a "device_id" that is
// generated and saved at once when absent, not a text or shorter than 8 bytes. Other keys are kept.
oxv::Json settings();

// "dev_" and the first 16 hexadecimal digits of SHA-256 over the current Unix seconds followed by
// "ThreadId(<thread number>)".
std::string new_device_id();

// Writes the value compact to the settings file, creating ~/.oxvantis with its parents. The file is
// replaced whole through a temporary sibling, so a crash never leaves it half-written (which would read
// as enabled with a new device id). Error: the system error text alone.
oxv::Status save_settings(const oxv::Json& value);

// Sets "enabled", saves, and stops local execution when switched off; the saved object.
oxv::Result<oxv::Json> set_enabled(bool on);

// Normalises both lists and stores them as "allowed_dirs" and "blocked_dirs": {"allowed_dirs": [...],
// "blocked_dirs": [...]}. The first refused entry ends the call with its text and nothing is saved.
oxv::Result<oxv::Json> set_scope(const std::vector<std::string>& allowed, const std::vector<std::string>& blocked);

// The first 50 entries, blank ones skipped, each resolved inside the home folder and kept as its part
// below the home folder; the home folder itself and repeats are dropped, first appearance kept.
oxv::Result<std::vector<std::string>> normalize_scope_dirs(const std::filesystem::path& home,
                                                           const std::vector<std::string>& entries);

// The path that `input` names inside `home`, by text only (nothing is required to exist, no link is
// followed): "", "~", "~/x", an absolute path inside the home folder or a relative path. Errors:
// kOutsideHome, kInvalidPath ("..", or a root inside the relative part), kProtectedPath (at or below
// ".ssh", ".gnupg", ".aws", ".oxvantis", "Library/Keychains", the Chrome and Firefox application
// support folders or "Library/Cookies").
oxv::Result<std::filesystem::path> resolve_in(const std::filesystem::path& home, std::string_view input);

// The System Settings privacy pane of "screen", "accessibility" or "full_disk"; none otherwise.
std::optional<std::string> permission_url(std::string_view kind);

// Opens the privacy pane of a permission kind. Unknown kind: kUnknownPermission. Linux has no privacy
// panes to open, so every known kind answers kPermissionPaneFailed.
oxv::Result<oxv::Json> open_permission(std::string_view kind);

// The emergency stop: raises the stop flag, holds local execution off until now + 15 s and kills the
// recorded process group (SIGKILL to the whole group), if one was recorded. Never fails.
void stop();

// The process group of the local command being run; 0 clears it. The component that runs a local
// command records its group here so that stop() can end it.
void record_running_group(pid_t group);
pid_t running_group();
bool stop_requested();
// How many stops there have been. The stop flag is never cleared, so a command that runs while the
// program lives compares this count with the one it started under: the agent's shell commands end
// their own process group when a stop comes while they run.
uint64_t stop_count();
// Unix seconds until which local execution is held off; 0 before any stop.
uint64_t paused_until();

}  // namespace local_exec

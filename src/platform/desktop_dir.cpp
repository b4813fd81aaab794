/*
 * Looks for the desktop folder in three places, from the environment to the user-dirs file to a
 * fixed name under the home folder. A value in a form that cannot be expanded counts as absent, so
 * the next place is tried. Nothing here checks that the folder exists.
 */
#include "platform/desktop_dir.h"

#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace platform {
namespace {

// The user-dirs file is small; a larger one is not ours to read.
constexpr uint64_t kUserDirsMaxBytes = 64 * 1024;

// "$HOME/Desktop" or "/abs/path" as user-dirs.dirs writes it; none for any other form.
std::optional<std::filesystem::path> desktop_expand(std::string_view value, const std::filesystem::path& home) {
  if (value.starts_with("$HOME")) {
    std::string_view rest = value.substr(5);
    if (rest.empty()) return home;
    // Rejects a longer name such as "$HOMEDIR/x", which also passes the prefix test.
    if (rest.front() != '/') return std::nullopt;
    // The slash is dropped because joining an absolute path would replace home.
    return home / std::filesystem::path(std::string(rest.substr(1)));
  }
  if (value.starts_with('/')) return std::filesystem::path(std::string(value));
  return std::nullopt;
}

std::optional<std::filesystem::path> desktop_from_user_dirs(const std::filesystem::path& home) {
  std::filesystem::path config = home / ".config";
  // A relative value is ignored and ".config" under home stays.
  if (auto xdg = oxv::settings::get_trimmed("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) config = *xdg;
  auto text = oxv::fs::read_regular_file(config / "user-dirs.dirs", kUserDirsMaxBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = oxv::text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    // The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first matching line decides, even when its value cannot be expanded.
    return desktop_expand(value, home);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_desktop_dir() {
  auto home_text = oxv::settings::get_trimmed("HOME");
  if (!home_text) return std::nullopt;
  const std::filesystem::path home(*home_text);
  if (auto direct = oxv::settings::get_trimmed("XDG_DESKTOP_DIR")) {
    if (auto path = desktop_expand(*direct, home)) return path;
  }
  if (auto listed = desktop_from_user_dirs(home)) return listed;
  return home / "Desktop";
}

}  // namespace platform

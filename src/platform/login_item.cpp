#include "platform/login_item.h"

#include <system_error>

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace autostart {

std::optional<std::filesystem::path> autostart_dir() {
  if (auto config = oxv::settings::get("XDG_CONFIG_HOME"); config && !config->empty() && (*config)[0] == '/')
    return std::filesystem::path(*config) / "autostart";
  if (auto home = oxv::settings::get("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

std::filesystem::path entry_path(const std::filesystem::path& autostart_folder) {
  return autostart_folder / (std::string(kBundleLabel) + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // The value of the key is itself a string with its own escapes, applied over the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\r': value += "\\r"; break;
      case '\t': value += "\\t"; break;
      default: value += c;
    }
  }
  return value;
}

std::string desktop_entry(const std::filesystem::path& executable) {
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + std::string(kProductName) + "\n";
  out += "Exec=" + quote_exec_argument(oxv::text::to_valid_utf8(executable.string())) + " --background\n";
  return out;
}

bool is_enabled() {
  auto folder = autostart_dir();
  if (!folder) return false;
  std::error_code ec;
  return std::filesystem::exists(entry_path(*folder), ec);
}

oxv::Result<bool> set_enabled(bool enabled) {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return oxv::fail("exe_unavailable: " + ec.message());
  auto folder = autostart_dir();
  if (!folder) return oxv::fail("home_unavailable");
  const auto path = entry_path(*folder);
  if (enabled) {
    oxv::fs::WriteOptions options;
    options.create_parents = true;
    auto written = oxv::fs::write_atomic(path, desktop_entry(executable), options);
    if (!written) return oxv::fail("autostart_failed: " + written.error().cause);
    return true;
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove(path, ec);
    if (ec) return oxv::fail("autostart_failed: " + ec.message());
  }
  return false;
}

}  // namespace autostart

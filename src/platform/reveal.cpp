#include "platform/reveal.h"

#include <fmt/format.h>

#include <optional>

#include "common/child_environment.h"
#include "common/process.h"
#include "common/settings.h"

namespace platform {
namespace {

std::optional<std::filesystem::path> reveal_program(std::string_view setting, std::string_view fallback) {
  return oxv::process::find_in_path(oxv::settings::get_trimmed(setting).value_or(std::string(fallback)));
}

std::string exit_text(const oxv::process::RunOutput& out) {
  if (out.timed_out) return fmt::format("timed out after {} ms", kRevealTimeout.count());
  if (out.status.code) return fmt::format("{}", *out.status.code);
  if (out.status.signal) return fmt::format("signal: {}", *out.status.signal);
  return "unknown";
}

oxv::process::RunOptions reveal_run_options() {
  oxv::process::RunOptions options;
  options.environment = oxv::process::desktop_child_environment();
  options.timeout = kRevealTimeout;
  options.stdout_limit = 65536;
  options.stderr_limit = 65536;
  return options;
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const unsigned char c : path.string()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> reveal_dbus_command(const std::string& program, const std::filesystem::path& path) {
  return {program,
          "--session",
          "--print-reply",
          "--dest=org.freedesktop.FileManager1",
          "--type=method_call",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + file_uri(path),
          "string:"};
}

oxv::Status reveal_in_file_manager(const std::filesystem::path& path) {
  // A bus without a file manager (or without a session bus at all) makes dbus-send fail; the folder
  // opener is the fallback then, and the bus failure is the answer only when there is no opener.
  std::optional<std::string> bus_failure;
  if (const auto dbus = reveal_program(kRevealDbusSendSetting, "dbus-send")) {
    auto out = oxv::process::run(reveal_dbus_command(dbus->string(), path), reveal_run_options());
    if (out && out->success()) return {};
    bus_failure = out ? "file manager exited with status " + exit_text(*out) : "open file manager failed: " + out.error();
  }
  const auto opener = reveal_program(kRevealXdgOpenSetting, "xdg-open");
  if (!opener) {
    if (bus_failure) return oxv::fail(*bus_failure);
    return oxv::fail("open file manager failed: no file manager launcher found (dbus-send or xdg-open)");
  }
  auto out = oxv::process::run({opener->string(), path.parent_path().string()}, reveal_run_options());
  if (!out) return oxv::fail("open file manager failed: " + out.error());
  if (!out->success()) return oxv::fail("file manager exited with status " + exit_text(*out));
  return {};
}

}  // namespace platform

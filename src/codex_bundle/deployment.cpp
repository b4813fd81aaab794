#include "codex_bundle/deployment.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codex_bundle/detection.h"
#include "codex_bundle/installer_commands.h"
#include "common/fs.h"
#include "common/text.h"
#include "profiles/switch_core.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

std::string join_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  for (const auto& step : steps) {
    if (!step.empty()) kept.push_back(step);
  }
  return fmt::format("{}", fmt::join(kept, "; "));
}

bool is_dmg_path(std::string_view path) { return oxv::text::ascii_lower(path).ends_with(".dmg"); }

using Detector = oxv::Result<std::optional<DeployedApp>> (*)(const ManagedAppBundleStatus&);

struct InstallerDetection {
  std::string_view app_id;
  Detector detect;
  std::string_view skipped;
  std::string_view found;  // with the path
};

constexpr InstallerDetection kInstallerDetections[] = {
    {"openclaw", detect_deployed_openclaw, "OpenClaw installer prepared; deployed app detection skipped until Windows install",
     "detected deployed OpenClaw app at {}"},
    {"hermes_agent", detect_deployed_hermes_agent,
     "Hermes Agent installer prepared; deployed shim detection skipped until Windows install",
     "detected deployed Hermes Agent shim at {}"},
    {"zerak", detect_deployed_zerak, "Zerak installer prepared; deployed app detection skipped until Windows install",
     "detected deployed Zerak app at {}"},
};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool is_codex_dmg_config(const MarketAppConfig& config) {
  return config.app_id == "codex" && config.bundle_kind == MarketBundleKind::executable &&
         oxv::text::ascii_lower(fs::path(config.executable_name).extension().native()) == ".dmg";
}

oxv::Result<std::optional<ManagedAppBundleStatus>> deploy_codex_dmg(const MarketAppConfig&, const fs::path&,
                                                                    ManagedAppBundleStatus status) {
  // Mounting a disk image and copying Codex.app out of it needs macOS; the verified image stays prepared.
  status.command.clear();
  status.deployed = false;
  status.launch_ready = false;
  status.message = join_steps({status.message, std::string(kCodexDmgNeedsMacos)});
  return std::optional<ManagedAppBundleStatus>(std::move(status));
}

oxv::Result<ManagedAppBundleStatus> deploy_prepared_app(ManagedAppBundleStatus status) {
  std::vector<std::string> steps{status.message};
  auto finish = [&]() {
    status.message = join_steps(steps);
    return status;
  };

  if (status.app_id == "openclaw") {
    if (!status.command.empty()) {
      steps.emplace_back("using existing OpenClaw launch command");
      return finish();
    }
    OXV_TRY(auto detected, detect_deployed_openclaw(status));
    if (detected) {
      status.executable_path = path_text(detected->path);
      status.command = detected->command;
      steps.push_back(fmt::format("using existing deployed OpenClaw app at {}", path_text(detected->path)));
      return finish();
    }
  }

  bool installer_step = true;
  if (status.app_id == "claude_code" && status.verified) {
    OXV_TRY(auto shim, ensure_claude_code_shim(status));
    if (shim) {
      status.command = {path_text(*shim)};
      status.deployed = true;
      status.launch_ready = true;
      steps.push_back(fmt::format("Claude Code managed shim is ready at {}", path_text(*shim)));
      return finish();
    }
  } else if (status.app_id == "codex" && status.bundle_kind == "executable" && status.verified) {
    installer_step = false;
  }

  if (!installer_step) {
    if (status.executable_path && is_dmg_path(*status.executable_path)) {
      status.command.clear();
      status.deployed = false;
      status.launch_ready = false;
      steps.emplace_back(kCodexDmgNeedsMacos);
      return finish();
    }
    // A plain Codex program runs as prepared: its command stays the package and its run arguments.
    status.deployed = !status.command.empty();
    status.launch_ready = status.deployed;
    steps.emplace_back(status.deployed ? "Codex.app is extracted and ready to launch"
                                       : "Codex.app extraction did not produce a runnable executable");
    return finish();
  }

  OXV_TRY(const auto command, windows_install_command(status));
  if (env_flag("OXVANTIS_INSTALLER_DRY_RUN")) {
    steps.push_back(fmt::format("installer dry run: {}", fmt::join(command, " ")));
  } else {
    steps.emplace_back("installer execution is Windows-only; verified package is prepared");
  }
  if (status.command.empty()) {
    for (const auto& detection : kInstallerDetections) {
      if (status.app_id != detection.app_id) continue;
      OXV_TRY(auto detected, detection.detect(status));
      if (!detected) {
        steps.emplace_back(detection.skipped);
      } else {
        status.executable_path = path_text(detected->path);
        status.command = detected->command;
        status.deployed = true;
        status.launch_ready = true;
        steps.push_back(fmt::format(fmt::runtime(detection.found), path_text(detected->path)));
      }
    }
  }
  return finish();
}

oxv::Status prune_stale_bundles(const MarketAppConfig& config) {
  OXV_TRY(const fs::path current, prepared_dir(config));
  std::error_code ec;
  if (!fs::is_directory(config.install_dir, ec)) return {};
  const std::string marker = config.app_id + "-bundle.json";
  std::vector<std::string> failures;
  fs::directory_iterator it(config.install_dir, ec);
  if (ec) return oxv::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    const fs::path folder = it->path();
    // A link is never a version folder: removing through it would reach outside the store.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (folder.filename() == current.filename()) continue;
    std::error_code probe;
    const bool prepared_version = fs::is_regular_file(folder / marker, probe) ||
                                  (!config.executable_name.empty() && fs::exists(folder / config.executable_name, probe));
    if (!prepared_version) continue;
    if (auto removed = oxv::fs::remove_all(folder); !removed) {
      failures.push_back(fmt::format("{}: {}", path_text(folder), removed.error()));
    }
  }
  const fs::path downloads = config.install_dir / ".downloads";
  if (fs::is_directory(downloads, ec)) {
    const std::string keep = sanitized_version(config.version);
    fs::directory_iterator entries(downloads, ec);
    if (ec) return oxv::fail(ec.message());
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) return oxv::fail(ec.message());
      if (entries->path().filename() == keep) continue;
      if (auto removed = oxv::fs::remove_all(entries->path()); !removed) {
        failures.push_back(fmt::format("{}: {}", path_text(entries->path()), removed.error()));
      }
    }
  }
  if (!failures.empty()) return oxv::fail(fmt::format("{}", fmt::join(failures, "; ")));
  return {};
}

std::string claude_code_shim_text(std::string_view executable) {
  std::string quoted;
  for (const char c : executable) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", quoted);
}

oxv::Result<std::optional<fs::path>> ensure_claude_code_shim(const ManagedAppBundleStatus& status) {
  if (status.app_id != "claude_code" || !status.installed || !status.verified) return std::optional<fs::path>();
  if (!status.executable_path) return oxv::fail("Claude Code executable path is missing");
  const fs::path shim = windows_bin_dir() / "claude";
  if (!shim.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", path_text(shim)));
  std::error_code ec;
  fs::create_directories(shim.parent_path(), ec);
  if (ec) return oxv::fail(ec.message());
  OXV_TRY_VOID(oxv::fs::write_file_atomic(shim, claude_code_shim_text(*status.executable_path)));
  OXV_TRY_VOID(make_executable(shim));
  fs::path result = shim;
  if (!env_flag("OXVANTIS_SKIP_USER_BIN_SHIM")) {
    const fs::path mirror = managed_bin_dir() / "claude";
    result = mirror;
    if (switch_core::path_to_forward_slashes(shim) != switch_core::path_to_forward_slashes(mirror)) {
      if (!mirror.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", path_text(mirror)));
      fs::create_directories(mirror.parent_path(), ec);
      if (ec) return oxv::fail(ec.message());
      fs::copy_file(shim, mirror, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return oxv::fail(fmt::format("failed to mirror {} to {}: {}", path_text(shim), path_text(mirror), ec.message()));
      }
    }
  }
  return std::optional<fs::path>(result);
}

oxv::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return oxv::fail(fmt::format("source is not a directory: {}", path_text(source)));
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    OXV_TRY_VOID(oxv::fs::remove_all(destination));
  }
  fs::create_directories(destination, ec);
  if (ec) return oxv::fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return oxv::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail(ec.message());
    const fs::path target = destination / it->path().filename();
    if (it->is_symlink(ec)) {
      const fs::path link = fs::read_symlink(it->path(), ec);
      if (ec) return oxv::fail(ec.message());
      fs::create_symlink(link, target, ec);
      if (ec) return oxv::fail(ec.message());
    } else if (it->is_directory(ec)) {
      OXV_TRY_VOID(copy_dir_recursive(it->path(), target));
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return oxv::fail(ec.message());
    }
  }
  return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view version) {
  const std::string_view trimmed = oxv::text::trim(version);
  const size_t dot = trimmed.find('.');
  const auto major = parse_u32(trimmed.substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    const std::string_view rest = trimmed.substr(dot + 1);
    minor = parse_u32(rest.substr(0, rest.find('.'))).value_or(0);
  }
  return std::make_pair(*major, minor);
}

}  // namespace codex_bundle

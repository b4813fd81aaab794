#include "codex_bundle/install_plan.h"

#include <system_error>

#include <fmt/format.h>

#include "codex_bundle/app_config.h"
#include "codex_bundle/deployment.h"
#include "codex_bundle/inspection.h"
#include "codex_bundle/installer_commands.h"
#include "codex_bundle/prepared_bundle.h"
#include "common/fs.h"
#include "common/text.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

oxv::Json ipl_optional_text(const std::optional<std::string>& value) {
  return value ? oxv::Json(*value) : oxv::Json(nullptr);
}

std::string ipl_os_error(const std::error_code& ec) { return ec.message(); }

}  // namespace

oxv::Json MarketInstallPlan::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["app_id"] = app_id;
  out["display_name"] = display_name;
  out["version"] = version;
  out["bundle_kind"] = bundle_kind;
  out["executable_path"] = executable_path;
  out["install_dir"] = install_dir;
  out["message"] = message;
  out["download_url"] = ipl_optional_text(download_url);
  out["expected_sha256"] = ipl_optional_text(expected_sha256);
  out["source_path"] = ipl_optional_text(source_path);
  out["install_command"] = install_command ? oxv::Json(*install_command) : oxv::Json(nullptr);
  out["enabled"] = enabled;
  out["package_ready"] = package_ready;
  out["launch_ready"] = launch_ready;
  return out;
}

std::string normalize_market_app_id(std::string_view app_id) {
  std::string id = oxv::text::ascii_lower(oxv::text::trim(app_id));
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  if (id == "claudecode" || id == "claude") return "claude_code";
  if (id == "hermes") return "hermes_agent";
  return id;
}

oxv::Result<MarketInstallPlan> market_install_plan(std::string_view app_id) {
  OXV_TRY(const MarketAppConfig config, market_app_config(normalize_market_app_id(app_id), true));
  return install_plan_with_config(config, false);
}

oxv::Result<MarketInstallPlan> install_plan_with_config(const MarketAppConfig& config, bool package_ready) {
  if (auto reason = validate_configured_download_url(config)) return oxv::fail(std::move(*reason));
  OXV_TRY(auto existing, load_existing_install(config));
  if (existing) return install_plan_from_status(config, *existing, true);

  OXV_TRY(const fs::path package, prepared_package(config));
  MarketInstallPlan plan;
  plan.app_id = config.app_id;
  plan.display_name = config.display_name;
  plan.version = config.version;
  plan.bundle_kind = std::string(bundle_kind_name(config.bundle_kind));
  plan.executable_path = path_text(package);
  plan.install_dir = path_text(config.install_dir);
  plan.message = "ready to download from controlled mirror";
  plan.download_url = config.download_url;
  plan.expected_sha256 = config.sha256;
  if (config.download_url) {
    OXV_TRY(const fs::path target, download_path_for_config(config, *config.download_url));
    plan.source_path = path_text(target);
  }
  plan.enabled = config.enabled;
  plan.package_ready = package_ready;
  plan.launch_ready = false;
  return plan;
}

oxv::Result<MarketInstallPlan> install_plan_from_status(const MarketAppConfig& config,
                                                        const ManagedAppBundleStatus& status, bool package_ready) {
  std::optional<std::vector<std::string>> command;
  if ((status.bundle_kind == "installer" || status.bundle_kind == "archive_installer") && status.installed &&
      status.verified) {
    OXV_TRY(command, windows_install_command(status));
  }
  MarketInstallPlan plan;
  plan.app_id = status.app_id;
  plan.display_name = status.display_name;
  plan.version = status.version;
  plan.bundle_kind = status.bundle_kind;
  if (status.executable_path) {
    plan.executable_path = *status.executable_path;
  } else {
    OXV_TRY(const fs::path package, prepared_package(config));
    plan.executable_path = path_text(package);
  }
  plan.install_dir = status.install_dir;
  plan.message = status.message;
  plan.download_url = config.download_url;
  plan.expected_sha256 = status.expected_sha256;
  plan.source_path = status.source_path;
  plan.install_command = std::move(command);
  plan.enabled = status.enabled;
  plan.package_ready = package_ready;
  plan.launch_ready = status.deployed && status.launch_ready && !status.command.empty();
  return plan;
}

oxv::Result<fs::path> download_path_for_config(const MarketAppConfig& config, std::string_view url) {
  const auto slash = url.rfind('/');
  std::string name(oxv::text::trim(slash == std::string_view::npos ? url : url.substr(slash + 1)));
  if (name.empty() || name.find('\\') != std::string::npos || name.find("..") != std::string::npos) {
    name = config.executable_name;
  }
  const fs::path folder = download_dir(config);
  OXV_TRY_VOID(claim_store_folder(config, folder));
  return folder / name;
}

fs::path download_temp_path(const fs::path& package) {
  fs::path temp = package;
  temp.replace_extension("download");
  return temp;
}

oxv::Status remove_prepared_bundle_cache(const MarketAppConfig& config) {
  OXV_TRY(const fs::path folder, prepared_dir(config));
  // A folder the store did not place is left alone; the preparation that follows refuses to use it.
  if (auto removed = remove_store_folder(store_version_folder(config, folder)); !removed) {
    return oxv::fail(fmt::format("failed to remove {} prepared bundle cache {}: {}", config.display_name,
                                 path_text(folder), removed.error()));
  }
  return {};
}

oxv::Result<MarketInstallPlan> download_bundle_with_progress(std::string_view app_id, const ProgressObserver& progress) {
  return download_bundle_with_progress_inner(app_id, false, progress);
}

oxv::Result<MarketInstallPlan> update_bundle_with_progress(std::string_view app_id, const ProgressObserver& progress) {
  return download_bundle_with_progress_inner(app_id, true, progress);
}

oxv::Result<bool> fetch_verified_package(const MarketAppConfig& config, std::string_view url, std::string_view expected,
                                         const fs::path& package, const ProgressObserver& progress) {
  std::error_code ec;
  if (fs::is_regular_file(package, ec)) {
    auto digest = file_sha256(package);
    if (digest && same_digest(*digest, expected)) return true;
  }
  const fs::path temp = download_temp_path(package);
  OXV_TRY_VOID(http_download_to_path(url, temp, progress));
  OXV_TRY(const std::string actual, file_sha256(temp));
  if (!same_digest(actual, expected)) {
    fs::remove(temp, ec);
    return oxv::fail(fmt::format("{} download sha256 mismatch: expected {}, got {}", config.display_name, expected,
                                 actual));
  }
  if (fs::exists(fs::symlink_status(package, ec))) {
    // A folder standing where the package goes is not ours to empty: only a file is replaced.
    fs::remove(package, ec);
    if (ec) {
      const std::string cause = ipl_os_error(ec);
      fs::remove(temp, ec);
      return oxv::fail(cause);
    }
  }
  fs::rename(temp, package, ec);
  if (ec) return oxv::fail(ipl_os_error(ec));
  return false;
}

oxv::Result<MarketInstallPlan> download_bundle_with_progress_inner(std::string_view app_id, bool update,
                                                                   const ProgressObserver& progress) {
  OXV_TRY(const MarketAppConfig config, market_app_config(normalize_market_app_id(app_id), true));
  const std::string& name = config.display_name;
  if (auto reason = validate_configured_download_url(config)) return oxv::fail(std::move(*reason));
  if (update) {
    OXV_TRY_VOID(remove_prepared_bundle_cache(config));
  } else {
    OXV_TRY(auto existing, load_existing_install(config));
    if (existing) return install_plan_from_status(config, *existing, true);
  }
  if (config.source_path) {
    OXV_TRY(const ManagedAppBundleStatus status, prepare_from_source(config, *config.source_path));
    return install_plan_from_status(config, status, true);
  }
  if (!config.download_url) return oxv::fail(config.unavailable_message);
  const std::string& url = *config.download_url;
  OXV_TRY_VOID(validate_controlled_mirror_url(url));
  if (!config.sha256) return oxv::fail(fmt::format("{} sha256 is required when download url is set", name));
  const std::string& expected = *config.sha256;
  OXV_TRY_VOID(validate_sha256(expected, name));
  OXV_TRY(const fs::path package, download_path_for_config(config, url));

  std::error_code ec;
  if (update && fs::exists(fs::symlink_status(package, ec))) {
    fs::remove(package, ec);
    if (ec) return oxv::fail(ipl_os_error(ec));
  }
  OXV_TRY(const bool reused, fetch_verified_package(config, url, expected, package, progress));
  OXV_TRY(ManagedAppBundleStatus status, prepare_from_source(config, package));
  if (reused) status.message = fmt::format("reused verified local {} installer without downloading", name);
  return install_plan_from_status(config, status, true);
}

oxv::Result<ManagedAppBundleStatus> install_market_prepared_app(std::string_view app_id) {
  OXV_TRY(ManagedAppBundleStatus status, status_for_market_prepared_app(normalize_market_app_id(app_id)));
  return deploy_prepared_app(std::move(status));
}

}  // namespace codex_bundle

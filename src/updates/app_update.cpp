/*
 * Decides whether a newer application version is on offer and fetches its archive. A check turns
 * the verdict on a manifest source into a result for display, adding the version comparison, the
 * mandatory flag and a resolved download address. The download does not build on that result
 * alone: it reads the manifest again, validates that text and takes the shell module from it. Each
 * step passes its error up, and a failed download removes the folder made for it.
 */
#include "updates/app_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "common/clock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "updates/update_apply.h"

namespace updates {

namespace {

constexpr std::array<std::string_view, 5> kMandatoryWords = {"mandatory", "force", "forced", "critical", "required"};

}  // namespace

// Absent optional values are written as null, so a reader finds the same set of keys in each
// result.
oxv::Json AppUpdateCheckResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["current_version"] = current_version;
  out["latest_version"] = latest_version;
  out["update_available"] = update_available;
  out["mandatory"] = mandatory;
  out["source"] = source;
  out["released_at"] = released_at;
  out["rollout_policy"] = rollout_policy;
  out["min_shell_version"] = oxv::json::or_null(min_shell_version);
  out["accepted"] = accepted;
  out["signature_valid"] = signature_valid;
  out["rejection_reason"] = oxv::json::or_null(rejection_reason);
  out["download_url"] = oxv::json::or_null(download_url);
  out["modules"] = oxv::Json::array();
  for (const auto& module : modules) out["modules"].push_back(module.to_json());
  return out;
}

// The parts are joined without a separator, so the prefix has to bring its own trailing slash.
std::string default_app_update_manifest_url(std::string_view platform_target) {
  return update_mirror_prefix() + "updates/oxvantis/" + std::string(platform_target) + "/latest.json";
}

std::string app_update_manifest_source(std::string_view platform_target) {
  auto value = oxv::settings::get(kUpdateManifestUrlSetting);
  // A setting that is not valid UTF-8 counts as unset. An empty one is returned as it is, and
  // check_app_update_source then refuses it.
  if (value && oxv::text::is_valid_utf8(*value)) return *value;
  return default_app_update_manifest_url(platform_target);
}

oxv::Result<std::string> resolve_update_download_url(std::string_view source, std::string_view module_url) {
  const std::string u = normalize_download_url(module_url);
  if (u.starts_with("https://")) {
    OXV_TRY_VOID(require_update_mirror(u));
    return u;
  }
  // A relative address needs an https source to stand on. A source ending in "/a/latest.json" with
  // the module address "./x.tar.gz" gives "/a/x.tar.gz" on the same host, and the mirror check
  // runs on that joined address.
  if (u.starts_with("./") && source.starts_with("https://")) {
    std::string_view folder = source.substr(0, source.rfind('/'));
    while (folder.ends_with('/')) folder.remove_suffix(1);
    std::string resolved = std::string(folder) + "/" + u.substr(2);
    OXV_TRY_VOID(require_update_mirror(resolved));
    return resolved;
  }
  if (u.starts_with("http://")) {
    OXV_TRY_VOID(require_update_mirror(u));
    return u;
  }
  return oxv::fail("unsupported update download url: " + u);
}

// A manifest that is not accepted is no error: the result comes back with accepted false and the
// rejection reason, while update_available, mandatory and download_url keep their defaults.
oxv::Result<AppUpdateCheckResult> check_app_update_source(std::string_view source, std::string_view public_key_base64) {
  const std::string trimmed(oxv::text::trim(source));
  if (trimmed.empty()) return oxv::fail("update manifest source is required");
  OXV_TRY(const UpdateCheckResult check, check_manifest_source(trimmed, public_key_base64));
  AppUpdateCheckResult result;
  result.latest_version = check.manifest_version;
  result.source = trimmed;
  result.released_at = check.released_at;
  result.rollout_policy = check.rollout_policy;
  result.min_shell_version = check.min_shell_version;
  result.accepted = check.accepted;
  result.signature_valid = check.signature_valid;
  result.rejection_reason = check.rejection_reason;
  result.modules = check.modules;
  if (check.accepted) {
    result.update_available = version_is_newer(check.manifest_version, kCurrentAppVersion);
    if (result.update_available) {
      const std::string policy = oxv::text::ascii_lower(oxv::text::trim(check.rollout_policy));
      for (auto word : kMandatoryWords) {
        // Words are sought anywhere in the lowercased policy, so "Staged-Critical" makes the
        // update mandatory. This is asked only when the version is newer.
        if (policy.find(word) != std::string::npos) result.mandatory = true;
      }
    }
    std::optional<std::string> url;
    for (const auto& module : check.modules) {
      if (module.name != "vantis-shell") continue;
      // A failure to resolve is dropped, not returned. If the shell module yields no address, the
      // first required module is tried, and after that download_url stays empty.
      if (auto resolved = resolve_update_download_url(trimmed, module.url)) url = *resolved;
      break;
    }
    if (!url) {
      for (const auto& module : check.modules) {
        if (!module.required) continue;
        if (auto resolved = resolve_update_download_url(trimmed, module.url)) url = *resolved;
        break;
      }
    }
    result.download_url = url;
  }
  return result;
}

oxv::Result<AppUpdateCheckResult> check_default_app_update(std::string_view public_key_base64,
                                                           std::string_view platform_target) {
  return check_app_update_source(app_update_manifest_source(platform_target), public_key_base64);
}

oxv::Result<std::string> download_verified_app_update(std::string_view public_key_base64,
                                                      std::string_view platform_target) {
  const std::string source = app_update_manifest_source(platform_target);
  // Comes before the first request, so a source that the mirror rule refuses is not contacted.
  OXV_TRY_VOID(require_update_mirror(source));
  OXV_TRY(const AppUpdateCheckResult check, check_app_update_source(source, public_key_base64));
  if (!check.accepted || !check.update_available) return oxv::fail("no verified newer desktop update available");

  // The check result does not carry the parsed manifest, so it is fetched a second time. This text
  // may differ from the first, which is why acceptance and version are tested again on what is
  // really used.
  OXV_TRY(const std::string text, fetch_manifest_text(source));
  OXV_TRY(const UpdateManifest manifest, parse_update_manifest(text));
  const std::string base = manifest_base_url(source);
  OXV_TRY(const UpdateCheckResult again, validate_manifest(manifest, base, public_key_base64));
  if (!again.accepted || !version_is_newer(manifest.version, kCurrentAppVersion)) {
    return oxv::fail("update manifest rejected");
  }
  // Points into manifest.modules, so the manifest has to stay alive and unchanged until the
  // download is done.
  const UpdateModule* shell = nullptr;
  for (const auto& module : manifest.modules) {
    if (module.name == "vantis-shell") {
      shell = &module;
      break;
    }
  }
  if (!shell) return oxv::fail("desktop update missing");
  if (!shell->url.ends_with(".tar.gz")) return oxv::fail("unexpected desktop installer type");

  OXV_TRY(const std::filesystem::path temp_root, oxv::fs::private_temp_dir());
  const std::filesystem::path folder =
      temp_root / fmt::format("oxvantis-update-{}-{}", ::getpid(), oxv::clock::now_ns());
  // mkdir fails if anything already has this name, so an existing folder is not reused. Process id
  // and nanosecond time make such a clash unlikely.
  if (::mkdir(folder.c_str(), 0700) != 0) return oxv::fail(std::system_category().message(errno));
  // On failure the folder is removed, and the outcome of that removal is ignored so that the
  // caller sees the download's own error. On success the folder stays, as the returned path lies
  // in it.
  auto written = download_module_artifact(*shell, base, folder);
  if (!written) {
    (void)oxv::fs::remove_all(folder);
    return oxv::fail(written.error());
  }
  return written->string();
}

}  // namespace updates

// The two records every market app bundle operation works on: the app configuration (where a package
// comes from, where it goes, which digest it must have) and the bundle status that inspections,
// preparations and deployments return; with the standard statuses, the bundle store's folder layout,
// the module's environment readers and its small file helpers. Plain values, no state.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace codex_bundle {

enum class MarketBundleKind { executable, installer, archive_installer };

// "executable", "installer" or "archive_installer".
std::string_view bundle_kind_name(MarketBundleKind kind);

struct MarketAppConfig {
  std::string app_id;
  std::string display_name;
  MarketBundleKind bundle_kind = MarketBundleKind::executable;
  bool enabled = false;
  std::string version;  // the version folder's name under install_dir
  std::filesystem::path install_dir;
  std::string executable_name;
  std::vector<std::string> run_args;
  std::string unavailable_message;
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> sha256;
  std::optional<std::string> download_url;
  std::optional<std::vector<std::string>> command_override;
  std::optional<std::string> manifest_error;
};

struct ManagedAppBundleStatus {
  std::string app_id;
  std::string display_name;
  std::string bundle_kind;
  bool enabled = false;
  std::string version;
  std::string install_dir;
  std::optional<std::string> executable_path;
  std::optional<std::string> source_path;
  std::optional<std::string> expected_sha256;
  std::optional<std::string> actual_sha256;
  bool prepared = false;
  bool deployed = false;
  bool launch_ready = false;
  bool installed = false;
  bool verified = false;
  bool fallback = false;
  std::vector<std::string> command;
  std::string message;

  // The keys in the order above; absent optionals are null.
  oxv::Json to_json_value() const;
};

// The shell loop that only sleeps: the placeholder command of the fallback status.
inline constexpr std::string_view kFallbackLoop = "while true; do sleep 60; done";

// ---- Environment ----

// The trimmed value; none when unset, not valid UTF-8 or blank.
std::optional<std::string> env_value(std::string_view name);
// True exactly for "1", "true", "TRUE", "yes", "YES".
bool env_flag(std::string_view name);
// The value as the environment holds it, untrimmed; an empty value counts as set.
std::optional<std::string> env_raw(std::string_view name);

// "x64" on x86-64, "arm64" on 64-bit Arm.
std::string_view current_arch();
// The folder of the running program.
std::optional<std::filesystem::path> current_exe_dir();
// HOME (else USERPROFILE, else ".") joined with ".oxvantis" and `name`.
std::filesystem::path default_bundle_dir(std::string_view name);

// ---- The bundle store ----

// A version names a folder of the store, and the cleanup of old versions deletes folders beside it, so
// only a plain name is accepted: 1 to 128 of [A-Za-z0-9._+-], neither "." nor "..". Otherwise
// "invalid bundle version: <version>".
oxv::Status validate_bundle_version(std::string_view version);
// install_dir joined with the version; the version check's error otherwise.
oxv::Result<std::filesystem::path> prepared_dir(const MarketAppConfig& config);
// The prepared folder joined with the executable name.
oxv::Result<std::filesystem::path> prepared_package(const MarketAppConfig& config);
// Every character other than an ASCII letter, digit, "-", "." or "_" replaced by "_".
std::string sanitized_version(std::string_view version);
// install_dir / ".downloads" / the sanitised version.
std::filesystem::path download_dir(const MarketAppConfig& config);

// ---- Files ----

// Lower-case hex SHA-256 of a regular file, streamed; the operating system's text on failure.
oxv::Result<std::string> file_sha256(const std::filesystem::path& path);
// 64 hex digits in either case, else "<label> bundle sha256 is invalid".
oxv::Status validate_sha256(std::string_view digest, std::string_view label);
// Mode 0755; the operating system's text on failure.
oxv::Status make_executable(const std::filesystem::path& path);
// Lossy UTF-8 text of a path.
std::string path_text(const std::filesystem::path& path);
// ASCII case ignored.
bool same_digest(std::string_view a, std::string_view b);

// ---- Statuses ----

ManagedAppBundleStatus disabled_status(const MarketAppConfig& config);
ManagedAppBundleStatus command_override_status(const MarketAppConfig& config, const std::vector<std::string>& command);
ManagedAppBundleStatus fallback_status(const MarketAppConfig& config);
ManagedAppBundleStatus mirror_available_status(const MarketAppConfig& config);
// The prepared status of a package in the store.
ManagedAppBundleStatus deployed_bundle_status(const MarketAppConfig& config, const std::filesystem::path& executable,
                                              const std::optional<std::string>& source,
                                              std::string actual_sha256, std::string message);

}  // namespace codex_bundle

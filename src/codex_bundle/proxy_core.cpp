#include "codex_bundle/proxy_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "codex_bundle/bundle_records.h"
#include "codex_bundle/proxy_args.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/sealed_program.h"
#include "common/settings.h"
#include "common/text.h"

namespace proxy_core {

namespace fs = std::filesystem;

namespace {

oxv::Json pxc_optional(const std::optional<std::string>& value) {
  return value ? oxv::Json(*value) : oxv::Json(nullptr);
}

std::optional<fs::path> pxc_env_path(std::string_view name) {
  auto raw = oxv::settings::get(name);
  if (!raw) return std::nullopt;
  return fs::path(*raw);
}

fs::path pxc_default_home() {
  fs::path home = ".";
  if (auto value = oxv::settings::get("HOME")) {
    home = *value;
  } else if (auto profile = oxv::settings::get("USERPROFILE")) {
    home = *profile;
  }
  return home / ".oxvantis" / "proxy-core";
}

std::string pxc_text(const fs::path& path) { return codex_bundle::path_text(path); }

// A checked core: its digest and how it starts from the bytes that were hashed.
struct PxcChecked {
  std::string actual;
  process_task::CheckedStart start;
};

std::string pxc_mismatch(std::string_view expected, std::string_view actual) {
  return fmt::format("proxy core sha256 mismatch: expected {}, got {}", expected, actual);
}

// The core read at `path` once and hashed from that descriptor, to run as `runs_as`; a core that anyone
// but root could change is copied while it is hashed into a sealed in-memory file, so neither a file
// renamed over the path nor one rewritten in place after the check reaches the start. A `#!` core runs
// under its path, served to its interpreter (no descriptor of ours in it), so a wrapper finds its
// files beside itself from $0.
oxv::Result<PxcChecked> pxc_open_checked(const fs::path& path, const fs::path& runs_as, const std::string& expected) {
  // The pin may be written in capitals; the check compares (and keeps copies by) lower-case digests.
  auto checked = oxv::sealed_program::check_served_program(path, oxv::text::ascii_lower(expected));
  if (!checked) {
    if (checked.error().failure == oxv::sealed_program::CheckFailure::changed) {
      return oxv::fail(pxc_mismatch(expected, checked.error().cause()));
    }
    return oxv::fail(checked.error().cause());
  }
  if (!codex_bundle::same_digest(checked->sha256, expected)) return oxv::fail(pxc_mismatch(expected, checked->sha256));
  auto start = process_task::checked_start(runs_as, *checked, runs_as.parent_path(),
                                           oxv::settings::get("PATH").value_or("/usr/bin:/bin"));
  if (!start) return oxv::fail(start.error().changed ? "the proxy core's interpreter changed" : start.error().reason());
  return PxcChecked{std::move(checked->sha256), std::move(*start)};
}

// The source copied beside the installed executable, the copy made executable, hashed and renamed into
// place: a crash leaves the old executable, a running core keeps its file, and the bytes installed are
// the bytes checked. A compiled copy's checked bytes are also the ones that run.
oxv::Result<PxcChecked> pxc_install_copy(const fs::path& source, const fs::path& target, const std::string& expected) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = target.parent_path();
  if (folder.empty()) return oxv::fail(fmt::format("{} has no parent directory", pxc_text(target)));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return oxv::fail(ec.message());
  const fs::path temp =
      folder / fmt::format(".{}.tmp-{}-{}", pxc_text(target.filename()), ::getpid(), counter.fetch_add(1));
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    return oxv::fail(ec.message());
  }
  auto discard = [&](std::string error) -> oxv::Result<PxcChecked> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return oxv::fail(std::move(error));
  };
  if (::chmod(temp.c_str(), 0755) != 0) return discard(std::strerror(errno));
  auto checked = pxc_open_checked(temp, target, expected);
  if (!checked) return discard(checked.error());
  fs::rename(temp, target, ec);
  if (ec) return discard(ec.message());
  return checked;
}

oxv::Json pxc_policy_document(const ProxyCoreApplyResult& result, const std::string& subscription_url) {
  oxv::Json doc = oxv::Json::object();
  doc["subscription_url"] = subscription_url;
  doc["mode"] = result.policy.mode;
  doc["codex_only"] = true;
  doc["native_frontend_visible"] = false;
  doc["local_http_port"] = result.policy.local_http_port;
  doc["local_socks_port"] = result.policy.local_socks_port;
  doc["allowed_processes"] = result.policy.allowed_processes;
  doc["deny_system_wide_proxy"] = true;
  doc["expose_user_config"] = false;
  oxv::Json runtime = oxv::Json::object();
  runtime["version"] = result.version;
  runtime["install_dir"] = result.install_dir;
  runtime["executable_path"] = pxc_optional(result.executable_path);
  runtime["source_path"] = pxc_optional(result.source_path);
  runtime["expected_sha256"] = pxc_optional(result.expected_sha256);
  runtime["actual_sha256"] = pxc_optional(result.actual_sha256);
  runtime["installed"] = result.installed;
  runtime["verified"] = result.verified;
  runtime["fallback"] = result.fallback;
  runtime["command"] = result.command;
  runtime["message"] = result.message;
  doc["runtime"] = std::move(runtime);
  return doc;
}

}  // namespace

oxv::Json ProxyCorePolicy::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["subscription_url_present"] = subscription_url_present;
  out["mode"] = mode;
  out["codex_only"] = codex_only;
  out["native_frontend_visible"] = native_frontend_visible;
  out["local_http_port"] = local_http_port;
  out["local_socks_port"] = local_socks_port;
  out["allowed_processes"] = allowed_processes;
  return out;
}

oxv::Json ProxyCoreApplyResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["config_path"] = config_path;
  out["policy"] = policy.to_json_value();
  out["version"] = version;
  out["install_dir"] = install_dir;
  out["executable_path"] = pxc_optional(executable_path);
  out["source_path"] = pxc_optional(source_path);
  out["expected_sha256"] = pxc_optional(expected_sha256);
  out["actual_sha256"] = pxc_optional(actual_sha256);
  out["installed"] = installed;
  out["verified"] = verified;
  out["fallback"] = fallback;
  out["command"] = command;
  out["message"] = message;
  return out;
}

oxv::Status validate_sha256(std::string_view digest) {
  bool valid = digest.size() == 64;
  for (const char c : digest) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!valid) return oxv::fail("proxy core sha256 is invalid");
  return {};
}

oxv::Result<std::string> file_sha256_hex(const fs::path& path) { return codex_bundle::file_sha256(path); }

std::optional<std::string> env_text(std::string_view name) { return codex_bundle::env_value(name); }

std::uint16_t env_port(std::string_view name, std::uint16_t fallback) {
  auto raw = oxv::settings::get(name);
  if (!raw) return fallback;
  const std::string_view text = oxv::text::trim(*raw);
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value == 0) return fallback;
  return value;
}

oxv::Result<ProxyCoreApplyResult> apply_proxy_policy() {
  const fs::path home = pxc_env_path("OXVANTIS_PROXY_HOME").value_or(pxc_default_home());
  const std::string version = env_text("OXVANTIS_PROXY_VERSION").value_or(kDefaultVersion);
  // The version names a folder below the install folder.
  OXV_TRY_VOID(codex_bundle::validate_bundle_version(version));
  const fs::path install_dir = pxc_env_path("OXVANTIS_PROXY_INSTALL_DIR").value_or(home / "runtime");
  const std::string executable_name = env_text("OXVANTIS_PROXY_EXECUTABLE_NAME").value_or("proxy-core");
  const std::optional<fs::path> source = pxc_env_path("OXVANTIS_PROXY_CORE_PATH");
  const std::optional<std::string> expected = env_text("OXVANTIS_PROXY_SHA256");
  const std::optional<std::string> override_command = env_text("VANTIS_PROXY_CMD");
  const bool required = codex_bundle::env_flag("OXVANTIS_REQUIRE_PROXY_CORE");
  const std::string subscription_url = env_text("OXVANTIS_PROXY_SUBSCRIPTION_URL").value_or(kDefaultSubscriptionUrl);
  const fs::path config_path = home / kPolicyFileName;
  const fs::path executable = install_dir / version / executable_name;
  std::vector<std::string> run_args;
  if (auto text = env_text("OXVANTIS_PROXY_RUN_ARGS")) run_args = split_run_args(*text);
  if (run_args.empty()) run_args = {"--config", pxc_text(config_path)};

  ProxyCoreApplyResult result;
  result.config_path = pxc_text(config_path);
  result.policy.subscription_url_present = !subscription_url.empty();
  result.policy.mode = env_text("OXVANTIS_PROXY_MODE").value_or("codex-only");
  result.policy.local_http_port = env_port("OXVANTIS_PROXY_HTTP_PORT", kDefaultHttpPort);
  result.policy.local_socks_port = env_port("OXVANTIS_PROXY_SOCKS_PORT", kDefaultSocksPort);
  result.version = version;
  result.install_dir = pxc_text(install_dir);

  auto installed_core = [&](PxcChecked checked, std::string message) {
    result.executable_path = pxc_text(executable);
    result.expected_sha256 = expected;
    result.actual_sha256 = std::move(checked.actual);
    result.start = std::move(checked.start);
    result.installed = true;
    result.verified = expected && codex_bundle::same_digest(*expected, *result.actual_sha256);
    result.command = {pxc_text(executable)};
    result.command.insert(result.command.end(), run_args.begin(), run_args.end());
    result.message = std::move(message);
  };

  std::error_code ec;
  if (override_command) {
    result.command = split_run_args(*override_command);
    result.source_path = source ? std::optional<std::string>(pxc_text(*source)) : std::nullopt;
    result.expected_sha256 = expected;
    result.message = "using VANTIS_PROXY_CMD override";
  } else if (source) {
    if (!fs::is_regular_file(*source, ec)) {
      return oxv::fail(fmt::format("proxy core source does not exist: {}", pxc_text(*source)));
    }
    if (!expected) return oxv::fail("OXVANTIS_PROXY_SHA256 is required when proxy core path is set");
    OXV_TRY_VOID(validate_sha256(*expected));
    OXV_TRY(PxcChecked checked, pxc_install_copy(*source, executable, *expected));
    installed_core(std::move(checked), "installed verified proxy core");
    result.source_path = pxc_text(*source);
  } else if (fs::is_regular_file(executable, ec)) {
    // The installed core runs only while it matches the pinned digest: a file swapped after its
    // install, or one nobody pinned, is refused rather than started unverified.
    if (!expected) return oxv::fail("installed proxy core is present but checksum is not verified");
    OXV_TRY_VOID(validate_sha256(*expected));
    OXV_TRY(PxcChecked checked, pxc_open_checked(executable, executable, *expected));
    installed_core(std::move(checked), "using verified installed proxy core");
  } else {
    if (required) return oxv::fail("proxy core is required but no verified proxy core is installed");
    result.command = {"sh", "-c", std::string(codex_bundle::kFallbackLoop)};
    result.fallback = true;
    result.expected_sha256 = expected;
    result.message = "using development fallback command because no proxy core is configured";
  }

  if (config_path.parent_path().empty()) {
    return oxv::fail(fmt::format("{} has no parent directory", pxc_text(config_path)));
  }
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  OXV_TRY_VOID(oxv::fs::write_file_atomic(config_path, oxv::json::pretty(pxc_policy_document(result, subscription_url)) + "\n",
                                          options));
  return result;
}

}  // namespace proxy_core

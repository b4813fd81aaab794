#include "codex_bundle/prepared_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "codex_bundle/deployment.h"
#include "codex_bundle/detection.h"
#include "codex_bundle/installer_commands.h"
#include "common/crypto.h"
#include "common/fs.h"

namespace codex_bundle {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBlock = 256 * 1024;

std::string prep_os_text(int err) { return std::strerror(err); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int fd() const { return fd_; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A name beside the target that no other preparation uses.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return target.parent_path() /
         fmt::format(".{}.{}-{}-{}.tmp", target.filename().native(), ::getpid(), nanos, counter.fetch_add(1));
}

// Copies the source into `temp` and returns the digest of the bytes written there. The source is opened
// without blocking and checked to be a regular file on its descriptor.
oxv::Result<std::string> copy_hashing(const fs::path& source, const fs::path& temp) {
  auto opened = oxv::fs::open_regular_file(source);
  if (!opened) return oxv::fail(opened.error().cause);
  Descriptor in(*opened);
  const int out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out_fd < 0) return oxv::fail(prep_os_text(errno));
  Descriptor out(out_fd);
  oxv::crypto::Sha256 hasher;
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(in.fd(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(prep_os_text(errno));
    }
    if (got == 0) break;
    std::string_view piece(block.data(), static_cast<size_t>(got));
    hasher.update(piece);
    while (!piece.empty()) {
      const ssize_t put = ::write(out.fd(), piece.data(), piece.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return oxv::fail(prep_os_text(errno));
      }
      piece.remove_prefix(static_cast<size_t>(put));
    }
  }
  if (::fsync(out.fd()) != 0 || out.close() != 0) return oxv::fail(prep_os_text(errno));
  return hasher.finish_hex();
}

void report_deferred_cleanup(const MarketAppConfig& config) {
  if (auto pruned = prune_stale_bundles(config); !pruned) {
    std::fprintf(stderr, "%s old bundle cleanup deferred: %s\n", config.display_name.c_str(), pruned.error().c_str());
  }
}

std::string appended(const std::string& message, const std::string& step) {
  return message.empty() ? step : fmt::format("{}; {}", message, step);
}

void take_detected(ManagedAppBundleStatus& status, const DeployedApp& app, std::string_view text) {
  status.executable_path = path_text(app.path);
  status.command = app.command;
  status.deployed = true;
  status.launch_ready = true;
  status.message = appended(status.message, fmt::format(fmt::runtime(text), path_text(app.path)));
}

}  // namespace

oxv::Result<ManagedAppBundleStatus> prepare_from_source(const MarketAppConfig& config, const fs::path& source) {
  const std::string& name = config.display_name;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return oxv::fail(fmt::format("{} bundle source does not exist: {}", name, path_text(source)));
  }
  if (!config.sha256) return oxv::fail(fmt::format("{} sha256 is required when bundle path is set", name));
  OXV_TRY_VOID(validate_sha256(*config.sha256, name));
  OXV_TRY(const fs::path target, prepared_package(config));
  if (!target.has_parent_path()) return oxv::fail(fmt::format("{} has no parent directory", name));
  OXV_TRY_VOID(claim_store_folder(config, target.parent_path()));

  const fs::path temp = temporary_sibling(target);
  auto digest = copy_hashing(source, temp);
  auto discard = [&temp] {
    std::error_code ignored;
    fs::remove(temp, ignored);
  };
  if (!digest) {
    discard();
    return oxv::fail(digest.error());
  }
  if (!same_digest(*config.sha256, *digest)) {
    discard();
    return oxv::fail(fmt::format("{} bundle sha256 mismatch: expected {}, got {}", name, *config.sha256, *digest));
  }
  if (config.bundle_kind == MarketBundleKind::executable) {
    if (auto mode = make_executable(temp); !mode) {
      discard();
      return oxv::fail(mode.error());
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    discard();
    return oxv::fail(ec.message());
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return oxv::fail("system clock is before the Unix epoch");
  oxv::Json marker = oxv::Json::object();
  marker["app_id"] = config.app_id;
  marker["display_name"] = config.display_name;
  marker["enabled"] = config.enabled;
  marker["version"] = config.version;
  marker["executable_path"] = path_text(target);
  marker["source_path"] = path_text(source);
  marker["sha256"] = *digest;
  marker["installed_at"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The id the store gave the folder, so the record and the folder's marker name one install.
  if (auto id = store_install_id(target.parent_path())) marker["install_id"] = *id;
  OXV_TRY_VOID(oxv::fs::write_file_atomic(target.parent_path() / (config.app_id + "-bundle.json"),
                                          oxv::json::pretty(marker) + "\n"));

  ManagedAppBundleStatus status = deployed_bundle_status(config, target, path_text(source), *digest,
                                                         fmt::format("prepared verified {} bundle", name));
  if (status.verified && is_codex_dmg_config(config)) {
    OXV_TRY(auto replaced, deploy_codex_dmg(config, target, status));
    if (replaced) status = std::move(*replaced);
  }
  report_deferred_cleanup(config);
  return status;
}

oxv::Result<std::optional<ManagedAppBundleStatus>> load_existing_install(const MarketAppConfig& config) {
  const std::string& name = config.display_name;
  OXV_TRY(const fs::path package, prepared_package(config));
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) return std::optional<ManagedAppBundleStatus>();
  OXV_TRY(const std::string digest, file_sha256(package));
  const std::string unverified = fmt::format("installed {} bundle is present but checksum is not verified", name);
  if (!config.sha256) return oxv::fail(unverified);
  OXV_TRY_VOID(validate_sha256(*config.sha256, name));
  if (!same_digest(*config.sha256, digest)) return oxv::fail(unverified);

  ManagedAppBundleStatus status = deployed_bundle_status(config, package, std::nullopt, digest,
                                                         fmt::format("using verified prepared {} bundle", name));
  if (config.app_id == "openclaw" && status.verified) {
    OXV_TRY(auto found, detect_deployed_openclaw(status));
    if (found) take_detected(status, *found, "detected deployed OpenClaw app at {}");
  }
  if (config.app_id == "codex" && status.verified && is_codex_dmg_config(config)) {
    OXV_TRY(auto replaced, deploy_codex_dmg(config, package, status));
    if (replaced) status = std::move(*replaced);
  }
  if (config.app_id == "codex" && status.verified && test_codex_store_installed()) {
    if (auto command = codex_store_launch_command(status)) {
      status.command = std::move(*command);
      status.deployed = true;
      status.launch_ready = true;
      status.message = appended(status.message, "detected installed Codex Store app");
    }
  }
  if (config.app_id == "claude_code" && status.verified) {
    OXV_TRY(auto shim, ensure_claude_code_shim(status));
    if (shim) {
      status.command = {path_text(*shim)};
      status.deployed = true;
      status.launch_ready = true;
      status.message = appended(status.message, fmt::format("Claude Code managed shim is ready at {}", path_text(*shim)));
    }
  }
  if (config.app_id == "hermes_agent" && status.verified) {
    OXV_TRY(auto found, detect_deployed_hermes_agent(status));
    if (found) take_detected(status, *found, "detected deployed Hermes Agent shim at {}");
  }
  if (config.app_id == "zerak" && status.verified) {
    OXV_TRY(auto found, detect_deployed_zerak(status));
    if (found) take_detected(status, *found, "detected deployed Zerak app at {}");
  }
  report_deferred_cleanup(config);
  return std::optional<ManagedAppBundleStatus>(std::move(status));
}

}  // namespace codex_bundle

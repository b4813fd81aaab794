// Desktop computer use: the probe that decides, without starting anything, whether the helper program
// installed as a tool pack can be used and which desktop tools may be offered; and each project's
// allow-list of the desktop applications it may drive, identified by their signed identity, stored as
// one JSON file per project. The helper exists only on macOS: on this system the probe reports what it
// finds at the helper's path, with every operating-system permission not determined.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace desktop_runtime {

inline constexpr std::string_view kHostProtocol = "desktop-computer-use/1.0.0";
inline constexpr std::string_view kMacosModuleId = "com.oxvantis.tool.desktop.macos";
inline constexpr std::string_view kWindowsModuleId = "com.oxvantis.tool.desktop.windows";
inline constexpr uint64_t kMaxHelperBytes = 268435456;
inline constexpr uint64_t kMaxAllowlistBytes = 524288;
inline constexpr std::size_t kMaxApplications = 256;

// A stable code and an English message; shown as "code: message".
struct DesktopRuntimeError {
  std::string code;
  std::string message;
  std::string to_string() const { return code + ": " + message; }
};
template <class T>
using DesktopResult = std::expected<T, DesktopRuntimeError>;
using DesktopStatusResult = std::expected<void, DesktopRuntimeError>;

// ---- Probe ----

enum class DesktopPlatform { macos, windows };

struct DesktopHelperSpec {
  std::string module_id;
  std::filesystem::path helper_path;
  std::string sha256;
  std::string protocol;
  DesktopPlatform platform = DesktopPlatform::macos;

  DesktopStatusResult validate() const;
};

enum class DesktopPermissionState { granted, denied, not_determined, restricted, not_applicable };
std::string_view permission_text(DesktopPermissionState state);

struct DesktopPermissionStatus {
  DesktopPermissionState observe = DesktopPermissionState::not_determined;
  DesktopPermissionState control = DesktopPermissionState::not_determined;
  DesktopPermissionState screen_capture = DesktopPermissionState::not_determined;
  DesktopPermissionState clipboard_read = DesktopPermissionState::not_determined;
  DesktopPermissionState clipboard_write = DesktopPermissionState::not_determined;
};

// "not_checked", "healthy", "degraded", "unhealthy", "unavailable".
struct DesktopHelperReport {
  std::string protocol;
  std::optional<std::string> reason_code;
  std::optional<std::string> checked_at;
  std::string health = "not_checked";
};

enum class DesktopToolMode { observe, control };

struct DesktopRuntimeStatus {
  std::string schema_version = "1.0.0";
  DesktopPlatform platform = DesktopPlatform::macos;
  std::string module_id;
  struct Installed {
    std::string state = "invalid";  // "missing", "installed", "invalid"
    std::string helper_path;
    std::optional<std::string> observed_sha256;
    std::optional<std::string> reason_code;
  } installed;
  struct Compatible {
    std::string state = "unknown";  // "unknown", "compatible", "incompatible"
    std::string host_protocol{kHostProtocol};
    std::optional<std::string> helper_protocol;
    std::optional<std::string> reason_code;
  } compatible;
  DesktopPermissionStatus permission;
  struct Health {
    std::string state = "unavailable";
    std::optional<std::string> reason_code;
    std::optional<std::string> checked_at;
  } health;
  struct Availability {
    std::string state = "unavailable";  // "unavailable", "read_only", "control"
    std::vector<std::string> reason_codes;
  } availability;
  std::vector<std::string> advertised_tools;

  std::vector<std::string> tools_for_mode(DesktopToolMode mode) const;
  void derive_availability();
  // The keys in order; absent optional members are left out.
  oxv::Json to_json() const;
};

// Never fails: every problem is a state and a reason code in the status.
DesktopRuntimeStatus probe_desktop_runtime(const DesktopHelperSpec& spec, const DesktopPermissionStatus& permission,
                                           const std::optional<DesktopHelperReport>& report);

// ---- Allow-list ----

DesktopStatusResult validate_desktop_id(std::string_view value, std::string_view field);
DesktopStatusResult validate_bounded_text(std::string_view value, std::size_t limit, std::string_view field);
std::string normalize_windows_exe(std::string_view path);

struct ApplicationBinding {
  DesktopPlatform platform = DesktopPlatform::macos;
  // macOS
  std::string bundle_id;
  std::string team_id;
  std::string signing_identifier;
  std::string signature;
  // Windows
  std::string canonical_exe;
  std::string signer;
  std::string product;

  DesktopStatusResult validate() const;
  DesktopResult<std::string> binding_id() const;
};

struct AllowedDesktopApplication {
  std::string application_id;
  std::string display_name;
  ApplicationBinding binding;
};
const oxv::Record<AllowedDesktopApplication>& record_fields(oxv::Of<AllowedDesktopApplication>);

struct ProjectDesktopAllowlist {
  std::string schema_version = "1.0.0";
  std::string project_id;
  uint64_t revision = 0;
  std::vector<AllowedDesktopApplication> applications;

  static ProjectDesktopAllowlist empty(std::string_view project_id);
  DesktopStatusResult validate() const;
};
const oxv::Record<ProjectDesktopAllowlist>& record_fields(oxv::Of<ProjectDesktopAllowlist>);

class DesktopAllowlistStore {
 public:
  explicit DesktopAllowlistStore(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // root/"projects"/<project id>/"desktop-allowlist.json".
  DesktopResult<std::filesystem::path> path_for(std::string_view project_id) const;
  DesktopResult<ProjectDesktopAllowlist> load(std::string_view project_id) const;
  DesktopResult<ProjectDesktopAllowlist> save(const ProjectDesktopAllowlist& allowlist) const;

 private:
  std::filesystem::path root_;
};

// The shared desktop-runtime state of the process: the allow-list store rooted at the module store's
// root.
struct DesktopRuntimeCore {
  explicit DesktopRuntimeCore(std::filesystem::path root) : allowlists(std::move(root)) {}
  DesktopAllowlistStore allowlists;
};

}  // namespace desktop_runtime

namespace oxv::record_detail {
// The binding's "platform" selects the kind, whose keys are read from the same object, all required
// texts: "macos" with "bundle_id", "team_id", "signing_identifier" and "signature", or "windows" with
// "canonical_exe", "signer" and "product".
template <>
struct Codec<desktop_runtime::ApplicationBinding> {
  static Status read(Source s, desktop_runtime::ApplicationBinding& out, std::string_view);
  static Json write(const desktop_runtime::ApplicationBinding& v);
};
}  // namespace oxv::record_detail

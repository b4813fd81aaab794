#include "desktop_runtime/desktop_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"

namespace desktop_runtime {

namespace stdfs = std::filesystem;

namespace {

using State = DesktopPermissionState;

DesktopRuntimeError dr_error(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

std::unexpected<DesktopRuntimeError> dr_fail(std::string code, std::string message) {
  return std::unexpected(dr_error(std::move(code), std::move(message)));
}

bool dr_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view dr_platform_text(DesktopPlatform platform) {
  return platform == DesktopPlatform::macos ? "macos" : "windows";
}

// The probe's steps 3 to 8 outcome for one failing check: the same reason as installed and health reason.
void dr_installed_failure(DesktopRuntimeStatus& status, std::string reason) {
  status.installed.reason_code = reason;
  status.health.reason_code = std::move(reason);
}

std::string dr_os_error(int err) { return std::system_category().message(err); }

std::atomic<uint64_t>& dr_temp_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

}  // namespace

std::string_view permission_text(DesktopPermissionState state) {
  switch (state) {
    case State::granted: return "granted";
    case State::denied: return "denied";
    case State::not_determined: return "not_determined";
    case State::restricted: return "restricted";
    case State::not_applicable: return "not_applicable";
  }
  return "not_determined";
}

DesktopStatusResult DesktopHelperSpec::validate() const {
  const std::string_view expected = platform == DesktopPlatform::macos ? kMacosModuleId : kWindowsModuleId;
  if (module_id != expected) {
    return dr_fail("desktop_helper_module_mismatch", "helper module_id does not match its platform");
  }
  if (sha256.size() != 64 || !dr_lower_hex(sha256)) {
    return dr_fail("desktop_helper_digest_invalid", "helper digest must be a lowercase SHA-256");
  }
  if (protocol != kHostProtocol) {
    return dr_fail("desktop_host_protocol_invalid", "helper spec does not use the host desktop protocol");
  }
  if (helper_path.empty()) return dr_fail("desktop_helper_path_invalid", "helper path must not be empty");
  return {};
}

std::vector<std::string> DesktopRuntimeStatus::tools_for_mode(DesktopToolMode mode) const {
  std::vector<std::string> tools;
  if (availability.state == "unavailable") return tools;
  tools.push_back("desktop_windows");
  tools.push_back("desktop_snapshot");
  if (permission.screen_capture == State::granted) tools.push_back("desktop_screenshot");
  tools.push_back("desktop_wait");
  if (mode == DesktopToolMode::control && availability.state == "control") {
    const bool control = permission.control == State::granted;
    for (const char* name : {"desktop_focus", "desktop_click", "desktop_type", "desktop_hotkey", "desktop_scroll",
                             "desktop_dialog"}) {
      if (control) tools.push_back(name);
    }
    if (permission.clipboard_read == State::granted) tools.push_back("desktop_clipboard_read");
    if (permission.clipboard_write == State::granted) tools.push_back("desktop_clipboard_write");
  }
  return tools;
}

void DesktopRuntimeStatus::derive_availability() {
  std::vector<std::string> reasons;
  if (installed.state != "installed") reasons.push_back(installed.reason_code.value_or("helper_not_installed"));
  if (compatible.state != "compatible") reasons.push_back(compatible.reason_code.value_or("helper_compatibility_unknown"));
  if (permission.observe != State::granted) reasons.push_back("desktop_observe_permission_missing");
  if (health.state != "healthy" && health.state != "degraded") reasons.push_back(health.reason_code.value_or("helper_not_healthy"));
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  if (!reasons.empty()) {
    availability.state = "unavailable";
    availability.reason_codes = std::move(reasons);
  } else {
    availability.state = permission.control == State::granted ? "control" : "read_only";
    availability.reason_codes.clear();
  }
  advertised_tools = tools_for_mode(availability.state == "control" ? DesktopToolMode::control : DesktopToolMode::observe);
}

oxv::Json DesktopRuntimeStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = schema_version;
  out["platform"] = dr_platform_text(platform);
  out["module_id"] = module_id;
  oxv::Json inst = oxv::Json::object();
  inst["state"] = installed.state;
  inst["helper_path"] = installed.helper_path;
  if (installed.observed_sha256) inst["observed_sha256"] = *installed.observed_sha256;
  if (installed.reason_code) inst["reason_code"] = *installed.reason_code;
  out["installed"] = std::move(inst);
  oxv::Json comp = oxv::Json::object();
  comp["state"] = compatible.state;
  comp["host_protocol"] = compatible.host_protocol;
  if (compatible.helper_protocol) comp["helper_protocol"] = *compatible.helper_protocol;
  if (compatible.reason_code) comp["reason_code"] = *compatible.reason_code;
  out["compatible"] = std::move(comp);
  out["permission"] = oxv::Json{{"observe", permission_text(permission.observe)},
                                {"control", permission_text(permission.control)},
                                {"screen_capture", permission_text(permission.screen_capture)},
                                {"clipboard_read", permission_text(permission.clipboard_read)},
                                {"clipboard_write", permission_text(permission.clipboard_write)}};
  oxv::Json hl = oxv::Json::object();
  hl["state"] = health.state;
  if (health.reason_code) hl["reason_code"] = *health.reason_code;
  if (health.checked_at) hl["checked_at"] = *health.checked_at;
  out["health"] = std::move(hl);
  out["availability"] = oxv::Json{{"state", availability.state}, {"reason_codes", availability.reason_codes}};
  out["advertised_tools"] = advertised_tools;
  return out;
}

DesktopRuntimeStatus probe_desktop_runtime(const DesktopHelperSpec& spec, const DesktopPermissionStatus& permission,
                                           const std::optional<DesktopHelperReport>& report) {
  DesktopRuntimeStatus status;
  status.platform = spec.platform;
  status.module_id = spec.module_id;
  status.installed.helper_path = oxv::text::to_valid_utf8(spec.helper_path.native());
  status.permission = permission;
  [&] {
    if (auto valid = spec.validate(); !valid) {
      status.installed.reason_code = valid.error().code;
      status.health.reason_code = "helper_spec_invalid";
      return;
    }
    struct stat st{};
    if (::stat(spec.helper_path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        status.installed.state = "missing";
        dr_installed_failure(status, "helper_missing");
      } else {
        dr_installed_failure(status, "helper_unreadable");
      }
      return;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || static_cast<uint64_t>(st.st_size) > kMaxHelperBytes) {
      dr_installed_failure(status, "helper_file_invalid");
      return;
    }
    if ((st.st_mode & 0111) == 0) {
      dr_installed_failure(status, "helper_not_executable");
      return;
    }
    auto digest = oxv::crypto::sha256_regular_file_hex(spec.helper_path);
    if (!digest) {
      dr_installed_failure(status, "helper_hash_failed");
      return;
    }
    status.installed.state = "installed";
    status.installed.observed_sha256 = *digest;
    status.installed.reason_code.reset();
    if (*digest != spec.sha256) {
      status.compatible.state = "incompatible";
      status.compatible.reason_code = "helper_digest_mismatch";
      status.health.reason_code = "helper_digest_mismatch";
      return;
    }
    if (!report) {
      status.compatible.reason_code = "helper_protocol_unreported";
      status.health.state = "not_checked";
      status.health.reason_code = "helper_not_started";
      return;
    }
    status.compatible.helper_protocol = report->protocol;
    status.health.checked_at = report->checked_at;
    if (report->protocol != spec.protocol) {
      status.compatible.state = "incompatible";
      status.compatible.reason_code = "helper_protocol_mismatch";
      status.health.reason_code = "helper_protocol_mismatch";
      status.health.state = "unavailable";
    } else {
      status.compatible.state = "compatible";
      status.health.state = report->health;
      status.health.reason_code = report->reason_code;
    }
  }();
  status.derive_availability();
  return status;
}

// ---- Allow-list ----

DesktopStatusResult validate_desktop_id(std::string_view value, std::string_view field) {
  auto bad = [&] { return dr_fail("desktop_id_invalid", fmt::format("{} is not a valid desktop identifier", field)); };
  if (value.empty() || value.size() > 128) return bad();
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool mark = c == '-' || c == '.' || c == '_';
    if (!alnum && !(mark && i > 0)) return bad();
  }
  return {};
}

DesktopStatusResult validate_bounded_text(std::string_view value, std::size_t limit, std::string_view field) {
  if (value.size() > limit || oxv::text::trim(value).empty() || value.find('\0') != std::string_view::npos) {
    return dr_fail("desktop_binding_field_invalid", fmt::format("{} is empty or exceeds its limit", field));
  }
  return {};
}

std::string normalize_windows_exe(std::string_view path) {
  std::string out(oxv::text::trim(path));
  std::replace(out.begin(), out.end(), '/', '\\');
  if (out.starts_with("\\\\?\\")) out.erase(0, 4);
  return out;
}

DesktopStatusResult ApplicationBinding::validate() const {
  if (platform == DesktopPlatform::macos) {
    bool bundle_ok = bundle_id.size() >= 3 && bundle_id.size() <= 255 && bundle_id.find('.') != std::string::npos;
    if (bundle_ok) {
      size_t start = 0;
      while (bundle_ok) {
        const size_t dot = bundle_id.find('.', start);
        const std::string_view part = std::string_view(bundle_id).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        bundle_ok = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
    }
    if (!bundle_ok) return dr_fail("desktop_binding_bundle_id_invalid", "macOS bundle_id is invalid");
    if (team_id.size() != 10 || !std::all_of(team_id.begin(), team_id.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      return dr_fail("desktop_binding_team_id_invalid", "macOS team_id must contain ten uppercase ASCII characters");
    }
    if (auto ok = validate_bounded_text(signing_identifier, 255, "signing_identifier"); !ok) return ok;
    if (signature.size() < 40 || signature.size() > 128 || !dr_lower_hex(signature)) {
      return dr_fail("desktop_binding_signature_invalid", "macOS signature must be a lowercase hexadecimal identity");
    }
    return {};
  }
  const std::string exe = normalize_windows_exe(canonical_exe);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool drive = exe.size() > 2 && letter(exe[0]) && exe[1] == ':' && exe[2] == '\\';
  const bool unc = exe.size() >= 3 && exe.starts_with("\\\\");
  bool climbs = false;
  size_t start = 0;
  while (true) {
    const size_t sep = exe.find('\\', start);
    if (std::string_view(exe).substr(start, sep == std::string::npos ? std::string::npos : sep - start) == "..") climbs = true;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (!(drive || unc) || climbs || exe.find('\0') != std::string::npos || !exe.ends_with(".exe") || exe.size() > 2048) {
    return dr_fail("desktop_binding_exe_invalid", "Windows application identity requires a canonical absolute .exe path");
  }
  if (auto ok = validate_bounded_text(signer, 512, "signer"); !ok) return ok;
  if (auto ok = validate_bounded_text(product, 255, "product"); !ok) return ok;
  return {};
}

DesktopResult<std::string> ApplicationBinding::binding_id() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  std::string identity;
  auto add = [&](std::string_view part) {
    if (!identity.empty()) identity.push_back('\0');
    identity.append(part);
  };
  if (platform == DesktopPlatform::macos) {
    add("macos");
    add(bundle_id);
    add(team_id);
    add(signing_identifier);
    add(signature);
  } else {
    add("windows");
    add(normalize_windows_exe(canonical_exe));
    add(oxv::text::trim(signer));
    add(oxv::text::trim(product));
  }
  const auto digest = oxv::crypto::sha256(identity);
  return "app_" + oxv::crypto::hex_encode(std::span<const uint8_t>(digest.data(), 16));
}

const oxv::Record<AllowedDesktopApplication>& record_fields(oxv::Of<AllowedDesktopApplication>) {
  using A = AllowedDesktopApplication;
  static const oxv::Record<A> record("AllowedDesktopApplication", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("application_id", &A::application_id),
                                     oxv::required("display_name", &A::display_name),
                                     oxv::required("binding", &A::binding));
  return record;
}

const oxv::Record<ProjectDesktopAllowlist>& record_fields(oxv::Of<ProjectDesktopAllowlist>) {
  using L = ProjectDesktopAllowlist;
  static const oxv::Record<L> record("ProjectDesktopAllowlist", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("schema_version", &L::schema_version),
                                     oxv::required("project_id", &L::project_id), oxv::required("revision", &L::revision),
                                     oxv::required("applications", &L::applications));
  return record;
}

ProjectDesktopAllowlist ProjectDesktopAllowlist::empty(std::string_view project_id) {
  ProjectDesktopAllowlist list;
  list.project_id = std::string(project_id);
  return list;
}

DesktopStatusResult ProjectDesktopAllowlist::validate() const {
  if (schema_version != "1.0.0") {
    return dr_fail("desktop_allowlist_schema_unsupported", "desktop allowlist schema version is unsupported");
  }
  if (auto ok = validate_desktop_id(project_id, "project_id"); !ok) return ok;
  if (applications.size() > kMaxApplications) {
    return dr_fail("desktop_allowlist_too_many_applications", "desktop allowlist exceeds its application limit");
  }
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> bindings;
  for (const auto& app : applications) {
    if (auto ok = validate_desktop_id(app.application_id, "application_id"); !ok) return ok;
    if (auto ok = validate_bounded_text(app.display_name, 160, "display_name"); !ok) return ok;
    auto binding = app.binding.binding_id();
    if (!binding) return std::unexpected(binding.error());
    if (!ids.insert(app.application_id).second) {
      return dr_fail("desktop_allowlist_duplicate_application", "desktop allowlist contains a duplicate application_id");
    }
    if (!bindings.insert(*binding).second) {
      return dr_fail("desktop_allowlist_duplicate_binding",
                     "desktop allowlist contains a duplicate signed application identity");
    }
  }
  return {};
}

DesktopResult<stdfs::path> DesktopAllowlistStore::path_for(std::string_view project_id) const {
  if (auto ok = validate_desktop_id(project_id, "project_id"); !ok) return std::unexpected(ok.error());
  return root_ / "projects" / std::string(project_id) / "desktop-allowlist.json";
}

DesktopResult<ProjectDesktopAllowlist> DesktopAllowlistStore::load(std::string_view project_id) const {
  auto path = path_for(project_id);
  if (!path) return std::unexpected(path.error());
  const std::string shown = oxv::text::to_valid_utf8(path->native());
  auto bytes = oxv::fs::read_file(*path, kMaxAllowlistBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return ProjectDesktopAllowlist::empty(project_id);
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) {
      return dr_fail("desktop_allowlist_too_large", "desktop allowlist exceeds its byte limit");
    }
    return dr_fail("desktop_allowlist_read_failed", fmt::format("failed to read {}: {}", shown, bytes.error().cause));
  }
  auto list = oxv::decode_text<ProjectDesktopAllowlist>(*bytes);
  if (!list) return dr_fail("desktop_allowlist_json_invalid", fmt::format("failed to parse {}: {}", shown, list.error()));
  if (auto ok = list->validate(); !ok) return std::unexpected(ok.error());
  if (list->project_id != project_id) {
    return dr_fail("desktop_allowlist_project_mismatch", "desktop allowlist is bound to a different project");
  }
  return std::move(*list);
}

DesktopResult<ProjectDesktopAllowlist> DesktopAllowlistStore::save(const ProjectDesktopAllowlist& allowlist) const {
  if (auto ok = allowlist.validate(); !ok) return std::unexpected(ok.error());
  if (allowlist.revision == UINT64_MAX) {
    return dr_fail("desktop_allowlist_revision_exhausted", "desktop allowlist revision cannot advance");
  }
  ProjectDesktopAllowlist saved = allowlist;
  saved.revision += 1;
  std::stable_sort(saved.applications.begin(), saved.applications.end(),
                   [](const auto& a, const auto& b) { return a.application_id < b.application_id; });
  const std::string bytes = oxv::json::pretty(oxv::encode(saved));
  if (bytes.size() > kMaxAllowlistBytes) {
    return dr_fail("desktop_allowlist_too_large", "desktop allowlist exceeds its byte limit");
  }
  auto path = path_for(saved.project_id);
  if (!path) return std::unexpected(path.error());
  const stdfs::path folder = path->parent_path();
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) {
    return dr_fail("desktop_allowlist_directory_failed",
                   fmt::format("failed to create {}: {}", oxv::text::to_valid_utf8(folder.native()), ec.message()));
  }
  const uint64_t counter = dr_temp_counter().fetch_add(1);
  const stdfs::path temporary =
      folder / fmt::format(".{}.{}.{}.tmp", path->filename().string(), static_cast<long>(::getpid()), counter);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return dr_fail("desktop_allowlist_write_failed", "failed to create temporary allowlist: " + dr_os_error(errno));
  }
  std::string_view rest = bytes;
  int write_error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (write_error == 0 && ::fsync(fd) != 0) write_error = errno;
  ::close(fd);
  if (write_error != 0) {
    ::unlink(temporary.c_str());
    return dr_fail("desktop_allowlist_write_failed", "failed to write temporary allowlist: " + dr_os_error(write_error));
  }
  if (::rename(temporary.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return dr_fail("desktop_allowlist_commit_failed", "failed to commit desktop allowlist: " + dr_os_error(err));
  }
  return saved;
}

}  // namespace desktop_runtime

namespace oxv::record_detail {

Status Codec<desktop_runtime::ApplicationBinding>::read(Source s, desktop_runtime::ApplicationBinding& out,
                                                        std::string_view) {
  using desktop_runtime::DesktopPlatform;
  if (!s.value.is_object()) return oxv::fail(invalid_type(s.value, "internally tagged enum ApplicationBinding"));
  auto tag = s.value.find("platform");
  if (tag == s.value.end()) return oxv::fail("missing field `platform`");
  std::string platform;
  OXV_TRY_VOID(read_text(*tag, platform));
  std::vector<std::pair<const char*, std::string*>> fields;
  if (platform == "macos") {
    out.platform = DesktopPlatform::macos;
    fields = {{"bundle_id", &out.bundle_id}, {"team_id", &out.team_id},
              {"signing_identifier", &out.signing_identifier}, {"signature", &out.signature}};
  } else if (platform == "windows") {
    out.platform = DesktopPlatform::windows;
    fields = {{"canonical_exe", &out.canonical_exe}, {"signer", &out.signer}, {"product", &out.product}};
  } else {
    return oxv::fail(fmt::format("unknown variant `{}`, expected `macos` or `windows`", platform));
  }
  for (const auto& [key, target] : fields) {
    auto it = s.value.find(key);
    if (it == s.value.end()) return oxv::fail(fmt::format("missing field `{}`", key));
    OXV_TRY_VOID(read_text(*it, *target));
  }
  return {};
}

Json Codec<desktop_runtime::ApplicationBinding>::write(const desktop_runtime::ApplicationBinding& v) {
  using desktop_runtime::DesktopPlatform;
  Json out = Json::object();
  if (v.platform == DesktopPlatform::macos) {
    out["platform"] = "macos";
    out["bundle_id"] = v.bundle_id;
    out["team_id"] = v.team_id;
    out["signing_identifier"] = v.signing_identifier;
    out["signature"] = v.signature;
  } else {
    out["platform"] = "windows";
    out["canonical_exe"] = v.canonical_exe;
    out["signer"] = v.signer;
    out["product"] = v.product;
  }
  return out;
}

}  // namespace oxv::record_detail

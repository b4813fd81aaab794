#include "updates/update_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <system_error>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/http.h"
#include "common/record.h"
#include "common/text.h"
#include "common/url.h"
#include "updates/bundle_mirror.h"
#include "updates/canonical_payload.h"
#include "updates/signed_bundle.h"

namespace updates {

const oxv::Record<UpdateModule>& record_fields(oxv::Of<UpdateModule>) {
  using M = UpdateModule;
  static const oxv::Record<M> record("UpdateModule", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("name", &M::name), oxv::required("version", &M::version),
                                     oxv::required("sha256", &M::sha256), oxv::required("url", &M::url),
                                     oxv::required("required", &M::required), oxv::optional("size", &M::size));
  return record;
}

const oxv::Record<UpdateManifest>& record_fields(oxv::Of<UpdateManifest>) {
  using M = UpdateManifest;
  static const oxv::Record<M> record(
      "UpdateManifest", {.unknown = oxv::UnknownKeys::kIgnore}, oxv::required("version", &M::version),
      oxv::required("released_at", &M::released_at), oxv::required("modules", &M::modules),
      oxv::optional("min_shell_version", &M::min_shell_version), oxv::optional("rollout_policy", &M::rollout_policy),
      oxv::required("signature", &M::signature));
  return record;
}

namespace {

constexpr std::array<std::string_view, 6> kUpdateModuleNames = {
    "vantis-shell", "proxy-core", "switch-core", "api-gateway-profile", "codex-bundle", "openclaw-bundle"};

bool upd_blank(std::string_view text) { return oxv::text::trim(text).empty(); }

bool upd_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool upd_same_digest(std::string_view a, std::string_view b) {
  return oxv::text::ascii_lower(a) == oxv::text::ascii_lower(b);
}

std::string upd_os_text(int err) { return std::system_category().message(err); }

// Where the first byte that does not begin a valid UTF-8 sequence stands, as the decoder reports it.
std::optional<std::string> upd_utf8_problem(std::string_view bytes) {
  if (oxv::text::is_valid_utf8(bytes)) return std::nullopt;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > bytes.size() || !oxv::text::is_valid_utf8(bytes.substr(i, len))) break;
    i += len;
  }
  return fmt::format("invalid utf-8 sequence from index {}", i);
}

std::string upd_directory_part(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

oxv::Json UpdateModuleResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["name"] = name;
  out["version"] = version;
  out["required"] = required;
  out["url"] = url;
  out["artifact_path"] = oxv::json::or_null(artifact_path);
  out["artifact_verified"] = artifact_verified;
  return out;
}

oxv::Json UpdateCheckResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["accepted"] = accepted;
  out["manifest_version"] = manifest_version;
  out["released_at"] = released_at;
  out["rollout_policy"] = rollout_policy;
  out["min_shell_version"] = oxv::json::or_null(min_shell_version);
  out["signature_valid"] = signature_valid;
  out["signature_error"] = oxv::json::or_null(signature_error);
  out["rejection_reason"] = oxv::json::or_null(rejection_reason);
  out["modules"] = oxv::Json::array();
  for (const auto& module : modules) out["modules"].push_back(module.to_json());
  return out;
}

oxv::Result<UpdateManifest> parse_update_manifest(std::string_view text) { return oxv::decode_text<UpdateManifest>(text); }

oxv::Json manifest_to_value(const UpdateManifest& manifest) {
  oxv::Json value = oxv::Json::object();
  value["min_shell_version"] = oxv::json::or_null(manifest.min_shell_version);
  value["modules"] = oxv::Json::array();
  for (const auto& module : manifest.modules) {
    oxv::Json entry = oxv::Json::object();
    entry["name"] = module.name;
    entry["required"] = module.required;
    entry["sha256"] = module.sha256;
    if (module.size) entry["size"] = *module.size;
    entry["url"] = module.url;
    entry["version"] = module.version;
    value["modules"].push_back(std::move(entry));
  }
  value["released_at"] = manifest.released_at;
  value["rollout_policy"] = oxv::json::or_null(manifest.rollout_policy);
  value["signature"] = manifest.signature;
  value["version"] = manifest.version;
  return value;
}

std::string update_mirror_prefix() { return bundle_mirror::download_base(); }
std::string controlled_mirror_prefix() { return bundle_mirror::bundle_mirror_base(); }

oxv::Status require_update_mirror(std::string_view url) {
  const std::string prefix = update_mirror_prefix();
  // A dot segment after the prefix, plain or escaped, would leave the update folder.
  if (oxv::url::stays_under(url, prefix)) return {};
  return oxv::fail(fmt::format("OXVANTIS only downloads updates from {}; rejected {}", prefix, url));
}

std::string normalize_download_url(std::string_view url) {
  std::string out(oxv::text::trim(url));
  const std::string controlled = controlled_mirror_prefix();
  if (out.starts_with(controlled)) out = update_mirror_prefix() + out.substr(controlled.size());
  return out;
}

std::string manifest_base_url(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

oxv::Result<std::string> resolve_artifact_url(std::string_view base, std::string_view module_url) {
  const std::string u = normalize_download_url(module_url);
  if (u.starts_with("https://") || u.starts_with("file://")) return u;
  if (u.starts_with("./") && base.starts_with("https://")) {
    std::string_view trimmed = base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return std::string(trimmed) + "/" + u.substr(2);
  }
  if (u.starts_with("http://")) {
    OXV_TRY_VOID(require_update_mirror(u));
    return u;
  }
  return oxv::fail("unsupported artifact url: " + u);
}

oxv::Status validate_relative_artifact_path(std::string_view relative) {
  auto refuse = [&] {
    return oxv::fail("artifact path must stay under the manifest directory: " + std::string(relative));
  };
  if (relative.empty() || relative.find('\\') != std::string_view::npos || relative.starts_with('/')) return refuse();
  bool first = true;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "..") return refuse();
    if (first && segment == ".") return refuse();
    if (!segment.empty() && segment != ".") first = false;
    start = end + 1;
  }
  return {};
}

oxv::Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (!digest) return oxv::fail(digest.error().cause());
  return *digest;
}

oxv::Status validate_version_label(std::string_view label) {
  const std::string_view trimmed = oxv::text::trim(label);
  bool ok = !trimmed.empty() && trimmed.size() <= 64 &&
            (trimmed.front() == 'v' || (trimmed.front() >= '0' && trimmed.front() <= '9')) &&
            trimmed.find("..") == std::string_view::npos;
  for (size_t i = 0; ok && i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  if (ok) return {};
  return oxv::fail("invalid version label: " + oxv::text::quoted(trimmed));
}

std::pair<std::string, std::string> split_version(std::string_view label) {
  std::string_view text = oxv::text::trim(label);
  while (text.starts_with('v')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, dash)), std::string(text.substr(dash + 1))};
}

std::vector<uint64_t> version_numbers(std::string_view core) {
  std::vector<uint64_t> numbers;
  size_t i = 0;
  while (i < core.size()) {
    if (core[i] < '0' || core[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < core.size() && core[j] >= '0' && core[j] <= '9') ++j;
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(core.data() + i, core.data() + j, value);
    if (ec == std::errc() && ptr == core.data() + j) numbers.push_back(value);
    i = j;
  }
  return numbers;
}

namespace {

std::optional<uint64_t> upd_numeric_identifier(std::string_view id) {
  if (id.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec != std::errc() || ptr != id.data() + id.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> upd_split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// <0, 0, >0 as a is lower, equal or higher than b.
int upd_compare_versions(std::string_view a, std::string_view b) {
  const auto [core_a, pre_a] = split_version(a);
  const auto [core_b, pre_b] = split_version(b);
  const auto na = version_numbers(core_a);
  const auto nb = version_numbers(core_b);
  for (size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    const uint64_t x = i < na.size() ? na[i] : 0;
    const uint64_t y = i < nb.size() ? nb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pre_a.empty() || pre_b.empty()) {
    if (pre_a.empty() && pre_b.empty()) return 0;
    return pre_a.empty() ? 1 : -1;
  }
  const auto ia = upd_split_dots(pre_a);
  const auto ib = upd_split_dots(pre_b);
  for (size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    const auto xa = upd_numeric_identifier(ia[i]);
    const auto xb = upd_numeric_identifier(ib[i]);
    if (xa && xb) {
      if (*xa != *xb) return *xa < *xb ? -1 : 1;
    } else if (xa || xb) {
      return xa ? -1 : 1;
    } else if (ia[i] != ib[i]) {
      return ia[i] < ib[i] ? -1 : 1;
    }
  }
  if (ia.size() == ib.size()) return 0;
  return ia.size() < ib.size() ? -1 : 1;
}

}  // namespace

bool version_is_newer(std::string_view a, std::string_view b) { return upd_compare_versions(a, b) > 0; }

oxv::Result<std::string> https_get_limited(std::string_view url, uint64_t limit) {
  OXV_TRY_VOID(require_update_mirror(url));
  oxv::http::Request request;
  request.url = std::string(url);
  request.connect_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::seconds(120);
  auto fetched = signed_bundle::fetch_capped(request, limit);
  if (fetched.too_large) return oxv::fail(fmt::format("update response exceeds {} byte limit", limit));
  if (fetched.status >= 400) {
    return oxv::fail("HTTPS update download failed: " +
                     fmt::format("HTTP status {} for url ({})", fetched.status, url));
  }
  if (fetched.error) {
    if (fetched.error->after_head) return oxv::fail("update response read failed: " + fetched.error->message);
    return oxv::fail("HTTPS update download failed: " + fetched.error->message);
  }
  return std::move(fetched.body);
}

oxv::Result<std::string> fetch_manifest_text(std::string_view url) {
  OXV_TRY(std::string body, https_get_limited(url, kManifestByteLimit));
  if (auto problem = upd_utf8_problem(body)) return oxv::fail("http response is not utf-8: " + *problem);
  return body;
}

oxv::Result<std::string> read_manifest_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return oxv::fail(upd_os_text(errno));
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (bytes.size() <= kManifestByteLimit) {
    const size_t want = std::min<size_t>(buffer.size(), kManifestByteLimit + 1 - bytes.size());
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A FIFO with no writer yet: it has nothing to read now, which reads as an empty file.
      break;
    }
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return oxv::fail("manifest read failed: " + upd_os_text(err));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kManifestByteLimit) return oxv::fail(fmt::format("manifest exceeds {} byte limit", kManifestByteLimit));
  if (auto problem = upd_utf8_problem(bytes)) return oxv::fail("manifest is not utf-8: " + *problem);
  return bytes;
}

oxv::Status verify_manifest_signature(const UpdateManifest& manifest, std::string_view public_key_base64) {
  auto key = oxv::crypto::base64_decode(public_key_base64);
  if (!key) return oxv::fail("invalid signing public key: " + key.error());
  if (key->size() != 32) return oxv::fail("invalid signing public key length");
  if (!oxv::crypto::ed25519_public_key_is_point(*key)) return oxv::fail("invalid public key: Cannot decompress Edwards point");
  auto signature = oxv::crypto::base64_decode(manifest.signature);
  if (!signature) return oxv::fail("signature base64 decode failed: " + signature.error());
  if (signature->size() != 64) return oxv::fail("signature length must be 64 bytes");
  OXV_TRY(const std::string payload, canonical_manifest_payload_from_value(manifest_to_value(manifest)));
  if (!oxv::crypto::ed25519_verify(*key, payload, *signature)) {
    return oxv::fail("signature verify failed: Verification equation was not satisfied");
  }
  return {};
}

namespace {

// The artifact of a local manifest: none when the candidate does not exist; an error when it leaves the
// manifest folder or is not a regular file.
oxv::Result<std::optional<std::filesystem::path>> upd_local_artifact(const UpdateModule& module, std::string_view base,
                                                                     const std::string& u) {
  std::filesystem::path candidate;
  if (u.starts_with("file://")) {
    candidate = std::filesystem::path(u.substr(7));
  } else if (u.starts_with("./")) {
    OXV_TRY_VOID(validate_relative_artifact_path(u.substr(2)));
    candidate = std::filesystem::path(base) / u.substr(2);
  } else {
    return std::optional<std::filesystem::path>();
  }
  std::error_code ec;
  if (!std::filesystem::exists(candidate, ec)) return std::optional<std::filesystem::path>();
  const auto canonical_base = std::filesystem::canonical(std::filesystem::path(base), ec);
  if (ec) return oxv::fail("manifest directory unavailable: " + ec.message());
  const auto canonical_candidate = std::filesystem::canonical(candidate, ec);
  if (ec) return oxv::fail(ec.message());
  const auto status = std::filesystem::status(canonical_candidate, ec);
  if (ec || !oxv::fs::is_within(canonical_candidate, canonical_base) || canonical_candidate == canonical_base ||
      !std::filesystem::is_regular_file(status)) {
    return oxv::fail(fmt::format("{} artifact must live under the manifest directory {}", module.name,
                                 canonical_base.string()));
  }
  return std::optional<std::filesystem::path>(canonical_candidate);
}

}  // namespace

oxv::Result<UpdateCheckResult> validate_manifest(const UpdateManifest& manifest, std::string_view base,
                                                 std::string_view public_key_base64) {
  if (upd_blank(manifest.version)) return oxv::fail("manifest version is required");
  OXV_TRY_VOID(validate_version_label(manifest.version));
  if (upd_blank(manifest.released_at)) return oxv::fail("manifest released_at is required");
  if (upd_blank(manifest.signature)) return oxv::fail("manifest signature is required");
  if (manifest.modules.empty()) return oxv::fail("manifest must declare at least one module");
  const bool remote = base.starts_with("https://");

  UpdateCheckResult result;
  result.manifest_version = manifest.version;
  result.released_at = manifest.released_at;
  result.rollout_policy = manifest.rollout_policy.value_or("all");
  result.min_shell_version = manifest.min_shell_version;
  std::vector<std::string_view> seen;
  for (const auto& module : manifest.modules) {
    const std::string& name = module.name;
    if (upd_blank(name)) return oxv::fail("module name is required");
    if (std::find(kUpdateModuleNames.begin(), kUpdateModuleNames.end(), name) == kUpdateModuleNames.end()) {
      return oxv::fail("unsupported module " + name);
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return oxv::fail("duplicate module " + name);
    seen.push_back(name);
    if (upd_blank(module.version)) return oxv::fail(name + " version is required");
    if (auto label = validate_version_label(module.version); !label) return oxv::fail(name + ": " + label.error());
    if (module.size && *module.size > kMaxArtifactBytes) {
      return oxv::fail(fmt::format("{} declared size exceeds {} bytes", name, kMaxArtifactBytes));
    }
    if (!upd_hex64(module.sha256)) return oxv::fail(name + " sha256 is invalid");
    if (upd_blank(module.url)) return oxv::fail(name + " url is required");
    const std::string u = normalize_download_url(module.url);
    if (u.starts_with("file://")) {
      if (remote) return oxv::fail(name + " remote manifest may not reference file:// artifacts");
    } else if (u.starts_with("./")) {
      OXV_TRY_VOID(validate_relative_artifact_path(u.substr(2)));
      if (remote) {
        OXV_TRY(const std::string resolved, resolve_artifact_url(base, u));
        OXV_TRY_VOID(require_update_mirror(resolved));
      }
    } else if (u.starts_with("https://") || u.starts_with("http://")) {
      OXV_TRY_VOID(require_update_mirror(u));
    } else {
      return oxv::fail("unsupported artifact url: " + u);
    }

    UpdateModuleResult entry;
    entry.name = name;
    entry.version = module.version;
    entry.required = module.required;
    entry.url = module.url;
    if (!remote) {
      OXV_TRY(const auto artifact, upd_local_artifact(module, base, u));
      if (artifact) {
        entry.artifact_path = artifact->string();
        OXV_TRY(const std::string digest, file_sha256_hex(*artifact));
        bool verified = upd_same_digest(digest, module.sha256);
        if (verified && module.size) {
          std::error_code ec;
          const auto length = std::filesystem::file_size(*artifact, ec);
          if (ec) return oxv::fail(ec.message());
          verified = length == *module.size;
        }
        entry.artifact_verified = verified;
      }
    }
    result.modules.push_back(std::move(entry));
  }

  auto signature = verify_manifest_signature(manifest, public_key_base64);
  result.signature_valid = signature.has_value();
  result.accepted = result.signature_valid;
  if (!signature) {
    result.signature_error = signature.error();
    result.rejection_reason = "signature rejected: " + signature.error();
  }
  return result;
}

oxv::Result<UpdateCheckResult> check_manifest_text(std::string_view text, std::string_view base,
                                                   std::string_view public_key_base64) {
  OXV_TRY(const UpdateManifest manifest, parse_update_manifest(text));
  return validate_manifest(manifest, base, public_key_base64);
}

std::string local_manifest_base(std::string_view path) { return upd_directory_part(path); }

oxv::Result<UpdateCheckResult> check_manifest_file(const std::filesystem::path& path, std::string_view public_key_base64) {
  const std::string base = local_manifest_base(path.string());
  OXV_TRY(const std::string text, read_manifest_file(path));
  return check_manifest_text(text, base, public_key_base64);
}

oxv::Result<UpdateCheckResult> check_manifest_source(std::string_view source, std::string_view public_key_base64) {
  const std::string trimmed(oxv::text::trim(source));
  if (trimmed.starts_with("https://")) {
    OXV_TRY_VOID(require_update_mirror(trimmed));
    OXV_TRY(const std::string text, fetch_manifest_text(trimmed));
    return check_manifest_text(text, manifest_base_url(trimmed), public_key_base64);
  }
  if (trimmed.starts_with("http://")) {
    return oxv::fail(fmt::format("OXVANTIS only downloads updates from {}; rejected {}", update_mirror_prefix(), trimmed));
  }
  return check_manifest_file(trimmed, public_key_base64);
}

}  // namespace updates

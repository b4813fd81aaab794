// Signed update manifests of the application's modules: the manifest record and its reader, where a
// manifest may come from (the HTTPS update mirror or a local file), the field checks module by module,
// the local artifacts beside a local manifest, version labels and their precedence, and the Ed25519
// check over the canonical payload. A check reads and verifies; it writes nothing.
//
// The update mirror prefix is the HTTPS download base and the controlled plain-HTTP mirror prefix is
// the bundle mirror base (updates/bundle_mirror.h); URLs on the second are rewritten onto the first.
// The verifying key is passed in by the caller (the market's one verifying key).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace updates {

inline constexpr uint64_t kManifestByteLimit = 1048576;
inline constexpr uint64_t kMaxArtifactBytes = 536870912;

struct UpdateModule {
  std::string name;
  std::string version;
  std::string sha256;
  std::string url;
  bool required = false;
  std::optional<uint64_t> size;
};

struct UpdateManifest {
  std::string version;
  std::string released_at;
  std::vector<UpdateModule> modules;
  std::optional<std::string> min_shell_version;
  std::optional<std::string> rollout_policy;
  std::string signature;
};

struct UpdateModuleResult {
  std::string name;
  std::string version;
  bool required = false;
  std::string url;
  std::optional<std::string> artifact_path;
  bool artifact_verified = false;

  oxv::Json to_json() const;
};

struct UpdateCheckResult {
  bool accepted = false;
  std::string manifest_version;
  std::string released_at;
  std::string rollout_policy;
  std::optional<std::string> min_shell_version;
  bool signature_valid = false;
  std::optional<std::string> signature_error;
  std::optional<std::string> rejection_reason;
  std::vector<UpdateModuleResult> modules;

  oxv::Json to_json() const;
};

// The manifest text read as a record: a missing required member, a wrong type or a repeated member
// gives the JSON reader's message.
oxv::Result<UpdateManifest> parse_update_manifest(std::string_view text);
// The typed manifest as the JSON value its signature covers (members the reader ignores are gone).
oxv::Json manifest_to_value(const UpdateManifest& manifest);

// Prefixes in effect: "https://<update host>/downloads/oxvantis-bundles/" and
// "http://<mirror host>:9999/downloads/oxvantis-bundles/".
std::string update_mirror_prefix();
std::string controlled_mirror_prefix();

// The URL begins with the update mirror prefix and has no ".." segment (plain or percent-encoded) after it.
oxv::Status require_update_mirror(std::string_view url);
std::string normalize_download_url(std::string_view url);
std::string manifest_base_url(std::string_view url);
oxv::Result<std::string> resolve_artifact_url(std::string_view base, std::string_view module_url);
oxv::Status validate_relative_artifact_path(std::string_view relative);
oxv::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

oxv::Status validate_version_label(std::string_view label);
// Trimmed, leading "v"s removed, build metadata cut; {core, pre-release (empty: none)}.
std::pair<std::string, std::string> split_version(std::string_view label);
std::vector<uint64_t> version_numbers(std::string_view core);
bool version_is_newer(std::string_view a, std::string_view b);

// One GET on the update mirror: the body, at most `limit` bytes.
oxv::Result<std::string> https_get_limited(std::string_view url, uint64_t limit);
oxv::Result<std::string> fetch_manifest_text(std::string_view url);
oxv::Result<std::string> read_manifest_file(const std::filesystem::path& path);

oxv::Status verify_manifest_signature(const UpdateManifest& manifest, std::string_view public_key_base64);
oxv::Result<UpdateCheckResult> validate_manifest(const UpdateManifest& manifest, std::string_view base,
                                                 std::string_view public_key_base64);
oxv::Result<UpdateCheckResult> check_manifest_text(std::string_view text, std::string_view base,
                                                   std::string_view public_key_base64);
oxv::Result<UpdateCheckResult> check_manifest_file(const std::filesystem::path& path, std::string_view public_key_base64);
oxv::Result<UpdateCheckResult> check_manifest_source(std::string_view source, std::string_view public_key_base64);

// The directory part of a local manifest path, "." when it has none.
std::string local_manifest_base(std::string_view path);

}  // namespace updates

// Installs the office engine pack and a managed Node.js runtime when the lookups find none: a signed
// manifest is fetched from the bundle mirrors and verified (Ed25519 over its canonical payload, with the
// one verifying key of signed manifests), the archive it names is streamed to disk and hashed, checked
// against the manifest's SHA-256, unpacked safely into a staging folder and moved into place, and
// "current.json" of the install root is switched to it by one rename. The command runner calls both
// installs before every run of the pack, the "quillmark_ensure_runtime" command on request. Each install
// holds its own process-wide lock for its whole run, so callers that waited reuse the first install.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace agent::quillmark_bridge {

inline constexpr std::string_view kManifestUrlSetting = "OXVANTIS_QUILLMARK_MANIFEST_URL";
inline constexpr std::string_view kNodeManifestUrlSetting = "OXVANTIS_QUILLMARK_NODE_MANIFEST_URL";
inline constexpr std::string_view kDisableLanMirrorSetting = "OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK";

// A manifest body is held in memory: at most 1 MiB.
inline constexpr uint64_t kMaxManifestBytes = 1048576;
// An archive body is streamed to disk in pieces of at most 128 KiB and may hold at most 120 MiB.
inline constexpr size_t kArchiveChunkBytes = 131072;
inline constexpr uint64_t kMaxArchiveBytes = 125829120;
// The declared content of all entries of an archive together.
inline constexpr uint64_t kMaxExtractedBytes = 314572800;

inline constexpr std::string_view kNodeUnavailable =
    "未找到可用的内置 Node.js 运行时（已尝试本机环境与受控签名运行时拉取）";

// The signed description of one downloadable version (engine pack or Node.js runtime). Unknown members
// of the document are ignored and are not part of the signed payload.
struct HeadlessRemoteManifest {
  std::string version;
  std::string released_at;
  std::string archive_url;
  std::string sha256;
  std::string signature;

  // The five members, the signature included.
  oxv::Json to_json_value() const;
};
const oxv::Record<HeadlessRemoteManifest>& record_fields(oxv::Of<HeadlessRemoteManifest>);

// One place to try: a URL, and the Host header to send there (the LAN mirror's).
struct DownloadCandidate {
  std::string url;
  std::optional<std::string> host_header;
};

// The trusted base (download base or bundle mirror base) that `url` begins with, byte for byte; else
// "quillmark-headless-untrusted-url: <url>".
oxv::Result<std::string> trusted_download_prefix(std::string_view url);
// The HTTPS form first, then the bundle mirror form, then (when OXVANTIS_LAN_MIRROR_BASE names one and
// OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK is not set) the LAN mirror with the mirror's Host header.
oxv::Result<std::vector<DownloadCandidate>> download_candidates(std::string_view url);

// The manifest URLs in effect: the setting as given, or the default below the download base.
std::string headless_manifest_url();
std::string node_manifest_url();
// "linux-x64" or "linux-arm64" (the build's machine).
std::string_view node_platform_tag();

// The body of the first candidate that answers, at most 1 MiB, redirects taken as they are.
oxv::Result<std::string> fetch_manifest_bytes(std::string_view url);
// "quillmark-headless-manifest-json: <cause>" when the bytes are not such a document.
oxv::Result<HeadlessRemoteManifest> parse_headless_manifest(std::string_view bytes);
// The checks in order: fields (a version that is not one plain folder name included), sha256 form,
// trusted archive URL, the Ed25519 signature with the verifying key in effect.
oxv::Status verify_headless_manifest(const HeadlessRemoteManifest& manifest);
// Streams the archive into `destination` and returns its SHA-256 in lower-case hex.
oxv::Result<std::string> download_archive(std::string_view url, const std::filesystem::path& destination);
// Unpacks `archive` below `destination`: names confined to the folder, links written as plain files,
// permission bits limited to 0755.
oxv::Status extract_zip_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The located pack, or the pack installed from the signed manifest.
oxv::Result<HeadlessPack> ensure_headless_pack();
// The located Node.js executable, or the one of a managed install, or the browser runtime's.
oxv::Result<std::filesystem::path> ensure_headless_node();

}  // namespace agent::quillmark_bridge

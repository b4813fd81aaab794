/*
 * Finds the headless pack and the Node.js executable, or downloads and installs them into
 * versioned folders. Both installs run through install_fetch_and_extract: fetch a manifest, parse
 * and verify it, download its archive, compare the digest and unpack into a staging folder. The
 * caller then checks the layout, renames the folder to its final name and writes the pointer to
 * it. Each URL is expanded by download_candidates into several hosts that are tried in turn. One
 * mutex per kind of install keeps threads of this process from working on the same paths at once.
 */
#include "agent/quillmark_bridge/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/http.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/zip.h"
#include "converter_bridge/format_converter.h"
#include "module_market/manifest_signature.h"
#include "updates/bundle_mirror.h"
#include "updates/signed_bundle.h"

namespace agent::quillmark_bridge {

namespace stdfs = std::filesystem;
namespace mirror = updates::bundle_mirror;
namespace bundle = updates::signed_bundle;

namespace {

// The limits are set on each request, so every candidate gets a fresh allowance: three manifest
// candidates at 60 s each can take up to 180 s before the fetch gives up.
constexpr std::chrono::milliseconds kInstallConnectTimeout{10000};
constexpr std::chrono::milliseconds kManifestTimeout{60000};
constexpr std::chrono::milliseconds kArchiveTimeout{300000};

oxv::http::Request install_request(const DownloadCandidate& candidate, std::chrono::milliseconds total) {
  oxv::http::Request request;
  request.url = candidate.url;
  request.connect_timeout = kInstallConnectTimeout;
  request.total_timeout = total;
  // Only a candidate that carries a host_header overrides Host; download_candidates sets one for
  // the LAN mirror alone.
  if (candidate.host_header) request.headers.push_back({"Host", *candidate.host_header});
  return request;
}

// Drops the removal's result so that a failed cleanup does not replace the error or result the
// caller is about to return.
void install_remove_quietly(const stdfs::path& path) { (void)oxv::fs::remove_all(path); }

// {"version", "path"} into "current.json.tmp", then renamed over "current.json".
oxv::Status install_write_pointer(const stdfs::path& root, const std::string& version, const stdfs::path& folder) {
  return bundle::write_pointer(root, version, folder, format_converter::replace_file);
}

// The staging folder itself when it holds what `found` looks for, else its one subfolder that does.
template <class Found>
oxv::Result<std::optional<stdfs::path>> install_choose_source(const stdfs::path& staging, const Found& found) {
  // Handles both archive shapes: files at the top, or everything inside one wrapper folder. Two or
  // more subfolders give an empty optional even if one of them would match, while loose files
  // beside a single folder do not matter.
  if (found(staging)) return std::optional<stdfs::path>(staging);
  std::error_code ec;
  std::vector<stdfs::path> folders;
  stdfs::directory_iterator it(staging, ec);
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    // An entry whose type cannot be read is not counted as a folder; its separate error code keeps
    // that from ending the scan.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) folders.push_back(it->path());
  }
  if (ec) return oxv::fail(ec.message());
  if (folders.size() == 1 && found(folders.front())) return std::optional<stdfs::path>(folders.front());
  return std::optional<stdfs::path>();
}

// All three paths sit directly under the root, so the finished folder can be renamed into place
// instead of copied. Version 1.2.0 gives 1.2.0.zip.part, 1.2.0.tmp-install and 1.2.0.
struct InstallArchive {
  stdfs::path part;     // root/V.zip.part
  stdfs::path staging;  // root/V.tmp-install
  stdfs::path final;    // root/V
};

// Manifest, verification, download and digest check, shared by both installs. The archive is left
// extracted in the staging folder.
oxv::Result<std::pair<HeadlessRemoteManifest, InstallArchive>> install_fetch_and_extract(const std::string& manifest_url,
                                                                                        const stdfs::path& root) {
  OXV_TRY(const std::string bytes, fetch_manifest_bytes(manifest_url));
  OXV_TRY(HeadlessRemoteManifest manifest, parse_headless_manifest(bytes));
  // Must come before the version is used in path names and before archive_url is fetched.
  OXV_TRY_VOID(verify_headless_manifest(manifest));
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) return oxv::fail(ec.message());
  InstallArchive archive{root / (manifest.version + ".zip.part"), root / (manifest.version + ".tmp-install"),
                         root / manifest.version};
  OXV_TRY(const std::string digest, download_archive(manifest.archive_url, archive.part));
  // Hex digits may come in either case, so both digests are lowered before the comparison. On a
  // mismatch the archive is deleted and nothing is unpacked.
  if (oxv::text::ascii_lower(digest) != oxv::text::ascii_lower(manifest.sha256)) {
    install_remove_quietly(archive.part);
    return oxv::fail("quillmark-headless-checksum-mismatch");
  }
  // Clears what an interrupted earlier install of the same version may have left, so that old
  // files do not mix with the new ones.
  install_remove_quietly(archive.staging);
  stdfs::create_directories(archive.staging, ec);
  if (ec) return oxv::fail(ec.message());
  if (auto extracted = extract_zip_archive(archive.part, archive.staging); !extracted) {
    install_remove_quietly(archive.staging);
    install_remove_quietly(archive.part);
    return oxv::fail(extracted.error());
  }
  return std::pair{std::move(manifest), std::move(archive)};
}

// Separate from the node mutex, so a pack install and a Node.js install do not wait for each
// other. Initialisation of the local static is thread-safe in C++.
std::mutex& install_pack_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& install_node_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The fallback is used when the setting is unset or not valid UTF-8.
std::string install_url_setting(std::string_view name, std::string fallback) {
  auto value = oxv::settings::get(name);
  if (!value || !oxv::text::is_valid_utf8(*value)) return fallback;
  return *value;
}

// Call with install_node_mutex held, as ensure_headless_node does: the function deletes and
// recreates fixed paths under the root.
oxv::Result<stdfs::path> install_managed_node() {
  const stdfs::path root = node_runtime_root();
  OXV_TRY(auto fetched, install_fetch_and_extract(node_manifest_url(), root));
  auto& [manifest, archive] = fetched;
  // The layout is checked while the files are still in staging, so an unusable archive does not
  // displace the folder already installed for that version.
  if (!node_executable_in(archive.staging)) {
    install_remove_quietly(archive.staging);
    install_remove_quietly(archive.part);
    return oxv::fail("quillmark-headless-layout-invalid");
  }
  // A rename cannot replace a folder that has files in it, so an earlier install of the same
  // version has to go first.
  install_remove_quietly(archive.final);
  std::error_code ec;
  stdfs::rename(archive.staging, archive.final, ec);
  if (ec) return oxv::fail(ec.message());
  // Looked up again because the path found in staging no longer exists after the rename.
  auto node = node_executable_in(archive.final);
  if (!node) return oxv::fail("quillmark-headless-install-incomplete");
  ::chmod(node->c_str(), 0755);
  // Written only once the executable has been found in its final folder, so the pointer does not
  // name a folder that is still being filled.
  OXV_TRY_VOID(install_write_pointer(root, manifest.version, archive.final));
  install_remove_quietly(archive.part);
  return *node;
}

}  // namespace

oxv::Json HeadlessRemoteManifest::to_json_value() const { return oxv::encode(*this); }

// All five keys are required, while unknown ones are ignored, so a manifest may carry extra keys.
// Those do not reach verify_headless_manifest, which passes on the record encoded again by
// to_json_value.
const oxv::Record<HeadlessRemoteManifest>& record_fields(oxv::Of<HeadlessRemoteManifest>) {
  using M = HeadlessRemoteManifest;
  static const oxv::Record<M> record("HeadlessRemoteManifest", {.unknown = oxv::UnknownKeys::kIgnore},
                                     oxv::required("version", &M::version),
                                     oxv::required("released_at", &M::released_at),
                                     oxv::required("archive_url", &M::archive_url),
                                     oxv::required("sha256", &M::sha256), oxv::required("signature", &M::signature));
  return record;
}

// Returns the base that matched, not just a yes or no, because download_candidates cuts it off to
// build the same path on other hosts. The download base is tested first.
oxv::Result<std::string> trusted_download_prefix(std::string_view url) {
  for (std::string base : {mirror::download_base(), mirror::bundle_mirror_base()}) {
    if (url.starts_with(base)) return base;
  }
  return oxv::fail(fmt::format("quillmark-headless-untrusted-url: {}", url));
}

// The download base goes first whichever base the URL came with. With bases D and M, both D +
// "a.zip" and M + "a.zip" yield D + "a.zip", then M + "a.zip". A URL under neither base is an
// error, and no request is made.
oxv::Result<std::vector<DownloadCandidate>> download_candidates(std::string_view url) {
  OXV_TRY(const std::string base, trusted_download_prefix(url));
  const std::string rest(url.substr(base.size()));
  const std::string https = mirror::download_base();
  std::vector<DownloadCandidate> out;
  if (base == https) {
    out.push_back({std::string(url), std::nullopt});
    out.push_back({mirror::bundle_mirror_base() + rest, std::nullopt});
  } else {
    out.push_back({https + rest, std::nullopt});
    out.push_back({std::string(url), std::nullopt});
  }
  // A LAN mirror is asked only when one is configured.
  if (auto lan = mirror::lan_mirror_base(); lan && !oxv::settings::get(kDisableLanMirrorSetting)) {
    // Comes last, after both public candidates. A value present for kDisableLanMirrorSetting
    // leaves it out, whatever that value says.
    out.push_back({*lan + rest, mirror::lan_host_header()});
  }
  return out;
}

std::string_view node_platform_tag() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-x64";
#endif
}

std::string headless_manifest_url() {
  return install_url_setting(kManifestUrlSetting, mirror::download_base() + "quillmark-headless/latest.json");
}

std::string node_manifest_url() {
  return install_url_setting(kNodeManifestUrlSetting, fmt::format("{}quillmark-headless/node-{}-latest.json",
                                                                  mirror::download_base(), node_platform_tag()));
}

// A refused connection or a status of 400 and above moves on to the next candidate; an oversized
// reply or a failure after the response head ends the fetch. The error returned at the end is that
// of the last candidate tried. It is always set there, since download_candidates yields at least
// two entries.
oxv::Result<std::string> fetch_manifest_bytes(std::string_view url) {
  OXV_TRY(const auto candidates, download_candidates(url));
  std::string last_error;
  for (const auto& candidate : candidates) {
    auto fetched = bundle::fetch_capped(install_request(candidate, kManifestTimeout), kMaxManifestBytes);
    if (fetched.too_large) return oxv::fail("quillmark-headless-response-too-large");
    if (!fetched.error) return std::move(fetched.body);
    // Tested before after_head, so an HTTP error status leads to the next candidate and is not
    // reported as a read failure.
    if (fetched.status >= 400) {
      last_error = fmt::format("quillmark-headless-fetch ({}): {}", candidate.url,
                               bundle::status_error(fetched.status, candidate.url));
      continue;
    }
    if (fetched.error->after_head) return oxv::fail("quillmark-headless-read: " + fetched.error->message);
    last_error = fmt::format("quillmark-headless-fetch ({}): {}", candidate.url, fetched.error->message);
  }
  return oxv::fail(last_error);
}

oxv::Result<HeadlessRemoteManifest> parse_headless_manifest(std::string_view bytes) {
  auto manifest = oxv::decode_text<HeadlessRemoteManifest>(bytes);
  if (!manifest) return oxv::fail("quillmark-headless-manifest-json: " + manifest.error());
  return manifest;
}

oxv::Status verify_headless_manifest(const HeadlessRemoteManifest& manifest) {
  return bundle::verify_manifest(
      {manifest.version, manifest.released_at, manifest.archive_url, manifest.sha256, manifest.signature},
      manifest.to_json_value(),
      {.prefix = "quillmark-headless",
       .public_key_base64 = module_market::market_public_key(),
       .trusted_url = [](std::string_view url) -> oxv::Status {
         const std::string archive_url(oxv::text::trim(url));
         if (!trusted_download_prefix(archive_url)) return oxv::fail("quillmark-headless-untrusted-url: " + archive_url);
         return {};
       }});
}

// Unlike fetch_manifest_bytes, a transfer that breaks off after the response head is retried with
// the next candidate. The result is the digest of what was streamed, which the caller compares
// with the manifest.
oxv::Result<std::string> download_archive(std::string_view url, const stdfs::path& destination) {
  OXV_TRY(const auto candidates, download_candidates(url));
  std::string last_error;
  for (const auto& candidate : candidates) {
    auto streamed = bundle::stream_to_file(install_request(candidate, kArchiveTimeout), destination,
                                           {.max_bytes = kMaxArchiveBytes, .chunk_bytes = kArchiveChunkBytes},
                                           "quillmark-headless");
    // Fatal errors end the download without trying other hosts; a file that grew past the size
    // limit is deleted first.
    if (streamed.fatal) {
      if (streamed.too_large) install_remove_quietly(destination);
      return oxv::fail(*streamed.fatal);
    }
    if (streamed.error) {
      if (streamed.status >= 400) {
        last_error = fmt::format("quillmark-headless-archive-fetch ({}): {}", candidate.url,
                                 bundle::status_error(streamed.status, candidate.url));
      } else if (streamed.error->after_head) {
        // Drops the partial file before another host is tried.
        install_remove_quietly(destination);
        last_error = fmt::format("quillmark-headless-archive-read ({}): {}", candidate.url, streamed.error->message);
      } else {
        last_error = fmt::format("quillmark-headless-archive-fetch ({}): {}", candidate.url, streamed.error->message);
      }
      continue;
    }
    // No error was reported, yet the destination was never opened, so there is no file to go with
    // a digest.
    if (!streamed.opened) return oxv::fail(std::string("quillmark-headless-archive-write: no response body"));
    return std::move(streamed.digest);
  }
  return oxv::fail(last_error);
}

// Cleaning up after a failed extraction is left to the caller; install_fetch_and_extract removes
// both the staging folder and the archive.
oxv::Status extract_zip_archive(const stdfs::path& archive, const stdfs::path& destination) {
  return bundle::extract_zip(archive, destination, kMaxExtractedBytes, "quillmark-headless");
}

oxv::Result<HeadlessPack> ensure_headless_pack() {
  if (auto pack = discover_headless_pack()) return *pack;
  std::lock_guard lock(install_pack_mutex());
  // Asked again under the lock, because another thread may have finished the install while this
  // one waited. The first lookup spares callers the lock once a pack is there.
  if (auto pack = discover_headless_pack()) return *pack;
  const stdfs::path root = headless_pack_root();
  OXV_TRY(auto fetched, install_fetch_and_extract(headless_manifest_url(), root));
  auto& [manifest, archive] = fetched;
  OXV_TRY(const auto source, install_choose_source(archive.staging, [](const stdfs::path& folder) {
            return headless_pack_at(folder).has_value();
          }));
  if (!source) {
    install_remove_quietly(archive.staging);
    install_remove_quietly(archive.part);
    return oxv::fail("quillmark-headless-layout-invalid");
  }
  install_remove_quietly(archive.final);
  std::error_code ec;
  stdfs::rename(*source, archive.final, ec);
  if (ec) return oxv::fail(ec.message());
  // When the pack was in a subfolder, the rename moved only that subfolder and the staging folder
  // remains. Otherwise staging itself was renamed and there is nothing to remove.
  if (*source != archive.staging) install_remove_quietly(archive.staging);
  OXV_TRY_VOID(install_write_pointer(root, manifest.version, archive.final));
  install_remove_quietly(archive.part);
  // Read from the final folder, since the staging path that passed the earlier check is gone.
  auto pack = headless_pack_at(archive.final);
  if (!pack) return oxv::fail("quillmark-headless-install-incomplete");
  return *pack;
}

// Tries the sources in order: an executable already found, a managed install, then the browser
// runtime's installer. A failed managed install is not returned as an error; it only leads to the
// next source.
oxv::Result<stdfs::path> ensure_headless_node() {
  if (auto node = discover_headless_node()) return *node;
  std::lock_guard lock(install_node_mutex());
  if (auto node = discover_headless_node()) return *node;
  if (auto managed = install_managed_node()) return *managed;
  if (auto install = browser_runtime_node().install_node) {
    std::error_code ec;
    // The installer's answer is accepted only if it names an existing regular file.
    if (auto node = install(); node && stdfs::is_regular_file(*node, ec)) return *node;
  }
  // A Node.js that a command could replace is not run outside the commands' namespace: say which.
  if (const auto passed = replaceable_nodes_passed_over(); !passed.empty()) {
    std::string files;
    // The separator goes in front of every path but the first, so two files a and b read "a、b".
    for (const auto& file : passed) files += (files.empty() ? "" : "、") + display_path(file);
    return oxv::fail(std::string(kNodeUnavailable) + "；可被命令改写而未采用：" + files);
  }
  return oxv::fail(std::string(kNodeUnavailable));
}

}  // namespace agent::quillmark_bridge

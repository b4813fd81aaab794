// The download client of the market app bundles. Packages come only from the controlled mirror's bundle
// folder, over plain HTTP/1.1 on raw TCP: the URL policy (applied to configured URLs and to every URL of
// the offline bundle manifest), the endpoints of one URL (the mirror itself, then a configured LAN mirror
// asked for the same path with the same Host line), one GET per endpoint with time-outs and a limit on
// the whole request, chunked or length-delimited bodies streamed to a file under a byte cap, with
// progress reports a few times a second. Synchronous, no state: every download resolves, connects and
// closes its own connection and reads the settings again.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_bundle/bundle_records.h"
#include "common/json.h"
#include "common/result.h"

namespace codex_bundle {

// The most body bytes one download may write (default 4 GiB), and the seconds one request to one
// endpoint may take from connecting to its last byte (default 3600).
inline constexpr std::string_view kDownloadMaxBytesSetting = "OXVANTIS_BUNDLE_DOWNLOAD_MAX_BYTES";
inline constexpr std::string_view kDownloadTimeoutSetting = "OXVANTIS_BUNDLE_DOWNLOAD_TIMEOUT_SECS";

// The bundle base in effect, without its final "/": OXVANTIS_BUNDLE_MIRROR_BASE, else the built-in
// controlled mirror. Every accepted URL is this base or lies below it.
std::string mirror_bundle_base();

struct ControlledMirrorUrl {
  std::string host;  // the authority before its last ":", trimmed; never empty
  std::string path;  // from the first "/" after the authority, query and fragment included
  std::uint16_t port = 80;
};

struct MirrorEndpoint {
  std::string host;
  std::string label;  // "public" or "lan fallback"
  std::uint16_t port = 80;
};

// Body bytes written so far and the declared total when known.
using ProgressObserver = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// A connected TCP socket; closed when the object goes.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The URL equals the bundle base or begins with it and "/", compared exactly (no normalisation), and
// has no ".." segment (plain or percent-encoded) below it; else
// "OXVANTIS only downloads bundles from <base>/; rejected <url>", the URL as given but with a user part
// and credential values masked ("http://REDACTED@...", "token=[REDACTED]").
oxv::Status validate_controlled_mirror_url(std::string_view url);
oxv::Result<ControlledMirrorUrl> parse_http_url(std::string_view url);
// The URL's own host first ("public"), then the LAN mirror ("lan fallback") when
// OXVANTIS_LAN_MIRROR_BASE names one and OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK is not a true flag.
std::vector<MirrorEndpoint> controlled_mirror_endpoints(const ControlledMirrorUrl& url);
// Resolves and connects, 8 seconds per address.
oxv::Result<TcpStream> connect_http_endpoint(const std::string& host, std::uint16_t port);
// One GET over one endpoint into `destination`, under the byte cap and the request limit of the
// settings above; a partial file stays on failure.
oxv::Status http_download_to_path_from_endpoint(const ControlledMirrorUrl& url, const MirrorEndpoint& endpoint,
                                                 const std::filesystem::path& destination,
                                                 const ProgressObserver& progress);
// The download with endpoint fallback; the entry point of the install steps. Refuses a mirror setting
// that is not a whole base; removes the partial file when every endpoint failed.
oxv::Status http_download_to_path(std::string_view url, const std::filesystem::path& destination,
                                  const ProgressObserver& progress);
oxv::Result<std::string> decode_chunked_body(std::string_view body);
// Every "http://" or "https://" string of `value` must pass the URL policy; else
// "<policy error> in bundle-manifest.json at <JSON path>" for the first one, depth first.
oxv::Status validate_manifest_urls(const oxv::Json& value, std::string_view path);
// Why the configuration's download cannot be used (its manifest error, or a URL outside the mirror).
std::optional<std::string> validate_configured_download_url(const MarketAppConfig& config);

}  // namespace codex_bundle

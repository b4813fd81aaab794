// Where the signed runtime bundles (the office engine pack, its Node.js runtime, the browser runtime) are
// downloaded from: the HTTPS download base, the controlled plain-HTTP mirror and the LAN mirror, each a
// whole base URL ending in "/downloads/oxvantis-bundles/". Only the first two are trusted: a manifest or
// archive URL must begin with one of them. The LAN mirror is reached by address and told the controlled
// mirror's host in the Host header. Each base is a setting whose built-in value is the default, so tests
// point them at a loopback server.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace updates::bundle_mirror {

inline constexpr std::string_view kBasePath = "/downloads/oxvantis-bundles/";

inline constexpr std::string_view kDownloadBaseSetting = "OXVANTIS_DOWNLOAD_BASE";
inline constexpr std::string_view kBundleMirrorBaseSetting = "OXVANTIS_BUNDLE_MIRROR_BASE";
inline constexpr std::string_view kLanMirrorBaseSetting = "OXVANTIS_LAN_MIRROR_BASE";

inline constexpr std::string_view kBuiltinDownloadBase = "https://downloads.oxvantis.com/downloads/oxvantis-bundles/";
inline constexpr std::string_view kBuiltinBundleMirrorBase = "http://mirror.oxvantis.com:9999/downloads/oxvantis-bundles/";
inline constexpr std::string_view kBuiltinLanMirrorBase = "http://10.10.0.80:80/downloads/oxvantis-bundles/";

// The bases in effect: the setting when it is set, not blank and ends with kBasePath (taken trimmed),
// else the built-in value. A value that is not a whole base would let a shorter prefix pass as trusted.
std::string download_base();
std::string bundle_mirror_base();
std::string lan_mirror_base();

// The Host header sent to the LAN mirror: host, and ":port" when one is written, of the controlled
// mirror's base.
std::string lan_host_header();

}  // namespace updates::bundle_mirror

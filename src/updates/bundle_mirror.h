// Where the signed runtime bundles (the office engine pack, its Node.js runtime, the browser runtime) are
// downloaded from: the HTTPS download base, the controlled plain-HTTP mirror and, only when one is
// configured, a LAN mirror, each a whole base URL ending in "/downloads/oxvantis-bundles/". Only the first
// two are trusted: a manifest or archive URL must begin with one of them. The LAN mirror is reached by
// address and told the controlled mirror's host in the Host header. The first two bases are settings
// whose built-in value is the default, so tests point them at a loopback server; the LAN mirror has no
// built-in address, since no request may go to a local-network host nobody named.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace updates::bundle_mirror {

inline constexpr std::string_view kBasePath = "/downloads/oxvantis-bundles/";

inline constexpr std::string_view kDownloadBaseSetting = "OXVANTIS_DOWNLOAD_BASE";
inline constexpr std::string_view kBundleMirrorBaseSetting = "OXVANTIS_BUNDLE_MIRROR_BASE";
inline constexpr std::string_view kLanMirrorBaseSetting = "OXVANTIS_LAN_MIRROR_BASE";

inline constexpr std::string_view kBuiltinDownloadBase = "https://downloads.oxvantis.com/downloads/oxvantis-bundles/";
inline constexpr std::string_view kBuiltinBundleMirrorBase = "http://mirror.oxvantis.com:9999/downloads/oxvantis-bundles/";

// The bases in effect: the setting when it is set, not blank and a whole base (taken trimmed),
// else the built-in value. A value that is not a whole base would let a shorter prefix pass as trusted;
// validate_settings refuses such a value when the program starts, so it never stands in silently.
std::string download_base();
std::string bundle_mirror_base();
// The LAN mirror's base when OXVANTIS_LAN_MIRROR_BASE names a whole base; nothing otherwise.
std::optional<std::string> lan_mirror_base();

// Every mirror setting that is set and not blank must end with kBasePath, else
// "<setting> must be a URL ending in /downloads/oxvantis-bundles/"; and be an http or https URL with a
// host, no query or fragment and no dot segment, else "<setting> must be an http or https URL without
// query, fragment or dot segments". The value itself is left out of the
// text: a mirror URL may carry a user part.
oxv::Status validate_settings();

// The Host header sent to the LAN mirror: host, and ":port" when one is written, of the controlled
// mirror's base.
std::string lan_host_header();

}  // namespace updates::bundle_mirror

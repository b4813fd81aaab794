// The download half of installing a market package: the signed catalog entry must offer exactly the
// requested version as a market package, and the archive URL must lie below the controlled mirror's
// base before any request is made; the archive is then fetched into memory with one GET (10 s to
// connect, 900 s in all, no redirect followed, at most 700 MiB). Nothing is written to disk here.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "module_market/package_manifest.h"

namespace module_market {

inline constexpr uint64_t kMarketArchiveLimit = 734003200ULL;

// The allowed archive source: the controlled mirror's whole base URL (the setting
// OXVANTIS_BUNDLE_MIRROR_BASE, else its built-in value).
std::string market_archive_prefix();

// The catalog entry of `module_id` checked for an install of `version` from `archive_url`, in this
// order: "unknown module_id: <id>", "<display name> is not a market package", the signature check's
// text, "market package <id>@<version> does not match requested version <requested>", "OXVANTIS only
// installs market packages from <prefix>; rejected <url>".
oxv::Result<AgentPackageManifest> market_install_entry(std::string_view module_id, std::string_view version,
                                                       std::string_view archive_url);

struct MarketDownloadLimits {
  uint64_t max_bytes = kMarketArchiveLimit;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{900000};
};

// The archive body: "market-download: <cause>" (transport, time-out, a status of 400 or more),
// "market-download-read: <cause>", "market-archive-too-large". A redirect's own body is what comes back.
oxv::Result<std::string> download_market_archive(const std::string& archive_url, const MarketDownloadLimits& limits = {});

}  // namespace module_market

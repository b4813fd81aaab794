/*
 * Decides whether a requested market package may be fetched, then fetches its archive into memory.
 * The catalog entry supplies the identity and version to compare with, and its signature is
 * checked before its version is relied on. The two steps are separate calls: the download checks
 * no URL itself, so market_install_entry must have accepted the same URL first.
 */
#include "module_market/market_download.h"

#include <fmt/format.h>

#include "common/http.h"
#include "common/url.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "updates/bundle_mirror.h"
#include "updates/signed_bundle.h"

namespace module_market {

std::string market_archive_prefix() { return updates::bundle_mirror::bundle_mirror_base(); }

oxv::Result<AgentPackageManifest> market_install_entry(std::string_view module_id, std::string_view version,
                                                       std::string_view archive_url) {
  OXV_TRY(AgentPackageManifest entry, official_manifest(module_id));
  if (entry.distribution != ModuleDistribution::kMarket) {
    return oxv::fail(fmt::format("{} is not a market package", entry.display_name));
  }
  OXV_TRY_VOID(verify_agent_manifest_signature(entry));
  // The match is exact text: a request for "1.2" does not fit an entry at "1.2.0".
  if (entry.version != version) {
    return oxv::fail(fmt::format("market package {}@{} does not match requested version {}", entry.module_id,
                                 entry.version, version));
  }
  const std::string prefix = market_archive_prefix();
  if (!oxv::url::stays_under(archive_url, prefix)) {
    return oxv::fail(fmt::format("OXVANTIS only installs market packages from {}; rejected {}", prefix, archive_url));
  }
  return entry;
}

oxv::Result<std::string> download_market_archive(const std::string& archive_url, const MarketDownloadLimits& limits) {
  oxv::http::Request request;
  request.url = archive_url;
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  auto fetched = updates::signed_bundle::fetch_capped(request, limits.max_bytes);
  // The size limit is tested first, so an oversized body gets its own error whatever else the
  // fetch reports.
  if (fetched.too_large) return oxv::fail("market-archive-too-large");
  if (fetched.error) {
    // An HTTP error status also arrives as an error; its text is built from the status and URL.
    if (fetched.status >= 400) {
      return oxv::fail("market-download: " + updates::signed_bundle::status_error(fetched.status, archive_url));
    }
    // after_head separates a transfer that broke off after the response head from a request that
    // got no response head.
    if (fetched.error->after_head) return oxv::fail("market-download-read: " + fetched.error->message);
    return oxv::fail("market-download: " + fetched.error->message);
  }
  return std::move(fetched.body);
}

}  // namespace module_market

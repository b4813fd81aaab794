// Where the signed-in account's model catalog comes from: the official catalog endpoint, an
// OpenAI-style model list (as the chosen source, or when the catalog endpoint is missing or failing),
// and last the account's own cache file in the application home. Every catalog fetched is cached and
// installed as the process-wide runtime catalog, which answers the agent tier of a model, the catalog
// version and the default model without any input or output.
//
// The model commands call model_catalog_for_session from blocking jobs; the run loop's tier lookup,
// the office store's default model and the module market's lock version read the runtime queries.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_gateway.h"
#include "common/json.h"
#include "common/result.h"
#include "profiles/model_catalog.h"

namespace model_catalog {

// Bodies of catalogs and lists are read up to this many bytes; one more byte is too large.
inline constexpr std::size_t kMaxCatalogBodyBytes = 524288;
inline constexpr std::size_t kMaxErrorBodyBytes = 2048;

struct SessionModelCatalog {
  OfficialModelCatalog catalog;
  std::string source;  // "network", "network-model-list" or "cache"
  bool stale = false;  // true exactly for "cache"
  uint64_t cached_at = 0;

  // The six catalog keys, then "source", "stale", "cached_at".
  oxv::Json to_json() const;
};

// "<user_id>|<enterprise_id or personal>|<plan>": whose catalog a cache file holds.
std::string account_scope(const account_gateway::GatewayAccountSession& session);
// <app home>/model-catalog/<sha256 of the scope>.json
std::filesystem::path cache_file_path(std::string_view scope);

// The catalog of the account: from the network when a source works (then cached and installed), else
// from the account's cache (installed, stale). Errors: "model_catalog_unavailable: <network error>; no
// cache for current account", or the cache write's error after a successful fetch. When only built-in
// endpoints were asked while OXVANTIS_GATEWAY_BASE_URL names a gateway, the failure goes on to name
// OXVANTIS_MODEL_CATALOG_SOURCE=model_list and OXVANTIS_MODEL_LIST_URL=<gateway>/models.
oxv::Result<SessionModelCatalog> model_catalog_for_session(const account_gateway::GatewayAccountSession& session);

// OXVANTIS_MODEL_CATALOG_URL or the built-in endpoint; validated and with its default adjusted.
oxv::Result<OfficialModelCatalog> fetch_official_catalog(const std::string& session_token);
// OXVANTIS_MODEL_LIST_URL or the built-in endpoint; converted and validated.
oxv::Result<OfficialModelCatalog> fetch_model_list_catalog(const std::string& session_token);

oxv::Result<CachedModelCatalog> read_cached_catalog(const std::filesystem::path& path, std::string_view scope);
oxv::Status write_cached_catalog(const std::filesystem::path& path, std::string_view scope, uint64_t cached_at,
                                 const OfficialModelCatalog& catalog);

// Replaces the runtime catalog (never merges). Never fails: a value whose lock is unusable keeps its
// old content.
void install_runtime_catalog(const OfficialModelCatalog& catalog);
// The tier word of an enabled model (id trimmed); none before an install and for unknown ids.
std::optional<std::string> runtime_agent_tier(std::string_view model_id);
// "<catalog_version>:<price_version>", or "offline-cache:none" before an install.
std::string runtime_catalog_version();
std::optional<std::string> runtime_default_model_id();

}  // namespace model_catalog

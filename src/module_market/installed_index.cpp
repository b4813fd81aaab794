// ModuleStore::installed_module_index: the built-in modules of the official catalog and the market
// modules found in the store's market tree.
#include "module_market/market_lookup.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"

namespace module_market {

oxv::Result<InstalledModuleIndex> ModuleStore::installed_module_index() const {
  InstalledModuleIndex index;
  for (const auto& entry : official_catalog()) {
    if (entry.distribution == ModuleDistribution::kMarket) continue;
    InstalledModuleReceipt receipt;
    receipt.schema_version = "1.0.0";
    receipt.module_id = entry.module_id;
    receipt.package_type = std::string(package_type_name(entry.package_type));
    receipt.version = entry.version;
    receipt.sha256 = entry.sha256;
    receipt.source = "embedded_official";
    index.emplace(entry.module_id, std::move(receipt));
  }
  OXV_TRY(const std::vector<std::string> market_ids, list_market_module_ids(root()));
  for (const auto& id : market_ids) {
    // A built-in module always wins; a market folder of the same name is never read.
    if (index.contains(id)) continue;
    OXV_TRY(MarketModuleLocation location, locate_market_module(root(), id));
    index.emplace(id, std::move(location.receipt));
  }
  return index;
}

}  // namespace module_market

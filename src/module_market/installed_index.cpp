// ModuleStore::installed_module_index: the built-in modules of the official catalog and the market
// modules found in the store's market tree.
#include "module_market/market_lookup.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"

namespace module_market {

namespace {

oxv::Result<InstalledModuleIndex> installed_index_build(const ModuleStore& store,
                                              std::map<std::string, std::string, std::less<>>* unreadable) {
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
  OXV_TRY(const std::vector<std::string> market_ids, list_market_module_ids(store.root()));
  for (const auto& id : market_ids) {
    // A built-in module always wins; a market folder of the same name is never read.
    if (index.contains(id)) continue;
    auto location = locate_market_module(store.root(), id);
    if (!location) {
      if (unreadable == nullptr) return oxv::fail(location.error());
      (*unreadable)[id] = location.error();
      continue;
    }
    index.emplace(id, std::move(location->receipt));
  }
  return index;
}

}  // namespace

oxv::Result<InstalledModuleIndex> ModuleStore::installed_module_index() const { return installed_index_build(*this, nullptr); }

oxv::Result<InstalledModuleIndex> ModuleStore::installed_module_index(
    std::map<std::string, std::string, std::less<>>& unreadable) const {
  return installed_index_build(*this, &unreadable);
}

}  // namespace module_market

// Installing one version of a signed market package as one transaction: the archive checked against the
// signed manifest, unpacked into a hidden stage and verified, its metadata written, the active version
// verified, the stage moved into place under a transaction marker, the active receipt switched, the
// package's plugin installed or updated in the running host, and the marker committed; every failure
// before the commit is undone, and a crash is finished or undone by the recovery pass at the next
// start-up or install. Old versions are pruned to one kept for rollback. Also the whole
// `market_pack_install` operation: catalog checks, the download, then the install under the runtime.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "module_market/market_download.h"
#include "module_market/market_records.h"
#include "module_market/package_manifest.h"
#include "plugin_runtime/runtime.h"

namespace module_market {
class ModuleStore;
}

namespace plugin_runtime {

// Called with the number of every step of the install once that step has succeeded (1 to 21); test
// programs use it to stop the process at a chosen point. None by default.
using MarketInstallStepHook = std::function<void(int step)>;
void set_market_install_step_hook(MarketInstallStepHook hook);

// The transaction; `manifest` is signed and verified already, `runtime` is locked by the caller (the
// runtime lock is taken before the store's). The new version's receipt.
oxv::Result<module_market::InstalledModuleReceipt> install_market_package(const module_market::ModuleStore& store,
                                                                         const module_market::AgentPackageManifest& manifest,
                                                                         std::string_view archive,
                                                                         PluginRuntime& runtime);

// Keeps the newest earlier version (by install time) besides `keep_version`, removes the others.
oxv::Status prune_market_versions(const std::filesystem::path& module_dir, std::string_view keep_version);

// The catalog checks and the download (no lock held, nothing written), then the plugin runtime's lock
// ("plugin runtime poisoned") and the install.
oxv::Result<module_market::InstalledModuleReceipt> market_pack_install_with_supervisor(
    const module_market::ModuleStore& store, std::string_view module_id, std::string_view version,
    const std::string& archive_url, const SharedPluginRuntime& runtime,
    const module_market::MarketDownloadLimits& limits = {});

}  // namespace plugin_runtime

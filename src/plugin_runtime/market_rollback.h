// Changing an installed market module after its install, in the running plugin host and on disk
// together: rollback makes the earlier installed version active again, uninstall removes the module
// with all its versions. Both refuse built-in modules, verify every version they are about to run,
// switch the runtime first and the disk second, and put the runtime back when the disk step fails; a
// crash in between leaves a state the recovery pass completes. Rollback never deletes a version.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "plugin_runtime/runtime.h"

namespace module_market {
class ModuleStore;
}

namespace plugin_runtime {

struct ModuleRollbackResult {
  std::string module_id;
  std::string from_version;
  std::string to_version;

  oxv::Json to_json_value() const;
};

// Called with the number of an uninstall step once it has succeeded: 1 after the module folder was
// renamed to its tombstone, 2 after the plugin was removed; test programs stop the process there.
using MarketUninstallStepHook = std::function<void(int step)>;
void set_market_uninstall_step_hook(MarketUninstallStepHook hook);

// The caller holds the runtime (its lock is taken before the store's); these take the store's.
oxv::Result<ModuleRollbackResult> rollback_market_module(const module_market::ModuleStore& store,
                                                         std::string_view module_id, PluginRuntime& runtime);
oxv::Status uninstall_market_module(const module_market::ModuleStore& store, std::string_view module_id,
                                    PluginRuntime& runtime);

// The runtime's lock ("plugin runtime poisoned"), then the operation.
oxv::Result<ModuleRollbackResult> module_rollback_with_supervisor(const module_market::ModuleStore& store,
                                                                  std::string_view module_id,
                                                                  const SharedPluginRuntime& runtime);
oxv::Status module_uninstall_with_supervisor(const module_market::ModuleStore& store, std::string_view module_id,
                                             const SharedPluginRuntime& runtime);

}  // namespace plugin_runtime

// The plugin runtime as the service host of the IPC commands: they resolve a plugin's service pinned to
// its owner through it, with the runtime and then the service registry locked.
#pragma once
#include "plugin_runtime/plugin_services.h"
#include "plugin_runtime/runtime.h"

namespace plugin_runtime {

class RuntimeServiceHost final : public plugin_runtime::ServiceHost {
 public:
  explicit RuntimeServiceHost(SharedPluginRuntime runtime) : runtime_(std::move(runtime)) {}
  oxv::Status with_locked(const std::function<oxv::Status(Locked&)>& body) override;

 private:
  SharedPluginRuntime runtime_;
};

}  // namespace plugin_runtime

/*
 * Adapts the plugin runtime to ServiceHost: with_locked takes both locks, wraps the locked objects
 * in a LockedRuntime and runs the callback on it.
 */
#include "plugin_runtime/service_host.h"

namespace plugin_runtime {

namespace {

// Holds plain references, so it is valid only inside with_locked; the callback must not keep it.
class LockedRuntime final : public plugin_runtime::ServiceHost::Locked {
 public:
  LockedRuntime(PluginRuntime& runtime, agent_records::ServiceRegistry& services) : runtime_(runtime), services_(services) {}

  std::shared_ptr<void> resolve(std::string_view service_id) override { return services_.resolve_any(service_id); }
  std::optional<std::string> owner_of(std::string_view service_id) override { return services_.owner_of(service_id); }
  std::optional<plugin_runtime::ServiceHost::PluginState> state(std::string_view plugin_id) override {
    auto state = runtime_.registry().state(plugin_id);
    if (!state) return std::nullopt;
    return *state == PluginState::Active ? plugin_runtime::ServiceHost::PluginState::kActive
                                         : plugin_runtime::ServiceHost::PluginState::kDraining;
  }
  // The shared_ptr<void> still destroys a real InflightGuard when its last copy goes, so the pin
  // can outlive both locks.
  oxv::Result<std::shared_ptr<void>> acquire_inflight(std::string_view plugin_id) override {
    return std::shared_ptr<void>(
        std::make_shared<InflightGuard>(InflightGuard::acquire(runtime_.tracker(), {std::string(plugin_id)})));
  }

 private:
  PluginRuntime& runtime_;
  agent_records::ServiceRegistry& services_;
};

}  // namespace

oxv::Status RuntimeServiceHost::with_locked(const std::function<oxv::Status(Locked&)>& body) {
  auto runtime = runtime_->lock();
  if (!runtime) return oxv::fail(std::string(kPluginRuntimePoisoned));
  // The service registry is reached through the locked runtime, which fixes the order. Locals are
  // destroyed in reverse, so the registry is unlocked first.
  auto services = (*runtime)->services()->lock();
  if (!services) return oxv::fail(std::string(agent_records::kServiceRegistryPoisoned));
  LockedRuntime locked(**runtime, **services);
  return body(locked);
}

}  // namespace plugin_runtime

/*
 * Looks a service up by id and returns it with a guard on its owner, making all checks and taking
 * the guard in one with_locked call so that the owner's state cannot change in between.
 */
#include "plugin_runtime/plugin_services.h"

#include <fmt/format.h>

namespace plugin_runtime {

oxv::Result<ResolvedService> resolve_plugin_service(ServiceHost& host, std::string_view service_id) {
  ResolvedService resolved;
  std::string error;
  auto locked = host.with_locked([&](ServiceHost::Locked& registry) -> oxv::Status {
    resolved.service = registry.resolve(service_id);
    if (!resolved.service) return oxv::fail(fmt::format("service {} unavailable", service_id));
    auto owner = registry.owner_of(service_id);
    if (!owner) return oxv::fail(fmt::format("service {} has no owning plugin", service_id));
    auto state = registry.state(*owner);
    if (state == ServiceHost::PluginState::kDraining)
      return oxv::fail(fmt::format("service {} is draining; wait for the upgrade to finish", service_id));
    // An unknown owner gives an empty state, which equals neither enumerator and so ends here with
    // the same text as kOther.
    if (state != ServiceHost::PluginState::kActive) return oxv::fail(fmt::format("service {} is unavailable", service_id));
    OXV_TRY(resolved.inflight, registry.acquire_inflight(*owner));
    return {};
  });
  if (!locked) return oxv::fail(locked.error());
  return resolved;
}

}  // namespace plugin_runtime

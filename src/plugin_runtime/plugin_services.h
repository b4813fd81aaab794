// Looking up a service of the in-process plugin host by its id for a command ("service.process_tasks",
// "service.artifacts", "service.audit", "deck.renderer", ...), with an in-flight guard on the plugin
// that owns it so that an upgrade cannot drain the plugin while the command uses the service.
// The plugin runtime implements ServiceHost.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace plugin_runtime {

class ServiceHost {
 public:
  enum class PluginState { kActive, kDraining, kOther };

  // The runtime and its service registry, both locked while a Locked is in use.
  class Locked {
   public:
    virtual ~Locked() = default;
    virtual std::shared_ptr<void> resolve(std::string_view service_id) = 0;
    virtual std::optional<std::string> owner_of(std::string_view service_id) = 0;
    // std::nullopt: the plugin is unknown.
    virtual std::optional<PluginState> state(std::string_view plugin_id) = 0;
    // The guard keeps the plugin from being drained while it is held; its error is the caller's reply.
    virtual oxv::Result<std::shared_ptr<void>> acquire_inflight(std::string_view plugin_id) = 0;
  };

  virtual ~ServiceHost() = default;

  // Locks the runtime ("plugin runtime poisoned" when unusable), then its registry ("service registry
  // poisoned"), runs `body` and releases the registry lock, then the runtime lock.
  virtual oxv::Status with_locked(const std::function<oxv::Status(Locked&)>& body) = 0;
};

// A resolved service with the in-flight guard on its plugin; keep both until the service call returns.
template <class Service>
struct PluginService {
  std::shared_ptr<Service> service;
  std::shared_ptr<void> inflight;
};

struct ResolvedService {
  std::shared_ptr<void> service;
  std::shared_ptr<void> inflight;
};

// Texts, with the service id: "service <id> unavailable", "service <id> has no owning plugin",
// "service <id> is draining; wait for the upgrade to finish", "service <id> is unavailable".
oxv::Result<ResolvedService> resolve_plugin_service(ServiceHost& host, std::string_view service_id);

template <class Service>
oxv::Result<PluginService<Service>> resolve_plugin_service_as(ServiceHost& host, std::string_view service_id) {
  OXV_TRY(ResolvedService resolved, resolve_plugin_service(host, service_id));
  return PluginService<Service>{std::static_pointer_cast<Service>(resolved.service), std::move(resolved.inflight)};
}

}  // namespace plugin_runtime

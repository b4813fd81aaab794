#include "agent/capability_catalog.h"

#include "module_market/official_catalog.h"

namespace agent::capability {

oxv::Result<ComposedAgentCapability> compose_agent(std::string_view agent_id) {
  static const CapabilityRegistry registry = build_capability_registry(module_market::manifest_capability_specs());
  return compose_from_registry(registry, agent_id);
}

}  // namespace agent::capability

/*
 * Builds the registry from the module catalog's specs on the first call; later calls reuse it, so
 * specs changed afterwards are not picked up.
 */
#include "agent/capability_catalog.h"

#include "module_market/official_catalog.h"

namespace agent::capability {

oxv::Result<agent_records::capability::ComposedAgentCapability> compose_agent(std::string_view agent_id) {
  static const agent_records::capability::CapabilityRegistry registry = agent_records::capability::build_capability_registry(module_market::manifest_capability_specs());
  return agent_records::capability::compose_from_registry(registry, agent_id);
}

}  // namespace agent::capability

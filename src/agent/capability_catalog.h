// The process-wide agent capability registry: the built-in agents and the agent specs of the module
// catalog. The tool surface, the tool catalog, the prompt assembler, the run engine, delegation and the
// agent-run worker read agents only through compose_agent.
#pragma once
#include <string_view>

#include "agent_records/capability.h"
#include "common/result.h"

namespace agent::capability {

// Over the process-wide registry, built on first use.
oxv::Result<agent_records::capability::ComposedAgentCapability> compose_agent(std::string_view agent_id);

}  // namespace agent::capability

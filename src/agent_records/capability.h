// What an agent may see and brings with it: agent capability specs (built-in and declared by module
// manifests), their JSON declaration form, and the composition of an agent id's chain of agent specs into one
// ComposedAgentCapability. The process-wide registry over the module catalog is the agent's own
// (compose_agent).
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace agent_records::capability {

// The capability field of a module's package manifest. Signed manifests carry it, so its JSON form
// (all six keys, in this order, nulls and empty arrays written out) must never change.
struct CapabilitySpecDeclaration {
  std::optional<std::string> extends;
  std::vector<std::string> tools_add;
  std::vector<std::string> tools_remove;
  std::vector<std::string> permissions;
  std::vector<std::string> skills;
  std::optional<std::string> persona;

  bool is_empty() const;
  oxv::Json to_json() const;
  // Compact text of to_json.
  std::string to_json_text() const;

  bool operator==(const CapabilitySpecDeclaration&) const = default;
};
const oxv::Record<CapabilitySpecDeclaration>& record_fields(oxv::Of<CapabilitySpecDeclaration>);

// Missing keys read as empty, unknown keys are ignored, a key given twice is refused.
oxv::Result<CapabilitySpecDeclaration> capability_declaration_from_json_text(std::string_view text);
oxv::Result<CapabilitySpecDeclaration> capability_declaration_from_value(const oxv::Json& value);

struct PromptSection {
  std::string name;
  std::string text;
  bool operator==(const PromptSection&) const = default;
};

struct AgentCapabilitySpec {
  std::string id;
  std::vector<PromptSection> prompt_sections;
  std::vector<std::string> tools_add;
  std::vector<std::string> tools_remove;
  std::vector<std::string> permissions;
  std::vector<std::string> skills;
  std::optional<std::string> extends;
  std::optional<std::string> persona;
  // Unset: the decision is left to an ancestor.
  std::optional<bool> office_prompt;
};

// A module catalog entry becomes a agent_spec without prompt sections and with office_prompt unset.
AgentCapabilitySpec spec_from_declaration(std::string id, const CapabilitySpecDeclaration& declaration);

using CapabilityRegistry = std::map<std::string, AgentCapabilitySpec, std::less<>>;

struct ComposedAgentCapability {
  std::string agent_id;
  std::vector<PromptSection> prompt_sections;
  std::vector<std::string> tools_add;
  std::vector<std::string> tools_remove;
  std::vector<std::string> permissions;
  std::vector<std::string> skills;
  std::optional<std::string> persona;
  bool office_prompt = true;

  // What every caller falls back to when composition fails: nothing added or removed, office prompt on.
  static ComposedAgentCapability empty(std::string agent_id);
};

inline constexpr std::string_view kGeneralAgent = "com.oxvantis.agent.general";
inline constexpr std::string_view kPptAgent = "com.oxvantis.agent.ppt";
inline constexpr std::string_view kCodeAgent = "com.oxvantis.agent.code";
inline constexpr std::string_view kOfficeAgent = "com.oxvantis.agent.office";
inline constexpr std::string_view kFormatConverterAgent = "com.oxvantis.agent.format.converter";

// Longest chain of agent specs one agent may inherit through.
inline constexpr std::size_t kMaxChainDepth = 8;

// The five agents built into the application.
CapabilityRegistry builtin_agent_specs();

// The built-in table, then the module catalog's agent specs, a catalog entry replacing a built-in one.
CapabilityRegistry build_capability_registry(std::vector<std::pair<std::string, AgentCapabilitySpec>> catalog);

// Errors: "agent capability cycle at `<id>`", "agent capability chain exceeds depth 8". An id the
// registry does not know composes to an empty capability.
oxv::Result<ComposedAgentCapability> compose_from_registry(const CapabilityRegistry& registry,
                                                           std::string_view agent_id);

}  // namespace agent_records::capability

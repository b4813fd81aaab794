// The system prompt of an agent run: a fixed template chosen by the agent's capability and the model's
// tier, its placeholders filled, then the sections for the tools present, the agent's own prompt
// sections and the closing section. The run engine asks the "prompt.assembler" service for it, falling
// back to DefaultPromptAssembler, and appends its own sections after the text.
#pragma once
#include <string>
#include <string_view>

#include "agent_records/capability.h"

namespace agent::prompt {

// How much instruction the model can follow: the full office rules, a structured digest, or a minimal
// three-step flow.
enum class PromptTier { full, structured, minimal };

struct SystemPromptInputs {
  std::string workspace;  // display form of the run's workspace path
  std::string platform;
  // "- <tool id>  <description>\n" per tool the agent sees.
  std::string tool_list;
  bool has_bash = false;
  bool has_plan = false;
  PromptTier tier = PromptTier::full;
  std::string agent_id;
};

class PromptAssembler {
 public:
  virtual ~PromptAssembler() = default;
  // Never fails.
  virtual std::string build_system_for_agent(const SystemPromptInputs& inputs) const = 0;
};

// Holds nothing; the same inputs give the same text.
class DefaultPromptAssembler final : public PromptAssembler {
 public:
  std::string build_system_for_agent(const SystemPromptInputs& inputs) const override;
};

// Composes the agent's capability; an agent whose composition fails gets the office prompt.
std::string render_system_prompt(const SystemPromptInputs& inputs);

// The same with the capability already composed.
std::string render_system_prompt_with(const SystemPromptInputs& inputs,
                                      const agent_records::capability::ComposedAgentCapability& capability);

// Appends, in fixed order, the office sections whose tools the list names.
void append_tool_sections(std::string& prompt, std::string_view tool_list);

// True when some piece of the list, split at newlines, spaces and commas and trimmed, is exactly the
// tool id. A word of a tool's description counts too: the list is not parsed into lines.
bool tool_list_contains(std::string_view tool_list, std::string_view tool_id);

}  // namespace agent::prompt

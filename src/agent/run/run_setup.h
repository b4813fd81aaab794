// The decisions a run makes before its first step: how capable its model is taken to be, whether tools
// are offered at all, whether the run is PPT work, the system prompt in its fixed order of sections, the
// skill catalog of the turn, and what the prompt asks beyond its words (an MCP service to be set up, a
// deliverable saved on the desktop, a number of pages). The run loop calls these during set-up.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/prompt.h"
#include "agent/run/run_intent.h"
#include "agent/tool_context.h"
#include "agent_records/capability.h"
#include "agent_records/message.h"

namespace platform {
class AppHandle;
}

namespace agent {

// The platform name the system prompt states.
inline constexpr std::string_view kPromptPlatform = "Linux";

using OfficeTier = prompt::PromptTier;

// "full", "structured", "minimal"; none for any other text.
std::optional<OfficeTier> office_tier_from_name(std::string_view name);
// A minimal model that may write is given the structured flow.
OfficeTier effective_office_tier(OfficeTier model_tier, bool write_allowed);
// A minimal model that may not write is offered no tools at all.
bool tools_offered(OfficeTier model_tier, bool write_allowed);

// The PPT and office agents always; a primary agent when the canvas holds a selection, the prompt and
// references show PPT intent, or an open deck run state says so (else the deck state's request); no
// other agent.
bool ppt_mode_for(std::string_view agent_id, std::string_view canvas_context, std::string_view prompt,
                  std::string_view references, bool run_state_open, bool deck_requested);

// Whether the prompt (or, for a short approval like "继续", the newest deciding user message of the
// history) asks to set up an MCP service.
bool mcp_setup_requested(std::string_view prompt, std::span<const agent_records::message::AgentMessage> history);

// Whether some clause of the prompt asks to save on the desktop.
bool prompt_asks_for_desktop(std::string_view prompt);
// Not requested, the desktop folder, or the text telling why it cannot be used.
tool::DesktopOutput desktop_output_for(
    std::string_view prompt,
    const std::function<std::optional<std::filesystem::path>()>& desktop_dir = nullptr);

// The page counts the prompt names; for a PPT continuation naming none, those of the newest user
// message of the history that names some.
PageCountRequest requested_pages_for(std::string_view prompt, std::span<const agent_records::message::AgentMessage> history,
                                     bool ppt_continuation);

// The skill catalog of the turn; empty when nothing takes part.
std::string skill_catalog_for_turn(const platform::AppHandle* app, std::string_view prompt,
                                   std::string_view references, std::string_view agent_id, bool ppt_mode,
                                   const std::vector<std::string>& agent_skills,
                                   const std::filesystem::path& workspace);

struct SystemPromptParts {
  std::string base;                    // the prompt assembler's text
  bool planning_allowed = false;
  bool read_only = false;
  bool primary_agent = false;
  std::string project_commands;        // the repository quick-look section, empty when none
  std::string skill_catalog;           // empty when none
  bool ppt_mode = false;
  OfficeTier effective_tier = OfficeTier::full;
  std::string tool_descriptions;
  std::string office_prompt_context;   // empty when none
  std::string canvas_context;
  std::string references;
};

// The sections in their fixed order, each after a blank line.
std::string assemble_system_prompt(const SystemPromptParts& parts);

// The fixed sections, exposed so that their texts can be checked byte for byte.
extern const std::string_view kPlanCloseOutSection;
extern const std::string_view kReadOnlySection;
extern const std::string_view kEngineeringSection;
extern const std::string_view kPptMinimalFlow;
extern const std::string_view kPptStructuredFlow;
extern const std::string_view kPptAddendum;
// The full-tier PPT rules before the controlled masters and layouts are filled in: the conventions of
// the full office template (from its "# 关键约定" heading) and the delivery rules the engine enforces.
extern const std::string_view kPptDeliveryRules;
std::string full_ppt_rules_text();

}  // namespace agent

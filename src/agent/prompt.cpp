/*
 * Builds the system prompt by filling a fixed template and then appending sections.
 * render_system_prompt composes the agent's capability and hands it to render_system_prompt_with,
 * which picks the office or the general template, replaces the placeholders in order and adds the
 * closing section last. For office prompts, append_tool_sections adds texts according to the tool
 * ids that tool_list_contains finds.
 */
#include "agent/prompt.h"

#include "agent/capability_catalog.h"
#include "agent/prompt_texts.h"
#include "common/text.h"
#include "office_engine/ppt_design_planner.h"
#include "pptx_gen/layout_contract.h"

namespace agent::prompt {

namespace {

// Replaces every occurrence, scanning left to right; inserted text is not scanned again.
void prompt_replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // Going past the inserted value is what ends the loop when the value holds the placeholder:
  // "{p}" at 1 replaced by "{p}{p}" resumes at 7. The placeholder must not be empty, as an empty
  // one is found at every position.
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    at += value.size();
  }
}

std::string_view prompt_office_template(PromptTier tier) {
  switch (tier) {
    case PromptTier::full:
      return texts::kOfficeFullTemplate;
    case PromptTier::structured:
      return texts::kOfficeStructuredTemplate;
    case PromptTier::minimal:
      return texts::kOfficeMinimalTemplate;
  }
  // Reached only for a value outside the enumerators, which then gets the full template.
  return texts::kOfficeFullTemplate;
}

}  // namespace

std::string DefaultPromptAssembler::build_system_for_agent(const SystemPromptInputs& inputs) const {
  return render_system_prompt(inputs);
}

std::string render_system_prompt(const SystemPromptInputs& inputs) {
  auto composed = capability::compose_agent(inputs.agent_id);
  if (!composed) return render_system_prompt_with(inputs, agent_records::capability::ComposedAgentCapability::empty(inputs.agent_id));
  return render_system_prompt_with(inputs, *composed);
}

std::string render_system_prompt_with(const SystemPromptInputs& inputs,
                                      const agent_records::capability::ComposedAgentCapability& capability) {
  // Each placeholder is replaced in the text the previous replacements left, so a workspace path that
  // itself holds "{tool_list}" gets the tool list there as well.
  std::string out;
  if (capability.office_prompt) {
    out = prompt_office_template(inputs.tier);
    prompt_replace_all(out, "{workspace}", inputs.workspace);
    prompt_replace_all(out, "{platform}", inputs.platform);
    prompt_replace_all(out, "{tool_list}", inputs.tool_list);
    prompt_replace_all(out, "{controlled_masters}", ppt_design_planner::master_slug_list());
    prompt_replace_all(out, "{controlled_layouts}", pptx_gen::layout_contract::controlled_layout_prompt_list());
    // An absent plan or bash tool replaces its placeholder with nothing, so the marker itself does
    // not stay in the prompt.
    prompt_replace_all(out, "{plan_line}", inputs.has_plan ? texts::kOfficePlanLine : std::string_view{});
    prompt_replace_all(out, "{bash_line}", inputs.has_bash ? texts::kOfficeBashLine : std::string_view{});
    // Checks the tool list itself and not the filled prompt, where tool names in the template's
    // own text would count as well.
    append_tool_sections(out, inputs.tool_list);
  } else {
    out = texts::kGeneralTemplate;
    prompt_replace_all(out, "{workspace}", inputs.workspace);
    prompt_replace_all(out, "{platform}", inputs.platform);
    prompt_replace_all(out, "{tool_list}", inputs.tool_list);
    prompt_replace_all(out, "{plan_line}", inputs.has_plan ? texts::kGeneralPlanLine : std::string_view{});
    prompt_replace_all(out, "{bash_line}", inputs.has_bash ? texts::kGeneralBashLine : std::string_view{});
  }
  for (const auto& section : capability.prompt_sections) out += section.text;
  out += texts::kClosingSection;
  return out;
}

void append_tool_sections(std::string& prompt, std::string_view tool_list) {
  if (tool_list_contains(tool_list, "inspect_deck")) prompt += texts::kVisualAcceptanceSection;
  if (tool_list_contains(tool_list, "pptd_check")) prompt += texts::kPptdInteropSection;
  if (tool_list_contains(tool_list, "pptd_convert")) prompt += texts::kPptdImportLine;
  if (tool_list_contains(tool_list, "pptd_export")) prompt += texts::kPptdWriteBackLine;
  // This section needs all three tools; with one of them absent it is left out.
  if (tool_list_contains(tool_list, "pptd_read") && tool_list_contains(tool_list, "pptd_save") &&
      tool_list_contains(tool_list, "pptd_images")) {
    prompt += texts::kPptdWorkbenchSection;
  }
}

// Matches whole pieces: "- pptd_read  Reads" splits into "-", "pptd_read", "" and "Reads", so
// "pptd_read" is found and "pptd" is not.
bool tool_list_contains(std::string_view tool_list, std::string_view tool_id) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = tool_list.find_first_of("\n ,", start);
    const std::string_view piece =
        tool_list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (oxv::text::trim(piece) == tool_id) return true;
    if (end == std::string_view::npos) return false;
    // After a trailing separator start equals the list's size; substr accepts that and yields one
    // last empty piece.
    start = end + 1;
  }
}

}  // namespace agent::prompt

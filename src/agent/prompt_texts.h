// The fixed Chinese texts of the system prompt: four templates, the bash and plan lines, the sections that
// depend on the tools present and the closing section. Only the prompt assembler (agent/prompt.h) and
// its tests read them.
#pragma once
#include <string_view>

namespace agent::prompt::texts {

// Templates. Placeholders: {workspace}, {platform}, {tool_list}, {plan_line}, {bash_line}; the full office
// template also {controlled_masters} and {controlled_layouts}. No template ends with a newline.
extern const std::string_view kGeneralTemplate;
extern const std::string_view kOfficeMinimalTemplate;
extern const std::string_view kOfficeStructuredTemplate;
extern const std::string_view kOfficeFullTemplate;

// Each ends with a newline, so "{plan_line}{bash_line}" can stand in front of the text that follows.
extern const std::string_view kOfficeBashLine;
extern const std::string_view kOfficePlanLine;
extern const std::string_view kGeneralBashLine;
extern const std::string_view kGeneralPlanLine;

// Appended to office prompts only, each when the tools it talks about are present.
extern const std::string_view kVisualAcceptanceSection;
extern const std::string_view kPptdInteropSection;
extern const std::string_view kPptdImportLine;
extern const std::string_view kPptdWriteBackLine;
extern const std::string_view kPptdWorkbenchSection;

// Ends every prompt.
extern const std::string_view kClosingSection;

}  // namespace agent::prompt::texts

// The cheap checks a deck request passes before any image is generated or page rendered: page-count
// bounds, the strict page count the user asked for, chart provenance, chart variety of data reports and
// table page capacity. A failing check is no error: it is the early-stop result the model reads
// ({"ok":false,"error":{"code","message",...},"render_attempted":false,"image_generation_attempted":false}).
// Every check passes at once for an action other than "ppt_create".
//
// Beside them, every check a ppt_create request passes before anything is generated, rendered or
// written, in one place for office_job and ppt_preflight: a preflight that passes a request means the
// same create is not refused for a check the preflight skipped. Each answers like a step of office_job:
// go on (none), end with a result object the model reads (an early stop or "design_contract_failed"),
// or fail with an error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool.h"
#include "agent/tool_context.h"
#include "common/json.h"

namespace agent::tools::office {

using EarlyStop = std::optional<oxv::Json>;

bool table_pagination_allowed(const oxv::Json& request);
EarlyStop check_page_count_bounds(std::string_view action, const oxv::Json& request);
EarlyStop check_strict_page_count(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected);
EarlyStop check_chart_provenance(std::string_view action, const oxv::Json& request);
EarlyStop check_data_report_chart_variety(std::string_view action, const oxv::Json& request);
EarlyStop check_table_page_capacity(std::string_view action, const oxv::Json& request, bool strict, uint64_t expected);

// The early-stop result around an error object that already holds "code" and "message".
oxv::Json early_stop(oxv::Json error);

struct CheckEnding {
  std::optional<oxv::Json> result;
  std::optional<agent_records::tool::ToolError> error;
};
using CheckStep = std::optional<CheckEnding>;

CheckStep end_with(oxv::Json result);
CheckStep fail_with(agent_records::tool::ToolError error);
CheckStep fail_with(std::string message);

// The exact page count the run or the request asks for, when there is one.
struct PageDemand {
  bool strict = false;
  uint64_t expected = 0;
};
PageDemand page_demand(const tool::ToolContext& context, const oxv::Json& params);

// The page IR pictures' path (or src) inside the allowed roots, canonical; a picture that has neither, or
// one outside the roots, ends the call.
CheckStep confine_page_ir_images(const tool::ToolContext& context, oxv::Json& params);

// outline[].visual.path / reference_path and logo_path / logo.path inside the allowed roots.
CheckStep confine_visual_paths(const tool::ToolContext& context, oxv::Json& params);

// The request as ppt_create first prepares it: the run's page count, image paths inside the roots, the
// run's scene profile, the template mode and path (`verified_template` set to the checked path), the
// QA policy, the clone profile and plan, and the page blueprints with their evidence check.
CheckStep prepare_create_request(const tool::ToolContext& context, oxv::Json& params,
                                 std::optional<std::filesystem::path>& verified_template);

// Page-count bounds, the strict page count and chart provenance (an action other than "ppt_create"
// passes them at once).
CheckStep check_request_counts(std::string_view action, const oxv::Json& params, const PageDemand& demand);

// Clone content that would be dropped, the QA policy and the page IR the "required" policy needs.
CheckStep check_request_head(oxv::Json& params);

// Titles longer than the template's title band; a template that does not load skips the check.
CheckStep check_template_title_capacity(const oxv::Json& params);

// The planner's record for a request that keeps its own design ("preserved", not applied, the reason).
oxv::Json execution_record(std::string_view reason);
// The keys the planned request takes from the request before the planner (removed when it lacked them).
void carry_over(const oxv::Json& before, oxv::Json& planned, const oxv::Json& record, bool pagination_allowed);

// The checks of the planned request: the counts again (the strict count written as
// `expected_page_count`), the design contract, chart variety and table capacity.
CheckStep check_planned_request(std::string_view action, oxv::Json& params, const PageDemand& demand);

// Every check above in ppt_create's order for a request that carries its page IR or clones a template
// (no planner pass decides its design), then the engine's reconciliation of page IR and outline when
// an outline is given. `params` ends as the request the engine would receive, without its output path.
CheckStep check_create_request(const tool::ToolContext& context, oxv::Json& params);

}  // namespace agent::tools::office

// The design planner: a second model pass that reviews a ppt_create request before the deck is built.
// The model sees the planner input (the request enriched with story candidates, visual style candidates,
// layout intents, a clone plan and page blueprints) under a fixed Chinese system prompt and answers with
// a revised ppt_create JSON. The answer is validated and merged back: the model may rewrite the outline,
// deck style and design plan inside the controlled vocabularies and pick one storyline and one visual
// style; everything the host owns is put back, and deterministic page repairs follow. The pass never
// fails the office job: every outcome yields the request to use and an execution record.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_engine/ppt_repair.h"
#include "skills_market/chat.h"

namespace ppt_design_planner {

using RefinedPptAction = ppt_repair::RefinedActionReport;

// ---- masters and small readers

// "minimal | professional | showcase | technical | restrained | contrast | editorial | stage": the one
// list of controlled masters every prompt quotes.
std::string master_slug_list();
// A string, trimmed and ASCII-lowered, equal to one of the eight masters.
std::optional<std::string> master_slug(const oxv::Json& value);
// master_slug of params.deck_style.master.
std::optional<std::string> initial_master_slug(const oxv::Json& action);
// {"expected","before_planner","after_planner","before_passed","after_passed","blocked_before_render"}.
oxv::Json page_count_preflight(bool exact, uint64_t expected, uint64_t before, uint64_t after, bool blocked);
// params.template.path is a non-blank string.
bool has_template_path(const oxv::Json& action);
// A copy of params.scene_profile when it is an object.
std::optional<oxv::Json> host_scene_profile(const oxv::Json& action);

// ---- planner input

// A string whose trimmed text is non-empty, at most max characters and free of control characters.
std::optional<std::string> bounded_text(const oxv::Json& value, std::size_t max_chars);
// An array of min_items to 12 items, each a bounded text; one failing item fails the list.
std::optional<std::vector<std::string>> bounded_text_list(const oxv::Json& value, std::size_t min_items,
                                                          std::size_t max_chars);
// The request copied and enriched for the model; never fails, the request is not changed.
oxv::Json build_planner_input(const oxv::Json& request);

// ---- page repairs

struct ChartSummary {
  std::string type;  // ASCII-lowered, not trimmed
  std::size_t index = 0;
  bool temporal = false;
};
// A year 2000-2199 inside the text, one of 年 季 月, or Q followed by a digit at the start.
bool is_time_label(const oxv::Json& value);
std::optional<ChartSummary> chart_semantics(const oxv::Json& page, std::size_t index);
// design_plan.system starts with "launch-", or deck_style.preset is "product-launch".
bool is_product_launch(const oxv::Json& action);
// Chart type diversity, overflow bullets to notes, launch line breaks, layout intents, evidence-first pages.
void apply_page_repairs(const oxv::Json& input, oxv::Json& action, std::vector<std::string>& issues);

// ---- font declarations

struct BrandFonts {
  std::optional<std::string> title_latin;
  std::optional<std::string> title_ea;
  std::optional<std::string> body_latin;
  std::optional<std::string> body_ea;
};
BrandFonts brand_fonts_of(const oxv::Json& input);
std::optional<std::string> brand_font(const oxv::Json& brand, std::string_view role, std::string_view script);
std::optional<std::string> authorized_font_value(const BrandFonts& fonts, std::string_view key, const oxv::Json& value);
std::optional<std::string> match_allowed_font(const oxv::Json& value, const std::vector<std::optional<std::string>>& allowed);
// Puts the request's own font declarations back and keeps an added one only when it names a brand font.
void guard_font_declarations(const oxv::Json& input, oxv::Json& action, std::vector<std::string>& issues);

// ---- answer validation and merge

oxv::Result<RefinedPptAction> validate_design_planner_action(const oxv::Json& request, const oxv::Json& answer);

// ---- the pass

// The fixed system prompt of the planner.
std::string_view design_planner_system_prompt();
// The system prompt and the planner input of {"action": "ppt_create", "params": ...} as compact JSON.
std::vector<skills_market::ChatMessage> design_planner_messages(const oxv::Json& request);

struct PlannerPass {
  oxv::Json params;     // the request to use
  oxv::Json execution;  // the execution record
};
using ContinueCheck = std::function<bool()>;
// Never fails; blocks for the model call.
PlannerPass run_design_planner(const std::string& access_token, const oxv::Json& params, bool exact_pages,
                               uint64_t expected_pages, const std::optional<std::string>& model,
                               const std::optional<std::string>& reasoning_effort, const ContinueCheck& keep_going);

}  // namespace ppt_design_planner

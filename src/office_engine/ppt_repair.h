// The checks a refined deck action goes through before it replaces the agent's own action: the design
// planner may rewrite page types, layouts, visuals and charts, so every page is checked against the
// agent's initial action and repaired where a safe repair exists, each repair leaving a short English
// note. Also what a deck action's outline carries as evidence (the office chat worker records these
// counts for every reply it stores) and the small record predicates the checks share.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ppt_repair {

// What the refined-action validation gives back.
struct RefinedActionReport {
  std::vector<std::string> validation_issues;
  std::vector<std::string> chart_validation_issues;
  oxv::Json action;
  std::size_t chart_pages = 0;
  std::size_t table_pages = 0;
};

// Fails only with "design planner response is not ppt_create", "initial ppt_create outline is missing or
// empty" or "design planner outline is missing or invalid"; everything else is repaired and noted, the
// notes and counts also written into params.generation_metadata.
oxv::Result<RefinedActionReport> validate_refined_ppt_action(const oxv::Json& initial, oxv::Json refined);

// The page's "table" has a "rows" array with at least one non-empty array among its items.
bool has_table_rows(const oxv::Json& page);

// (chart pages, table pages) over params.outline; (0, 0) without an action or an outline. A chart in
// the encoded form (data.cols) counts only when it parses and will be drawn exactly as given; any
// other chart needs categories and a series whose values (numbers or null) match them one for one.
std::pair<std::size_t, std::size_t> ppt_evidence_counts(const std::optional<oxv::Json>& action);

// The layout names a variant that may serve the page type.
bool layout_fits_page_type(std::string_view page_type, std::string_view layout);
// One of the ten page-type slugs, exactly.
bool is_page_type_slug(std::string_view text);

// Checks and repairs the page's chart; true when the page keeps a valid chart. Every note goes to both
// lists.
bool repair_slide_chart(oxv::Json& page, std::size_t page_number, std::vector<std::string>& notes,
                        std::vector<std::string>& chart_notes);
// A chart member read from the chart itself, else from its "data" object; written back where it was found.
const oxv::Json* chart_member(const oxv::Json& chart, std::string_view key);
void set_chart_member(oxv::Json& chart, std::string_view key, oxv::Json value);
// More than 8 categories, or one whose text is longer than 11 characters.
bool needs_horizontal_labels(const oxv::Json& categories);
// Each series' "name" when it is a string, else "".
std::vector<std::string> series_names(const oxv::Json& series);

// ---- record predicates

// The record's "edit_index" is a non-negative integer equal to n.
bool edit_index_matches(const oxv::Json& record, std::uint64_t n);
// The entry when its "replacement_key" is the string key.
const oxv::Json* replacement_key_match(const oxv::Json& entry, std::string_view key);
// "set_object_text", "set_chart_data", "set_visual_crop" or "patch_page_ir".
bool is_object_edit_op(const oxv::Json& op);
// The first object of the matching slide ("slide_index" == n) whose "object_id" is the string id.
const oxv::Json* manifest_object(const oxv::Json& slide, std::uint64_t n, std::string_view object_id);
// Removes the entries whose "page" is the non-negative integer page.
void remove_page_entries(oxv::Json& entries, std::uint64_t page);
// The numbers of a series' "values", in order; nothing when "values" is not an array.
std::optional<std::vector<double>> series_numbers(const oxv::Json& series);
// A boolean, a number, or a string that is not blank.
bool is_meaningful_cell(const oxv::Json& cell);
// "values" holds exactly `categories` elements, each a number or null.
bool is_well_formed_series(const oxv::Json& series, std::size_t categories);
// The page's visual asks for a generated picture: a prompt (else a query), no path, and a source that is
// none of "local", "upload", "none".
bool requests_generated_image(const oxv::Json& page);
// Every issue code counts except "render_font_missing".
bool is_counted_issue_code(std::string_view code);
// "title" or "标题", trimmed and ASCII-lowered.
bool is_title_column(std::string_view header);

// ---- notation

// The debug form of a JSON value: Null, Bool(true), Number(2.5), String("12"), Array [..], Object {..}.
std::string debug_notation(const oxv::Json& value);
// None, or Some("text") with quotes, backslashes and control characters escaped.
std::string optional_notation(const std::optional<std::string>& text);

}  // namespace ppt_repair

// Which template pages a cloned deck keeps, in which order, which it drops and why, and the binding of
// every outline page to one source page through its `source_slide`. Selection mode picks pages for a page
// budget by class priority (cover, agenda, closing, sections, body pages); explicit mode checks the source
// pages the outline names. The plan goes into the request as `clone_plan` with the rewritten `outline`
// and `dropped_source_slides`, so generation, the preflight checks and the agent see one mapping. The
// preflight checks and the design planner call it.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::clone_plan {

// One entry of the template profile's `source_slides`.
struct SourcePageRecord {
  std::string page_type;  // "content" when absent
  std::string title;
  uint64_t source_index = 0;  // 1-based

  // {"source_slide", "page_type", "title"}
  oxv::Json to_json() const;
};

// The pages the plan favours: the first cover, the first agenda-like page and the last closing page.
struct ChosenPages {
  std::optional<uint64_t> cover;
  std::optional<uint64_t> agenda;
  std::optional<uint64_t> closing;
};

// The first of `page_budget`, `page_count` and `max_page_count` the request has, when it is a positive
// integer; otherwise the number of source pages, at least 1. The advertised upper page count thus
// reaches the plan as it reaches the template contract's page limit.
uint64_t page_budget_from_params(const oxv::Json& request, uint64_t source_pages);

oxv::Result<oxv::Json> plan_clone_selection(const oxv::Json& profile, uint64_t budget);

// Writes `clone_plan`, `outline` and `dropped_source_slides` into a clone request; nothing for others.
std::optional<std::string> apply_clone_plan(oxv::Json& request);

// 0 cover, 1 agenda, 2 closing (each the chosen one), 3 section, 4 other, 5 a cover, agenda or closing
// that is not the chosen one.
int page_class_order(const SourcePageRecord& record, const ChosenPages& chosen);
// Orders candidates by page class, then source index.
bool cmp_clone_selection_order(const SourcePageRecord& a, const SourcePageRecord& b, const ChosenPages& chosen);
// An outline entry's `source_slide` as an unsigned integer, 0 when absent or not one.
uint64_t source_slide_of(const oxv::Json& entry);
bool cmp_kept_page_order(const oxv::Json& a, const oxv::Json& b);

bool is_selected(const SourcePageRecord& record, const std::set<uint64_t>& kept);
bool is_not_selected(const SourcePageRecord& record, const std::set<uint64_t>& kept);
bool is_kept_source_slide(const oxv::Json& entry, const std::set<uint64_t>& used);

// Gives the outline page its page type from the plan entry: the entry's role class ("cover", "agenda",
// "section", "closing") when it has one, refusing a page declared with another role.
std::optional<std::string> assign_plan_page_type(oxv::Json& page, const oxv::Json& entry);

// "cover", "agenda", "section", "closing" or none.
std::optional<std::string> role_class(std::string_view page_type);

}  // namespace pptx_gen::clone_plan

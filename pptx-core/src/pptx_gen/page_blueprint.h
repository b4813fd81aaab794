// Page blueprints: one compact statement per outline page of what a deck request promises (components and
// how they overflow, whether the page must cite evidence and what it cites, text-line and font-size
// limits, required assets), derived from `outline` and, where given, `page_ir`. The office tool attaches
// them to its requests; the design planner reads them. Document schema "oxvantis.page_blueprint.v1".
#pragma once
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen::page_blueprint {

inline constexpr const char* kSchema = "oxvantis.page_blueprint.v1";

// {"schema","pages"}: one page blueprint per outline page, in order; never fails (a missing or
// mistyped member falls back to its default).
oxv::Json build_page_blueprints(const oxv::Json& request);

// Stores the document as the request's `page_blueprints`. A cloned-template request (template.mode
// "clone" ignoring case, non-empty template_profile.source_slides) whose fact pages cite nothing fails
// with "page_blueprint_evidence_missing: 第 2、5 页是事实页，必须提供 source_refs 或 chart.source_refs" and is
// left unchanged.
oxv::Status attach_page_blueprints(oxv::Json& request);

}  // namespace pptx_gen::page_blueprint

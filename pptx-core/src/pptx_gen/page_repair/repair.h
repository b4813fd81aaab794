// Repairing the pages a deck's run state marks, without regenerating the deck, and guarding ordinary
// edits in a resumed repair run. The rebuild redraws each planned page from its page IR; placeholder
// repair replaces placeholder wording left in the text runs of each planned page; the resume check
// decides whether a batch of edit ops may run as the plan stands. All refuse a page whose slide XML no
// longer matches the hash the run state recorded, and the repairs refuse to change any page outside the
// plan. The deck editor calls them; it records the changed pages in the run state afterwards.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::page_repair {

// What the editor reports for a repair op on a deck that has no run state.
inline constexpr std::string_view kRepairWithoutRunState = "page_repair_not_ready: 没有 run_state，不能自动修复";
inline constexpr std::string_view kRebuildWithoutRunState = "page_repair_not_ready: 没有 run_state，不能重画页面";

// Not empty after trimming, and free of placeholder wording.
bool is_clean_replacement(std::string_view text);

// Nothing while slide `index` still has the XML hash the plan entry recorded, else
// "page_repair_stale: 第 {index + 1} 页 XML 与 run_state 记录不一致".
std::optional<std::string> check_page_unchanged(const PptxDocument& document, const oxv::Json& entry, std::size_t index);

// Redraws every planned page from element `index` of the request's "/page_ir/pages" (with its outline
// page and the deck's "deck_style", "design_plan" and "template") through the "rebuild_slide" edit op,
// on a working copy. `request` is the deck's resolved parameters. A page cloned from a template slide is
// refused before anything is drawn. Boxes of a redrawn page that the review of the deck's current bytes
// saw laid out otherwise than measured are then fitted as the placeholder repair does, those that cannot
// fit listed under "unfitted" (a rebuild that changed no page then fails with "page_repair_no_fit: ").
// The document is replaced by the copy only when every page was redrawn and no other page changed;
// after a failure it is as it was. Returns the result
// "oxvantis.page_repair.v1" with the rebuilt pages.
oxv::Result<oxv::Json> rebuild_marked_pages(PptxDocument& document, const oxv::Json& run_state, const oxv::Json& request);

// Replaces placeholder wording in the run texts of every planned page: a clean entry of the outline
// page's "template_text_replacements" for the run's text, else the page's clean title for a run that
// holds one placeholder and nothing else. Boxes that the review of the deck's current bytes saw laid out
// otherwise than measured (the page record's "rendered_line_mismatches") are fitted to the host's
// measured width and line pitch (line_fit.h): broken again, grown into free space below, or shrunk
// within their role's range. A box that cannot fit is left as it was and listed under "unfitted" with
// its reason and next measures; when no page changed at all the repair fails with
// "page_repair_no_fit: " and those texts. `request` is the deck's resolved parameters. Pages are
// written as they go: after a failure the pages written before stay changed in the document. Returns
// the result "oxvantis.page_repair.v1" with the repaired and the skipped pages.
oxv::Result<oxv::Json> repair_placeholder_pages(PptxDocument& document, const oxv::Json& run_state,
                                                const oxv::Json& request);

// Whether the edit ops of a batch (objects with "op" and, for page edits, "index") may run on the deck
// as its run state's plan stands: anything on an accepted deck; otherwise no structural op, and page
// edits only on unchanged planned pages (or on any unchanged page for a batch of only "set_notes").
oxv::Status authorize_resume_edit(const oxv::Json& run_state, const PptxDocument& document, const oxv::Json& ops);

}  // namespace pptx_gen::page_repair

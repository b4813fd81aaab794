// Keeping a deck's run state "oxvantis.ppt_run_state.v1" consistent with the deck and its evidence: the
// eleven document-level QA steps (each either named in completed_steps or open with one entry in
// open_steps), the derived acceptance, verdict and next step, and the page verdicts after edits and
// media changes. The deck editor runs note_repaired_slides, refresh_document_steps and
// reconcile_run_state after every saved edit batch; the run engine refreshes and reconciles a run state
// it loads for the current deck; the inspection merge ends with reconcile_run_state. None of them fails.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::page_repair {

// The qa_status of a page whose characters the host drew as boxes or not at all: the page has not
// passed, since no render showed it as written, and it is not marked for repair, since the deck is not
// at fault; a font on the rendering machine and another review settle it.
inline constexpr std::string_view kGlyphsNotDrawnStatus = "render_font_missing";

// "passed" when completed holds the name; else the status of the first open entry with that id
// ("not_run" when it has no string status); else "not_run". Lists that are not arrays count as empty.
std::string step_status(const oxv::Json& completed_steps, const oxv::Json& open_steps, std::string_view name);

// "passed" moves the step to completed (once); any other status removes it there and sets or adds its
// open entry.
void set_step_status(oxv::Json& open_steps, oxv::Json& completed_steps, std::string_view name, std::string_view status);

// Each named step becomes open with status "not_run"; the lists are written back to the run state.
void reopen_steps(oxv::Json& run_state, const std::vector<std::string_view>& names);

// Takes step host_repair_dialog again from the run state's "host_check" record when that record is a
// verdict ("passed" or "failed", the latter with the record's reason in the step's detail) about exactly
// these bytes; a record of these bytes whose check did not run only puts its reason into the open
// step's detail; any other record leaves the step as it is. The merge of a review reopens the step and
// then asks this, so an observation lasts while the deck keeps its bytes and no longer.
void restore_host_check(oxv::Json& run_state, std::string_view deck_sha256);

// Derives qa_accepted, qa_status, next_step and regenerate_deck (always false) from the pages and steps.
void reconcile_run_state(oxv::Json& run_state);

// Re-evaluates the five structural steps with the QA gate (policy "required", no render evidence) and
// each page's document facts (page IR hash, residual placeholder slots, contract issues) against the
// current deck. `request` is the deck's resolved parameters, which must belong to this deck.
void refresh_document_steps(oxv::Json& run_state, const PptxDocument& document, const oxv::Json& request);

// The run state after an edit batch that reported these slides (from 0) as changed: pages whose XML
// really changed lose their evidence and verdict, acceptance is withdrawn and an inspection demanded.
// Unchanged when no reported slide changed.
oxv::Json note_repaired_slides(const oxv::Json& run_state, const PptxDocument& document,
                               const std::vector<std::size_t>& edited_slides);

// The run state after media shared by several pages changed: every page's visual evidence is dropped.
oxv::Json invalidate_shared_media_evidence(const oxv::Json& run_state);

}  // namespace pptx_gen::page_repair

// Carrying the deck visual review's result into a deck's run state. The review renders the deck, has
// the pages judged and returns an inspection result; these functions read the parts of it that decide
// page verdicts and render steps, and merge them into the run state of a generated deck or of a user's
// deck imported for native edits. Every merge is bound to one exact deck file: the inspection and the
// run state must name the same PPTX SHA-256, and a complete review must cover exactly the run state's
// pages. The merges work on copies; the run state passed in never changes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "deck_render/render.h"

namespace pptx_gen::page_repair {

// What the review part of an inspection result says.
struct VisualQaSummary {
  // summary.inspection_complete is true, summary.needs_reinspect is not, and status is "inspected".
  bool inspection_complete = false;
  // The integers of inspected_pages, complete or not.
  std::set<int64_t> inspected_pages;
  // Complete reviews only: "failed" or "needs_fix" for each page of summary.fixable_pages.
  std::map<int64_t, std::string> page_status;
  // Complete reviews only: the "issues" of each such page that has them.
  std::map<int64_t, oxv::Json> page_issues;
  // Complete reviews only: the pages whose characters the host drew as boxes or not at all (the
  // rendered-text audit's glyph findings), each with the sentences naming the script, the characters
  // and the font that draws them. Such a page is no deck fault to repair, and no page that passed either.
  std::map<int64_t, std::string> glyph_pages;
  // "not_run" when not complete, else "failed", "needs_fix" or "passed".
  std::string status = "not_run";
  std::string detail;
};

VisualQaSummary visual_qa_summary(const oxv::Json& inspection);

// The run state of a generated deck with the review's page verdicts, render steps, font audit and
// contrast findings merged in, then reconciled. A complete review also sets or clears the record's
// "render_locale" and "review_not_shielded" as the inspection result says (qa_gate::note_render_locale,
// qa_gate::note_review_shielding). Fails with one of the "run_state." or "ppt_inspection_"
// texts when the run state is not one, or the review belongs to another deck or misses pages.
oxv::Result<oxv::Json> merge_inspect_into_run_state(const oxv::Json& run_state, const oxv::Json& inspection);

// The same for the run state of a natively edited deck: verified reviews set page verdicts, the
// acceptance fields, "render_locale" and "review_not_shielded", unverified ones reset every page to
// "not_run". A passed review leaves the deck
// waiting for the host to open it ("host_open"), unless the run state already holds the host check's
// verdict on these bytes, which then decides as merge_native_host_check does. Fails with
// "ppt_inspection_stale", "native_pptx_pages_missing" or "native_pptx_page_invalid".
oxv::Result<oxv::Json> merge_native_inspect(const oxv::Json& run_state, const oxv::Json& inspection);

// The run state of a natively edited deck with the host check record (the QA gate's record, bound to the
// deck's SHA-256) kept as "host_check": when it passed and the deck waits at "host_open" after a passed
// review, the deck is accepted (qa_accepted, qa_status "passed", next step "done"); when it failed, the
// deck is not (qa_status "failed", next step "host_open"); a check that did not run changes nothing
// else. A record that carries "review_not_shielded" (the check was not shielded from the run's
// commands) hands it to the run state and is kept without it. Fails with "artifact_revision_conflict"
// when the record is of other bytes than the run state.
oxv::Result<oxv::Json> merge_native_host_check(const oxv::Json& run_state, const oxv::Json& record);

// What the deck review calls with the deck path and its result: loads the run state beside the deck (or
// adopts one for an older brand deck that has none), refreshes its document facts and font audit,
// merges, and writes it back. A natively edited deck goes through its own persistence. True when the
// merged run state was written; every false leaves the file as it was. With `written`, the bytes of the
// run state that were written last, so the caller can vouch for exactly those. With `vouched`, a run
// state on disk whose bytes it refuses is not built on: the deck is checked afresh by the QA gate (from
// the resolved parameters bound to it; false without them) and the review merged into that; a natively
// edited deck's run state is reset to its version's record (every page to review) first.
//
// When the merge leaves the deck waiting only for the host (a generated deck whose next step is
// "font_audit" or "host_repair_dialog", a native deck at "host_open") and the run state holds no
// verdict of the host check on these bytes, the host check runs here, with `host_tools`, on the deck's
// bytes, and its record is written into the run state: every change of bytes (page repair, edits,
// native edits) is checked again once its review passed. An observation of other bytes than the
// reviewed ones (the deck changed meanwhile) is not kept. A check that was not shielded from the run's
// commands (deck_render::review_not_shielded_reason with `host_tools`) marks the record so.
bool persist_inspect_merge(const std::filesystem::path& pptx_path, const oxv::Json& inspection,
                           std::string* written = nullptr,
                           const std::function<bool(std::string_view)>& vouched = {},
                           const deck_render::RenderTools& host_tools = {});

}  // namespace pptx_gen::page_repair

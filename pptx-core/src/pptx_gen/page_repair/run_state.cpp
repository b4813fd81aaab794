/*
 * Keeps the parts of a run state, a JSON object, in agreement after its deck, evidence or steps
 * change. The two step lists are read out as copies, changed through set_step_status, which moves
 * a step between them, and then stored back. Page records are updated separately, by comparing or
 * recomputing facts of the slide XML and the request. reconcile_run_state derives the acceptance,
 * verdict and next step from whatever the lists and pages then hold, so it has to run after the
 * other changes. JSON of an unexpected type is skipped or read as empty.
 */
#include "pptx_gen/page_repair/run_state.h"

#include <algorithm>
#include <array>

#include "pptx_gen/document.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/gate.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

// The document steps in the order that decides the next step.
constexpr std::array<std::string_view, 11> kRsSteps = {
    "page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue", "pdf_render",
    "png_render",       "geometric_qa", "font_audit",        "visual_qa",  "host_repair_dialog"};
// These steps are judged from the request and the package without a render. refresh_document_steps
// updates only these, and reconcile_run_state names them directly as the next step.
constexpr std::array<std::string_view, 5> kRsStructuralSteps = {"page_ir_contract", "pptx_package", "source_page_order",
                                                              "page_roles", "placeholder_residue"};
// Steps that only wait for the rest: they decide the next step once everything else passed.
constexpr std::array<std::string_view, 2> kRsDeferredSteps = {"font_audit", "host_repair_dialog"};
// Together with the structural steps these make up the whole of kRsSteps, so a step added there
// also belongs in one of the two groups.
const std::vector<std::string_view> kRsRenderSteps = {"pdf_render", "png_render", "geometric_qa",
                                                    "font_audit", "visual_qa",  "host_repair_dialog"};
// Findings that depend on how a page looked. They are erased as a group, so a revision marker does
// not outlive the findings it goes with. Contract issues and residual slots are not among them,
// because they follow from the request and the slide XML.
constexpr std::array<std::string_view, 6> kRsEvidenceKeys = {"visual_issues",
                                                           "visual_observation",
                                                           "rendered_contrast_findings",
                                                           "rendered_contrast_revision",
                                                           "brand_contrast_findings",
                                                           "brand_contrast_revision"};
// Shapes drawn from page IR carry names with this prefix.
constexpr std::string_view kRsPageIrMarker = "name=\"OXVANTIS_PAGEIR_";

// The result is a copy: a caller that changes it must store it back under the key.
Json rs_list(const Json& run_state, std::string_view key) {
  if (run_state.is_object())
    if (auto it = run_state.find(key); it != run_state.end() && it->is_array()) return *it;
  return Json::array();
}

bool rs_has_text(const Json& object, std::string_view key, std::string_view text) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool rs_non_empty_array(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

bool rs_is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Other statuses, such as "not_run" or kGlyphsNotDrawnStatus, do not count as failing, yet they
// still block acceptance, which needs "passed" on each page.
bool rs_page_failing(const Json& page) {
  return rs_has_text(page, "qa_status", "needs_fix") || rs_has_text(page, "qa_status", "failed");
}

// The issues of the contract step that name this page.
Json rs_contract_issues(const qa_gate::QaGateReport& report, uint64_t page) {
  Json issues = Json::array();
  for (const auto& step : report.steps) {
    if (step.id != "page_ir_contract") continue;
    for (const Json& issue : step.issues) {
      // Issue pages count from 1. An issue without an integer page is assigned to no page and
      // stays visible only in the step's own issues.
      const Json* at = issue.is_object() && issue.contains("page") ? &issue["page"] : nullptr;
      if (at != nullptr && at->is_number_integer() && oxv::json::as_u64(*at) == page) issues.push_back(issue);
    }
  }
  return issues;
}

Json rs_residual_slots(std::string_view xml) {
  Json slots = Json::array();
  for (auto& slot : tmpl::residual_text_slots(xml)) slots.push_back(std::move(slot));
  return slots;
}

// What a page's evidence no longer describes once it is withdrawn: acceptance gone, an inspection due,
// the render and review steps open again.
void rs_demand_inspection(Json& run_state) {
  run_state["qa_accepted"] = false;
  run_state["qa_status"] = "not_run";
  run_state["next_step"] = "inspect_deck";
  // While this flag is true, reconcile_run_state answers inspect_deck whatever the pages and steps
  // say. Nothing in these functions clears it.
  run_state["post_edit_inspection_required"] = true;
  run_state["regenerate_deck"] = false;
  // Structural steps keep their status here, since refresh_document_steps can settle them from the
  // deck alone.
  reopen_steps(run_state, kRsRenderSteps);
}

}  // namespace

// The completed list is searched first and wins if a name stands in both lists. Note the argument
// order: completed comes first here, but open comes first in set_step_status.
std::string step_status(const Json& completed_steps, const Json& open_steps, std::string_view name) {
  if (completed_steps.is_array())
    for (const Json& done : completed_steps)
      if (done.is_string() && done.get_ref<const std::string&>() == name) return "passed";
  if (open_steps.is_array())
    for (const Json& entry : open_steps)
      if (rs_has_text(entry, "id", name)) {
        const Json* status = entry.contains("status") ? &entry["status"] : nullptr;
        return status != nullptr && status->is_string() ? status->get<std::string>() : "not_run";
      }
  return "not_run";
}

// Keeps a step out of one list while it is in the other. For example, with "pdf_render" completed,
// the status "not_run" removes the name there and appends an open entry with that id and status.
void set_step_status(Json& open_steps, Json& completed_steps, std::string_view name, std::string_view status) {
  if (!open_steps.is_array()) open_steps = Json::array();
  if (!completed_steps.is_array()) completed_steps = Json::array();
  const auto named = [&](const Json& entry) { return rs_has_text(entry, "id", name); };
  const auto is_name = [&](const Json& done) { return done.is_string() && done.get_ref<const std::string&>() == name; };
  if (status == "passed") {
    // The whole entry goes, including any detail and issues stored in it, and so do duplicates of
    // the same id.
    open_steps.erase(std::remove_if(open_steps.begin(), open_steps.end(), named), open_steps.end());
    if (std::none_of(completed_steps.begin(), completed_steps.end(), is_name)) completed_steps.push_back(Json(std::string(name)));
    return;
  }
  completed_steps.erase(std::remove_if(completed_steps.begin(), completed_steps.end(), is_name), completed_steps.end());
  // An existing entry only gets a new status; its detail and issues stay until the caller replaces
  // them. The first match is the one updated, which is also the one step_status reads.
  auto entry = std::find_if(open_steps.begin(), open_steps.end(), named);
  if (entry != open_steps.end())
    (*entry)["status"] = status;
  else
    open_steps.push_back(Json{{"id", name}, {"status", status}});
}

void reopen_steps(Json& run_state, const std::vector<std::string_view>& names) {
  if (!run_state.is_object()) return;
  Json completed = rs_list(run_state, "completed_steps");
  Json open = rs_list(run_state, "open_steps");
  for (std::string_view name : names) set_step_status(open, completed, name, "not_run");
  run_state["completed_steps"] = std::move(completed);
  run_state["open_steps"] = std::move(open);
}

void restore_host_check(Json& run_state, std::string_view deck_sha256) {
  if (!run_state.is_object() || deck_sha256.empty()) return;
  const auto record = run_state.find("host_check");
  if (record == run_state.end() || !record->is_object()) return;
  // The record counts only for the bytes it was made from, so after any change to the deck it no
  // longer matches and the step keeps its present status.
  if (!rs_has_text(*record, "pptx_sha256", deck_sha256)) return;
  const bool passed = rs_has_text(*record, "status", "passed");
  const bool failed = rs_has_text(*record, "status", "failed");
  const auto reason = record->find("reason");
  const std::string why = reason != record->end() && reason->is_string() ? reason->get<std::string>() : std::string();
  Json completed = rs_list(run_state, "completed_steps");
  Json open = rs_list(run_state, "open_steps");
  if (passed || failed) set_step_status(open, completed, "host_repair_dialog", passed ? "passed" : "failed");
  // A failed check says what the host did; one that could not run says why, while the step stays open.
  for (Json& entry : open)
    if (entry.is_object() && rs_has_text(entry, "id", "host_repair_dialog")) {
      // After a pass the open entry is already gone, so this loop finds nothing to annotate. A
      // check that did not run adds its reason only if the step is already open, and an empty
      // reason leaves the earlier detail in place.
      if (failed) entry["detail"] = qa_gate::host_shown_detail(why);
      else if (!passed && !why.empty()) entry["detail"] = why;
    }
  run_state["completed_steps"] = std::move(completed);
  run_state["open_steps"] = std::move(open);
}

// Reads the lists and pages without changing them and writes only the four derived fields, so
// running it again on the same state gives the same result.
void reconcile_run_state(Json& run_state) {
  if (!run_state.is_object()) return;
  const Json pages = rs_list(run_state, "pages");
  const Json open = rs_list(run_state, "open_steps");
  const Json completed = rs_list(run_state, "completed_steps");
  const auto passed = [&](std::string_view step) { return step_status(completed, open, step) == "passed"; };

  const bool failing = std::any_of(pages.begin(), pages.end(), rs_page_failing);
  // all_of is true for an empty range, so the emptiness test is what keeps a run state without
  // pages from being accepted.
  const bool all_pages_passed = !pages.empty() && std::all_of(pages.begin(), pages.end(), [](const Json& page) {
    return rs_has_text(page, "qa_status", "passed");
  });
  const bool all_steps_passed = std::all_of(kRsSteps.begin(), kRsSteps.end(), passed);
  // The inspection flag is not consulted here. After rs_demand_inspection acceptance is false
  // because the render steps were reopened.
  const bool accepted = all_pages_passed && all_steps_passed;

  std::string next = "done";
  // A demanded inspection outranks page repair: with the flag set and a page at "needs_fix", the
  // answer is inspect_deck, not ppt_edit.
  if (rs_is_true(run_state, "post_edit_inspection_required")) {
    next = "inspect_deck";
  } else if (failing) {
    next = "ppt_edit";
  } else if (!accepted) {
    const auto deferred = [](std::string_view step) {
      return std::find(kRsDeferredSteps.begin(), kRsDeferredSteps.end(), step) != kRsDeferredSteps.end();
    };
    const auto structural = [](std::string_view step) {
      return std::find(kRsStructuralSteps.begin(), kRsStructuralSteps.end(), step) != kRsStructuralSteps.end();
    };
    // Deferred steps are passed over so that they cannot hide later work. With font_audit and
    // visual_qa both open, font_audit comes first in kRsSteps, but visual_qa is found and the
    // answer becomes inspect_deck.
    auto open_step = std::find_if(kRsSteps.begin(), kRsSteps.end(), [&](std::string_view step) {
      return !deferred(step) && !passed(step);
    });
    if (open_step != kRsSteps.end()) {
      // A structural step is reported by its own name, while open render and review steps all lead
      // to the same inspection.
      next = structural(*open_step) ? std::string(*open_step) : "inspect_deck";
    } else {
      auto waiting = std::find_if(kRsDeferredSteps.begin(), kRsDeferredSteps.end(), [&](std::string_view s) { return !passed(s); });
      if (waiting != kRsDeferredSteps.end()) next = std::string(*waiting);
    }
  }

  // "failed" comes from an open step, never from a page: a page whose own status is "failed"
  // yields "needs_fix" unless some step failed too.
  std::string verdict = "not_run";
  if (accepted)
    verdict = "passed";
  else if (std::any_of(open.begin(), open.end(), [](const Json& entry) { return rs_has_text(entry, "status", "failed"); }))
    verdict = "failed";
  else if (failing)
    verdict = "needs_fix";

  run_state["qa_accepted"] = accepted;
  run_state["qa_status"] = verdict;
  run_state["next_step"] = next;
  run_state["regenerate_deck"] = false;
}

void refresh_document_steps(Json& run_state, const PptxDocument& document, const Json& request) {
  if (!run_state.is_object()) return;
  // The evidence passed in is empty, so this report says nothing about earlier renders. The filter
  // below takes over the structural steps alone, which leaves recorded render results untouched.
  const qa_gate::QaGateReport report = qa_gate::evaluate("required", request, document, qa_gate::QaEvidence{});
  Json open = rs_list(run_state, "open_steps");
  Json completed = rs_list(run_state, "completed_steps");
  for (const auto& step : report.steps) {
    if (std::find(kRsStructuralSteps.begin(), kRsStructuralSteps.end(), step.id) == kRsStructuralSteps.end()) continue;
    set_step_status(open, completed, step.id, qa_gate::status_text(step.status));
    // A step that passed has just lost its open entry, so detail and issues are stored only for
    // steps that remain open.
    for (Json& entry : open)
      if (rs_has_text(entry, "id", step.id)) {
        entry["detail"] = step.detail;
        entry["issues"] = Json(step.issues);
        break;
      }
  }
  // Stored before the pages are looked at, so a run state without a page list still gets its steps
  // refreshed.
  run_state["open_steps"] = std::move(open);
  run_state["completed_steps"] = std::move(completed);

  auto pages = run_state.find("pages");
  if (pages == run_state.end() || !pages->is_array()) return;
  for (Json& record : *pages) {
    if (!record.is_object() || !record.contains("edit_index")) continue;
    const auto index = oxv::json::as_u64(record["edit_index"]);
    if (!index) continue;
    const std::size_t i = static_cast<std::size_t>(*index);
    if (auto hash = page_ir_hash(request, i))
      record["page_ir_hash"] = *hash;
    else
      record.erase("page_ir_hash");
    Json residual = rs_residual_slots(document.slide_xml(i).value_or(""));
    // edit_index counts from 0 and contract issues count pages from 1, so edit_index 2 collects
    // the issues of page 3.
    Json issues = rs_contract_issues(report, *index + 1);
    // Must be read before the new list replaces the old one below.
    const bool had_contract_issues = rs_non_empty_array(record, "contract_issues");
    // Present document faults force "needs_fix". When earlier contract issues have gone and no
    // visual issue remains, the page falls back to "not_run" rather than "passed", since nothing
    // here has looked at it. A page marked for residual slots alone is reset by
    // note_repaired_slides once its XML changes.
    if (!residual.empty() || !issues.empty())
      record["qa_status"] = "needs_fix";
    else if (had_contract_issues && rs_has_text(record, "qa_status", "needs_fix") && !rs_non_empty_array(record, "visual_issues"))
      record["qa_status"] = "not_run";
    record["text_residual_slots"] = std::move(residual);
    record["contract_issues"] = std::move(issues);
  }
}

// Works on a copy and leaves the steps' structural part alone. It has to run before
// refresh_document_steps: the status set here ignores contract issues and residual slots, and the
// refresh puts "needs_fix" back where they exist. In the other order that mark would be lost.
Json note_repaired_slides(const Json& run_state, const PptxDocument& document, const std::vector<std::size_t>& edited_slides) {
  Json next = run_state;
  if (!next.is_object()) return next;
  auto pages = next.find("pages");
  if (pages == next.end() || !pages->is_array()) return next;
  bool changed = false;
  for (Json& record : *pages) {
    if (!record.is_object() || !record.contains("edit_index")) continue;
    const auto index = oxv::json::as_u64(record["edit_index"]);
    if (!index || std::find(edited_slides.begin(), edited_slides.end(), *index) == edited_slides.end()) continue;
    const auto xml = document.slide_xml(static_cast<std::size_t>(*index));
    // Unreadable XML hashes as empty text, as it does in snapshot_pages, so the two hashes stay
    // comparable.
    const std::string hash = sha256_hex(xml.value_or(""));
    // A slide reported as edited but with identical XML keeps its verdict and evidence.
    if (rs_has_text(record, "page_xml_sha256", hash)) continue;
    changed = true;
    record["page_xml_sha256"] = hash;
    record["native_page_ir"] = xml && xml->find(kRsPageIrMarker) != std::string_view::npos;
    record["qa_status"] = "not_run";
    record["text_residual_slots"] = rs_residual_slots(xml.value_or(""));
    for (std::string_view key : kRsEvidenceKeys) record.erase(std::string(key));
  }
  if (changed) rs_demand_inspection(next);
  return next;
}

// Slide XML refers to media held in other package parts, so a page can look different while its
// hash stays the same. For that reason no hashes are compared and every page record loses its
// visual evidence.
Json invalidate_shared_media_evidence(const Json& run_state) {
  Json next = run_state;
  if (!next.is_object()) return next;
  if (auto pages = next.find("pages"); pages != next.end() && pages->is_array())
    for (Json& record : *pages) {
      if (!record.is_object()) continue;
      // These faults lie in the request or the slide XML, which a media change does not touch, so
      // they go on marking the page for repair.
      const bool document_facts = rs_non_empty_array(record, "contract_issues") || rs_non_empty_array(record, "text_residual_slots");
      record["qa_status"] = document_facts ? "needs_fix" : "not_run";
      for (std::string_view key : kRsEvidenceKeys) record.erase(std::string(key));
    }
  next.erase("visual_detail");
  rs_demand_inspection(next);
  return next;
}

}  // namespace pptx_gen::page_repair

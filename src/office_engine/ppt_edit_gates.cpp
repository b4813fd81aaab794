// The gated op families of "ppt_edit": the content revision and template source restore of cloned
// pages, the Page IR patch and the contrast repairs. Each demands proof that the deck, its recorded
// parameters, its run state and (for clone pages) the template file are the ones the edit was planned on.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/beside.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_edit_ops.h"
#include "office_engine/utilities.h"
#include "pptx_gen/design_contract.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/object_manifest/manifest.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/clone_pages.h"
#include "pptx_gen/template/contrast_repair.h"
#include "pptx_gen/template/slot_edit.h"

namespace office_engine::edit_run {

namespace {

using oxv::Json;

// A null pointer or a value of another type gives false, so a missing field fails a check instead
// of throwing. That lets callers pass the result of a lookup straight in.
bool gate_is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The returned pointer refers to the string inside the Json value, so it holds only while that
// value is neither changed nor destroyed.
const std::string* gate_text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Takes the result of a lookup as it is: a null list, a non-array and an index past the end all
// give null, so callers test once for the whole chain. The result points into the list.
const Json* gate_at(const Json* list, uint64_t index) {
  if (list == nullptr || !list->is_array() || index >= list->size()) return nullptr;
  return &(*list)[index];
}

// A number greater than 0 that is whole.
std::optional<uint64_t> gate_positive(const Json* value) {
  const auto number = whole_number(value);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Rejects unknown keys only. A permitted key that is absent passes, and so does an empty object,
// so callers still have to check the fields they need.
bool gate_keys_within(const Json& op, std::initializer_list<std::string_view> allowed) {
  if (!op.is_object()) return false;
  for (auto it = op.begin(); it != op.end(); ++it)
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
  return true;
}

// The first slot of the list with this replacement key, and how many have it.
std::pair<const Json*, std::size_t> gate_slot(const std::vector<Json>& slots, std::string_view key) {
  // The pointer refers into the caller's vector, which must outlive the returned pair. Counting
  // goes on after the first match so that the caller can tell a unique key from a repeated one.
  const Json* first = nullptr;
  std::size_t count = 0;
  for (const Json& slot : slots)
    if (gate_is_string(member(slot, "replacement_key"), key)) {
      if (first == nullptr) first = &slot;
      ++count;
    }
  return {first, count};
}

// Checks one op of a content revision and adds its page to `covered`, which the caller compares
// with the requested pages at the end. Agreement is needed between the recorded parameters, the
// template as loaded now, the run state and the page XML in the deck; the op itself is not applied
// here.
oxv::Status gate_revision_op(const EditRun& run, const Json& op, const pptx_gen::tmpl::TemplateBundle& bundle,
                             const Json& bound, const Json& profile, const std::set<uint64_t>& pages,
                             std::set<uint64_t>& covered) {
  (void)bundle;
  if (op_name(op) != "replace_template_text" || !gate_keys_within(op, {"op", "index", "template_text_replacements"}))
    return oxv::fail("content_revision_text_only");
  // The op counts slides from 0, while `pages` and `covered` count from 1. An op with index 2
  // therefore needs page 3 among the requested pages.
  const auto index = whole_number(member(op, "index"));
  if (!index || *index >= run.doc.slides.size()) return oxv::fail("content_revision_index_invalid");
  // The second test refuses a second op for the same page, because the first one has already put
  // it in `covered`.
  if (!pages.contains(*index + 1) || covered.contains(*index + 1)) return oxv::fail("content_revision_scope_mismatch");
  covered.insert(*index + 1);
  const Json* page = gate_at(member(bound, "outline"), *index);
  if (page == nullptr) return oxv::fail("content_revision_outline_required");
  // Source slides are numbered from 1, and gate_positive turns 0 into an empty value. Without that
  // the `- 1` below would wrap around on an unsigned number.
  const auto source_slide = gate_positive(member(*page, "source_slide"));
  if (!gate_is_string(member(*page, "page_type"), "content") || !source_slide)
    return oxv::fail("content_revision_body_page_required");
  const Json* state = page_state(run.run_state, *index);
  if (state == nullptr) return oxv::fail("content_revision_page_state_required");
  // `current` comes from the template file as it was just loaded, and `recorded` below from the
  // parameters kept with the deck. Both use the source slide number less one, so source slide 4 is
  // entry 3 in each.
  const Json* current = gate_at(member(profile, "source_slides"), *source_slide - 1);
  if (current == nullptr) return oxv::fail("content_revision_source_slide_invalid");
  if (!gate_is_string(member(*current, "page_type"), "content")) return oxv::fail("content_revision_body_page_required");
  const Json* recorded = gate_at(oxv::json::pointer(bound, "/template_profile/source_slides"), *source_slide - 1);
  const std::string* current_sha = gate_text(member(*current, "xml_sha256"));
  if (recorded == nullptr || current_sha == nullptr) return oxv::fail("content_revision_source_provenance_required");
  // Clone records are looked up by the deck's own slide index, not by the source slide number.
  const Json* clone_page = gate_at(oxv::json::pointer(bound, "/template_clone/pages"), *index);
  // The source slide number must match in the clone record, the page state and the recorded
  // profile, and both recorded hashes must equal that of the current template slide.
  // `source_slide` holds a value here, so a missing number on the other side compares unequal and
  // counts as a conflict.
  const bool consistent =
      clone_page != nullptr && whole_number(member(*clone_page, "source_slide")) == source_slide &&
      whole_number(member(*state, "source_slide")) == source_slide &&
      whole_number(member(*recorded, "source_index")) == source_slide &&
      gate_is_string(member(*recorded, "xml_sha256"), *current_sha) &&
      gate_is_string(member(*clone_page, "source_slide_sha256"), *current_sha);
  if (!consistent) return oxv::fail("content_revision_source_slide_conflict");
  const auto xml = run.doc.slide_xml(*index);
  if (!xml) return oxv::fail("content_revision_page_missing");
  // Hashes the page as it stands in the open deck. If its XML differs from what the run state
  // recorded, the plan was made on another page content and the op is refused.
  if (!gate_is_string(member(*state, "page_xml_sha256"), text_sha256(*xml))) return oxv::fail("content_revision_stale_page");
  // The slots are read from the current deck page and not from the template, so a key has to exist
  // on the page that will be edited.
  OXV_TRY(const auto slots, pptx_gen::tmpl::current_document_text_slots(run.doc, *index));
  const Json* replacements = member(op, "template_text_replacements");
  if (replacements == nullptr || !replacements->is_object() || replacements->empty())
    return oxv::fail("content_revision_slots_required");
  // Each key has to be a "@shape:" key that names exactly one slot. No match leaves nothing to
  // replace, and two matches would leave open which text is meant.
  for (auto it = replacements->begin(); it != replacements->end(); ++it)
    if (!it.key().starts_with("@shape:") || !it->is_string() || gate_slot(slots, it.key()).second != 1)
      return oxv::fail("content_revision_current_stable_slot_required");
  return {};
}

// The sidecar as read, when it is a regular file within the read cap and parses.
std::optional<Json> gate_read_sidecar(const EditRun& run) {
  // A run made without a folder (a caller that holds only the deck's path) reads beside the path.
  auto bytes = run.folder != nullptr
                   ? run.folder->dir.read_file(resolved_sidecar_path(run.path.filename()), kMaxSidecarReadBytes)
                   : oxv::fs::read_beside(resolved_sidecar_path(run.path), kMaxSidecarReadBytes);
  // A failed read and a failed parse both end as an empty result, so the caller reports one error
  // for either.
  if (!bytes) return std::nullopt;
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The findings of `list` matched one to one to the slots; none when a slot has no single finding that
// passes `accept`.
template <typename Accept>
std::optional<Json> gate_evidence(const std::vector<std::string>& slots, const Json* list, Accept accept) {
  if (list == nullptr || !list->is_array()) return std::nullopt;
  Json evidence = Json::array();
  // The evidence follows the order of `slots`, not of the findings. With slots a and b and
  // findings b, a the result is a, b; with findings a, b, b there is no result at all, because b
  // is ambiguous.
  for (const auto& slot : slots) {
    const Json* found = nullptr;
    std::size_t count = 0;
    for (const Json& finding : *list)
      if (gate_is_string(member(finding, "replacement_key"), slot)) {
        found = &finding;
        ++count;
      }
    // The count is tested first because `found` is still null when nothing matched, and `accept`
    // takes a reference.
    if (count != 1 || !accept(*found)) return std::nullopt;
    evidence.push_back(*found);
  }
  return evidence;
}

// Both parts are required: a status of "failed" or "needs_fix", and "low_contrast" among the
// visual issues. A page that failed for other reasons does not open the contrast repairs.
bool gate_low_contrast_failure(const Json& state) {
  const Json* status = member(state, "qa_status");
  if (!gate_is_string(status, "failed") && !gate_is_string(status, "needs_fix")) return false;
  const Json* issues = member(state, "visual_issues");
  if (issues == nullptr || !issues->is_array()) return false;
  return std::any_of(issues->begin(), issues->end(), [](const Json& issue) { return gate_is_string(&issue, "low_contrast"); });
}

// An empty list is refused too. For the list a, a the set holds one entry against two in the
// vector, so it is not unique.
bool gate_unique(const std::vector<std::string>& slots) {
  std::set<std::string> seen(slots.begin(), slots.end());
  return !slots.empty() && seen.size() == slots.size();
}

// Files the record under the page's 0-based index as a decimal string, so index 4 becomes "4". A
// later repair of the same page under the same key replaces the earlier record.
void gate_store_record(Json& resolved, const char* key, uint64_t index, Json record) {
  // A value that is not an object cannot hold page records; it is replaced by one that does.
  if (!resolved.is_object()) resolved = Json::object();
  if (!resolved.contains(key) || !resolved[key].is_object()) resolved[key] = Json::object();
  resolved[key][std::to_string(index)] = std::move(record);
}

// Takes its own copy so that sorting leaves the caller's list alone. The sorted order makes the
// stored record independent of the order in which slots were repaired.
Json gate_sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  Json list = Json::array();
  for (auto& key : keys) list.push_back(std::move(key));
  return list;
}

// Collects proof from the request, the sidecar, the run state and the current page XML, and only
// then rewrites the page in the open document. A repair that refuses is returned as an error,
// unlike in gate_template_repair, where it is listed as skipped.
oxv::Status gate_brand_repair(EditRun& run, const Json& op, const std::string& name) {
  const Json* expected = member(run.params, "expected_sha256");
  if (!gate_keys_within(op, {"op", "index", "slots"}) || expected == nullptr || expected->is_null())
    return oxv::fail("brand_contrast_restricted_operation_and_revision_required");
  OXV_TRY_VOID(parse_expected_sha256(run.params));
  const auto index = whole_number(member(op, "index"));
  if (!index) return oxv::fail("brand_contrast_index_required");
  const Json* slots_value = member(op, "slots");
  if (slots_value == nullptr || !slots_value->is_array()) return oxv::fail("brand_contrast_slots_required");
  std::vector<std::string> slots;
  for (const Json& slot : *slots_value) {
    if (!slot.is_string()) return oxv::fail("brand_contrast_string_slots_required");
    slots.push_back(slot.get<std::string>());
  }
  // Reads the sidecar again from disk instead of relying on `run.resolved`, so the deck hash,
  // template mode and outline tested below are those stored next to the deck.
  const auto sidecar = gate_read_sidecar(run);
  if (!sidecar) return oxv::fail("brand_contrast_bound_sidecar_required");
  const Json* page = gate_at(member(*sidecar, "outline"), *index);
  // The sidecar must name the starting deck and the "brand" mode. A page with a numeric
  // `source_slide` is refused, since it is tied to a template slide; an index beyond the outline
  // gives a null page and fails here as well.
  if (!gate_is_string(member(*sidecar, "pptx_sha256"), run.start_sha) ||
      !gate_is_string(oxv::json::pointer(*sidecar, "/template/mode"), "brand") || page == nullptr ||
      (member(*page, "source_slide") != nullptr && member(*page, "source_slide")->is_number()))
    return oxv::fail("brand_contrast_bound_brand_page_required");
  if (!run.run_state) return oxv::fail("brand_contrast_run_state_required");
  const Json* state = page_state(run.run_state, *index);
  const auto xml = run.doc.slide_xml(*index);
  if (state == nullptr || !xml) return oxv::fail("brand_contrast_page_missing");
  // The run state, the page XML hash and the revision of the findings must all match the deck as
  // it was at the start. Findings measured on an earlier revision would describe colours that may
  // have changed since.
  const bool current = gate_is_string(oxv::json::pointer(*run.run_state, "/artifacts/pptx_sha256"), run.start_sha) &&
                       gate_is_string(member(*state, "page_xml_sha256"), text_sha256(*xml)) &&
                       gate_is_string(member(*state, "brand_contrast_revision"), run.start_sha) &&
                       gate_low_contrast_failure(*state) && gate_unique(slots);
  std::optional<Json> evidence;
  // Evidence is looked up only when everything is current, so stale state, repeated slots and
  // missing findings end in the same error below.
  if (current)
    evidence = gate_evidence(slots, member(*state, "brand_contrast_findings"), [&](const Json& finding) {
      // Findings count pages from 1, so index 0 needs page 1. `pixel_verified` has to be a real
      // boolean true; a string or number does not count.
      const Json* verified = member(finding, "pixel_verified");
      return whole_number(member(finding, "page")) == *index + 1 && verified != nullptr && verified->is_boolean() &&
             verified->get<bool>() && gate_is_string(member(finding, "unit"), "pdf_pt");
    });
  if (!evidence) return oxv::fail("brand_contrast_current_rendered_evidence_required");
  OXV_TRY(auto repaired, pptx_gen::tmpl::repair_brand_text_contrast(*xml, slots, *evidence));
  // Changes the document held by the run. Only the XML is moved out of `repaired`, so its list of
  // replaced slots can still be recorded afterwards.
  OXV_TRY_VOID(run.doc.replace_slide_xml(*index, std::move(repaired.xml)));
  gate_store_record(run.resolved, "brand_contrast_repairs", *index,
                    {{"slots", gate_sorted(repaired.replaced)},
                     {"scope", "current_uniform_pixel_verified_text_slots"},
                     {"replacement", "#1E293B"}});
  // Recorded only after the page was replaced, so a repair that fails partway is not listed as
  // applied.
  run.applied.push_back(name);
  run.applied_details.push_back(op);
  return {};
}

// Serves two repairs of cloned pages. Both need a deck bound to its parameters and a current low
// contrast failure; the header repair also needs rendered findings, while the other needs the
// slots to have been filled through the outline. A refusal by the repair itself is recorded as
// skipped, and the call still succeeds.
oxv::Status gate_template_repair(EditRun& run, const Json& op, const std::string& name) {
  const bool header = name == "repair_template_header_contrast";
  if (!gate_keys_within(op, {"op", "index", "slots"})) return oxv::fail("template_contrast_restricted_operation_required");
  const Json* expected = member(run.params, "expected_sha256");
  if (expected == nullptr || expected->is_null()) return oxv::fail("template_contrast_expected_revision_required");
  const auto index = whole_number(member(op, "index"));
  if (!index) return oxv::fail("template_contrast_index_required");
  const Json* slots_value = member(op, "slots");
  if (slots_value == nullptr || !slots_value->is_array()) return oxv::fail("template_contrast_slots_required");
  std::vector<std::string> slots;
  for (const Json& slot : *slots_value) {
    if (!slot.is_string()) return oxv::fail("template_contrast_string_slots_required");
    slots.push_back(slot.get<std::string>());
  }
  if (!gate_is_string(member(run.resolved, "pptx_sha256"), run.start_sha) ||
      !gate_is_string(oxv::json::pointer(run.resolved, "/template/mode"), "clone") ||
      member(run.resolved, "external_semantic_recovery") != nullptr)
    return oxv::fail("template_contrast_bound_clone_required");
  if (!run.run_state) return oxv::fail("template_contrast_visual_state_required");
  const Json* state = page_state(run.run_state, *index);
  if (state == nullptr) return oxv::fail("template_contrast_page_missing");
  // The visual verdict counts only if the run state belongs to the starting deck. A low contrast
  // failure seen on another revision does not open this repair.
  if (!gate_is_string(oxv::json::pointer(*run.run_state, "/artifacts/pptx_sha256"), run.start_sha) ||
      !gate_low_contrast_failure(*state))
    return oxv::fail("template_contrast_current_visual_failure_required");
  const Json* page = gate_at(member(run.resolved, "outline"), *index);
  Json evidence = Json::array();
  if (!header) {
    if (page == nullptr) return oxv::fail("template_contrast_outline_required");
    const Json* filled = member(*page, "template_text_replacements");
    // Without the header flag no measured evidence is passed on, so the outline must show that
    // each slot received replacement text on a page taken from a source slide.
    bool all_filled = gate_positive(member(*page, "source_slide")).has_value() && !slots.empty() && filled != nullptr &&
                      filled->is_object();
    // The `&&` keeps `filled` from being dereferenced when it is null, because `all_filled` is
    // already false in that case.
    for (const auto& slot : slots) all_filled = all_filled && filled->contains(slot);
    if (!all_filled) return oxv::fail("template_contrast_original_filled_slots_required");
  } else {
    if (page == nullptr || !gate_is_string(member(*page, "page_type"), "content") ||
        !gate_positive(member(*page, "source_slide")))
      return oxv::fail("template_header_content_page_required");
    const Json* contract = member(*state, "contract_issues");
    std::optional<Json> found;
    // The findings must have been rendered from the starting deck, and a non-empty list of
    // contract issues blocks the repair. Either case leaves `found` empty and gives the evidence
    // error below.
    if (gate_unique(slots) && gate_is_string(member(*state, "rendered_contrast_revision"), run.start_sha) &&
        !(contract != nullptr && contract->is_array() && !contract->empty()))
      found = gate_evidence(slots, member(*state, "rendered_contrast_findings"), [&](const Json& finding) {
        const Json* threshold = member(finding, "threshold");
        const Json* ratio = member(finding, "ratio");
        // Accepts a finding only with a threshold of exactly 3.0 and a ratio from 1.0 up to but
        // not including 3.0. A ratio of 2.9 passes; 3.0 already meets the threshold and leaves
        // nothing to repair.
        return whole_number(member(finding, "page")) == *index + 1 && gate_is_string(member(finding, "kind"), "low_contrast") &&
               gate_is_string(member(finding, "unit"), "pdf_pt") && threshold != nullptr && threshold->is_number() &&
               threshold->get<double>() == 3.0 && ratio != nullptr && ratio->is_number() &&
               ratio->get<double>() >= 1.0 && ratio->get<double>() < 3.0;
      });
    if (!found) return oxv::fail("template_header_current_rendered_evidence_required");
    evidence = std::move(*found);
  }
  const auto xml = run.doc.slide_xml(*index);
  if (!xml) return oxv::fail("template_contrast_page_missing");
  // Only the header repair receives the evidence; the other one works from the page XML and the
  // slot names alone.
  auto repaired = header ? pptx_gen::tmpl::repair_clone_header_contrast(*xml, slots, evidence)
                         : pptx_gen::tmpl::repair_clone_prompt_contrast(*xml, slots);
  // The page has not been replaced at this point, so a refusal leaves the document as it was. Its
  // error goes to `skipped`, and the ok status keeps it from failing the call.
  if (!repaired) {
    run.skipped.push_back({{"op", name}, {"error", repaired.error()}});
    return {};
  }
  OXV_TRY_VOID(run.doc.replace_slide_xml(*index, std::move(repaired->xml)));
  // `palette` tells later readers where the replacement colour was taken from, which differs
  // between the two repairs, while `scope` is the same for both.
  gate_store_record(run.resolved, "template_contrast_repairs", *index,
                    {{"slots", gate_sorted(repaired->replaced)},
                     {"scope", "faded_prompt_fill_only"},
                     {"palette", header ? "existing_same_row_same_background_header_peers"
                                        : "existing_same_table_white_cell_peers"}});
  run.applied.push_back(name);
  run.applied_details.push_back(op);
  return {};
}

}  // namespace

// Any name other than the brand repair goes to the template repair, which in turn treats every
// name but "repair_template_header_contrast" as the prompt repair. A new op name needs its own
// branch here.
oxv::Status apply_contrast_repair(EditRun& run, const Json& op, const std::string& name) {
  if (name == "repair_brand_text_contrast") return gate_brand_repair(run, op, name);
  return gate_template_repair(run, op, name);
}

// Proves a whole content revision before anything is edited and returns the bound parameters it
// was checked against. Checks that concern the deck come first, then gate_revision_op runs for
// each op, and last the set of covered pages is compared with the requested one.
oxv::Result<Json> content_revision_gate(const EditRun& run) {
  auto expected = parse_expected_sha256(run.params);
  // The order matters: a failed parse, then an absent hash, then a different one. The earlier
  // tests make the double dereference valid.
  if (!expected || !*expected || **expected != run.start_sha)
    return oxv::fail("content_revision_expected_revision_required");
  auto loaded = run.folder != nullptr ? load_bound_resolved_params(run.folder->dir, run.path.filename(), run.start_sha)
                                      : load_bound_resolved_params(run.path, run.start_sha);
  if (!loaded) return oxv::fail("content_revision_bound_clone_required");
  const Json bound = std::move(*loaded);
  const std::string* template_path = gate_text(oxv::json::pointer(bound, "/template/path"));
  if (template_path == nullptr) return oxv::fail("content_revision_source_path_required");
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(*template_path, {}, 12192000, 6858000);
  if (!bundle) return oxv::fail("content_revision_source_load_failed: " + bundle.error());
  // Built from the template as it is on disk now. gate_revision_op compares it with the recorded
  // profile, which is how a template changed since cloning is noticed.
  const Json profile = pptx_gen::tmpl::clone_profile(*bundle);
  const Json* clone_pages = oxv::json::pointer(bound, "/template_clone/pages");
  // One clone record per slide is required, so that a deck index addresses the record of the same
  // page.
  if (clone_pages == nullptr || !clone_pages->is_array() || clone_pages->size() != run.doc.slides.size())
    return oxv::fail("content_revision_source_provenance_required");
  if (!run.run_state) return oxv::fail("content_revision_run_state_required");
  if (!gate_is_string(member(*run.run_state, "schema"), "oxvantis.ppt_run_state.v1") ||
      !gate_is_string(oxv::json::pointer(*run.run_state, "/artifacts/pptx_sha256"), run.start_sha))
    return oxv::fail("content_revision_stale_run_state");
  const Json* pages_value = member(run.params, "revision_pages");
  if (pages_value == nullptr || !pages_value->is_array() || pages_value->empty())
    return oxv::fail("content_revision_pages_required");
  std::set<uint64_t> pages;
  for (const Json& page : *pages_value) {
    const auto number = whole_number(&page);
    // Page numbers run from 1 to the slide count, and `insert` reports a repeat. In a deck of 5
    // slides the list 2, 5 is accepted, while 0, 6 or 2, 2 are refused.
    if (!number || *number < 1 || *number > run.doc.slides.size() || !pages.insert(*number).second)
      return oxv::fail("content_revision_page_invalid");
  }
  const Json* ops = member(run.params, "ops");
  if (ops == nullptr || !ops->is_array() || ops->empty()) return oxv::fail("content_revision_operations_required");
  std::set<uint64_t> covered;
  for (const Json& op : *ops) OXV_TRY_VOID(gate_revision_op(run, op, *bundle, bound, profile, pages, covered));
  // Each covered page was already checked to be a requested one, so a difference means a page
  // without an op. Requested pages 2 and 3 with a single op at index 1 cover only page 2 and fail.
  if (covered != pages) return oxv::fail("content_revision_scope_mismatch");
  return bound;
}

// Has three outcomes. False means the edit is not a source restore and this gate has no say; an
// error means it is one but lacks proof; true means each replacement puts back the exact template
// text.
oxv::Result<bool> template_source_restore_gate(const EditRun& run) {
  const Json* ops = member(run.params, "ops");
  // Only a list with a single op can be a restore, so a mixed batch gets false and not an error.
  if (ops == nullptr || !ops->is_array() || ops->size() != 1) return false;
  const Json& op = (*ops)[0];
  const auto index = whole_number(member(op, "index"));
  if (!gate_is_string(oxv::json::pointer(run.resolved, "/template/mode"), "clone") ||
      op_name(op) != "replace_template_text" || !index)
    return false;
  const Json* page = gate_at(member(run.resolved, "outline"), *index);
  // Content pages are left out of this gate. A page without a `page_type` goes on, but cannot
  // reach true, because the type is required and compared below.
  if (page == nullptr || gate_is_string(member(*page, "page_type"), "content")) return false;

  if (!gate_is_string(member(run.params, "expected_sha256"), run.start_sha) ||
      !gate_is_string(oxv::json::pointer(*run.run_state, "/artifacts/pptx_sha256"), run.start_sha))
    return oxv::fail("template_source_restore_current_revision_required");
  // The conditional keeps the subtraction from running on an empty value. A missing or zero source
  // slide leaves `source` null and gives the provenance error.
  const auto source_slide = gate_positive(member(*page, "source_slide"));
  const Json* source = source_slide ? gate_at(oxv::json::pointer(run.resolved, "/template_profile/source_slides"),
                                              *source_slide - 1)
                                    : nullptr;
  if (source == nullptr) return oxv::fail("template_source_restore_provenance_required");
  const Json* clone_page = gate_at(oxv::json::pointer(run.resolved, "/template_clone/pages"), *index);
  const Json* page_type = member(*page, "page_type");
  const Json* source_type = member(*source, "page_type");
  // The recorded source entry must carry the expected number and the same page type as the outline
  // page, and the clone record of this deck page must point to the same source slide.
  if (whole_number(member(*source, "source_index")) != source_slide || source_type == nullptr ||
      page_type == nullptr || *source_type != *page_type || clone_page == nullptr ||
      whole_number(member(*clone_page, "source_slide")) != source_slide)
    return oxv::fail("template_source_restore_provenance_conflict");
  const std::string* template_path = gate_text(oxv::json::pointer(run.resolved, "/template/path"));
  if (template_path == nullptr) return oxv::fail("template_source_restore_source_required");
  // Opens the template itself, because the original wording has to come from the file. The hash
  // test below then proves that the slide is still the one recorded when the deck was made.
  OXV_TRY(const auto templ, pptx_gen::PptxDocument::open(*template_path));
  const auto source_xml = templ.slide_xml(*source_slide - 1);
  if (!source_xml) return oxv::fail("template_source_restore_source_page_missing");
  if (!gate_is_string(member(*source, "xml_sha256"), text_sha256(*source_xml)))
    return oxv::fail("template_source_restore_source_changed");
  const Json* replacements = member(op, "template_text_replacements");
  if (replacements == nullptr || !replacements->is_object() || replacements->empty())
    return oxv::fail("template_source_restore_slots_required");
  // The same keys are looked up in both lists: the template slots give the original text, the deck
  // slots the text now on the page.
  OXV_TRY(const auto template_slots, pptx_gen::tmpl::current_document_text_slots(templ, *source_slide - 1));
  OXV_TRY(const auto deck_slots, pptx_gen::tmpl::current_document_text_slots(run.doc, *index));
  for (auto it = replacements->begin(); it != replacements->end(); ++it) {
    const Json* original = gate_slot(template_slots, it.key()).first;
    const Json* current = gate_slot(deck_slots, it.key()).first;
    const std::string* original_text = original != nullptr ? gate_text(member(*original, "text")) : nullptr;
    const std::string* current_text = current != nullptr ? gate_text(member(*current, "text")) : nullptr;
    if (original_text == nullptr || current_text == nullptr) return oxv::fail("template_source_restore_slot_missing");
    // The new text must equal the template's exactly and the deck's text must differ from it. If
    // the template says "Contents" and the deck "Agenda", only "Contents" is accepted. One slot
    // that already shows the original refuses the whole op.
    if (!gate_is_string(&*it, *original_text) || *current_text == *original_text)
      return oxv::fail("template_source_restore_exact_original_text_required");
  }
  return true;
}

// Turns a small patch of one element into a full "rebuild_slide" op. The patch is applied to a
// copy of the parameters, compiled and validated there, and the resulting page is returned;
// neither the run nor the deck is changed.
oxv::Result<Json> page_ir_patch_to_rebuild(const EditRun& run, const Json& op) {
  OXV_TRY(const auto expected, parse_expected_sha256(run.params));
  if (!expected) return oxv::fail("page_ir_patch_expected_revision_required");
  if (!gate_keys_within(op, {"op", "index", "object_id", "patch"}))
    return oxv::fail("page_ir_patch_restricted_operation_required");
  const auto index = whole_number(member(op, "index"));
  if (!index) return oxv::fail("page_ir_patch_index_required");
  const std::string* object_id = gate_text(member(op, "object_id"));
  if (object_id == nullptr) return oxv::fail("page_ir_patch_object_required");
  // Any answer other than `allowed` is refused, so an object for which the manifest gives no clear
  // permission cannot be patched.
  if (manifest_object_allows_op(run.resolved, *index, *object_id, "patch_page_ir") != ManifestAnswer::allowed)
    return oxv::fail("page_ir_patch_object_binding_required");
  const Json* identity_slide = gate_at(oxv::json::pointer(run.resolved, "/semantic_identity/slides"), *index);
  if (identity_slide == nullptr || gate_text(member(*identity_slide, "page_ir_sha256")) == nullptr)
    return oxv::fail("page_ir_patch_design_binding_required: 当前稿缺少内嵌 PageIR 版本绑定");
  const Json* manifest_slide = gate_at(oxv::json::pointer(run.resolved, "/slide_object_manifest/slides"), *index);
  const Json* objects = manifest_slide != nullptr ? member(*manifest_slide, "objects") : nullptr;
  const Json* object = nullptr;
  if (objects != nullptr && objects->is_array())
    for (const Json& candidate : *objects)
      if (gate_is_string(member(candidate, "object_id"), *object_id)) {
        object = &candidate;
        break;
      }
  if (object == nullptr) return oxv::fail("page_ir_patch_object_binding_required");
  const std::string* element_id = gate_text(member(*object, "element_id"));
  if (element_id == nullptr) return oxv::fail("page_ir_patch_element_required");
  const auto xml = run.doc.slide_xml(*index);
  if (!xml) return oxv::fail("page_ir_patch_page_missing");
  // Ties the Page IR element to the slide through the shape name: element "t1" must appear as
  // "OXVANTIS_PAGEIR_t1". Exactly one such shape is needed, or the patch could not be matched to
  // what the slide shows.
  OXV_TRY(const auto shapes, pptx_gen::object_manifest::named_shape_binding(*xml, "OXVANTIS_PAGEIR_" + *element_id));
  if (shapes.shape_count != 1) return oxv::fail("page_ir_patch_ambiguous_or_missing_shape");
  const Json* patch = member(op, "patch");
  if (patch == nullptr || !patch->is_object() || patch->empty()) return oxv::fail("page_ir_patch_nonempty_patch_required");
  // Limits the top level of the patch. Fields inside `style` and `bounds` are not listed here;
  // apart from the role, they are left to the compile and validation steps further down.
  if (!gate_keys_within(*patch, {"text", "style", "bounds"}))
    return oxv::fail("page_ir_patch_unsupported_field: 只允许 text/style/bounds，不允许替换ID、来源、素材或页序");

  // All edits go to this copy, so a patch refused at any later check leaves the recorded
  // parameters as they were.
  Json candidate = run.resolved;
  Json* page = oxv::json::pointer(candidate, "/page_ir/pages");
  if (page == nullptr || !page->is_array() || *index >= page->size()) return oxv::fail("page_ir_patch_page_missing");
  page = &(*page)[*index];
  Json* elements = page->is_object() && page->contains("elements") ? &(*page)["elements"] : nullptr;
  if (elements == nullptr || !elements->is_array()) return oxv::fail("page_ir_patch_elements_missing");
  Json* element = nullptr;
  std::size_t matches = 0;
  for (Json& entry : *elements)
    if (gate_is_string(member(entry, "id"), *element_id)) {
      if (element == nullptr) element = &entry;
      ++matches;
    }
  // Zero matches and several matches are both refused; with a repeated id the patch might change
  // the wrong element.
  if (matches != 1) return oxv::fail("page_ir_patch_element_ambiguous");
  const Json* old_text_value = member(*element, "text");
  // The old text and role are copied before the loop, which overwrites them in place. The outline
  // update after the loop still needs both.
  const Json old_text = old_text_value != nullptr ? *old_text_value : Json(nullptr);
  const Json* old_role_value = oxv::json::pointer(*element, "/style/role");
  const Json old_role = old_role_value != nullptr ? *old_role_value : Json(nullptr);
  for (auto it = patch->begin(); it != patch->end(); ++it) {
    if (it.key() == "text") {
      if (!gate_is_string(member(*element, "kind"), "text") || !it->is_string())
        return oxv::fail("page_ir_patch_invalid_value");
      (*element)["text"] = *it;
      continue;
    }
    if (!it->is_object()) return oxv::fail("page_ir_patch_invalid_value");
    // An element without `style` or `bounds` gets an empty object to merge into, while an existing
    // value that is not an object is refused.
    if (!element->contains(it.key())) (*element)[it.key()] = Json::object();
    Json& target = (*element)[it.key()];
    if (!target.is_object()) return oxv::fail("page_ir_patch_invalid_existing_field");
    // Merges field by field, so fields not named in the patch keep their values. A patch of bounds
    // with h 2 on a box with x 1 and h 1 leaves x at 1 and sets h to 2.
    for (auto field = it->begin(); field != it->end(); ++field) {
      // The role may be repeated but not changed. For an element without a role `old_role` is
      // null, so giving it one is refused as well.
      if (it.key() == "style" && field.key() == "role" && *field != old_role)
        return oxv::fail("page_ir_patch_role_immutable");
      target[field.key()] = *field;
    }
  }
  if (patch->contains("text") && old_role.is_string()) {
    const std::string& role = old_role.get_ref<const std::string&>();
    Json* outline_page = oxv::json::pointer(candidate, "/outline/" + std::to_string(*index));
    // Keeps the outline in step with a patched title or subtitle, but only if it held the same
    // text before. An outline title that already differed from the element is left alone.
    if ((role == "title" || role == "subtitle") && outline_page != nullptr && outline_page->is_object() &&
        outline_page->contains(role) && (*outline_page)[role] == old_text)
      (*outline_page)[role] = (*patch)["text"];
  }
  // Compiles the Page IR of the whole deck, not just the patched page, and does so before the
  // checks, so that they judge the compiled design. The assignment replaces the tree, so `page`,
  // `elements` and `element` must not be used after it.
  OXV_TRY(candidate["page_ir"], pptx_gen::page_ir::design_system::compile_design(candidate["page_ir"]));
  const Json* outline = member(candidate, "outline");
  if (outline == nullptr || !outline->is_array()) return oxv::fail("page_ir_patch_outline_required");
  OXV_TRY(const auto findings, pptx_gen::engine::preflight_page_ir(candidate, outline->size()));
  if (!findings.errors.empty()) {
    std::vector<std::string> texts;
    // Gathers all preflight errors into one message, so the caller can correct the patch in a
    // single pass.
    for (const auto& issue : findings.errors) texts.push_back(issue.text());
    return oxv::fail(fmt::format("page_ir_patch_preflight_failed: {}", fmt::join(texts, "; ")));
  }
  const Json report = pptx_gen::design_contract::validate(candidate);
  const Json* contract_ok = member(report, "ok");
  // A report without a boolean `ok` counts as a failure, just like one that says false.
  if (contract_ok == nullptr || !contract_ok->is_boolean() || !contract_ok->get<bool>())
    return oxv::fail("page_ir_patch_design_contract_failed: " + oxv::json::compact(report));

  // Looked up again because compiling replaced the pages that the earlier pointers referred to.
  const Json* compiled = gate_at(oxv::json::pointer(candidate, "/page_ir/pages"), *index);
  if (compiled == nullptr || *index >= outline->size()) return oxv::fail("page_ir_patch_page_missing");
  // The slide comes from the patched outline and the page from the compiled Page IR. The requested
  // op, object id and patch travel along, so the rebuild can still be traced to the edit that was
  // asked for.
  Json rebuild = {{"op", "rebuild_slide"},
                  {"index", *index},
                  {"slide", (*outline)[*index]},
                  {"page_ir", *compiled},
                  {"requested_op", "patch_page_ir"},
                  {"object_id", *object_id},
                  {"patch", *patch}};
  // These come from the recorded parameters and not from the candidate. A key that is absent there
  // is left out of the op instead of being set to null.
  for (const char* key : {"template", "deck_style", "design_plan"})
    if (const Json* value = member(run.resolved, key)) rebuild[key] = *value;
  return rebuild;
}

}  // namespace office_engine::edit_run

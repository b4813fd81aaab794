/*
 * Turns a deck's run state into a repair plan without opening the deck itself. Each page record
 * marked as failing is checked for its identifying fields, given one repair path, and turned into
 * an entry saying which automatic fixes apply and whether a person must look. Findings measured on
 * a particular deck revision count only when that revision equals the run state's current deck
 * hash. The repair functions and the resume check take their permitted pages from this plan, and
 * compare its recorded page hashes with the live slides before editing.
 */
#include "pptx_gen/page_repair/plan.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

// Returns a pointer into `object`, so it is valid only while that object lives unchanged. A
// missing key and a non-object both give nullptr, but a key present with JSON null gives a
// non-null pointer, which is why callers still test the type.
const Json* plan_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> plan_index(const Json& record, std::string_view key) {
  const Json* value = plan_member(record, key);
  return value != nullptr ? oxv::json::as_u64(*value) : std::nullopt;
}

// A hash field of the right length; its characters are not looked at.
bool plan_hash_field(const Json& record, std::string_view key) {
  const Json* value = plan_member(record, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>().size() == 64;
}

// Strict: only a JSON boolean true counts, so 1 or the string "true" reads as false.
bool plan_true(const Json& object, std::string_view key) {
  const Json* value = plan_member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool plan_marked(const Json& record) {
  const Json* status = plan_member(record, "qa_status");
  return status != nullptr && status->is_string() && (*status == "needs_fix" || *status == "failed");
}

}  // namespace

// The plan and the results of both repairs carry this same list.
Json forbidden_repair_actions() { return Json::array({"ppt_create", "template_probe", "web_research", "doc_to_outline"}); }

oxv::Result<Json> plan_page_repair(const Json& run_state) {
  const Json* schema = plan_member(run_state, "schema");
  // A schema of another JSON type also compares unequal and is refused here.
  if (schema == nullptr || *schema != "oxvantis.ppt_run_state.v1")
    return oxv::fail("run_state.schema 必须是 oxvantis.ppt_run_state.v1");
  const Json* records = plan_member(run_state, "pages");
  if (records == nullptr || !records->is_array()) return oxv::fail("run_state.pages 缺失，不能决定哪些页可以修复");

  const Json* deck_sha = oxv::json::pointer(run_state, "/artifacts/pptx_sha256");
  // A deck without a recorded hash is represented as null, the same default the revision
  // comparisons below use for a record without a revision.
  const Json current_revision = deck_sha != nullptr ? *deck_sha : Json(nullptr);
  Json entries = Json::array();
  for (const Json& record : *records) {
    // Unmarked records are skipped before validation, so a missing field in one of them cannot
    // fail the plan.
    if (!plan_marked(record)) continue;
    // Read first because the later errors name the page by this number.
    const auto page = plan_index(record, "page");
    if (!page) return oxv::fail("修复页缺少 page");
    const auto index = plan_index(record, "edit_index");
    if (!index) return oxv::fail(fmt::format("第 {} 页缺少 edit_index", *page));
    if (!plan_hash_field(record, "page_xml_sha256")) return oxv::fail(fmt::format("第 {} 页缺少 page_xml_sha256", *page));

    // Presence decides, not the value: source_slide 0 still selects clone_in_place. It also
    // outranks page IR, so a record with source_slide 3 and native_page_ir true is never offered a
    // redraw.
    const auto source_slide = plan_index(record, "source_slide");
    std::string_view path = "object_edit_only";
    if (source_slide)
      path = "clone_in_place";
    else if (plan_true(record, "native_page_ir") && plan_hash_field(record, "page_ir_hash"))
      path = "page_ir_rebuild";
    const bool object_edit_only = path == "object_edit_only";

    const Json* visual = plan_member(record, "visual_issues");
    const bool has_visual_issues = visual != nullptr && visual->is_array() && !visual->empty();
    // Keys keep the order of the findings, duplicates included; a finding without a string key is
    // dropped.
    Json slots = Json::array();
    if (const Json* findings = plan_member(record, "brand_contrast_findings"); findings != nullptr && findings->is_array())
      for (const Json& finding : *findings)
        if (const Json* key = plan_member(finding, "replacement_key"); key != nullptr && key->is_string()) slots.push_back(*key);
    const Json* measured = plan_member(record, "brand_contrast_revision");
    // Contrast findings count only for the deck they were measured on.
    const bool contrast = object_edit_only && !slots.empty() && (measured != nullptr ? *measured : Json(nullptr)) == current_revision;
    Json fit_slots = Json::array();
    if (const Json* found = plan_member(record, "rendered_line_mismatches"); found != nullptr && found->is_array())
      for (const Json& mismatch : *found)
        if (const Json* key = plan_member(mismatch, "replacement_key"); key != nullptr && key->is_string()) fit_slots.push_back(*key);
    const Json* fit_measured = plan_member(record, "rendered_line_revision");
    // Boxes a host laid out wider than measured are fitted again in place, on the bytes they were seen in.
    const bool line_fit = !fit_slots.empty() && (fit_measured != nullptr ? *fit_measured : Json(nullptr)) == current_revision;
    // True only if `visual` is a non-empty array, which is what makes dereferencing it in the
    // entry below valid.
    const bool manual = object_edit_only && has_visual_issues;
    // Copied whatever its length, while the redraw path needs 64 characters: a 10-character hash
    // appears in the entry, yet does not select page_ir_rebuild.
    const Json* ir_hash = plan_member(record, "page_ir_hash");

    entries.push_back(Json{
        {"op", "repair_slide"},
        {"page", *page},
        {"index", *index},
        {"source_slide", source_slide ? Json(*source_slide) : Json(nullptr)},
        {"page_xml_sha256", (*plan_member(record, "page_xml_sha256"))},
        {"page_ir_hash", ir_hash != nullptr && ir_hash->is_string() ? *ir_hash : Json(nullptr)},
        {"repair_path", path},
        {"visual_rebuild_available", path == "page_ir_rebuild"},
        {"contrast_repair_available", contrast},
        {"contrast_repair_slots", contrast ? std::move(slots) : Json::array()},
        {"line_fit_repair_available", line_fit},
        {"line_fit_repair_slots", line_fit ? std::move(fit_slots) : Json::array()},
        {"manual_review_required", manual},
        {"manual_review_reason",
         manual ? Json("当前页没有 PageIR；原位对象编辑不能安全修复视觉审校指出的样式或布局问题") : Json(nullptr)},
        {"unresolved_visual_issues", manual ? *visual : Json::array()}});
  }

  // Read after the loop, so a marked record with a missing field fails the plan even while an
  // inspection is pending.
  const bool inspection_required = plan_true(run_state, "post_edit_inspection_required");
  Json action = "inspect_deck";
  // Marked pages give "ppt_edit", or keep "inspect_deck" while an inspection is pending. The run
  // state's next_step is consulted only when no page was marked.
  if (!entries.empty()) {
    if (!inspection_required) action = "ppt_edit";
  } else if (const Json* next = plan_member(run_state, "next_step"); next != nullptr && next->is_string()) {
    action = *next;
  }
  // An empty page list makes the repairs stop with page_repair_not_ready, quoting this action as
  // the next step.
  return Json{{"schema", "oxvantis.page_repair.v1"},
              {"action", std::move(action)},
              {"regenerate_deck", false},
              {"forbidden_actions", forbidden_repair_actions()},
              {"pages", inspection_required ? Json::array() : std::move(entries)}};
}

}  // namespace pptx_gen::page_repair

/*
 * Feeds hand-built run states to plan_page_repair and checks the plan or the error text that comes
 * back. plan_record makes one page entry, plan_state wraps the entries in a run state, and the
 * tests vary both through extra fields. The first test covers states that are refused, the second
 * the choice of action and planned pages, the third what a planned page's entry says about how it
 * may be repaired.
 */
#include "pptx_gen/page_repair/plan.h"

#include <gtest/gtest.h>

namespace {

using oxv::Json;
using pptx_gen::page_repair::plan_page_repair;

// Only the length of a hash matters to these cases: 64 characters pass, 63 and 65 are refused. The
// deck hash below uses another letter, so a revision set to this one does not match the deck.
const std::string kPlanHash(64, 'a');
const std::string kPlanDeckSha(64, 'd');

// Fields in extra are copied last and win over the defaults. With a page of -1 the record still
// has edit_index 0 from page 1, and only its page number becomes invalid. Pages count from 1; a
// page of 0 would wrap edit_index around, as the arithmetic is unsigned.
Json plan_record(uint64_t page, std::string status, Json extra = Json::object()) {
  Json r{{"page", page}, {"edit_index", page - 1}, {"page_xml_sha256", kPlanHash}, {"qa_status", std::move(status)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json plan_state(Json pages, Json extra = Json::object()) {
  Json r{{"schema", "oxvantis.ppt_run_state.v1"},
         {"next_step", "ppt_edit"},
         {"pages", std::move(pages)},
         {"artifacts", {{"pptx_sha256", kPlanDeckSha}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// One marked page without a usable page number, edit_index or 64-character hash fails the whole
// plan, even beside sound pages: in the edit_index case page 1 has passed and the error names page
// 2.
TEST(PageRepairPlan, RefusesRunStatesItCannotTrust) {
  Json no_index = plan_record(2, "needs_fix");
  no_index.erase("edit_index");
  struct Case {
    const char* name;
    Json state;
    std::string error;
  } cases[] = {
      {"other schema", Json{{"schema", "oxvantis.qa_gate.v1"}, {"pages", Json::array()}},
       "run_state.schema 必须是 oxvantis.ppt_run_state.v1"},
      {"not an object", Json::array(), "run_state.schema 必须是 oxvantis.ppt_run_state.v1"},
      {"no pages", Json{{"schema", "oxvantis.ppt_run_state.v1"}}, "run_state.pages 缺失，不能决定哪些页可以修复"},
      {"marked without edit_index", plan_state({plan_record(1, "passed"), no_index}), "第 2 页缺少 edit_index"},
      {"63-character hash", plan_state({plan_record(3, "failed", {{"page_xml_sha256", std::string(63, 'a')}})}),
       "第 3 页缺少 page_xml_sha256"},
      {"65-character hash", plan_state({plan_record(3, "needs_fix", {{"page_xml_sha256", std::string(65, 'a')}})}),
       "第 3 页缺少 page_xml_sha256"},
      {"negative page", plan_state({plan_record(1, "needs_fix", {{"page", -1}})}), "修复页缺少 page"},
  };
  for (const auto& c : cases) {
    auto plan = plan_page_repair(c.state);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
  // A broken record that is not marked is never looked at.
  EXPECT_TRUE(plan_page_repair(plan_state({plan_record(1, "not_run", {{"page_xml_sha256", "short"}})})));
}

// The statuses failed and needs_fix mark a page; passed and not_run do not, so of pages 1 to 3
// only 1 and 3 are planned. With nothing marked the action is the state's own next_step, or
// inspect_deck if it has none. A due inspection comes before marked pages and leaves the page list
// empty.
TEST(PageRepairPlan, ActionFollowsMarkedPagesAndInspection) {
  Json no_next = plan_state({plan_record(1, "passed")});
  no_next.erase("next_step");
  struct Case {
    const char* name;
    Json state;
    std::string action;
    std::vector<uint64_t> pages;
  } cases[] = {
      {"nothing marked", plan_state({plan_record(1, "passed"), plan_record(2, "not_run")}, {{"next_step", "font_audit"}}),
       "font_audit", {}},
      {"nothing marked, no next step", no_next, "inspect_deck", {}},
      {"failed and needs_fix planned", plan_state({plan_record(1, "failed"), plan_record(2, "not_run"), plan_record(3, "needs_fix")}),
       "ppt_edit", {1, 3}},
      {"inspection due", plan_state({plan_record(1, "needs_fix")}, {{"post_edit_inspection_required", true}}), "inspect_deck",
       {}},
  };
  for (const auto& c : cases) {
    auto plan = plan_page_repair(c.state);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ((*plan)["action"], c.action) << c.name;
    std::vector<uint64_t> pages;
    for (const Json& entry : (*plan)["pages"]) pages.push_back(entry["page"].get<uint64_t>());
    EXPECT_EQ(pages, c.pages) << c.name;
    // Checked for each row, so a plan without pages has to carry the same bans as one with pages.
    EXPECT_EQ((*plan)["regenerate_deck"], false);
    EXPECT_EQ((*plan)["forbidden_actions"], Json::array({"ppt_create", "template_probe", "web_research", "doc_to_outline"}));
  }
}

// source_slide decides the path first, even when it is 0 or a page IR hash is present. Without it,
// page_ir_rebuild needs both the native_page_ir marker and a 64-character hash; otherwise
// object_edit_only remains. Contrast repair is offered on an object-edit page whose findings carry
// the revision in artifacts.pptx_sha256. Visual issues ask for manual review on an object-edit
// page, but not on one that can be rebuilt.
TEST(PageRepairPlan, RepairPathsContrastAndManualReview) {
  const Json issues = Json::array({Json{{"code", "overlap"}}});
  // The second finding has no replacement_key, so slot-1 is the only repair slot expected.
  const Json findings = Json::array({Json{{"replacement_key", "slot-1"}}, Json{{"ratio", 2.1}}});
  struct Case {
    const char* name;
    Json extra;
    std::string path;
    bool contrast;
    bool manual;
  } cases[] = {
      {"page IR with hash", {{"native_page_ir", true}, {"page_ir_hash", kPlanHash}}, "page_ir_rebuild", false, false},
      {"page IR and clone", {{"native_page_ir", true}, {"page_ir_hash", kPlanHash}, {"source_slide", 4}}, "clone_in_place",
       false, false},
      {"page IR, short hash", {{"native_page_ir", true}, {"page_ir_hash", std::string(63, 'a')}}, "object_edit_only",
       false, false},
      {"hash without marker", {{"page_ir_hash", kPlanHash}}, "object_edit_only", false, false},
      {"clone only", {{"source_slide", 0}}, "clone_in_place", false, false},
      {"rebuild ignores visual issues", {{"native_page_ir", true}, {"page_ir_hash", kPlanHash}, {"visual_issues", issues}},
       "page_ir_rebuild", false, false},
      {"object edit with visual issues", {{"visual_issues", issues}}, "object_edit_only", false, true},
      {"contrast on this deck", {{"brand_contrast_findings", findings}, {"brand_contrast_revision", kPlanDeckSha}},
       "object_edit_only", true, false},
      {"contrast on an older deck", {{"brand_contrast_findings", findings}, {"brand_contrast_revision", kPlanHash}},
       "object_edit_only", false, false},
      {"contrast on a clone page", {{"source_slide", 2}, {"brand_contrast_findings", findings}, {"brand_contrast_revision", kPlanDeckSha}},
       "clone_in_place", false, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_page_repair(plan_state({plan_record(2, "needs_fix", c.extra)}));
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    const Json& entry = (*plan)["pages"][0];
    EXPECT_EQ(entry["op"], "repair_slide");
    EXPECT_EQ(entry["index"], 1);
    EXPECT_EQ(entry["repair_path"], c.path) << c.name;
    EXPECT_EQ(entry["visual_rebuild_available"], c.path == "page_ir_rebuild") << c.name;
    EXPECT_EQ(entry["source_slide"], c.extra.contains("source_slide") ? c.extra["source_slide"] : Json(nullptr)) << c.name;
    EXPECT_EQ(entry["contrast_repair_available"], c.contrast) << c.name;
    EXPECT_EQ(entry["contrast_repair_slots"], c.contrast ? Json::array({"slot-1"}) : Json::array()) << c.name;
    EXPECT_EQ(entry["manual_review_required"], c.manual) << c.name;
    EXPECT_EQ(entry["manual_review_reason"].is_null(), !c.manual) << c.name;
    EXPECT_EQ(entry["unresolved_visual_issues"], c.manual ? issues : Json::array()) << c.name;
  }
}

}  // namespace

/*
 * Exercises the functions that keep a deck's JSON run state true to its slides, using small decks
 * built in memory. The state holds page records with a verdict each, and steps split between
 * completed_steps and open_steps; two helpers build those halves. reconcile_run_state derives the
 * overall verdict and the next step from them, while the note, invalidate and refresh functions
 * withdraw or recompute verdicts after an edit. A page record ties its verdict to the SHA-256 of
 * the slide's XML, so the repair test takes its records first and edits the document afterwards.
 */
#include "pptx_gen/page_repair/run_state.h"

#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"

namespace {

using oxv::Json;
using namespace pptx_gen::page_repair;

// rs_steps_state walks this list, so it fixes the order inside completed_steps and open_steps,
// whatever order a test names its open steps in. An open step whose name is not listed here is
// silently left out of the state.
const std::vector<std::string> kRsAllSteps = {"page_ir_contract", "pptx_package", "source_page_order", "page_roles",
                                            "placeholder_residue", "pdf_render", "png_render", "geometric_qa",
                                            "font_audit", "visual_qa", "host_repair_dialog"};

// texts[i] becomes the slide at index i, which the page records and messages count as page i + 1.
pptx_gen::PptxDocument rs_deck(std::vector<std::string> texts) {
  return pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes(texts)).value();
}

// A run state whose steps all passed except the open ones given.
Json rs_steps_state(std::vector<std::string> page_statuses, std::vector<std::pair<std::string, std::string>> open) {
  Json pages = Json::array();
  for (auto& status : page_statuses) pages.push_back(Json{{"qa_status", status}});
  Json completed = Json::array();
  Json open_steps = Json::array();
  for (const auto& step : kRsAllSteps) {
    // An open entry keeps the status it was given, even "passed", so a test can set up a passed
    // step that sits in open_steps and not in completed_steps.
    auto it = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == step; });
    if (it == open.end())
      completed.push_back(step);
    else
      open_steps.push_back(Json{{"id", step}, {"status", it->second}});
  }
  return Json{{"schema", "oxvantis.ppt_run_state.v1"},
              {"completed_steps", completed},
              {"open_steps", open_steps},
              {"pages", pages}};
}

// Acceptance, verdict and next step are three separate answers. With no pages, or with a page
// still unjudged, the next step is "done" yet the deck is not accepted. A failed font audit makes
// the verdict "failed", but one that needs a fix leaves it at "not_run"; only a page that needs a
// fix gives "needs_fix" here. A missing render leads to inspect_deck, not to the render step's own
// name.
TEST(RunStateReconcile, AcceptanceVerdictAndNextStep) {
  struct Case {
    const char* name;
    Json state;
    bool accepted;
    std::string verdict, next;
  } cases[] = {
      {"all passed", rs_steps_state({"passed", "passed"}, {}), true, "passed", "done"},
      {"no pages", rs_steps_state({}, {}), false, "not_run", "done"},
      {"page failing", rs_steps_state({"passed", "needs_fix"}, {}), false, "needs_fix", "ppt_edit"},
      {"font audit failed", rs_steps_state({"passed"}, {{"font_audit", "failed"}}), false, "failed", "font_audit"},
      {"font audit needs fix", rs_steps_state({"passed"}, {{"font_audit", "needs_fix"}}), false, "not_run", "font_audit"},
      {"structural first", rs_steps_state({"passed"}, {{"visual_qa", "not_run"}, {"placeholder_residue", "needs_fix"}}), false,
       "not_run", "placeholder_residue"},
      {"render step", rs_steps_state({"passed"}, {{"png_render", "not_run"}, {"host_repair_dialog", "not_run"}}), false,
       "not_run", "inspect_deck"},
      {"repair dialog last", rs_steps_state({"passed"}, {{"host_repair_dialog", "not_run"}, {"font_audit", "passed"}}), false,
       "not_run", "host_repair_dialog"},
      {"unjudged page", rs_steps_state({"passed", "not_run"}, {}), false, "not_run", "done"},
  };
  // The cases are taken by non-const reference because reconcile_run_state writes its answers into
  // the state it is given.
  for (auto& c : cases) {
    reconcile_run_state(c.state);
    EXPECT_EQ(c.state["qa_accepted"], c.accepted) << c.name;
    EXPECT_EQ(c.state["qa_status"], c.verdict) << c.name;
    EXPECT_EQ(c.state["next_step"], c.next) << c.name;
    EXPECT_EQ(c.state["regenerate_deck"], false) << c.name;
  }
  // An inspection due wins over everything; acceptance is still computed.
  for (const char* page : {"failed", "passed"}) {
    // All steps are complete here, so without the flag the passed page would give "done", as in
    // the first case above. The flag changes the next step only: the passed page is still
    // accepted.
    Json state = rs_steps_state({page}, {});
    state["post_edit_inspection_required"] = true;
    reconcile_run_state(state);
    EXPECT_EQ(state["next_step"], "inspect_deck") << page;
    EXPECT_EQ(state["qa_accepted"], std::string(page) == "passed") << page;
  }
}

TEST(RunStateSteps, StatusReadsAndWrites) {
  // A step listed as completed is passed even with an open entry for it.
  const Json completed = Json::array({"pptx_package"});
  // The visual_qa entry has no status on purpose: such an entry must read as "not_run".
  const Json open = Json::array({Json{{"id", "pptx_package"}, {"status", "failed"}}, Json{{"id", "visual_qa"}},
                                 Json{{"id", "font_audit"}, {"status", "needs_fix"}}});
  EXPECT_EQ(step_status(completed, open, "pptx_package"), "passed");
  EXPECT_EQ(step_status(completed, open, "visual_qa"), "not_run");
  EXPECT_EQ(step_status(completed, open, "font_audit"), "needs_fix");
  // Null in place of both lists is a valid input, so a state that lacks them can be asked about a
  // step.
  EXPECT_EQ(step_status(Json(nullptr), Json(nullptr), "font_audit"), "not_run");

  Json o = open, c = completed;
  // Passing a step moves it: its open entry goes and its name joins the completed list. Doing it
  // twice must not list the name twice.
  set_step_status(o, c, "font_audit", "passed");
  set_step_status(o, c, "font_audit", "passed");
  EXPECT_EQ(c, Json::array({"pptx_package", "font_audit"}));
  // The way back: the name leaves the completed list, and the open entry that was already there is
  // reused, so the step still has one entry.
  set_step_status(o, c, "pptx_package", "failed");
  EXPECT_EQ(c, Json::array({"font_audit"}));
  EXPECT_EQ(o, Json::array({Json{{"id", "pptx_package"}, {"status", "failed"}}, Json{{"id", "visual_qa"}}}));
  set_step_status(o, c, "page_roles", "needs_fix");
  // A step with no entry yet is added at the end. The extra parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(o.back(), (Json{{"id", "page_roles"}, {"status", "needs_fix"}}));
}

// Builds a record that matches the document as it is now, since the hash comes from the live slide
// XML; a later replace_slide_xml makes the record stale. Keys in extra replace the defaults or add
// to them, and an extra that is not an object is ignored.
Json rs_page_record(const pptx_gen::PptxDocument& document, std::size_t index, std::string status, Json extra = {}) {
  Json r{{"page", index + 1},
         {"edit_index", index},
         {"page_xml_sha256", sha256_hex(document.slide_xml(index).value_or(""))},
         {"qa_status", std::move(status)},
         {"text_residual_slots", Json::array()},
         {"contract_issues", Json::array()},
         {"native_page_ir", false}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// What an inspection leaves on a page besides its verdict. The repair test expects these four keys
// to vanish from a page whose XML changed and to stay on one left alone.
const Json kRsEvidence = {{"visual_issues", Json::array({Json{{"code", "overlap"}}})},
                        {"visual_observation", "crowded"},
                        {"brand_contrast_findings", Json::array()},
                        {"brand_contrast_revision", std::string(64, 'd')}};

TEST(RunStateNoteRepaired, OnlyReallyChangedPagesLoseTheirVerdict) {
  auto document = rs_deck({"One", "Two", "Three"});
  Json issues = Json::array({Json{{"page", 2}, {"code", "page_ir_x"}}});
  Json state = rs_steps_state({}, {});
  state["pages"] = Json::array({rs_page_record(document, 0, "passed", kRsEvidence),
                                rs_page_record(document, 1, "needs_fix", {{"contract_issues", issues}}),
                                rs_page_record(document, 2, "passed", kRsEvidence)});
  // Set to true so that its fall to false after the repair can be seen.
  state["qa_accepted"] = true;

  // Reported, but byte-identical: nothing to note.
  EXPECT_EQ(note_repaired_slides(state, document, {0, 1}), state);

  // Page 2 gets placeholder wording and page 3 ordinary text, so both hashes change but only page
  // 2 gains a residual slot.
  ASSERT_TRUE(document.replace_slide_xml(1, pptx_test::slide_xml("待补充", pptx_gen::Color::from_hex("FFFFFF"))));
  ASSERT_TRUE(document.replace_slide_xml(2, pptx_test::slide_xml("Changed", pptx_gen::Color::from_hex("FFFFFF"))));
  const Json noted = note_repaired_slides(state, document, {1, 2});
  const Json& pages = noted["pages"];
  EXPECT_EQ(pages[0], state["pages"][0]);
  EXPECT_EQ(pages[1]["page_xml_sha256"], sha256_hex(*document.slide_xml(1)));
  // Noting a repair only withdraws the verdict: the page reads "not_run" although a residual slot
  // was just found on it. Turning that into "needs_fix" is left to refresh_document_steps.
  EXPECT_EQ(pages[1]["qa_status"], "not_run");
  EXPECT_EQ(pages[1]["contract_issues"], issues);  // left for the refresh
  EXPECT_EQ(pages[1]["text_residual_slots"].size(), 1u);
  EXPECT_EQ(pages[2]["qa_status"], "not_run");
  for (const char* key : {"visual_issues", "visual_observation", "brand_contrast_findings", "brand_contrast_revision"})
    EXPECT_FALSE(pages[2].contains(key)) << key;
  EXPECT_EQ(noted["qa_accepted"], false);
  EXPECT_EQ(noted["qa_status"], "not_run");
  EXPECT_EQ(noted["next_step"], "inspect_deck");
  EXPECT_EQ(noted["post_edit_inspection_required"], true);
  // Steps that judge the rendered deck reopen because their results describe the old slides, while
  // the package check keeps its pass.
  for (const char* step : {"pdf_render", "png_render", "geometric_qa", "font_audit", "visual_qa", "host_repair_dialog"})
    EXPECT_EQ(step_status(noted["completed_steps"], noted["open_steps"], step), "not_run") << step;
  EXPECT_EQ(step_status(noted["completed_steps"], noted["open_steps"], "pptx_package"), "passed");
}

// The four pages cover the ways a stored verdict can meet the document: contract issues that no
// longer hold, a pass contradicted by placeholder text, stale contract issues beside a visual
// issue, and a "needs_fix" with no recorded reason. Only the first is released to "not_run"; the
// last stays, because nothing shows that its cause is gone.
TEST(RunStateRefresh, DocumentFactsDecidePageVerdicts) {
  auto document = rs_deck({"Clean", "待补充", "Clean too", "Clean three"});
  const Json old_issues = Json::array({Json{{"page", 1}, {"code", "page_ir_gone"}}});
  // Both steps start as passed but open. The refresh must overturn placeholder_residue, which it
  // can check in the document, and leave visual_qa, which it cannot.
  Json state = rs_steps_state({}, {{"placeholder_residue", "passed"}, {"visual_qa", "passed"}});
  state["pages"] = Json::array(
      {rs_page_record(document, 0, "needs_fix", {{"contract_issues", old_issues}, {"page_ir_hash", std::string(64, 'a')}}),
       rs_page_record(document, 1, "passed"),
       rs_page_record(document, 2, "needs_fix", {{"contract_issues", old_issues}, {"visual_issues", kRsEvidence["visual_issues"]}}),
       rs_page_record(document, 3, "needs_fix")});
  refresh_document_steps(state, document, Json::object());
  const Json& pages = state["pages"];
  EXPECT_EQ(pages[0]["qa_status"], "not_run");  // its contract issues are gone
  EXPECT_FALSE(pages[0].contains("page_ir_hash"));
  EXPECT_EQ(pages[0]["contract_issues"], Json::array());
  EXPECT_EQ(pages[1]["qa_status"], "needs_fix");
  EXPECT_EQ(pages[1]["text_residual_slots"].size(), 1u);
  EXPECT_EQ(pages[2]["qa_status"], "needs_fix");  // visual issues remain
  EXPECT_EQ(pages[3]["qa_status"], "needs_fix");  // never had contract issues
  // The structural steps from the gate: no page IR, placeholder wording on page 2.
  EXPECT_EQ(step_status(state["completed_steps"], state["open_steps"], "page_ir_contract"), "not_run");
  // "needs_fix" can only come from an open entry, so the loop below is sure to find one to look
  // at.
  EXPECT_EQ(step_status(state["completed_steps"], state["open_steps"], "placeholder_residue"), "needs_fix");
  EXPECT_EQ(step_status(state["completed_steps"], state["open_steps"], "pptx_package"), "passed");
  EXPECT_EQ(step_status(state["completed_steps"], state["open_steps"], "visual_qa"), "passed");
  for (const Json& entry : state["open_steps"])
    if (entry["id"] == "placeholder_residue") {
      EXPECT_TRUE(entry["detail"].get<std::string>().starts_with("第 2 页有占位符残留")) << entry["detail"];
      EXPECT_EQ(entry["issues"], Json::array());
    }
  // A run state without pages is refreshed in its steps only.
  Json bare = rs_steps_state({}, {});
  // The key has to stay absent: reading it through a non-const operator[] would be enough to
  // create it.
  bare.erase("pages");
  refresh_document_steps(bare, document, Json::object());
  EXPECT_FALSE(bare.contains("pages"));
}

// Each page is judged again from what the document itself still shows. Residual slots or contract
// issues give "needs_fix", whether the old verdict was "passed" or "failed"; a page with visual
// evidence alone falls back to "not_run", because that evidence was about the old media.
TEST(RunStateInvalidate, SharedMediaDropsEveryPagesEvidence) {
  Json state = rs_steps_state({}, {});
  state["pages"] = Json::array({Json{{"qa_status", "passed"}, {"visual_issues", Json::array()}},
                                Json{{"qa_status", "passed"}, {"text_residual_slots", Json::array({Json::object()})}},
                                Json{{"qa_status", "failed"}, {"contract_issues", Json::array({Json::object()})}},
                                Json{{"qa_status", "needs_fix"}, {"visual_observation", "x"}}});
  state["visual_detail"] = "reviewed";
  state["qa_accepted"] = true;
  const Json next = invalidate_shared_media_evidence(state);
  std::vector<std::string> statuses;
  for (const Json& page : next["pages"]) {
    statuses.push_back(page["qa_status"].get<std::string>());
    EXPECT_FALSE(page.contains("visual_issues") || page.contains("visual_observation"));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"not_run", "needs_fix", "needs_fix", "not_run"}));
  EXPECT_FALSE(next.contains("visual_detail"));
  EXPECT_EQ(next["qa_accepted"], false);
  EXPECT_EQ(next["post_edit_inspection_required"], true);
  EXPECT_EQ(step_status(next["completed_steps"], next["open_steps"], "visual_qa"), "not_run");
}

}  // namespace

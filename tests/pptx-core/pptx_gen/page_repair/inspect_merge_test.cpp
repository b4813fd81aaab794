/*
 * Checks how the outcome of a visual review is folded into the run state kept for a slide deck.
 * The helpers build a state and a review that carry the same digest, and the tests then vary
 * single members and look at the steps, page verdicts and next step that result. The order runs
 * from summarising a review, through the in-memory merges for generated and native decks, to
 * persist_inspect_merge working on real files in a temporary home. A rule met throughout is that a
 * complete review must carry the digest of the deck it judges.
 */
#include "pptx_gen/page_repair/inspect_merge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/crypto.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_images.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_repair/run_state.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace pptx_gen::page_repair;

// Two digests of the right length, 64 characters, that differ from each other. States and reviews
// built by the helpers share the first, so they match unless a test changes one of them.
const std::string kImSha(64, 'a');
const std::string kImOtherSha(64, 'b');

// A generated deck's run state: every step passed, pages with the given verdicts.
Json im_run_state(std::vector<Json> pages) {
  Json records = Json::array();
  int64_t page = 1;
  for (Json& record : pages) {
    // A record without a number takes its position, so two empty objects become pages 1 and 2. The
    // counter also advances past a record that brings its own number.
    if (!record.contains("page")) record["page"] = page;
    ++page;
    records.push_back(std::move(record));
  }
  return Json{{"schema", "oxvantis.ppt_run_state.v1"},
              {"artifacts", {{"pptx_sha256", kImSha}}},
              {"completed_steps",
               {"page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue",
                "pdf_render", "png_render", "geometric_qa", "font_audit", "visual_qa", "host_repair_dialog"}},
              {"open_steps", Json::array()},
              {"pages", records}};
}

// A review of pages 1..n; `fixable` are its summary.fixable_pages.
Json im_review(int pages, Json fixable = Json::array(), bool complete = true) {
  // The list must equal the state's page set for a complete review to merge, so the count passed
  // here has to match the number of records given to im_run_state.
  Json inspected = Json::array();
  for (int p = 1; p <= pages; ++p) inspected.push_back(p);
  return Json{{"status", "inspected"},
              {"pptx_sha256", kImSha},
              {"evidence_verified", true},
              {"summary", {{"inspection_complete", complete}, {"fixable_pages", fixable}}},
              {"inspected_pages", inspected}};
}

// Binary mode keeps the bytes exactly as given, which the digest and size comparisons rely on. The
// stream is a temporary, so the file is flushed and closed before the next statement reads it.
void im_write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string im_read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both lists are consulted because a merge can move a step between them: visual_qa starts among
// the completed steps and lands in open_steps once a page needs fixing.
std::string im_step(const Json& state, std::string_view step) {
  return step_status(state["completed_steps"], state["open_steps"], step);
}

TEST(VisualQaSummary, VerdictsAndDetail) {
  // A warn of medium severity gives needs_fix and a warn of high severity gives failed; the entry
  // for page -1 is dropped, which is why three entries count as 2 pages. When page 2 appears
  // twice, its last entry sets the page verdict (needs_fix), but the earlier fail still makes the
  // whole summary failed. The last three rows are not complete: needs_reinspect, a false
  // inspection_complete or a status other than "inspected" each suffices. Their detail comes from
  // visual_qa first, then from the review, and a value that is not text gives way to the default
  // sentence.
  struct Case {
    const char* name;
    Json inspection;
    bool complete;
    std::string status, detail;
    std::map<int64_t, std::string> pages;
  } cases[] = {
      {"nothing found", im_review(2), true, "passed", "视觉审校已完成，没有 medium/high 问题", {}},
      {"medium and high",
       im_review(3, Json::array({{{"page", 1}, {"verdict", "warn"}, {"severity", "medium"}},
                                 {{"page", 3}, {"verdict", "warn"}, {"severity", "high"}},
                                 {{"page", -1}, {"verdict", "fail"}}})),
       true, "failed", "视觉审校要求修复 2 页", {{1, "needs_fix"}, {3, "failed"}}},
      {"later entry replaces", im_review(2, Json::array({{{"page", 2}, {"verdict", "fail"}}, {{"page", 2}, {"verdict", "warn"}}})),
       true, "failed", "视觉审校要求修复 1 页", {{2, "needs_fix"}}},  // the failing entry still counts
      {"asks again", [] { Json r = im_review(1); r["summary"]["needs_reinspect"] = true; r["detail"] = "still busy"; return r; }(),
       false, "not_run", "still busy", {}},
      {"visual_qa detail first",
       [] { Json r = im_review(1, Json::array(), false); r["detail"] = "x"; r["visual_qa"] = {{"detail", "y"}}; return r; }(),
       false, "not_run", "y", {}},
      {"detail not text", [] { Json r = im_review(1); r["status"] = "running"; r["detail"] = 3; return r; }(), false,
       "not_run", "视觉审校尚未完成", {}},
  };
  for (const auto& c : cases) {
    const VisualQaSummary summary = visual_qa_summary(c.inspection);
    EXPECT_EQ(summary.inspection_complete, c.complete) << c.name;
    EXPECT_EQ(summary.status, c.status) << c.name;
    EXPECT_EQ(summary.detail, c.detail) << c.name;
    EXPECT_EQ(summary.page_status, c.pages) << c.name;
  }
  // Pages without findings are listed here too, though they have no entry in page_status. The
  // merge needs the full set to tell a clean page from one that was not looked at.
  EXPECT_EQ(visual_qa_summary(im_review(3)).inspected_pages, (std::set<int64_t>{1, 2, 3}));
}

TEST(InspectMerge, RefusesReviewsOfAnotherDeckOrMissingPages) {
  const Json state = im_run_state({Json::object(), Json::object()});
  Json other = im_review(2);
  other["pptx_sha256"] = kImOtherSha;
  // A missing digest is a different case from a wrong one and has its own error, but only for a
  // complete review. The incomplete variant below merges, as it settles no page verdict.
  Json unbound = im_review(2);
  unbound.erase("pptx_sha256");
  Json unbound_partial = unbound;
  unbound_partial["summary"]["inspection_complete"] = false;
  // Claims to be complete but covers only page 1 of the two, so the sets {1} and {1, 2} differ and
  // the merge is refused instead of leaving page 2 with an old verdict.
  Json partial = im_review(1);
  Json bad_schema = state;
  bad_schema["schema"] = "v0";
  struct Case {
    const char* name;
    Json state, inspection;
    std::string error;  // "" when the merge succeeds
  } cases[] = {
      {"schema", bad_schema, im_review(2), "run_state.schema 必须是 oxvantis.ppt_run_state.v1"},
      {"pages", [&] { Json s = state; s.erase("pages"); return s; }(), im_review(2), "run_state.pages 缺失，不能合并视觉审校"},
      {"stale", state, other, "ppt_inspection_stale: 验收结果与 run_state 的 PPTX 版本不同"},
      {"complete needs the digest", state, unbound, "ppt_inspection_revision_missing: 完整验收须绑定同一 PPTX SHA-256"},
      {"incomplete without digest", state, unbound_partial, ""},
      {"page skipped", state, partial, "ppt_inspection_pages_incomplete: 验收页集合与整册页集合不同"},
  };
  for (const auto& c : cases) {
    auto merged = merge_inspect_into_run_state(c.state, c.inspection);
    // error() is read only when there is an error: the streamed message is evaluated only on
    // failure, and the other branch puts the word "merged" in its place, so an unexpected success
    // shows up as a plain text difference.
    if (c.error.empty())
      EXPECT_TRUE(merged.has_value()) << c.name << ": " << merged.error();
    else
      EXPECT_EQ(merged.has_value() ? std::string("merged") : merged.error(), c.error) << c.name;
  }
  // An incomplete review only moves the steps: the pages keep their verdicts.
  Json incomplete = im_review(1, Json::array(), false);
  // The review lists page 1 alone while the state has two pages, and it still merges: the
  // comparison of page sets is made for complete reviews only.
  auto merged = merge_inspect_into_run_state(im_run_state({{{"qa_status", "not_run"}}, {{"qa_status", "passed"}}}), incomplete);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["pages"][0]["qa_status"], "not_run");
  EXPECT_EQ(im_step(*merged, "visual_qa"), "not_run");
  // A complete merge writes this key as false. Here it has to be absent, because an unfinished
  // review cannot say that the inspection after an edit is done.
  EXPECT_FALSE(merged->contains("post_edit_inspection_required"));
}

TEST(InspectMerge, PageVerdictsObservationsAndContrastFindings) {
  // "页" takes three bytes in UTF-8, so replacing three of them keeps 1000 bytes but leaves 998
  // characters. The merge keeps 800 characters: "页" and 799 times x, 802 bytes in all. Cutting at
  // 800 bytes would leave only 797 x, so this tells the two ways of counting apart.
  const std::string observation = std::string(1000, 'x').replace(0, 3, "页");  // multi-byte first character
  // Pages 1 and 2 start with the same verdict for different reasons: page 1 still has a
  // placeholder slot listed, page 2 has only visual findings. Page 3 is the one the review
  // complains about, and page 4 is already passed.
  Json state = im_run_state({
      {{"qa_status", "needs_fix"}, {"text_residual_slots", {"@body"}}, {"visual_issues", {"old"}}},
      {{"qa_status", "needs_fix"}, {"visual_issues", {"old"}}, {"rendered_contrast_findings", {1}}},
      {{"qa_status", "not_run"}},
      {{"qa_status", "passed"}},
  });
  Json review = im_review(4, Json::array({{{"page", 3},
                                           {"verdict", "warn"},
                                           {"severity", "medium"},
                                           {"issues", {"crowded"}},
                                           {"visual_observation", observation}}}));
  // 70000 bytes in one note already exceed 65536. Page 3's finding sits in the same list and
  // survives, so the limit drops the large page's findings without emptying the others.
  const std::string big(70000, 'z');
  // Findings are taken over only under the scope string expected for their kind. The brand
  // findings carry another scope and must vanish, even though they name page 3, which does receive
  // its ordinary contrast finding.
  review["rendered_text_qa"] = {
      {"status", "completed"},
      {"contrast_scope", "opaque_uniform_text_on_unique_pixel_verified_solid_table_cell"},
      {"contrast_findings", {{{"page", 3}, {"ratio", 2.1}}, {{"page", 4}, {"note", big}}}},
      {"brand_contrast_scope", "some other scope"},
      {"brand_contrast_findings", {{{"page", 3}}}},
  };
  auto merged = merge_inspect_into_run_state(state, review);
  ASSERT_TRUE(merged) << merged.error();
  const Json& pages = (*merged)["pages"];
  // Placeholder text still explains page 1's verdict; page 2 failed for visual reasons only.
  EXPECT_EQ(pages[0]["qa_status"], "needs_fix");
  EXPECT_EQ(pages[0]["visual_issues"], Json({"old"}));
  EXPECT_EQ(pages[1]["qa_status"], "passed");
  // Leftovers of the earlier review go together with the verdict; a passed page that still listed
  // issues or contrast findings would contradict itself.
  EXPECT_FALSE(pages[1].contains("visual_issues"));
  EXPECT_FALSE(pages[1].contains("rendered_contrast_findings"));
  EXPECT_EQ(pages[2]["qa_status"], "needs_fix");
  EXPECT_EQ(pages[2]["visual_issues"], Json({"crowded"}));
  EXPECT_EQ(pages[2]["visual_observation"].get<std::string>(), "页" + std::string(799, 'x'));
  EXPECT_EQ(pages[2]["rendered_contrast_findings"], Json::array({{{"page", 3}, {"ratio", 2.1}}}));
  // The digest is stored next to the findings, so that they can be tied to the deck version they
  // were measured on.
  EXPECT_EQ(pages[2]["rendered_contrast_revision"], kImSha);
  EXPECT_FALSE(pages[2].contains("brand_contrast_findings"));
  EXPECT_FALSE(pages[3].contains("rendered_contrast_findings"));  // over 64 KiB of compact JSON
  // The single finding is a warn of medium severity, so the step becomes needs_fix and not failed,
  // and the same counted sentence appears both on the open step and at the top level.
  EXPECT_EQ(im_step(*merged, "visual_qa"), "needs_fix");
  EXPECT_EQ((*merged)["open_steps"][0]["detail"], "视觉审校要求修复 1 页");
  EXPECT_EQ((*merged)["visual_detail"], "视觉审校要求修复 1 页");
  EXPECT_EQ((*merged)["post_edit_inspection_required"], false);
  EXPECT_EQ((*merged)["next_step"], "ppt_edit");
  EXPECT_EQ(state["pages"][1]["qa_status"], "needs_fix");  // the input is never changed
}

TEST(InspectMerge, RenderEvidenceAndFontAuditDecideTheirSteps) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  const auto wide = dir / "wide.png", square = dir / "square.png", pdf2 = dir / "two.pdf", pdf3 = dir / "three.pdf";
  im_write(wide, pptx_test::solid_png(160, 90, 1, 2, 3));
  im_write(square, pptx_test::solid_png(100, 100, 1, 2, 3));
  // A page object and the page tree differ by one letter, "/Type /Page" against "/Type /Pages".
  // The first file holds one tree and two pages and must count as 2; counting the tree as well
  // would give 3 and fail the matching row.
  const std::string page = "<< /Type /Page >>\n";
  im_write(pdf2, "%PDF-1.4\n<< /Type /Pages >>\n" + page + page);
  im_write(pdf3, "%PDF-1.4\n" + page + page + page);
  const Json two_pages = im_run_state({Json::object(), Json::object()});
  Json square_canvas = two_pages;
  // The canvas gives the shape expected of the images. Without one, the 160 by 90 image passes;
  // with 100 by 100, the square image does.
  square_canvas["canvas_emu"] = {100, 100};
  Json three_numbers = two_pages;
  // Three numbers are not a usable width and height, so the canvas is ignored and the square image
  // is measured against the default shape, giving needs_fix.
  three_numbers["canvas_emu"] = {100, 100, 1};
  // Lays the evidence over a clean two-page review, replacing members of the same name. The
  // evidence is a named parameter, so it outlives the loop over its items.
  const auto review = [&](Json evidence) {
    Json r = im_review(2);
    for (auto& [key, value] : evidence.items()) r[key] = value;
    return r;
  };
  // Every step starts as passed, and evidence that is absent leaves its step alone: a PDF that
  // does not exist does not fail pdf_render, and a review without a font audit keeps font_audit.
  // Image evidence is judged twice. One image for two pages fails png_render by count while
  // geometric_qa still passes on its shape; two paths with one unreadable file do the reverse.
  struct Case {
    const char* name;
    Json state, inspection;
    std::map<std::string, std::string> steps;
  } cases[] = {
      {"matching evidence", two_pages,
       review({{"pdf_path", pdf2.string()}, {"slide_pngs", {wide.string(), wide.string()}}, {"font_audit", {{"missing", Json::array()}}}}),
       {{"pdf_render", "passed"}, {"png_render", "passed"}, {"geometric_qa", "passed"}, {"font_audit", "passed"}}},
      {"page counts differ", two_pages,
       review({{"pdf_path", pdf3.string()}, {"slide_pngs", {wide.string()}}, {"font_audit", {{"missing", {"Inter"}}}}}),
       {{"pdf_render", "failed"}, {"png_render", "failed"}, {"geometric_qa", "passed"}, {"font_audit", "failed"}}},
      {"one unreadable png", two_pages,
       review({{"pdf_path", (dir / "gone.pdf").string()}, {"slide_pngs", {wide.string(), (dir / "gone.png").string()}}}),
       {{"pdf_render", "passed"}, {"png_render", "passed"}, {"geometric_qa", "failed"}, {"font_audit", "passed"}}},
      {"canvas of the run state", square_canvas, review({{"slide_pngs", {square.string(), square.string()}}}),
       {{"geometric_qa", "passed"}}},
      {"canvas of three numbers", three_numbers, review({{"slide_pngs", {square.string(), square.string()}}}),
       {{"geometric_qa", "needs_fix"}}},
  };
  for (const auto& c : cases) {
    auto merged = merge_inspect_into_run_state(c.state, c.inspection);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    for (const auto& [step, status] : c.steps) EXPECT_EQ(im_step(*merged, step), status) << c.name << " " << step;
  }
}

// With no run state on disk, the merge may build one from the resolved sidecar, but only when
// deck, sidecar and review agree on digest and page count and every page was judged.
TEST(InspectMerge, PersistAdoptsARunStateOnlyForAVouchedBrandDeck) {
  oxv::testing::TempHome home;
  const auto deck = home.tmp_dir() / "brand.pptx";
  const auto state_path = home.tmp_dir() / "brand.run_state.json";
  const std::string bytes = pptx_test::deck_bytes({"Cover", "Plan"});
  im_write(deck, bytes);
  // Taken from the real deck bytes rather than the constant used above, because
  // persist_inspect_merge gets the deck's path and the sidecar and review must match that file.
  const std::string digest = oxv::crypto::sha256_hex(bytes);
  const Json sidecar{{"pptx_sha256", digest},
                     {"template", {{"mode", "brand"}}},
                     {"outline", {{{"title", "Cover"}}, {{"title", "Plan"}}}},
                     {"slide_object_manifest", {{"slides", {Json::object(), Json::object()}}}}};
  Json review = im_review(2);
  review["pptx_sha256"] = digest;
  // Page 2's warn is not among the fixable pages and is still accepted. A fail that is not listed
  // there is refused, as is a verdict such as "skip" that judges nothing.
  review["analysis"] = {{{"page", 1}, {"verdict", "pass"}}, {{"page", 2}, {"verdict", "warn"}}};
  // Works on a copy, so every refused row differs from the accepted pair in one member and the
  // originals remain intact for the final merge. Each path used names a member that is already
  // present.
  const auto with = [](Json value, const char* pointer, Json replacement) {
    *oxv::json::pointer(value, pointer) = std::move(replacement);
    return value;
  };
  struct Case {
    const char* name;
    Json sidecar, review;
  } refused[] = {
      {"clone template", with(sidecar, "/template/mode", "clone"), review},
      {"page IR", [&] { Json s = sidecar; s["page_ir"] = Json::object(); return s; }(), review},
      {"outline of another length", with(sidecar, "/outline", Json::array()), review},
      {"a failed page not listed", sidecar, with(review, "/analysis/1/verdict", "fail")},
      {"unverified evidence", sidecar, with(review, "/evidence_verified", false)},
      {"a page not judged", sidecar, with(review, "/analysis/1/verdict", "skip")},
  };
  for (const auto& c : refused) {
    // The sidecar is overwritten for each row, while the run state path must stay empty
    // throughout; a file created by one row would also fail the rows after it.
    im_write(home.tmp_dir() / "brand.resolved.json", oxv::json::pretty(c.sidecar));
    EXPECT_FALSE(persist_inspect_merge(deck, c.review)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(state_path)) << c.name;
  }
  // The unchanged pair is accepted, which shows that each refusal above came from its one altered
  // member.
  im_write(home.tmp_dir() / "brand.resolved.json", oxv::json::pretty(sidecar));
  ASSERT_TRUE(persist_inspect_merge(deck, review));
  const Json adopted = oxv::json::parse(im_read_back(state_path)).value();
  // The record notes where it came from and that adoption alone accepts nothing. The review can
  // settle the visual step, but the host's repair dialog has not been checked for this deck.
  EXPECT_EQ(adopted["legacy_adoption"], (Json{{"source", "sha_bound_resolved_sidecar"}, {"mode", "brand"}, {"qa_accepted", false}}));
  EXPECT_EQ(adopted["artifacts"]["pptx_sha256"], digest);
  EXPECT_EQ(adopted["qa_accepted"], false) << "the repair dialog step stays open";
  EXPECT_EQ(im_step(adopted, "host_repair_dialog"), "not_run");
}

// A run state the caller does not vouch for - here one claiming every step passed and a host
// observation of these very bytes - is not built on: the deck is checked afresh by the gate, so nothing
// it claimed survives the merge. Without resolved parameters bound to the deck nothing can be checked
// and the file stays as it was.
TEST(InspectMerge, PersistBuildsOnlyOnAVouchedRunState) {
  oxv::testing::TempHome home;
  const auto deck = home.tmp_dir() / "deck.pptx";
  const auto state_path = home.tmp_dir() / "deck.run_state.json";
  const auto resolved_path = home.tmp_dir() / "deck.resolved.json";
  const std::string bytes = pptx_test::deck_bytes({"Cover", "Plan"});
  im_write(deck, bytes);
  const std::string digest = oxv::crypto::sha256_hex(bytes);
  Json claimed = im_run_state({Json{{"qa_status", "passed"}}, Json{{"qa_status", "passed"}}});
  claimed["artifacts"]["pptx_sha256"] = digest;
  // The observation names the right digest on purpose: a matching digest does not make it
  // believable when the caller does not vouch for the file holding it.
  claimed["host_check"] = Json{{"pptx_sha256", digest}, {"status", "passed"}};
  // The exact text is kept, because the callback receives the file's raw contents and must see
  // them unchanged, not a parsed and rewritten form.
  const std::string claimed_bytes = oxv::json::pretty(claimed);
  Json review = im_review(2);
  review["pptx_sha256"] = digest;
  const Json resolved{{"pptx_sha256", digest}, {"outline", {{{"title", "Cover"}}, {{"title", "Plan"}}}}};

  // host_repair_dialog shows which path was taken. A vouched state keeps its passed step; an
  // unvouched one is rebuilt, and the step falls back to not_run. In the last row nothing is
  // written, so the step reads as passed simply because the old file is still there.
  struct Case {
    const char* name;
    bool vouch;
    bool resolved;
    bool merged;
    const char* host_step;  // host_repair_dialog after the merge
  } cases[] = {
      {"vouched", true, true, true, "passed"},
      {"not vouched", false, true, true, "not_run"},
      {"not vouched, nothing to check against", false, false, false, "passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    im_write(state_path, claimed_bytes);
    // Removed before each row, so that the row without resolved parameters does not find the file
    // written by the one before it.
    std::filesystem::remove(resolved_path);
    if (c.resolved) im_write(resolved_path, oxv::json::pretty(resolved));
    std::string seen;
    const auto vouched = [&](std::string_view text) {
      // Copied into a string because the view may refer to text that is gone once the merge
      // returns.
      seen = text;
      return c.vouch;
    };
    EXPECT_EQ(persist_inspect_merge(deck, review, nullptr, vouched), c.merged);
    // The callback is asked in every row, also in the one that ends without a merge.
    EXPECT_EQ(seen, claimed_bytes);
    const Json after = oxv::json::parse(im_read_back(state_path)).value();
    EXPECT_EQ(im_step(after, "host_repair_dialog"), c.host_step);
    if (!c.merged) {
      EXPECT_EQ(im_read_back(state_path), claimed_bytes);
    }
    if (c.merged && !c.vouch) {
      EXPECT_FALSE(after.contains("host_check"));
      EXPECT_EQ(after["qa_accepted"], false);
      EXPECT_EQ(im_step(after, "page_ir_contract"), "not_run") << "the gate's own verdict on the request";
      EXPECT_EQ(im_step(after, "visual_qa"), "passed") << "the review itself is merged";
    }
  }
}

// The run state and the resolved parameters beside a deck are read under the caps of the native deck
// paths: one past its cap is not read at all, so nothing is merged and the files stay as they were.
TEST(InspectMerge, SidecarsPastTheirCapAreNotRead) {
  oxv::testing::TempHome home;
  const auto deck = home.tmp_dir() / "deck.pptx";
  const auto state_path = home.tmp_dir() / "deck.run_state.json";
  const auto resolved_path = home.tmp_dir() / "deck.resolved.json";
  const std::string bytes = pptx_test::deck_bytes({"Cover", "Plan"});
  im_write(deck, bytes);
  const std::string digest = oxv::crypto::sha256_hex(bytes);
  Json review = im_review(2);
  review["pptx_sha256"] = digest;
  // Both pages are judged, so the adoption in the second row could not be refused for its
  // verdicts; the size is the only obstacle left.
  review["analysis"] = {{{"page", 1}, {"verdict", "pass"}}, {{"page", 2}, {"verdict", "pass"}}};
  Json state = im_run_state({Json::object(), Json::object()});
  state["artifacts"]["pptx_sha256"] = digest;
  const Json resolved{{"pptx_sha256", digest},
                      {"template", {{"mode", "brand"}}},
                      {"outline", {{{"title", "Cover"}}, {{"title", "Plan"}}}},
                      {"slide_object_manifest", {{"slides", {Json::object(), Json::object()}}}}};
  // The padding alone is as long as the cap, and the key, quotes and remaining members come on
  // top, so the file exceeds the limit whatever its value.
  const auto padded = [](Json value) {
    value["padding"] = std::string(pptx_gen::native_edit::kMaxSidecarBytes, ' ');
    return oxv::json::pretty(value);
  };
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no run state, the resolved parameters are adopted
    std::string resolved;
  } cases[] = {
      {"run state", padded(state), oxv::json::pretty(resolved)},
      {"resolved parameters", std::nullopt, padded(resolved)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_path);
    if (c.state) im_write(state_path, *c.state);
    im_write(resolved_path, c.resolved);
    // In the first row, valid resolved parameters lie beside the oversized run state, yet they are
    // not adopted: a state that is too large to read is not treated as a missing one.
    EXPECT_FALSE(persist_inspect_merge(deck, review));
    if (c.state) EXPECT_EQ(im_read_back(state_path).size(), c.state->size());
    else EXPECT_FALSE(std::filesystem::exists(state_path));
  }
  // Within the caps the same files merge.
  std::filesystem::remove(state_path);
  im_write(resolved_path, oxv::json::pretty(resolved));
  EXPECT_TRUE(persist_inspect_merge(deck, review));
  // The merge just above created a run state by adoption. Overwriting it with the ordinary one
  // makes the second merge take the other path, building on an existing file.
  im_write(state_path, oxv::json::pretty(state));
  EXPECT_TRUE(persist_inspect_merge(deck, review));
}

TEST(NativeInspectMerge, VerifiedReviewsSetVerdictsOthersResetThem) {
  const Json state = Json{{"schema_version", 1},
                          {"artifacts", {{"pptx_sha256", kImSha}}},
                          {"pages", {{{"page", 1}, {"status", "needs_reinspect"}}, {{"page", 2}, {"status", "needs_reinspect"}}}}};
  Json passed = im_review(2);
  // One image for two pages: page 1 gets the path as its screenshot and page 2 gets null, without
  // the merge failing.
  passed["slide_pngs"] = {"/r/page-1.png"};
  passed["visual_evidence"] = {{"bundle", "e1"}};
  auto merged = merge_native_inspect(state, passed);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)["pages"][0], (Json{{"page", 1}, {"status", "passed"}, {"qa_status", "passed"},
                                         {"visual_issues", Json::array()}, {"screenshot", "/r/page-1.png"}}));
  EXPECT_EQ((*merged)["pages"][1]["screenshot"], nullptr);
  EXPECT_EQ((*merged)["visual_accepted"], true);
  EXPECT_EQ((*merged)["inspection_complete"], true);
  EXPECT_EQ((*merged)["next_step"], "host_open");
  // Passing the visual review is not acceptance of the deck. The next step is opening it in the
  // host, and until then the overall status stays not_run.
  EXPECT_EQ((*merged)["qa_accepted"], false);
  EXPECT_EQ((*merged)["qa_status"], "not_run");
  EXPECT_EQ((*merged)["visual_evidence"], passed["visual_evidence"]);

  Json fixes = im_review(2, Json::array({{{"page", 2}, {"verdict", "fail"}, {"issues", {"overlap"}}}}));
  // Starts again from the untouched state, not from the previous result, so nothing of the passed
  // review can carry over.
  merged = merge_native_inspect(state, fixes);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["pages"][1]["qa_status"], "failed");
  EXPECT_EQ((*merged)["pages"][1]["visual_issues"], Json({"overlap"}));
  EXPECT_EQ((*merged)["next_step"], "ppt_edit");
  EXPECT_EQ((*merged)["qa_status"], "failed");
  EXPECT_EQ((*merged)["visual_qa"]["status"], "failed");

  // The same findings without verified evidence count for nothing: the page goes to not_run
  // instead of failed, its issues are emptied, and the next step is another inspection rather than
  // an edit.
  Json unverified = fixes;
  unverified["evidence_verified"] = false;
  merged = merge_native_inspect(state, unverified);
  ASSERT_TRUE(merged);
  EXPECT_EQ((*merged)["pages"][1]["status"], "not_run");
  EXPECT_EQ((*merged)["pages"][1]["visual_issues"], Json::array());
  EXPECT_EQ((*merged)["visual_accepted"], false);
  EXPECT_EQ((*merged)["next_step"], "inspect_deck");
  EXPECT_EQ((*merged)["visual_qa"]["status"], "not_run");
  EXPECT_EQ((*merged)["visual_evidence"], nullptr);

  Json unbound = passed;
  unbound.erase("pptx_sha256");
  Json bad_page = state;
  bad_page["pages"][1]["page"] = -2;
  // A native deck has no separate error for a missing digest; it is reported as stale.
  EXPECT_EQ(merge_native_inspect(state, unbound).error(), "ppt_inspection_stale");
  EXPECT_EQ(merge_native_inspect([&] { Json s = state; s.erase("pages"); return s; }(), passed).error(),
            "native_pptx_pages_missing");
  EXPECT_EQ(merge_native_inspect(bad_page, passed).error(), "native_pptx_page_invalid");
}

// The acceptance record says whether the review its verdicts rest on was shielded from the run's
// commands, as that review said, as its last key: a complete review sets or clears it, one that decided
// nothing leaves it, and a host check that was not shielded marks it without its own record keeping it.
TEST(InspectMerge, ReviewShieldingFollowsTheReviewThatDecides) {
  const std::string key = "review_not_shielded";
  // Adds the key last and only when a reason is given, so one helper serves both the reviews and
  // the records that already carry a mark.
  const auto with_key = [&](Json value, std::optional<std::string> why) {
    if (why) value[key] = *why;
    return value;
  };
  const Json generated = im_run_state({{{"qa_status", "not_run"}}});
  const Json native = Json{{"schema_version", 1},
                           {"artifacts", {{"pptx_sha256", kImSha}}},
                           {"pages", {{{"page", 1}, {"status", "needs_reinspect"}}}}};
  Json unverified = im_review(1);
  unverified["evidence_verified"] = false;

  // The merges are wrapped in functions so that each runs inside the loop, under its row's name.
  // They capture by reference, which holds because the states and reviews live until the test
  // ends. "old", "R" and "H" tell whether the mark was kept, came from the review or came from the
  // host check.
  struct Case {
    const char* name;
    std::function<oxv::Result<Json>()> merge;
    std::optional<std::string> noted;  // none: the record has no such key
  } cases[] = {
      {"unshielded review", [&] { return merge_inspect_into_run_state(generated, with_key(im_review(1), "R")); }, "R"},
      {"shielded review clears an old mark",
       [&] { return merge_inspect_into_run_state(with_key(generated, "old"), im_review(1)); }, std::nullopt},
      {"an unfinished review decides nothing",
       [&] { return merge_inspect_into_run_state(with_key(generated, "old"), im_review(1, Json::array(), false)); },
       "old"},
      {"native, verified", [&] { return merge_native_inspect(native, with_key(im_review(1), "R")); }, "R"},
      {"native, shielded", [&] { return merge_native_inspect(with_key(native, "old"), im_review(1)); }, std::nullopt},
      {"native, unverified", [&] { return merge_native_inspect(with_key(native, "old"), unverified); }, "old"},
      {"host check not shielded",
       [&] {
         return merge_native_host_check(native, Json{{"status", "passed"}, {"pptx_sha256", kImSha}, {key, "H"}});
       },
       "H"},
  };
  for (const auto& c : cases) {
    auto merged = c.merge();
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    if (!c.noted) {
      EXPECT_FALSE(merged->contains(key)) << c.name;
      continue;
    }
    ASSERT_TRUE(merged->contains(key)) << c.name;
    EXPECT_EQ((*merged)[key], *c.noted) << c.name;
    // Stepping back from end() needs at least one member, which the assertion above guarantees.
    // The mark has to come last even where the old one was merely kept.
    EXPECT_EQ(std::prev(merged->end()).key(), key) << c.name;
    if (merged->contains("host_check")) {
      EXPECT_FALSE((*merged)["host_check"].contains(key)) << c.name;
    }
  }
}

// The acceptance record names the locale the review its verdicts rest on was rendered in, as that
// review said: a complete review sets it (or clears it when it did not say), one that decided nothing
// leaves it, and the shielding mark stays the last key.
TEST(InspectMerge, RenderLocaleFollowsTheReviewThatDecides) {
  const std::string key = "render_locale";
  // The two locale records differ in several members, so comparing the whole value shows which
  // review the record is quoting.
  const Json zh = {{"requested", "zh_CN.UTF-8"}, {"requested_from", "LANG"}, {"used", "zh_CN.UTF-8"},
                   {"fallback", nullptr}, {"reason", ""}};
  const Json fell_back = {{"requested", "xx_YY.UTF-8"},
                          {"requested_from", "LANG"},
                          {"used", "C.UTF-8"},
                          {"fallback", "not_installed"},
                          {"reason", "LANG 指定的区域设置 xx_YY.UTF-8 未在本机安装，按 C.UTF-8 渲染"}};
  const auto with = [](Json value, const std::string& name, Json member) {
    value[name] = std::move(member);
    return value;
  };
  const Json generated = im_run_state({{{"qa_status", "not_run"}}});
  const Json native = Json{{"schema_version", 1},
                           {"artifacts", {{"pptx_sha256", kImSha}}},
                           {"pages", {{{"page", 1}, {"status", "needs_reinspect"}}}}};
  // Carries zh while the native record it is merged into carries fell_back, so keeping the old
  // value cannot be mistaken for taking the new one.
  Json unverified = with(im_review(1), key, zh);
  unverified["evidence_verified"] = false;

  // In the row where the review names no locale, the earlier zh must be removed; leaving it would
  // credit the new verdicts with a locale that this review did not report.
  struct Case {
    const char* name;
    std::function<oxv::Result<Json>()> merge;
    Json noted;  // null: the record has no such key
  } cases[] = {
      {"review in the user's locale",
       [&] { return merge_inspect_into_run_state(generated, with(im_review(1), key, zh)); }, zh},
      {"review that fell back",
       [&] { return merge_inspect_into_run_state(with(generated, key, zh), with(im_review(1), key, fell_back)); },
       fell_back},
      {"review that did not say",
       [&] { return merge_inspect_into_run_state(with(generated, key, zh), im_review(1)); }, nullptr},
      {"an unfinished review decides nothing",
       [&] {
         return merge_inspect_into_run_state(with(generated, key, zh),
                                             with(im_review(1, Json::array(), false), key, fell_back));
       },
       zh},
      {"native, verified", [&] { return merge_native_inspect(native, with(im_review(1), key, zh)); }, zh},
      {"native, unverified", [&] { return merge_native_inspect(with(native, key, fell_back), unverified); }, fell_back},
      {"unshielded review",
       [&] {
         return merge_inspect_into_run_state(generated, with(with(im_review(1), key, zh), "review_not_shielded", "R"));
       },
       zh},
  };
  for (const auto& c : cases) {
    auto merged = c.merge();
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    if (c.noted.is_null()) {
      EXPECT_FALSE(merged->contains(key)) << c.name;
      continue;
    }
    ASSERT_TRUE(merged->contains(key)) << c.name;
    EXPECT_EQ((*merged)[key], c.noted) << c.name;
    // Applies to the row that brings both keys: the locale is written as well, but it has to be
    // placed before the shielding mark.
    if (merged->contains("review_not_shielded")) {
      EXPECT_EQ(std::prev(merged->end()).key(), "review_not_shielded") << c.name;
    }
  }
}

}  // namespace

// Step 11 of the QA gate from the host check: the observation counts only for the bytes it was made
// of, lasts through the merge of a review while the deck keeps those bytes, and no longer.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/page_repair/inspect_merge.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/run_state.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/gate.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace hs_fs = std::filesystem;
namespace hs_gate = pptx_gen::qa_gate;
namespace hs_repair = pptx_gen::page_repair;
using deck_render::HostObservation;
using deck_render::HostVerdict;

// The table tests hash nothing: 64 characters give the length of a SHA-256 hex digest, and all
// that matters is whether two digests are equal. An observation carrying kHsOtherSha was made of
// other bytes than a deck judged as kHsSha.
const std::string kHsSha(64, 'c');
const std::string kHsOtherSha(64, 'd');

// Relies on the host step being the last one, and on a report that isn't empty. The reference
// points into the report, so a temporary report can be read only within the same expression.
const hs_gate::QaStep& hs_host_step(const hs_gate::QaGateReport& report) { return report.steps.back(); }

// A name in completed_steps reads as "passed"; otherwise the status comes from its entry in
// open_steps. Both lists have to be present in the state.
std::string hs_step(const Json& state, std::string_view name) {
  return hs_repair::step_status(state["completed_steps"], state["open_steps"], name);
}

// Binary mode keeps the bytes exact, which the digests taken from the result depend on. A file
// that can't be opened gives an empty string, not an error.
std::string hs_read(const hs_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// line reads or hashes it. Earlier content is replaced, and a failed write isn't reported here.
void hs_write(const hs_fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(QaGateHostStep, TheObservationCountsOnlyForTheSameBytes) {
  const auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"One"})).value();
  // Two digests meet in each case: the one inside seen belongs to the bytes the host opened,
  // judged_sha to the deck under evaluation. With 'd' against 'c' even a Shown verdict falls back
  // to NotRun, and its reason "x" is dropped. An empty judged_sha matches nothing either.
  struct Case {
    const char* name;
    std::optional<HostObservation> seen;
    std::string judged_sha;
    hs_gate::QaStatus status;
    std::string detail;
  } cases[] = {
      {"no check", std::nullopt, kHsSha, hs_gate::QaStatus::NotRun, "尚未在 WPS 或 PowerPoint 中确认修复对话框"},
      {"opened cleanly", HostObservation{HostVerdict::NotShown, "LibreOffice 7.4", kHsSha, ""}, kHsSha,
       hs_gate::QaStatus::Passed, "宿主打开时没有修复对话框"},
      {"dialog", HostObservation{HostVerdict::Shown, "LibreOffice 7.4", kHsSha, "第 2 页可见文字改变"}, kHsSha,
       hs_gate::QaStatus::Failed, "宿主打开时出现修复对话框：第 2 页可见文字改变"},
      {"dialog, nothing said", HostObservation{HostVerdict::Shown, "LibreOffice 7.4", kHsSha, ""}, kHsSha,
       hs_gate::QaStatus::Failed, "宿主打开时出现修复对话框"},
      {"other bytes", HostObservation{HostVerdict::NotShown, "LibreOffice 7.4", kHsOtherSha, ""}, kHsSha,
       hs_gate::QaStatus::NotRun, "尚未在 WPS 或 PowerPoint 中确认修复对话框"},
      {"other bytes, dialog", HostObservation{HostVerdict::Shown, "LibreOffice 7.4", kHsOtherSha, "x"}, kHsSha,
       hs_gate::QaStatus::NotRun, "尚未在 WPS 或 PowerPoint 中确认修复对话框"},
      {"judged deck unhashed", HostObservation{HostVerdict::NotShown, "LibreOffice 7.4", kHsSha, ""}, "",
       hs_gate::QaStatus::NotRun, "尚未在 WPS 或 PowerPoint 中确认修复对话框"},
      {"no office",
       HostObservation{HostVerdict::NotObserved, "", kHsSha, "宿主打开检查未运行：未找到 LibreOffice（soffice）"},
       kHsSha, hs_gate::QaStatus::NotRun, "宿主打开检查未运行：未找到 LibreOffice（soffice）"},
  };
  for (const auto& c : cases) {
    hs_gate::QaEvidence evidence;
    evidence.host_check = c.seen;
    const auto report = hs_gate::evaluate("required", Json::object(), document, evidence, c.judged_sha);
    // Has to stop the test on a mismatch: with another number of steps, the last one might not be
    // the host step and the checks below would describe something else.
    ASSERT_EQ(report.steps.size(), 11u) << c.name;
    EXPECT_EQ(hs_host_step(report).id, "host_repair_dialog");
    EXPECT_EQ(hs_host_step(report).status, c.status) << c.name;
    // The reason follows the fixed sentence after a full-width colon. When it is empty the colon
    // goes too, as "dialog, nothing said" shows. For NotObserved the reason replaces the sentence
    // altogether.
    EXPECT_EQ(hs_host_step(report).detail, c.detail) << c.name;
  }
  // The record kept beside the report.
  EXPECT_EQ(
      hs_gate::host_check_value(HostObservation{HostVerdict::Shown, "LibreOffice 7.4.7.2", kHsSha, "why"}),
      (Json{{"status", "failed"}, {"application", "LibreOffice 7.4.7.2"}, {"pptx_sha256", kHsSha}, {"reason", "why"}}));
  // An empty digest is recorded as JSON null, so it can't be taken for a digest.
  EXPECT_EQ(hs_gate::host_check_value(HostObservation{HostVerdict::NotObserved, "", "", "no"})["pptx_sha256"], nullptr);
  // A check that started the office application names the locale it opened the deck in.
  deck_render::RenderLocale zh;
  zh.requested = zh.used = "zh_CN.UTF-8";
  zh.requested_from = "LANG";
  EXPECT_EQ(hs_gate::host_check_value(HostObservation{HostVerdict::NotShown, "LibreOffice", kHsSha, "", zh})["locale"],
            zh.to_json());
  // Without a locale the key is left out, not written as null, so readers have to test for its
  // presence.
  EXPECT_FALSE(hs_gate::host_check_value(HostObservation{HostVerdict::NotShown, "LibreOffice", kHsSha, ""})
                   .contains("locale"));
  // The record uses the words of step statuses, not verdict names: NotShown becomes "passed" and
  // Shown becomes "failed". restore_host_check reads the same words back.
  EXPECT_EQ(hs_gate::host_check_value(HostObservation{HostVerdict::NotShown, "LibreOffice", kHsSha, ""})["status"],
            "passed");
}

TEST(RunStateHostCheck, TakenAgainOnlyForAVerdictOnTheSameBytes) {
  // Builds a state with the host step open and visual_qa completed as a bystander. The detail
  // "old" tells an entry left alone from one that was rewritten with the same status.
  const auto state_with = [](Json record) {
    Json state{{"completed_steps", Json::array({"visual_qa"})},
               {"open_steps", Json::array({{{"id", "host_repair_dialog"}, {"status", "not_run"}, {"detail", "old"}}})}};
    // A null record leaves the key out, so "no record" covers a missing host_check, while the
    // string "passed" is stored and covers a value of the wrong type.
    if (!record.is_null()) state["host_check"] = std::move(record);
    return state;
  };
  const auto record = [](std::string status, const std::string& sha, std::string reason = "") {
    return Json{{"status", std::move(status)}, {"application", "LibreOffice"}, {"pptx_sha256", sha}, {"reason", reason}};
  };
  struct Case {
    const char* name;
    Json record;
    std::string status;
    std::string detail;  // of the open entry, when the step is open
  } cases[] = {
      {"passed, same bytes", record("passed", kHsSha), "passed", ""},
      {"failed, same bytes", record("failed", kHsSha), "failed", "宿主打开时出现修复对话框"},
      {"failed with a reason", record("failed", kHsSha, "LibreOffice 打开后为 1 页，原稿 2 页"), "failed",
       "宿主打开时出现修复对话框：LibreOffice 打开后为 1 页，原稿 2 页"},
      {"failed, other bytes", record("failed", kHsOtherSha, "x"), "not_run", "old"},
      {"not run, with its reason", record("not_run", kHsSha, "宿主打开检查未运行：未找到 LibreOffice（soffice）"), "not_run",
       "宿主打开检查未运行：未找到 LibreOffice（soffice）"},
      {"passed, other bytes", record("passed", kHsOtherSha), "not_run", "old"},
      {"not run", record("not_run", kHsSha), "not_run", "old"},
      {"no record", Json(nullptr), "not_run", "old"},
      {"record not an object", Json("passed"), "not_run", "old"},
  };
  for (const auto& c : cases) {
    // Each case needs its own state because restore_host_check edits it in place.
    Json state = state_with(c.record);
    hs_repair::restore_host_check(state, kHsSha);
    EXPECT_EQ(hs_step(state, "host_repair_dialog"), c.status) << c.name;
    EXPECT_EQ(hs_step(state, "visual_qa"), "passed") << c.name;
    // A passed step has no open entry left, so index 0 is read only for the other statuses.
    if (c.status != "passed") {
      EXPECT_EQ(state["open_steps"][0]["detail"], c.detail) << c.name;
    }
  }
}

// One page with a single title box, spanning x 48 to 912 (48 + 864) and y 30 to 90. The original
// and the corrected page both come from here, so they differ in text alone.
Json hs_title(const std::string& title) {
  return Json{{"elements", Json::array({Json{{"id", "title"},
                                             {"kind", "text"},
                                             {"overflow", "fail"},
                                             {"bounds", {{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}}},
                                             {"text", title},
                                             {"style", {{"role", "title"}}}}})}};
}

// A complete review of pages 1..n that found nothing, with the render it looked at.
Json hs_review(const std::string& sha, int pages, const hs_fs::path& render_dir) {
  // Page numbers here start at 1, unlike JSON array indexes. The count is the caller's claim and
  // isn't checked against the PNGs found, so render_dir has to hold a finished render of the same
  // deck.
  Json inspected = Json::array();
  for (int p = 1; p <= pages; ++p) inspected.push_back(p);
  Json pngs = Json::array();
  for (const auto& png : deck_render::collect_sorted_pngs(render_dir / "pages")) pngs.push_back(png.string());
  return Json{
      {"status", "inspected"},       {"pdf_path", (render_dir / "deck.pdf").string()},
      {"slide_pngs", pngs},          {"pptx_sha256", sha},
      {"evidence_verified", true},   {"summary", {{"inspection_complete", true}, {"fixable_pages", Json::array()}}},
      {"inspected_pages", inspected}};
}

// Needs LibreOffice and pdftoppm; the suite holds the "libreoffice" lock.
TEST(LibreOffice, HostCheckCarriesADeckToAcceptanceUntilItsBytesChange) {
  oxv::testing::TempHome home;
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  const Json request{
      {"outline", Json::array({Json{{"page_type", "cover"}, {"title", "季度回顾"}},
                               Json{{"page_type", "content"}, {"title", "Numbers"}}})},
      {"page_ir",
       {{"schema", "oxvantis.page_ir.v1"}, {"pages", Json::array({hs_title("季度回顾"), hs_title("Numbers")})}}}};
  const hs_fs::path deck = home.root() / "deck.pptx";
  auto created = pptx_gen::engine::create_deck(request, deck);
  ASSERT_TRUE(created) << created.error();
  // Hashed from the file on disk, since those are the bytes the host opens.
  const std::string sha = oxv::crypto::sha256_hex(hs_read(deck));

  const hs_gate::QaEvidence evidence = hs_gate::evidence_from_local_render(deck, home.root() / "render");
  ASSERT_TRUE(evidence.host_check);
  EXPECT_EQ(evidence.host_check->verdict, HostVerdict::NotShown) << evidence.host_check->reason;
  EXPECT_EQ(evidence.host_check->pptx_sha256, sha);
  EXPECT_TRUE(evidence.host_check->application.starts_with("LibreOffice ")) << evidence.host_check->application;
  auto document = pptx_gen::PptxDocument::open(deck).value();
  const auto report = hs_gate::evaluate("required", request, document, evidence, sha);
  EXPECT_EQ(hs_host_step(report).status, hs_gate::QaStatus::Passed) << hs_host_step(report).detail;
  // Without the digest of the deck judged the observation binds to nothing.
  EXPECT_EQ(hs_host_step(hs_gate::evaluate("required", request, document, evidence)).status, hs_gate::QaStatus::NotRun);

  // The run state as deck creation writes it. The review finds a real defect on page 2: the deck waits
  // for an edit, and the host check of these bytes stays as the gate made it.
  Json state = hs_gate::run_state_with_pages(report, deck, home.root() / "deck.resolved.json",
                                             hs_repair::snapshot_pages(document, request, report));
  state["host_check"] = hs_gate::host_check_value(*evidence.host_check);
  // The merge is given only the deck path, yet its result is read back from here, so this name has
  // to keep matching deck.pptx in the same folder.
  const hs_fs::path state_path = home.root() / "deck.run_state.json";
  hs_write(state_path, oxv::json::pretty(state));
  Json defect = hs_review(sha, 2, home.root() / "render");
  // Page 2 of the review is pages[1] in the run state. This one finding turns the otherwise empty
  // review into a failing one.
  defect["summary"]["fixable_pages"] = Json::array(
      {{{"page", 2}, {"verdict", "fail"}, {"severity", "high"}, {"issues", Json::array({"标题写错"})}}});
  ASSERT_TRUE(hs_repair::persist_inspect_merge(deck, defect));
  // The merge writes to disk, so the state in memory is out of date and the file has to be read
  // again.
  Json merged = oxv::json::parse(hs_read(state_path)).value();
  EXPECT_EQ(merged["next_step"], "ppt_edit") << merged.dump(1);
  EXPECT_EQ(merged["qa_accepted"], false);
  EXPECT_EQ(merged["pages"][1]["qa_status"], "failed");
  EXPECT_EQ(hs_step(merged, "host_repair_dialog"), "passed");

  // Page repair redraws the marked page from its corrected page IR, as the deck editor does: the bytes
  // change, the run state follows them, and the old observation no longer counts.
  Json repaired_request = request;
  // The title stands in both the page IR and the outline. Both have to change, or the request
  // would contradict itself when the document steps are refreshed against it.
  repaired_request["page_ir"]["pages"][1] = hs_title("Figures 数据");
  repaired_request["outline"][1]["title"] = "Figures 数据";
  auto rebuilt = hs_repair::rebuild_marked_pages(document, merged, repaired_request);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // The rebuild changes only the document in memory. Saving has to come before hashing, or
  // repaired_sha would equal the old digest.
  ASSERT_TRUE(document.save(deck));
  const std::string repaired_sha = oxv::crypto::sha256_hex(hs_read(deck));
  ASSERT_NE(repaired_sha, sha);
  // The 1 is the zero-based position of page 2, the page that was redrawn.
  Json edited = hs_repair::note_repaired_slides(merged, document, {1});
  hs_repair::refresh_document_steps(edited, document, repaired_request);
  hs_repair::reconcile_run_state(edited);
  // Both fields take the digest of the saved file, the same one the next review names as the bytes
  // it inspected.
  edited["artifact_revision"] = repaired_sha;
  edited["artifacts"]["pptx_sha256"] = repaired_sha;
  EXPECT_EQ(hs_step(edited, "host_repair_dialog"), "not_run");
  EXPECT_EQ(edited["next_step"], "inspect_deck");
  hs_write(state_path, oxv::json::pretty(edited));

  // The review of the repaired bytes passes: the merge has the host open them, and the deck is accepted.
  ASSERT_TRUE(hs_gate::evidence_from_local_render(deck, home.root() / "render-2").png_pages);
  // The gate's own observation from the render above is discarded, so the host_check checked below
  // has to come from this merge. The separate render-2 folder keeps PNGs of the old bytes out of
  // the review.
  ASSERT_TRUE(hs_repair::persist_inspect_merge(deck, hs_review(repaired_sha, 2, home.root() / "render-2")));
  const Json accepted = oxv::json::parse(hs_read(state_path)).value();
  EXPECT_EQ(accepted["host_check"]["status"], "passed") << accepted["host_check"];
  EXPECT_EQ(accepted["host_check"]["pptx_sha256"], repaired_sha);
  EXPECT_TRUE(accepted["host_check"]["application"].get<std::string>().starts_with("LibreOffice "));
  EXPECT_EQ(hs_step(accepted, "host_repair_dialog"), "passed");
  EXPECT_EQ(accepted["qa_accepted"], true) << accepted.dump(1);
  EXPECT_EQ(accepted["qa_status"], "passed");
  EXPECT_EQ(accepted["next_step"], "done");
  EXPECT_EQ(accepted["open_steps"], Json::array());

  // The verdict lasts while the bytes stay: another review of them keeps it without asking the host.
  deck_render::RenderTools no_office;
  // The only converter is a path that doesn't exist in the temporary home. If the merge tried to
  // open the deck again it couldn't get a pass, so acceptance shows that the stored verdict was
  // used.
  no_office.converters = {(home.root() / "no-soffice").string()};
  ASSERT_TRUE(hs_repair::persist_inspect_merge(deck, hs_review(repaired_sha, 2, home.root() / "render-2"), nullptr,
                                               {}, no_office));
  EXPECT_EQ(oxv::json::parse(hs_read(state_path)).value()["qa_accepted"], true);

  // A deck whose second slide LibreOffice cannot load: step 11 fails and the run state says so.
  const std::string three = pptx_test::deck_bytes({"开场", "数据", "收尾"});
  auto parsed = pptx_gen::PptxDocument::from_bytes(three).value();
  // Index 1 is the second slide, and the value is its part name in the package, which the loop
  // compares with the entry names.
  const std::string second = parsed.slides.at(1);
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& entry : pptx_test::entries_of(three)) {
    // Keeps the first half, for example 500 of 1001 bytes, which leaves the slide's XML without
    // its closing tags. All entries stay in place and are zipped anew, so the archive is intact
    // and only this slide is damaged.
    if (entry.first == second) entry.second = entry.second.substr(0, entry.second.size() / 2);
    entries.push_back(std::move(entry));
  }
  const hs_fs::path broken = home.root() / "broken.pptx";
  hs_write(broken, pptx_test::zip_of(entries));
  const std::string broken_sha = oxv::crypto::sha256_hex(hs_read(broken));
  const hs_gate::QaEvidence damaged = hs_gate::evidence_from_local_render(broken, home.root() / "broken-render");
  ASSERT_TRUE(damaged.host_check);
  EXPECT_EQ(damaged.host_check->verdict, HostVerdict::Shown);
  EXPECT_EQ(damaged.host_check->pptx_sha256, broken_sha);
  // The reason has to name the page that was cut, counted from 1.
  EXPECT_NE(damaged.host_check->reason.find("第 2 页"), std::string::npos) << damaged.host_check->reason;
  // Opening the package still has to succeed with a damaged slide, or the gate would have no
  // document to judge.
  auto broken_document = pptx_gen::PptxDocument::open(broken).value();
  const auto failed = hs_gate::evaluate("required", Json::object(), broken_document, damaged, broken_sha);
  EXPECT_EQ(hs_host_step(failed).status, hs_gate::QaStatus::Failed);
  EXPECT_TRUE(hs_host_step(failed).detail.starts_with("宿主打开时出现修复对话框：原稿第 2 页")) << hs_host_step(failed).detail;
  // No page snapshots are passed in, so the failed status has to come from the report's steps and
  // not from a page entry.
  const Json failed_state =
      hs_gate::run_state_with_pages(failed, broken, home.root() / "broken.resolved.json", Json::array());
  EXPECT_EQ(hs_step(failed_state, "host_repair_dialog"), "failed");
  EXPECT_EQ(failed_state["qa_status"], "failed");
}

}  // namespace

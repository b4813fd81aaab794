// The last step of a deck review's result: report keys, staleness against the deck as it is now, and the
// run state beside a fresh deck, merged only inside the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/tools/inspect_deck/report.h"
#include "common/crypto.h"
#include "common/json.h"
#include "support/review_evidence.h"

namespace {

namespace stdfs = std::filesystem;
using agent::tools::inspect_deck::DeckFingerprint;
using agent::tools::inspect_deck::failure_result;
using agent::tools::inspect_deck::finalize_inspection_result;
using agent::tools::inspect_deck::inspection_failed_result;
using oxv::Json;

// Keys come back in iteration order. The callers compare them with lists that aren't alphabetical
// ("status" before "reason_code" before "detail"), so these checks hold only while Json keeps
// insertion order.
std::vector<std::string> rptest_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Puts one deck either in the workspace or in a sibling references folder, and takes its
// fingerprint at construction. Whatever a test does to the file afterwards is therefore a
// difference between the stored fingerprint and the disk, which is what the finalizer has to
// notice.
struct RptestDeck {
  oxv::testing::TempHome home;
  stdfs::path workspace, references, deck;
  DeckFingerprint fingerprint;

  explicit RptestDeck(bool in_references = false) {
    // Symlinks in the temporary root are resolved first, so the workspace, the references folder
    // and the deck share one real prefix, and an aliased temp path can't upset a path comparison.
    const stdfs::path root = stdfs::canonical(home.root());
    workspace = root / "ws";
    references = root / "refs";
    stdfs::create_directories(workspace);
    stdfs::create_directories(references);
    deck = (in_references ? references : workspace) / "deck.pptx";
    oxv::testing::write_file(deck, "deck bytes");
    // Must follow the write, since it reads the file back. The content is plain text and no real
    // presentation, which the host check expectations further down depend on.
    fingerprint = *agent::tools::inspect_deck::read_deck_fingerprint(deck);
  }
};

// A generated deck's run state of one page, bound to `sha`.
Json rptest_run_state(const std::string& sha) {
  // The same hash goes into artifact_revision and artifacts.pptx_sha256. A test that needs the two
  // to disagree overwrites artifact_revision after the call.
  Json state{{"schema", "oxvantis.ppt_run_state.v1"},
             {"artifact_revision", sha},
             {"artifacts", {{"pptx_sha256", sha}}},
             {"completed_steps",
              {"page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue", "pdf_render",
               "png_render", "geometric_qa", "font_audit", "visual_qa", "host_repair_dialog"}},
             {"open_steps", Json::array()},
             {"pages", Json::array({Json{{"page", 1}}})}};
  return state;
}

// A completed review result of one page.
Json rptest_review_result() {
  // There is deliberately no reviewed_pages key here, although inspected_pages names page 1; the
  // fresh-deck test relies on that absence.
  return Json{{"status", "inspected"},
              {"evidence_verified", true},
              {"summary", {{"inspection_complete", true}, {"fixable_pages", Json::array()}}},
              {"inspected_pages", {1}},
              {"analysis", Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}}})}};
}

TEST(InspectReport, FailureShapes) {
  const Json failed = failure_result("render_failed", "deck_render_failed", "boom");
  EXPECT_EQ(rptest_keys(failed), (std::vector<std::string>{"status", "reason_code", "detail", "visual_qa"}));
  EXPECT_EQ(failed["visual_qa"], (Json{{"status", "not_run"}, {"inspection_complete", false}}));
  // The status is set by the function itself; the caller passes just the reason code and the
  // detail.
  EXPECT_EQ(inspection_failed_result("thumbnail_failed", "x")["status"], "inspection_failed");
}

TEST(InspectReport, StaleCases) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture and reach the deck
    // through the parameter alone.
    void (*change)(RptestDeck& d);
    bool stale;
    // True where no current hash can be taken because the file is gone; the other stale cases must
    // report the hash that was found.
    bool observed_null;
  } cases[] = {
      {"bytes changed", [](RptestDeck& d) { oxv::testing::write_file(d.deck, "other bytes"); }, true, false},
      {"path resolves elsewhere",
       [](RptestDeck& d) {
         // Reading through the link still yields the original bytes, so a hash comparison alone
         // would call this deck fresh. The case passes only if the resolved path is compared as
         // well.
         const auto moved = d.workspace / "moved.pptx";
         stdfs::rename(d.deck, moved);
         stdfs::create_symlink(moved, d.deck);
       },
       true, false},
      {"saved again with the same bytes", [](RptestDeck& d) { oxv::testing::write_file(d.deck, "deck bytes"); }, false, false},
      {"deleted", [](RptestDeck& d) { stdfs::remove(d.deck); }, true, true},
  };
  for (const auto& c : cases) {
    // A new deck for each case, because the change alters, moves or deletes the file.
    RptestDeck d;
    c.change(d);
    Json input = inspection_failed_result("visual_evidence_failed", "x");
    // Appended after the four keys of the failure result, so it takes fifth place in the key order
    // checked below.
    input["reviewed_pages"] = Json::array({1});
    const Json result = finalize_inspection_result(input, d.fingerprint, d.workspace);
    // Rewriting identical bytes at the same path is not a change: the original failure status
    // survives and the result gains the deck's hash.
    if (!c.stale) {
      EXPECT_EQ(result["status"], "inspection_failed") << c.name;
      EXPECT_EQ(result["pptx_sha256"], d.fingerprint.sha256) << c.name;
      continue;
    }
    EXPECT_EQ(result["status"], "inspection_stale") << c.name;
    EXPECT_EQ(result["reason_code"], "pptx_changed_during_inspection") << c.name;
    EXPECT_EQ(result["pptx_path"], d.fingerprint.path) << c.name;
    EXPECT_EQ(result["observed_pptx_sha256"].is_null(), c.observed_null) << c.name;
    // Compared as a whole object, so an additional summary key would fail here too.
    EXPECT_EQ(result["summary"], (Json{{"needs_reinspect", true}, {"inspection_complete", false}})) << c.name;
    EXPECT_EQ(result["qa_gate_status"], "not_run") << c.name;
    EXPECT_EQ(result["evidence_verified"], false) << c.name;
    EXPECT_EQ(result["resume_available"], false) << c.name;
    // The report keys: present values keep their place, missing ones are added in order.
    const auto keys = rptest_keys(result);
    // The first five keys come from the input and the next five are filled in. Status changes from
    // inspection_failed to inspection_stale but stays first, so values are overwritten in place
    // and not erased and added again.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10),
              (std::vector<std::string>{"status", "reason_code", "detail", "visual_qa", "reviewed_pages", "report_path",
                                        "resume_from", "unreviewed_pages", "review_coverage_known", "resume_available"}))
        << c.name;
    // Pages already reviewed stay listed even though the deck they were seen in has changed.
    EXPECT_EQ(result["reviewed_pages"], Json::array({1})) << c.name;
  }
  RptestDeck d;
  oxv::testing::write_file(d.deck, "changed");
  // The summary is a number on purpose: the stale path must replace it with an object. The nested
  // evidence flag starts as true and has to be turned to false, so a stale result can't still
  // claim completeness.
  Json with_evidence = Json{{"visual_evidence", {{"inspection_complete", true}}}, {"summary", 3}};
  const Json stale = finalize_inspection_result(with_evidence, d.fingerprint, d.workspace);
  EXPECT_EQ(stale["visual_evidence"]["inspection_complete"], false);
  EXPECT_EQ(stale["summary"]["needs_reinspect"], true);
  // Even an input that is no object becomes a stale report when the deck has changed; with an
  // unchanged deck such a value is handed back as it is, as the end of the next test shows.
  EXPECT_EQ(finalize_inspection_result(Json("text"), d.fingerprint, d.workspace)["status"], "inspection_stale");
}

TEST(InspectReport, FreshResultsAndTheirRunState) {
  struct Case {
    const char* name;
    bool write_state;
    bool other_artifact;   // artifacts.pptx_sha256 names another file: the merge refuses it
    bool other_revision;   // artifact_revision names another file: the state is not read back
    bool read_back;
  } cases[] = {
      {"no run state", false, false, false, false},
      {"run state of another file", true, true, true, false},
      {"run state of another revision", true, false, true, false},
      {"run state of this revision", true, false, false, true},
  };
  for (const auto& c : cases) {
    RptestDeck d;
    // The run state sits beside the deck under the deck's stem: deck.pptx goes with
    // deck.run_state.json.
    const auto state_path = d.workspace / "deck.run_state.json";
    if (c.write_state) {
      // Sixty-four 'f' characters have the length of a SHA-256 in hex but don't match the deck.
      // The helper writes them to both hash fields, so this row disagrees in both.
      Json state = rptest_run_state(c.other_artifact ? std::string(64, 'f') : d.fingerprint.sha256);
      // Here artifacts.pptx_sha256 still matches the deck, which separates the check on
      // artifact_revision from the check on the artifact.
      if (c.other_revision) state["artifact_revision"] = std::string(64, 'e');
      oxv::testing::write_file(state_path, oxv::json::pretty(state));
    }
    const Json result = finalize_inspection_result(rptest_review_result(), d.fingerprint, d.workspace);
    EXPECT_EQ(result["status"], "inspected") << c.name;
    EXPECT_EQ(result["pptx_sha256"], d.fingerprint.sha256) << c.name;
    EXPECT_EQ(result["summary"]["pptx_path"], d.fingerprint.path) << c.name;
    // The review result has no reviewed_pages, so the report gets an empty list and says that
    // coverage is unknown. It isn't derived from inspected_pages, which holds page 1.
    EXPECT_EQ(result["reviewed_pages"], Json::array()) << c.name;
    EXPECT_EQ(result["review_coverage_known"], false) << c.name;
    if (!c.read_back) {
      EXPECT_EQ(result["qa_accepted"], false) << c.name;
      EXPECT_EQ(result["qa_gate_status"], "not_run") << c.name;
      EXPECT_EQ(result["next_repair_step"], "inspection_pending") << c.name;
      // These keys must be absent, not null, when no run state was read back.
      EXPECT_FALSE(result.contains("page_ir_hash")) << c.name;
      EXPECT_FALSE(result.contains("repair_plan")) << c.name;
      EXPECT_EQ(result["host_observation"]["reason_code"], "native_host_observer_unavailable") << c.name;
      continue;
    }
    // The merged run state as written decides the gate's answer; its absent keys give the defaults.
    const Json state = *oxv::json::parse(oxv::testing::read_file(state_path));
    EXPECT_EQ(result["qa_gate_status"], state.value("qa_status", Json("not_run"))) << c.name;
    EXPECT_EQ(result["qa_accepted"], state.value("qa_accepted", Json(false))) << c.name;
    EXPECT_EQ(result["next_repair_step"], state.value("next_step", Json("inspect_deck"))) << c.name;
    // The value is the run state's pages array as it stands in the file, not a hash string.
    EXPECT_EQ(result["page_ir_hash"], state["pages"]) << c.name;
    EXPECT_EQ(result["repair_plan"]["schema"], "oxvantis.page_repair.v1") << c.name;
    // Only the host step was left: the merge had the host check open these bytes, which are no deck.
    EXPECT_EQ(state["host_check"]["pptx_sha256"], d.fingerprint.sha256) << c.name;
    EXPECT_EQ(result["host_observation"]["status"], "failed") << c.name;
    EXPECT_EQ(result["host_observation"]["reason_code"], "host_check_failed") << c.name;
    EXPECT_EQ(result["host_observation"]["reason"], state["host_check"]["reason"]) << c.name;
    EXPECT_EQ(result["host_observation"]["pptx_sha256"], d.fingerprint.sha256) << c.name;
    // The earlier comparison would also pass if file and result were both true; this pins the
    // value, because a failed host check must not lead to acceptance.
    EXPECT_EQ(result["qa_accepted"], false) << c.name;
  }
  RptestDeck d;
  EXPECT_EQ(finalize_inspection_result(Json(42), d.fingerprint, d.workspace), Json(42));
}

TEST(InspectReport, RunStateIsMergedOnlyInsideTheWorkspace) {
  // Both rounds use a run state that matches the deck and pass the same workspace argument. The
  // deck's folder is the one difference, so it alone explains the two outcomes.
  for (const bool in_references : {false, true}) {
    RptestDeck d(in_references);
    const auto state_path = d.deck.parent_path() / "deck.run_state.json";
    const std::string before = oxv::json::pretty(rptest_run_state(d.fingerprint.sha256));
    oxv::testing::write_file(state_path, before);
    const Json result = finalize_inspection_result(rptest_review_result(), d.fingerprint, d.workspace);
    if (in_references) {
      // Outside the workspace the file must stay byte for byte as it was, and the result falls
      // back to the same defaults as with no run state.
      EXPECT_EQ(oxv::testing::read_file(state_path), before);
      EXPECT_EQ(result["qa_gate_status"], "not_run");
      EXPECT_EQ(result["next_repair_step"], "inspection_pending");
      EXPECT_FALSE(result.contains("repair_plan"));
      EXPECT_FALSE(result.contains("page_ir_hash"));
    } else {
      EXPECT_NE(oxv::testing::read_file(state_path), before);
      EXPECT_TRUE(result.contains("page_ir_hash"));
    }
  }
}

}  // namespace

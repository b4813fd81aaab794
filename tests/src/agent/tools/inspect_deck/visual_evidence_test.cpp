// The deck review's evidence bundle on disk: its files and key orders, coverage, receipts, the final
// verification and the interrupted mark, with real PNG and JPEG files in a temporary workspace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "common/crypto.h"
#include "common/json.h"
#include "support/review_evidence.h"

namespace {

namespace stdfs = std::filesystem;
using agent::tools::inspect_deck::evidence::VisualEvidence;
using inspect_deck_testing::EvidenceScene;
using oxv::Json;

Json evtest_read_json(const stdfs::path& path) {
  // The file is read afresh on each call, so the tests see what is on disk at that moment and not
  // the bundle's state in memory.
  auto parsed = oxv::json::parse(oxv::testing::read_file(path));
  EXPECT_TRUE(parsed.has_value()) << path;
  return parsed ? *parsed : Json();
}

// Keys come back in iteration order. Comparing the result with a vector therefore checks the order
// in which the file stores them, as well as which keys exist.
std::vector<std::string> evtest_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Returns null when creation fails, after recording the error, so callers assert the pointer
// before using it. Tests that expect a refusal call create directly, because here a refusal counts
// as a test failure.
std::unique_ptr<VisualEvidence> evtest_create(EvidenceScene& scene, std::string_view objective = "check") {
  auto bundle = VisualEvidence::create(scene.run_dir, scene.fingerprint, scene.pngs, objective, "test-renderer");
  // error() is read only when there is no value, since the streamed message expression must also
  // be valid on success.
  EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error());
  return bundle ? std::move(*bundle) : nullptr;
}

// The media type is fixed to JPEG whatever the bytes are. A receipt test relies on this to send
// PNG bytes under a JPEG label.
std::string evtest_url(const std::string& jpeg) {
  return "data:image/jpeg;base64," + oxv::crypto::base64_encode(jpeg);
}

// Records the inputs of `first`..`last` and accepts one batch of them.
void evtest_review(VisualEvidence& bundle, uint64_t first, uint64_t last, uint64_t batch) {
  // Inputs go first, because a batch is refused when one of its pages has no recorded JPEG. Both
  // ends of the range are included. A failing ASSERT leaves only this helper, and the calling test
  // carries on.
  for (uint64_t page = first; page <= last; ++page)
    ASSERT_TRUE(bundle.record_review_input(page, evtest_url(inspect_deck_testing::evsup_jpeg(40, 30, unsigned(page)))));
  ASSERT_TRUE(bundle.record_model_call(batch, "vision-model"));
  // The empty last argument means the reply had no validation error, so the batch counts as
  // accepted. A rejected batch passes its error object there.
  auto recorded = bundle.record_batch(batch, "vision-model", inspect_deck_testing::evsup_passes(first, last), std::nullopt);
  ASSERT_TRUE(recorded) << recorded.error();
}

// A report that claims completeness, which makes finish demand a screenshot, an input and one
// conclusion for every page. Tests that pass an empty object make no such claim and can finish
// with pages still unreviewed.
Json evtest_complete_report() {
  Json report = Json::object();
  report["status"] = "inspected";
  report["summary"] = Json{{"inspection_complete", true}};
  return report;
}

TEST(VisualEvidence, BundleFilesAndKeyOrders) {
  EvidenceScene scene(2);
  auto bundle = evtest_create(scene, "objective text");
  // The pointer is dereferenced from here on, so a failed creation has to end the test.
  ASSERT_TRUE(bundle);
  const stdfs::path run = bundle->run_directory();
  const Json manifest = evtest_read_json(run / "screenshots.json");
  // Pins the order of the top-level keys, which a comparison of values alone would miss.
  EXPECT_EQ(evtest_keys(manifest),
            (std::vector<std::string>{"schema", "pptx_path", "pptx_sha256", "review_contract_version", "review_prompt_sha256",
                                      "objective", "renderer", "rendered_pages", "pages"}));
  EXPECT_EQ(manifest["schema"], "oxvantis.visual_evidence.v1");
  EXPECT_EQ(manifest["review_contract_version"], "oxvantis.visual_review.v3");
  EXPECT_EQ(manifest["rendered_pages"], 2);
  EXPECT_EQ(evtest_keys(manifest["pages"][0]), (std::vector<std::string>{"page", "screenshot", "review_input", "review_path"}));
  // The second manifest entry belongs to the second PNG: both lists are zero-based and in page
  // order, while page numbers in file names start at one.
  const Json& shot = manifest["pages"][1]["screenshot"];
  EXPECT_EQ(evtest_keys(shot), (std::vector<std::string>{"path", "sha256", "bytes", "width", "height"}));
  // The manifest stores the resolved path, so the expected path is resolved too. A temporary
  // directory reached through a link would otherwise give a different text for the same file.
  EXPECT_EQ(shot["path"], stdfs::canonical(scene.pngs[1]).string());
  // The digest covers the raw file bytes, so it is recomputed here from the file itself.
  EXPECT_EQ(shot["sha256"], oxv::crypto::sha256_hex(oxv::testing::read_file(scene.pngs[1])));
  EXPECT_EQ(shot["width"], 96);
  EXPECT_EQ(shot["height"], 54);

  // No batch has been recorded and finish hasn't run, so this file must already be written by
  // creation.
  const Json review = evtest_read_json(run / "visual-review.json");
  EXPECT_EQ(evtest_keys(review),
            (std::vector<std::string>{"status", "inspection_complete", "analysis", "batch_receipts", "model_calls",
                                      "qa_accepted", "report_path", "resume_from", "inspected_pages", "reviewed_pages",
                                      "uninspected_pages", "unreviewed_pages", "resume_available",
                                      "review_coverage_known", "rendered_pages", "review_activity",
                                      "review_contract_version", "review_prompt_sha256", "objective", "pptx_path",
                                      "pptx_sha256"}));
  EXPECT_EQ(review["status"], "in_progress");
  // The report names its own location.
  EXPECT_EQ(review["report_path"], (run / "visual-review.json").string());
  EXPECT_EQ(review["objective"], "objective text");

  // A page record exists before its page is reviewed. Until then its status is "not_run" and its
  // analysis is null.
  const Json record = evtest_read_json(run / "page-2.review.json");
  EXPECT_EQ(evtest_keys(record),
            (std::vector<std::string>{"pptx_sha256", "page", "review_contract_version", "review_prompt_sha256", "objective",
                                      "screenshot", "review_input", "baseline_screenshot", "baseline_input", "status",
                                      "analysis", "raw_analysis"}));
  EXPECT_EQ(record["status"], "not_run");
  EXPECT_TRUE(record["analysis"].is_null());
}

TEST(VisualEvidence, TenPagesWithFourReviewedGiveTheCoverage) {
  EvidenceScene scene(10);
  auto bundle = evtest_create(scene);
  ASSERT_TRUE(bundle);
  // Four of ten pages leave both sides of the coverage non-empty, so each page has to appear in
  // the right list.
  evtest_review(*bundle, 1, 4, 1);
  const stdfs::path run = bundle->run_directory();
  // Read before finish is called, which shows that recording a batch already updates the file on
  // disk.
  Json review = evtest_read_json(run / "visual-review.json");
  EXPECT_EQ(review["reviewed_pages"], Json({1, 2, 3, 4}));
  EXPECT_EQ(review["inspected_pages"], Json({1, 2, 3, 4}));
  EXPECT_EQ(review["uninspected_pages"], Json({5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(review["unreviewed_pages"], Json({5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(review["resume_available"], true);
  EXPECT_EQ(review["review_activity"]["newly_reviewed_pages"], Json({1, 2, 3, 4}));
  // The helper records one model call per batch, so four pages reviewed together count as one
  // call.
  EXPECT_EQ(review["review_activity"]["new_model_calls"], 1);
  EXPECT_EQ(evtest_read_json(run / "page-3.review.json")["status"], "reviewed");
  // The record for page 3 holds the entry for page 3, so the batch reply was split by page number.
  EXPECT_EQ(evtest_read_json(run / "page-3.review.json")["raw_analysis"]["page"], 3);
  EXPECT_EQ(evtest_read_json(run / "page-5.review.json")["status"], "not_run");
  EXPECT_TRUE(evtest_read_json(run / "page-5.review.json")["analysis"].is_null());

  // The second batch takes exactly the remaining pages, since a batch that repeats an accepted
  // page is refused.
  evtest_review(*bundle, 5, 10, 2);
  review = evtest_read_json(run / "visual-review.json");
  EXPECT_EQ(review["reviewed_pages"].size(), 10u);
  EXPECT_EQ(review["uninspected_pages"], Json::array());
  // Nothing is left to review, so there is nothing to resume, even though finish hasn't run yet.
  EXPECT_EQ(review["resume_available"], false);

  // The fingerprint is the one given at creation and the deck is untouched, so finish has no
  // reason to refuse.
  const Json result = bundle->finish(evtest_complete_report(), scene.fingerprint, scene.workspace);
  EXPECT_EQ(result["evidence_verified"], true) << oxv::json::pretty(result);
  EXPECT_EQ(result["visual_evidence"]["inspection_complete"], true);
  EXPECT_EQ(result["visual_evidence"]["manifest_path"], (run / "screenshots.json").string());
  EXPECT_EQ(result["reviewed_pages"].size(), 10u);
  const Json final_review = evtest_read_json(run / "visual-review.json");
  EXPECT_EQ(final_review["evidence_verified"], true);
  // One receipt for each accepted batch: pages 1 to 4 and pages 5 to 10.
  EXPECT_EQ(final_review["batch_receipts"].size(), 2u);
  // Verified evidence and full coverage don't by themselves accept the deck; this flag stays
  // false.
  EXPECT_EQ(final_review["qa_accepted"], false);
}

TEST(VisualEvidence, ReplacedInputJpegFailsFinishingForItsPage) {
  EvidenceScene scene(4);
  auto bundle = evtest_create(scene);
  ASSERT_TRUE(bundle);
  evtest_review(*bundle, 1, 4, 1);
  const stdfs::path input = bundle->run_directory() / "page-3.input.jpg";
  // The replacement is a real JPEG of the same 40 by 30 size, made with 99 where page 3 used 3. A
  // check of format or dimensions alone would not notice the swap.
  oxv::testing::write_file(input, inspect_deck_testing::evsup_jpeg(40, 30, 99));
  const Json result = bundle->finish(evtest_complete_report(), scene.fingerprint, scene.workspace);
  EXPECT_EQ(result["status"], "inspection_failed");
  EXPECT_EQ(result["reason_code"], "visual_evidence_failed");
  // The detail names the page and the kind of evidence, here page 3 and its review input.
  EXPECT_EQ(result["detail"], "第3页review_input在审校期间被修改");
  EXPECT_EQ(result["evidence_verified"], false);
  // All four pages were reviewed, and a bundle whose evidence has changed isn't offered for
  // resuming.
  EXPECT_EQ(result["resume_available"], false);
  const Json written = evtest_read_json(bundle->run_directory() / "visual-review.json");
  EXPECT_EQ(written["evidence_verified"], false);
  EXPECT_EQ(written["detail"], "第3页review_input在审校期间被修改");
  // The failure keeps the receipt of the batch that was accepted earlier.
  EXPECT_EQ(written["batch_receipts"].size(), 1u);
}

TEST(VisualEvidence, TamperedEvidenceImagesFailFinishing) {
  // Every row changes the screenshot of page 2. The link row keeps the bytes identical, so a
  // digest of the content alone would still match, and finishing must fail all the same.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; all they need
    // arrives as arguments.
    void (*tamper)(const stdfs::path& image, const stdfs::path& outside);
    const char* detail;  // empty: the operating system's text
  } cases[] = {
      {"replaced",
       [](const stdfs::path& image, const stdfs::path&) {
         oxv::testing::write_file(image, inspect_deck_testing::evsup_png(96, 54, 77));
       },
       "第2页screenshot在审校期间被修改"},
      {"removed", [](const stdfs::path& image, const stdfs::path&) { stdfs::remove(image); }, ""},
      {"swapped for a link to the same bytes",
       [](const stdfs::path& image, const stdfs::path& outside) {
         stdfs::copy_file(image, outside);
         stdfs::remove(image);
         stdfs::create_symlink(outside, image);
       },
       "第2页screenshot在审校期间被修改"},
  };
  for (const auto& c : cases) {
    // A new scene for each row keeps one row's damage away from the next.
    EvidenceScene scene(3);
    auto bundle = evtest_create(scene);
    ASSERT_TRUE(bundle);
    // Creation has already recorded the screenshot's digest, so the change falls between recording
    // and verification. pngs[1] is page 2, the page named in the expected details.
    c.tamper(scene.pngs[1], scene.workspace / "elsewhere.png");
    // The empty report claims no completeness, so the missing review of the pages can't be what
    // makes finish fail.
    const Json result = bundle->finish(Json::object(), scene.fingerprint, scene.workspace);
    EXPECT_EQ(result["status"], "inspection_failed") << c.name;
    EXPECT_EQ(result["evidence_verified"], false) << c.name;
    // Only rows with a fixed text compare it whole. For the removed file, part of the system's
    // message is searched for instead.
    if (*c.detail != '\0') EXPECT_EQ(result["detail"], c.detail) << c.name;
    else EXPECT_NE(result["detail"].get<std::string>().find("No such file"), std::string::npos) << result["detail"];
    EXPECT_EQ(evtest_read_json(bundle->run_directory() / "visual-review.json")["evidence_verified"], false) << c.name;
  }
}

TEST(VisualEvidence, WritesStayInsideTheRunFolderAndReplaceLinks) {
  EvidenceScene scene(3);
  const stdfs::path outside = scene.workspace / "outside.json";
  // Known content, read again at the end to detect a write that followed one of the links.
  oxv::testing::write_file(outside, "keep me");
  auto bundle = evtest_create(scene);
  ASSERT_TRUE(bundle);
  const stdfs::path run = bundle->run_directory();
  // Links planted at the bundle's own names are replaced, never written through.
  for (const char* name : {"screenshots.json", "visual-review.json", "page-1.review.json"}) {
    // Creation has already made these files, so each must be removed before a link can take its
    // name.
    stdfs::remove(run / name);
    stdfs::create_symlink(outside, run / name);
  }
  // The snapshot is taken after the links are planted and before the bundle writes again, so later
  // differences come from the review and from finishing.
  const auto before = inspect_deck_testing::evsup_tree(scene.home.root());
  // Recording and finishing rewrite the three linked names, among them the record of page 1.
  evtest_review(*bundle, 1, 2, 1);
  const Json result = bundle->finish(Json::object(), scene.fingerprint, scene.workspace);
  // Page 3 was never reviewed, yet the evidence verifies, because the empty report doesn't claim a
  // complete inspection.
  EXPECT_EQ(result["evidence_verified"], true) << oxv::json::pretty(result);
  // The bundle is destroyed before the checks, so that anything its destructor does is covered by
  // them too.
  bundle.reset();
  EXPECT_EQ(oxv::testing::read_file(outside), "keep me");
  for (const char* name : {"screenshots.json", "visual-review.json", "page-1.review.json"})
    EXPECT_FALSE(stdfs::is_symlink(run / name)) << name;
  auto after = inspect_deck_testing::evsup_tree(scene.home.root());
  // The trailing slash keeps the prefix to this one folder: "run-7-1/" does not match a path under
  // "run-7-10/".
  const std::string run_rel = stdfs::relative(run, scene.home.root()).string() + "/";
  // erase returns the iterator after the removed element, so the loop advances exactly once on
  // either branch. Changes inside the run folder are expected, and only the rest of the tree is
  // compared.
  for (auto it = after.begin(); it != after.end();) it = it->first.starts_with(run_rel) ? after.erase(it) : std::next(it);
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();) it = it->first.starts_with(run_rel) ? expected.erase(it) : std::next(it);
  EXPECT_EQ(after, expected);
  // Nothing but the bundle's files: the renderer's PNGs, per-page records, documents and inputs.
  for (const auto& entry : stdfs::directory_iterator(run)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("slide-") || name.starts_with("page-") || name == "screenshots.json" ||
                name == "visual-review.json")
        << name;
    // The prefix test above would let a name like "page-1.review.json.tmp" through, so leftover
    // temporary files are looked for separately.
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST(VisualEvidence, CreationRefusals) {
  struct Case {
    const char* name;
    // Runs before creation, so each row spoils the scene's input and not a finished bundle.
    void (*arrange)(EvidenceScene& scene);
    std::string text;
  } cases[] = {
      {"no pages", [](EvidenceScene& s) { s.pngs.clear(); }, "没有逐页截图，不能开始视觉验收"},
      {"a PNG linked from outside",
       [](EvidenceScene& s) {
         const auto outside = s.workspace / "outside.png";
         stdfs::rename(s.pngs[0], outside);
         // The path still lies in the render folder, but its target doesn't. The refusal must
         // therefore follow the link and not judge by the name.
         stdfs::create_symlink(outside, s.pngs[0]);
       },
       "截图不在本轮渲染目录内"},
      {"a PNG over 4 MiB",
       [](EvidenceScene& s) {
         std::string big = inspect_deck_testing::evsup_png(8, 8);
         // 4 MiB is 4,194,304 bytes, so this is one byte over. Padding a real PNG leaves its
         // beginning intact, and the size is what must be refused.
         big.resize(4'194'305, '\0');
         oxv::testing::write_file(s.pngs[1], big);
       },
       "视觉证据图片超过读取预算"},
      {"JPEG bytes under a PNG name",
       [](EvidenceScene& s) { oxv::testing::write_file(s.pngs[1], inspect_deck_testing::evsup_jpeg(20, 20)); },
       "视觉证据图片格式与PNG/JPEG合同不符"},
  };
  for (const auto& c : cases) {
    EvidenceScene scene(2);
    c.arrange(scene);
    // Creation is called directly because the helper would report the expected refusal as a
    // failure.
    auto bundle = VisualEvidence::create(scene.run_dir, scene.fingerprint, scene.pngs, "", "r");
    ASSERT_FALSE(bundle.has_value()) << c.name;
    EXPECT_EQ(bundle.error(), c.text) << c.name;
  }
}

TEST(VisualEvidence, RunFoldersCountPerProcess) {
  using agent::tools::inspect_deck::evidence::next_run_directory;
  const stdfs::path ws = "/ws";
  // Two digest-length names for different decks in the same workspace.
  const std::string a(64, 'a'), b(64, 'b');
  const auto first = next_run_directory(ws, a);
  const auto other = next_run_directory(ws, b);
  // Back to the first digest, to show that the counter runs on across decks instead of starting
  // again for each one.
  const auto second = next_run_directory(ws, a);
  EXPECT_EQ(first.parent_path(), ws / ".oxvantis" / "deck-inspect" / a);
  EXPECT_EQ(other.parent_path(), ws / ".oxvantis" / "deck-inspect" / b);
  // The process id is part of the name, so two processes counting from the same number still get
  // different folders.
  const std::string prefix = "run-" + std::to_string(::getpid()) + "-";
  // Must hold before the number is cut out: without the prefix, substr and stoull could throw or
  // read the wrong digits.
  ASSERT_TRUE(first.filename().string().starts_with(prefix));
  // The starting number is read and not assumed, because other tests in this process may have
  // taken numbers already. If the first is n, the other deck gets n + 1 and the third call n + 2.
  const auto n = std::stoull(first.filename().string().substr(prefix.size()));
  EXPECT_EQ(other.filename().string(), prefix + std::to_string(n + 1));
  EXPECT_EQ(second.filename().string(), prefix + std::to_string(n + 2));
}

TEST(VisualEvidence, FinishingFailuresOfDeckAndCoverage) {
  // Each row starts from a two-page bundle and adds one reason to fail. The row with a missing
  // input reviews only page 1, so the complete report has no evidence for page 2.
  struct Case {
    const char* name;
    void (*arrange)(EvidenceScene& scene, VisualEvidence& bundle);
    std::string text;
  } cases[] = {
      {"deck saved during the review",
       [](EvidenceScene& s, VisualEvidence& b) {
         // Both pages are reviewed first, so coverage is complete and the changed deck is the only
         // cause left.
         evtest_review(b, 1, 2, 1);
         // The deck on disk changes, while finish later receives the fingerprint taken before the
         // change.
         oxv::testing::write_file(s.deck, "deck bytes v2");
       },
       "PPTX在审校期间被修改，本轮截图不属于当前版本"},
      {"complete claimed while a page lacks its input",
       [](EvidenceScene&, VisualEvidence& b) { evtest_review(b, 1, 1, 1); },
       "完整验收必须具有每页截图、视觉输入和唯一逐页结论"},
      {"a report that disagrees with the accepted batches",
       [](EvidenceScene&, VisualEvidence& b) {
         evtest_review(b, 1, 2, 1);
         // The receipt covers pages 1 and 2, but the report is cut down to page 1. finish has to
         // compare the two, not trust the report alone.
         b.review()["analysis"] = inspect_deck_testing::evsup_passes(1, 1);
       },
       "最终逐页报告必须与合法成功批次唯一覆盖一致"},
      {"a baseline without its path",
       [](EvidenceScene&, VisualEvidence& b) {
         evtest_review(b, 1, 2, 1);
         // review() and manifest() give access to the live documents, so a test can write states
         // into them directly. This baseline has a digest but no path.
         b.manifest()["baseline"] = Json{{"pptx_sha256", std::string(64, 'c')}};
       },
       "基准PPT路径缺失"},
      {"a baseline changed",
       [](EvidenceScene& s, VisualEvidence& b) {
         evtest_review(b, 1, 2, 1);
         oxv::testing::write_file(s.workspace / "base.pptx", "base");
         // The file exists, but sixty-four times the letter c isn't the digest of "base", so it
         // counts as changed.
         b.manifest()["baseline"] = Json{{"pptx_path", (s.workspace / "base.pptx").string()}, {"pptx_sha256", std::string(64, 'c')}};
       },
       "基准PPTX在审校期间被修改"},
  };
  for (const auto& c : cases) {
    EvidenceScene scene(2);
    auto bundle = evtest_create(scene);
    ASSERT_TRUE(bundle);
    c.arrange(scene, *bundle);
    const Json result = bundle->finish(evtest_complete_report(), scene.fingerprint, scene.workspace);
    const Json written = evtest_read_json(bundle->run_directory() / "visual-review.json");
    // The detail is checked in the file, so the reason for a failure must be saved and not merely
    // returned.
    EXPECT_EQ(written["detail"], c.text) << c.name;
    EXPECT_EQ(written["evidence_verified"], false) << c.name;
    EXPECT_EQ(written["resume_available"], false) << c.name;
    EXPECT_EQ(result["evidence_verified"], false) << c.name;
  }
}

TEST(VisualEvidence, UnfinishedBundleIsMarkedInterrupted) {
  EvidenceScene scene(3);
  auto bundle = evtest_create(scene);
  ASSERT_TRUE(bundle);
  evtest_review(*bundle, 1, 1, 1);
  // The path is copied out first, because the bundle is gone by the time the file is read.
  const stdfs::path run = bundle->run_directory();
  // Destruction without a call to finish is what has to leave the interrupted mark.
  bundle.reset();
  const Json review = evtest_read_json(run / "visual-review.json");
  EXPECT_EQ(review["status"], "interrupted");
  EXPECT_EQ(review["inspection_complete"], false);
  // The page accepted before the interruption stays recorded. Pages 2 and 3 are still open, which
  // is why resuming is offered.
  EXPECT_EQ(review["reviewed_pages"], Json({1}));
  EXPECT_EQ(review["resume_available"], true);
}

TEST(VisualEvidence, ReceiptRules) {
  using Json = oxv::Json;
  const std::string jpeg_url = evtest_url(inspect_deck_testing::evsup_jpeg(16, 16));
  // Each act returns the error text, or an empty string if the call succeeds. No expected text is
  // empty, so an unexpected success fails the comparison.
  struct Case {
    const char* name;
    std::string (*act)(VisualEvidence& bundle, const std::string& jpeg_url);
    std::string text;
  } cases[] = {
      {"PNG media type",
       [](VisualEvidence& b, const std::string&) {
         // Both the label and the bytes are PNG here, and the reported reason is the label.
         auto r = b.record_review_input(1, "data:image/png;base64," + oxv::crypto::base64_encode(inspect_deck_testing::evsup_png(4, 4)));
         return r ? std::string() : r.error();
       },
       "视觉输入必须是JPEG data URL"},
      {"PNG bytes in a JPEG URL",
       [](VisualEvidence& b, const std::string&) {
         // The label passes as JPEG, so the refusal has to come from looking at the decoded bytes.
         auto r = b.record_review_input(1, evtest_url(inspect_deck_testing::evsup_png(4, 4)));
         return r ? std::string() : r.error();
       },
       "视觉输入字节必须是真实JPEG"},
      {"page 0",
       [](VisualEvidence& b, const std::string& url) {
         // Pages count from one, so zero is out of range although the image is valid.
         auto r = b.record_review_input(0, url);
         return r ? std::string() : r.error();
       },
       "视觉输入页码越界"},
      {"page N + 1",
       [](VisualEvidence& b, const std::string& url) {
         // The scene has three pages, so 4 is the first number past the end.
         auto r = b.record_review_input(4, url);
         return r ? std::string() : r.error();
       },
       "视觉输入页码越界"},
      {"a page reviewed twice",
       [](VisualEvidence& b, const std::string&) {
         evtest_review(b, 1, 2, 1);
         // Page 2 was accepted in batch 1, and page 3 has no recorded input either. The repeated
         // page is the error that gets reported.
         auto r = b.record_batch(2, "m", Json::array({inspect_deck_testing::evsup_pass(2), inspect_deck_testing::evsup_pass(3)}), std::nullopt);
         return r ? std::string() : r.error();
       },
       "成功批次不得重复审校已记录页"},
      {"a model name of spaces",
       [](VisualEvidence& b, const std::string& url) {
         (void)b.record_review_input(1, url);
         // The input for page 1 is in place, so the blank model name is the only thing wrong.
         // Spaces alone don't count as a name.
         auto r = b.record_batch(1, "   ", inspect_deck_testing::evsup_passes(1, 1), std::nullopt);
         return r ? std::string() : r.error();
       },
       "成功批次必须有模型收据和合法唯一逐页结果"},
      {"an accepted reply that is no array",
       [](VisualEvidence& b, const std::string&) {
         // An object is refused here because no validation error comes with it. A reply that isn't
         // an array can be stored only as a rejected batch.
         auto r = b.record_batch(1, "m", Json::object(), std::nullopt);
         return r ? std::string() : r.error();
       },
       "视觉结果必须是逐页数组"},
      {"a page that was never sent",
       [](VisualEvidence& b, const std::string&) {
         // The result itself is well formed, but no input was recorded for page 1, so the
         // conclusion has nothing to rest on.
         auto r = b.record_batch(1, "m", inspect_deck_testing::evsup_passes(1, 1), std::nullopt);
         return r ? std::string() : r.error();
       },
       "成功批次缺少模型实际JPEG输入"},
  };
  for (const auto& c : cases) {
    EvidenceScene scene(3);
    auto bundle = evtest_create(scene);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(c.act(*bundle, jpeg_url), c.text) << c.name;
  }
}

TEST(VisualEvidence, RejectedBatchesAreKeptButNeverCount) {
  EvidenceScene scene(3);
  auto bundle = evtest_create(scene);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->record_model_call(1, "m"));
  // Giving an error object makes this a rejected batch, so the raw reply may have any shape and
  // the call still succeeds.
  ASSERT_TRUE(bundle->record_batch(1, "m", Json("not an array"), Json{{"error", "response_not_array"}}));
  // The receipt is kept, but nothing from the rejected reply reaches the analysis.
  EXPECT_EQ(bundle->review()["analysis"], Json::array());
  EXPECT_EQ(bundle->review()["batch_receipts"][0]["validation_error"]["error"], "response_not_array");
  EXPECT_EQ(bundle->review()["batch_receipts"][0]["origin"], "new");
  EXPECT_EQ(bundle->successful_analyses()->size(), 0u);

  // The pages of a rejected batch stay open, so a later batch can review them. Its receipt lands
  // at index 1, behind the rejected one.
  evtest_review(*bundle, 1, 2, 2);
  EXPECT_EQ(bundle->successful_analyses()->size(), 2u);
  // A receipt stripped of its validation_error key no longer counts.
  bundle->review()["batch_receipts"][1].erase("validation_error");
  // Receipt 0 still has its error and receipt 1 lacks the key, so neither counts. A missing key
  // isn't read as "no error".
  EXPECT_EQ(bundle->successful_analyses()->size(), 0u);
  bundle->review().erase("batch_receipts");
  // Losing the whole list is an error, unlike a list without accepted batches, which gives an
  // empty result.
  EXPECT_EQ(bundle->successful_analyses().error(), "批次收据缺失");
}

}  // namespace

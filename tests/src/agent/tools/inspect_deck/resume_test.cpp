// Taking over an interrupted deck review: checkpoints written by the real evidence bundle in a temporary
// workspace, then edited, swapped or replaced on disk, and the latest search over many run folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/resume.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "support/review_evidence.h"

namespace {

namespace stdfs = std::filesystem;
using agent::tools::inspect_deck::evidence::VisualEvidence;
using inspect_deck_testing::EvidenceScene;
using oxv::Json;

// Uses EXPECT because a fatal gtest assertion can't be used in a function that returns a value. On
// a parse failure the test is marked failed and goes on with a null Json.
Json rsm_read_json(const stdfs::path& path) {
  auto parsed = oxv::json::parse(oxv::testing::read_file(path));
  EXPECT_TRUE(parsed.has_value()) << path;
  return parsed ? *parsed : Json();
}

void rsm_write_json(const stdfs::path& path, const Json& value) { oxv::testing::write_file(path, oxv::json::pretty(value)); }

// Gives the keys in stored order, so the comparisons below check the layout of the resume block as
// well as its content.
std::vector<std::string> rsm_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string rsm_url(const std::string& jpeg) { return "data:image/jpeg;base64," + oxv::crypto::base64_encode(jpeg); }

// Writes the earlier run in scene.run_dir: pages first..last reviewed in one batch, then left interrupted
// (or finished as a complete review when every page is reviewed and `finish` is set).
void rsm_checkpoint(EvidenceScene& scene, uint64_t last, bool finish = false, std::string_view objective = "check") {
  auto bundle = VisualEvidence::create(scene.run_dir, scene.fingerprint, scene.pngs, objective, "test-renderer");
  // A fatal assertion in this helper ends the helper, not the test that called it.
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  // The steps follow a real review: the inputs of the pages first, then the model call, then the
  // verdicts of batch 0 for pages 1 to `last`. The page number is also the last image argument;
  // the swapped JPEG case passes 99 there to get another picture of the same 40 by 30 size.
  for (uint64_t page = 1; page <= last; ++page)
    ASSERT_TRUE((*bundle)->record_review_input(page, rsm_url(inspect_deck_testing::evsup_jpeg(40, 30, unsigned(page)))));
  ASSERT_TRUE((*bundle)->record_model_call(0, "vision-model"));
  ASSERT_TRUE((*bundle)->record_batch(0, "vision-model", inspect_deck_testing::evsup_passes(1, last), std::nullopt));
  // Without this step the report is never finished, which is the state the latest search accepts.
  // A finished one is refused there and can be loaded by its explicit path.
  if (finish) {
    Json report = Json::object();
    report["status"] = "inspected";
    report["summary"] = Json{{"inspection_complete", true}};
    (*bundle)->finish(report, scene.fingerprint, scene.workspace);
  }
}

// The new run of the same deck in run folder `name`, with page PNGs of the same bytes (page `changed`
// rendered differently when given).
std::unique_ptr<VisualEvidence> rsm_new_run(EvidenceScene& scene, const std::string& name = "run-new",
                                            std::string_view objective = "check", int changed = 0) {
  // A sibling of the earlier run's folder, because the latest search looks through the folders
  // beside the current run.
  const stdfs::path dir = scene.run_dir.parent_path() / name;
  std::vector<stdfs::path> pngs;
  for (std::size_t i = 0; i < scene.pngs.size(); ++i) {
    const stdfs::path png = dir / scene.pngs[i].filename();
    // Pages count from 1 and the vector from 0, so changed = 2 replaces the image at index 1. The
    // default 0 matches no page and all images are copied unchanged.
    if (int(i) + 1 == changed) oxv::testing::write_file(png, inspect_deck_testing::evsup_png(96, 54, 77));
    else oxv::testing::write_file(png, oxv::testing::read_file(scene.pngs[i]));
    pngs.push_back(png);
  }
  auto bundle = VisualEvidence::create(dir, scene.fingerprint, pngs, objective, "test-renderer");
  EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error());
  // Null after a failed create; the callers check the pointer before using it.
  return bundle ? std::move(*bundle) : nullptr;
}

TEST(InspectResume, LatestTakesOverTheReviewedPages) {
  EvidenceScene scene(5);
  rsm_checkpoint(scene, 3);
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  // Taken before the search, so that any write to the earlier run's folder shows up in the
  // comparison below.
  const auto before = inspect_deck_testing::evsup_tree(scene.run_dir);
  // The outcome has two layers: the outer one carries an error of the search itself, the inner one
  // is empty when no checkpoint could be taken over. Both have to be tested before the plan is
  // used.
  auto outcome = agent::tools::inspect_deck::find_latest_checkpoint(*current, scene.workspace);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->analyses.size(), 3u);
  EXPECT_EQ((*outcome)->models, std::vector<std::string>{"vision-model"});
  // The checkpoint is only read.
  EXPECT_EQ(inspect_deck_testing::evsup_tree(scene.run_dir), before);

  const Json review = rsm_read_json(current->review_path());
  const Json& resume = review["resume"];
  EXPECT_EQ(rsm_keys(resume),
            (std::vector<std::string>{"resumed_from", "reused_pages", "reused_batch_count", "source_and_render_verified",
                                      "legacy", "review_contract_verified", "objective_verified", "strategy",
                                      "candidates_checked", "rejected_checkpoints"}));
  EXPECT_EQ(resume["resumed_from"], (scene.run_dir / "visual-review.json").string());
  // Three of the five pages were reviewed, so pages 4 and 5 remain for the new run.
  EXPECT_EQ(resume["reused_pages"], Json::parse("[1,2,3]"));
  EXPECT_EQ(resume["reused_batch_count"], 1);
  EXPECT_EQ(resume["legacy"], false);
  EXPECT_EQ(resume["review_contract_verified"], true);
  EXPECT_EQ(resume["candidates_checked"], 1);
  EXPECT_EQ(resume["rejected_checkpoints"], Json::array());
  // The batch keeps its receipt but is marked as reused and points to the report it came from, so
  // it can be told apart from work done in this run.
  EXPECT_EQ(review["batch_receipts"][0]["origin"], "reused");
  EXPECT_EQ(review["batch_receipts"][0]["resumed_from"], resume["resumed_from"]);
  EXPECT_EQ(review["analysis"].size(), 3u);
  // The inputs now live in the new run folder, byte for byte.
  const Json manifest = rsm_read_json(current->manifest_path());
  for (int page = 1; page <= 3; ++page) {
    const stdfs::path copied = current->run_directory() / ("page-" + std::to_string(page) + ".input.jpg");
    // The manifest must name the copy in the new folder; a path into the old one would tie the new
    // evidence to a folder it doesn't own.
    EXPECT_EQ(manifest["pages"][page - 1]["review_input"]["path"], copied.string());
    EXPECT_EQ(oxv::testing::read_file(copied),
              oxv::testing::read_file(scene.run_dir / ("page-" + std::to_string(page) + ".input.jpg")));
  }
  // Index 3 is page 4, which was not reviewed and so has no input to copy.
  EXPECT_TRUE(manifest["pages"][3]["review_input"].is_null());
}

TEST(InspectResume, FirstReviewFindsNothing) {
  EvidenceScene scene(2);
  // No checkpoint is written for this scene, so the new run has nothing to find.
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  auto outcome = agent::tools::inspect_deck::find_latest_checkpoint(*current, scene.workspace);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // Finding nothing is a normal result, not an error; the reason is recorded in the review file
  // instead.
  EXPECT_FALSE(outcome->has_value());
  const Json resume = rsm_read_json(current->review_path())["resume"];
  EXPECT_EQ(rsm_keys(resume), (std::vector<std::string>{"strategy", "status", "reason_code", "candidates_checked",
                                                         "reused_pages", "reused_batch_count", "rejected_checkpoints"}));
  EXPECT_EQ(resume["status"], "not_reused");
  EXPECT_EQ(resume["reason_code"], "no_valid_incomplete_checkpoint");
  // Zero although run-new lies in the searched folder itself: the run that searches doesn't count
  // as its own candidate.
  EXPECT_EQ(resume["candidates_checked"], 0);
}

struct RsmCase {
  const char* name;
  std::function<void(EvidenceScene&)> edit;  // applied to the checkpoint on disk
  // With changed_png, this lets a row cause the mismatch from the side of the new run. The last
  // two rows use that and leave the checkpoint on disk untouched.
  std::string objective = "check";           // of the new run
  int changed_png = 0;                       // page the new run renders differently
  std::string expected;                      // the failure text (or a part of it)
};

TEST(InspectResume, BrokenCheckpointsAreRejected) {
  const std::vector<RsmCase> cases = {
      {"page record edited",
       [](EvidenceScene& s) {
         // The record is still valid JSON with a plausible verdict, so only a check of its content
         // against what was recorded can reject it.
         const auto path = s.run_dir / "page-2.review.json";
         Json record = rsm_read_json(path);
         record["raw_analysis"]["verdict"] = "fail";
         rsm_write_json(path, record);
       },
       "check", 0, std::string(agent::tools::inspect_deck::kCheckpointNotOurs)},
      {"unreviewed page record edited",
       [](EvidenceScene& s) {
         // The checkpoint covers pages 1 to 3, so page 4 has a record but no verdict. Claiming it
         // as reviewed must be refused as well, which means that the records of open pages are
         // checked too.
         const auto path = s.run_dir / "page-4.review.json";
         Json record = rsm_read_json(path);
         record["status"] = "reviewed";
         rsm_write_json(path, record);
       },
       "check", 0, std::string(agent::tools::inspect_deck::kCheckpointNotOurs)},
      {"swapped JPEG",
       [](EvidenceScene& s) {
         // The size stays 40 by 30, so a check of the dimensions alone would let this image
         // through.
         oxv::testing::write_file(s.run_dir / "page-1.input.jpg", inspect_deck_testing::evsup_jpeg(40, 30, 99));
       },
       "check", 0, "续审图片越出证据目录或字节/尺寸已变化"},
      {"record path out of its folder",
       [](EvidenceScene& s) {
         // The copy has the same content as the real record. What makes the checkpoint
         // unacceptable is that the manifest now leads out of the run folder through parent steps.
         const auto outside = s.workspace / "page-1.review.json";
         stdfs::copy_file(s.run_dir / "page-1.review.json", outside);
         const auto path = s.run_dir / "screenshots.json";
         Json manifest = rsm_read_json(path);
         manifest["pages"][0]["review_path"] = (s.run_dir / ".." / ".." / ".." / ".." / "page-1.review.json").string();
         rsm_write_json(path, manifest);
       },
       "check", 0, std::string(agent::tools::inspect_deck::kCheckpointNotOurs)},
      {"JSON over the read budget",
       [](EvidenceScene& s) {
         const auto path = s.run_dir / "screenshots.json";
         // Trailing spaces are legal in JSON, so the document would still parse to the same value.
         // The 4,194,304 added bytes (4 MiB) make it fail by size alone, before its content
         // matters.
         oxv::testing::write_file(path, oxv::testing::read_file(path) + std::string(4'194'304, ' '));
       },
       "check", 0, "续审收据超过读取预算"},
      {"comparison checkpoint",
       [](EvidenceScene& s) {
         const auto path = s.run_dir / "screenshots.json";
         Json manifest = rsm_read_json(path);
         // Turns the single-deck manifest into one that names a baseline deck; it is refused with
         // the same text as an edited record.
         manifest["baseline"] = Json{{"pptx_path", "/elsewhere/base.pptx"}, {"pptx_sha256", "00"}};
         rsm_write_json(path, manifest);
       },
       "check", 0, std::string(agent::tools::inspect_deck::kCheckpointNotOurs)},
      {"page PNG replaced by a FIFO",
       [](EvidenceScene& s) {
         stdfs::remove(s.pngs[1]);
         // Opening a FIFO for reading normally blocks until a writer appears, so the loader has to
         // refuse it as no regular file instead of waiting on it.
         ASSERT_EQ(::mkfifo(s.pngs[1].c_str(), 0600), 0);
       },
       "check", 0, std::string(oxv::fs::kNotRegularFile)},
      {"other objective", [](EvidenceScene&) {}, "another goal", 0, "续审 objective 与当前审校合同或目标不匹配"},
      {"page rendered differently", [](EvidenceScene&) {}, "check", 2,
       "第2页重新渲染的PNG与旧证据不同，须重新验收并检查字体替代或渲染环境"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceScene scene(5);
    rsm_checkpoint(scene, 3);
    // Must come before the edit: rsm_new_run reads the scene's PNGs to copy them, and in the FIFO
    // case that read would hang.
    auto current = rsm_new_run(scene, "run-new", c.objective, c.changed_png);
    ASSERT_TRUE(current);
    // The edit reaches just the earlier run's files; the current run already has its own copies.
    c.edit(scene);
    auto plan = agent::tools::inspect_deck::load_resume_checkpoint(*current, scene.run_dir / "visual-review.json", false);
    ASSERT_FALSE(plan.has_value());
    // Looks for the expected text inside the error, so a message may carry further detail around
    // it.
    EXPECT_NE(plan.error().find(c.expected), std::string::npos) << plan.error();
  }
}

TEST(InspectResume, OnlyVisualReviewJsonIsACheckpoint) {
  EvidenceScene scene(2);
  rsm_checkpoint(scene, 1);
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  // screenshots.json is a real file of the same run, so the refusal rests on the file name and not
  // on a missing file.
  auto plan = agent::tools::inspect_deck::load_resume_checkpoint(*current, scene.run_dir / "screenshots.json", false);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "续审必须指定 visual-review.json");
}

TEST(InspectResume, FinishedReviewOnlyByExplicitPath) {
  EvidenceScene scene(3);
  // All three pages are reviewed and the report is finished as complete.
  rsm_checkpoint(scene, 3, true);
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  auto latest = agent::tools::inspect_deck::find_latest_checkpoint(*current, scene.workspace);
  ASSERT_TRUE(latest.has_value()) << latest.error();
  // The search itself succeeds; the finished report counts as one candidate checked and is listed
  // with the reason it was passed over.
  EXPECT_FALSE(latest->has_value());
  const Json resume = rsm_read_json(current->review_path())["resume"];
  EXPECT_EQ(resume["candidates_checked"], 1);
  ASSERT_EQ(resume["rejected_checkpoints"].size(), 1u);
  EXPECT_EQ(resume["rejected_checkpoints"][0]["reason"], "完整审校报告不能自动续用；重审请使用fresh");
  EXPECT_EQ(resume["rejected_checkpoints"][0]["report_path"], (scene.run_dir / "visual-review.json").string());

  // The same file that the search refused is accepted here, because the last argument says that
  // the caller chose the path and it wasn't found automatically.
  auto plan = agent::tools::inspect_deck::load_resume_checkpoint(*current, scene.run_dir / "visual-review.json", false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->analyses.size(), 3u);
  EXPECT_EQ(plan->inputs.size(), 3u);
  // Loading gives a plan; this call carries it into the current run. find_latest_checkpoint does
  // both in one go.
  auto applied = agent::tools::inspect_deck::apply_resume(*current, *plan);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  const Json after = rsm_read_json(current->review_path())["resume"];
  EXPECT_EQ(after["reused_pages"], Json::parse("[1,2,3]"));
  // The failed search above had already written a resume block. Its strategy key must be gone, so
  // applying a plan replaces the block instead of merging into it.
  EXPECT_FALSE(after.contains("strategy"));
}

// A checkpoint from before the review contract can only have been left by an earlier process (or
// written by a command): neither the latest search nor an explicit path takes it over.
TEST(InspectResume, LegacyCheckpointIsNotTakenOver) {
  EvidenceScene scene(3);
  rsm_checkpoint(scene, 2);
  // The fields are removed from both files, so the manifest and the review agree with each other
  // and look like one consistent older checkpoint.
  for (const char* file : {"screenshots.json", "visual-review.json"}) {
    Json doc = rsm_read_json(scene.run_dir / file);
    for (const char* key : {"review_contract_version", "review_prompt_sha256", "objective"}) doc.erase(key);
    rsm_write_json(scene.run_dir / file, doc);
  }
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  const auto checkpoint = scene.run_dir / "visual-review.json";
  // True stands for a checkpoint found by the search, false for one named by the caller; the
  // refusal must be the same for both.
  for (bool automatic : {true, false}) {
    auto plan = agent::tools::inspect_deck::load_resume_checkpoint(*current, checkpoint, automatic);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), agent::tools::inspect_deck::kCheckpointNotOurs);
  }
}

// 200 earlier run folders: the first 128 folder entries are examined, and of their candidates only the
// 32 newest are tried (and listed as rejected); the rest are neither tried nor listed.
TEST(InspectResume, LatestSearchIsBounded) {
  EvidenceScene scene(1);
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  // Resolved so that the paths built here can be compared as strings with the report_path values
  // the search writes.
  const stdfs::path search = stdfs::canonical(scene.run_dir.parent_path());
  const auto now = stdfs::file_time_type::clock::now();
  for (int i = 0; i < 200; ++i) {
    const stdfs::path file = search / ("run-old-" + std::to_string(i)) / "visual-review.json";
    // An empty object parses but is no usable checkpoint, so each one tried is rejected and the
    // search runs on until it reaches its limit.
    oxv::testing::write_file(file, "{}");
    // The product and remainder are evaluated before the sum, giving ages from 1000 to 1199
    // seconds. As 7 and 200 share no factor, all 200 ages differ, and they don't follow the folder
    // number: i = 1 gives 1007, i = 29 gives 1003.
    stdfs::last_write_time(file, now - std::chrono::seconds(1000 + i * 7 % 200));
  }
  // The same listing the search sees.
  struct Seen {
    stdfs::file_time_type modified;
    std::string path;
  };
  std::vector<Seen> seen;
  std::size_t examined = 0;
  // The iteration order is unspecified, so the expectation is built from an actual listing.
  // Nothing may be added to or removed from this folder between here and the search, or the two
  // could examine different entries.
  for (const auto& entry : stdfs::directory_iterator(search)) {
    // The old value is compared, so 128 entries are examined and the 129th ends the loop. Counting
    // comes before the filter: run-new and other entries use up the budget too.
    if (examined++ == 128) break;
    const auto name = entry.path().filename().string();
    if (!entry.is_directory() || !name.starts_with("run-old-")) continue;
    const auto file = entry.path() / "visual-review.json";
    seen.push_back({stdfs::last_write_time(file), file.string()});
  }
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    // Newest first; with equal times the greater path wins, which keeps the order definite.
    return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
  });
  // The loop at the end reads 32 elements of this list.
  ASSERT_GE(seen.size(), 32u);

  auto outcome = agent::tools::inspect_deck::find_latest_checkpoint(*current, scene.workspace);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->has_value());
  const Json resume = rsm_read_json(current->review_path())["resume"];
  EXPECT_EQ(resume["candidates_checked"], 32);
  const Json& rejected = resume["rejected_checkpoints"];
  ASSERT_EQ(rejected.size(), 32u);
  // Compares position by position, so the order of the attempts is checked and not just the set of
  // paths.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(rejected[i]["report_path"], seen[i].path) << i;
}

}  // namespace

namespace {

// A newer checkpoint made under another objective is rejected and the search goes on to the older one.
TEST(InspectResume, LatestSkipsARejectedCandidate) {
  EvidenceScene scene(3);
  rsm_checkpoint(scene, 2);
  {
    // The block ends the life of this bundle before the file times are set, so nothing it does can
    // renew them afterwards.
    auto other = rsm_new_run(scene, "run-other", "another goal");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->record_review_input(1, rsm_url(inspect_deck_testing::evsup_jpeg(40, 30, 1))));
    ASSERT_TRUE(other->record_batch(0, "vision-model", inspect_deck_testing::evsup_passes(1, 1), std::nullopt));
  }
  const auto now = stdfs::file_time_type::clock::now();
  const stdfs::path newer = scene.run_dir.parent_path() / "run-other" / "visual-review.json";
  // Explicit times 120 seconds apart make run-other the newer one, however quickly the files were
  // written; otherwise the older checkpoint might be tried first and the rejection never happen.
  stdfs::last_write_time(newer, now + std::chrono::seconds(60));
  stdfs::last_write_time(scene.run_dir / "visual-review.json", now - std::chrono::seconds(60));
  auto current = rsm_new_run(scene);
  ASSERT_TRUE(current);
  auto outcome = agent::tools::inspect_deck::find_latest_checkpoint(*current, scene.workspace);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(outcome->has_value());
  const Json resume = rsm_read_json(current->review_path())["resume"];
  EXPECT_EQ(resume["resumed_from"], (scene.run_dir / "visual-review.json").string());
  // Both pages come from the older checkpoint; page 1 of the rejected run adds nothing.
  EXPECT_EQ(resume["reused_pages"], Json::parse("[1,2]"));
  // One rejected and one taken over: the accepted candidate counts as checked too, but isn't in
  // the rejected list.
  EXPECT_EQ(resume["candidates_checked"], 2);
  ASSERT_EQ(resume["rejected_checkpoints"].size(), 1u);
  EXPECT_EQ(resume["rejected_checkpoints"][0]["report_path"], newer.string());
  EXPECT_EQ(resume["rejected_checkpoints"][0]["reason"], "续审 objective 与当前审校合同或目标不匹配");
}

}  // namespace

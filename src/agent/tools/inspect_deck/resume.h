// Taking over an interrupted deck review: finding the newest earlier run of the same deck whose evidence
// still proves what it claims, checking a checkpoint file by file against the new run's bundle, and
// copying what it proves (verdicts, batch receipts, the JPEGs the model saw) into the new run folder.
// A checkpoint is only ever read, with bounded non-blocking reads, and a record it names is never
// followed out of its folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "common/json.h"
#include "common/result.h"

namespace agent::tools::inspect_deck {

// The latest search looks at this many folder entries and validates at most this many candidates.
inline constexpr std::size_t kResumeEntriesExamined = 128;
inline constexpr std::size_t kResumeCandidatesTried = 32;
// A checkpoint's JSON files are read whole, never more than this.
inline constexpr uint64_t kResumeJsonMaxBytes = 4'194'304;

struct ResumePlan {
  std::vector<oxv::Json> analyses;  // verdicts of the checkpoint's accepted batches, in receipt order
  std::vector<std::string> models;  // distinct model names of those batches, first seen first
  std::string resumed_from;         // canonical checkpoint path
  std::vector<oxv::Json> receipts;  // the accepted receipts, marked as reused
  std::vector<std::pair<uint64_t, std::string>> inputs;  // page and JPEG data URL of every reused page
  bool legacy = false;
};

// What the run takes over: it sends none of these pages to the model again.
struct ResumeOutcome {
  std::vector<oxv::Json> analyses;
  std::vector<std::string> models;
};

inline constexpr std::string_view kCheckpointNotOurs = "续审证据不是本程序在本次运行中写下的原样文件，须重新审校";
// A JSON file of a checkpoint (at most kResumeJsonMaxBytes, regular files only), taken only when its
// bytes are what this process wrote there as review evidence: a file rewritten by a command, or left by
// an earlier process, fails with kCheckpointNotOurs.
oxv::Result<oxv::Json> read_checkpoint_json(const std::filesystem::path& path);

// The canonical path of the image `receipt` names, when it lies in `checkpoint_dir`, still has the
// recorded bytes and size, and is of the `expected` format.
oxv::Result<std::filesystem::path> verify_checkpoint_image(const oxv::Json& receipt,
                                                           const std::filesystem::path& checkpoint_dir,
                                                           evidence::ImageFormat expected);

// Validates the checkpoint "visual-review.json" at `checkpoint` against the new run's bundle. `automatic`
// is set by the latest search, which may not take over legacy or complete reviews.
oxv::Result<ResumePlan> load_resume_checkpoint(const evidence::VisualEvidence& current,
                                               const std::filesystem::path& checkpoint, bool automatic);

// Copies the plan's inputs into the new run folder, takes over its verdicts and receipts, records the
// resume and persists the bundle.
oxv::Result<ResumeOutcome> apply_resume(evidence::VisualEvidence& current, const ResumePlan& plan);

// Searches the earlier runs of the current deck below `workspace` for the newest acceptable checkpoint
// and applies it; when none is acceptable, records that nothing was reused and returns no outcome.
oxv::Result<std::optional<ResumeOutcome>> find_latest_checkpoint(evidence::VisualEvidence& current,
                                                                 const std::filesystem::path& workspace);

}  // namespace agent::tools::inspect_deck

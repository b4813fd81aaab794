// The evidence bundle of one deck review: the page screenshots the renderer made, the JPEGs the vision
// model was actually sent, a receipt per model call and per batch reply, a review record per page and
// the run's review document. The final report may only claim what the bundle proves (every image is
// re-hashed before it is released), an interrupted review is continued from it, and a user can audit
// what the model saw. Every change rewrites the whole bundle from memory; "visual-review.json" is
// written last, and every file is replaced whole (never half written, never written through a link).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"

namespace agent::tools::inspect_deck::evidence {

inline constexpr std::string_view kEvidenceSchema = "oxvantis.visual_evidence.v1";
inline constexpr std::string_view kReviewContractVersion = "oxvantis.visual_review.v3";
inline constexpr std::string_view kManifestFileName = "screenshots.json";
inline constexpr std::string_view kReviewFileName = "visual-review.json";

// "<workspace>/.oxvantis/deck-inspect/<sha256>/run-<pid>-<n>", n counting this process's runs from 0.
std::filesystem::path next_run_directory(const std::filesystem::path& workspace, std::string_view deck_sha256);

// Whether `bytes` are what this process last wrote as the evidence file at `path` (canonical). Only
// such files are taken over by a later review: a file a command rewrote, or one left by an earlier
// process (whose word cannot be told from a forgery), is not. The record lives only in this process's
// memory.
bool written_here(const std::filesystem::path& path, std::string_view bytes);

// "page-<page>.review.json" and "page-<page>.<tag>.jpg".
std::string page_review_file_name(uint64_t page);
std::string page_input_file_name(uint64_t page, std::string_view tag);

class VisualEvidence {
 public:
  // Builds the manifest from the rendered page PNGs (every one inside the run directory, a real PNG)
  // and the initial review document, and writes the bundle once. A page marked in `decoded_elsewhere`
  // is one the caller has decoded whole and ties to these bytes by their digest itself: its receipt
  // takes the size from the header.
  // The bundle writes and reads back its files only through `run_dir` (the run directory held open,
  // named `run_directory` under the canonical workspace): every page PNG must be below that name.
  static oxv::Result<std::unique_ptr<VisualEvidence>> create(const oxv::fs::BeneathDir& run_dir,
                                                             const std::filesystem::path& run_directory,
                                                             const DeckFingerprint& deck,
                                                             const std::vector<std::filesystem::path>& page_pngs,
                                                             std::string_view objective, std::string_view renderer,
                                                             const std::vector<bool>& decoded_elsewhere = {});

  // The same for a run directory the caller names by its canonical path and trusts (opened as itself).
  static oxv::Result<std::unique_ptr<VisualEvidence>> create(const std::filesystem::path& run_directory,
                                                             const DeckFingerprint& deck,
                                                             const std::vector<std::filesystem::path>& page_pngs,
                                                             std::string_view objective, std::string_view renderer,
                                                             const std::vector<bool>& decoded_elsewhere = {});

  VisualEvidence(const VisualEvidence&) = delete;
  VisualEvidence& operator=(const VisualEvidence&) = delete;
  // An unfinished bundle marks itself interrupted and is written once more (errors ignored).
  ~VisualEvidence();

  // Writes every per-page record, then the manifest, then the review document with its coverage.
  oxv::Status persist();

  // `document` with the coverage keys set (reviewed and unreviewed pages, resume source, activity).
  oxv::Json coverage_view(oxv::Json document) const;

  // Verifies the bundle and stamps `report` (or replaces it by the evidence failure report), writes
  // the final checkpoint and hands the result to finalize_inspection_result. Never fails.
  oxv::Json finish(oxv::Json report, const DeckFingerprint& deck, const std::filesystem::path& workspace,
                   const std::optional<std::string>& session_id = std::nullopt);

  // The JPEG of `data_url` stored as "page-<page>.<tag>.jpg" and its receipt set under `field` in the
  // page's manifest entry, then the bundle persisted; with `persist_now` false the caller persists once
  // after the last page of a batch.
  oxv::Status record_input_jpeg(uint64_t page, std::string_view data_url, std::string_view field, std::string_view tag,
                                bool persist_now = true);
  oxv::Status record_review_input(uint64_t page, std::string_view data_url, bool persist_now = true);
  oxv::Status record_baseline_input(uint64_t page, std::string_view data_url, bool persist_now = true);
  oxv::Status record_model_call(uint64_t batch, std::string_view model);
  // A rejected batch (validation error given) is always recorded; an accepted one only when its
  // verdicts are valid, new and were really sent.
  oxv::Status record_batch(uint64_t batch, std::string_view model, const oxv::Json& analysis,
                           const std::optional<oxv::Json>& validation_error);
  // The verdict entries of the accepted batches, in receipt order.
  oxv::Result<std::vector<oxv::Json>> successful_analyses() const;

  const std::filesystem::path& run_directory() const { return run_directory_; }
  // The run directory, open: what the comparison and resume steps write or read there goes through it.
  const oxv::fs::BeneathDir& run_dir() const { return dir_; }
  // A file of the bundle written whole through the run directory (a temporary sibling renamed over
  // it), noted as written here; "<path>: <why>" on failure, a link or swapped folder refused by name.
  oxv::Status write_file(const std::filesystem::path& relative, std::string_view bytes, bool sync) const;
  const std::string& pptx_path() const { return pptx_path_; }
  const std::string& pptx_sha256() const { return pptx_sha256_; }
  const oxv::Json& manifest() const { return manifest_; }
  const oxv::Json& review() const { return review_; }
  // For the comparison and resume steps, which add their own keys and call persist.
  oxv::Json& manifest() { return manifest_; }
  oxv::Json& review() { return review_; }
  bool finished() const { return finished_; }
  uint64_t page_count() const;
  std::filesystem::path manifest_path() const { return run_directory_ / kManifestFileName; }
  std::filesystem::path review_path() const { return run_directory_ / kReviewFileName; }

 private:
  VisualEvidence() = default;

  oxv::Status verify_for_finish(oxv::Json& report, bool complete) const;
  void replace_review_with(oxv::Json& report);

  std::filesystem::path run_directory_;
  oxv::fs::BeneathDir dir_;
  std::string pptx_path_;
  std::string pptx_sha256_;
  oxv::Json manifest_ = oxv::Json::object();
  oxv::Json review_ = oxv::Json::object();
  bool finished_ = false;
};

}  // namespace agent::tools::inspect_deck::evidence

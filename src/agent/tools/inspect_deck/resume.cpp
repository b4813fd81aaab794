/*
 * Lets a new deck review take over the accepted batches of an earlier, unfinished one, after
 * checking that both saw the same deck bytes, the same rendering and the same contract. A
 * checkpoint is loaded into a ResumePlan without touching the current evidence, and the first
 * failed check rejects the whole checkpoint. Applying the plan then writes its inputs, verdicts
 * and receipts into the current review and persists them. The automatic search feeds the newest
 * earlier runs of the same deck hash through that same load and apply path, and records in the
 * review why others were refused.
 */
#include "agent/tools/inspect_deck/resume.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>
#include <system_error>

#include "agent/tools/inspect_deck/fingerprint.h"
#include "agent/tools/inspect_deck/json_fields.h"
#include "agent/tools/inspect_deck/taxonomy.h"
#include "common/crypto.h"
#include "common/fs.h"

namespace agent::tools::inspect_deck {

namespace {

namespace stdfs = std::filesystem;
using evidence::ImageFormat;
using evidence::VisualEvidence;
using oxv::Json;

// Compared in three places: the checkpoint's manifest, its review document and, outside legacy
// pages, each per-page record. A difference in one key is enough to refuse the checkpoint.
constexpr const char* kResumeContractKeys[] = {"review_contract_version", "review_prompt_sha256", "objective"};

// A key that is present with a null value counts as present, which a plain null lookup could not
// tell from a missing key. The batch loop depends on this: `validation_error: null` marks success,
// while a receipt without the key is not accepted.
bool resume_has(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

// Only a real JSON true counts. A missing pointer, the number 1 or the string "true" all give
// false.
bool resume_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool resume_same(const Json& a, const Json& b) { return oxv::json::same_json(a, b); }

// A per-page record named by a checkpoint: a string path whose canonical form stays in the checkpoint
// folder, read with the JSON budget.
oxv::Result<Json> resume_read_page_record(const Json& page_entry, const stdfs::path& checkpoint_dir) {
  // The record's path comes from the checkpoint's own JSON, so it is resolved first and only then
  // compared with the folder; a link or ".." leading outside is caught by its target.
  const Json& review_path = member_or_null(page_entry, "review_path");
  if (!review_path.is_string()) return oxv::fail("缺少逐页报告");
  OXV_TRY(auto canonical, oxv::fs::canonical(review_path.get<std::string>()));
  if (!oxv::fs::is_within(canonical, checkpoint_dir) || canonical == checkpoint_dir)
    return oxv::fail("逐页报告越出证据目录");
  return read_checkpoint_json(canonical);
}

// The set makes the list ascending and free of duplicates, whatever order the batches had.
Json resume_pages_json(const std::set<uint64_t>& pages) {
  Json out = Json::array();
  for (auto page : pages) out.push_back(page);
  return out;
}

}  // namespace

oxv::Result<Json> read_checkpoint_json(const stdfs::path& path) {
  // The bytes are read once, and the same buffer is checked for origin and then parsed. Reading
  // the file again between these steps would allow the parsed text to differ from the checked one.
  auto bytes = oxv::fs::read_regular_file(path, kResumeJsonMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("续审收据超过读取预算");
    return oxv::fail(bytes.error().cause);
  }
  OXV_TRY(auto canonical, oxv::fs::canonical(path));
  if (!evidence::written_here(canonical, *bytes)) return oxv::fail(std::string(kCheckpointNotOurs));
  return oxv::json::parse(*bytes);
}

oxv::Result<stdfs::path> verify_checkpoint_image(const Json& receipt, const stdfs::path& checkpoint_dir,
                                                 ImageFormat expected) {
  const Json& path = member_or_null(receipt, "path");
  if (!path.is_string()) return oxv::fail("续审图片缺失");
  OXV_TRY(auto canonical, oxv::fs::canonical(path.get<std::string>()));
  if (!oxv::fs::is_within(canonical, checkpoint_dir) || canonical == checkpoint_dir)
    return oxv::fail("续审图片越出证据目录或字节/尺寸已变化");
  // The receipt is rebuilt from the file as it is now and compared as a whole, so a single
  // differing field refuses the image. Callers get the canonical path back and should read from
  // that, not from the path text in the receipt.
  OXV_TRY(auto fresh, evidence::image_receipt(canonical));
  if (!resume_same(fresh.to_json(), receipt)) return oxv::fail("续审图片越出证据目录或字节/尺寸已变化");
  OXV_TRY_VOID(evidence::check_image_format(canonical, expected));
  return canonical;
}

oxv::Result<ResumePlan> load_resume_checkpoint(const VisualEvidence& current, const stdfs::path& checkpoint,
                                               bool automatic) {
  const Json& current_manifest = current.manifest();
  const uint64_t n = current.page_count();

  // 1. The checkpoint file and its folder.
  OXV_TRY(auto canonical, oxv::fs::canonical(checkpoint));
  // The name is tested after canonicalisation, so a link is judged by the file it points to, and
  // the evidence folder below is the real file's parent.
  if (canonical.filename() != evidence::kReviewFileName) return oxv::fail("续审必须指定 visual-review.json");
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return oxv::fail("续审目录缺失");
  const stdfs::path dir = canonical.parent_path();

  // 2. Its review document and manifest.
  OXV_TRY(auto review, read_checkpoint_json(canonical));
  OXV_TRY(auto manifest, read_checkpoint_json(dir / evidence::kManifestFileName));

  // 3. Legacy evidence: made before the review contract, or built from such evidence.
  bool contract_missing = true;
  // One key in either document is enough to leave the legacy route, and step 5 then demands all
  // three in both. A manifest holding only `objective`, for example, is not legacy and fails on
  // `review_contract_version` if the current manifest has one.
  for (const char* key : kResumeContractKeys)
    if (resume_has(manifest, key) || resume_has(review, key)) contract_missing = false;
  // Legacy status is inherited: applying a plan writes `/resume/legacy` and copied receipts carry
  // `legacy`, so a run built on old evidence is still recognised here even though it has the
  // contract keys itself.
  bool legacy = contract_missing || resume_true(oxv::json::pointer(review, "/resume/legacy"));
  const Json& receipts = member_or_null(review, "batch_receipts");
  if (receipts.is_array())
    for (const auto& receipt : receipts)
      if (resume_true(oxv::json::pointer(receipt, "/legacy"))) legacy = true;
  if (legacy && automatic) return oxv::fail("旧证据只能显式路径续审，不能自动选择");

  // 4. A bundle that failed its own final check proves nothing.
  const Json& verified = member_or_null(review, "evidence_verified");
  // Only an explicit false rejects; a missing or non-boolean value passes on to the remaining
  // checks.
  if (verified.is_boolean() && !verified.get<bool>()) return oxv::fail("续审证据最终校验失败，须重新审校");

  // 5. The same review contract and objective.
  if (!contract_missing)
    for (const char* key : kResumeContractKeys) {
      const Json& now = member_or_null(current_manifest, key);
      if (!resume_same(member_or_null(manifest, key), now) || !resume_same(member_or_null(review, key), now))
        return oxv::fail(fmt::format("续审 {} 与当前审校合同或目标不匹配", key));
    }

  // 6. The deck still has the bytes the new run rendered.
  auto deck = read_deck_fingerprint(current.pptx_path());
  // The deck is fingerprinted afresh here, and a deck that cannot be read is treated like a
  // changed one.
  if (!deck || deck->path != current.pptx_path() || deck->sha256 != current.pptx_sha256())
    return oxv::fail("续审源PPTX已变化");

  // 7. The same deck and renderer output.
  for (const char* key : {"schema", "pptx_path", "pptx_sha256", "renderer", "rendered_pages"})
    if (!resume_same(member_or_null(manifest, key), member_or_null(current_manifest, key)))
      return oxv::fail(fmt::format("续审证据 {} 与当前稿不匹配", key));

  // 8. A comparison is never taken over.
  const Json& review_sha = member_or_null(review, "pptx_sha256");
  const Json& review_path = member_or_null(review, "pptx_path");
  if (!review_sha.is_string() || review_sha.get<std::string>() != current.pptx_sha256() || !review_path.is_string() ||
      review_path.get<std::string>() != current.pptx_path() || !member_or_null(manifest, "baseline").is_null())
    return oxv::fail("续审源版本不匹配或包含基准对照；对照须重新验收");

  // 9. One manifest entry per page, in page order.
  const Json& pages = member_or_null(manifest, "pages");
  if (!pages.is_array()) return oxv::fail("续审缺少截图清单");
  if (pages.size() != n) return oxv::fail("续审截图页序不完整或重复");
  // A missing or non-numeric page also compares unequal. With three pages listed as 1, 3, 2 the
  // loop fails at i = 1, where 2 is expected. Later steps rely on this order when they take page p
  // from `pages[p - 1]`.
  for (uint64_t i = 0; i < n; ++i)
    if (oxv::json::as_u64(member_or_null(pages[i], "page")) != i + 1) return oxv::fail("续审截图页序不完整或重复");

  // 10. Every screenshot is the new rendering's, every recorded input still the file that was sent.
  const Json& current_pages = member_or_null(current_manifest, "pages");
  // Runs over all pages, including those without a verdict, so a single page that renders
  // differently refuses the whole checkpoint. A null `review_input` is allowed here, but the batch
  // loop refuses it for a page it reuses.
  for (uint64_t i = 0; i < n; ++i) {
    const Json& entry = pages[i];
    const Json& shot = member_or_null(entry, "screenshot");
    OXV_TRY_VOID(verify_checkpoint_image(shot, dir, ImageFormat::png));
    const Json& now_sha = member_or_null(member_or_null(current_pages[i], "screenshot"), "sha256");
    if (!resume_same(member_or_null(shot, "sha256"), now_sha))
      return oxv::fail(fmt::format("第{}页重新渲染的PNG与旧证据不同，须重新验收并检查字体替代或渲染环境", i + 1));
    const Json& input = member_or_null(entry, "review_input");
    if (!input.is_null()) OXV_TRY_VOID(verify_checkpoint_image(input, dir, ImageFormat::jpeg));
  }

  // 11-12. The accepted batches, each page proven by its record and its JPEG.
  if (!receipts.is_array()) return oxv::fail("续审缺少批次收据");
  ResumePlan plan;
  plan.resumed_from = canonical.string();
  plan.legacy = legacy;
  std::set<uint64_t> reused;
  std::set<uint64_t> legacy_pages;
  std::vector<uint64_t> reused_order;
  for (const auto& receipt : receipts) {
    // A batch that failed validation is skipped, not treated as an error. Its pages stay out of
    // `reused` unless another accepted batch covers them, and step 15 then expects their records
    // to say "not_run".
    if (!resume_has(receipt, "validation_error") || !receipt["validation_error"].is_null()) continue;
    const Json& analysis = member_or_null(receipt, "analysis");
    if (!analysis.is_array()) return oxv::fail("续审批次结果无效");
    if (analysis.empty()) return oxv::fail("续审批次为空");
    std::vector<uint64_t> indexes;
    for (const auto& entry : analysis) {
      auto page = oxv::json::as_u64(member_or_null(entry, "page"));
      if (!page || *page < 1 || *page > n) return oxv::fail("续审批次页码无效");
      // Verdicts number pages from 1 and the validator takes indexes from 0, so page 3 becomes
      // index 2. The range check before this keeps page 0 from wrapping around in the subtraction.
      indexes.push_back(*page - 1);
    }
    if (validate_visual_verdicts(analysis, indexes, n)) return oxv::fail("续审批次未通过逐页结果合同");
    const bool receipt_legacy = contract_missing || resume_true(oxv::json::pointer(receipt, "/legacy"));
    // With a contract, the batch verdict must equal the record's `raw_analysis`, while the
    // record's `analysis` is matched to the final verdict in step 15, so the two may differ. A
    // legacy receipt is compared with `analysis` itself, so its batch verdict and the final
    // verdict must agree.
    const char* compared = receipt_legacy ? "analysis" : "raw_analysis";
    for (const auto& entry : analysis) {
      const uint64_t page = *oxv::json::as_u64(entry["page"]);
      // Catches a page claimed by two accepted batches as well as a repeat within one; otherwise
      // the plan would hold two verdicts and two inputs for it.
      if (reused.contains(page)) return oxv::fail("续审成功批次含重复页");
      reused.insert(page);
      reused_order.push_back(page);
      if (receipt_legacy) legacy_pages.insert(page);
      const Json& page_entry = pages[page - 1];
      const Json& input = member_or_null(page_entry, "review_input");
      if (input.is_null()) return oxv::fail("续审图片缺失");
      OXV_TRY(auto jpeg, verify_checkpoint_image(input, dir, ImageFormat::jpeg));
      OXV_TRY(auto record, resume_read_page_record(page_entry, dir));
      const Json& status = member_or_null(record, "status");
      const Json& record_sha = member_or_null(record, "pptx_sha256");
      if (!status.is_string() || status.get<std::string>() != "reviewed" ||
          !resume_same(member_or_null(record, "page"), entry["page"]) || !record_sha.is_string() ||
          record_sha.get<std::string>() != current.pptx_sha256() ||
          !resume_same(member_or_null(record, "screenshot"), member_or_null(page_entry, "screenshot")) ||
          !resume_same(member_or_null(record, "review_input"), input) ||
          !resume_same(member_or_null(record, compared), entry))
        return oxv::fail("逐页报告与成功批次不一致，不能复用");
      auto bytes = oxv::fs::read_regular_file(jpeg, evidence::kEvidenceImageMaxBytes);
      if (!bytes) return oxv::fail(bytes.error().cause);
      // The file may have changed since it was verified; only the verified bytes are taken over.
      if (!resume_same(Json(oxv::crypto::sha256_hex(*bytes)), member_or_null(input, "sha256")))
        return oxv::fail("续审图片越出证据目录或字节/尺寸已变化");
      plan.inputs.emplace_back(page, std::string(evidence::kJpegDataUrlPrefix) + oxv::crypto::base64_encode(*bytes));
    }
    const Json& model = member_or_null(receipt, "model");
    if (!model.is_string() || model.get<std::string>().empty()) return oxv::fail("续审缺少模型收据");
    if (std::find(plan.models.begin(), plan.models.end(), model.get<std::string>()) == plan.models.end())
      plan.models.push_back(model.get<std::string>());
    // Verdicts keep receipt order, not page order: batches for pages 3-4 and then 1-2 give 3, 4,
    // 1, 2.
    for (const auto& entry : analysis) plan.analyses.push_back(entry);
    Json copy = receipt;
    copy["resumed_from"] = plan.resumed_from;
    copy["origin"] = "reused";
    // Takes the flag of the whole checkpoint, so one legacy receipt marks every copied receipt as
    // legacy.
    copy["legacy"] = legacy;
    plan.receipts.push_back(std::move(copy));
  }

  // 13.
  if (plan.receipts.empty()) return oxv::fail("续审没有合法成功批次");

  // 14. The final verdicts cover exactly the accepted batches' pages.
  const Json& final_analysis = member_or_null(review, "analysis");
  if (!final_analysis.is_array()) return oxv::fail("续审最终逐页报告缺失");
  std::vector<uint64_t> reused_indexes;
  for (auto page : reused_order) reused_indexes.push_back(page - 1);
  if (validate_visual_verdicts(final_analysis, reused_indexes, n)) return oxv::fail("续审最终报告与成功批次覆盖不一致");
  std::map<uint64_t, const Json*> final_by_page;
  // Holds pointers into `review`, which must stay alive and unmodified until step 15 is done.
  for (const auto& entry : final_analysis)
    if (auto page = oxv::json::as_u64(member_or_null(entry, "page"))) final_by_page.emplace(*page, &entry);

  // 15. Every per-page record agrees with the manifest and the final verdicts.
  static const Json null_value;
  // Covers unreviewed pages too. With three pages of which 1 and 2 are reused, the record of page
  // 3 must be "not_run" with a null `analysis`, while 1 and 2 must be "reviewed" and carry their
  // final verdicts.
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t page = i + 1;
    const Json& page_entry = pages[i];
    OXV_TRY(auto record, resume_read_page_record(page_entry, dir));
    const bool is_reused = reused.contains(page);
    auto final_entry = final_by_page.find(page);
    const Json& expected_analysis = final_entry != final_by_page.end() ? *final_entry->second : null_value;
    const Json& status = member_or_null(record, "status");
    const Json& record_sha = member_or_null(record, "pptx_sha256");
    if (!resume_same(member_or_null(record, "page"), member_or_null(page_entry, "page")) || !record_sha.is_string() ||
        record_sha.get<std::string>() != current.pptx_sha256() ||
        !resume_same(member_or_null(record, "screenshot"), member_or_null(page_entry, "screenshot")) ||
        !resume_same(member_or_null(record, "review_input"), member_or_null(page_entry, "review_input")) ||
        !resume_same(member_or_null(record, "analysis"), expected_analysis) || !status.is_string() ||
        status.get<std::string>() != (is_reused ? "reviewed" : "not_run"))
      return oxv::fail("逐页报告的页序、输入或最终分析已变化");
    // Pages from legacy receipts are exempt, since their records may predate the contract keys;
    // the other pages of the same checkpoint are still held to them.
    if (!contract_missing && !legacy_pages.contains(page))
      for (const char* key : kResumeContractKeys)
        if (!resume_same(member_or_null(record, key), member_or_null(current_manifest, key)))
          return oxv::fail("逐页收据审校合同或目标不一致");
    if (!is_reused && !member_or_null(record, "raw_analysis").is_null()) return oxv::fail("未审校页不得含模型批次分析");
  }

  // 16. A finished review is only taken over on request.
  if (automatic && (reused.size() == n || resume_true(oxv::json::pointer(review, "/summary/inspection_complete")) ||
                    resume_true(oxv::json::pointer(review, "/inspection_complete")) ||
                    resume_true(oxv::json::pointer(review, "/visual_evidence/inspection_complete"))))
    return oxv::fail("完整审校报告不能自动续用；重审请使用fresh");

  return plan;
}

oxv::Result<ResumeOutcome> apply_resume(VisualEvidence& current, const ResumePlan& plan) {
  // Inputs go in first, so a failure here returns before the review's verdicts and receipts are
  // replaced.
  for (const auto& [page, data_url] : plan.inputs) OXV_TRY_VOID(current.record_review_input(page, data_url));
  Json analyses = Json::array();
  std::set<uint64_t> pages;
  for (const auto& entry : plan.analyses) {
    analyses.push_back(entry);
    if (auto page = oxv::json::as_u64(member_or_null(entry, "page"))) pages.insert(*page);
  }
  Json receipts = Json::array();
  for (const auto& receipt : plan.receipts) receipts.push_back(receipt);
  Json& review = current.review();
  // These are the batch verdicts from the receipts, not the checkpoint's final `analysis`, which
  // served only as a cross-check during loading.
  review["analysis"] = std::move(analyses);
  review["batch_receipts"] = std::move(receipts);
  Json record = Json::object();
  record["resumed_from"] = plan.resumed_from;
  record["reused_pages"] = resume_pages_json(pages);
  record["reused_batch_count"] = plan.receipts.size();
  record["source_and_render_verified"] = true;
  record["legacy"] = plan.legacy;
  // Loading skips the contract comparison when the keys are missing and exempts legacy pages from
  // it, so a legacy plan does not claim that contract or objective was verified.
  record["review_contract_verified"] = !plan.legacy;
  record["objective_verified"] = !plan.legacy;
  review["resume"] = std::move(record);
  OXV_TRY_VOID(current.persist());
  return ResumeOutcome{plan.analyses, plan.models};
}

oxv::Result<std::optional<ResumeOutcome>> find_latest_checkpoint(VisualEvidence& current, const stdfs::path& workspace) {
  OXV_TRY(auto root, oxv::fs::canonical(workspace));
  struct Candidate {
    std::optional<stdfs::file_time_type> modified;
    stdfs::path path;
  };
  std::vector<Candidate> candidates;
  // The folder is named after the deck's hash, so only runs of identical bytes are considered. If
  // it cannot be resolved, the candidate list stays empty and the "not_reused" record is written.
  auto search = oxv::fs::canonical(root / ".oxvantis" / "deck-inspect" / current.pptx_sha256());
  if (search) {
    if (!oxv::fs::is_within(*search, root)) return oxv::fail("续审证据目录越出当前工作区");
    std::error_code ec;
    stdfs::directory_iterator it(*search, ec);
    if (ec) return oxv::fail(ec.message());
    const stdfs::path& run_dir = current.run_directory();
    // The limit counts every directory entry, not just run folders, which bounds the work in a
    // crowded folder.
    for (std::size_t examined = 0; it != stdfs::directory_iterator() && examined < kResumeEntriesExamined;
         ++examined) {
      // The entry is copied before the iterator advances, because advancing invalidates the
      // reference. A listing error is acted on only after this entry has been handled.
      const stdfs::directory_entry entry = *it;
      it.increment(ec);
      const bool listing_broken = static_cast<bool>(ec);
      std::error_code type_ec;
      const auto status = entry.symlink_status(type_ec);
      // Links are not followed: only real folders named "run-…" are earlier runs.
      if (!type_ec && stdfs::is_directory(status) && entry.path().filename().string().starts_with("run-")) {
        // Containment is tested again because the review file may itself be a link. The current
        // run's folder is excluded so that a review never resumes from itself.
        if (auto candidate = oxv::fs::canonical(entry.path() / evidence::kReviewFileName);
            candidate && oxv::fs::is_within(*candidate, *search) && candidate->parent_path() != run_dir) {
          std::error_code time_ec;
          const auto modified = stdfs::last_write_time(*candidate, time_ec);
          candidates.push_back({time_ec ? std::nullopt : std::optional(modified), *candidate});
        }
      }
      if (listing_broken) break;
    }
    // Newest first, with undated candidates last. Equal or missing times fall back to descending
    // path, so the order does not depend on how the directory was listed.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
      if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
      return a.path > b.path;
    });
  }

  Json rejected = Json::array();
  std::size_t checked = 0;
  for (const auto& candidate : candidates) {
    if (checked == kResumeCandidatesTried) break;
    // Counts the accepted candidate too: two refusals followed by a success give
    // `candidates_checked` 3 with two rejected entries.
    ++checked;
    auto plan = load_resume_checkpoint(current, candidate.path, true);
    if (!plan) {
      Json entry = Json::object();
      entry["report_path"] = candidate.path.string();
      entry["reason"] = plan.error();
      rejected.push_back(std::move(entry));
      continue;
    }
    // A failure while applying ends the search with an error instead of trying the next candidate,
    // as the current evidence may already be partly changed.
    OXV_TRY(auto outcome, apply_resume(current, *plan));
    Json& record = current.review()["resume"];
    record["strategy"] = "latest";
    record["candidates_checked"] = checked;
    record["rejected_checkpoints"] = std::move(rejected);
    // `apply_resume` has already persisted once, but without the search details added just above,
    // so a second write is needed.
    OXV_TRY_VOID(current.persist());
    return std::optional<ResumeOutcome>(std::move(outcome));
  }

  // Finding nothing to reuse is a normal outcome: the reasons are stored and an empty optional is
  // returned, which callers must tell apart from an error.
  Json record = Json::object();
  record["strategy"] = "latest";
  record["status"] = "not_reused";
  record["reason_code"] = "no_valid_incomplete_checkpoint";
  record["candidates_checked"] = checked;
  record["reused_pages"] = Json::array();
  record["reused_batch_count"] = 0;
  record["rejected_checkpoints"] = std::move(rejected);
  current.review()["resume"] = std::move(record);
  OXV_TRY_VOID(current.persist());
  return std::optional<ResumeOutcome>();
}

}  // namespace agent::tools::inspect_deck

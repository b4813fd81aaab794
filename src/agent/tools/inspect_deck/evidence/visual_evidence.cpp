/*
 * Keeps the on-disk record of one deck review and rewrites it after each step, so that an
 * unfinished run still leaves a usable account. A bundle is created from the page screenshots,
 * then takes the JPEG inputs, the model calls and the batch verdicts, and is closed by finish. Two
 * JSON documents hold the state: the manifest names the images, the review holds receipts and
 * verdicts. Which pages count as reviewed is always derived again from the successful batch
 * receipts. A page's input must be recorded before its batch, and a bundle destroyed before finish
 * is marked interrupted.
 */
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agent/tools/inspect_deck/json_fields.h"
#include "agent/tools/inspect_deck/report.h"
#include "agent/tools/inspect_deck/review_prompt.h"
#include "agent/tools/inspect_deck/taxonomy.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"

namespace agent::tools::inspect_deck::evidence {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

// Shared by all runs of the process; together with the process id it keeps two runs on the same
// deck in different folders.
std::atomic<uint64_t> g_evid_run_counter{0};

// Stands for an entry without a usable page. It lies far beyond any real page index, so it cannot
// be mistaken for one.
constexpr uint64_t kEvidNoPage = UINT64_MAX;

// A page number as the bundle counts it: a non-negative integer.
std::optional<uint64_t> evid_page_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("page");
  if (it == entry.end()) return std::nullopt;
  return oxv::json::as_u64(*it);
}

// The zero-based indexes the verdict check expects for entries' own pages; an entry without a usable
// page gets an index that stands for no page.
std::vector<uint64_t> evid_own_indexes(const Json& entries) {
  std::vector<uint64_t> indexes;
  if (!entries.is_array()) return indexes;
  for (const auto& entry : entries) {
    auto page = evid_page_of(entry);
    // Page 3 gives index 2. Page 0 is caught before the subtraction, as is a missing page, so both
    // give the marker explicitly.
    indexes.push_back(page && *page > 0 ? *page - 1 : kEvidNoPage);
  }
  return indexes;
}

// Goes through a JSON array so that both overloads share one rule for bad pages; the entries are
// copied.
std::vector<uint64_t> evid_own_indexes(const std::vector<Json>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(entry);
  return evid_own_indexes(array);
}

// The digest of the bytes this process last wrote to each evidence file, by canonical path; the oldest
// are forgotten past the bound (their runs can no longer be taken over, only reviewed again).
class WrittenEvidence {
 public:
  static WrittenEvidence& instance() {
    // Allocated once and not deleted, so a bundle destroyed late in the process's exit can still
    // note its last write.
    static WrittenEvidence* written = new WrittenEvidence();
    return *written;
  }
  void note(const std::string& path, std::string digest) {
    std::lock_guard lock(mutex_);
    // The queue takes a path only when it is new to the map, so both hold the same paths once
    // each. Writing a file again replaces its digest but leaves its place in the queue: age counts
    // from the first write.
    if (digests_.insert_or_assign(path, std::move(digest)).second) order_.push_back(path);
    while (order_.size() > kBound) {
      digests_.erase(order_.front());
      order_.pop_front();
    }
  }
  // A path that was never noted, or was already forgotten, gives the same false as a digest that
  // differs.
  bool matches(const std::string& path, const std::string& digest) const {
    std::lock_guard lock(mutex_);
    auto it = digests_.find(path);
    return it != digests_.end() && it->second == digest;
  }

 private:
  // Counts files, not runs: each run uses one entry per page record, plus the manifest and the
  // review document.
  static constexpr std::size_t kBound = 100'000;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> digests_;
  std::deque<std::string> order_;
};

// The refusal of an act below the run directory: a link or a swapped folder named as such.
std::string evid_refusal(const stdfs::path& shown, const oxv::fs::BeneathError& error) {
  if (error.link_met()) return fmt::format("路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：{}", shown.string());
  return fmt::format("{}: {}", shown.string(), error.cause());
}

}  // namespace

// Knows only files that went through write_file in this process. The path is compared as text, so
// it must be spelled as the run directory joined with the file's name; another spelling of the
// same file does not match.
bool written_here(const stdfs::path& path, std::string_view bytes) {
  return WrittenEvidence::instance().matches(path.string(), oxv::crypto::sha256_hex(bytes));
}

stdfs::path next_run_directory(const stdfs::path& workspace, std::string_view deck_sha256) {
  // Taking the number and raising it is one atomic step, so concurrent callers get different ones.
  // Process 4242 gets run-4242-0 first, then run-4242-1. Only the path is built here; no folder is
  // made.
  const uint64_t n = g_evid_run_counter.fetch_add(1);
  return workspace / ".oxvantis" / "deck-inspect" / std::string(deck_sha256) /
         fmt::format("run-{}-{}", static_cast<long long>(::getpid()), n);
}

// Page 3 gives "page-3.review.json".
std::string page_review_file_name(uint64_t page) { return fmt::format("page-{}.review.json", page); }

// The tag keeps the inputs of one page apart: page 3 has "page-3.input.jpg" and
// "page-3.baseline.jpg".
std::string page_input_file_name(uint64_t page, std::string_view tag) { return fmt::format("page-{}.{}.jpg", page, tag); }

// Every evidence file is replaced whole through a temporary sibling and a rename, below the run
// directory's descriptor: a crash never leaves it torn, a link placed at the name is replaced, never
// written through, and a folder swapped for a link is refused.
oxv::Status VisualEvidence::write_file(const stdfs::path& relative, std::string_view bytes, bool sync) const {
  // The full path serves only the error text and the digest's key; the write itself goes by the
  // relative name through the directory handle.
  const stdfs::path shown = run_directory_ / relative;
  if (auto written = dir_.write_atomic(relative, bytes, {.sync = sync}); !written)
    return oxv::fail(evid_refusal(shown, written.error()));
  // Noted only after the write succeeded, so a failed write leaves the digest of the earlier
  // content in force.
  WrittenEvidence::instance().note(shown.string(), oxv::crypto::sha256_hex(bytes));
  return {};
}

oxv::Result<std::unique_ptr<VisualEvidence>> VisualEvidence::create(const oxv::fs::BeneathDir& run_dir,
                                                                     const stdfs::path& run_directory,
                                                                     const DeckFingerprint& deck,
                                                                     const std::vector<stdfs::path>& page_pngs,
                                                                     std::string_view objective,
                                                                     std::string_view renderer,
                                                                     const std::vector<bool>& decoded_elsewhere) {
  if (page_pngs.empty()) return oxv::fail("没有逐页截图，不能开始视觉验收");
  // Normalised as text only, without asking the file system: run_directory must already be the
  // true path of the folder that run_dir has open, since the receipts are named from it.
  const stdfs::path canonical_run = run_directory.lexically_normal();
  // The bundle gets a handle of its own, moved into it below, and so does not depend on how long
  // the caller keeps run_dir.
  auto own = run_dir.open_dir("");
  if (!own) return oxv::fail(evid_refusal(canonical_run, own.error()));
  Json pages = Json::array();
  uint64_t page = 0;
  for (const auto& png : page_pngs) {
    ++page;
    // Named below the run directory and read through it: a page outside it, or reached through a
    // link, is none of this render's.
    const auto relative = oxv::fs::relative_below(png.lexically_normal(), canonical_run);
    // An empty relative path would be the run directory itself, which is no screenshot.
    if (!relative || relative->empty()) return oxv::fail("截图不在本轮渲染目录内");
    // A page that is a link leads out of this render, wherever it points.
    if (auto entry_of = own->stat(*relative); entry_of && S_ISLNK(entry_of->st_mode))
      return oxv::fail("截图不在本轮渲染目录内");
    // The flags may be fewer than the pages; a page without one counts as not decoded. Page 3
    // reads flag 2.
    const bool decoded = page <= decoded_elsewhere.size() && decoded_elsewhere[page - 1];
    // A page nobody has decoded yet is decoded whole here, which proves its pixels; for the others
    // the size from the header is enough. Either way the bytes must be a PNG.
    OXV_TRY(auto receipt, checked_image_receipt_in(*own, *relative, canonical_run / *relative, ImageFormat::png, !decoded));
    Json entry = Json::object();
    entry["page"] = page;
    entry["screenshot"] = receipt.to_json();
    // Stays null until record_review_input fills it; record_batch refuses verdicts on a page where
    // it is still null.
    entry["review_input"] = nullptr;
    entry["review_path"] = (canonical_run / page_review_file_name(page)).string();
    pages.push_back(std::move(entry));
  }
  // Built only after every screenshot passed, so a refused page leaves no files behind.
  std::unique_ptr<VisualEvidence> bundle(new VisualEvidence());
  bundle->run_directory_ = canonical_run;
  bundle->dir_ = std::move(*own);
  bundle->pptx_path_ = deck.path;
  bundle->pptx_sha256_ = deck.sha256;
  Json& manifest = bundle->manifest_;
  manifest["schema"] = kEvidenceSchema;
  manifest["pptx_path"] = deck.path;
  manifest["pptx_sha256"] = deck.sha256;
  manifest["review_contract_version"] = kReviewContractVersion;
  manifest["review_prompt_sha256"] = review_prompt_sha256();
  manifest["objective"] = objective;
  manifest["renderer"] = renderer;
  manifest["rendered_pages"] = page_pngs.size();
  manifest["pages"] = std::move(pages);
  Json& review = bundle->review_;
  review["status"] = "in_progress";
  review["inspection_complete"] = false;
  review["analysis"] = Json::array();
  review["batch_receipts"] = Json::array();
  review["model_calls"] = Json::array();
  review["qa_accepted"] = false;
  // The first checkpoint is written before the bundle is handed out, so a folder that cannot be
  // written fails the run at its start.
  OXV_TRY_VOID(bundle->persist());
  return bundle;
}

oxv::Result<std::unique_ptr<VisualEvidence>> VisualEvidence::create(const stdfs::path& run_directory,
                                                                     const DeckFingerprint& deck,
                                                                     const std::vector<stdfs::path>& page_pngs,
                                                                     std::string_view objective,
                                                                     std::string_view renderer,
                                                                     const std::vector<bool>& decoded_elsewhere) {
  // Checked before the folder is resolved, so a run without pages gets this text even when its
  // directory does not exist either.
  if (page_pngs.empty()) return oxv::fail("没有逐页截图，不能开始视觉验收");
  OXV_TRY(auto canonical_run, oxv::fs::canonical(run_directory));
  OXV_TRY(auto dir, oxv::fs::BeneathDir::open(canonical_run));
  return create(dir, canonical_run, deck, page_pngs, objective, renderer, decoded_elsewhere);
}

VisualEvidence::~VisualEvidence() {
  // After finish the final report is on disk or its write error was reported; marking the run
  // interrupted would overwrite that result.
  if (finished_) return;
  // An exception leaving a destructor would end the process, and building or writing JSON can
  // throw.
  try {
    if (!review_.is_object()) review_ = Json::object();
    review_["status"] = "interrupted";
    review_["inspection_complete"] = false;
    (void)persist();
  } catch (...) {
    // A bundle that cannot even be marked keeps its last checkpoint.
  }
}

uint64_t VisualEvidence::page_count() const {
  // Counted from the page entries themselves, not from the "rendered_pages" number stored beside
  // them. Anything but an array counts as no pages.
  const Json& pages = member_or_null(manifest_, "pages");
  return pages.is_array() ? pages.size() : 0;
}

// The one source for which pages were reviewed: persist, coverage_view, verify_for_finish and
// record_batch all go through it. Entries come in the order their batches were recorded, not by
// page.
oxv::Result<std::vector<Json>> VisualEvidence::successful_analyses() const {
  const Json& receipts = member_or_null(review_, "batch_receipts");
  if (!receipts.is_array()) return oxv::fail("批次收据缺失");
  std::vector<Json> entries;
  Json all = Json::array();
  for (const auto& receipt : receipts) {
    if (!receipt.is_object()) continue;
    auto error = receipt.find("validation_error");
    // A batch succeeded only if the key is there and null. A receipt without the key is passed
    // over like a failed one.
    if (error == receipt.end() || !error->is_null()) continue;
    const Json& analysis = member_or_null(receipt, "analysis");
    if (!analysis.is_array()) return oxv::fail("成功批次不是逐页数组");
    for (const auto& entry : analysis) {
      entries.push_back(entry);
      all.push_back(entry);
    }
  }
  // The expected indexes come from the entries themselves, so no page can be reported missing
  // here; the check is for illegal or repeated pages across all batches together.
  if (validate_visual_verdicts(all, evid_own_indexes(all), page_count())) return oxv::fail("成功批次收据有非法或重复页");
  return entries;
}

oxv::Status VisualEvidence::persist() {
  // Comes before any write: receipts that contradict each other stop the checkpoint and leave the
  // files as they were.
  OXV_TRY(auto analyses, successful_analyses());
  // Holds pointers into `analyses`, which must not grow or go away while the map is in use.
  std::map<uint64_t, const Json*> raw_by_page;
  for (const auto& entry : analyses)
    if (auto page = evid_page_of(entry)) raw_by_page.emplace(*page, &entry);
  // The accepted verdicts are those of the review document, which finish may replace with the
  // report's. The raw ones stay as the batch receipts hold them, and each page record shows both.
  std::map<uint64_t, const Json*> accepted_by_page;
  const Json& accepted = member_or_null(review_, "analysis");
  if (accepted.is_array())
    for (const auto& entry : accepted)
      if (auto page = evid_page_of(entry)) accepted_by_page.emplace(*page, &entry);

  const Json& pages = member_or_null(manifest_, "pages");
  if (pages.is_array()) {
    for (const auto& entry : pages) {
      auto page = evid_page_of(entry);
      if (!page) continue;
      Json record = Json::object();
      record["pptx_sha256"] = pptx_sha256_;
      record["page"] = entry["page"];
      record["review_contract_version"] = member_or_null(manifest_, "review_contract_version");
      record["review_prompt_sha256"] = member_or_null(manifest_, "review_prompt_sha256");
      record["objective"] = member_or_null(manifest_, "objective");
      // Fields the page does not have are written as null, so every record has the same keys.
      for (const char* field : {"screenshot", "review_input", "baseline_screenshot", "baseline_input"})
        record[field] = member_or_null(entry, field);
      auto reviewed = accepted_by_page.find(*page);
      record["status"] = reviewed != accepted_by_page.end() ? "reviewed" : "not_run";
      record["analysis"] = reviewed != accepted_by_page.end() ? *reviewed->second : Json(nullptr);
      auto raw = raw_by_page.find(*page);
      record["raw_analysis"] = raw != raw_by_page.end() ? *raw->second : Json(nullptr);
      // The record's name comes from its page, so nothing is ever written outside the run folder.
      OXV_TRY_VOID(write_file(page_review_file_name(*page), oxv::json::pretty(record), false));
    }
  }
  OXV_TRY_VOID(write_file(std::string(kManifestFileName), oxv::json::pretty(manifest_), false));
  // Works on a copy: the coverage fields go into the file, while review_ in memory stays without
  // them.
  Json document = coverage_view(review_);
  document["pptx_path"] = pptx_path_;
  document["pptx_sha256"] = pptx_sha256_;
  document["qa_accepted"] = false;
  // The file a later run resumes from goes last, and to the disk before the call returns.
  return write_file(std::string(kReviewFileName), oxv::json::pretty(document), true);
}

// Adds to a document what is covered and what is left. With 5 pages, receipts for 1, 2 and 4, and
// page 1 reused, it gives uninspected [3, 5], newly reviewed [2, 4] and a run that can be resumed.
Json VisualEvidence::coverage_view(Json document) const {
  if (!document.is_object()) document = Json::object();
  std::vector<uint64_t> reviewed;
  // If the receipts are not valid the list stays empty: every page then counts as uninspected and
  // no resume is offered.
  if (auto analyses = successful_analyses()) {
    for (const auto& entry : *analyses)
      if (auto page = evid_page_of(entry)) reviewed.push_back(*page);
    std::sort(reviewed.begin(), reviewed.end());
  }
  const uint64_t n = page_count();
  const std::set<uint64_t> reviewed_set(reviewed.begin(), reviewed.end());
  Json uninspected = Json::array();
  for (uint64_t page = 1; page <= n; ++page)
    if (!reviewed_set.contains(page)) uninspected.push_back(page);
  Json reviewed_json = Json::array();
  for (auto page : reviewed) reviewed_json.push_back(page);

  const Json* reused_value = oxv::json::pointer(document, "/resume/reused_pages");
  // A copy, since the document it comes from is changed further down.
  const Json reused = reused_value != nullptr ? *reused_value : Json::array();
  Json newly = Json::array();
  for (auto page : reviewed) {
    bool was_reused = false;
    if (reused.is_array())
      for (const auto& value : reused)
        if (oxv::json::as_u64(value) == page) was_reused = true;
    if (!was_reused) newly.push_back(page);
  }
  // Read before any key is set: setting keys may move the document's members.
  const Json* batch_count_value = oxv::json::pointer(document, "/resume/reused_batch_count");
  const Json batch_count = batch_count_value != nullptr ? *batch_count_value : Json(0);
  const Json& calls_value = member_or_null(document, "model_calls");
  const std::size_t new_calls = calls_value.is_array() ? calls_value.size() : 0;
  const Json& verified_value = member_or_null(document, "evidence_verified");
  // Only an explicit false counts. While a run is still going the key is absent, and that must not
  // block resuming.
  const bool verified_false = verified_value.is_boolean() && !verified_value.get<bool>();

  const std::string report_path = review_path().string();
  document["report_path"] = report_path;
  document["resume_from"] = report_path;
  // The same list goes under two names, as does the list of open pages below; they must stay
  // equal.
  document["inspected_pages"] = reviewed_json;
  document["reviewed_pages"] = reviewed_json;
  document["uninspected_pages"] = uninspected;
  document["unreviewed_pages"] = uninspected;
  // Resuming needs something to take over, something left to do, and evidence that did not fail
  // its check.
  document["resume_available"] =
      !reviewed.empty() && !uninspected.empty() && !verified_false;
  document["review_coverage_known"] = true;
  // Set whatever the incoming document says: this record by itself never declares acceptance.
  document["qa_accepted"] = false;
  document["rendered_pages"] = n;
  Json activity = Json::object();
  activity["reused_pages"] = reused;
  activity["newly_reviewed_pages"] = std::move(newly);
  activity["reused_batch_count"] = batch_count;
  activity["new_model_calls"] = new_calls;
  document["review_activity"] = std::move(activity);
  document["review_contract_version"] = member_or_null(manifest_, "review_contract_version");
  document["review_prompt_sha256"] = member_or_null(manifest_, "review_prompt_sha256");
  document["objective"] = member_or_null(manifest_, "objective");
  return document;
}

// Checks in order the images, the deck and its baseline, then the verdicts. The report may gain an
// "analysis" here, even when a later check fails.
oxv::Status VisualEvidence::verify_for_finish(Json& report, bool complete) const {
  const Json& pages = member_or_null(manifest_, "pages");
  // Every image the bundle names is read again: it must be the very file that was recorded.
  if (pages.is_array()) {
    for (const auto& entry : pages) {
      for (const char* field : {"screenshot", "review_input", "baseline_screenshot", "baseline_input"}) {
        const Json& recorded = member_or_null(entry, field);
        // A null field was never recorded, such as the baseline images of a review without a
        // baseline; only a complete review demands inputs, further down.
        if (recorded.is_null()) continue;
        const Json& path = member_or_null(recorded, "path");
        if (!path.is_string()) return oxv::fail("图片路径缺失");
        // The recorded receipt was made with a whole decode: equal digests prove the same pixels.
        // Read back through the run directory: a file put in its place through a link is not it.
        const auto relative = oxv::fs::relative_below(stdfs::path(path.get<std::string>()).lexically_normal(), run_directory_);
        if (!relative || relative->empty()) return oxv::fail("截图不在本轮渲染目录内");
        // A link put in the image's place is a changed image, whatever it points at.
        const auto entry_of = dir_.stat(*relative);
        if (entry_of && S_ISLNK(entry_of->st_mode))
          return oxv::fail(fmt::format("第{}页{}在审校期间被修改", oxv::json::compact(member_or_null(entry, "page")), field));
        OXV_TRY(auto fresh, image_receipt_in(dir_, *relative, run_directory_ / *relative, false));
        // Compares the whole receipt, so path, digest, byte count and both sides must all agree
        // with what was recorded.
        if (!oxv::json::same_json(fresh.to_json(), recorded))
          return oxv::fail(fmt::format("第{}页{}在审校期间被修改", oxv::json::compact(member_or_null(entry, "page")),
                                       field));
      }
    }
  }
  // An unreadable deck counts as changed. The path is compared too, because the fingerprint may
  // resolve to another file than at the start.
  auto now = read_deck_fingerprint(pptx_path_);
  if (!now || now->path != pptx_path_ || now->sha256 != pptx_sha256_)
    return oxv::fail("PPTX在审校期间被修改，本轮截图不属于当前版本");
  if (manifest_.is_object() && manifest_.contains("baseline")) {
    const Json& baseline = manifest_["baseline"];
    const Json& path = member_or_null(baseline, "pptx_path");
    if (!path.is_string()) return oxv::fail("基准PPT路径缺失");
    auto base_now = read_deck_fingerprint(path.get<std::string>());
    const Json& base_sha = member_or_null(baseline, "pptx_sha256");
    if (!base_now || !base_sha.is_string() || base_now->sha256 != base_sha.get<std::string>())
      return oxv::fail("基准PPTX在审校期间被修改");
  }

  OXV_TRY(auto analyses, successful_analyses());
  // A report without verdicts of its own takes those accepted from the batches.
  if (!report.contains("analysis")) report["analysis"] = member_or_null(review_, "analysis");
  const Json& analysis = report["analysis"];
  // Here the expected pages come from the batches, not from the report: if batches cover pages 1
  // to 3, a report on 1 and 2 only is refused, and so is one that adds page 4.
  if (validate_visual_verdicts(analysis, evid_own_indexes(analyses), page_count()))
    return oxv::fail("最终逐页报告必须与合法成功批次唯一覆盖一致");
  if (complete) {
    if (!analysis.is_array()) return oxv::fail("完整验收缺少逐页结论");
    const uint64_t n = page_count();
    // With 12 pages, both the batches and the final report must hold 12 verdicts.
    bool whole = analyses.size() == n && analysis.size() == n;
    if (whole && pages.is_array()) {
      for (const auto& entry : pages) {
        const auto page = evid_page_of(entry);
        // A baseline input is demanded only where the page has a baseline screenshot to compare
        // with.
        if (member_or_null(entry, "review_input").is_null() ||
            (!member_or_null(entry, "baseline_screenshot").is_null() &&
             member_or_null(entry, "baseline_input").is_null())) {
          whole = false;
          break;
        }
        // The test of `page` matters: two missing pages compare equal, so an entry without a
        // number would otherwise match a verdict without one.
        const auto matches = std::count_if(analysis.begin(), analysis.end(),
                                           [&](const Json& verdict) { return page && evid_page_of(verdict) == page; });
        if (matches != 1) {
          whole = false;
          break;
        }
      }
    }
    if (!whole) return oxv::fail("完整验收必须具有每页截图、视觉输入和唯一逐页结论");
  }
  return {};
}

// The review document becomes the report, keeping the run's receipts and its resume record.
void VisualEvidence::replace_review_with(Json& report) {
  // Copied out first, because the assignment below replaces the whole document that holds them.
  Json receipts = member_or_null(review_, "batch_receipts");
  Json calls = member_or_null(review_, "model_calls");
  Json resume = member_or_null(review_, "resume");
  review_ = report;
  review_["batch_receipts"] = std::move(receipts);
  review_["model_calls"] = std::move(calls);
  if (!resume.is_null()) {
    review_["resume"] = resume;
    // The caller's report gets the resume record as well, so what it returns agrees with what is
    // stored.
    report["resume"] = std::move(resume);
  }
}

// Closes the bundle. A failed check, or a report that cannot be written, becomes a failure result
// instead of an error, so the caller gets a report either way.
Json VisualEvidence::finish(Json report, const DeckFingerprint& deck, const stdfs::path& workspace,
                            const std::optional<std::string>& session_id) {
  if (!report.is_object()) report = Json::object();
  const Json* complete_value = oxv::json::pointer(report, "/summary/inspection_complete");
  // Completeness is claimed only by a real boolean true in the summary; a missing or differently
  // typed value means a partial review.
  const bool complete = complete_value != nullptr && complete_value->is_boolean() && complete_value->get<bool>();

  auto verified = verify_for_finish(report, complete);
  if (verified) {
    Json stamp = Json::object();
    stamp["schema"] = kEvidenceSchema;
    stamp["manifest_path"] = manifest_path().string();
    stamp["report_path"] = review_path().string();
    stamp["pptx_sha256"] = pptx_sha256_;
    stamp["screenshots_saved"] = true;
    stamp["inspection_complete"] = complete;
    report["visual_evidence"] = std::move(stamp);
    // Must be set before coverage_view, which reads it to decide whether the run can be resumed.
    report["evidence_verified"] = true;
    if (!report.contains("visual_diff")) report["visual_diff"] = member_or_null(review_, "visual_diff");
    report = coverage_view(std::move(report));
    // Kept so that a failed write can be undone in memory: the failure branch then starts from the
    // run's own verdicts, not from a report that never reached the disk.
    const Json previous = review_;
    replace_review_with(report);
    if (auto written = persist(); !written) {
      review_ = previous;
      verified = std::unexpected(written.error());
    }
  }
  if (!verified) {
    Json failure = failure_result("inspection_failed", "visual_evidence_failed", verified.error());
    failure["analysis"] = member_or_null(review_, "analysis");
    failure = coverage_view(std::move(failure));
    // Has to follow coverage_view, which would set it true again for a run with 3 of 5 pages
    // reviewed. The "evidence_verified" below makes persist arrive at the same answer for the
    // stored file.
    failure["resume_available"] = false;
    failure["evidence_verified"] = false;
    replace_review_with(failure);
    // Goes only into the returned report, since the disk has just refused the document.
    if (auto written = persist(); !written) failure["checkpoint_write_error"] = written.error();
    report = std::move(failure);
  }
  // Set before the report is finalised, so the destructor leaves the stored result alone even if
  // that last step throws.
  finished_ = true;
  return finalize_inspection_result(std::move(report), deck, workspace, session_id);
}

oxv::Status VisualEvidence::record_input_jpeg(uint64_t page, std::string_view data_url, std::string_view field,
                                              std::string_view tag, bool persist_now) {
  // Prefix, Base64, leading bytes and page number are all checked before anything is written, so a
  // refused input leaves no file.
  if (!data_url.starts_with(kJpegDataUrlPrefix)) return oxv::fail("视觉输入必须是JPEG data URL");
  OXV_TRY(auto bytes, oxv::crypto::base64_decode(data_url.substr(kJpegDataUrlPrefix.size())));
  OXV_TRY(auto format, guess_image_format(bytes));
  if (format != ImageFormat::jpeg) return oxv::fail("视觉输入字节必须是真实JPEG");
  if (page < 1 || page > page_count()) return oxv::fail("视觉输入页码越界");
  const std::string name = page_input_file_name(page, tag);
  if (auto written = dir_.write_atomic(name, bytes, {.sync = false}); !written)
    return oxv::fail(evid_refusal(run_directory_ / name, written.error()));
  // The JPEG is the encoder's own: its header gives the size a decode would.
  OXV_TRY(auto receipt, image_receipt_in(dir_, name, run_directory_ / name, false));
  // The entries were added in page order from 1, so page 3 is element 2; the range check above
  // keeps the index valid.
  manifest_["pages"][page - 1][std::string(field)] = receipt.to_json();
  // Without persisting, the JPEG is on disk but the manifest names it only in memory until the
  // next checkpoint. As persist rewrites every page record, recording many inputs this way and
  // persisting once saves much writing.
  if (!persist_now) return {};
  return persist();
}

oxv::Status VisualEvidence::record_review_input(uint64_t page, std::string_view data_url, bool persist_now) {
  return record_input_jpeg(page, data_url, "review_input", "input", persist_now);
}

oxv::Status VisualEvidence::record_baseline_input(uint64_t page, std::string_view data_url, bool persist_now) {
  return record_input_jpeg(page, data_url, "baseline_input", "baseline", persist_now);
}

// Kept apart from the batch receipts, so a call whose answer is later rejected still counts in
// "new_model_calls".
oxv::Status VisualEvidence::record_model_call(uint64_t batch, std::string_view model) {
  Json receipt = Json::object();
  receipt["batch"] = batch;
  receipt["model"] = model;
  review_["model_calls"].push_back(std::move(receipt));
  return persist();
}

oxv::Status VisualEvidence::record_batch(uint64_t batch, std::string_view model, const Json& analysis,
                                         const std::optional<Json>& validation_error) {
  // Only a batch reported as successful is checked. A failed one is stored as it came, for the
  // record, and its pages stay open for another try.
  if (!validation_error) {
    if (!analysis.is_array()) return oxv::fail("视觉结果必须是逐页数组");
    if (oxv::text::trim(model).empty() || analysis.empty() ||
        validate_visual_verdicts(analysis, evid_own_indexes(analysis), page_count()))
      return oxv::fail("成功批次必须有模型收据和合法唯一逐页结果");
    // The verdict check has tied every entry to one page in 1..=N; the bundle counts pages the same way.
    std::vector<uint64_t> batch_pages;
    for (const auto& entry : analysis) {
      auto page = evid_page_of(entry);
      if (!page || *page < 1 || *page > page_count()) return oxv::fail("成功批次必须有模型收据和合法唯一逐页结果");
      batch_pages.push_back(*page);
    }
    // A batch is taken whole or not at all: with page 2 already recorded, a batch of pages 2 and 3
    // is refused and page 3 stays open.
    OXV_TRY(auto earlier, successful_analyses());
    std::set<uint64_t> earlier_pages;
    for (const auto& entry : earlier)
      if (auto page = evid_page_of(entry)) earlier_pages.insert(*page);
    for (auto page : batch_pages)
      if (earlier_pages.contains(page)) return oxv::fail("成功批次不得重复审校已记录页");
    // Indexing by page - 1 relies on the range check made while the pages were collected.
    const Json& pages = manifest_["pages"];
    for (auto page : batch_pages)
      if (member_or_null(pages[page - 1], "review_input").is_null()) return oxv::fail("成功批次缺少模型实际JPEG输入");
  }
  Json receipt = Json::object();
  receipt["batch"] = batch;
  receipt["model"] = model;
  receipt["analysis"] = analysis;
  // The null stored here is what marks the batch as successful for successful_analyses.
  receipt["validation_error"] = validation_error ? *validation_error : Json(nullptr);
  receipt["origin"] = "new";
  review_["batch_receipts"].push_back(std::move(receipt));
  // Accepted verdicts are added in step with their receipt, since verify_for_finish later demands
  // that both cover the same pages.
  if (!validation_error)
    for (const auto& entry : analysis) review_["analysis"].push_back(entry);
  return persist();
}

}  // namespace agent::tools::inspect_deck::evidence

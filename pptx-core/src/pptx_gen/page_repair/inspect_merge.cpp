#include "pptx_gen/page_repair/inspect_merge.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "deck_render/drawn_glyphs.h"
#include "pptx_gen/document.h"
#include "pptx_gen/font_audit.h"
#include "pptx_gen/image_probe.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/run_state.h"
#include "pptx_gen/page_repair/run_state.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "pptx_gen/qa_gate/gate.h"
#include "pptx_gen/qa_gate/probes.h"

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

constexpr std::string_view kImRunStateSchema = "oxvantis.ppt_run_state.v1";
constexpr std::size_t kImObservationChars = 800;
constexpr std::size_t kImFindingsBytes = 65536;
constexpr qa_gate::Canvas kImDefaultCanvas{12192000, 6858000};

const Json* im_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* im_text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool im_is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool im_non_empty_array(const Json& object, std::string_view key) {
  const Json* value = im_member(object, key);
  return value != nullptr && value->is_array() && !value->empty();
}

std::optional<int64_t> im_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  return oxv::json::as_i64(*value);
}

std::optional<int64_t> im_page(const Json& record) { return im_integer(im_member(record, "page")); }

bool im_text_is(const Json& object, std::string_view key, std::string_view text) {
  const std::string* value = im_text(im_member(object, key));
  return value != nullptr && *value == text;
}

// The host check record is a verdict ("passed" or "failed") on the bytes with this digest.
bool im_host_verdict_on(const Json& record, std::string_view digest) {
  return !digest.empty() && im_text_is(record, "pptx_sha256", digest) &&
         (im_text_is(record, "status", "passed") || im_text_is(record, "status", "failed"));
}

// The host check of the deck file, as the run state keeps it; none when the check saw other bytes.
std::optional<Json> im_host_check(const std::filesystem::path& pptx_path, const std::string& digest,
                                  const deck_render::RenderTools& tools) {
  const deck_render::HostObservation seen = deck_render::host_check_deck(pptx_path, tools);
  if (!seen.pptx_sha256.empty() && seen.pptx_sha256 != digest) return std::nullopt;
  Json record = qa_gate::host_check_value(seen);
  // A check that read no bytes is kept against the reviewed ones, to say why they are not checked yet.
  if (seen.pptx_sha256.empty()) record["pptx_sha256"] = digest;
  return record;
}

// Why the review an inspection result reports was not shielded from the run's commands, as it says.
std::optional<std::string> im_not_shielded(const Json& inspection) {
  const std::string* why = im_text(im_member(inspection, qa_gate::kReviewNotShieldedKey));
  if (why == nullptr) return std::nullopt;
  return *why;
}

// A host check run with a merge is part of what the record's acceptance rests on: when the review was
// shielded but the check was not, the record says so.
void im_note_host_shielding(Json& state, const deck_render::RenderTools& tools) {
  std::optional<std::string> why = im_not_shielded(state);
  if (!why) why = deck_render::review_not_shielded_reason(tools);
  qa_gate::note_review_shielding(state, why);
}

bool im_is_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The page numbers of the run state's records, or nothing when one lacks an integer page or a page
// repeats: such a set never matches a review.
std::optional<std::set<int64_t>> im_record_pages(const Json& pages) {
  std::set<int64_t> numbers;
  for (const Json& record : pages) {
    auto page = im_page(record);
    if (!page) return std::nullopt;
    numbers.insert(*page);
  }
  if (numbers.size() != pages.size()) return std::nullopt;
  return numbers;
}

// The findings of one page when the rendered-text audit ran in the given scope.
void im_store_findings(Json& record, const Json& inspection, int64_t page, std::string_view scope_key,
                       std::string_view scope, std::string_view findings_key, std::string_view stored_findings,
                       std::string_view stored_revision) {
  const Json* qa = im_member(inspection, "rendered_text_qa");
  const std::string* status = qa != nullptr ? im_text(im_member(*qa, "status")) : nullptr;
  const std::string* in_scope = qa != nullptr ? im_text(im_member(*qa, scope_key)) : nullptr;
  if (status == nullptr || *status != "completed" || in_scope == nullptr || *in_scope != scope) return;
  const Json* findings = im_member(*qa, findings_key);
  if (findings == nullptr || !findings->is_array()) return;
  Json mine = Json::array();
  for (const Json& finding : *findings)
    if (im_page(finding) == page) mine.push_back(finding);
  if (mine.empty() || oxv::json::compact(mine).size() > kImFindingsBytes) return;
  record[std::string(stored_findings)] = std::move(mine);
  const Json* revision = im_member(inspection, "pptx_sha256");
  record[std::string(stored_revision)] = revision != nullptr ? *revision : Json(nullptr);
}

std::optional<std::string> im_read(const std::string& path, std::optional<uint64_t> limit = std::nullopt) {
  auto bytes = oxv::fs::read_regular_file(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

qa_gate::Canvas im_canvas(const Json& run_state) {
  const Json* canvas = im_member(run_state, "canvas_emu");
  if (canvas == nullptr || !canvas->is_array() || canvas->size() != 2) return kImDefaultCanvas;
  auto cx = im_integer(&(*canvas)[0]);
  auto cy = im_integer(&(*canvas)[1]);
  if (!cx || !cy) return kImDefaultCanvas;
  return qa_gate::Canvas{*cx, *cy};
}

// The render steps that the review's evidence files decide.
void im_render_steps(Json& open, Json& completed, const Json& inspection, std::size_t page_count,
                     qa_gate::Canvas canvas) {
  if (const std::string* pdf_path = im_text(im_member(inspection, "pdf_path")))
    if (auto pdf = im_read(*pdf_path)) {
      const bool same = qa_gate::count_pdf_pages(*pdf) == page_count;
      set_step_status(open, completed, "pdf_render", same ? "passed" : "failed");
    }
  const Json* pngs = im_member(inspection, "slide_pngs");
  if (pngs == nullptr || !pngs->is_array()) return;
  set_step_status(open, completed, "png_render", pngs->size() == page_count ? "passed" : "failed");
  const ImageLimits limits;
  std::vector<qa_gate::PageDimensions> dimensions;
  bool readable = !pngs->empty();
  for (const Json& entry : *pngs) {
    const std::string* path = im_text(&entry);
    std::optional<std::string> bytes = path != nullptr ? im_read(*path, limits.max_file_bytes) : std::nullopt;
    auto info = bytes ? probe_image(*bytes, limits) : oxv::Result<ImageInfo>(oxv::fail("unreadable"));
    if (!info) {
      readable = false;
      break;
    }
    dimensions.push_back({info->width, info->height});
  }
  std::string geometry = "failed";
  if (readable)
    if (auto status = qa_gate::geometry_from_dimensions_for_canvas(dimensions, canvas).status)
      geometry = qa_gate::status_text(*status);
  set_step_status(open, completed, "geometric_qa", geometry);
}

// A deck's resolved parameters, under the cap of the native paths that read them.
std::optional<Json> im_read_json(const std::filesystem::path& path) {
  auto text = im_read(path.string(), native_edit::kMaxSidecarBytes);
  if (!text) return std::nullopt;
  auto parsed = oxv::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool im_analysis_pages_complete(const Json& analysis, std::size_t slide_count, std::set<int64_t>& failing) {
  if (!analysis.is_array() || analysis.size() != slide_count || slide_count == 0) return false;
  std::set<int64_t> judged;
  for (const Json& entry : analysis) {
    const std::string* verdict = im_text(im_member(entry, "verdict"));
    auto page = im_page(entry);
    if (verdict == nullptr || !page || (*verdict != "pass" && *verdict != "warn" && *verdict != "fail")) continue;
    judged.insert(*page);
    if (*verdict == "fail") failing.insert(*page);
  }
  std::set<int64_t> all;
  for (std::size_t p = 1; p <= slide_count; ++p) all.insert(static_cast<int64_t>(p));
  return judged == all;
}

// A run state for a deck reviewed before run states existed, only when the review and the deck's own
// sidecar vouch for every page.
std::optional<Json> im_adopt(const std::filesystem::path& pptx_path, const std::string& digest, const Json& inspection) {
  const std::string* status = im_text(im_member(inspection, "status"));
  if (status == nullptr || *status != "inspected" ||
      !im_is_true(oxv::json::pointer(inspection, "/summary/inspection_complete")) ||
      im_is_true(oxv::json::pointer(inspection, "/summary/needs_reinspect")) ||
      !im_is_true(im_member(inspection, "evidence_verified")))
    return std::nullopt;
  const std::filesystem::path sidecar_file = native_edit::sidecar_path(pptx_path, "resolved.json");
  auto sidecar = im_read_json(sidecar_file);
  if (!sidecar) return std::nullopt;
  auto document = PptxDocument::open(pptx_path);
  if (!document) return std::nullopt;
  const std::size_t slides = document->slides.size();
  std::set<int64_t> failing;
  if (!im_analysis_pages_complete(im_member(inspection, "analysis") ? inspection["analysis"] : Json(nullptr), slides, failing))
    return std::nullopt;
  const Json* fixable = oxv::json::pointer(inspection, "/summary/fixable_pages");
  if (fixable == nullptr || !fixable->is_array()) return std::nullopt;
  std::set<int64_t> fixable_pages;
  for (const Json& entry : *fixable)
    if (auto page = im_page(entry)) fixable_pages.insert(*page);
  for (int64_t page : failing)
    if (!fixable_pages.contains(page)) return std::nullopt;
  const std::string* recorded = im_text(im_member(*sidecar, "pptx_sha256"));
  const std::string* mode = im_text(oxv::json::pointer(*sidecar, "/template/mode"));
  const Json* page_ir = im_member(*sidecar, "page_ir");
  const Json* outline = im_member(*sidecar, "outline");
  const Json* manifest = oxv::json::pointer(*sidecar, "/slide_object_manifest/slides");
  if (recorded == nullptr || *recorded != digest || mode == nullptr || *mode != "brand" ||
      (page_ir != nullptr && !page_ir->is_null()) || outline == nullptr || !outline->is_array() ||
      outline->size() != slides || manifest == nullptr || !manifest->is_array() || manifest->size() != slides)
    return std::nullopt;
  const qa_gate::QaGateReport report = qa_gate::evaluate("required", *sidecar, *document, qa_gate::QaEvidence{});
  Json state = qa_gate::run_state_with_pages(report, pptx_path, sidecar_file, snapshot_pages(*document, *sidecar, report));
  state["legacy_adoption"] = Json{{"source", "sha_bound_resolved_sidecar"}, {"mode", "brand"}, {"qa_accepted", false}};
  return state;
}

// A run state checked afresh for a deck whose run state on disk the caller does not vouch for: the QA
// gate over the deck and the resolved parameters bound to it (policy "required", no render evidence),
// exactly what deck creation starts from. Nothing of the file it replaces is taken over, so whatever that
// file claimed - passed steps, page verdicts, a host observation - has to be shown again.
std::optional<Json> im_recheck(const std::filesystem::path& pptx_path, const std::string& digest) {
  const std::filesystem::path sidecar_file = native_edit::sidecar_path(pptx_path, "resolved.json");
  auto sidecar = im_read_json(sidecar_file);
  if (!sidecar) return std::nullopt;
  const std::string* bound = im_text(im_member(*sidecar, "pptx_sha256"));
  if (bound == nullptr || *bound != digest) return std::nullopt;
  auto document = PptxDocument::open(pptx_path);
  if (!document) return std::nullopt;
  const qa_gate::QaGateReport report = qa_gate::evaluate("required", *sidecar, *document, qa_gate::QaEvidence{});
  return qa_gate::run_state_with_pages(report, pptx_path, sidecar_file, snapshot_pages(*document, *sidecar, report));
}

// What the review found the host could not draw, as one line naming pages, scripts and fonts; empty
// when every written character was drawn (or the audit did not look).
const Json* im_glyph_findings(const Json& inspection) {
  const Json* qa = im_member(inspection, "rendered_text_qa");
  if (qa == nullptr || !im_text_is(*qa, "status", "completed")) return nullptr;
  const Json* findings = im_member(*qa, "glyph_findings");
  return findings != nullptr && findings->is_array() ? findings : nullptr;
}

std::string im_missing_glyphs(const Json& inspection) {
  const Json* findings = im_glyph_findings(inspection);
  return findings != nullptr ? deck_render::drawn_glyphs::summary_line(*findings) : std::string();
}

// The record of a page the review found drawn in boxes and had nothing else to fix on: it says so, with
// the font that draws it, instead of passing.
void im_mark_glyphs_not_drawn(Json& record, const std::string& observation) {
  record["qa_status"] = std::string(kGlyphsNotDrawnStatus);
  record["visual_issues"] = Json::array({"render_font_missing"});
  record["visual_observation"] = std::string(oxv::text::first_chars(observation, kImObservationChars));
}

}  // namespace

VisualQaSummary visual_qa_summary(const Json& inspection) {
  VisualQaSummary out;
  const Json* summary = im_member(inspection, "summary");
  const Json empty = Json::object();
  const Json& facts = summary != nullptr ? *summary : empty;
  const std::string* status = im_text(im_member(inspection, "status"));
  out.inspection_complete = im_is_true(im_member(facts, "inspection_complete")) &&
                            !im_is_true(im_member(facts, "needs_reinspect")) && status != nullptr &&
                            *status == "inspected";
  if (const Json* inspected = im_member(inspection, "inspected_pages"); inspected != nullptr && inspected->is_array())
    for (const Json& page : *inspected)
      if (auto number = im_integer(&page)) out.inspected_pages.insert(*number);

  if (!out.inspection_complete) {
    out.status = "not_run";
    const Json* chosen = oxv::json::pointer(inspection, "/visual_qa/detail");
    if (chosen == nullptr) chosen = im_member(inspection, "detail");
    const std::string* detail = im_text(chosen);
    out.detail = detail != nullptr ? *detail : "视觉审校尚未完成";
    return out;
  }

  bool failing = false;
  if (const Json* fixable = im_member(facts, "fixable_pages"); fixable != nullptr && fixable->is_array())
    for (const Json& entry : *fixable) {
      auto page = im_page(entry);
      if (!page || *page < 0) continue;
      const std::string* verdict = im_text(im_member(entry, "verdict"));
      const std::string* severity = im_text(im_member(entry, "severity"));
      const bool failed = (verdict != nullptr && *verdict == "fail") || (severity != nullptr && *severity == "high");
      failing = failing || failed;
      out.page_status[*page] = failed ? "failed" : "needs_fix";
      if (const Json* issues = im_member(entry, "issues")) out.page_issues[*page] = *issues;
    }
  if (const Json* glyphs = im_glyph_findings(inspection))
    for (const Json& finding : *glyphs)
      if (auto page = im_page(finding)) {
        std::string& said = out.glyph_pages[*page];
        said += (said.empty() ? "" : " ") + deck_render::drawn_glyphs::observation(finding);
      }
  out.status = failing ? "failed" : out.page_status.empty() ? "passed" : "needs_fix";
  out.detail = out.page_status.empty() ? std::string("视觉审校已完成，没有 medium/high 问题")
                                       : fmt::format("视觉审校要求修复 {} 页", out.page_status.size());
  return out;
}

oxv::Result<Json> merge_inspect_into_run_state(const Json& run_state, const Json& inspection) {
  const std::string* schema = im_text(im_member(run_state, "schema"));
  if (schema == nullptr || *schema != kImRunStateSchema)
    return oxv::fail("run_state.schema 必须是 oxvantis.ppt_run_state.v1");
  const Json* records = im_member(run_state, "pages");
  if (records == nullptr || !records->is_array()) return oxv::fail("run_state.pages 缺失，不能合并视觉审校");
  Json merged = run_state;
  Json pages = *records;
  Json open = Json::array();
  Json completed = Json::array();
  if (const Json* list = im_member(run_state, "open_steps"); list != nullptr && list->is_array()) open = *list;
  if (const Json* list = im_member(run_state, "completed_steps"); list != nullptr && list->is_array()) completed = *list;

  const VisualQaSummary summary = visual_qa_summary(inspection);
  const std::string* recorded = im_text(oxv::json::pointer(run_state, "/artifacts/pptx_sha256"));
  const std::string* inspected = im_text(im_member(inspection, "pptx_sha256"));
  if (recorded != nullptr && inspected != nullptr && *recorded != *inspected)
    return oxv::fail("ppt_inspection_stale: 验收结果与 run_state 的 PPTX 版本不同");

  if (summary.inspection_complete) {
    if (recorded == nullptr || !im_is_sha256(*recorded) || inspected == nullptr || *recorded != *inspected)
      return oxv::fail("ppt_inspection_revision_missing: 完整验收须绑定同一 PPTX SHA-256");
    auto numbers = im_record_pages(pages);
    if (!numbers || *numbers != summary.inspected_pages)
      return oxv::fail("ppt_inspection_pages_incomplete: 验收页集合与整册页集合不同");

    const Json* fixable = oxv::json::pointer(inspection, "/summary/fixable_pages");
    for (Json& record : pages) {
      auto page = im_page(record);
      if (!page || !record.is_object()) continue;
      for (std::string_view key : {"rendered_contrast_findings", "rendered_contrast_revision", "brand_contrast_findings",
                                   "brand_contrast_revision", "rendered_line_mismatches", "rendered_line_revision"})
        record.erase(std::string(key));
      // A verdict that placeholder text or contract issues also explain stays until the document changes.
      const std::string* verdict = im_text(im_member(record, "qa_status"));
      if (verdict != nullptr && (*verdict == "needs_fix" || *verdict == "failed")) {
        const bool only_visual = im_non_empty_array(record, "visual_issues") &&
                                 !im_non_empty_array(record, "text_residual_slots") &&
                                 !im_non_empty_array(record, "contract_issues");
        if (!only_visual) continue;
      }
      record.erase("visual_issues");
      record.erase("visual_observation");
      if (auto status = summary.page_status.find(*page); status != summary.page_status.end()) {
        record["qa_status"] = status->second;
        auto issues = summary.page_issues.find(*page);
        record["visual_issues"] = issues != summary.page_issues.end() ? issues->second : Json::array();
        if (fixable != nullptr && fixable->is_array())
          for (const Json& entry : *fixable) {
            if (im_page(entry) != page) continue;
            if (const std::string* observation = im_text(im_member(entry, "visual_observation")))
              record["visual_observation"] = std::string(oxv::text::first_chars(*observation, kImObservationChars));
            break;
          }
      } else if (auto glyphs = summary.glyph_pages.find(*page); glyphs != summary.glyph_pages.end()) {
        im_mark_glyphs_not_drawn(record, glyphs->second);
      } else if (summary.inspected_pages.contains(*page)) {
        record["qa_status"] = "passed";
      }
      im_store_findings(record, inspection, *page, "contrast_scope",
                        "opaque_uniform_text_on_unique_pixel_verified_solid_table_cell", "contrast_findings",
                        "rendered_contrast_findings", "rendered_contrast_revision");
      im_store_findings(record, inspection, *page, "brand_contrast_scope",
                        "uniform_pixel_dominant_line_background_on_exact_ppt_text_slot", "brand_contrast_findings",
                        "brand_contrast_findings", "brand_contrast_revision");
      im_store_findings(record, inspection, *page, "rendered_line_mismatch_scope",
                        "text_slots_whose_rendered_lines_differ_from_written_lines_or_leave_the_box",
                        "rendered_line_mismatches", "rendered_line_mismatches", "rendered_line_revision");
    }
  }

  set_step_status(open, completed, "visual_qa", summary.status);
  for (Json& entry : open)
    if (const std::string* id = im_text(im_member(entry, "id")); id != nullptr && *id == "visual_qa") {
      entry["detail"] = summary.detail;
      break;
    }

  if (!pages.empty()) im_render_steps(open, completed, inspection, pages.size(), im_canvas(run_state));
  if (const Json* missing = oxv::json::pointer(inspection, "/font_audit/missing"); missing != nullptr && missing->is_array()) {
    bool any = false;
    for (const Json& family : *missing) any = any || family.is_string();
    set_step_status(open, completed, "font_audit", any ? "failed" : "passed");
  }
  // The catalog names families; the page shows whether the host drew every glyph. A review that saw
  // glyphs missing fails the font step whatever the catalog says, and says where.
  if (const std::string glyphs = im_missing_glyphs(inspection); !glyphs.empty()) {
    set_step_status(open, completed, "font_audit", "failed");
    for (Json& entry : open)
      if (im_text_is(entry, "id", "font_audit")) entry["detail"] = glyphs;
  }

  merged["pages"] = std::move(pages);
  merged["open_steps"] = std::move(open);
  merged["completed_steps"] = std::move(completed);
  merged["visual_detail"] = summary.detail;
  if (summary.inspection_complete) merged["post_edit_inspection_required"] = false;
  reconcile_run_state(merged);
  // The verdicts now rest on this review: the record says whether it was shielded, as the review did. A
  // review that decided nothing leaves the mark as it was (still the last key).
  if (summary.inspection_complete)
    qa_gate::note_render_locale(merged, im_member(inspection, qa_gate::kRenderLocaleKey));
  qa_gate::note_review_shielding(merged, im_not_shielded(summary.inspection_complete ? inspection : merged));
  return merged;
}

oxv::Result<Json> merge_native_inspect(const Json& run_state, const Json& inspection) {
  const Json* recorded = oxv::json::pointer(run_state, "/artifacts/pptx_sha256");
  const Json* inspected = im_member(inspection, "pptx_sha256");
  if ((recorded == nullptr) != (inspected == nullptr) || (recorded != nullptr && *recorded != *inspected))
    return oxv::fail("ppt_inspection_stale");
  const VisualQaSummary summary = visual_qa_summary(inspection);
  const Json* records = im_member(run_state, "pages");
  if (records == nullptr || !records->is_array()) return oxv::fail("native_pptx_pages_missing");

  auto numbers = im_record_pages(*records);
  const bool verified = summary.inspection_complete && im_is_true(im_member(inspection, "evidence_verified")) &&
                        numbers && !numbers->empty() && *numbers == summary.inspected_pages;
  const Json* pngs = im_member(inspection, "slide_pngs");

  Json merged = run_state;
  Json pages = *records;
  for (Json& record : pages) {
    auto page = im_page(record);
    if (!page || *page < 0 || !record.is_object()) return oxv::fail("native_pptx_page_invalid");
    std::string status = "not_run";
    Json issues = Json::array();
    const auto boxed = summary.glyph_pages.find(*page);
    if (verified) {
      auto found = summary.page_status.find(*page);
      status = found != summary.page_status.end() ? found->second
               : boxed != summary.glyph_pages.end() ? std::string(kGlyphsNotDrawnStatus)
                                                    : std::string("passed");
      if (auto listed = summary.page_issues.find(*page); listed != summary.page_issues.end()) issues = listed->second;
    }
    record["qa_status"] = status;
    record["status"] = status;
    record["visual_issues"] = std::move(issues);
    // Only a page drawn in boxes carries the review's words here; a later review says them again or not.
    record.erase("visual_observation");
    if (status == kGlyphsNotDrawnStatus) im_mark_glyphs_not_drawn(record, boxed->second);
    const bool shot = pngs != nullptr && pngs->is_array() && *page >= 1 && static_cast<uint64_t>(*page) <= pngs->size();
    record["screenshot"] = shot ? (*pngs)[static_cast<std::size_t>(*page - 1)] : Json(nullptr);
  }

  const std::string glyphs = verified ? im_missing_glyphs(inspection) : std::string();
  const bool passed = verified && summary.status == "passed" && glyphs.empty();
  merged["pages"] = std::move(pages);
  merged["visual_accepted"] = passed;
  merged["inspection_complete"] = verified;
  merged["visual_qa"] = Json{{"status", verified ? summary.status : std::string("not_run")},
                             {"detail", summary.detail},
                             {"pptx_sha256", inspected != nullptr ? *inspected : Json(nullptr)}};
  const Json* evidence = im_member(inspection, "visual_evidence");
  merged["visual_evidence"] = evidence != nullptr ? *evidence : Json(nullptr);
  merged["qa_accepted"] = false;
  merged["qa_status"] = verified && !passed ? (glyphs.empty() ? summary.status : std::string("failed")) : std::string("not_run");
  merged["next_step"] = !verified ? "inspect_deck" : passed ? "host_open" : !glyphs.empty() && summary.status == "passed" ? "font_audit" : "ppt_edit";
  if (glyphs.empty()) merged.erase("render_glyph_missing");
  else merged["render_glyph_missing"] = glyphs;
  merged["regenerate_deck"] = false;
  if (verified) qa_gate::note_render_locale(merged, im_member(inspection, qa_gate::kRenderLocaleKey));
  qa_gate::note_review_shielding(merged, im_not_shielded(verified ? inspection : merged));
  // A verdict of the host on these very bytes lasts through another review of them.
  const Json* record = im_member(merged, "host_check");
  const std::string* digest = im_text(inspected);
  if (record != nullptr && digest != nullptr && im_host_verdict_on(*record, *digest))
    return merge_native_host_check(merged, Json(*record));
  return merged;
}

oxv::Result<Json> merge_native_host_check(const Json& run_state, const Json& record) {
  const std::string* recorded = im_text(oxv::json::pointer(run_state, "/artifacts/pptx_sha256"));
  const std::string* checked = im_text(im_member(record, "pptx_sha256"));
  const std::string* status = im_text(im_member(record, "status"));
  if (recorded == nullptr || checked == nullptr || *recorded != *checked) return oxv::fail("artifact_revision_conflict");
  Json merged = run_state;
  // A check that was not shielded says so in the record it hands in; the run state keeps that beside
  // the verdict, not inside the host check's own record.
  Json kept = record;
  if (kept.is_object()) kept.erase(std::string(qa_gate::kReviewNotShieldedKey));
  merged["host_check"] = std::move(kept);
  const bool waiting = im_is_true(im_member(merged, "visual_accepted")) && im_text_is(merged, "next_step", "host_open");
  if (status != nullptr && *status == "passed" && waiting) {
    merged["qa_accepted"] = true;
    merged["qa_status"] = "passed";
    merged["next_step"] = "done";
  } else if (status != nullptr && *status == "failed" && waiting) {
    merged["qa_accepted"] = false;
    merged["qa_status"] = "failed";
    merged["next_step"] = "host_open";
  }
  const std::optional<std::string> host_why = im_not_shielded(record);
  qa_gate::note_review_shielding(merged, host_why ? host_why : im_not_shielded(merged));
  return merged;
}

bool persist_inspect_merge(const std::filesystem::path& pptx_path, const Json& inspection, std::string* written,
                           const std::function<bool(std::string_view)>& vouched,
                           const deck_render::RenderTools& host_tools) {
  // The deck and its run state under the caps of the native paths, so a file grown past them is never
  // read whole; both are named relative to the deck's folder held open, so the digest vouches for the
  // deck there and the run state lands beside it, never through a link at either name.
  auto folder = oxv::fs::BeneathDir::open(pptx_path.has_parent_path() ? pptx_path.parent_path()
                                                                       : std::filesystem::path("."));
  if (!folder) return false;
  auto deck = folder->read_file(pptx_path.filename(), native_edit::kMaxDeckBytes);
  if (!deck) return false;
  const std::string digest = oxv::crypto::sha256_hex(*deck);
  const std::string* inspected = im_text(im_member(inspection, "pptx_sha256"));
  if (inspected == nullptr || *inspected != digest) return false;

  const std::filesystem::path state_path = native_edit::sidecar_path(pptx_path, "run_state.json");
  Json run_state;
  auto text = folder->read_file(state_path.filename(), native_edit::kMaxSidecarBytes);
  if (text) {
    auto parsed = oxv::json::parse(*text);
    if (!parsed) return false;
    run_state = std::move(*parsed);
    // A run state is built on only when the caller vouches for its bytes. Any other is set aside: a
    // natively edited deck's goes back to the version's own record with every page to review again, any
    // other deck's is made again from a fresh check of the deck.
    if (vouched && !vouched(*text)) {
      if (native_edit::is_native(run_state)) {
        auto reset = native_edit::reset_inspection(pptx_path);
        if (!reset) return false;
        auto parsed_reset = oxv::json::parse(*reset);
        if (!parsed_reset) return false;
        run_state = std::move(*parsed_reset);
      } else {
        auto fresh = im_recheck(pptx_path, digest);
        if (!fresh) return false;
        run_state = std::move(*fresh);
      }
    }
  } else if (text.error().not_found()) {
    auto adopted = im_adopt(pptx_path, digest, inspection);
    if (!adopted) return false;
    run_state = std::move(*adopted);
  } else {
    return false;
  }
  const std::string* recorded = im_text(oxv::json::pointer(run_state, "/artifacts/pptx_sha256"));
  if (recorded == nullptr || *recorded != digest) return false;
  if (native_edit::is_native(run_state)) {
    auto persisted = native_edit::persist_inspection(pptx_path, inspection);
    if (!persisted) return false;
    std::string bytes = std::move(*persisted);
    // The host_open step: a deck whose review passed is opened by the host, once per byte version.
    auto state = oxv::json::parse(bytes);
    const Json* record = state ? im_member(*state, "host_check") : nullptr;
    if (state && im_is_true(im_member(*state, "visual_accepted")) && im_text_is(*state, "next_step", "host_open") &&
        !(record != nullptr && im_host_verdict_on(*record, digest))) {
      if (auto checked = im_host_check(pptx_path, digest, host_tools)) {
        if (auto why = deck_render::review_not_shielded_reason(host_tools))
          (*checked)[std::string(qa_gate::kReviewNotShieldedKey)] = *why;
        if (auto again = native_edit::persist_host_check(pptx_path, *checked)) bytes = std::move(*again);
      }
    }
    if (written != nullptr) *written = std::move(bytes);
    return true;
  }

  Json evidence = inspection;
  if (auto document = PptxDocument::from_bytes(*deck)) {
    if (auto sidecar = im_read_json(native_edit::sidecar_path(pptx_path, "resolved.json"))) {
      const std::string* bound = im_text(im_member(*sidecar, "pptx_sha256"));
      if (bound != nullptr && *bound == digest) refresh_document_steps(run_state, *document, *sidecar);
    }
    const std::set<std::string> typefaces = font_audit::typefaces_in_document(*document);
    if (typefaces.empty()) {
      evidence["font_audit"] = Json{{"missing", Json::array()}};
    } else if (const auto& catalog = font_audit::system_font_families(); !catalog.empty()) {
      const std::set<std::string> missing = font_audit::audit_typefaces(typefaces, catalog);
      evidence["font_audit"] = Json{{"missing", Json(std::vector<std::string>(missing.begin(), missing.end()))}};
    }
  }
  reopen_steps(run_state, {"host_repair_dialog"});
  restore_host_check(run_state, digest);
  auto merged = merge_inspect_into_run_state(run_state, evidence);
  if (!merged) return false;
  // Everything but the deferred font and host steps passed: the host opens these bytes unless it has.
  const bool waits_for_host = im_text_is(*merged, "next_step", "host_repair_dialog") ||
                              im_text_is(*merged, "next_step", "font_audit");
  const Json* record = im_member(*merged, "host_check");
  if (waits_for_host && !(record != nullptr && im_host_verdict_on(*record, digest))) {
    if (auto checked = im_host_check(pptx_path, digest, host_tools)) {
      (*merged)["host_check"] = std::move(*checked);
      restore_host_check(*merged, digest);
      reconcile_run_state(*merged);
      im_note_host_shielding(*merged, host_tools);
    }
  }
  std::string bytes = oxv::json::pretty(*merged);
  if (!folder->write_atomic(state_path.filename(), bytes)) return false;
  if (written != nullptr) *written = std::move(bytes);
  return true;
}

}  // namespace pptx_gen::page_repair

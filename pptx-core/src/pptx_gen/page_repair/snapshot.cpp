/*
 * Builds a deck's page records by joining, slide by slide, the slide XML, the request's outline
 * and page IR lists, and the gate report's contract step. The request lists are matched by
 * position alone, so element i has to describe slide i. The hash functions are shared with the run
 * state updates, which recompute the same values to detect change.
 */
#include "pptx_gen/page_repair/snapshot.h"

#include <algorithm>

#include "common/crypto.h"
#include "pptx_gen/document.h"
#include "pptx_gen/qa_gate/gate.h"
#include "pptx_gen/qa_gate/probes.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::page_repair {

namespace {

using oxv::Json;

// Shapes drawn from page IR carry names with this prefix; its presence marks a page IR page.
constexpr std::string_view kNativePageIrMarker = "name=\"OXVANTIS_PAGEIR_";

std::optional<uint64_t> snapshot_source_slide(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("source_slide");
  if (it == entry.end()) return std::nullopt;
  return oxv::json::as_u64(*it);
}

// The pointer leads into the request and is valid only while that object lives unchanged.
const Json* snapshot_array_entry(const Json& request, std::string_view pointer, std::size_t index) {
  const Json* list = oxv::json::pointer(request, pointer);
  if (list == nullptr || !list->is_array() || index >= list->size()) return nullptr;
  return &(*list)[index];
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return oxv::crypto::sha256_hex(bytes); }

std::vector<std::string> slide_hashes(const PptxDocument& document) {
  std::vector<std::string> hashes;
  hashes.reserve(document.slides.size());
  for (std::size_t i = 0; i < document.slides.size(); ++i) hashes.push_back(sha256_hex(document.slide_xml(i).value_or("")));
  return hashes;
}

std::optional<std::string> page_ir_hash(const Json& request, std::size_t index) {
  const Json* page = snapshot_array_entry(request, "/page_ir/pages", index);
  if (page == nullptr) return std::nullopt;
  // The element is serialized again before hashing, so whitespace in the request's original text
  // has no effect.
  return sha256_hex(oxv::json::compact(*page));
}

Json snapshot_pages(const PptxDocument& document, const Json& request, const qa_gate::QaGateReport& report) {
  const std::vector<uint64_t> text_fix = qa_gate::pages_needing_text_fix(document);
  // A page without a fault of its own passes only if the whole report passed. If the report failed
  // because of page 1, a faultless page 2 is recorded as "not_run".
  const std::string_view fallback = report.status == qa_gate::QaStatus::Passed ? "passed" : "not_run";
  const qa_gate::QaStep* contract = nullptr;
  for (const auto& step : report.steps)
    if (step.id == "page_ir_contract") contract = &step;

  Json pages = Json::array();
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    const std::string_view xml = document.slide_xml(i).value_or("");
    // The gate numbers pages from 1, while edit_index below keeps the position from 0.
    const uint64_t page = i + 1;
    Json issues = Json::array();
    if (contract != nullptr)
      for (const auto& issue : contract->issues) {
        const Json* at = issue.is_object() && issue.contains("page") ? &issue["page"] : nullptr;
        if (at != nullptr && at->is_number_integer() && oxv::json::as_u64(*at) == page) issues.push_back(issue);
      }
    // Residual slots are recorded but do not decide the status here; the text-fix list and
    // contract issues do.
    const bool needs_fix = std::find(text_fix.begin(), text_fix.end(), page) != text_fix.end() || !issues.empty();
    Json residual = Json::array();
    for (auto& slot : tmpl::residual_text_slots(xml)) residual.push_back(std::move(slot));
    Json record = {{"page", page},
                   {"edit_index", i},
                   {"page_xml_sha256", sha256_hex(xml)},
                   {"qa_status", needs_fix ? "needs_fix" : std::string(fallback)},
                   {"text_residual_slots", std::move(residual)},
                   {"contract_issues", std::move(issues)}};
    std::optional<uint64_t> source;
    // The outline's source slide takes precedence; the page IR entry is asked only when the
    // outline gives none.
    if (const Json* entry = snapshot_array_entry(request, "/outline", i)) source = snapshot_source_slide(*entry);
    if (!source)
      if (const Json* entry = snapshot_array_entry(request, "/page_ir/pages", i)) source = snapshot_source_slide(*entry);
    if (source) record["source_slide"] = *source;
    if (auto hash = page_ir_hash(request, i)) record["page_ir_hash"] = *hash;
    record["native_page_ir"] = xml.find(kNativePageIrMarker) != std::string_view::npos;
    pages.push_back(std::move(record));
  }
  return pages;
}

}  // namespace pptx_gen::page_repair

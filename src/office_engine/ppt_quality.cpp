/*
 * Merges the results of a page inspection into the facts of a deck, decides which pages need a
 * change and writes the facts as JSON. apply_inspection matches entries to pages by page number
 * and stores each as the page's inspection. PageFacts::needs_change and to_json both read that
 * stored value, so inspections have to be applied before either is called. The to_json overloads
 * build on one another, with the one for PageFacts nesting the rest.
 */
#include "office_engine/ppt_quality.h"

#include <algorithm>
#include <cmath>

namespace office_engine::ppt_quality {
namespace {

// A missing value becomes null instead of a missing key, so readers find the same keys in every
// object.
oxv::Json quality_optional_text(const std::optional<std::string>& text) {
  return text ? oxv::Json(*text) : oxv::Json(nullptr);
}

// Non-finite numbers have no JSON form; they are written as unknown.
oxv::Json quality_optional_number(const std::optional<double>& number) {
  return number && std::isfinite(*number) ? oxv::Json(*number) : oxv::Json(nullptr);
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
oxv::Json quality_texts(const std::vector<std::string>& texts) {
  oxv::Json out = oxv::Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

}  // namespace

// Deterministic issues settle the answer by themselves. An inspection counts only with medium or
// high severity and a verdict other than "pass". Given that, issues holding just
// "render_font_missing" give false, the same list with one more kind of issue gives true, and so
// does an empty list.
bool PageFacts::needs_change() const {
  if (!deterministic_issues.empty()) return true;
  if (!inspection) return false;
  const PageInspection& seen = *inspection;
  if (seen.severity != "high" && seen.severity != "medium") return false;
  if (seen.verdict == "pass") return false;
  // A page whose only problem is the rendering machine's fonts is not the deck's fault.
  return seen.issues.empty() ||
         std::any_of(seen.issues.begin(), seen.issues.end(),
                     [](const std::string& issue) { return issue != "render_font_missing"; });
}

// Handles each entry by itself: a malformed one is skipped and the rest still apply. Returns the
// number of entries applied, not of pages, so two entries for one page count twice and the later
// one stays.
std::uint64_t apply_inspection(DeckFacts& deck, const oxv::Json& inspection) {
  if (!inspection.is_array()) return 0;
  std::uint64_t applied = 0;
  for (const auto& entry : inspection) {
    if (!entry.is_object()) continue;
    const auto page_value = entry.find("page");
    // Only a JSON integer is accepted; 2.0 or "2" leads to the entry being skipped.
    if (page_value == entry.end() || !page_value->is_number_integer()) continue;
    const auto page = oxv::json::as_u64(*page_value);
    if (!page) continue;
    const auto facts = std::find_if(deck.pages.begin(), deck.pages.end(),
                                    [&](const PageFacts& candidate) { return candidate.page == *page; });
    // An entry for a page the deck does not have is ignored; no page is created for it.
    if (facts == deck.pages.end()) continue;

    // Built from scratch and moved in as a whole, so nothing of an earlier inspection of the page
    // survives, such as an old fix hint.
    PageInspection merged;
    if (const auto issues = entry.find("issues"); issues != entry.end() && issues->is_array()) {
      for (const auto& issue : *issues) {
        if (issue.is_string()) merged.issues.push_back(issue.get<std::string>());
      }
    }
    const auto verdict = entry.find("verdict");
    // The fallbacks "pass" and "low" are the values that needs_change treats as no reason to act.
    // An entry with high severity and issues but no readable verdict therefore does not mark the
    // page.
    merged.verdict = verdict != entry.end() && verdict->is_string() ? verdict->get<std::string>() : "pass";
    const auto severity = entry.find("severity");
    merged.severity = severity != entry.end() && severity->is_string() ? severity->get<std::string>() : "low";
    if (const auto hint = entry.find("fix_hint"); hint != entry.end() && hint->is_string())
      merged.fix_hint = hint->get<std::string>();
    if (const auto confidence = entry.find("confidence"); confidence != entry.end() && confidence->is_number())
      merged.confidence = oxv::json::as_f64(*confidence);
    facts->inspection = std::move(merged);
    ++applied;
  }
  return applied;
}

oxv::Json to_json(const PageInspection& inspection) {
  oxv::Json out = oxv::Json::object();
  out["verdict"] = inspection.verdict;
  out["severity"] = inspection.severity;
  out["issues"] = quality_texts(inspection.issues);
  out["fix_hint"] = quality_optional_text(inspection.fix_hint);
  out["confidence"] = quality_optional_number(inspection.confidence);
  return out;
}

// confidence_present is written independently of confidence, which is null when it is unset or not
// finite.
oxv::Json to_json(const EvidenceUnitFacts& unit) {
  oxv::Json out = oxv::Json::object();
  out["kind"] = unit.kind;
  out["source_refs"] = quality_texts(unit.source_refs);
  out["scope"] = quality_optional_text(unit.scope);
  out["time_range"] = quality_optional_text(unit.time_range);
  out["confidence_present"] = unit.confidence_present;
  out["confidence"] = quality_optional_number(unit.confidence);
  out["verification"] = quality_optional_text(unit.verification);
  out["unresolved_conflict"] = unit.unresolved_conflict;
  return out;
}

oxv::Json to_json(const InformationCoverage& coverage) {
  oxv::Json out = oxv::Json::object();
  out["total"] = coverage.total;
  out["editable"] = coverage.editable;
  return out;
}

oxv::Json to_json(const EditableInformationCounts& counts) {
  oxv::Json out = oxv::Json::object();
  out["title"] = to_json(counts.title);
  out["body"] = to_json(counts.body);
  out["key_numbers"] = to_json(counts.key_numbers);
  out["chart_labels"] = to_json(counts.chart_labels);
  out["sources"] = to_json(counts.sources);
  return out;
}

// Writes every key for every page; layout_selection, min_contrast_ratio and inspection are null
// when unknown.
oxv::Json to_json(const PageFacts& facts) {
  oxv::Json out = oxv::Json::object();
  out["page"] = facts.page;
  out["page_type"] = facts.page_type;
  out["layout_variant"] = facts.layout_variant;
  // The selection is JSON already and is copied in unchanged.
  out["layout_selection"] = facts.layout_selection ? *facts.layout_selection : oxv::Json(nullptr);
  out["title"] = facts.title;
  out["subtitle"] = facts.subtitle;
  out["subtitle_source"] = facts.subtitle_source;
  out["text_chars"] = facts.text_chars;
  out["paragraphs"] = facts.paragraphs;
  out["pictures"] = facts.pictures;
  out["charts"] = facts.charts;
  out["tables"] = facts.tables;
  out["expects_visual"] = facts.expects_visual;
  out["density"] = facts.density;
  out["contrast_checked"] = facts.contrast_checked;
  out["min_contrast_ratio"] = quality_optional_number(facts.min_contrast_ratio);
  out["image_text_balance"] = facts.image_text_balance;
  out["editable_information"] = to_json(facts.editable_information);
  out["fact_image_without_editable_layer"] = facts.fact_image_without_editable_layer;
  oxv::Json units = oxv::Json::array();
  for (const auto& unit : facts.evidence_units) units.push_back(to_json(unit));
  out["evidence_units"] = std::move(units);
  out["deterministic_issues"] = quality_texts(facts.deterministic_issues);
  // Null means that no inspection was applied to this page, which differs from one that passed.
  out["inspection"] = facts.inspection ? to_json(*facts.inspection) : oxv::Json(nullptr);
  return out;
}

}  // namespace office_engine::ppt_quality

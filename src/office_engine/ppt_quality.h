// What is known about each page of a generated deck after it has been inspected: counts read from the
// deck, the chosen layout, readability measures, editable coverage, evidence units, issues found by
// fixed rules and the visual verdict. The deck review fills these records, merges its verdicts into
// them with apply_inspection, asks each page needs_change and writes the records into its result.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace office_engine::ppt_quality {

// The visual verdict of one page.
struct PageInspection {
  std::string verdict;  // "pass" means no change is wanted
  std::string severity;
  std::vector<std::string> issues;
  std::optional<std::string> fix_hint;
  std::optional<double> confidence;
};

struct EvidenceUnitFacts {
  std::string kind;
  std::vector<std::string> source_refs;
  std::optional<std::string> scope;
  std::optional<std::string> time_range;
  bool confidence_present = false;
  std::optional<double> confidence;
  std::optional<std::string> verification;
  bool unresolved_conflict = false;
};

// Information items of one kind on a page, and how many of them are editable text rather than pixels.
struct InformationCoverage {
  std::uint64_t total = 0;
  std::uint64_t editable = 0;
};

struct EditableInformationCounts {
  InformationCoverage title;
  InformationCoverage body;
  InformationCoverage key_numbers;
  InformationCoverage chart_labels;
  InformationCoverage sources;
};

struct PageFacts {
  std::uint64_t page = 0;  // the key inspections are matched by
  std::string page_type;
  std::string layout_variant;
  // How the layout variant was chosen, already in its JSON form; null where none was recorded.
  std::optional<oxv::Json> layout_selection;
  std::string title;
  std::string subtitle;
  std::string subtitle_source;
  std::uint64_t text_chars = 0;
  std::uint64_t paragraphs = 0;
  std::uint64_t pictures = 0;
  std::uint64_t charts = 0;
  std::uint64_t tables = 0;
  bool expects_visual = false;
  std::string density;
  bool contrast_checked = false;
  std::optional<double> min_contrast_ratio;
  std::string image_text_balance;
  EditableInformationCounts editable_information;
  bool fact_image_without_editable_layer = false;
  std::vector<EvidenceUnitFacts> evidence_units;
  std::vector<std::string> deterministic_issues;
  std::optional<PageInspection> inspection;

  // True when a fixed-rule issue was found, or the inspection asks for a change: severity exactly
  // "high" or "medium", verdict not "pass", and some issue other than "render_font_missing" (or none).
  bool needs_change() const;
};

// The facts of a deck: one record per inspected page.
struct DeckFacts {
  std::vector<PageFacts> pages;
};

// Merges an array of per-page verdicts into the first page of the same number; entries without an
// unsigned integer `page` or without a matching page are skipped, a later entry replaces an earlier one.
// Returns how many entries were applied (0 for anything but an array). Never fails.
std::uint64_t apply_inspection(DeckFacts& deck, const oxv::Json& inspection);

// JSON objects with the members in declaration order; optional values and non-finite numbers as null.
oxv::Json to_json(const PageInspection& inspection);
oxv::Json to_json(const EvidenceUnitFacts& unit);
oxv::Json to_json(const InformationCoverage& coverage);
oxv::Json to_json(const EditableInformationCounts& counts);
oxv::Json to_json(const PageFacts& facts);

}  // namespace office_engine::ppt_quality

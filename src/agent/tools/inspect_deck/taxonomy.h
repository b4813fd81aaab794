// The fixed vocabulary of the deck review (verdicts, severities, issue ids with Chinese labels and
// definitions), built into the program as "visual-qa-taxonomy.json" and parsed once per process, and
// the check that holds a vision model's per-page verdict reply to it and to the pages it was asked
// about. The batch step, the receipt recorder, the resume and the evidence bundle's final check call
// validate_visual_verdicts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace agent::tools::inspect_deck {

// The embedded document, byte for byte.
extern const std::string_view kVisualQaTaxonomyJson;

struct VisualQaIssue {
  std::string id;
  std::string label_zh;
  std::string definition_zh;
};

struct VisualQaTaxonomy {
  std::uint64_t schema_version = 0;
  std::string taxonomy_id;
  std::vector<std::string> severities;  // stored order kept
  std::vector<std::string> verdicts;    // stored order kept
  std::vector<VisualQaIssue> issues;    // stored order kept
};

// Parses a taxonomy document: the five fields above are required, a repeated key is an error, other
// keys are skipped. Exposed for tests; the program uses visual_qa_taxonomy().
oxv::Result<VisualQaTaxonomy> load_visual_qa_taxonomy(std::string_view document);

// The process-wide taxonomy, parsed from kVisualQaTaxonomyJson on first use (concurrent first callers
// wait and share it). A parse failure is a defect of the program and stops it with
// "visual-qa-taxonomy.json must contain a valid VisualQaTaxonomy".
const VisualQaTaxonomy& visual_qa_taxonomy();

// Checks a parsed reply: an array with one verdict object per expected page (index i stands for page
// i + 1), every value from the taxonomy. Returns nothing when valid, else the first error object
// ("response_not_array", "invalid_verdict_shape", "invalid_verdict", "invalid_severity",
// "invalid_issues", "invalid_issue", "unknown_issue", "duplicate_issue", "invalid_pass_verdict",
// "invalid_non_pass_verdict", "invalid_confidence" or "page_coverage_mismatch"). Never fails itself.
std::optional<oxv::Json> validate_visual_verdicts(const oxv::Json& reply,
                                                  const std::vector<std::uint64_t>& page_indexes,
                                                  std::uint64_t total_pages);

}  // namespace agent::tools::inspect_deck

// Turns accepted verdict entries into the review's repair guidance: every entry's fix hint becomes the
// tool's own instruction (the model's sentence is never passed on as one), and the summary lists the
// pages that need fixing with the manifest objects and edit operations to use, and the pages whose only
// problem is the rendering machine's fonts. The batch step and the review's result call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "office_engine/ppt_quality.h"

namespace agent::tools::inspect_deck {

// One object of the deck's object manifest that a repair may address.
struct ManifestTarget {
  std::string object_id;  // trimmed, never empty
  std::string role;       // trimmed, empty when absent
  std::string kind;
  std::string text_role;
  std::vector<std::string> edit_ops;
  std::optional<std::string> element_id;
  std::optional<std::string> shape_name;
};

// The string elements of the entry's `issues`, in order, without "crowded_text" when the entry's
// crowding evidence is style-only.
std::vector<std::string> actionable_issues(const oxv::Json& entry);

// The tool's instruction for a page (1-based), a severity and issue ids.
std::string repair_instruction(std::uint64_t page, std::string_view severity, const std::vector<std::string>& issues);

// For every object element of an array: `visual_observation` (cut to 800 characters), `edit_index` and
// `fix_hint` rewritten in place. Anything else is left alone.
void annotate_verdict_entries(oxv::Json& review);

// For every entry of a page whose characters the host drew as boxes or not at all (its
// `rendered_glyph_findings`): the sentences naming the script, the characters and the font package that
// draws them follow the entry's `fix_hint`, and the hint of the summary's fixable page of the same number,
// whatever else those hints ask for. Called once every other hint is final, so none hides the font fix.
void join_font_fixes(oxv::Json& summary, oxv::Json& analysis);

// A manifest slide's 1-based page: its non-zero `page`, else `slide_index` + 1.
std::optional<std::uint64_t> slide_page_number(const oxv::Json& slide);

// A manifest object with a non-empty `object_id`; nothing otherwise.
std::optional<ManifestTarget> parse_manifest_target(const oxv::Json& object);

// The review's `summary` object: counts, coverage, worst severity, fixable pages with their targets
// bound to the manifest (none without one), and font-only warnings.
oxv::Json build_review_summary(const oxv::Json& review,
                               const std::vector<office_engine::ppt_quality::PageFacts>& page_facts,
                               std::uint64_t rendered_pages, std::uint64_t parse_error_batches,
                               const oxv::Json* manifest);

}  // namespace agent::tools::inspect_deck

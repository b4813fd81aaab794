// Reading and replacing the text slots of one slide, standalone or inside an open package with the styles
// its layout, master, theme and presentation give it. Replacement spreads new text over a paragraph's
// existing runs, so the template's run formatting survives, and then checks that the text still fits its
// boxes. Clone pages, the office engine's text gates, the contrast repairs and the probe call these.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/template/readers.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::tmpl {

// Key ("@shape:..." or the exact text of a slot or a run) to new text, applied in byte order of the keys.
using Replacements = std::map<std::string, std::string>;

struct ReplacementResult {
  std::string xml;
  std::vector<std::string> replaced;  // slot keys, in the order replaced
  std::size_t count = 0;              // entries of the replacement map
};

// Text edits keyed by the start of the a:t content they replace: (end, new text).
using TextEdits = std::map<std::size_t, std::pair<std::size_t, std::string>>;

oxv::Result<std::vector<oxv::Json>> detached_text_slots(std::string_view slide);
std::vector<oxv::Json> scan_text_slots_lenient(std::string_view slide, const TextStyleContext& context);
// {"replacement_key", "text", "residuals"} of the slots that still hold placeholder wording.
std::vector<oxv::Json> residual_text_slots(std::string_view slide);

oxv::Result<std::vector<oxv::Json>> current_document_text_slots(const PptxDocument& document, std::size_t index);
oxv::Result<ReplacementResult> replace_document_text_slots(const PptxDocument& document, std::size_t index,
                                                           const Replacements& replacements);
// replace_native_text_runs on the slide at `index` (key without "@"), then the capacity check of that
// slot before and after with the styles the slide inherits.
oxv::Result<std::string> replace_document_native_text_runs(const PptxDocument& document, std::size_t index,
                                                           std::string_view key, const std::vector<std::string>& texts);
oxv::Result<ReplacementResult> replace_slide_text_slots(std::string_view slide, const Replacements& replacements,
                                                        const TextStyleContext& context);

// Spreads one line over the runs that carry it, in proportion to their current lengths.
oxv::Status distribute_line_over_runs(const std::vector<const TextSlotRun*>& runs, std::string_view line,
                                      TextEdits& edits, std::string_view key);

}  // namespace pptx_gen::tmpl

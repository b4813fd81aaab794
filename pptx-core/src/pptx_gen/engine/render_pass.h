// The slide rendering pass of deck generation: every paginated page becomes one slide XML and its
// relationships, drawn from its page IR blueprint or rendered from the outline page on the deck's master,
// with native chart parts collected for the package and shape-drawn charts put in place of their frames.
// It also gathers the report blocks that go into the resolved request. Deck generation is the caller.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/engine/images.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/engine/outline.h"

namespace pptx_gen::engine {

// The relationship id a chart frame carries until its shapes replace it.
inline constexpr std::string_view kShapeChartMarker = "oxvantisNativeShapes";

struct DeckChart {
  std::string xml;
  std::string workbook;
};

struct RenderedDeck {
  std::vector<std::string> slides;
  std::vector<std::string> slide_rels;
  std::vector<DeckChart> charts;  // chart n is charts[n - 1]
  std::vector<oxv::Json> page_ir_entries;
  std::vector<std::pair<std::size_t, VisualFallbackKind>> fallback_marks;
};

struct RenderInputs {
  const std::vector<OutlinePage>& pages;  // paginated, layout variants set
  const oxv::Json& working_request;       // its page_ir
  const ResolvedDeckLook& look;
  const DeckImageRegistry& registry;
  const std::optional<std::string>& logo;
  std::string_view media_prefix;
};

// Renders page i and appends it to `deck`; shape-drawn chart notes go to `warnings`.
oxv::Status render_slide(RenderedDeck& deck, const RenderInputs& inputs, std::size_t i,
                         std::vector<std::string>& warnings);

// Writes `page_ir_render` and the fallback marks into the resolved request.
void write_report_blocks(const RenderedDeck& deck, oxv::Json& resolved);

}  // namespace pptx_gen::engine

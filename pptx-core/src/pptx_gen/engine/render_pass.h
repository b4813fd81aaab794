// The slide rendering pass of deck generation: every paginated page becomes one slide XML and its
// relationships, cloned from a template slide, drawn from its page IR blueprint or rendered from the outline
// page on the deck's master, with native chart parts collected for the package and shape-drawn charts put
// in place of their frames. On a user template, generated pages land on template layouts with their title
// and body placeholders, repeat the template's page pictures and copy its slide number. It also gathers
// the report blocks that go into the resolved request. Deck generation is the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/engine/images.h"
#include "pptx_gen/host_lines.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/object_manifest/slide_shapes.h"

namespace pptx_gen::engine {

// The relationship id a chart frame carries until its shapes replace it.
inline constexpr std::string_view kShapeChartMarker = "oxvantisNativeShapes";

struct DeckChart {
  std::string xml;
  std::string workbook;
};

// What became of the template's page pictures over the whole deck.
struct TemplateComponentCounts {
  uint64_t reused = 0;
  uint64_t unsupported_transform = 0;  // rotated or flipped
  uint64_t invalid_media = 0;
  uint64_t id_exhaustion = 0;

  uint64_t skipped() const { return unsupported_transform + invalid_media + id_exhaustion; }
};

struct RenderedDeck {
  std::vector<std::string> slides;
  // What the object manifest asks of each slide (one per slide), read by read_rendered_shapes once every
  // slide is rendered.
  std::vector<object_manifest::SlideShapes> slide_shapes;
  std::vector<std::string> slide_rels;
  std::vector<DeckChart> charts;  // chart n is charts[n - 1]
  std::vector<oxv::Json> page_ir_entries;
  std::vector<oxv::Json> clone_entries;
  std::vector<std::pair<std::size_t, VisualFallbackKind>> fallback_marks;
  TemplateComponentCounts template_components;
};

struct RenderInputs {
  const std::vector<OutlinePage>& pages;  // paginated, layout variants set
  const oxv::Json& working_request;       // its page_ir
  const ResolvedDeckLook& look;
  const DeckImageRegistry& registry;
  const std::optional<std::string>& logo;
  std::string_view media_prefix;  // "oxv_" on a template
  // The resolved request's paginated outline, where clone pages find their `template_body`; without it
  // the working request's outline is read.
  const oxv::Json* resolved_outline = nullptr;
  // The host's measures the page IR texts are fitted by (the request's "host_lines").
  const HostLineTable* host_lines = nullptr;
};

// Renders page i and appends it to `deck`; shape-drawn chart notes go to `warnings`.
oxv::Status render_slide(RenderedDeck& deck, const RenderInputs& inputs, std::size_t i,
                         std::vector<std::string>& warnings);

// Reads the shape facts of every rendered slide into deck.slide_shapes. A large deck's slides are read in
// shares at once, all but one on blocking pool threads; the facts are the same either way.
void read_rendered_shapes(RenderedDeck& deck);

// Writes `page_ir_render`, `template_static_components`, `template_clone` and the fallback marks into the
// resolved request; skipped template pictures are also told in `warnings`. `template_loaded` is whether the
// deck's look adopted a template.
void write_report_blocks(const RenderedDeck& deck, bool template_loaded, oxv::Json& resolved,
                         std::vector<std::string>& warnings);

// The slide relationships text without its notes slide relationships; every other byte stays.
std::string strip_notes_relationships(std::string_view rels);

// Puts the template's page pictures after the slide's group properties; without that anchor the slide
// stays as it is and the pictures count as invalid media.
void insert_template_components(std::string& slide_xml, std::string_view component_xml, uint64_t count,
                                TemplateComponentCounts& counts);

}  // namespace pptx_gen::engine

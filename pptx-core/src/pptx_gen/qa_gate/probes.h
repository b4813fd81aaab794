// Small probes over a saved deck and its render that the renderer, the QA gate, the rendered-text audit
// and page repair share: the slide canvas, the page count of a PDF, the slides that still hold placeholder
// wording, and the check of rendered page image sizes against the canvas. None of them fails: what cannot
// be read becomes an absent value or a status.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::qa_gate {

enum class QaStatus { Passed, NotRun, NeedsFix, Failed };

struct Canvas {
  int64_t cx = 0;
  int64_t cy = 0;
  bool operator==(const Canvas&) const = default;
};

struct PageDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PageDimensions&) const = default;
};

struct GeometryResult {
  std::optional<QaStatus> status;
  std::optional<std::string> message;
};

// The first sldSz of ppt/presentation.xml (any prefix) with both cx and cy.
std::optional<Canvas> document_canvas_size(const PptxDocument& document);
std::optional<Canvas> canvas_from_presentation_xml(std::string_view xml);

// "/Type" followed by "/Page" (not "/Pages"), counted over the whole file.
uint64_t count_pdf_pages(std::string_view pdf_bytes);

// 1-based numbers of the slides whose run text holds placeholder wording. Plain substring search over the
// raw XML, one pass per slide.
std::vector<uint64_t> pages_needing_text_fix(const PptxDocument& document);
// The run text of one slide as that scan collects it (pieces joined by line feeds, entities kept).
std::string raw_run_text(std::string_view slide_xml);

GeometryResult geometry_from_dimensions_for_canvas(const std::vector<PageDimensions>& pages, Canvas canvas);

}  // namespace pptx_gen::qa_gate

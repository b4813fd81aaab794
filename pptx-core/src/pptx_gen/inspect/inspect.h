// Read-only deck inspection: slide by slide, what a reader of the deck sees (title, subtitle, body
// bullets, speaker notes, whether it shows a picture, a chart or a table), an inferred page type and the
// text slots of its template placeholders. The office engine's inspect action sends the result JSON to
// the agent; external-edit recovery reads the records directly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::inspect {

struct SlideInsight {
  std::uint64_t index = 0;
  std::string title;
  std::string subtitle;
  std::vector<std::string> bullets;
  std::string notes;
  std::string layout_name;
  std::string page_type;
  oxv::Json visual = nullptr;  // {"kind": "image" | "placeholder", "caption"?} or null
  std::uint64_t visual_count = 0;
  bool has_visual = false;
  bool has_chart = false;
  bool has_table = false;
  std::vector<oxv::Json> text_slots;
  std::string text_read_status = "read";
  std::optional<std::string> text_read_error;

  oxv::Json to_json() const;
};

// One record per slide whose XML can be read, in slide order.
std::vector<SlideInsight> inspect_document(const PptxDocument& document);
std::vector<SlideInsight> inspect_document_with_page_ir(const PptxDocument& document, const oxv::Json* page_ir);
// {"slide_count", "text_read_complete", "slides", "name": ""}.
oxv::Json inspect_to_result_json_with_page_ir(const PptxDocument& document, const oxv::Json* page_ir);

// The paragraphs of one shape's XML, each trimmed, blank ones left out; a line break inside a paragraph
// stays a line feed.
std::vector<std::string> extract_shape_paragraphs(std::string_view shape_xml);
std::string extract_shape_text(std::string_view shape_xml);

// The speaker notes of one slide part as written: one line per paragraph of the notes slide's body
// placeholder (blank ones kept), the runs of a paragraph joined without a break, a line break a line feed,
// the slide-number field left out; the page's header, date, footer and slide number are not notes. ""
// when the slide has no notes slide or its notes slide no body placeholder.
std::string notes_text(const PptxDocument& document, std::string_view slide_part);

}  // namespace pptx_gen::inspect

// The shape facts the object manifest asks of one rendered slide (which p:cNvPr names are there, with
// which ids, and the frame of the shape each names), gathered in one pass as the render pass finishes the
// slide, so the manifest answers every object from them instead of reading the slide again per object.
// The deck engine's render pass fills them; the manifest reads them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/xml.h"

namespace pptx_gen::object_manifest {

struct SlideShapes {
  enum class Tag : uint8_t { Shape, NonVisual, Transform, Offset, Extent };
  // One tag the manifest's questions look at (shape elements, p:cNvPr, a:xfrm, a:off, a:ext), in document
  // order. Spans are into the slide XML the facts were read from.
  struct Event {
    oxv::xml::EventKind kind;
    Tag tag;
    bool prefixed_p = false;  // the qualified name is "p:cNvPr"
    std::size_t depth = 0;
    std::optional<oxv::xml::Span> first, second, third, fourth;  // name, id | x, y | cx, cy
    friend bool operator==(const Event&, const Event&) = default;
  };
  std::vector<Event> events;
  // False when the slide could not be read to its end: the manifest then asks the XML itself.
  bool complete = false;
};

// The plain form the renderer writes is read by a scanner of its own, anything else by the XML tokenizer;
// both give the same facts.
SlideShapes read_slide_shapes(std::string_view slide_xml);
// The facts as the XML tokenizer reads them, whatever the slide holds.
SlideShapes read_slide_shapes_tokenized(std::string_view slide_xml);

}  // namespace pptx_gen::object_manifest

#include "pptx_gen/object_manifest/slide_shapes.h"

namespace pptx_gen::object_manifest {

SlideShapes read_slide_shapes(std::string_view slide_xml) {
  using K = oxv::xml::EventKind;
  using Tag = SlideShapes::Tag;
  SlideShapes shapes;
  oxv::xml::Tokenizer tokenizer(slide_xml);
  auto span_of = [](const oxv::xml::Event& event, const char* attribute) -> std::optional<oxv::xml::Span> {
    if (const auto* a = event.attribute(attribute)) return a->raw_value;
    return std::nullopt;
  };
  while (true) {
    auto next = tokenizer.next();
    if (!next) return shapes;
    const oxv::xml::Event& event = **next;
    if (event.kind == K::end_of_input) break;
    if (event.kind != K::start_element && event.kind != K::empty_element && event.kind != K::end_element) continue;
    const std::string_view local = event.name.local;
    SlideShapes::Event out{event.kind, Tag::Shape, false, event.depth, {}, {}, {}, {}};
    if (local == "sp" || local == "pic" || local == "cxnSp" || local == "graphicFrame") {
      out.tag = Tag::Shape;
    } else if (local == "cNvPr") {
      out.tag = Tag::NonVisual;
      out.prefixed_p = event.name.qualified == "p:cNvPr";
      if (event.kind != K::end_element) out.first = span_of(event, "name"), out.second = span_of(event, "id");
    } else if (local == "xfrm") {
      out.tag = Tag::Transform;
    } else if (local == "off") {
      out.tag = Tag::Offset;
      if (event.kind != K::end_element) out.first = span_of(event, "x"), out.second = span_of(event, "y");
    } else if (local == "ext") {
      out.tag = Tag::Extent;
      if (event.kind != K::end_element) out.third = span_of(event, "cx"), out.fourth = span_of(event, "cy");
    } else {
      continue;
    }
    shapes.events.push_back(out);
  }
  shapes.complete = true;
  return shapes;
}

}  // namespace pptx_gen::object_manifest

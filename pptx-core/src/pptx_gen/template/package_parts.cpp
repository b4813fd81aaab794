/*
 * Answers questions about a package from its relationships, part names and markup, mostly without
 * keeping anything between calls. Lookups that find nothing give an empty result instead of an
 * error, so a chain from slide to layout to master to theme can stop early without special
 * handling. The one reader that can fail is the default text style scan, which walks the
 * presentation once and cuts one element out as markup that stands on its own. The choice of a
 * body placeholder works on parsed placeholders and relies on the type predicates defined first.
 */
#include "pptx_gen/template/package_parts.h"

#include <algorithm>

#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {

bool Placeholder::is_furniture() const { return type && (*type == "dt" || *type == "ftr" || *type == "sldNum"); }
// A placeholder with no type counts as body, while the other two predicates need a type to be
// present. A type such as "pic" is none of the three.
bool Placeholder::is_body() const { return !type || *type == "body" || *type == "subTitle"; }
bool Placeholder::is_title() const { return type && (*type == "title" || *type == "ctrTitle"); }

}  // namespace pptx_gen

namespace pptx_gen::tmpl {

// The first match decides: if its target does not resolve, the result is none and later
// relationships of the same kind are not tried.
std::optional<std::string> related_part(const PptxDocument& document, std::string_view part, std::string_view kind) {
  const std::string rels_name = rels_part_for(part);
  const std::string_view rels = document.part_text(rels_name).value_or(std::string_view{});
  for (const Rel& rel : parse_rels(rels)) {
    if (!rel.external && rel.kind() == kind) return resolve_target(part, rel.target);
  }
  return std::nullopt;
}

std::optional<Rel> theme_relationship(const std::vector<Rel>& rels) {
  for (const Rel& rel : rels) {
    if (!rel.external && rel.kind() == "theme") return rel;
  }
  return std::nullopt;
}

std::string_view part_text_or_empty(const PptxDocument& document, const std::optional<std::string>& part) {
  if (!part) return {};
  return document.part_text(*part).value_or(std::string_view{});
}

std::set<std::string> theme_part_names(const std::unordered_map<std::string, std::string>& parts) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : parts) {
    // The suffix keeps out relationship parts such as ppt/theme/_rels/theme1.xml.rels. The set
    // gives a sorted order that the unordered map lacks.
    if (name.starts_with("ppt/theme/") && name.ends_with(".xml")) out.insert(name);
  }
  return out;
}

// Runs in two states: without a capture it looks at the root and its direct children, with one it
// copies events until the element closes. Empty input means no style, not an error.
oxv::Result<std::optional<std::string>> presentation_default_text_style(std::string_view presentation) {
  using K = oxv::xml::EventKind;
  if (presentation.empty()) return std::optional<std::string>();
  oxv::xml::Tokenizer reader(presentation);
  // The element is cut out from under the root, so prefixes declared there would be unbound in the
  // result unless they are written onto it again.
  std::vector<std::pair<std::string, std::string>> namespaces;  // the root's, in its order
  std::optional<oxv::xml::Writer> capture;
  std::optional<std::string> captured;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      const oxv::xml::Error* error = reader.error();
      if (error != nullptr && error->kind == oxv::xml::ErrorKind::unclosed) {
        return oxv::fail("template presentation XML is incomplete");
      }
      return oxv::fail("template presentation XML: " + next.error());
    }
    const oxv::xml::Event& e = **next;
    if (e.kind == K::end_of_input) break;
    if (capture) {
      capture->copy(e);
      // Depth 1 marks the end of the captured element itself; deeper end tags are only copied. The
      // scan then goes on, so a second style or broken markup further down still fails the call.
      if (e.kind == K::end_element && e.depth == 1) {
        auto done = capture->finish();
        if (!done) return oxv::fail(done.error());
        captured = std::move(*done);
        capture.reset();
      }
      continue;
    }
    const bool element = e.kind == K::start_element || e.kind == K::empty_element;
    if (element && e.depth == 0) {
      for (const oxv::xml::Attribute& a : e.attributes) {
        if (a.name.qualified == "xmlns" || a.name.qualified.starts_with("xmlns:")) {
          namespaces.emplace_back(std::string(a.name.qualified), std::string(a.value));
        }
      }
      continue;
    }
    if (!element || e.depth != 1 || e.name.local != "defaultTextStyle") continue;
    if (captured) return oxv::fail("template has duplicate defaultTextStyle");
    oxv::xml::Writer writer(presentation);
    writer.open_tag(e.name.qualified);
    for (const oxv::xml::Attribute& a : e.attributes) writer.copy_attribute(a);
    for (const auto& [name, value] : namespaces) {
      // A declaration the element already carries wins. Writing the root's as well would give the
      // same attribute twice, which is not well-formed XML.
      const bool carried = std::any_of(e.attributes.begin(), e.attributes.end(),
                                       [&](const oxv::xml::Attribute& a) { return a.name.qualified == name; });
      if (!carried) writer.attribute(name, value);
    }
    // An empty element has no end event to wait for, so it is finished here.
    if (e.kind == K::empty_element) {
      writer.close_empty_tag();
      auto done = writer.finish();
      if (!done) return oxv::fail(done.error());
      captured = std::move(*done);
    } else {
      writer.close_tag();
      capture.emplace(std::move(writer));
    }
  }
  if (capture) return oxv::fail("template presentation XML is incomplete");
  return captured;
}

std::optional<Placeholder> largest_body_placeholder(const std::vector<Placeholder>& placeholders, int64_t width,
                                                    int64_t height) {
  // The product of two 64-bit sizes may not fit in 64 bits, so areas are computed in 128.
  const __int128 canvas = static_cast<__int128>(width) * height;
  if (canvas <= 0) return std::nullopt;
  std::optional<Placeholder> best;
  __int128 best_area = -1;
  for (const Placeholder& p : placeholders) {
    if (!p.is_body() || p.is_furniture() || !p.frame) continue;
    const __int128 area = static_cast<__int128>(p.frame->w) * p.frame->h;
    // area >= 0.15 × canvas, kept exact: 100 × area >= 15 × canvas.
    if (area * 100 < canvas * 15) continue;
    if (area >= best_area) {
      best_area = area;
      best = p;
    }
  }
  return best;
}

}  // namespace pptx_gen::tmpl

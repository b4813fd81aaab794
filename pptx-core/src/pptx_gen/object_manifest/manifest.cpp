/*
 * Lists the objects of each outline page with the params path they come from, the edit operations
 * they allow and their bounds, and stores the list in the params. The public builders end in
 * build_manifest and differ in the evidence they pass: none, the slide XML, or the XML with shape
 * facts read from it earlier. Where a slide's XML is given, named shapes on the slide decide which
 * text slots are listed; otherwise the params and the retained slots do. After an edit, the
 * retained slots are read from the old manifest, moved along with the slide operations and handed
 * to the new build before the old manifest is replaced.
 */
#include "pptx_gen/object_manifest/manifest.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/engine/chart_spec.h"

namespace pptx_gen::object_manifest {
namespace {

// Shape offsets and sizes are divided by these two constants, so the bounds are ratios of a slide
// of exactly this size.
constexpr double kSlideWidth = 12192000.0;
constexpr double kSlideHeight = 6858000.0;

using Json = oxv::Json;

// Looks through nested arrays and objects for one value that counts. A number counts even when it
// is 0, while false, null and blank strings do not: [0] is meaningful, ["", null, {}] is not.
bool is_meaningful(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return true;
  if (value.is_string()) return !oxv::text::trim(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) {
      if (is_meaningful(item)) return true;
    }
    return false;
  }
  return false;
}

// Narrower than is_meaningful: numbers, booleans and objects never count, so [["", "a"]] holds
// text while [5] and [{"a": "b"}] do not.
bool holds_text(const Json& value) {
  if (value.is_string()) return !oxv::text::trim(value.get_ref<const std::string&>()).empty();
  if (value.is_array())
    for (const auto& item : value)
      if (holds_text(item)) return true;
  return false;
}

// Takes a null pointer as a missing value, so a json_member result can be passed straight in.
bool is_non_blank_string(const Json* value) {
  return value && value->is_string() && !oxv::text::trim(value->get_ref<const std::string&>()).empty();
}

// The item's own references win, and the page's are used when the item has none that are
// meaningful. An item with [] on a page with "a" gives ["a"], because a single value is wrapped to
// keep the result an array.
Json source_refs_of(const Json* item, const Json& page) {
  const Json* pick = nullptr;
  if (item) pick = json_member(*item, "source_refs");
  if (!pick || !is_meaningful(*pick)) pick = json_member(page, "source_refs");
  if (!pick || !is_meaningful(*pick)) {
    // An array that is not meaningful is still copied whole; anything else gives nothing.
    if (pick && pick->is_array()) return *pick;
    return Json::array();
  }
  if (pick->is_array()) return *pick;
  return Json::array({*pick});
}

// The id uses the page number counted from 1. retained_text_slots and
// attach_object_manifest_after_edit build the same "slide-N:role" text to recognise objects, so
// the format must stay the same in all three.
Json new_object(uint64_t page, const std::string& role, const std::string& kind, std::optional<std::string> shape_name,
                std::string source_path, bool editable, Json edit_ops, Json source_refs) {
  // Room for the members written here and those its callers add (growing an object copies its members).
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(16);
  object["object_id"] = fmt::format("slide-{}:{}", page, role);
  object["role"] = role;
  object["kind"] = kind;
  if (shape_name) object["shape_name"] = *shape_name;
  object["source_path"] = std::move(source_path);
  object["editable"] = editable;
  // An object that is not editable gets no operations whatever the caller passed, so the two
  // members cannot disagree.
  object["edit_ops"] = editable ? std::move(edit_ops) : Json::array();
  object["source_refs"] = std::move(source_refs);
  // Stays null unless fill_bounds later finds usable bounds for the named shape.
  object["bounds"] = nullptr;
  return object;
}

// The whole text must be a number: "12" and "-5" are read, while "", "12px", " 12" and "+5" give
// nothing, as does a value too large for 64 bits.
std::optional<int64_t> integer(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds to six decimals: 4064000 of 12192000 gives 0.333333.
double ratio(double value, double whole) {
  const double scaled = value / whole * 1e6;
  return std::round(scaled) / 1e6;
}

// A group (grpSp) is left out on purpose of the walk: its name and transform lie outside these
// elements, so they are not taken for a shape's.
bool is_shape_element(std::string_view local) {
  return local == "sp" || local == "pic" || local == "cxnSp" || local == "graphicFrame";
}

// The size must be at least 1 each way, so a flat line with a height of 0 gets no bounds. The
// offset may be negative: x = -1219200 gives -0.1 for a shape that starts left of the slide.
std::optional<Json> bounds_of(std::optional<int64_t> x, std::optional<int64_t> y, std::optional<int64_t> cx,
                              std::optional<int64_t> cy) {
  if (!x || !y || !cx || !cy || *cx < 1 || *cy < 1) return std::nullopt;
  Json bounds = Json::object();
  bounds.get_ref<Json::object_t&>().reserve(6);
  bounds["unit"] = "ratio";
  bounds["source"] = "ooxml";
  bounds["x"] = ratio(double(*x), kSlideWidth);
  bounds["y"] = ratio(double(*y), kSlideHeight);
  bounds["width"] = ratio(double(*cx), kSlideWidth);
  bounds["height"] = ratio(double(*cy), kSlideHeight);
  return bounds;
}

// Walks the tags with a stack of open shapes, marks the one whose cNvPr has the name and collects
// its transform until it closes. The first shape of that name decides, even if it has no usable
// bounds. Names are compared as raw XML text, with entities left undecoded.
std::optional<Json> read_bounds(std::string_view xml, std::string_view shape_name) {
  oxv::xml::Tokenizer tokenizer(xml);
  struct Open {
    std::size_t depth;
    bool marked;
  };
  std::vector<Open> shapes;
  bool in_xfrm = false;
  std::optional<int64_t> x, y, cx, cy;
  while (true) {
    auto next = tokenizer.next();
    if (!next) return std::nullopt;
    const oxv::xml::Event& event = **next;
    using K = oxv::xml::EventKind;
    if (event.kind == K::end_of_input) return std::nullopt;
    const bool opens = event.kind == K::start_element || event.kind == K::empty_element;
    const std::string_view local = event.name.local;
    // An empty shape element has no cNvPr inside it, so nothing is pushed for it.
    if (event.kind == K::start_element && is_shape_element(local)) {
      shapes.push_back({event.depth, false});
      continue;
    }
    // The name belongs to the innermost open shape, which is the top of the stack.
    if (opens && local == "cNvPr" && !shapes.empty() && !shapes.back().marked) {
      if (const auto* name = event.attribute("name"); name && name->raw_value.of(xml) == shape_name)
        shapes.back().marked = true;
      continue;
    }
    const bool marked = !shapes.empty() && shapes.back().marked;
    if (marked && opens && local == "xfrm") {
      // An empty xfrm has no off or ext inside, so the flag is set just for a start tag.
      in_xfrm = event.kind == K::start_element;
      continue;
    }
    // The in_xfrm test is needed because extension lists also use elements called ext, which hold
    // no size.
    if (marked && in_xfrm && opens && (local == "off" || local == "ext")) {
      auto read = [&](const char* attr) -> std::optional<int64_t> {
        const auto* a = event.attribute(attr);
        return a ? integer(a->raw_value.of(xml)) : std::nullopt;
      };
      if (local == "off") {
        x = read("x");
        y = read("y");
      } else {
        cx = read("cx");
        cy = read("cy");
      }
      continue;
    }
    if (event.kind == K::end_element) {
      if (local == "xfrm") in_xfrm = false;
      // The depth pairs this end tag with the start tag that pushed the top entry.
      if (!shapes.empty() && is_shape_element(local) && shapes.back().depth == event.depth) {
        // The answer is given when the shape closes, by which time off and ext have both been seen
        // in whichever order they came.
        if (shapes.back().marked) return bounds_of(x, y, cx, cy);
        shapes.pop_back();
      }
    }
  }
}

// read_bounds over the shape facts of the slide: the same walk over the same tags.
std::optional<Json> indexed_bounds(const SlideShapes& facts, std::string_view xml, std::string_view shape_name) {
  using K = oxv::xml::EventKind;
  using Tag = SlideShapes::Tag;
  struct Open {
    std::size_t depth;
    bool marked;
  };
  std::vector<Open> shapes;
  bool in_xfrm = false;
  std::optional<int64_t> x, y, cx, cy;
  // The facts hold spans and not copied text, so `xml` must be the same text the facts were read
  // from.
  auto read = [&](const std::optional<oxv::xml::Span>& raw) -> std::optional<int64_t> {
    return raw ? integer(raw->of(xml)) : std::nullopt;
  };
  for (const SlideShapes::Event& event : facts.events) {
    const bool opens = event.kind == K::start_element || event.kind == K::empty_element;
    if (event.kind == K::start_element && event.tag == Tag::Shape) {
      shapes.push_back({event.depth, false});
      continue;
    }
    if (opens && event.tag == Tag::NonVisual && !shapes.empty() && !shapes.back().marked) {
      if (event.first && event.first->of(xml) == shape_name) shapes.back().marked = true;
      continue;
    }
    const bool marked = !shapes.empty() && shapes.back().marked;
    if (marked && opens && event.tag == Tag::Transform) {
      in_xfrm = event.kind == K::start_element;
      continue;
    }
    if (marked && in_xfrm && opens && (event.tag == Tag::Offset || event.tag == Tag::Extent)) {
      // An offset tag carries its values in the first and second spans, an extent tag in the third
      // and fourth.
      if (event.tag == Tag::Offset) {
        x = read(event.first);
        y = read(event.second);
      } else {
        cx = read(event.third);
        cy = read(event.fourth);
      }
      continue;
    }
    if (event.kind == K::end_element) {
      if (event.tag == Tag::Transform) in_xfrm = false;
      if (!shapes.empty() && event.tag == Tag::Shape && shapes.back().depth == event.depth) {
        if (shapes.back().marked) return bounds_of(x, y, cx, cy);
        shapes.pop_back();
      }
    }
  }
  return std::nullopt;
}

// One slide as the manifest sees it: its XML, and the shape facts the renderer read from it when there
// are complete ones; every question is answered from the facts then, else from the XML.
struct Evidence {
  // Both members are borrowed: the slide text and the facts must outlive this object.
  std::string_view xml;
  const SlideShapes* facts = nullptr;

  bool indexed() const { return facts && facts->complete; }

  // The prefixed_p test keeps this in step with has_named_shape, which looks for the literal
  // "<p:cNvPr". binding leaves the test out because named_shape_binding accepts any prefix.
  bool has_named(std::string_view shape_name) const {
    if (!indexed()) return has_named_shape(xml, shape_name);
    for (const SlideShapes::Event& event : facts->events)
      if (event.kind != oxv::xml::EventKind::end_element && event.tag == SlideShapes::Tag::NonVisual &&
          event.prefixed_p && event.first && event.first->of(xml) == shape_name)
        return true;
    return false;
  }

  oxv::Result<NamedShapeBinding> binding(std::string_view shape_name) const {
    if (!indexed()) return named_shape_binding(xml, shape_name);
    NamedShapeBinding out;
    for (const SlideShapes::Event& event : facts->events) {
      if (event.kind == oxv::xml::EventKind::end_element || event.tag != SlideShapes::Tag::NonVisual) continue;
      if (!event.first || event.first->of(xml) != shape_name) continue;
      // Counted before the id is looked at, so a shape without a usable id still makes the name
      // ambiguous, and shape_ids can be shorter than shape_count.
      ++out.shape_count;
      if (!event.second) continue;
      const std::string_view raw = event.second->of(xml);
      if (oxv::text::is_valid_utf8(raw)) out.shape_ids.emplace_back(raw);
    }
    return out;
  }

  std::optional<Json> bounds(std::string_view shape_name) const {
    return indexed() ? indexed_bounds(*facts, xml, shape_name) : read_bounds(xml, shape_name);
  }
};

// Objects without a shape name, such as notes and charts drawn as shapes, keep their null bounds.
void fill_bounds(Json& objects, const Evidence& evidence) {
  for (auto& object : objects) {
    const Json* name = json_member(object, "shape_name");
    if (!name || !name->is_string()) continue;
    if (auto bounds = evidence.bounds(name->get_ref<const std::string&>())) object["bounds"] = std::move(*bounds);
  }
}

// Meant for a count other than 1: 0 is reported as missing, 2 or more as ambiguous. Both callers
// rule out 1 first, which would be reported as missing here.
Json binding_diagnostic(const NamedShapeBinding& binding) {
  Json out = Json::object();
  out["code"] = binding.shape_count >= 2 ? "ambiguous_named_shape" : "missing_named_shape";
  out["shape_count"] = binding.shape_count;
  out["shape_ids"] = binding.shape_ids;
  return out;
}

// Text can be edited by shape name just when exactly one shape has that name. An object that fails
// this stays in the list, locked and with the reason in edit_binding. Notes carry no shape name
// and are passed over.
void check_text_bindings(Json& objects, const Evidence& evidence) {
  for (auto& object : objects) {
    const Json* kind = json_member(object, "kind");
    const Json* name = json_member(object, "shape_name");
    if (!kind || *kind != "text" || !name || !name->is_string()) continue;
    auto binding = evidence.binding(name->get_ref<const std::string&>());
    if (binding && binding->shape_count == 1) continue;
    object["editable"] = false;
    object["edit_ops"] = Json::array();
    // With two shapes of one name, fill_bounds has taken those of the first, which may not be the
    // shape meant.
    object["bounds"] = nullptr;
    if (binding) {
      object["edit_binding"] = binding_diagnostic(*binding);
    } else {
      Json diagnostic = Json::object();
      diagnostic["code"] = "named_shape_xml_invalid";
      diagnostic["message"] = binding.error();
      object["edit_binding"] = std::move(diagnostic);
    }
  }
}

// The empty result also serves as the test for "not a text slot": retained_text_slots and
// restrict_to_text_editing rely on it.
std::string_view shape_of_role(std::string_view role) {
  if (role == "title") return "OXVANTIS_TITLE";
  if (role == "subtitle") return "OXVANTIS_SUBTITLE";
  if (role == "body") return "OXVANTIS_BODY";
  return {};
}

// The position of a tag's end, quotes respected, or npos.
std::size_t tag_end(std::string_view xml, std::size_t from) {
  // Holds the quote character that is open, or 0 outside a value. In descr="a>b" the inner >
  // therefore does not end the tag, and an apostrophe between double quotes closes nothing.
  char quote = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Expects the text after the element name, such as ` id="4" name="X"/`. Here id is read and its
// value jumped over, then name is compared. Jumping whole values keeps a name= inside another
// attribute's text from matching, and the attribute must be called exactly "name".
bool tag_names(std::string_view tag, std::string_view shape_name) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < tag.size()) {
    while (i < tag.size() && (space(tag[i]) || tag[i] == '/')) ++i;
    const std::size_t name_begin = i;
    while (i < tag.size() && tag[i] != '=' && !space(tag[i]) && tag[i] != '/') ++i;
    const std::string_view attr = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') {
      // Steps forward when no attribute name was read, so the loop cannot stand still.
      if (attr.empty()) ++i;
      continue;
    }
    ++i;
    while (i < tag.size() && space(tag[i])) ++i;
    // A value without quotes ends the search with no match.
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return false;
    const char quote = tag[i++];
    const std::size_t value_end = tag.find(quote, i);
    if (value_end == std::string_view::npos) return false;
    if (attr == "name") return tag.substr(i, value_end - i) == shape_name;
    i = value_end + 1;
  }
  return false;
}

}  // namespace

// Reads to the end of the slide even after a match, since a later duplicate changes the count. For
// the same reason a parse error after the match still fails the whole call. The element is matched
// by its local name, whatever its prefix.
oxv::Result<NamedShapeBinding> named_shape_binding(std::string_view slide_xml, std::string_view shape_name) {
  oxv::xml::Tokenizer tokenizer(slide_xml);
  NamedShapeBinding binding;
  while (true) {
    auto next = tokenizer.next();
    if (!next) return oxv::fail(fmt::format("parse named shape binding: {}", next.error()));
    const oxv::xml::Event& event = **next;
    if (event.kind == oxv::xml::EventKind::end_of_input) return binding;
    if (event.kind != oxv::xml::EventKind::start_element && event.kind != oxv::xml::EventKind::empty_element) continue;
    if (event.name.local != "cNvPr") continue;
    const auto* name = event.attribute("name");
    if (!name || name->raw_value.of(slide_xml) != shape_name) continue;
    ++binding.shape_count;
    if (const auto* id = event.attribute("id")) {
      const std::string_view raw = id->raw_value.of(slide_xml);
      // The ids are copied into the JSON diagnostic, so text that is not valid UTF-8 is left out.
      if (oxv::text::is_valid_utf8(raw)) binding.shape_ids.emplace_back(raw);
    }
  }
}

// A plain scan that stops at the first match and does not check the XML as a whole. It can
// therefore find a shape on a slide where named_shape_binding fails; check_text_bindings then
// locks that object.
bool has_named_shape(std::string_view xml, std::string_view shape_name) {
  constexpr std::string_view kTag = "<p:cNvPr";
  for (std::size_t at = xml.find('<'); at != std::string_view::npos;) {
    const std::string_view rest = xml.substr(at);
    std::size_t skip_to = std::string_view::npos;
    // Comments, CDATA sections and processing instructions are skipped whole, so a tag written
    // inside them is not taken for a shape. One that is never closed ends the search.
    if (rest.starts_with("<!--")) {
      skip_to = xml.find("-->", at + 4);
      if (skip_to != std::string_view::npos) skip_to += 3;
    } else if (rest.starts_with("<![CDATA[")) {
      skip_to = xml.find("]]>", at + 9);
      if (skip_to != std::string_view::npos) skip_to += 3;
    } else if (rest.starts_with("<?")) {
      skip_to = xml.find("?>", at + 2);
      // The character after the tag name is checked so that a longer element name with the same
      // beginning does not match.
      if (skip_to != std::string_view::npos) skip_to += 2;
    } else if (rest.starts_with(kTag) && rest.size() > kTag.size() &&
               (rest[kTag.size()] == ' ' || rest[kTag.size()] == '\t' || rest[kTag.size()] == '\n' ||
                rest[kTag.size()] == '\r' || rest[kTag.size()] == '/' || rest[kTag.size()] == '>')) {
      const std::size_t end = tag_end(xml, at);
      const std::string_view tag = xml.substr(at + kTag.size(), end == std::string_view::npos ? std::string_view::npos
                                                                                               : end - at - kTag.size());
      if (tag_names(tag, shape_name)) return true;
      skip_to = end == std::string_view::npos ? end : end + 1;
    } else {
      skip_to = at + 1;
    }
    if (skip_to == std::string_view::npos) return false;
    at = xml.find('<', skip_to);
  }
  return false;
}

namespace {

// The manifest of the params, each slide checked against `evidence_at(i)` when it gives one.
template <class EvidenceAt>
oxv::Json build_manifest(const oxv::Json& params, const EvidenceAt& evidence_at, const RetainedSlots& retained) {
  // Stays empty when the outline is missing or not an array; the result is still a valid manifest
  // of version 1.
  Json slides = Json::array();
  const Json* outline = json_member(params, "outline");
  if (outline && outline->is_array()) {
    const Json* tmpl = json_member(params, "template");
    // Decides whether visuals, charts and tables may be edited: there must be no template, and
    // none recorded as adopted. Title, subtitle, body and notes do not depend on it.
    bool built_in = !tmpl || tmpl->is_null();
    if (const Json* adopted = oxv::json::pointer(params, "/master_resolution/template_adopted");
        adopted && adopted->is_boolean() && adopted->get<bool>())
      built_in = false;
    // The matching rule for page_ir elements is looser: a template is accepted if its mode is
    // "brand" and neither clone_slides nor page_sequence is true.
    bool template_allows_elements = true;
    if (tmpl && !tmpl->is_null()) {
      const Json* mode = oxv::json::pointer(params, "/template/mode");
      const Json* clone = oxv::json::pointer(params, "/template/clone_slides");
      const Json* sequence = oxv::json::pointer(params, "/template/page_sequence");
      if (!mode || *mode != "brand" || (clone && *clone == true) || (sequence && *sequence == true))
        template_allows_elements = false;
    }
    const Json* ir_pages = oxv::json::pointer(params, "/page_ir/pages");
    for (std::size_t i = 0; i < outline->size(); ++i) {
      const Json& page = (*outline)[i];
      // Ids count pages from 1 and source paths from 0: the first page has "slide-1:title" at
      // "/outline/0/title".
      const uint64_t n = i + 1;
      const std::optional<Evidence> xml = evidence_at(i);
      Json objects = Json::array();
      Json entry = Json::object();
      entry["page"] = n;
      entry["slide_index"] = i;
      // IR pages are matched to outline pages by position; an outline page past their end is
      // handled as having no elements.
      const Json* ir_page = ir_pages && ir_pages->is_array() && i < ir_pages->size() ? &(*ir_pages)[i] : nullptr;
      const Json* elements = ir_page ? json_member(*ir_page, "elements") : nullptr;
      // A page with elements is described by them alone: the branch ends in `continue`, so its
      // outline title, bullets, media and notes are not listed.
      if (elements && elements->is_array() && !elements->empty()) {
        const Json* ir_source = json_member(*ir_page, "source_slide");
        const Json* page_source = json_member(page, "source_slide");
        // A source_slide on either the IR page or the outline page locks the elements.
        const bool may_edit = template_allows_elements && (!ir_source || ir_source->is_null()) &&
                              (!page_source || page_source->is_null());
        for (std::size_t j = 0; j < elements->size(); ++j) {
          const Json& element = (*elements)[j];
          const Json* id = json_member(element, "id");
          const Json* kind = json_member(element, "kind");
          // A skipped element still uses up its index, so the source paths of those after it
          // remain right.
          if (!id || !id->is_string() || !kind || !kind->is_string()) continue;
          const std::string element_id = id->get<std::string>();
          const std::string shape = "OXVANTIS_PAGEIR_" + element_id;
          // Elements start locked and are opened by proof from the slide. Without XML, or with XML
          // that does not parse, they stay read-only, unlike the text slots below.
          bool editable = false;
          std::optional<NamedShapeBinding> bound;
          if (xml) {
            if (auto binding = xml->binding(shape)) {
              bound = *binding;
              editable = may_edit && binding->shape_count == 1;
            }
          }
          Json object = new_object(n, "element:" + element_id, kind->get<std::string>(), shape,
                                   fmt::format("/page_ir/pages/{}/elements/{}", i, j), editable,
                                   Json::array({"patch_page_ir"}), source_refs_of(&element, page));
          object["element_id"] = element_id;
          const Json* role = oxv::json::pointer(element, "/style/role");
          object["text_role"] = role ? *role : Json(nullptr);
          if (*kind == "text") {
            const Json* text = json_member(element, "text");
            object["text"] = text ? *text : Json(nullptr);
          }
          if (bound && bound->shape_count != 1) object["edit_binding"] = binding_diagnostic(*bound);
          objects.push_back(std::move(object));
        }
        if (xml) fill_bounds(objects, *xml);
        entry["objects"] = std::move(objects);
        entry["page_ir_native"] = true;
        slides.push_back(std::move(entry));
        continue;
      }

      auto text_slot = [&](const std::string& role, const char* key, bool present_without_evidence) {
        const std::string shape(shape_of_role(role));
        // With XML the slide alone decides: an empty title whose shape exists is listed, and a
        // filled one whose shape is gone is not. Without XML, a retained slot keeps a blank text
        // in the list.
        const bool exists = xml ? xml->has_named(shape)
                                : present_without_evidence || retained.contains({uint64_t(i), role});
        if (!exists) return;
        objects.push_back(new_object(n, role, "text", shape, fmt::format("/outline/{}/{}", i, key), true,
                                     Json::array({"set_object_text"}), source_refs_of(nullptr, page)));
      };
      text_slot("title", "title", is_non_blank_string(json_member(page, "title")));
      text_slot("subtitle", "subtitle", is_non_blank_string(json_member(page, "subtitle")));
      const Json* bullets = json_member(page, "bullets");
      text_slot("body", "bullets", bullets && holds_text(*bullets));

      // The role doubles as the key in the page. The params must hold a meaningful value and, if a
      // shape name and XML are both given, the slide must have that shape.
      auto media = [&](const std::string& role, const std::string& kind, std::optional<std::string> shape, Json ops,
                       bool editable, std::optional<std::string> rendering) {
        const Json* value = json_member(page, role.c_str());
        if (!value || !is_meaningful(*value)) return;
        if (shape && xml && !xml->has_named(*shape)) return;
        Json object = new_object(n, role, kind, shape, fmt::format("/outline/{}/{}", i, role), editable, std::move(ops),
                                 source_refs_of(value, page));
        if (rendering) object["rendering"] = *rendering;
        objects.push_back(std::move(object));
      };
      media("visual", "image", "OXVANTIS_VISUAL", Json::array({"set_visual_crop", "rebuild_slide"}), built_in,
            std::nullopt);
      if (const Json* chart = json_member(page, "chart")) {
        // A chart drawn as shapes has no single named shape to look for, so it is listed from the
        // params alone and can just be rebuilt with its slide. A spec that fails to parse is
        // treated like an ordinary chart.
        auto spec = engine::parse_chart_spec(*chart);
        if (spec && spec->chart_type.is_shape_drawn())
          media("chart", "chart", std::nullopt, Json::array({"rebuild_slide"}), built_in, "native_shapes");
        else
          media("chart", "chart", "OXVANTIS_CHART", Json::array({"set_chart_data"}), built_in, std::nullopt);
      }
      media("table", "table", "OXVANTIS_TABLE", Json::array({"rebuild_slide"}), built_in, std::nullopt);
      // Notes are taken from the params without a look at the slide XML.
      if (is_non_blank_string(json_member(page, "notes")))
        objects.push_back(new_object(n, "notes", "text", std::nullopt, fmt::format("/outline/{}/notes", i), true,
                                     Json::array({"set_notes"}), source_refs_of(nullptr, page)));
      if (xml) {
        // The order matters: check_text_bindings clears the bounds of objects it locks, and
        // fill_bounds run after it would put them back.
        fill_bounds(objects, *xml);
        check_text_bindings(objects, *xml);
      }
      entry["objects"] = std::move(objects);
      slides.push_back(std::move(entry));
    }
  }
  Json manifest = Json::object();
  // is_versioned accepts this number and no other, so the two must change together.
  manifest["schema_version"] = 1;
  manifest["slides"] = std::move(slides);
  return manifest;
}

}  // namespace

oxv::Json build_object_manifest_with(const oxv::Json& params, const std::vector<std::string>* evidence,
                                     const RetainedSlots& retained) {
  return build_manifest(
      params,
      [&](std::size_t i) -> std::optional<Evidence> {
        // Pages past the end of the evidence are built from the params and the retained slots.
        if (!evidence || i >= evidence->size()) return std::nullopt;
        return Evidence{(*evidence)[i]};
      },
      retained);
}

oxv::Json build_object_manifest(const oxv::Json& params) { return build_object_manifest_with(params, nullptr, {}); }

void store_object_manifest(oxv::Json& params, oxv::Json manifest) {
  // Params that are not an object are left as they are and the manifest is dropped.
  if (!params.is_object()) return;
  // Keys are removed the way the params' object map removes them: the last member takes the freed slot.
  oxv::json::swap_remove(params, "object_manifest");
  params["slide_object_manifest"] = std::move(manifest);
}

// With no slides to look at, bounds stay null and page_ir elements come out read-only.
void attach_object_manifest(oxv::Json& params) { store_object_manifest(params, build_object_manifest(params)); }

void attach_object_manifest_from_rendered(oxv::Json& params, const std::vector<std::string>& slides) {
  store_object_manifest(params, build_object_manifest_with(params, &slides, {}));
}

oxv::Json object_manifest_from_rendered(const oxv::Json& params, const std::vector<std::string>& slides,
                                        const std::vector<SlideShapes>& facts) {
  auto evidence_at = [&](std::size_t i) -> std::optional<Evidence> {
    if (i >= slides.size()) return std::nullopt;
    // Slides and facts are matched by position; a slide without facts is read from its XML.
    return Evidence{slides[i], i < facts.size() ? &facts[i] : nullptr};
  };
  return build_manifest(params, evidence_at, {});
}

void attach_object_manifest_from_rendered(oxv::Json& params, const std::vector<std::string>& slides,
                                          const std::vector<SlideShapes>& facts) {
  store_object_manifest(params, object_manifest_from_rendered(params, slides, facts));
}

// Can take editing away but never gives it back: objects whose name is bound to one shape are left
// untouched. Text elements from page_ir are checked too, as they also have a shape name.
void constrain_object_manifest_from_rendered(oxv::Json& manifest, const std::vector<std::string>& slides) {
  if (!manifest.is_object() || !manifest.contains("slides") || !manifest["slides"].is_array()) return;
  std::size_t position = 0;
  for (auto& entry : manifest["slides"]) {
    // Counted before any `continue`, so skipped entries do not shift the fallback position. A
    // valid slide_index takes precedence over it.
    std::size_t at = position++;
    if (!entry.is_object()) continue;
    if (const Json* index = json_member(entry, "slide_index"))
      if (auto n = oxv::json::as_u64(*index)) at = static_cast<std::size_t>(*n);
    if (at >= slides.size() || !entry.contains("objects") || !entry["objects"].is_array()) continue;
    check_text_bindings(entry["objects"], Evidence{slides[at]});
  }
}

// Gives null for a value that is not an object as well as for a missing key. The pointer leads
// into `object` and must not be used after that member is removed or the object is changed in a
// way that moves it.
const oxv::Json* json_member(const oxv::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The key written by store_object_manifest comes first; the other is read for params that do not
// have it.
const oxv::Json* manifest_of(const oxv::Json& params) {
  if (const Json* m = json_member(params, "slide_object_manifest")) return m;
  return json_member(params, "object_manifest");
}

// retained_text_slots reads "slides" without a further check and depends on this test.
bool is_versioned(const oxv::Json& manifest) {
  const Json* version = json_member(manifest, "schema_version");
  const Json* slides = json_member(manifest, "slides");
  return version && oxv::json::as_u64(*version) == std::optional<uint64_t>(1) && slides && slides->is_array();
}

// Collects the text slots that the stored manifest lists as editable, so they can survive a text
// that is now blank. Locked objects have no operations and are not collected.
RetainedSlots retained_text_slots(const oxv::Json& params) {
  RetainedSlots retained;
  const Json* current = manifest_of(params);
  if (current && is_versioned(*current)) {
    for (const auto& entry : (*current)["slides"]) {
      const Json* index = json_member(entry, "slide_index");
      const Json* objects = json_member(entry, "objects");
      auto i = index ? oxv::json::as_u64(*index) : std::nullopt;
      // The largest index is refused because adding 1 for the id would wrap to 0.
      if (!i || !objects || !objects->is_array() || *i == UINT64_MAX) continue;
      for (const auto& object : *objects) {
        const Json* role = json_member(object, "role");
        if (!role || !role->is_string()) continue;
        const std::string r = role->get<std::string>();
        const std::string_view shape = shape_of_role(r);
        if (shape.empty()) continue;
        const Json* id = json_member(object, "object_id");
        const Json* name = json_member(object, "shape_name");
        const Json* edit_ops = json_member(object, "edit_ops");
        // The object must agree with its position: for slide_index 1 and role "title" the id has
        // to be "slide-2:title" and the shape name the one shape_of_role gives.
        if (!id || *id != fmt::format("slide-{}:{}", *i + 1, r) || !name || *name != shape || !edit_ops ||
            !edit_ops->is_array())
          continue;
        bool text_op = false;
        for (const auto& op : *edit_ops) text_op = text_op || op == "set_object_text";
        if (text_op) retained.insert({*i, r});
      }
    }
  }
  return retained;
}

// Operations are rebuilt from the role and not filtered from the old list. Editable title,
// subtitle, body and notes keep one operation; media and page_ir elements become read-only, and an
// object already locked stays locked.
void restrict_to_text_editing(oxv::Json& manifest) {
  Json* slides = manifest.is_object() && manifest.contains("slides") ? &manifest["slides"] : nullptr;
  if (!slides || !slides->is_array()) return;
  for (auto& entry : *slides) {
    if (!entry.is_object() || !entry.contains("objects") || !entry["objects"].is_array()) continue;
    for (auto& object : entry["objects"]) {
      if (!object.is_object()) continue;
      const Json* role = json_member(object, "role");
      const std::string r = role && role->is_string() ? role->get<std::string>() : std::string();
      const bool editable = object.contains("editable") && object["editable"] == true;
      Json kept = Json::array();
      if (editable && !shape_of_role(r).empty()) kept.push_back("set_object_text");
      if (editable && r == "notes") kept.push_back("set_notes");
      object["editable"] = !kept.empty();
      object["edit_ops"] = std::move(kept);
    }
  }
}

// The old manifest must be read first, as the last step overwrites it. Operations are then
// replayed in their given order, since each index refers to the deck as the earlier ones left it.
// One without a usable index is passed over.
void attach_object_manifest_after_edit(oxv::Json& params, const oxv::Json& ops, const std::vector<std::string>& slides) {
  RetainedSlots retained = retained_text_slots(params);
  if (ops.is_array()) {
    for (const auto& op : ops) {
      const Json* name = json_member(op, "op");
      if (!name || !name->is_string()) continue;
      const std::string kind = name->get<std::string>();
      auto index_of = [&](const char* key) -> std::optional<uint64_t> {
        const Json* v = json_member(op, key);
        return v ? oxv::json::as_u64(*v) : std::nullopt;
      };
      // Moved slots go into a fresh set, so a slot already shifted is not met and shifted again.
      RetainedSlots next;
      if (kind == "add_slide") {
        auto at = index_of("at");
        if (!at) continue;
        // Adding at 1 turns slots on slides 0, 1, 2 into 0, 2, 3; the new slide starts with none.
        for (const auto& [i, role] : retained) next.insert({i >= *at ? i + 1 : i, role});
        retained = std::move(next);
      } else if (kind == "delete_slide") {
        auto d = index_of("index");
        if (!d) continue;
        for (const auto& [i, role] : retained)
          if (i != *d) next.insert({i > *d ? i - 1 : i, role});
        retained = std::move(next);
      } else if (kind == "rebuild_slide") {
        auto r = index_of("index");
        if (!r) continue;
        // A rebuilt slide loses its slots, so without XML its texts must be in the params to be
        // listed.
        std::erase_if(retained, [&](const auto& slot) { return slot.first == *r; });
      } else if (kind == "set_title" || kind == "set_subtitle" || kind == "set_bullets") {
        auto k = index_of("index");
        if (!k) continue;
        // The slot is kept whatever text was set, so clearing a title does not remove it from the
        // list.
        retained.insert({*k, kind == "set_title" ? "title" : kind == "set_subtitle" ? "subtitle" : "body"});
      } else if (kind == "set_object_text") {
        auto k = index_of("index");
        const Json* id = json_member(op, "object_id");
        if (!k || !id || !id->is_string() || *k == UINT64_MAX) continue;
        // Index and id must name the same slide: index 2 with "slide-3:body" keeps the body slot,
        // with "slide-2:body" it does nothing.
        for (const char* role : {"title", "subtitle", "body"})
          if (*id == fmt::format("slide-{}:{}", *k + 1, role)) retained.insert({*k, role});
      }
    }
  }
  Json manifest = build_object_manifest_with(params, &slides, retained);
  // The fresh build opens media and elements by its usual rules, so the text-only limit of a
  // recovered deck has to be applied again after each edit.
  if (const Json* level = oxv::json::pointer(params, "/external_semantic_recovery/level"); level && *level == "text_only")
    restrict_to_text_editing(manifest);
  store_object_manifest(params, std::move(manifest));
}

}  // namespace pptx_gen::object_manifest

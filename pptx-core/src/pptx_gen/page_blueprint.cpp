/*
 * Derives a summary document from a deck request and can store it in that request. Outline pages
 * and Page IR pages are paired by index: type, id and source slide prefer the IR page, components
 * come from its elements when it has some, and references are gathered from both. Lookups accept
 * null pointers and wrong types, so gaps end in defaults instead of errors. attach_page_blueprints
 * builds the document first, then applies the evidence check for cloned templates, and changes the
 * request only as its last step.
 */
#include "pptx_gen/page_blueprint.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace pptx_gen::page_blueprint {

namespace {

// Accepts a null or non-object `object`, so callers can chain lookups unchecked. The result points
// into `object` and lasts only while that is unchanged. A member that holds JSON null is found and
// gives a non-null pointer.
const oxv::Json* bp_member(const oxv::Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Compares exactly, so it needs the trimmed, lower-case form page_type_of returns.
bool is_structural(std::string_view page_type) {
  static constexpr std::string_view kStructural[] = {"cover",   "agenda",  "toc",     "catalog", "directory",
                                                     "section", "chapter", "divider", "closing"};
  return std::find(std::begin(kStructural), std::end(kStructural), page_type) != std::end(kStructural);
}

// The Page IR page's member when it has one, else the outline page's.
const oxv::Json* page_value(const oxv::Json* ir_page, const oxv::Json& page, std::string_view key) {
  // Presence decides, not type: an IR `page_type` of 7 beside an outline "cover" is chosen here,
  // and page_type_of then answers "content".
  if (const oxv::Json* own = bp_member(ir_page, key)) return own;
  return bp_member(&page, key);
}

std::string page_type_of(const oxv::Json* ir_page, const oxv::Json& page) {
  const oxv::Json* value = page_value(ir_page, page, "page_type");
  if (!value || !value->is_string()) return "content";
  return oxv::text::ascii_lower(oxv::text::trim(value->get_ref<const std::string&>()));
}

// Anything but an array adds nothing, which lets callers try several places and shapes. For an
// object the first of the four keys that holds a string decides, even if that string is blank:
// {"url": 5, "title": " A "} adds "A".
void collect_refs(const oxv::Json* list, std::vector<std::string>& out) {
  if (!list || !list->is_array()) return;
  for (const auto& item : *list) {
    std::string_view text;
    if (item.is_string()) {
      text = item.get_ref<const std::string&>();
    } else if (item.is_object()) {
      for (const char* key : {"url", "title", "id", "ref"}) {
        const oxv::Json* v = bp_member(&item, key);
        if (v && v->is_string()) {
          text = v->get_ref<const std::string&>();
          break;
        }
      }
    }
    text = oxv::text::trim(text);
    if (!text.empty()) out.emplace_back(text);
  }
}

oxv::Json components_of(const oxv::Json* ir_page, const oxv::Json& page) {
  oxv::Json components = oxv::Json::array();
  const oxv::Json* elements = bp_member(ir_page, "elements");
  // A non-empty `elements` array settles the components alone, even if none of its items is an
  // object. Without it they are inferred from the outline page below.
  if (elements && elements->is_array() && !elements->empty()) {
    for (const auto& element : *elements) {
      if (!element.is_object()) continue;
      auto text_or = [&](std::string_view key, std::string_view fallback) {
        const oxv::Json* v = bp_member(&element, key);
        return v && v->is_string() ? *v : oxv::Json(fallback);
      };
      // Writes null instead of leaving the key out, so components made from elements all carry the
      // same six keys.
      auto copy_or_null = [&](std::string_view pointer) {
        const oxv::Json* v = oxv::json::pointer(element, pointer);
        return v ? *v : oxv::Json(nullptr);
      };
      oxv::Json c = oxv::Json::object();
      c["id"] = text_or("id", "element");
      c["kind"] = text_or("kind", "shape");
      c["overflow"] = text_or("overflow", "fail");
      c["role"] = copy_or_null("/style/role");
      c["bounds"] = copy_or_null("/bounds");
      c["font_size"] = copy_or_null("/style/font_size");
      components.push_back(std::move(c));
    }
    return components;
  }
  auto add = [&](std::string_view id, std::string_view kind, std::string_view overflow) {
    oxv::Json c = oxv::Json::object();
    c["id"] = id;
    c["kind"] = kind;
    c["overflow"] = overflow;
    components.push_back(std::move(c));
  };
  // Inference from the outline: the title is unconditional, the body needs a non-empty bullet list
  // or subtitle, and table and chart need only the key. A page with subtitle "Q1" and a `table`
  // gives title, body, table, where only the table may paginate.
  add("title", "text", "fail");
  const oxv::Json* bullets = bp_member(&page, "bullets");
  const oxv::Json* subtitle = bp_member(&page, "subtitle");
  if ((bullets && bullets->is_array() && !bullets->empty()) ||
      (subtitle && subtitle->is_string() && !subtitle->get_ref<const std::string&>().empty()))
    add("body", "text", "fail");
  if (bp_member(&page, "table")) add("table", "table", "paginate");
  if (bp_member(&page, "chart")) add("chart", "chart", "fail");
  return components;
}

// Used when the IR page gives no usable /checks/max_text_lines. Like is_structural it expects a
// normalised page type.
uint64_t default_text_lines(std::string_view page_type) {
  if (page_type == "cover" || page_type == "section" || page_type == "chapter" || page_type == "divider") return 2;
  if (page_type == "agenda" || page_type == "toc" || page_type == "catalog" || page_type == "directory") return 12;
  if (page_type == "closing") return 3;
  return 8;
}

oxv::Json page_blueprint(std::size_t number, const oxv::Json& page, const oxv::Json* ir_page) {
  const std::string page_type = page_type_of(ir_page, page);
  oxv::Json bp = oxv::Json::object();
  bp["page"] = number;
  bp["page_type"] = page_type;
  const oxv::Json* page_id = page_value(ir_page, page, "page_id");
  bp["page_id"] = page_id ? *page_id : oxv::Json(nullptr);
  const oxv::Json* source_slide = page_value(ir_page, page, "source_slide");
  bp["source_slide"] = source_slide ? *source_slide : oxv::Json(nullptr);
  bp["components"] = components_of(ir_page, page);

  std::vector<std::string> refs;
  // `evidence` may be a list or an object holding `refs`. Both readings are tried and the one that
  // does not fit adds nothing.
  collect_refs(bp_member(&page, "source_refs"), refs);
  collect_refs(bp_member(&page, "evidence"), refs);
  collect_refs(oxv::json::pointer(page, "/evidence/refs"), refs);
  collect_refs(oxv::json::pointer(page, "/chart/source_refs"), refs);
  // The pointer lookups in this block dereference `ir_page`, which is null when the outline has
  // more pages than the IR.
  if (ir_page) {
    collect_refs(bp_member(ir_page, "source_refs"), refs);
    collect_refs(bp_member(ir_page, "evidence"), refs);
    collect_refs(oxv::json::pointer(*ir_page, "/evidence/refs"), refs);
    if (const oxv::Json* elements = bp_member(ir_page, "elements"); elements && elements->is_array())
      for (const auto& element : *elements) {
        collect_refs(bp_member(&element, "source_refs"), refs);
        collect_refs(oxv::json::pointer(element, "/chart/source_refs"), refs);
      }
  }
  // unique drops only neighbouring equals, so the sort has to come first. Refs b, a, b end as a,
  // b, and the order in the request is lost.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  oxv::Json evidence = oxv::Json::object();
  // The page type is tested before the refs, so a cover that cites sources stays "not_required"
  // but keeps its list. "missing" is the status attach_page_blueprints looks for.
  if (is_structural(page_type)) {
    evidence["status"] = "not_required";
    evidence["refs"] = refs;
  } else if (!refs.empty()) {
    evidence["status"] = "present";
    evidence["refs"] = refs;
  } else {
    evidence["status"] = "missing";
    evidence["refs"] = oxv::Json::array();
  }
  bp["evidence"] = std::move(evidence);

  oxv::Json capacity = oxv::Json::object();
  const oxv::Json* lines = ir_page ? oxv::json::pointer(*ir_page, "/checks/max_text_lines") : nullptr;
  std::optional<uint64_t> given = lines && lines->is_number_integer() ? oxv::json::as_u64(*lines) : std::nullopt;
  // Tests whether a number was obtained, not its value, so a converted 0 would stand. A
  // non-integer falls back to the page type's default, such as 2 for a cover.
  capacity["max_text_lines"] = given ? *given : default_text_lines(page_type);
  capacity["min_font_pt"] = (page_type == "cover" || page_type == "section") ? 20 : 12;
  capacity["overflow"] = "fail";
  oxv::Json overflow = oxv::Json::array();
  if (const oxv::Json* elements = bp_member(ir_page, "elements"); elements && elements->is_array())
    for (const auto& element : *elements) {
      const oxv::Json* id = bp_member(&element, "id");
      const oxv::Json* of = bp_member(&element, "overflow");
      // Lists only elements that state both members as strings. `components` fills in "element"
      // and "fail" instead, so the two lists can differ in length.
      if (!id || !id->is_string() || !of || !of->is_string()) continue;
      overflow.push_back(oxv::Json{{"id", *id}, {"overflow", *of}});
    }
  capacity["component_overflow"] = std::move(overflow);
  capacity["pagination"] = "explicit_pages_only";
  bp["capacity"] = std::move(capacity);

  const oxv::Json* assets = ir_page ? oxv::json::pointer(*ir_page, "/checks/required_assets") : nullptr;
  bp["required_assets"] = assets ? *assets : oxv::Json::array();
  return bp;
}

}  // namespace

oxv::Json build_page_blueprints(const oxv::Json& request) {
  oxv::Json pages = oxv::Json::array();
  const oxv::Json* outline = bp_member(&request, "outline");
  const oxv::Json* ir_pages = request.is_object() ? oxv::json::pointer(request, "/page_ir/pages") : nullptr;
  if (outline && outline->is_array()) {
    for (std::size_t i = 0; i < outline->size(); ++i) {
      // Pairing goes by position, not by `page_id`. With three outline pages and two IR pages the
      // third gets nullptr; IR pages beyond the outline are ignored. Numbers in the output start
      // at 1.
      const oxv::Json* ir_page = ir_pages && ir_pages->is_array() && ir_pages->size() > i ? &(*ir_pages)[i] : nullptr;
      pages.push_back(page_blueprint(i + 1, (*outline)[i], ir_page));
    }
  }
  oxv::Json document = oxv::Json::object();
  document["schema"] = kSchema;
  document["pages"] = std::move(pages);
  return document;
}

oxv::Status attach_page_blueprints(oxv::Json& request) {
  // `document` is a separate value, so `mode` and `slides` below can point into the request, which
  // stays untouched until the checks are over.
  oxv::Json document = build_page_blueprints(request);
  const oxv::Json* mode = request.is_object() ? oxv::json::pointer(request, "/template/mode") : nullptr;
  const oxv::Json* slides = request.is_object() ? oxv::json::pointer(request, "/template_profile/source_slides") : nullptr;
  if (mode && mode->is_string() && oxv::text::equal_ignoring_ascii_case(mode->get_ref<const std::string&>(), "clone") &&
      slides && slides->is_array() && !slides->empty()) {
    std::string missing;
    for (const auto& page : document["pages"]) {
      // The separator goes before each number except the first, so pages 2 and 5 give "2、5".
      if (page["evidence"]["status"] != "missing") continue;
      if (!missing.empty()) missing += "、";
      missing += std::to_string(page["page"].get<uint64_t>());
    }
    if (!missing.empty())
      return oxv::fail("page_blueprint_evidence_missing: 第 " + missing + " 页是事实页，必须提供 source_refs 或 chart.source_refs");
  }
  // Replaces any earlier `page_blueprints`. A request that is not an object is left alone and
  // still reported as success.
  if (request.is_object()) request["page_blueprints"] = std::move(document);
  return {};
}

}  // namespace pptx_gen::page_blueprint

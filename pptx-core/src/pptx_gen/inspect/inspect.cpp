/*
 * Turns slide XML into SlideInsight records in two stages: shapes recognised by fixed names supply
 * the title, subtitle, bullets and flags, then the document's text slots fill whichever text
 * fields stayed empty. Shapes are cut out of the raw slide XML by plain string search, while the
 * text inside a shape or a notes body is gathered by small state machines fed from a tokenizer.
 * The page type is inferred from the filled fields, so a step that changes a field has to run
 * before the inference. An optional page IR, matched to slides by position, can override the role
 * a shape's name suggests.
 */
#include "pptx_gen/inspect/inspect.h"

#include <algorithm>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/document.h"
#include "pptx_gen/edit/notes.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::inspect {
namespace {

using oxv::Json;

// Hands each event of an XML fragment to `on_event`, up to its end or the first fault.
template <typename OnEvent>
void inspect_xml_events(std::string_view xml, OnEvent&& on_event) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(xml, options);
  for (;;) {
    auto event = reader.next();
    // A fault and the end of input both return silently, so callers keep what they gathered and
    // cannot tell the two apart.
    if (!event) return;
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return;
    on_event(e);
  }
}

// inspect_slide takes text for Title, Subtitle and Body only. Caption and None both add nothing
// there, since captions are found by exact shape name in a separate loop.
enum class Role { None, Title, Subtitle, Body, Caption };

// The name is a copy, but xml is a view into the slide's XML and must not outlive it.
struct NamedShape {
  std::string name;
  std::string_view xml;
};

// Counts matches that do not overlap. The needle must not be empty, because the search advances by
// its length.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// The closing ">" in kOpen keeps <p:spPr> and <p:spTree> from matching. The search resumes just
// behind the opening tag, so shapes nested in groups are found too; pictures and graphic frames
// are not. A shape without a closing tag runs to the end of the text, and one without a name is
// left out.
std::vector<NamedShape> named_shapes(std::string_view xml) {
  std::vector<NamedShape> shapes;
  constexpr std::string_view kOpen = "<p:sp>", kClose = "</p:sp>";
  for (std::size_t at = xml.find(kOpen); at != std::string_view::npos; at = xml.find(kOpen, at + kOpen.size())) {
    const std::size_t end = xml.find(kClose, at);
    const std::string_view shape = xml.substr(at, end == std::string_view::npos ? std::string_view::npos
                                                                                 : end + kClose.size() - at);
    const std::size_t tag = shape.find("<p:cNvPr");
    if (tag == std::string_view::npos) continue;
    const std::size_t tag_end = shape.find("/>", tag);
    const std::string_view cnvpr = shape.substr(tag, tag_end == std::string_view::npos ? std::string_view::npos
                                                                                         : tag_end - tag);
    const std::size_t name = cnvpr.find("name=\"");
    if (name == std::string_view::npos) continue;
    const std::size_t quote = cnvpr.find('"', name + 6);
    if (quote == std::string_view::npos) continue;
    // The 6 is the length of name=" up to and including its quote. With name=" at 16 and the
    // closing quote at 26, the value starts at 22 and is 26 - 16 - 6 = 4 characters long. Entities
    // in it stay undecoded.
    shapes.push_back({std::string(cnvpr.substr(name + 6, quote - name - 6)), shape});
  }
  return shapes;
}

// Fallback when the page IR gives no role: an unknown id counts as Body, whereas role_of_text
// turns an unknown role into None.
Role role_of_id(std::string_view id) {
  if (id == "title") return Role::Title;
  if (id == "subtitle") return Role::Subtitle;
  if (id == "caption" || id == "source") return Role::Caption;
  return Role::Body;
}

Role role_of_text(std::string_view role) {
  if (role == "title") return Role::Title;
  if (role == "subtitle") return Role::Subtitle;
  if (role == "body") return Role::Body;
  if (role == "caption") return Role::Caption;
  return Role::None;
}

// Fixed names decide first. For a page IR shape the rest of the name is an element id, and that
// text element's /style/role wins over the id: "OXVANTIS_PAGEIR_title" is a Title unless its
// element says, for example, "body". A null page goes straight to the id, and a name of neither
// kind gives None.
Role shape_role(const std::string& name, const Json* page) {
  if (name == "OXVANTIS_TITLE") return Role::Title;
  if (name == "OXVANTIS_SUBTITLE") return Role::Subtitle;
  if (name == "OXVANTIS_BODY" || name.starts_with("oxv-template-body-")) return Role::Body;
  constexpr std::string_view kPageIr = "OXVANTIS_PAGEIR_";
  if (!name.starts_with(kPageIr)) return Role::None;
  const std::string id = name.substr(kPageIr.size());
  if (page && page->is_object() && page->contains("elements") && (*page)["elements"].is_array()) {
    for (const auto& element : (*page)["elements"]) {
      if (!element.is_object() || element.value("id", Json()) != id || element.value("kind", Json()) != "text") continue;
      if (const Json* role = oxv::json::pointer(element, "/style/role"); role && role->is_string())
        return role_of_text(role->get_ref<const std::string&>());
      // The first text element with this id settles the lookup; without a string role the id
      // decides below.
      break;
    }
  }
  return role_of_id(id);
}

// The order of the tests is the priority: a chart outranks a table, and both outrank bullets.
// Three bullets without subtitle or visual give "agenda", the same three with a subtitle
// "content", and with a visual "visual-story".
std::string infer_page_type(const SlideInsight& s) {
  if (s.has_chart) return "data-report";
  if (s.has_table) return "comparison";
  if (!s.bullets.empty()) {
    if (s.has_visual) return "visual-story";
    if (s.bullets.size() >= 3 && s.subtitle.empty()) return "agenda";
    return "content";
  }
  if (!s.subtitle.empty()) return "cover";
  if (!s.title.empty()) return "section";
  return "content";
}

// The texts of the slots of one placeholder type outside tables, untrimmed; "ctrTitle" counts as a title.
std::vector<std::string> slot_texts(const std::vector<Json>& slots, std::string_view type) {
  std::vector<std::string> out;
  for (const auto& slot : slots) {
    // A table_cell that is present but null still means the slot lies outside a table.
    const Json* cell = slot.is_object() && slot.contains("table_cell") ? &slot["table_cell"] : nullptr;
    if (cell && !cell->is_null()) continue;
    const Json* placeholder = slot.is_object() && slot.contains("placeholder_type") ? &slot["placeholder_type"] : nullptr;
    if (!placeholder || !placeholder->is_string()) continue;
    const std::string& kind = placeholder->get_ref<const std::string&>();
    if (kind != type && !(type == "title" && kind == "ctrTitle")) continue;
    const Json* text = slot.contains("text") ? &slot["text"] : nullptr;
    if (!text || !text->is_string() || oxv::text::trim(text->get_ref<const std::string&>()).empty()) continue;
    out.push_back(text->get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

// The speaker notes of one notes body placeholder, as written. Every text body in it gives
// its paragraphs, one line each: the runs and fields of a paragraph follow one another as they stand, a
// line break inside it is a line feed, and a blank paragraph stays an empty line. The slide-number field
// is left out, so a text body holding nothing else (the number on the notes page) adds nothing, and
// neither does a text body without any text. The text bodies follow one another in document order, one
// line feed between two. A part that stops being XML gives what was read before the fault.
std::string notes_part_text(std::string_view xml) {
  std::vector<std::string> bodies;
  std::vector<std::string> paragraphs;
  // Optional, so that an empty paragraph being read differs from being in no paragraph at all.
  std::optional<std::string> open;
  bool in_body = false, collecting = false, in_slide_number = false;
  // Runs at the start and end of a text body and once more after the input. A repeated call is
  // harmless: the paragraph list is empty by then, so nothing is added twice.
  const auto close_body = [&] {
    if (std::any_of(paragraphs.begin(), paragraphs.end(),
                    [](const std::string& p) { return !oxv::text::trim(p).empty(); }))
      bodies.push_back(joined(paragraphs));
    paragraphs.clear();
    open.reset();
    in_body = collecting = in_slide_number = false;
  };
  inspect_xml_events(xml, [&](const oxv::xml::Event& e) {
    const std::string_view local = e.name.local;
    switch (e.kind) {
      case oxv::xml::EventKind::start_element:
        if (local == "txBody") {
          close_body();
          in_body = true;
        }
        if (!in_body) break;
        if (local == "p") open.emplace();
        if (local == "t") collecting = true;
        if (local == "br" && open) *open += '\n';
        if (local == "fld") {
          const oxv::xml::Attribute* type = e.attribute("type");
          in_slide_number = type && type->value == "slidenum";
        }
        break;
      case oxv::xml::EventKind::empty_element:
        if (in_body && local == "br" && open) *open += '\n';
        // A self-closed paragraph raises no start and end pair, so its blank line has to be added
        // here.
        if (in_body && local == "p") paragraphs.emplace_back();
        break;
      case oxv::xml::EventKind::end_element:
        if (local == "txBody") close_body();
        if (local == "t") collecting = false;
        if (local == "fld") in_slide_number = false;
        if (local == "p" && open) {
          paragraphs.push_back(std::move(*open));
          open.reset();
        }
        break;
      case oxv::xml::EventKind::text:
      case oxv::xml::EventKind::cdata:
        if (collecting && open && !in_slide_number) *open += e.text;
        break;
      default: break;
    }
  });
  // Keeps the finished paragraphs when the input stopped inside a text body.
  close_body();
  return joined(bodies);
}

// The first title or subtitle shape with text wins, while bullets pile up from every Body shape in
// document order. A failed slot read is noted in the record and leaves the values from the named
// shapes standing.
SlideInsight inspect_slide(const PptxDocument& document, std::size_t index, std::string_view xml, const Json* page) {
  SlideInsight s;
  s.index = index;
  for (const auto& shape : named_shapes(xml)) {
    switch (shape_role(shape.name, page)) {
      case Role::Title:
        if (s.title.empty()) s.title = extract_shape_text(shape.xml);
        break;
      case Role::Subtitle:
        if (s.subtitle.empty()) s.subtitle = extract_shape_text(shape.xml);
        break;
      case Role::Body:
        for (auto& paragraph : extract_shape_paragraphs(shape.xml)) s.bullets.push_back(std::move(paragraph));
        break;
      default: break;
    }
    if (shape.name == "OXVANTIS_VISUAL") s.has_visual = true;
    if (shape.name == "OXVANTIS_CHART") s.has_chart = true;
    if (shape.name == "OXVANTIS_TABLE") s.has_table = true;
  }
  std::string caption;
  for (const auto& shape : named_shapes(xml)) {
    if (shape.name == "OXVANTIS_CAPTION" || shape.name == "OXVANTIS_VISUAL_CAPTION") {
      caption = extract_shape_text(shape.xml);
      break;
    }
  }
  // Counts the name anywhere in the slide XML, not just in <p:sp> shapes. Plain pictures are
  // counted below only if no shape carries that name.
  s.visual_count = count_of(xml, "name=\"OXVANTIS_VISUAL\"");
  if (!s.has_visual && xml.find("<p:pic>") != std::string_view::npos) {
    s.has_visual = true;
    s.visual_count = count_of(xml, "<p:pic>");
  }
  // A caption alone also marks the slide as having a visual: with a count of 0 its kind is
  // "placeholder", with 1 or more "image".
  if (!caption.empty() || s.has_visual) {
    s.has_visual = true;
    s.visual = Json::object();
    s.visual["kind"] = s.visual_count == 0 ? "placeholder" : "image";
    if (!caption.empty()) s.visual["caption"] = caption;
  }
  // The trailing space keeps longer element names such as <c:chartSpace from matching.
  if (xml.find("<c:chart ") != std::string_view::npos) s.has_chart = true;
  if (xml.find("<a:tbl>") != std::string_view::npos) s.has_table = true;
  // Inferred now so that the record has a type even if the slots cannot be read, and again below
  // once they have filled empty fields.
  s.page_type = infer_page_type(s);
  s.layout_name = s.page_type;

  auto slots = tmpl::current_document_text_slots(document, index);
  if (!slots) {
    s.text_read_status = "failed";
    s.text_read_error = slots.error();
  } else {
    s.text_slots = std::move(*slots);
    if (s.title.empty()) s.title = joined(slot_texts(s.text_slots, "title"));
    if (s.subtitle.empty()) s.subtitle = joined(slot_texts(s.text_slots, "subTitle"));
    if (s.bullets.empty()) s.bullets = slot_texts(s.text_slots, "body");
    s.page_type = infer_page_type(s);
    s.layout_name = s.page_type;
  }
  if (auto part = document.slide_part_name(index)) s.notes = notes_text(document, *part);
  return s;
}

}  // namespace

oxv::Json SlideInsight::to_json() const {
  Json out = Json::object();
  out["index"] = index;
  out["title"] = title;
  out["subtitle"] = subtitle;
  out["bullets"] = bullets;
  out["notes"] = notes;
  out["layout_name"] = layout_name;
  out["page_type"] = page_type;
  out["visual"] = visual;
  out["visual_count"] = visual_count;
  out["has_visual"] = has_visual;
  out["has_chart"] = has_chart;
  out["has_table"] = has_table;
  out["text_slots"] = Json(text_slots);
  out["text_read_status"] = text_read_status;
  out["text_read_error"] = text_read_error ? Json(*text_read_error) : Json(nullptr);
  return out;
}

// Only text inside a <t> within a paragraph counts, so whitespace between tags is dropped.
// Paragraphs " Plan ", " " and "A", break, "B" give {"Plan", "A\nB"}; a paragraph that never
// closes is not returned.
std::vector<std::string> extract_shape_paragraphs(std::string_view shape_xml) {
  std::vector<std::string> paragraphs;
  std::optional<std::string> open;
  bool collecting = false;
  inspect_xml_events(shape_xml, [&](const oxv::xml::Event& e) {
    const std::string_view local = e.name.local;
    switch (e.kind) {
      case oxv::xml::EventKind::start_element:
        if (local == "p") open.emplace();
        if (local == "t") collecting = true;
        break;
      case oxv::xml::EventKind::end_element:
        if (local == "t") collecting = false;
        if (local == "p" && open) {
          // kept is a view into the open paragraph, so it is copied into the list before the
          // reset.
          const std::string_view kept = oxv::text::trim(*open);
          if (!kept.empty()) paragraphs.emplace_back(kept);
          open.reset();
        }
        break;
      case oxv::xml::EventKind::empty_element:
        if (local == "br" && open) *open += '\n';
        break;
      case oxv::xml::EventKind::text:
      case oxv::xml::EventKind::cdata:
        if (collecting && open) *open += e.text;
        break;
      default: break;
    }
  });
  return paragraphs;
}

std::string extract_shape_text(std::string_view shape_xml) { return joined(extract_shape_paragraphs(shape_xml)); }

// Follows the slide's relationships to its notes: ppt/slides/slide3.xml is looked up in
// ppt/slides/_rels/slide3.xml.rels, and a target ../notesSlides/notesSlide3.xml becomes
// ppt/notesSlides/notesSlide3.xml. A step that finds nothing ends in "", so a part that cannot be
// read looks the same as having no notes.
std::string notes_text(const PptxDocument& document, std::string_view slide_part) {
  const std::size_t slash = slide_part.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string rels_name = std::string(slide_part.substr(0, slash)) + "/_rels/" +
                                std::string(slide_part.substr(slash + 1)) + ".rels";
  const auto rels = document.part_text(rels_name);
  if (!rels) return {};
  std::string target;
  constexpr std::string_view kRel = "<Relationship ";
  for (std::size_t at = rels->find(kRel); at != std::string_view::npos; at = rels->find(kRel, at + kRel.size())) {
    const std::size_t end = rels->find("/>", at);
    const std::string_view element = rels->substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const auto type = extract_attr(element, "Type");
    const auto found_target = extract_attr(element, "Target");
    // Matching the end of the type URI leaves its namespace prefix open; the first such
    // relationship with a target is used.
    if (type && type->ends_with("/notesSlide") && found_target) {
      target = *found_target;
      break;
    }
  }
  if (target.empty()) return {};
  const std::string notes_part = target.starts_with("../") ? "ppt/" + target.substr(3) : "ppt/slides/" + target;
  const auto notes = document.part_bytes(notes_part);
  if (!notes) return {};
  const auto body = pptx_gen::edit::notes_body_shape(*notes);
  return body ? notes_part_text(*body) : std::string();
}

// Slide i takes page i of the IR, or none if the IR is shorter. A slide whose XML cannot be read
// is skipped without renumbering: if the second of three fails, the records carry indexes 0 and 2.
std::vector<SlideInsight> inspect_document_with_page_ir(const PptxDocument& document, const oxv::Json* page_ir) {
  std::vector<SlideInsight> out;
  const Json* pages = page_ir && page_ir->is_object() && page_ir->contains("pages") ? &(*page_ir)["pages"] : nullptr;
  for (std::size_t i = 0; i < document.slides.size(); ++i) {
    auto xml = document.slide_xml(i);
    if (!xml) continue;
    const Json* page = pages && pages->is_array() && i < pages->size() ? &(*pages)[i] : nullptr;
    out.push_back(inspect_slide(document, i, *xml, page));
  }
  return out;
}

std::vector<SlideInsight> inspect_document(const PptxDocument& document) {
  return inspect_document_with_page_ir(document, nullptr);
}

oxv::Json inspect_to_result_json_with_page_ir(const PptxDocument& document, const oxv::Json* page_ir) {
  const auto insights = inspect_document_with_page_ir(document, page_ir);
  Json result = Json::object();
  // Counts the records, so a slide skipped above is not included. With no records at all,
  // text_read_complete is true.
  result["slide_count"] = insights.size();
  result["text_read_complete"] =
      std::all_of(insights.begin(), insights.end(), [](const SlideInsight& s) { return s.text_read_status == "read"; });
  Json slides = Json::array();
  for (const auto& insight : insights) slides.push_back(insight.to_json());
  result["slides"] = std::move(slides);
  result["name"] = "";
  return result;
}

}  // namespace pptx_gen::inspect

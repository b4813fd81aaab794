/*
 * Finds the text paragraphs of a slide's shapes and tables, gives each a key, and edits their runs
 * in place. collect_text_slots walks the shape elements and records for every run the byte range
 * of its text in the slide. The two editing functions look a slot up by key, turn its ranges into
 * a list of edits and splice them into the original string, leaving the other bytes as they were.
 * Because the slots hold offsets and not copies of the markup, they fit only the exact slide text
 * they were read from and must be collected again after an edit.
 */
#include "pptx_gen/template/text_slots.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {

namespace {

using K = oxv::xml::EventKind;

// The size is in the units of the sz attribute, hundredths of a point, so 1800 means 18 pt. It
// stays empty when no size is given.
struct RunProperties {
  bool bold = false;
  std::optional<uint32_t> size;
};

// An attribute that is absent leaves the value alone, which is how paragraph defaults carry over
// into a run. An sz that is present but not a whole number, such as "18.5", clears the size
// instead of keeping the inherited one.
void apply_run_attributes(const oxv::xml::Event& e, RunProperties& props) {
  for (const oxv::xml::Attribute& a : e.attributes) {
    if (a.name.qualified == "b") {
      props.bold = a.value == "1" || a.value == "true";
    } else if (a.name.qualified == "sz") {
      uint32_t value = 0;
      auto [end, ec] = std::from_chars(a.value.data(), a.value.data() + a.value.size(), value);
      if (ec == std::errc() && end == a.value.data() + a.value.size() && !a.value.empty()) props.size = value;
      else props.size.reset();
    }
  }
}

// Reads one shape or graphic frame element and appends its slots.
oxv::Status read_element_slots(std::string_view slide, Span span, std::size_t number, std::vector<TextSlot>& out) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(slide, span.begin, options);
  // Stands in until a cNvPr with an id is read, so a shape without one still gets a key, for
  // example "shape:index:3/p:1".
  std::string shape_id = fmt::format("index:{}", number);
  std::optional<std::string> name;
  uint64_t row = 0, column = 0, paragraphs = 0;
  bool in_cell = false, in_body = false, collecting = false;
  std::optional<std::pair<uint64_t, uint64_t>> cell;
  RunProperties paragraph_defaults, run_props;
  std::optional<TextSlot> open;
  std::size_t run_start = 0, text_start = 0;
  std::string buffer;
  for (;;) {
    auto next = reader.next();
    if (!next) return oxv::fail("template_clone_xml_invalid: " + next.error());
    const oxv::xml::Event& e = **next;
    if (e.kind == K::end_of_input) break;
    const std::string_view local = e.name.local;
    if (e.kind == K::start_element || e.kind == K::empty_element) {
      const bool start = e.kind == K::start_element;
      if (local == "cNvPr") {
        if (const auto* id = e.attribute("id")) shape_id = std::string(id->value);
        if (const auto* n = e.attribute("name")) name = std::string(n->value);
      } else if (local == "txBody") {
        if (start) in_body = true;
      } else if (local == "tr") {
        ++row;
        column = 0;
      } else if (local == "tc") {
        in_cell = true;
        ++column;
        cell = std::pair{row, column};
        // Paragraph numbers restart in each cell, as the cell's row and column are already part of
        // the key.
        paragraphs = 0;
      } else if (local == "p" && in_body) {
        // A self-closing paragraph is counted but opens no slot, so the numbers in the keys match
        // positions in the text body and not positions in the result.
        ++paragraphs;
        if (start) {
          TextSlot slot;
          if (in_cell) slot.table_cell = cell;
          const std::string cell_part = in_cell ? fmt::format("/cell:{}:{}", cell->first, cell->second) : "";
          // The second paragraph of shape 4 gets "shape:4/p:2"; the first one in row 2, column 3
          // of a table gets "shape:4/cell:2:3/p:1".
          slot.key = fmt::format("shape:{}{}/p:{}", shape_id, cell_part, paragraphs);
          slot.shape_id = shape_id;
          slot.shape_name = name;
          slot.element_start = span.begin;
          slot.element_end = span.end;
          slot.paragraph = paragraphs;
          slot.paragraph_start = e.span.begin;
          open = std::move(slot);
          // Resetting here stops one paragraph's defaults from reaching the next. It also discards
          // a defRPr read before the paragraph, such as one in the body's list style.
          paragraph_defaults = RunProperties{};
        }
      } else if (local == "r" || local == "fld") {
        // A run starts from its paragraph's defaults, and its own rPr then overrides them. Fields
        // count as runs too, which the editing functions have to allow for.
        run_props = paragraph_defaults;
        run_start = e.span.begin;
      } else if (local == "rPr") {
        apply_run_attributes(e, run_props);
      } else if (local == "defRPr") {
        apply_run_attributes(e, paragraph_defaults);
      } else if (local == "t" && start && open) {
        collecting = true;
        buffer.clear();
        text_start = e.span.end;
      } else if (local == "br" && open) {
        // The break becomes part of the slot's text but belongs to no run, so the slot's text can
        // be longer than its runs' texts together.
        open->text += '\n';
        ++open->explicit_line_breaks;
      }
    } else if ((e.kind == K::text || e.kind == K::cdata) && collecting) {
      buffer += e.text;
    } else if (e.kind == K::end_element) {
      if (local == "txBody") {
        in_body = false;
      } else if (local == "tc") {
        in_cell = false;
      } else if (local == "t" && collecting && open) {
        TextSlotRun run;
        run.text = buffer;
        run.size = run_props.size;
        run.bold = run_props.bold;
        run.run_start = run_start;
        run.text_start = text_start;
        // The range runs from the end of the start tag to the beginning of the end tag, so
        // replacing it leaves both tags standing.
        run.text_end = e.span.begin;
        run.line_breaks_before = open->explicit_line_breaks;
        open->text += buffer;
        open->runs.push_back(std::move(run));
        collecting = false;
      } else if (local == "p" && open) {
        open->paragraph_end = e.span.end;
        // Paragraphs without a run are dropped, though their number stays used up.
        if (!open->runs.empty()) out.push_back(std::move(*open));
        open.reset();
      }
      // The tokenizer reads on through the whole slide, so without this stop the slots of the
      // following shapes would be added under this one.
      if (e.depth == 0) break;  // the element's own end tag
    }
    if (e.kind == K::empty_element && e.depth == 0) break;
  }
  return {};
}

}  // namespace

oxv::Result<std::vector<TextSlot>> collect_text_slots(std::string_view slide) {
  std::vector<TextSlot> out;
  const std::vector<Span> elements = shape_elements(slide);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string_view element = elements[i].of(slide);
    if (!element.starts_with("<p:sp") && !element.starts_with("<p:graphicFrame")) continue;
    // The index counts the skipped elements as well, so it gives the position among all shape
    // elements. The first element that cannot be read fails the whole call.
    OXV_TRY_VOID(read_element_slots(slide, elements[i], i + 1, out));
  }
  return out;
}

// Takes exactly one text per run, in run order. The edits are applied only after every run has
// passed its checks, so a failure yields no partly changed slide.
oxv::Result<std::string> replace_native_text_runs(std::string_view slide, std::string_view key,
                                                  const std::vector<std::string>& texts) {
  OXV_TRY(auto slots, collect_text_slots(slide));
  const TextSlot* slot = nullptr;
  for (const TextSlot& s : slots) {
    if (s.key != key) continue;
    // Two shapes with the same id produce equal keys; the call refuses to choose between them.
    if (slot != nullptr) return oxv::fail("native_text_run_binding_invalid");
    slot = &s;
  }
  if (slot == nullptr || slot->runs.size() != texts.size()) return oxv::fail("native_text_run_binding_invalid");
  std::vector<oxv::xml::Edit> edits;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TextSlotRun& run = slot->runs[i];
    // This slice reaches from the run's start tag to its text, so it shows whether the run is a
    // field. A line break is refused because it would need an element of its own between runs.
    const std::string_view head = slide.substr(run.run_start, run.text_start - run.run_start);
    if (head.find("<a:fld") != std::string_view::npos || texts[i].find_first_of("\n\r") != std::string::npos) {
      return oxv::fail("native_text_field_or_break_unsupported");
    }
    edits.push_back({Span{run.text_start, run.text_end}, oxv::xml::escape_markup(texts[i])});
  }
  return oxv::xml::splice(slide, std::move(edits));
}

namespace {

// Requires "#" and six hexadecimal digits in either case: "#1a2B3c" passes and is later written as
// "1A2B3C". Bytes from 0x80 up are rejected before the digit lookup sees them.
oxv::Status check_native_text_color(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return oxv::fail("native_text_color_invalid");
  for (char c : color.substr(1)) {
    if (static_cast<unsigned char>(c) >= 0x80 || oxv::text::hex_digit_value(c) < 0) return oxv::fail("native_text_color_invalid");
  }
  return {};
}

}  // namespace

oxv::Result<std::string> set_native_text_color(std::string_view slide, std::string_view key, std::string_view color) {
  // Checking here as well reports a bad colour before the slide is parsed.
  OXV_TRY_VOID(check_native_text_color(color));
  OXV_TRY(auto slots, collect_text_slots(slide));
  return set_native_text_color(slide, slots, key, color);
}

// The slots must have been collected from this same slide text, since their offsets are used to
// cut it.
oxv::Result<std::string> set_native_text_color(std::string_view slide, const std::vector<TextSlot>& slots,
                                               std::string_view key, std::string_view color) {
  OXV_TRY_VOID(check_native_text_color(color));
  const std::string digits = oxv::text::ascii_upper(color.substr(1));
  const TextSlot* slot = nullptr;
  for (const TextSlot& s : slots) {
    if (s.key != key) continue;
    if (slot != nullptr) return oxv::fail("native_text_color_binding_invalid");
    slot = &s;
  }
  if (slot == nullptr) return oxv::fail("native_text_color_binding_invalid");
  const std::string_view paragraph = slide.substr(slot->paragraph_start, slot->paragraph_end - slot->paragraph_start);
  OXV_TRY(auto runs, element_ranges(paragraph, "a:r"));
  // The counts must agree so that the whole paragraph gets the colour. With two plain runs and a
  // field, the slot has three runs but only two a:r elements are found, and the call fails.
  if (runs.empty() || runs.size() != slot->runs.size()) return oxv::fail("native_text_color_runs_unsupported");
  const std::string fill = fmt::format("<a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill>", digits);
  std::vector<oxv::xml::Edit> edits;
  for (const Span& run_span : runs) {
    // Ranges found inside the run are relative to it; adding this base makes them offsets in the
    // slide.
    const std::size_t base = slot->paragraph_start + run_span.begin;
    const std::string_view run = run_span.of(paragraph);
    OXV_TRY(auto properties, element_ranges(run, "a:rPr"));
    if (properties.empty()) {
      const std::size_t gt = run.find('>');
      if (gt == std::string_view::npos) return oxv::fail("native_text_color_run_invalid");
      // The schema puts a:rPr first in a run, hence the insertion directly after the run's start
      // tag.
      edits.push_back({Span{base + gt + 1, base + gt + 1}, "<a:rPr>" + fill + "</a:rPr>"});
      continue;
    }
    if (properties.size() > 1) return oxv::fail("native_text_color_properties_ambiguous");
    const std::string_view rpr = properties[0].of(run);
    const std::size_t rpr_base = base + properties[0].begin;
    if (rpr.ends_with("/>")) {
      // Reopens the self-closing element with its attributes intact and puts the fill inside.
      edits.push_back({Span{rpr_base, rpr_base + rpr.size()},
                       std::string(rpr.substr(0, rpr.size() - 2)) + ">" + fill + "</a:rPr>"});
      continue;
    }
    oxv::xml::Options options;
    options.fragment = true;
    oxv::xml::Tokenizer reader(rpr, options);
    // The depth is 1 directly inside a:rPr. Only children at that level count, so a fill nested in
    // the outline a:ln is neither replaced nor taken for the text's own fill.
    std::size_t depth = 0, insert_at = 0;
    std::vector<Span> fills;
    std::size_t child_start = 0;
    bool in_child = false;
    bool child_is_fill = false, child_is_line = false;
    static constexpr std::string_view kFills[] = {"a:noFill", "a:blipFill", "a:solidFill", "a:gradFill", "a:pattFill", "a:grpFill"};
    auto is_fill = [](std::string_view name) {
      for (std::string_view f : kFills) if (f == name) return true;
      return false;
    };
    for (;;) {
      auto next = reader.next();
      if (!next) {
        const oxv::xml::Error* error = reader.error();
        if (error != nullptr && error->kind == oxv::xml::ErrorKind::unexpected_end) return oxv::fail("native_text_color_xml_invalid");
        return oxv::fail(next.error());
      }
      const oxv::xml::Event& e = **next;
      if (e.kind == K::end_of_input) break;
      if (e.kind == K::start_element) {
        if (depth == 0) insert_at = e.span.end;  // just after the a:rPr start tag
        if (depth == 1) {
          child_start = e.span.begin;
          in_child = true;
          child_is_fill = is_fill(e.name.qualified);
          child_is_line = e.name.qualified == "a:ln";
        }
        ++depth;
      } else if (e.kind == K::empty_element) {
        if (depth == 1) {
          // The schema wants the fill after a:ln and before the effects and fonts, so the
          // insertion point moves behind the outline when there is one.
          if (e.name.qualified == "a:ln") insert_at = e.span.end;
          if (is_fill(e.name.qualified)) fills.push_back(e.span);
        }
      } else if (e.kind == K::end_element) {
        if (depth == 0) return oxv::fail("native_text_color_xml_invalid");
        --depth;
        // After the decrement, depth 1 means that a direct child has just closed, so the range
        // from its start tag to here covers it completely.
        if (depth == 1 && in_child) {
          if (child_is_line) insert_at = e.span.end;
          if (child_is_fill) fills.push_back(Span{child_start, e.span.end});
          in_child = false;
        }
      }
    }
    if (fills.size() > 1) return oxv::fail("native_text_color_fill_ambiguous");
    if (fills.size() == 1) {
      // An existing fill of whichever kind is replaced where it stands, which keeps the order of
      // the children valid.
      edits.push_back({Span{rpr_base + fills[0].begin, rpr_base + fills[0].end}, fill});
    } else {
      edits.push_back({Span{rpr_base + insert_at, rpr_base + insert_at}, fill});
    }
  }
  return oxv::xml::splice(slide, std::move(edits));
}

}  // namespace pptx_gen::tmpl

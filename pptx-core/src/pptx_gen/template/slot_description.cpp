/*
 * Turns scanned text slots into JSON records by cutting each slot's shape, paragraph and run
 * markup out of the slide by byte offset and resolving it against the inherited styles. The
 * offsets must therefore come from the very slide text that is passed in. The placeholder type,
 * box and style chain are worked out once per slot, and its runs then take size, language and
 * fonts from that chain. A size, language, type or box that cannot be found is reported as null,
 * not as an error.
 */
#include "pptx_gen/template/slot_description.h"

#include <cmath>

#include "pptx_gen/emu.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template/text_style.h"

namespace pptx_gen::tmpl {

namespace {

// Halves round away from zero. Large values are clamped before the cast, because converting a
// double outside the range of int64_t is undefined, and NaN becomes 0. The limit of 9.2e18 lies a
// little inside the true one of about 9.223e18.
int64_t round_emu(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::round(value));
}

oxv::Json size_json(const std::optional<uint32_t>& size) { return size ? oxv::Json(*size) : oxv::Json(nullptr); }
// Sizes are in hundredths of a point, so 1850 becomes 18.5; a missing size stays null and does not
// turn into 0.
oxv::Json points_json(const std::optional<uint32_t>& size) {
  return size ? oxv::Json(double(*size) / 100.0) : oxv::Json(nullptr);
}

// Table styles are not followed, so a cell's typeface that did not come from the run or its paragraph
// is only a candidate.
void mark_table_style_unresolved(oxv::Json& bindings) {
  for (oxv::Json& b : bindings) {
    auto source = b.find("source");
    // A binding whose source is missing or not a string does not count as the cell's own and is
    // marked too.
    const bool own = source != b.end() && source->is_string() &&
                     (source->get_ref<const std::string&>() == "run" || source->get_ref<const std::string&>() == "paragraph");
    if (own) continue;
    // Read before the field is nulled below, so that the typeface survives as the candidate.
    oxv::Json candidate = b.contains("typeface") ? b["typeface"] : oxv::Json(nullptr);
    b["typeface"] = nullptr;
    b["status"] = "unresolved";
    b["candidate_typeface"] = std::move(candidate);
    b["reason"] = "table_style_inheritance_unresolved";
  }
}

}  // namespace

oxv::Json bounds_object(const Box& box) {
  const int64_t v[4] = {round_emu(box.x), round_emu(box.y), round_emu(box.w), round_emu(box.h)};
  oxv::Json out = oxv::Json::object();
  out.get_ref<oxv::Json::object_t&>().reserve(6);
  out["x"] = v[0];
  out["y"] = v[1];
  out["w"] = v[2];
  out["h"] = v[3];
  out["unit"] = "emu";
  oxv::Json px = oxv::Json::array();
  // Computed from the rounded EMU values, not from the box, so both forms agree. At 12700 EMU to
  // the point, 1000000 is 78.74 points; ten times that rounds to 787, which gives 78.7.
  for (int64_t value : v) px.push_back(std::round(double(value) / double(kEmuPerPoint) * 10.0) / 10.0);
  out["px"] = std::move(px);
  return out;
}

std::vector<oxv::Json> slot_descriptions(std::string_view slide, const std::vector<TextSlot>& slots,
                                         const TextStyleContext& context) {
  std::vector<oxv::Json> out;
  out.reserve(slots.size());
  // Filled at the first slot that has a frame and reused for the rest of the slide, so the group
  // scan runs at most once.
  std::optional<std::vector<GroupTransform>> groups;
  for (const TextSlot& slot : slots) {
    const std::string_view shape = slide.substr(slot.element_start, slot.element_end - slot.element_start);
    const std::string_view paragraph = slide.substr(slot.paragraph_start, slot.paragraph_end - slot.paragraph_start);
    std::optional<std::string> placeholder_type = first_element_attribute(shape, "p:ph", "type");
    if (!placeholder_type) {
      // A placeholder on the slide may carry no type of its own; it is then taken from the layout
      // placeholder with the same idx.
      if (auto layout_ph = placeholder_by_idx(context.layout, shape)) {
        placeholder_type = first_element_attribute(*layout_ph, "p:ph", "type");
      }
    }
    // For a table cell the shape is the whole graphic frame, so its box is looked up by row and
    // column, both counted from 1.
    std::optional<Frame> frame = slot.table_cell ? table_cell_text_box(shape, slot.table_cell->first, slot.table_cell->second)
                                                 : shape_text_box(shape, context);
    oxv::Json bounds = nullptr;
    if (frame) {
      if (!groups) groups = group_transforms(slide);
      // The offset of the element tells which groups enclose the shape and so have to be applied
      // to its frame.
      bounds = bounds_object(map_through_groups(*frame, slot.element_start, *groups));
    }
    const StyleChain chain = style_chain(context, shape, paragraph);
    const std::optional<uint32_t> inherited = inherited_font_size(chain);
    oxv::Json runs = oxv::Json::array();
    for (const TextSlotRun& run : slot.runs) {
      // Only the markup ahead of the run's text, where its properties stand; the text is passed on
      // separately.
      const std::string_view run_xml = slide.substr(run.run_start, run.text_start - run.run_start);
      const std::optional<std::string> language = run_language(chain, run_xml);
      oxv::Json bindings = run_font_bindings(context, chain, run.text, run_xml, shape, language);
      if (slot.table_cell) mark_table_style_unresolved(bindings);
      // The run's own size wins over the inherited one. The font_size_source field below repeats
      // this choice, so the two must change together.
      const std::optional<uint32_t> size = run.size ? run.size : inherited;
      // Records are made with room for their members, which growing an object would copy.
      oxv::Json r = oxv::Json::object();
      r.get_ref<oxv::Json::object_t&>().reserve(7);
      r["text"] = run.text;
      r["font_size_sz100"] = size_json(size);
      r["font_size"] = points_json(size);
      r["bold"] = run.bold;
      r["language"] = language ? oxv::Json(*language) : oxv::Json(nullptr);
      r["font_bindings"] = std::move(bindings);
      r["font_size_source"] = run.size ? "local" : inherited ? "template_inheritance" : "unresolved";
      runs.push_back(std::move(r));
    }
    // A slot is summed up by its first run: its size, else the inherited one, and its boldness. A
    // slot without runs reports the inherited size and is not bold.
    const std::optional<uint32_t> slot_size = !slot.runs.empty() && slot.runs[0].size ? slot.runs[0].size : inherited;
    oxv::Json d = oxv::Json::object();
    d.get_ref<oxv::Json::object_t&>().reserve(16);
    d["slot"] = slot.key;
    // The leading "@" is what replace_slide_text_slots strips to recover the slot key, so this
    // value can be handed back as a replacement key unchanged.
    d["replacement_key"] = "@" + slot.key;
    d["shape_id"] = slot.shape_id;
    d["element_id"] = slot.shape_name ? oxv::Json(*slot.shape_name) : oxv::Json(nullptr);
    d["shape_name"] = d["element_id"];
    d["paragraph"] = slot.paragraph;
    d["placeholder_type"] = placeholder_type ? oxv::Json(*placeholder_type) : oxv::Json(nullptr);
    if (slot.table_cell) {
      d["table_cell"] = oxv::Json{{"row", slot.table_cell->first}, {"column", slot.table_cell->second}};
    } else {
      d["table_cell"] = nullptr;
    }
    d["text"] = slot.text;
    d["explicit_line_breaks"] = slot.explicit_line_breaks;
    d["runs"] = std::move(runs);
    d["font_size_sz100"] = size_json(slot_size);
    d["font_size"] = points_json(slot_size);
    d["bold"] = !slot.runs.empty() && slot.runs[0].bold;
    d["bounds"] = std::move(bounds);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<oxv::Json> slide_slot_descriptions(std::string_view slide) {
  return scan_text_slots_lenient(slide, TextStyleContext{});
}

}  // namespace pptx_gen::tmpl

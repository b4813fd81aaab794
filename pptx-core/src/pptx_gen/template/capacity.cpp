/*
 * Measures replaced template text with the fonts, sizes and spacing its runs resolve to, and
 * refuses a replacement whose box would need more room than it may take. The check collects the
 * slots of the slide before and after replacement, groups them by shape or table cell, and
 * measures both versions of each touched box at the width of the new box. The old text's measure
 * serves as a second allowance beside the box size. Slots carry offsets into the slide they were
 * collected from, so a slot list must be passed together with that same slide text.
 */
#include "pptx_gen/template/capacity.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/font_audit.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/text_style.h"
#include "pptx_gen/text_metrics.h"

namespace pptx_gen::tmpl {

namespace {

// Shape slots before cell slots of the same shape, then by row and column.
using BoxKey = std::tuple<std::string, bool, uint64_t, uint64_t>;

// A slot outside a table gets false and zeros, so its key differs from every cell key of the same
// shape, even one for row 0, column 0.
BoxKey box_key(const TextSlot& slot) {
  if (slot.table_cell) return {slot.shape_id, true, slot.table_cell->first, slot.table_cell->second};
  return {slot.shape_id, false, 0, 0};
}

// The resolved typeface wins over the raw one; the result is empty when neither is a string.
std::string typeface_of(const oxv::Json& binding) {
  if (binding["typeface"].is_string()) return binding["typeface"].get<std::string>();
  if (binding["raw_typeface"].is_string()) return binding["raw_typeface"].get<std::string>();
  return "";
}

// An absent attribute counts as 0; marL="342900" gives 27 points.
double emu_attr_points(std::string_view tag, std::string_view name) {
  auto raw = extract_attr(tag, name);
  if (!raw) return 0;
  int64_t value = int_attribute(tag, name, 0);
  return double(value) / double(kEmuPerPoint);
}

}  // namespace

// Heights add up over the paragraphs while the width is that of the widest line, so one long line
// is enough to fail the caller's width check. An unresolved font size or margins that use up the
// width end in an error, not an estimate.
oxv::Result<Measure> measure_slot_paragraphs(std::string_view slide, const std::vector<const TextSlot*>& slots,
                                             const TextStyleContext& context, double width) {
  Measure total;
  uint64_t previous = 0;
  for (const TextSlot* slot : slots) {
    const std::string_view shape = slide.substr(slot->element_start, slot->element_end - slot->element_start);
    const std::string_view paragraph = slide.substr(slot->paragraph_start, slot->paragraph_end - slot->paragraph_start);
    const StyleChain chain = style_chain(context, shape, paragraph);
    const std::optional<uint32_t> inherited = inherited_font_size(chain);
    // The largest run, in hundredths of a point, sets the line height of the whole paragraph; a
    // run's own size wins over the inherited one.
    std::optional<uint32_t> largest;
    for (const TextSlotRun& run : slot->runs) {
      const std::optional<uint32_t> size = run.size ? run.size : inherited;
      if (size) largest = std::max(largest.value_or(0), *size);
    }
    if (!largest) {
      return oxv::fail(fmt::format("template_clone_capacity_unresolved: {} 缺少可验证字号，需先解析继承字体", slot->key));
    }
    const std::string_view ppr = tag_text(paragraph, "<a:pPr").value_or(std::string_view{});
    const double mar_l = emu_attr_points(ppr, "marL"), mar_r = emu_attr_points(ppr, "marR");
    // Negative margins count as 0 here and so do not widen the column.
    const double available = width - std::max(mar_l, 0.0) - std::max(mar_r, 0.0);
    if (available <= 0) return oxv::fail(fmt::format("template_clone_text_capacity: {} 段落缩进占满文本框", slot->key));
    const double size = double(*largest) / 100.0;
    // Spacing below the font size is raised to it: 18 pt text gets 21.6 pt lines without a:lnSpc,
    // and 18 pt lines when a:lnSpc asks for 12.
    const double line_height = std::max(spacing_points(paragraph, "a:lnSpc", size).value_or(1.2 * size), size);
    const double before = spacing_points(paragraph, "a:spcBef", size).value_or(0.0);
    const double after = spacing_points(paragraph, "a:spcAft", size).value_or(0.0);
    // Skipped paragraph numbers still take up height, counted in lines of the current paragraph: a
    // slot in paragraph 4 right after one in paragraph 1 adds two lines.
    if (slot->paragraph > previous + 1) total.height += double(slot->paragraph - previous - 1) * line_height;
    const std::string_view body = tag_text(shape, "<a:bodyPr").value_or(std::string_view{});
    const bool wrap = extract_attr(body, "wrap") != std::optional<std::string>("none");
    uint64_t lines = 1, line_index = 0;
    double line_width = 0;
    for (const TextSlotRun& run : slot->runs) {
      // The break count runs from the start of the paragraph, so only the difference is new: runs
      // with 0 and then 2 breaks go from one line to three.
      if (run.line_breaks_before > line_index) {
        total.width = std::max(total.width, line_width);
        lines += run.line_breaks_before - line_index;
        line_width = 0;
        line_index = run.line_breaks_before;
      }
      const std::optional<uint32_t> run_size = run.size ? run.size : inherited;
      if (!run_size) return oxv::fail(fmt::format("template_clone_capacity_unresolved: {} 有未解析字号的 run", slot->key));
      const std::string_view run_xml = slide.substr(run.run_start, run.text_start - run.run_start);
      const std::optional<std::string> language = run_language(chain, run_xml);
      TextLayoutStyle style;
      style.latin_typeface = typeface_of(font_binding(context, chain, run_xml, shape, "latin", "Latn"));
      style.east_asian_typeface =
          typeface_of(font_binding(context, chain, run_xml, shape, "ea", font_audit::han_script_for_language(language)));
      style.size_pt = std::max(double(*run_size) / 100.0, 1.0);
      style.line_spacing = 1.2;
      style.bold = run.bold;
      std::map<std::string, std::string> per_script;
      for (auto& [script, typeface] : script_typefaces(run_font_bindings(context, chain, run.text, run_xml, shape, language))) {
        per_script.emplace(std::move(script), std::move(typeface));
      }
      const std::string run_latin = style.latin_typeface, run_ea = style.east_asian_typeface;
      for (std::size_t i = 0; i < run.text.size();) {
        const oxv::text::CharAt at = oxv::text::char_at(run.text, i);
        const std::string_view ch = std::string_view(run.text).substr(i, at.len);
        i += at.len;
        const auto script = font_audit::script_for_char(at.c, language);
        const bool east_asian = script && channel_for_script(*script) == "ea";
        auto own = script ? per_script.find(std::string(*script)) : per_script.end();
        // A script's own typeface replaces only the channel its character belongs to. Both
        // channels are set again for each character, so nothing carries over from the one before.
        style.latin_typeface = !east_asian && own != per_script.end() ? own->second : run_latin;
        style.east_asian_typeface = east_asian && own != per_script.end() ? own->second : run_ea;
        const double char_width = measure_unwrapped_width(ch, style);
        // Lines may break before any character, not only between words. The test for a started
        // line keeps a character wider than the column from adding an empty line before it.
        if (wrap && line_width > 0 && line_width + char_width > available) {
          total.width = std::max(total.width, line_width);
          ++lines;
          line_width = 0;
        }
        line_width += char_width;
        // With the margins added, such a character exceeds the full box width, which lets the
        // caller's width check see it.
        if (char_width > available) total.width = std::max(total.width, char_width + mar_l + mar_r);
      }
    }
    total.width = std::max(total.width, mar_l + line_width + mar_r);
    total.height += before + double(lines) * line_height + after;
    previous = slot->paragraph;
  }
  return total;
}

oxv::Status text_slot_capacity(std::string_view given, std::string_view replaced_xml,
                               const std::vector<std::string>& replaced, const TextStyleContext& context) {
  OXV_TRY(auto old_slots, collect_text_slots(given));
  OXV_TRY(auto new_slots, collect_text_slots(replaced_xml));
  const std::set<std::string> replaced_ids(replaced.begin(), replaced.end());
  std::set<BoxKey> keys;
  for (const TextSlot& slot : old_slots) {
    // The set merges several replaced slots of one box, which is then measured once with all its
    // paragraphs, since untouched ones share the same height.
    if (replaced_ids.contains(slot.key)) keys.insert(box_key(slot));
  }
  for (const BoxKey& key : keys) {
    std::vector<const TextSlot*> old_box, new_box;
    for (const TextSlot& slot : old_slots) {
      if (box_key(slot) == key) old_box.push_back(&slot);
    }
    for (const TextSlot& slot : new_slots) {
      if (box_key(slot) == key) new_box.push_back(&slot);
    }
    if (new_box.empty()) continue;
    const TextSlot& first = *new_box[0];
    const std::string_view shape = replaced_xml.substr(first.element_start, first.element_end - first.element_start);
    const std::optional<Frame> box = first.table_cell
                                         ? table_cell_text_box(shape, first.table_cell->first, first.table_cell->second)
                                         : shape_text_box(shape, context);
    if (!box) {
      return oxv::fail(fmt::format("template_clone_capacity_unresolved: {} 缺少可验证的文本框几何，需先解析继承版式", first.key));
    }
    const double w = double(box->cx) / double(kEmuPerPoint), h = double(box->cy) / double(kEmuPerPoint);
    if (w <= 0 || h <= 0) return oxv::fail(fmt::format("template_clone_text_capacity: {} 的文本框没有可用空间", first.key));
    OXV_TRY(auto need, measure_slot_paragraphs(replaced_xml, new_box, context, w));
    OXV_TRY(auto have, measure_slot_paragraphs(given, old_box, context, w));
    // Template text that already overflowed may stay as large as it was: in a 100 pt high box
    // whose old text needed 120 pt, new text passes up to 120.5 pt.
    const double allowed_h = std::max(h, have.height), allowed_w = std::max(w, have.width);
    if (need.height > allowed_h + 0.5 || need.width > allowed_w + 0.5) {
      return oxv::fail(fmt::format(
          "template_clone_text_capacity: {} 保持源字号时需 {:.1f}×{:.1f}pt，文本框仅 {:.1f}×{:.1f}pt；请缩短文案或显式调整源文本框",
          first.key, need.width, need.height, w, h));
    }
  }
  return {};
}

}  // namespace pptx_gen::tmpl

/*
 * Replaces the solid fills of a slot's text runs with a readable colour, as byte-range edits that
 * leave the rest of the slide XML as it was. The three repairs run the same course: start_repair
 * reads the slots, a loop over the keys checks each slot and collects edits in a Repair, and
 * finish_repair applies them in one splice. Offsets refer to the unedited slide, so nothing may be
 * spliced before the loop ends. A failed check returns at once, so a call repairs every key or
 * yields no slide. The brand repair writes a fixed dark colour, while the two table repairs copy a
 * fill from readable text in the same row or table.
 */
#include "pptx_gen/template/contrast_repair.h"

#include <cmath>
#include <map>
#include <set>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/readers.h"

namespace pptx_gen::tmpl {

namespace {

// Must agree with the two literals in repair_brand_text_contrast, the expected "replacement" value
// and the fill that is written; the 4.5 check there is computed from this constant.
constexpr std::string_view kBrandDark = "1E293B";

// Working state of one repair call. Slots and edits hold offsets into the slide that was passed
// in. The list of replaced keys grows as keys pass, while xml and count stay unset until
// finish_repair.
struct Repair {
  std::vector<TextSlot> slots;
  std::vector<oxv::xml::Edit> edits;
  ReplacementResult result;
};

// `unique` is the error code returned for an empty key list or a repeated key. A key given twice
// would queue two edits for the same range.
oxv::Result<Repair> start_repair(std::string_view slide, const std::vector<std::string>& keys, std::string_view unique) {
  const std::set<std::string> distinct(keys.begin(), keys.end());
  if (keys.empty() || distinct.size() != keys.size()) return oxv::fail(std::string(unique));
  Repair repair;
  OXV_TRY(repair.slots, collect_text_slots(slide));
  return repair;
}

// Moves the edits out of `repair`, so it may run only once per repair. The returned string is
// empty and carries success alone; the new slide is in repair.result.xml. The count is that of the
// keys, not of the recoloured runs: one slot with three runs counts as 1.
oxv::Result<std::string> finish_repair(std::string_view slide, Repair& repair, std::size_t keys) {
  OXV_TRY(auto xml, oxv::xml::splice(slide, std::move(repair.edits)));
  repair.result.xml = std::move(xml);
  repair.result.count = keys;
  return std::string();
}

// A key is "@" followed by the slot's own key, so "@shape:5" finds the slot "shape:5" and a key
// without the "@" finds nothing. The result points into `slots`, which must outlive it unchanged.
const TextSlot* slot_for(const std::vector<TextSlot>& slots, std::string_view key) {
  for (const TextSlot& slot : slots) {
    // The length test comes first: it makes the key at least one character long, so key[0] exists.
    if (key.size() == slot.key.size() + 1 && key[0] == '@' && key.substr(1) == slot.key) return &slot;
  }
  return nullptr;
}

// The one evidence item carrying the key, or null when there is none or more than one.
const oxv::Json* evidence_for(const oxv::Json& evidence, std::string_view key) {
  if (!evidence.is_array()) return nullptr;
  const oxv::Json* found = nullptr;
  for (const oxv::Json& item : evidence) {
    if (!item.is_object()) continue;
    auto k = item.find("replacement_key");
    if (k == item.end() || !k->is_string() || k->get_ref<const std::string&>() != key) continue;
    if (found != nullptr) return nullptr;
    found = &item;
  }
  return found;
}

// False when the field is missing or holds something other than a string, so absent evidence fails
// a check instead of raising an error.
bool string_field_is(const oxv::Json& item, std::string_view field, std::string_view value) {
  auto it = item.find(std::string(field));
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::optional<double> number_field(const oxv::Json& item, std::string_view field) {
  auto it = item.find(std::string(field));
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Steps by whole characters, so white space longer than one byte is recognised and other
// characters are copied intact. "Q1  total" and "Q1 total" both become "Q1total".
std::string without_white_space(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const oxv::text::CharAt at = oxv::text::char_at(text, i);
    if (!oxv::text::is_white_space(at.c)) out.append(text.substr(i, at.len));
    i += at.len;
  }
  return out;
}

// Keeps attribute lookups to the element's own tag, so an attribute of a child element is not
// taken for one of its own. The '>' is left off; without one the whole text is returned.
std::string_view start_tag_of(std::string_view element) { return element.substr(0, element.find('>')); }

// Offsets found in this view are relative to slot.paragraph_start, which has to be added back
// before an edit is made.
std::string_view paragraph_of(std::string_view slide, const TextSlot& slot) {
  return slide.substr(slot.paragraph_start, slot.paragraph_end - slot.paragraph_start);
}

}  // namespace

// Lower-case digits are accepted and raised, so "#1e293b" gives "1E293B". Short forms such as
// "#FFF" and values without "#" give none.
std::optional<std::string> evidence_color(const oxv::Json& item, std::string_view field) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(std::string(field));
  if (it == item.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  for (char c : std::string_view(text).substr(1)) {
    if (oxv::text::hex_digit_value(c) < 0) return std::nullopt;
  }
  return oxv::text::ascii_upper(std::string_view(text).substr(1));
}

// Checks go from slot to evidence to colours to runs. The evidence must match the slide's present
// shape id, name, text and run colour, so evidence from before a change to one of these is
// refused.
oxv::Result<ReplacementResult> repair_brand_text_contrast(std::string_view slide, const std::vector<std::string>& keys,
                                                          const oxv::Json& evidence) {
  OXV_TRY(auto repair, start_repair(slide, keys, "brand_contrast_unique_slots_required"));
  for (const std::string& key : keys) {
    const TextSlot* slot = slot_for(repair.slots, key);
    // A shape without a name gets the empty string, which fails the name test below.
    const std::string name = slot && slot->shape_name ? *slot->shape_name : "";
    if (slot == nullptr || slot->table_cell ||
        (name != "OXVANTIS_TITLE" && name != "OXVANTIS_SUBTITLE" && name != "OXVANTIS_BODY")) {
      return oxv::fail("brand_contrast_named_text_slot_required:" + key);
    }
    const oxv::Json* item = evidence_for(evidence, key);
    // An exact comparison, white space included, unlike the one in the header repair.
    const bool line_matches = item != nullptr && string_field_is(*item, "line_text", slot->text);
    // The call to contains comes before operator[], so that only a present key is looked up. The
    // value has to be the JSON boolean true.
    if (item == nullptr || !string_field_is(*item, "kind", "low_contrast") || !item->contains("pixel_verified") ||
        (*item)["pixel_verified"] != true || !string_field_is(*item, "shape_id", slot->shape_id) ||
        !string_field_is(*item, "shape_name", name) || !line_matches ||
        !string_field_is(*item, "replacement", "#1E293B")) {
      return oxv::fail("brand_contrast_current_rendered_evidence_required");
    }
    const auto foreground = evidence_color(*item, "foreground");
    const auto background = evidence_color(*item, "background");
    if (!foreground || !background) return oxv::fail("brand_contrast_color_evidence_required");
    const double measured = contrast_ratio(*foreground, *background);
    const auto ratio = number_field(*item, "ratio");
    // The ratio is recomputed from the two colours and the reported one must lie within 0.05 of
    // it: for a measured 2.40, 2.44 passes and 2.50 fails. The comparisons are negated so that a
    // NaN fails as well.
    if (!(measured < 3.0) || !(contrast_ratio(kBrandDark, *background) >= 4.5) || !ratio ||
        !(std::fabs(*ratio - measured) <= 0.05)) {
      return oxv::fail("brand_contrast_ratio_evidence_invalid");
    }
    const std::string_view paragraph = paragraph_of(slide, *slot);
    OXV_TRY(auto runs, element_ranges(paragraph, "a:r"));
    if (runs.empty()) return oxv::fail("brand_contrast_uniform_runs_required");
    for (const Span& run_span : runs) {
      const std::string_view run = run_span.of(paragraph);
      OXV_TRY(auto properties, element_ranges(run, "a:rPr"));
      // Each run needs one a:rPr with one solid fill of its own. A run that inherits its colour
      // has no range to replace, and the whole call fails.
      if (properties.size() != 1) return oxv::fail("brand_contrast_uniform_runs_required");
      const std::string_view rpr = properties[0].of(run);
      OXV_TRY(auto fills, element_ranges(rpr, "a:solidFill"));
      if (fills.size() != 1) return oxv::fail("brand_contrast_uniform_runs_required");
      const std::string_view fill = fills[0].of(rpr);
      // Ties the evidence to the XML. A fill without a readable RGB value gives none, which
      // differs from the foreground, known to be set here.
      if (solid_fill_rgb(fill) != foreground) return oxv::fail("brand_contrast_foreground_mismatch");
      // Each span is relative to the element it was searched in, so the starts add up: paragraph,
      // run, properties, fill. With 1000, 40, 5 and 20 the fill begins at 1065.
      const std::size_t at = slot->paragraph_start + run_span.begin + properties[0].begin + fills[0].begin;
      repair.edits.push_back({Span{at, at + fill.size()}, "<a:solidFill><a:srgbClr val=\"1E293B\"/></a:solidFill>"});
    }
    repair.result.replaced.push_back(slot->key);
  }
  OXV_TRY_VOID(finish_repair(slide, repair, keys.size()));
  // A member of a local is not moved implicitly; without std::move the slide text would be copied.
  return std::move(repair.result);
}

// The new colour is borrowed from other cells of the first row that share the slot's background,
// text size and bold setting. The cells that qualify must agree on one colour.
oxv::Result<ReplacementResult> repair_clone_header_contrast(std::string_view slide, const std::vector<std::string>& keys,
                                                            const oxv::Json& evidence) {
  OXV_TRY(auto repair, start_repair(slide, keys, "template_header_unique_slots_required"));
  for (const std::string& key : keys) {
    const TextSlot* slot = slot_for(repair.slots, key);
    // Rows count from 1 in table_cell, so 1 here is rows[0] below.
    if (slot == nullptr || !slot->table_cell || slot->table_cell->first != 1) {
      return oxv::fail("template_header_first_row_slot_required");
    }
    const std::string_view frame = slide.substr(slot->element_start, slot->element_end - slot->element_start);
    OXV_TRY(auto rows, element_ranges(frame, "a:tr"));
    if (rows.empty()) return oxv::fail("template_header_row_missing");
    const std::string_view row = rows[0].of(frame);
    const std::size_t row_base = slot->element_start + rows[0].begin;
    OXV_TRY(auto cells, element_ranges(row, "a:tc"));
    // The cell is found by position: its half-open range must contain the start of the slot's
    // paragraph. row_base turns offsets within the row into slide offsets.
    std::optional<Span> own;
    for (const Span& cell : cells) {
      if (row_base + cell.begin <= slot->paragraph_start && slot->paragraph_start < row_base + cell.end) {
        own = cell;
        break;
      }
    }
    if (!own) return oxv::fail("template_header_cell_missing");
    OXV_TRY(auto background, cell_fill_color(own->of(row)));
    // White header cells are turned away here; repair_clone_prompt_contrast is the repair that
    // works on white cells.
    if (!background || *background == "FFFFFF") return oxv::fail("template_header_colored_solid_background_required");
    const oxv::Json* item = evidence_for(evidence, key);
    const auto threshold = item ? number_field(*item, "threshold") : std::nullopt;
    // A missing ratio reads as -1, outside the range below.
    const double ratio = item ? number_field(*item, "ratio").value_or(-1.0) : -1.0;
    // White space is ignored on both sides, so a heading that was wrapped over two lines in the
    // rendering still matches its slot text.
    const bool line_ok = item != nullptr && item->contains("line_text") && (*item)["line_text"].is_string() &&
                         without_white_space((*item)["line_text"].get_ref<const std::string&>()) == without_white_space(slot->text);
    // The reported ratio is used as given, and 2.99 passes where 3.0 does not. The background must
    // equal the cell's fill in the slide; the text colour is checked on each run below.
    if (item == nullptr || !string_field_is(*item, "kind", "low_contrast") || !threshold || *threshold != 3.0 ||
        !(ratio >= 1.0 && ratio < 3.0) || !string_field_is(*item, "background", "#" + *background) || !line_ok) {
      return oxv::fail("template_header_current_rendered_evidence_required");
    }
    const std::string_view paragraph = paragraph_of(slide, *slot);
    OXV_TRY(auto runs, element_ranges(paragraph, "a:r"));
    OXV_TRY(auto breaks, element_ranges(paragraph, "a:br"));
    if (runs.empty() || !breaks.empty()) return oxv::fail("template_header_uniform_faded_runs_required");
    // Taken from the first run and required of the others, then of the peer cells. The b attribute
    // may be absent, but then from every run: a missing b and b="0" count as different.
    std::optional<std::string> size, bold;
    // Slide ranges to overwrite, held back until the peer cells have yielded the replacement fill.
    std::vector<Span> faded;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::string_view run = runs[i].of(paragraph);
      OXV_TRY(auto properties, element_ranges(run, "a:rPr"));
      if (properties.size() != 1) return oxv::fail("template_header_uniform_faded_runs_required");
      const std::string_view rpr = properties[0].of(run);
      const auto sz = extract_attr(start_tag_of(rpr), "sz");
      const auto b = extract_attr(start_tag_of(rpr), "b");
      if (!sz) return oxv::fail("template_header_uniform_faded_runs_required");
      if (i == 0) {
        size = sz;
        bold = b;
      } else if (sz != size || b != bold) {
        return oxv::fail("template_header_uniform_faded_runs_required");
      }
      OXV_TRY(auto fills, element_ranges(rpr, "a:solidFill"));
      if (fills.size() != 1 || !is_faded_prompt_fill(fills[0].of(rpr))) {
        return oxv::fail("template_header_uniform_faded_runs_required");
      }
      const std::size_t at = slot->paragraph_start + runs[i].begin + properties[0].begin + fills[0].begin;
      faded.push_back(Span{at, at + fills[0].size()});
    }
    std::map<std::string, std::string> peers;  // colour -> fill XML of the first peer cell with it
    for (const Span& cell_span : cells) {
      if (cell_span == *own) continue;
      const std::string_view cell = cell_span.of(row);
      OXV_TRY(auto fill_color, cell_fill_color(cell));
      // Text that is readable on another background says nothing about this one, so such cells are
      // passed over.
      if (fill_color != background) continue;
      OXV_TRY(auto cell_runs, element_ranges(cell, "a:r"));
      std::optional<std::string> colour;
      std::string last_fill;
      // A peer counts only if it has a run and each of its runs has the slot's size and bold
      // setting, one solid fill, and the same colour with a contrast of at least 4.5. A cell that
      // falls short is skipped and does not fail the call.
      bool ok = !cell_runs.empty();
      for (const Span& run_span : cell_runs) {
        if (!ok) break;
        const std::string_view run = run_span.of(cell);
        OXV_TRY(auto properties, element_ranges(run, "a:rPr"));
        if (properties.size() != 1) { ok = false; break; }
        const std::string_view rpr = properties[0].of(run);
        if (extract_attr(start_tag_of(rpr), "sz") != size || extract_attr(start_tag_of(rpr), "b") != bold) { ok = false; break; }
        OXV_TRY(auto fills, element_ranges(rpr, "a:solidFill"));
        if (fills.size() != 1) { ok = false; break; }
        const auto rgb = solid_fill_rgb(fills[0].of(rpr));
        if (!rgb || contrast_ratio(*rgb, *background) < 4.5 || (colour && *colour != *rgb)) { ok = false; break; }
        colour = rgb;
        last_fill = std::string(fills[0].of(rpr));
      }
      if (ok && colour) peers.emplace(*colour, last_fill);
    }
    // Peers of one colour leave a single entry, since emplace does not overwrite. Two colours
    // leave two entries, and the call fails instead of choosing.
    if (peers.size() != 1) return oxv::fail("template_header_unique_readable_peer_required");
    // The peer's fill is copied as XML, so whatever the element contains comes with it.
    for (const Span& span : faded) repair.edits.push_back({span, peers.begin()->second});
    repair.result.replaced.push_back(slot->key);
  }
  OXV_TRY_VOID(finish_repair(slide, repair, keys.size()));
  return std::move(repair.result);
}

// Works without evidence: the slide itself must show an explicitly white cell and faded fills in
// the slot. The replacement is the most frequent readable fill in the white cells of the whole
// table.
oxv::Result<ReplacementResult> repair_clone_prompt_contrast(std::string_view slide, const std::vector<std::string>& keys) {
  OXV_TRY(auto repair, start_repair(slide, keys, "template_contrast_unique_slots_required"));
  for (const std::string& key : keys) {
    const TextSlot* slot = slot_for(repair.slots, key);
    if (slot == nullptr || !slot->table_cell) return oxv::fail("template_contrast_table_slot_required");
    const std::string_view frame = slide.substr(slot->element_start, slot->element_end - slot->element_start);
    OXV_TRY(auto cells, element_ranges(frame, "a:tc"));
    std::optional<Span> own;
    for (const Span& cell : cells) {
      if (slot->element_start + cell.begin <= slot->paragraph_start && slot->paragraph_start < slot->element_start + cell.end) {
        own = cell;
        break;
      }
    }
    if (!own) return oxv::fail("template_contrast_cell_missing");
    OXV_TRY(auto white, cell_has_white_fill(own->of(frame)));
    if (!white) return oxv::fail("template_contrast_explicit_white_background_required");
    std::map<std::string, std::pair<std::size_t, std::string>> counts;  // colour -> (count, first fill XML)
    // The slot's own cell is not left out, so readable text in it counts too.
    for (const Span& cell_span : cells) {
      const std::string_view cell = cell_span.of(frame);
      OXV_TRY(auto is_white, cell_has_white_fill(cell));
      if (!is_white) continue;
      OXV_TRY(auto properties, element_ranges(cell, "a:rPr"));
      for (const Span& rpr_span : properties) {
        const std::string_view rpr = rpr_span.of(cell);
        OXV_TRY(auto fills, element_ranges(rpr, "a:solidFill"));
        for (const Span& fill_span : fills) {
          const auto rgb = solid_fill_rgb(fill_span.of(rpr));
          // Against white, 767676 has a contrast of about 4.54 and counts, while 777777 has about
          // 4.48 and does not.
          if (!rgb || contrast_ratio(*rgb, "FFFFFF") < 4.5) continue;
          // A new colour starts at 0 and a known one returns its entry, so the next line counts
          // each fill while the stored XML stays that of the first.
          auto [it, added] = counts.emplace(*rgb, std::pair{std::size_t{0}, std::string(fill_span.of(rpr))});
          ++it->second.first;
        }
      }
    }
    if (counts.empty()) return oxv::fail("template_contrast_readable_peer_required");
    std::size_t best = 0;
    for (const auto& [colour, entry] : counts) best = std::max(best, entry.first);
    const std::string* winner = nullptr;
    // A tie for the highest count is refused: counts of 5, 3 and 3 give a winner, 5, 5 and 3 do
    // not. `winner` points into `counts`, which must stay unchanged until the edits are made.
    for (const auto& [colour, entry] : counts) {
      if (entry.first != best) continue;
      if (winner != nullptr) return oxv::fail("template_contrast_peer_ambiguous");
      winner = &entry.second;
    }
    const std::string_view paragraph = paragraph_of(slide, *slot);
    OXV_TRY(auto properties, element_ranges(paragraph, "a:rPr"));
    std::size_t repaired = 0;
    // Goes through the properties of the whole paragraph, so those of line breaks and fields are
    // covered as well as those of runs. Fills that are not faded stay as they are, whereas in the
    // header repair one such run fails the call.
    for (const Span& rpr_span : properties) {
      const std::string_view rpr = rpr_span.of(paragraph);
      OXV_TRY(auto fills, element_ranges(rpr, "a:solidFill"));
      for (const Span& fill_span : fills) {
        if (!is_faded_prompt_fill(fill_span.of(rpr))) continue;
        const std::size_t at = slot->paragraph_start + rpr_span.begin + fill_span.begin;
        repair.edits.push_back({Span{at, at + fill_span.size()}, *winner});
        ++repaired;
      }
    }
    // Without this check a key could be listed as replaced though nothing had changed.
    if (repaired == 0) return oxv::fail("template_contrast_faded_prompt_required");
    repair.result.replaced.push_back(slot->key);
  }
  OXV_TRY_VOID(finish_repair(slide, repair, keys.size()));
  return std::move(repair.result);
}

}  // namespace pptx_gen::tmpl

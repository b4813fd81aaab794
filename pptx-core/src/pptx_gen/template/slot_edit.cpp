/*
 * Lists the text slots of a slide and replaces their text in place. Slides of an open package
 * first pass a well-formedness check and gather their layout, master, theme and default text
 * style; bare slide text is read with whatever context the caller gives. Replacement collects its
 * edits against byte offsets of the original slide and splices them in a single pass. The outcome
 * is then checked for capacity against the original, so a failure at any step returns an error and
 * no partly edited slide.
 */
#include "pptx_gen/template/slot_edit.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/core.h"
#include "pptx_gen/document.h"
#include "pptx_gen/qa_gate/placeholder_text.h"
#include "pptx_gen/template/capacity.h"
#include "pptx_gen/template/package_parts.h"
#include "pptx_gen/template/slot_description.h"

namespace pptx_gen::tmpl {

namespace {

// One slide of an open package with the texts it inherits from; the views point into the document.
struct DocumentSlide {
  // Valid only while the document it was opened from lives and keeps this slide's text.
  std::string_view xml;
  // Kept apart from the context: open_document_slide leaves context.default_style empty, and each
  // caller copies this value over before it uses the context.
  std::optional<std::string> default_style;
  TextStyleContext context;
};

// Counts depth and top-level elements so that a slide with a stray end tag, no root or two roots is
// refused before any slot is read.
oxv::Status check_well_formed(std::string_view xml) {
  oxv::xml::Options options;
  options.fragment = true;
  oxv::xml::Tokenizer reader(xml, options);
  std::size_t roots = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      const oxv::xml::Error* error = reader.error();
      if (error != nullptr && error->kind == oxv::xml::ErrorKind::unexpected_end) {
        return oxv::fail("inspect_text_xml_invalid: unexpected closing tag");
      }
      if (error != nullptr && error->kind == oxv::xml::ErrorKind::unclosed) {
        return oxv::fail("inspect_text_xml_invalid: missing, multiple or unclosed root");
      }
      return oxv::fail("inspect_text_xml_invalid: " + next.error());
    }
    const oxv::xml::Event& e = **next;
    if (e.kind == oxv::xml::EventKind::end_of_input) break;
    // Self-closing elements count as well, so two empty elements side by side make two roots and
    // are refused after the loop.
    if ((e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element) && e.depth == 0) {
      ++roots;
    }
  }
  if (roots != 1) return oxv::fail("inspect_text_xml_invalid: missing, multiple or unclosed root");
  return {};
}

oxv::Result<DocumentSlide> open_document_slide(const PptxDocument& document, std::size_t index) {
  // The checks run from missing part to unreadable text to malformed XML, so each failure keeps
  // its own error code.
  auto part = document.slide_part_name(index);
  if (!part) return oxv::fail("inspect_text_slide_missing");
  auto xml = document.slide_xml(index);
  if (!xml) return oxv::fail("inspect_text_slide_not_utf8");
  OXV_TRY_VOID(check_well_formed(*xml));
  DocumentSlide slide;
  slide.xml = *xml;
  // Each part is found through the one before it: slide, layout, master, theme. One missing link
  // leaves all later ones unset, and they then add nothing to the inherited styles.
  const auto layout = related_part(document, *part, "slideLayout");
  const auto master = layout ? related_part(document, *layout, "slideMaster") : std::nullopt;
  const auto theme = master ? related_part(document, *master, "theme") : std::nullopt;
  const std::string_view presentation = document.part_text("ppt/presentation.xml").value_or(std::string_view{});
  OXV_TRY(slide.default_style, presentation_default_text_style(presentation));
  slide.context.layout = part_text_or_empty(document, layout);
  slide.context.master = part_text_or_empty(document, master);
  slide.context.theme = part_text_or_empty(document, theme);
  return slide;
}

std::string backquoted(std::string_view key) { return fmt::format("`{}`", key); }

}  // namespace

// Unlike the lenient scan below, this passes the scanner's error on to the caller.
oxv::Result<std::vector<oxv::Json>> detached_text_slots(std::string_view slide) {
  OXV_TRY(auto slots, collect_text_slots(slide));
  return slot_descriptions(slide, slots, TextStyleContext{});
}

std::vector<oxv::Json> scan_text_slots_lenient(std::string_view slide, const TextStyleContext& context) {
  auto slots = collect_text_slots(slide);
  // An unreadable slide gives the same empty list as a slide without slots, so callers that must
  // tell them apart need detached_text_slots.
  if (!slots) return {};
  return slot_descriptions(slide, *slots, context);
}

std::vector<oxv::Json> residual_text_slots(std::string_view slide) {
  std::vector<oxv::Json> out;
  for (const oxv::Json& slot : scan_text_slots_lenient(slide, TextStyleContext{})) {
    auto text = slot.find("text");
    if (text == slot.end() || !text->is_string()) continue;
    std::vector<std::string> residuals = qa_gate::is_placeholder_text(text->get_ref<const std::string&>());
    // Only slots in which the placeholder check finds something are reported, together with what
    // it found.
    if (residuals.empty()) continue;
    oxv::Json item = oxv::Json::object();
    item["replacement_key"] = slot.contains("replacement_key") ? slot["replacement_key"] : oxv::Json(nullptr);
    item["text"] = *text;
    item["residuals"] = residuals;
    out.push_back(std::move(item));
  }
  return out;
}

oxv::Result<std::vector<oxv::Json>> current_document_text_slots(const PptxDocument& document, std::size_t index) {
  OXV_TRY(auto slide, open_document_slide(document, index));
  if (slide.default_style) slide.context.default_style = *slide.default_style;
  OXV_TRY(auto slots, collect_text_slots(slide.xml));
  return slot_descriptions(slide.xml, slots, slide.context);
}

oxv::Result<ReplacementResult> replace_document_text_slots(const PptxDocument& document, std::size_t index,
                                                           const Replacements& replacements) {
  OXV_TRY(auto slide, open_document_slide(document, index));
  if (slide.default_style) slide.context.default_style = *slide.default_style;
  return replace_slide_text_slots(slide.xml, replacements, slide.context);
}

oxv::Result<std::string> replace_document_native_text_runs(const PptxDocument& document, std::size_t index,
                                                           std::string_view key, const std::vector<std::string>& texts) {
  OXV_TRY(auto slide, open_document_slide(document, index));
  if (slide.default_style) slide.context.default_style = *slide.default_style;
  OXV_TRY(std::string replaced, replace_native_text_runs(slide.xml, key, texts));
  // Compares the slide before and after the change for this one key; if the check fails, the
  // edited text is dropped and the error returned.
  OXV_TRY_VOID(text_slot_capacity(slide.xml, replaced, {std::string(key)}, slide.context));
  return replaced;
}

// Shares the line among the runs in proportion to their old character counts, so formatting stays
// roughly where it was. For runs of 2 and 3 characters and a new line of 10, the first ends at 10
// * 2 / 5 = 4 and the last takes the other 6. Without runs it succeeds and drops the line, so
// callers must rule out text with nowhere to go.
oxv::Status distribute_line_over_runs(const std::vector<const TextSlotRun*>& runs, std::string_view line,
                                      TextEdits& edits, std::string_view key) {
  if (runs.empty()) return {};
  // Byte offset of every character boundary of the line.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < line.size(); i += oxv::text::char_at(line, i).len) bounds.push_back(i);
  // The closing offset makes bounds[n] the end of the line. An empty line has n = 0, and every run
  // is then given an empty piece.
  bounds.push_back(line.size());
  const uint64_t n = bounds.size() - 1;
  uint64_t total = 0;
  for (const TextSlotRun* run : runs) total += oxv::text::char_count(run->text);
  uint64_t cumulative = 0, previous = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    cumulative += oxv::text::char_count(runs[i]->text);
    uint64_t end = n;
    // The last run always ends at n and so absorbs what the division rounds off. If all runs were
    // empty, the whole line goes to the last one. The product is taken in 128 bits so that it
    // cannot overflow.
    if (i + 1 < runs.size()) end = total == 0 ? 0 : static_cast<uint64_t>((static_cast<unsigned __int128>(n) * cumulative) / total);
    end = std::max(end, previous);
    const std::string piece(line.substr(bounds[previous], bounds[end] - bounds[previous]));
    // Two keys can reach the same run, for instance a slot's address and the text of that same
    // paragraph. The second one fails here and does not silently lose to the first.
    if (edits.contains(runs[i]->text_start)) {
      return oxv::fail(fmt::format("template_clone_text_conflict: {} 与其他替换指向相同文本槽", backquoted(key)));
    }
    // The piece is stored unescaped; escaping happens once, when the edits are spliced.
    edits.emplace(runs[i]->text_start, std::pair{runs[i]->text_end, piece});
    previous = end;
  }
  return {};
}

// A key is either an address starting with "@shape:" or literal text. Literal text is compared
// with whole slots first and with single runs only if no slot matches. Each key must hit exactly
// one target, and the first one that does not ends the call.
oxv::Result<ReplacementResult> replace_slide_text_slots(std::string_view slide, const Replacements& replacements,
                                                        const TextStyleContext& context) {
  ReplacementResult result;
  // With nothing to replace, the slide is returned byte for byte, without being scanned or
  // checked.
  if (replacements.empty()) {
    result.xml = std::string(slide);
    return result;
  }
  OXV_TRY(auto slots, collect_text_slots(slide));
  TextEdits edits;
  for (const auto& [key, value] : replacements) {
    const bool address = key.starts_with("@") && std::string_view(key).substr(1).starts_with("shape:");
    std::vector<const TextSlot*> candidates;
    for (const TextSlot& slot : slots) {
      if (address ? slot.key == std::string_view(key).substr(1) : slot.text == key) candidates.push_back(&slot);
    }
    if (candidates.size() > 1) {
      return oxv::fail(fmt::format("template_clone_text_ambiguous: {} 命中多个文本槽，请使用 template_probe 的 replacement_key",
                                   backquoted(key)));
    }
    if (candidates.size() == 1) {
      const TextSlot& slot = *candidates[0];
      std::vector<std::string_view> lines;
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = value.find('\n', start);
        // The loop yields at least one line, so an empty value clears a slot that has no breaks. A
        // trailing newline counts: "a\n" gives "a" and an empty line, and fits only a slot with
        // one break.
        lines.push_back(std::string_view(value).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      if (lines.size() != slot.explicit_line_breaks + 1) {
        return oxv::fail(fmt::format("template_clone_linebreak_conflict: {} 必须保留源段落的 {} 个换行", backquoted(key),
                                     slot.explicit_line_breaks));
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<const TextSlotRun*> runs;
        for (const TextSlotRun& run : slot.runs) {
          // A run belongs to the line whose index equals the number of breaks before it, so the
          // break elements themselves are never touched.
          if (run.line_breaks_before == i) runs.push_back(&run);
        }
        // A line without runs is fine as long as its new text is empty too; otherwise the text
        // would be lost without notice.
        if (runs.empty() && !lines[i].empty()) {
          return oxv::fail(fmt::format("template_clone_empty_line: {} 的空行没有可编辑文本槽", backquoted(key)));
        }
        OXV_TRY_VOID(distribute_line_over_runs(runs, lines[i], edits, key));
      }
      result.replaced.push_back(slot.key);
      continue;
    }
    // An address never falls back to matching run text.
    if (address) return oxv::fail(fmt::format("template_clone_text_unmatched: 未找到文本槽 {}", backquoted(key)));
    const TextSlot* owner = nullptr;
    const TextSlotRun* match = nullptr;
    std::size_t matches = 0;
    for (const TextSlot& slot : slots) {
      for (const TextSlotRun& run : slot.runs) {
        if (run.text != key) continue;
        // Counts runs, not slots, so the same text twice within one paragraph is also ambiguous.
        ++matches;
        owner = &slot;
        match = &run;
      }
    }
    if (matches > 1) {
      return oxv::fail(fmt::format("template_clone_text_ambiguous: {} 命中多个文本 run，请使用段落 replacement_key", backquoted(key)));
    }
    if (matches == 0) return oxv::fail(fmt::format("template_clone_text_unmatched: 未找到文本槽 {}", backquoted(key)));
    if (value.find('\n') != std::string::npos) {
      return oxv::fail(fmt::format("template_clone_linebreak_conflict: run {} 不支持新增换行", backquoted(key)));
    }
    // As the only run in the list it is also the last, so it receives the whole value.
    OXV_TRY_VOID(distribute_line_over_runs({match}, value, edits, key));
    // The key of the owning slot is recorded, not the run's text, because the capacity check below
    // works on slot keys. A slot changed through two of its runs is listed twice.
    result.replaced.push_back(owner->key);
  }
  std::string out;
  out.reserve(slide.size() + 64);
  std::size_t copied = 0;
  // Needs the edits in ascending order of start and without overlap, since the copy position only
  // moves forward. Everything between the edited texts is copied unchanged.
  for (const auto& [start, edit] : edits) {
    out.append(slide.substr(copied, start - copied));
    out += oxv::xml::escape_markup(edit.second);
    copied = edit.first;
  }
  out.append(slide.substr(copied));
  // Runs after all edits are in, so several changes to one slot are judged together.
  OXV_TRY_VOID(text_slot_capacity(slide, out, result.replaced, context));
  result.xml = std::move(out);
  // Counts the requested replacements, not the runs that were rewritten.
  result.count = replacements.size();
  return result;
}

}  // namespace pptx_gen::tmpl

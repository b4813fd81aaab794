#include "document_readers/word_body.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "document_readers/xml_text.h"

namespace document_readers {

namespace {

// The least a cell and a row add to their table's JSON text (an empty cell's members and provenance,
// without the part name and numbers): the running lower bound that tells when a table being read can no
// longer fit the extraction budget.
constexpr uint64_t kWbCellMinJsonChars = 60;
// Word's own limit on the columns of a table; a larger span is taken as this.
constexpr uint64_t kWbMaxGridSpan = 63;
constexpr uint64_t kWbRowMinJsonChars = 2;
// A kept paragraph takes a few hundred bytes of XML as word processors write it: the room made for a
// part's blocks before it is read.
constexpr uint64_t kWbXmlBytesPerBlock = 256;

struct WbOpenParagraph {
  std::vector<WordRun> runs;
  std::optional<std::string> style_id;
  std::optional<std::string> num_id;
  uint8_t level = 0;
  std::optional<std::string> container;
  std::set<std::string> comment_ids;
  uint64_t ordinal = 0;
  bool has_visible_text = false;  // some run text that is not white space
};

struct WbOpenTable {
  std::vector<std::vector<std::vector<WordParagraph>>> rows;
  std::vector<std::vector<WordParagraph>> row;
  std::vector<WordParagraph> cell;
  // How many grid columns the open cell covers (its "gridSpan").
  uint64_t cell_span = 1;
  uint64_t ordinal = 0;
  uint64_t min_json_chars = 0;
  // Its content can no longer fit the budget: nothing more of it is kept.
  bool overflow = false;
};

// The WordprocessingML tags the walk acts on; every other tag is `other`. Each start and end tag of a
// part is classified once, by its length first, instead of being compared with every name in turn.
enum class WbTag {
  other, p_style, num_id, ilvl, grid_span, comment_reference, comment_range_start, br, cr, tab, p, t, del_text,
  tbl, tr, tc, ins, del, move_from, move_to, footnote, endnote, hyperlink, tabs, p_pr_change, tc_pr_change,
};

// A name of at most eight bytes as one number, so that a tag name is matched by one comparison.
constexpr uint64_t wb_word(std::string_view name) {
  uint64_t word = 0;
  for (std::size_t i = 0; i < name.size(); ++i) word |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return word;
}

WbTag wb_tag(std::string_view local) {
  const auto is = [&](std::string_view name, WbTag tag) { return local == name ? tag : WbTag::other; };
  // Names of up to eight bytes are compared as numbers, among those of their length.
  const uint64_t word = local.size() <= 8 ? wb_word(local) : 0;
  switch (local.size()) {
    case 1:
      if (word == wb_word("p")) return WbTag::p;
      return word == wb_word("t") ? WbTag::t : WbTag::other;
    case 2:
      switch (word) {
        case wb_word("br"): return WbTag::br;
        case wb_word("cr"): return WbTag::cr;
        case wb_word("tr"): return WbTag::tr;
        case wb_word("tc"): return WbTag::tc;
        default: return WbTag::other;
      }
    case 3:
      switch (word) {
        case wb_word("tab"): return WbTag::tab;
        case wb_word("tbl"): return WbTag::tbl;
        case wb_word("ins"): return WbTag::ins;
        case wb_word("del"): return WbTag::del;
        default: return WbTag::other;
      }
    case 4:
      if (word == wb_word("ilvl")) return WbTag::ilvl;
      return word == wb_word("tabs") ? WbTag::tabs : WbTag::other;
    case 5: return word == wb_word("numId") ? WbTag::num_id : WbTag::other;
    case 6:
      if (word == wb_word("pStyle")) return WbTag::p_style;
      return word == wb_word("moveTo") ? WbTag::move_to : WbTag::other;
    case 7:
      if (word == wb_word("delText")) return WbTag::del_text;
      return word == wb_word("endnote") ? WbTag::endnote : WbTag::other;
    case 8:
      switch (word) {
        case wb_word("gridSpan"): return WbTag::grid_span;
        case wb_word("moveFrom"): return WbTag::move_from;
        case wb_word("footnote"): return WbTag::footnote;
        default: return WbTag::other;
      }
    case 9:
      if (local == "hyperlink") return WbTag::hyperlink;
      return is("pPrChange", WbTag::p_pr_change);
    case 10: return is("tcPrChange", WbTag::tc_pr_change);
    case 16: return is("commentReference", WbTag::comment_reference);
    case 17: return is("commentRangeStart", WbTag::comment_range_start);
    default: return WbTag::other;
  }
}

bool wb_has_visible_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto step = oxv::text::char_at(text, i);
    if (!oxv::text::is_white_space(step.c)) return true;
    i += step.len;
  }
  return false;
}

bool wb_same_run_marks(const WordRun& run, const std::optional<std::string>& hyperlink,
                    const std::optional<RevisionInfo>& revision) {
  return run.hyperlink == hyperlink && run.revision == revision;
}

// push_word_run, keeping the text only when the paragraph's record will be built.
void wb_push_run(WbOpenParagraph& paragraph, std::string_view text, const std::optional<std::string>& hyperlink,
              const std::optional<RevisionInfo>& revision, WordPartContent& content, bool keep_text) {
  if (text.empty()) return;
  if (content.text_chars >= kWordMaxTextChars || content.runs >= kWordMaxRuns) {
    content.truncated = true;
    return;
  }
  const auto max_chars =
      static_cast<std::size_t>(std::min<uint64_t>(kWordMaxTextChars - content.text_chars, kWordPieceChars));
  // Most pieces fit whole and are kept as they are, without a copy on the way.
  std::string_view cut = oxv::text::first_chars(text, max_chars);
  std::string cut_text;
  if (cut.size() != text.size()) {
    cut_text = truncate_chars(text, max_chars);
    cut = cut_text;
  }
  content.text_chars += oxv::text::char_count(cut);
  if (!paragraph.has_visible_text && wb_has_visible_char(cut)) paragraph.has_visible_text = true;
  std::optional<std::string> link = hyperlink ? std::optional<std::string>(truncate_chars(*hyperlink, kWordPieceChars)) : std::nullopt;
  auto& runs = paragraph.runs;
  if (!runs.empty() && wb_same_run_marks(runs.back(), link, revision)) {
    if (keep_text) runs.back().text += cut;
    return;
  }
  runs.push_back(WordRun{keep_text ? std::string(cut) : std::string(), std::move(link), revision});
  ++content.runs;
}

std::string wb_style_key(std::string_view candidate) {
  std::string key;
  for (const char c : candidate) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key.push_back(oxv::text::ascii_lower(c));
  }
  return key;
}

std::optional<uint8_t> wb_heading_level_of(const std::vector<std::string_view>& candidates) {
  for (const auto candidate : candidates) {
    const std::string key = wb_style_key(candidate);
    for (const std::string_view prefix : {std::string_view("heading"), std::string_view("标题")}) {
      if (!key.starts_with(prefix)) continue;
      const auto level = parse_small_decimal(std::string_view(key).substr(prefix.size()));
      if (level && *level >= 1 && *level <= 9) return level;
    }
  }
  return std::nullopt;
}

bool wb_is_title_style(const std::vector<std::string_view>& candidates) {
  for (const auto candidate : candidates) {
    const std::string key = oxv::text::ascii_lower(oxv::text::trim(candidate));
    if (key == "title" || key == "标题") return true;
  }
  return false;
}

}  // namespace

bool word_starts_section(std::string_view kind, std::optional<uint8_t> heading_level) {
  // The Markdown writes a title as level 1 and a heading of level 0 as level 1.
  return kind == "title" || (kind == "heading" && heading_level && *heading_level <= 3);
}

namespace {

class WordPartWalk {
 public:
  WordPartWalk(std::string_view part, std::string_view xml, const WordStyleTable& styles,
               const WordNumberingTable& numbering, const std::vector<PackageRelationship>& relationships,
               WordParseMode mode, bool check = false)
      : part_(part), xml_(xml), styles_(styles), numbering_(numbering),
        holding_(mode == WordParseMode::extract), check_(check) {
    for (const auto& relationship : relationships) links_.insert_or_assign(relationship.id, relationship.target);
    if (holding_) {
      // Room for the blocks a part of this size is likely to hold, so that the list of large records is
      // not moved as it grows; room left unused is never touched.
      const auto expected = static_cast<std::size_t>(std::min<uint64_t>(kWordMaxBlocks, xml.size() / kWbXmlBytesPerBlock + 1));
      content_.blocks.reserve(expected);
      content_.block_json_chars.reserve(expected);
    }
  }

  agent_records::tool::ToolResult<WordPartContent> run() {
    if (check_ && xml_declares_dtd(xml_)) return agent_records::tool::tool_error("ooxml_dtd_rejected");
    oxv::xml::Tokenizer reader(xml_, document_xml_options());
    while (true) {
      auto event = reader.next();
      if (!event) {
        const oxv::xml::Error& error = *reader.error();
        const auto failure = classify_xml_failure(error);
        if (in_text_ && paragraph_ && (failure == XmlFailureClass::reference || failure == XmlFailureClass::encoding))
          return agent_records::tool::tool_error(xml_text_failure_message(error));
        return agent_records::tool::tool_error(
            fmt::format("word_xml_invalid: {} 在字节 {} 附近无效 ({})", part_, error.offset, error.message));
      }
      const oxv::xml::Event& e = **event;
      if (check_) OXV_TRY_VOID(check_xml_event(part_, xml_, e));
      // Markup written twice for older readers (a text box as a drawing and again as a VML shape) is read
      // in its first form only: the fallback would give the same text a second time.
      if (fallback_depth_ > 0 && e.kind != oxv::xml::EventKind::end_of_input) {
        if (e.kind == oxv::xml::EventKind::start_element) ++fallback_depth_;
        else if (e.kind == oxv::xml::EventKind::end_element) --fallback_depth_;
        continue;
      }
      if (e.kind == oxv::xml::EventKind::start_element && xml_local_name(e.name.qualified) == "Fallback") {
        fallback_depth_ = 1;
        continue;
      }
      agent_records::tool::ToolResult<void> step;
      switch (e.kind) {
        case oxv::xml::EventKind::end_of_input: return std::move(content_);
        case oxv::xml::EventKind::start_element: step = on_start(e, false); break;
        case oxv::xml::EventKind::empty_element: step = on_start(e, true); break;
        case oxv::xml::EventKind::end_element: on_end(wb_tag(xml_local_name(e.name.qualified))); break;
        case oxv::xml::EventKind::text:
          if (in_text_ && paragraph_) {
            auto text = event_text(e.content.of(xml_));
            if (!text) return std::unexpected(std::move(text).error());
            push(*text);
          }
          break;
        case oxv::xml::EventKind::cdata:
          if (in_text_ && paragraph_) {
            auto text = decode_xml_cdata(e.content.of(xml_));
            if (!text) return std::unexpected(std::move(text).error());
            push(*text);
          }
          break;
        default: break;
      }
      if (!step) return std::unexpected(std::move(step).error());
    }
  }

 private:
  using Attr = agent_records::tool::ToolResult<std::optional<std::string>>;

  Attr attribute(const oxv::xml::Event& e, std::string_view name) const { return xml_attribute(xml_, e, name); }

  // decode_xml_text of a text event, as a view: of the input itself when nothing in it needs decoding,
  // else of the decoded text, valid until the next text event.
  agent_records::tool::ToolResult<std::string_view> event_text(std::string_view raw) {
    if (raw.find('&') == std::string_view::npos && oxv::text::is_valid_utf8(raw)) return raw;
    decoded_text_.clear();
    OXV_TRY_VOID(append_xml_text(decoded_text_, raw));
    return std::string_view(decoded_text_);
  }

  void push(std::string_view text) {
    const std::optional<RevisionInfo> revision =
        revisions_.empty() ? std::nullopt : std::optional<RevisionInfo>(revisions_.back());
    wb_push_run(*paragraph_, text, hyperlink_, revision, content_, holding_);
  }

  agent_records::tool::ToolResult<void> on_start(const oxv::xml::Event& e, bool empty) {
    const std::string_view local = xml_local_name(e.name.qualified);
    const WbTag tag = wb_tag(local);
    switch (tag) {
      // Properties that apply to both forms of the tag.
      case WbTag::p_style:
      case WbTag::num_id:
      case WbTag::ilvl: {
        // Earlier paragraph properties kept as a tracked change describe the paragraph as it was.
        if (!paragraph_ || property_change_depth_ > 0) return {};
        auto value = attribute(e, "val");
        if (!value) return std::unexpected(std::move(value).error());
        if (tag == WbTag::p_style) paragraph_->style_id = std::move(*value);
        else if (tag == WbTag::num_id) paragraph_->num_id = std::move(*value);
        else paragraph_->level = *value ? parse_small_decimal(**value).value_or(0) : 0;
        return {};
      }
      case WbTag::grid_span: {
        // The cell's span as it is now, not as an earlier tracked change had it; a table nested in the
        // cell does not change it.
        if (!table_ || property_change_depth_ > 0 || nested_tables_ > 0) return {};
        auto value = attribute(e, "val");
        if (!value) return std::unexpected(std::move(value).error());
        const uint64_t span = *value ? parse_small_decimal(**value).value_or(1) : 1;
        table_->cell_span = std::clamp<uint64_t>(span, 1, kWbMaxGridSpan);
        return {};
      }
      case WbTag::comment_reference:
      case WbTag::comment_range_start: {
        auto id = attribute(e, "id");
        if (!id) return std::unexpected(std::move(id).error());
        if (paragraph_ && *id) paragraph_->comment_ids.insert(std::move(**id));
        return {};
      }
      default: break;
    }
    if (empty) {
      if (!paragraph_) return {};
      if (tag == WbTag::br || tag == WbTag::cr) push("\n");
      // A tab-stop definition inside the paragraph properties is no tab character.
      else if (tag == WbTag::tab && tab_stops_depth_ == 0) push("\t");
      return {};
    }
    switch (tag) {
      case WbTag::p:
        // A paragraph inside an open one (that of a text box in one of its runs) is read on its own; the
        // outer paragraph goes on after it.
        if (paragraph_) suspended_paragraphs_.push_back(std::move(*paragraph_));
        paragraph_.emplace();
        paragraph_->ordinal = ++paragraph_counter_;
        paragraph_->container = note_id_;
        break;
      case WbTag::t:
      case WbTag::del_text: in_text_ = true; break;
      case WbTag::tbl:
        // A table inside an open table's cell gives its paragraphs to that cell, in document order.
        if (table_) {
          ++nested_tables_;
          ++table_counter_;
          break;
        }
        table_.emplace();
        table_->ordinal = ++table_counter_;
        break;
      case WbTag::tr:
        if (table_ && nested_tables_ == 0) table_->row.clear();
        break;
      case WbTag::tc:
        if (table_ && nested_tables_ == 0) {
          table_->cell.clear();
          table_->cell_span = 1;
        }
        break;
      case WbTag::ins:
      case WbTag::del:
      case WbTag::move_from:
      case WbTag::move_to: {
        RevisionInfo revision;
        revision.kind = std::string(local);
        auto id = attribute(e, "id");
        if (!id) return std::unexpected(std::move(id).error());
        auto author = attribute(e, "author");
        if (!author) return std::unexpected(std::move(author).error());
        auto date = attribute(e, "date");
        if (!date) return std::unexpected(std::move(date).error());
        revision.id = std::move(*id);
        revision.author = std::move(*author);
        revision.date = std::move(*date);
        revisions_.push_back(std::move(revision));
        break;
      }
      case WbTag::footnote:
      case WbTag::endnote: {
        auto id = attribute(e, "id");
        if (!id) return std::unexpected(std::move(id).error());
        note_id_ = std::move(*id);
        break;
      }
      case WbTag::hyperlink: {
        auto rid = attribute(e, "r:id");
        if (!rid) return std::unexpected(std::move(rid).error());
        hyperlink_.reset();
        if (*rid) {
          if (const auto link = links_.find(**rid); link != links_.end()) {
            hyperlink_ = link->second;
            return {};
          }
        }
        // An unreadable anchor leaves the hyperlink unset rather than failing the part.
        if (auto anchor = attribute(e, "anchor"); anchor && *anchor) hyperlink_ = "#" + **anchor;
        break;
      }
      case WbTag::tabs: ++tab_stops_depth_; break;
      case WbTag::p_pr_change:
      case WbTag::tc_pr_change: ++property_change_depth_; break;
      default: break;
    }
    return {};
  }

  void on_end(WbTag tag) {
    switch (tag) {
      case WbTag::p:
        finish_paragraph();
        if (!suspended_paragraphs_.empty()) {
          paragraph_ = std::move(suspended_paragraphs_.back());
          suspended_paragraphs_.pop_back();
        }
        break;
      case WbTag::t:
      case WbTag::del_text: in_text_ = false; break;
      case WbTag::tc:
        if (!table_ || nested_tables_ > 0) return;
        if (!table_->overflow) table_->row.push_back(std::move(table_->cell));
        table_->cell.clear();
        table_->min_json_chars += kWbCellMinJsonChars;
        // A cell merged across columns is followed by empty cells for the columns it covers, so the cells
        // after it stay in their columns.
        for (uint64_t covered = 1; covered < table_->cell_span && !table_->overflow; ++covered) {
          table_->row.emplace_back();
          table_->min_json_chars += kWbCellMinJsonChars;
        }
        table_->cell_span = 1;
        check_table_budget();
        break;
      case WbTag::tr:
        if (!table_ || nested_tables_ > 0) return;
        if (!table_->overflow) table_->rows.push_back(std::move(table_->row));
        table_->row.clear();
        table_->min_json_chars += kWbRowMinJsonChars;
        check_table_budget();
        break;
      case WbTag::tbl:
        if (nested_tables_ > 0) {
          --nested_tables_;
          ++content_.tables;
          break;
        }
        finish_table();
        break;
      case WbTag::ins:
      case WbTag::del:
      case WbTag::move_from:
      case WbTag::move_to:
        if (!revisions_.empty()) revisions_.pop_back();
        break;
      case WbTag::footnote:
      case WbTag::endnote: note_id_.reset(); break;
      case WbTag::hyperlink: hyperlink_.reset(); break;
      case WbTag::tabs:
        if (tab_stops_depth_ > 0) --tab_stops_depth_;
        break;
      case WbTag::p_pr_change:
      case WbTag::tc_pr_change:
        if (property_change_depth_ > 0) --property_change_depth_;
        break;
      default: break;
    }
  }

  // Whether a paragraph style makes a title or a heading, worked out once per style of the part: the
  // style's id, its name and the style it is based on are the candidates.
  struct StyleClass {
    bool title = false;
    std::optional<uint8_t> heading;
  };

  const StyleClass& style_class(const std::string& style_id) {
    if (const auto known = style_classes_.find(style_id); known != style_classes_.end()) return known->second;
    std::vector<std::string_view> candidates = {style_id};
    if (const auto style = styles_.find(style_id); style != styles_.end()) {
      candidates.push_back(style->second.name);
      candidates.push_back(style->second.based_on);
    }
    return style_classes_.emplace(style_id, StyleClass{wb_is_title_style(candidates), wb_heading_level_of(candidates)})
        .first->second;
  }

  // A table whose content alone cannot fit what the budget leaves is dropped by extraction whole, so
  // nothing more of it is kept; it still counts once it ends.
  void check_table_budget() {
    if (!holding_ || table_->overflow) return;
    if (held_json_chars_ + table_->min_json_chars <= kWordExtractBudgetChars) return;
    table_->overflow = true;
    table_->rows.clear();
    table_->row.clear();
    table_->cell.clear();
  }

  void finish_paragraph() {
    if (!paragraph_) return;
    WbOpenParagraph open = std::move(*paragraph_);
    paragraph_.reset();
    if (!open.has_visible_text && open.comment_ids.empty()) return;

    std::optional<uint8_t> heading;
    std::string_view kind = "paragraph";
    if (open.style_id) {
      const StyleClass& style = style_class(*open.style_id);
      heading = style.heading;
      if (style.title) kind = "title";
      else if (heading) kind = "heading";
      else if (open.num_id) kind = "list_item";
    } else if (open.num_id) {
      kind = "list_item";
    }

    ++content_.paragraphs;
    if (kind == "title" || kind == "heading") ++content_.titles_and_headings;
    if (kind == "list_item") ++content_.list_items;
    std::set<std::string_view> targets;
    for (const auto& run : open.runs) {
      if (run.hyperlink) targets.insert(*run.hyperlink);
      if (run.revision) ++content_.revisions;
    }
    content_.hyperlinks += targets.size();
    content_.comment_anchors += open.comment_ids.size();

    const bool in_table = table_.has_value();
    const bool section = !in_table && open.has_visible_text && word_starts_section(kind, heading);
    if (!in_table && content_.blocks.size() + dropped_blocks_ >= kWordMaxBlocks) {
      content_.truncated = true;
      if (section) ++content_.dropped_section_headings;
      return;
    }
    const bool keep = holding_ && (!in_table || !table_->overflow);
    if (!keep) {
      if (!in_table) ++dropped_blocks_;
      if (section) ++content_.dropped_section_headings;
      return;
    }

    WordParagraph paragraph;
    paragraph.kind = std::string(kind);
    if (open.runs.size() == 1) {
      paragraph.text = std::string(oxv::text::trim(open.runs.front().text));
    } else {
      std::string text;
      for (const auto& run : open.runs) text += run.text;
      paragraph.text = std::string(oxv::text::trim(text));
    }
    paragraph.heading_level = heading;
    paragraph.style_id = std::move(open.style_id);
    if (open.num_id) {
      auto found = numbering_.find(*open.num_id, open.level);
      paragraph.list = found ? std::move(*found) : WordListInfo{*open.num_id, open.level, "unknown", ""};
    }
    paragraph.runs = std::move(open.runs);
    paragraph.comment_ids.assign(open.comment_ids.begin(), open.comment_ids.end());
    paragraph.provenance = Provenance{std::string(part_), "w:p", open.ordinal, std::move(open.container), {}, {}};

    if (in_table) {
      table_->min_json_chars += paragraph.json_chars();
      table_->cell.push_back(std::move(paragraph));
      check_table_budget();
      return;
    }
    WordBlock block(std::move(paragraph));
    hold_block(std::move(block));
  }

  // Keeps a top-level block while the part's kept blocks fit the budget; past it the block and the rest
  // of the part would be dropped by extraction, so they are only counted.
  void hold_block(WordBlock block) {
    const uint64_t chars = word_block_json_chars(block);
    if (held_json_chars_ + chars > kWordExtractBudgetChars) {
      stop_holding();
      ++dropped_blocks_;
      if (const auto* paragraph = std::get_if<WordParagraph>(&block);
          paragraph && !paragraph->text.empty() && word_starts_section(paragraph->kind, paragraph->heading_level)) {
        ++content_.dropped_section_headings;
      }
      return;
    }
    held_json_chars_ += chars;
    content_.blocks.push_back(std::move(block));
    content_.block_json_chars.push_back(chars);
  }

  void stop_holding() {
    holding_ = false;
    content_.truncated = true;
  }

  void finish_table() {
    if (!table_) return;
    WbOpenTable open = std::move(*table_);
    table_.reset();
    ++content_.tables;
    if (content_.blocks.size() + dropped_blocks_ >= kWordMaxBlocks) {
      content_.truncated = true;
      return;
    }
    if (!holding_) {
      ++dropped_blocks_;
      return;
    }
    if (open.overflow) {
      stop_holding();
      ++dropped_blocks_;
      return;
    }
    WordTable table;
    table.provenance = Provenance{std::string(part_), "w:tbl", open.ordinal, note_id_, {}, {}};
    uint64_t row_number = 0;
    for (auto& row : open.rows) {
      ++row_number;
      std::vector<WordCell> cells;
      cells.reserve(row.size());
      uint64_t column = 0;
      for (auto& paragraphs : row) {
        WordCell cell;
        for (std::size_t i = 0; i < paragraphs.size(); ++i) {
          if (i) cell.text.push_back('\n');
          cell.text += paragraphs[i].text;
        }
        cell.paragraphs = std::move(paragraphs);
        cell.provenance = Provenance{std::string(part_), "w:tc", open.ordinal, note_id_, row_number, ++column};
        cells.push_back(std::move(cell));
      }
      table.rows.push_back(std::move(cells));
    }
    hold_block(WordBlock(std::move(table)));
  }

  std::string_view part_;
  std::string_view xml_;
  const WordStyleTable& styles_;
  const WordNumberingTable& numbering_;
  bool holding_;
  std::unordered_map<std::string, std::string> links_;
  std::unordered_map<std::string, StyleClass> style_classes_;
  uint64_t paragraph_counter_ = 0;
  uint64_t table_counter_ = 0;
  std::optional<WbOpenParagraph> paragraph_;
  // Paragraphs whose runs hold the open one, innermost last.
  std::vector<WbOpenParagraph> suspended_paragraphs_;
  std::optional<WbOpenTable> table_;
  // Tables open inside the open table's cells.
  uint64_t nested_tables_ = 0;
  uint64_t fallback_depth_ = 0;  // inside an mc:Fallback, skipped
  std::vector<RevisionInfo> revisions_;
  std::optional<std::string> hyperlink_;
  std::optional<std::string> note_id_;
  bool in_text_ = false;
  int tab_stops_depth_ = 0;
  int property_change_depth_ = 0;
  // Top-level blocks within the block limit that are counted but not kept.
  uint64_t dropped_blocks_ = 0;
  uint64_t held_json_chars_ = 0;
  WordPartContent content_;
  std::string decoded_text_;
  // Whether each event is also checked as the package scan would.
  bool check_ = false;
};

}  // namespace

void push_word_run(std::vector<WordRun>& runs, std::string_view text, const std::optional<std::string>& hyperlink,
                   const std::optional<RevisionInfo>& revision, WordPartContent& content) {
  WbOpenParagraph paragraph;
  paragraph.runs = std::move(runs);
  wb_push_run(paragraph, text, hyperlink, revision, content, true);
  runs = std::move(paragraph.runs);
}

agent_records::tool::ToolResult<WordPartContent> parse_word_part(std::string_view part, std::string_view xml,
                                                  const WordStyleTable& styles, const WordNumberingTable& numbering,
                                                  const std::vector<PackageRelationship>& relationships,
                                                  WordParseMode mode) {
  return WordPartWalk(part, xml, styles, numbering, relationships, mode).run();
}

agent_records::tool::ToolResult<WordPartContent> parse_and_check_word_part(std::string_view part, std::string_view xml,
                                                            const WordStyleTable& styles,
                                                            const WordNumberingTable& numbering,
                                                            const std::vector<PackageRelationship>& relationships) {
  return WordPartWalk(part, xml, styles, numbering, relationships, WordParseMode::extract, true).run();
}

}  // namespace document_readers

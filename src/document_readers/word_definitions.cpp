/*
 * Turns the style, numbering and comment parts of a Word package into tables and a list, each in
 * one pass over tokenizer events. The three parsers share a pattern: an opening tag sets some
 * current state, child elements fill it, and the closing tag stores or clears it. A tokenizer or
 * attribute error ends the pass with a failure, so no half-filled result comes back. Numbering is
 * kept as two maps, which are joined only when a level is looked up.
 */
#include "document_readers/word_definitions.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/xml.h"
#include "document_readers/xml_text.h"

namespace document_readers {

namespace {

constexpr std::size_t kWdefCommentTextChars = 4096;

// Value elements may come self-closed or as an opening and closing pair; accepting both kinds here
// lets the parsers read either form exactly once.
bool word_def_is_tag(const oxv::xml::Event& e) {
  return e.kind == oxv::xml::EventKind::start_element || e.kind == oxv::xml::EventKind::empty_element;
}

// Reads an attribute, handing a refusal back through `error`.
#define WORD_DEF_ATTR(var, xml, event, name)          \
  auto var##_read = xml_attribute(xml, event, name);  \
  if (!var##_read) return std::unexpected(std::move(var##_read).error()); \
  std::optional<std::string> var = std::move(*var##_read)

}  // namespace

// The three-character cap holds the value to 999 at most before the range test. "+12" gives 12 and
// "007" gives 7, while "", "+", "-1", "256" and "0001" give none.
std::optional<uint8_t> parse_small_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// If instance "5" maps to abstract numbering "2", asking for ("5", 1) reads the level stored under
// ("2", 1), but the returned info carries "5".
std::optional<WordListInfo> WordNumberingTable::find(std::string_view num_id, uint8_t level) const {
  const auto instance = instances_.find(num_id);
  if (instance == instances_.end()) return std::nullopt;
  const auto entry = levels_.find(std::pair<std::string, uint8_t>(instance->second, level));
  if (entry == levels_.end()) return std::nullopt;
  return WordListInfo{std::string(num_id), level, entry->second.format, entry->second.level_text};
}

agent_records::tool::ToolResult<WordStyleTable> parse_word_styles(const std::optional<std::string>& text) {
  WordStyleTable table;
  if (!text) return table;
  const std::string_view xml = *text;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  // Set only between the opening and closing tags of a paragraph style with an id, so name and
  // basedOn elements met elsewhere are ignored.
  std::optional<std::pair<std::string, WordStyleEntry>> open;
  while (true) {
    auto event = reader.next();
    if (!event) return agent_records::tool::tool_error(fmt::format("word_styles_invalid: word/styles.xml 无效 ({})", reader.error()->message));
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return table;
    const std::string_view local = xml_local_name(e.name.qualified);
    if (e.kind == oxv::xml::EventKind::start_element && local == "style") {
      WORD_DEF_ATTR(type, xml, e, "type");
      WORD_DEF_ATTR(id, xml, e, "styleId");
      open.reset();
      if (type && *type == "paragraph" && id && !id->empty()) open.emplace(std::move(*id), WordStyleEntry{});
    } else if (word_def_is_tag(e) && open && local == "name") {
      WORD_DEF_ATTR(val, xml, e, "val");
      open->second.name = val.value_or(std::string());
    } else if (word_def_is_tag(e) && open && local == "basedOn") {
      WORD_DEF_ATTR(val, xml, e, "val");
      open->second.based_on = val.value_or(std::string());
    } else if (e.kind == oxv::xml::EventKind::end_element && local == "style" && open) {
      // Stored at the closing tag, once the name and base have been seen; a repeated id replaces
      // the earlier entry.
      table.insert_or_assign(std::move(open->first), std::move(open->second));
      open.reset();
    }
  }
}

agent_records::tool::ToolResult<WordNumberingTable> parse_word_numbering(const std::optional<std::string>& text) {
  WordNumberingTable table;
  if (!text) return table;
  const std::string_view xml = *text;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  // Set only inside an abstractNum. A lvl nested in a num, as level overrides are, therefore adds
  // nothing to the levels.
  std::optional<std::string> abstract_id;
  // The current level, valid only inside a "lvl" whose number reads.
  uint8_t level = 0;
  bool level_valid = false;
  std::optional<std::string> instance_id;
  while (true) {
    auto event = reader.next();
    if (!event)
      return agent_records::tool::tool_error(fmt::format("word_numbering_invalid: word/numbering.xml 无效 ({})", reader.error()->message));
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return table;
    const std::string_view local = xml_local_name(e.name.qualified);
    // Without this clearing, elements that follow a closed numbering or level would still be filed
    // under it.
    if (e.kind == oxv::xml::EventKind::end_element) {
      if (local == "abstractNum") abstract_id.reset();
      else if (local == "lvl") level_valid = false;
      else if (local == "num") instance_id.reset();
      continue;
    }
    if (e.kind == oxv::xml::EventKind::start_element) {
      if (local == "abstractNum") {
        WORD_DEF_ATTR(id, xml, e, "abstractNumId");
        abstract_id = std::move(id);
        continue;
      }
      if (local == "lvl") {
        WORD_DEF_ATTR(ilvl, xml, e, "ilvl");
        const auto number = ilvl ? parse_small_decimal(*ilvl) : std::nullopt;
        // An ilvl that is absent or outside 0..255, such as "300", makes the level invalid, and
        // the 0 then put in the number is not used as a key.
        level_valid = number.has_value();
        level = number.value_or(0);
        continue;
      }
      if (local == "num") {
        WORD_DEF_ATTR(id, xml, e, "numId");
        instance_id = std::move(id);
        continue;
      }
    }
    if (!word_def_is_tag(e)) continue;
    if ((local == "numFmt" || local == "lvlText") && abstract_id && level_valid) {
      WORD_DEF_ATTR(val, xml, e, "val");
      // Whichever of the two elements comes first creates the entry, and each fills only its own
      // field, so their order does not matter and a missing one leaves its field empty.
      auto& entry = table.levels_[std::pair<std::string, uint8_t>(*abstract_id, level)];
      (local == "numFmt" ? entry.format : entry.level_text) = val.value_or(std::string());
    } else if (local == "abstractNumId" && instance_id) {
      WORD_DEF_ATTR(val, xml, e, "val");
      // A num whose abstractNumId has no value adds no instance, so looking it up finds nothing.
      if (val) table.instances_.insert_or_assign(*instance_id, std::move(*val));
    }
  }
}

agent_records::tool::ToolResult<std::vector<WordComment>> parse_word_comments(std::string_view xml) {
  std::vector<WordComment> comments;
  oxv::xml::Tokenizer reader(xml, document_xml_options());
  struct OpenComment {
    WordComment comment;
    std::size_t text_chars = 0;  // characters of the text so far, line breaks included
  };
  std::optional<OpenComment> open;
  bool in_text = false;
  while (true) {
    auto event = reader.next();
    if (!event) {
      const oxv::xml::Error& error = *reader.error();
      // A reference the tokenizer refuses inside comment text is reported in the words of the text
      // decoder, not as an invalid part.
      if (in_text && open && error.kind == oxv::xml::ErrorKind::reference) return agent_records::tool::tool_error(xml_text_failure_message(error));
      return agent_records::tool::tool_error(fmt::format("word_comments_invalid: word/comments.xml 无效 ({})", error.message));
    }
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return comments;
    const std::string_view local = xml_local_name(e.name.qualified);
    switch (e.kind) {
      case oxv::xml::EventKind::start_element:
        if (local == "comment") {
          WORD_DEF_ATTR(id, xml, e, "id");
          WORD_DEF_ATTR(author, xml, e, "author");
          WORD_DEF_ATTR(date, xml, e, "date");
          open.emplace();
          open->comment.id = id.value_or(std::string());
          open->comment.author = std::move(author);
          open->comment.date = std::move(date);
        } else if (local == "t") {
          in_text = true;
        }
        break;
      case oxv::xml::EventKind::end_element:
        if (local == "t") {
          in_text = false;
        } else if (local == "comment" && open) {
          WordComment comment = std::move(open->comment);
          open.reset();
          comment.text = std::string(oxv::text::trim(comment.text));
          // The size is read before the push, so the first comment gets index 1. The id is copied
          // here while the comment still holds it.
          comment.provenance = Provenance{"word/comments.xml", "w:comment", comments.size() + 1, comment.id, {}, {}};
          comments.push_back(std::move(comment));
        }
        break;
      case oxv::xml::EventKind::empty_element:
        if ((local == "br" || local == "cr") && open) {
          open->comment.text.push_back('\n');
          ++open->text_chars;
        }
        break;
      case oxv::xml::EventKind::text:
        // Line breaks are counted without being capped, so the count can pass 4096; this test
        // keeps the unsigned subtraction below from wrapping. With 4,090 characters held, there is
        // room for six more.
        if (in_text && open && open->text_chars < kWdefCommentTextChars) {
          auto decoded = decode_xml_text(e.content.of(xml));
          if (!decoded) return std::unexpected(std::move(decoded).error());
          const std::string piece = truncate_chars(*decoded, kWdefCommentTextChars - open->text_chars);
          open->text_chars += oxv::text::char_count(piece);
          open->comment.text += piece;
        }
        break;
      default: break;
    }
  }
}

}  // namespace document_readers

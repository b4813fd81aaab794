// The shared definitions of a Word document beside its text parts: paragraph styles (to recognise titles
// and headings), numbering (the format and level text of each list level) and the comments. Each is read
// in one pass from its part's text; the body parser and the document tools use the results.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_records/tool_result.h"
#include "document_readers/word_model.h"

namespace document_readers {

struct WordStyleEntry {
  std::string name;
  std::string based_on;
};

// Paragraph styles with a non-empty id, by id.
using WordStyleTable = std::map<std::string, WordStyleEntry, std::less<>>;

// Numbering instances and the levels of the abstract numberings they use. A (instance, level) pair is
// looked up through its instance's abstract numbering when a paragraph asks, so a document of many
// instances over large abstract numberings costs nothing until it is used.
class WordNumberingTable {
 public:
  struct Level {
    std::string format;
    std::string level_text;
  };

  // The list info of instance `num_id` at `level`; none when the instance or its level is not defined.
  std::optional<WordListInfo> find(std::string_view num_id, uint8_t level) const;
  bool empty() const { return instances_.empty(); }

  // Used by the parser.
  std::map<std::string, std::string, std::less<>> instances_;                 // instance id → abstract id
  std::map<std::pair<std::string, uint8_t>, Level, std::less<>> levels_;      // (abstract id, level)
};

// An absent or empty text gives an empty table.
agent_records::tool::ToolResult<WordStyleTable> parse_word_styles(const std::optional<std::string>& xml);
agent_records::tool::ToolResult<WordNumberingTable> parse_word_numbering(const std::optional<std::string>& xml);
// The comments of "word/comments.xml", in document order.
agent_records::tool::ToolResult<std::vector<WordComment>> parse_word_comments(std::string_view xml);

// The decimal 0..255 reading of a level or heading number (an optional leading "+").
std::optional<uint8_t> parse_small_decimal(std::string_view text);

}  // namespace document_readers

// One forward pass over a WordprocessingML text part (the main document, a header, a footer, the
// footnotes or the endnotes) that yields its top-level blocks, nine counters for the tools' summaries and
// whether a limit dropped anything. Word extraction, the outline tool and document_inspect call it; the
// latter in counting mode, which keeps no records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/tool_result.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_definitions.h"
#include "document_readers/word_model.h"

namespace document_readers {

inline constexpr uint64_t kWordMaxBlocks = 50'000;
inline constexpr uint64_t kWordMaxRuns = 100'000;
inline constexpr uint64_t kWordMaxTextChars = 5'000'000;
inline constexpr std::size_t kWordPieceChars = 4096;
// The characters of blocks and Markdown one extraction keeps.
inline constexpr uint64_t kWordExtractBudgetChars = 1'500'000;

struct WordPartContent {
  std::vector<WordBlock> blocks;
  // word_block_json_chars of each block, measured as it was kept.
  std::vector<uint64_t> block_json_chars;
  uint64_t paragraphs = 0;
  uint64_t titles_and_headings = 0;
  uint64_t list_items = 0;
  uint64_t tables = 0;
  uint64_t hyperlinks = 0;
  uint64_t revisions = 0;
  uint64_t comment_anchors = 0;
  uint64_t runs = 0;
  uint64_t text_chars = 0;
  // Top-level titles and headings of levels 1 to 3 with visible text that a limit or the budget dropped:
  // the sections a reader of the kept blocks does not see.
  uint64_t dropped_section_headings = 0;
  bool truncated = false;
};

// Whether a paragraph of this kind and heading level starts a section of levels 1 to 3 (a title is one).
bool word_starts_section(std::string_view kind, std::optional<uint8_t> heading_level);

enum class WordParseMode {
  // Blocks are kept until their JSON could no longer fit the extraction budget; past that the part is
  // counted on and marked truncated, since extraction would drop that block and the rest of the part.
  extract,
  // No block is kept; the counters and the truncation by the part limits are those of extract without
  // the budget.
  count,
};

// Failure texts: "word_xml_invalid: {part} 在字节 {offset} 附近无效 ({why})", and the attribute and text
// decoding texts.
agent_records::tool::ToolResult<WordPartContent> parse_word_part(std::string_view part, std::string_view xml,
                                                  const WordStyleTable& styles, const WordNumberingTable& numbering,
                                                  const std::vector<PackageRelationship>& relationships,
                                                  WordParseMode mode = WordParseMode::extract);
// parse_word_part that also makes the package scan's checks of the part (validate_xml_part) in the same
// pass, for a part the scan left to the reader: any failure, of the reading or of the checks, leaves it to
// check_parts_left_to_reader to say why the part fails; success means the part was read and checked to
// its end.
agent_records::tool::ToolResult<WordPartContent> parse_and_check_word_part(std::string_view part, std::string_view xml,
                                                            const WordStyleTable& styles,
                                                            const WordNumberingTable& numbering,
                                                            const std::vector<PackageRelationship>& relationships);

// Appends text to a paragraph's runs under the part's limits, merging it into the last run when that
// run has the same hyperlink and revision.
void push_word_run(std::vector<WordRun>& runs, std::string_view text, const std::optional<std::string>& hyperlink,
                   const std::optional<RevisionInfo>& revision, WordPartContent& content);

}  // namespace document_readers

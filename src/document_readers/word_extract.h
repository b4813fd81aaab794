// Word extraction: an opened DOCX package becomes one bounded JSON result and one Markdown text (every
// block behind a provenance comment), with hyperlinks, revisions and comments gathered. It is the body
// of the `word_extract` tool, the DOCX branch of the outline tool, and the DOCX reader of the report
// writer's claim checks (which call it without a tool context).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_readers/document_input.h"
#include "document_readers/ooxml_package.h"
#include "document_readers/word_model.h"

namespace document_readers {

struct WordTextPart {
  std::string name;
  std::string section;  // "body", "header", "footer", "footnotes", "endnotes"
};

// "word/document.xml", the headers and the footers (byte order of their names), then the footnotes and
// endnotes when present.
std::vector<WordTextPart> docx_text_parts(const OoxmlPackage& package);

// "<!-- provenance: part=… element=… index=… [container=…] [row=…] [column=…] -->\n".
std::string provenance_comment(const Provenance& provenance);

// "| a | b |\n", padded or cut to `columns` cells.
std::string markdown_table_row(std::size_t columns, const std::vector<WordCell>& cells);

// The whole extraction, through apply_output_limit: the result object and the Markdown as its one text
// block.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> extract_docx(const OoxmlPackage& package, const InputDocument& input);

// What the extraction budget kept out of the Markdown, for a caller that reports the cut in its own terms.
struct WordExtractionCut {
  bool truncated = false;
  // Titles and headings of levels 1 to 3 that were read but left out of the Markdown: the sections missing
  // from its end. Parts left unread once the budget was spent are not counted.
  uint64_t omitted_section_headings = 0;
};
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> extract_docx(const OoxmlPackage& package, const InputDocument& input,
                                                WordExtractionCut& cut);

}  // namespace document_readers

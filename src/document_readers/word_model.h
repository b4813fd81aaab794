// The content of a Word document as the DOCX parsers hand it to the document tools: blocks in document
// order (paragraphs and tables), runs with their hyperlink and tracked change, list membership and
// comments, each record naming where it came from. Plain values, serialised with fixed member orders.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "document_readers/risk.h"

namespace document_readers {

struct RevisionInfo {
  std::string kind;  // "ins", "del", "moveFrom", "moveTo"
  std::optional<std::string> id;
  std::optional<std::string> author;
  std::optional<std::string> date;

  bool operator==(const RevisionInfo&) const = default;
  oxv::Json to_json() const;
  uint64_t json_chars() const;
};

struct WordRun {
  std::string text;
  std::optional<std::string> hyperlink;
  std::optional<RevisionInfo> revision;

  oxv::Json to_json() const;
  uint64_t json_chars() const;
  // The same, given json_string_chars(text).
  uint64_t json_chars(uint64_t text_chars) const;
};

struct WordListInfo {
  std::string num_id;
  uint8_t level = 0;
  std::string format;  // "unknown" when the numbering definitions have no entry
  std::string level_text;

  bool operator==(const WordListInfo&) const = default;
  oxv::Json to_json() const;
  uint64_t json_chars() const;
};

struct WordParagraph {
  std::string kind;  // "paragraph", "heading", "title", "list_item"
  std::string text;
  std::optional<uint8_t> heading_level;
  std::optional<std::string> style_id;
  std::optional<WordListInfo> list;
  std::vector<WordRun> runs;
  std::vector<std::string> comment_ids;  // distinct, byte-wise ascending
  Provenance provenance;

  oxv::Json to_json() const;
  uint64_t json_chars() const;
};

struct WordCell {
  std::string text;
  std::vector<WordParagraph> paragraphs;
  Provenance provenance;

  oxv::Json to_json() const;
  uint64_t json_chars() const;
};

struct WordTable {
  std::vector<std::vector<WordCell>> rows;
  Provenance provenance;

  oxv::Json to_json() const;
  uint64_t json_chars() const;
};

// A top-level block; in JSON the record's object with "type" ("paragraph" or "table") first.
using WordBlock = std::variant<WordParagraph, WordTable>;
oxv::Json word_block_json(const WordBlock& block);
// The same JSON, built by moving the block's texts into it: the block is left emptied.
oxv::Json word_block_json(WordBlock&& block);
// The characters of the block's compact JSON text, counted without building it.
uint64_t word_block_json_chars(const WordBlock& block);

struct WordComment {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> date;
  std::string text;
  Provenance provenance;

  oxv::Json to_json() const;
};

}  // namespace document_readers

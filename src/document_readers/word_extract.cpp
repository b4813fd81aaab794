/*
 * Renders a DOCX package twice over, as Markdown for the model and as a structured JSON result,
 * under one character budget that the two forms of its blocks share. Styles and numbering are read
 * first because each text part is parsed against them; then the body, headers, footers and notes
 * are read in that order, and the comments last. A block enters both forms or neither, and the
 * first block of a part that does not fit ends that part. What is left out is collected as phrases
 * for a closing notice. After the reading, parts that the package scan left unchecked are checked,
 * and a failure there replaces whatever the reading gave.
 */
#include "document_readers/word_extract.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "document_readers/word_body.h"
#include "document_readers/word_definitions.h"
#include "document_readers/xml_text.h"

namespace document_readers {

namespace {

constexpr std::size_t kWxMaxReturnedComments = 128;
// Once the result is cut and the Markdown has reached this, later parts are not read at all.
constexpr uint64_t kWxStopReadingChars = 750'000;

// An unknown kind is returned as it stands, so the view may point into the caller's string and
// must not outlive it.
std::string_view wx_section_title(std::string_view kind) {
  if (kind == "header") return "Headers";
  if (kind == "footer") return "Footers";
  if (kind == "footnotes") return "Footnotes";
  if (kind == "endnotes") return "Endnotes";
  return kind;
}

// Other formats, bullets among them, are rendered with a dash.
bool wx_is_numbered_format(std::string_view format) {
  return format == "decimal" || format == "decimalZero" || format == "upperRoman" || format == "lowerRoman" ||
         format == "upperLetter" || format == "lowerLetter";
}

// The paragraph's runs as Markdown, appended to `out`, not yet trimmed.
void wx_append_inline_text(std::string& out, const WordParagraph& paragraph) {
  for (const auto& run : paragraph.runs) {
    // A plain run is escaped straight into the output, with no temporary string.
    if (!run.revision && !run.hyperlink) {
      append_escaped_markdown(out, run.text);
      continue;
    }
    std::string piece = escape_markdown(run.text);
    // The revision marks go on before the link is built, so a deleted run "old" with a hyperlink
    // becomes [~~old~~](target). Other revision kinds leave the text unmarked.
    if (run.revision) {
      const std::string& kind = run.revision->kind;
      if (kind == "del" || kind == "moveFrom") piece = "~~" + piece + "~~";
      else if (kind == "ins" || kind == "moveTo") piece = "{+" + piece + "+}";
    }
    if (run.hyperlink) {
      std::string target;
      // A raw space or closing parenthesis would end the Markdown target early, so "a b)" is
      // written "a%20b%29".
      for (const char c : *run.hyperlink) {
        if (c == ' ') target += "%20";
        else if (c == ')') target += "%29";
        else target.push_back(c);
      }
      piece = "[" + piece + "](" + target + ")";
    }
    out += piece;
  }
}

void wx_append_number(std::string& out, uint64_t value) {
  // The largest 64-bit value has exactly 20 digits, so the conversion cannot run out of room and
  // its error code needs no test.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Written by hand rather than formatted: one comment stands before every block of the Markdown.
void wx_append_provenance_comment(std::string& out, const Provenance& provenance) {
  out += "<!-- provenance: part=";
  out += provenance.part;
  out += " element=";
  out += provenance.element;
  out += " index=";
  wx_append_number(out, provenance.index);
  if (provenance.container_id) {
    out += " container=";
    append_escaped_markdown(out, *provenance.container_id);
  }
  if (provenance.row) {
    out += " row=";
    wx_append_number(out, *provenance.row);
  }
  if (provenance.column) {
    out += " column=";
    wx_append_number(out, *provenance.column);
  }
  out += " -->\n";
}

void wx_append_table_row(std::string& out, std::size_t columns, const std::vector<WordCell>& cells) {
  out += "| ";
  // Rows shorter than the table are padded with empty cells, since the column count must agree
  // with the separator row: two cells in a three-column table give "| a | b |  |".
  for (std::size_t i = 0; i < columns; ++i) {
    if (i) out += " | ";
    if (i >= cells.size()) continue;
    // A line break inside a cell becomes "<br>", which escaping leaves as it is.
    std::string_view text = cells[i].text;
    // Each pass writes the text up to a line break and drops it together with the break; what
    // remains after the last break is written below the loop.
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
      append_escaped_markdown(out, text.substr(0, end));
      out += "<br>";
    }
    append_escaped_markdown(out, text);
  }
  out += " |\n";
}

// The paragraph's Markdown appended to `md`; `scratch` holds its inline text on the way.
void wx_append_paragraph(std::string& md, const WordParagraph& paragraph, std::string& scratch) {
  wx_append_provenance_comment(md, paragraph.provenance);
  // The inline text is built apart from the output because it can be trimmed only when complete;
  // the caller passes the same string for each block so that its memory can be reused.
  scratch.clear();
  wx_append_inline_text(scratch, paragraph);
  const std::string_view text = oxv::text::trim(scratch);
  if (paragraph.kind == "title") {
    md += "# ";
    md += text;
    md += "\n\n";
  } else if (paragraph.kind == "heading") {
    // A heading without a level is written as level 2. Levels outside Markdown's range are pulled
    // in, so 0 becomes 1 and 9 becomes 6.
    const int level = paragraph.heading_level ? std::clamp<int>(*paragraph.heading_level, 1, 6) : 2;
    md.append(static_cast<std::size_t>(level), '#');
    md += ' ';
    md += text;
    md += "\n\n";
  } else if (paragraph.kind == "list_item") {
    // Nesting is shown by two spaces per level, so level 2 is indented by four. Numbered items all
    // carry "1. ", leaving the real count to the Markdown renderer.
    const std::size_t level = paragraph.list ? paragraph.list->level : 0;
    const bool numbered = paragraph.list && wx_is_numbered_format(paragraph.list->format);
    md.append(level * 2, ' ');
    md += numbered ? "1. " : "- ";
    md += text;
    md += '\n';
  } else {
    md += text;
    md += "\n\n";
  }
}

void wx_append_table(std::string& md, const WordTable& table) {
  wx_append_provenance_comment(md, table.provenance);
  std::size_t columns = 0;
  // The widest row sets the column count, so no cell of a longer row is lost.
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  // A table without rows or cells leaves just its provenance comment.
  if (table.rows.empty() || columns == 0) return;
  // Markdown tables need a header row, so the first row takes that place whether or not the
  // document marks it as one.
  wx_append_table_row(md, columns, table.rows.front());
  md += "|";
  for (std::size_t i = 0; i < columns; ++i) {
    if (i) md += "|";
    md += " --- ";
  }
  md += "|\n";
  for (std::size_t r = 1; r < table.rows.size(); ++r) wx_append_table_row(md, columns, table.rows[r]);
  md += "\n";
}

// Anything that is not a paragraph is taken for a table; a third kind of block would make std::get
// throw until it is handled here.
void wx_append_block(std::string& md, const WordBlock& block, std::string& scratch) {
  if (const auto* paragraph = std::get_if<WordParagraph>(&block)) return wx_append_paragraph(md, *paragraph, scratch);
  wx_append_table(md, std::get<WordTable>(block));
}

// Every paragraph of a kept block in order; a table gives its cells' paragraphs row by row.
template <class Visit>
void wx_for_each_paragraph(const WordBlock& block, Visit&& visit) {
  if (const auto* paragraph = std::get_if<WordParagraph>(&block)) {
    visit(*paragraph);
    return;
  }
  for (const auto& row : std::get<WordTable>(block).rows)
    for (const auto& cell : row)
      for (const auto& paragraph : cell.paragraphs) visit(paragraph);
}

// The hyperlinks (each target, text and part once) and the tracked changes of the kept blocks, gathered
// block by block in document order before the block's texts move into its JSON.
struct WxMarks {
  oxv::Json hyperlinks = oxv::Json::array();
  oxv::Json revisions = oxv::Json::array();
  // The part belongs to the key, so the same link with the same text is listed once for the body
  // and once more for a header that repeats it.
  std::set<std::tuple<std::string, std::string, std::string>, std::less<>> seen_links;

  void add(const WordBlock& block) {
    wx_for_each_paragraph(block, [&](const WordParagraph& paragraph) {
      for (const auto& run : paragraph.runs) {
        if (run.hyperlink && seen_links.emplace(*run.hyperlink, run.text, paragraph.provenance.part).second) {
          oxv::Json link = json_object_with_room(3);
          link["text"] = run.text;
          link["target"] = *run.hyperlink;
          link["provenance"] = paragraph.provenance.to_json();
          hyperlinks.push_back(std::move(link));
        }
        // Revisions are not deduplicated: each run that carries one gets its own entry, even when
        // neighbouring runs belong to the same change.
        if (run.revision) {
          oxv::Json revision = run.revision->to_json();
          revision["text"] = run.text;
          revision["provenance"] = paragraph.provenance.to_json();
          revisions.push_back(std::move(revision));
        }
      }
    });
  }
};

// Totals over every part that was read, including blocks the budget dropped, so they can exceed
// the lengths of the lists in the result.
struct WxWordCounters {
  uint64_t paragraphs = 0, titles_and_headings = 0, list_items = 0, tables = 0, hyperlinks = 0, revisions = 0,
           comment_anchors = 0, runs = 0, text_chars = 0;

  void add(const WordPartContent& c) {
    paragraphs += c.paragraphs;
    titles_and_headings += c.titles_and_headings;
    list_items += c.list_items;
    tables += c.tables;
    hyperlinks += c.hyperlinks;
    revisions += c.revisions;
    comment_anchors += c.comment_anchors;
    runs += c.runs;
    text_chars += c.text_chars;
  }
};

// Stopping at the maximum keeps a very large block measure from wrapping round to a small sum that
// would seem to fit the budget.
uint64_t wx_saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string wx_truncation_notice(const std::vector<std::string>& omitted) {
  std::string list;
  for (const auto& item : omitted) {
    if (!list.empty()) list += "；";
    list += item;
  }
  if (list.empty()) list = "部分内容";
  return fmt::format(
      "\n\n> [内容已截断] 文档超过提取预算（{} 字符），以下内容未返回：{}。word_extract 只有 path 参数，不能分段读取；"
      "如需其余内容，请把文档拆成较小的 DOCX 后分别提取。\n",
      kWordExtractBudgetChars, list);
}

}  // namespace

// The body must stay first: it gets the first claim on the budget, and the reader sizes its
// Markdown buffer from the part at index 0. The body is listed without a lookup in the part table,
// unlike the notes.
std::vector<WordTextPart> docx_text_parts(const OoxmlPackage& package) {
  std::vector<WordTextPart> parts = {{"word/document.xml", "body"}};
  // The part table is ordered byte-wise already, which puts header10 before header2.
  for (const auto& [name, entry] : package.parts)
    if (name.starts_with("word/header") && name.ends_with(".xml")) parts.push_back({name, "header"});
  for (const auto& [name, entry] : package.parts)
    if (name.starts_with("word/footer") && name.ends_with(".xml")) parts.push_back({name, "footer"});
  if (package.parts.contains("word/footnotes.xml")) parts.push_back({"word/footnotes.xml", "footnotes"});
  if (package.parts.contains("word/endnotes.xml")) parts.push_back({"word/endnotes.xml", "endnotes"});
  return parts;
}

std::string provenance_comment(const Provenance& provenance) {
  std::string out;
  wx_append_provenance_comment(out, provenance);
  return out;
}

std::string markdown_table_row(std::size_t columns, const std::vector<WordCell>& cells) {
  std::string out;
  wx_append_table_row(out, columns, cells);
  return out;
}

namespace {

// extract_docx but for the parts left to it unchecked: those it reads in full are added to `checked`.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> wx_read_docx(const OoxmlPackage& package, const InputDocument& input,
                                                std::set<std::string, std::less<>>& checked, WordExtractionCut& cut) {
  // Tested before any part is read, so an encrypted package yields no partial result.
  if (package.risk.encrypted_entry_count > 0)
    return agent_records::tool::tool_error("ooxml_encrypted_part: 文档包含加密 entry，提取已停止且不会尝试解密");
  // The outer result carries a read failure, the inner optional an absent part; absence is no
  // error and leads to an empty table.
  auto styles_xml = read_optional_xml_part(package, "word/styles.xml");
  if (!styles_xml) return std::unexpected(std::move(styles_xml).error());
  auto numbering_xml = read_optional_xml_part(package, "word/numbering.xml");
  if (!numbering_xml) return std::unexpected(std::move(numbering_xml).error());
  auto styles = parse_word_styles(*styles_xml);
  if (!styles) return std::unexpected(std::move(styles).error());
  auto numbering = parse_word_numbering(*numbering_xml);
  if (!numbering) return std::unexpected(std::move(numbering).error());

  std::string markdown;
  std::string scratch;
  // A running count in characters, not bytes, kept so that the growing Markdown need not be
  // counted again for each block.
  uint64_t markdown_chars = 0;
  // The kept blocks go into their JSON as they are kept, their marks gathered on the way.
  oxv::Json block_list = oxv::Json::array();
  // Refers to the array inside block_list, so it is to be used only until that list is moved into
  // the result.
  auto& blocks = block_list.get_ref<oxv::Json::array_t&>();
  WxMarks marks;
  uint64_t blocks_json_chars = 0;
  // A part name that is not UTF-8 is written repaired, which the blocks' measure does not count.
  bool blocks_measured = true;
  WxWordCounters counters;
  bool truncated = false;
  oxv::Json parts = oxv::Json::array();
  // What the budget left out, in the words the notice at the end of the Markdown gives the model.
  std::vector<std::string> omitted;

  const auto text_parts = docx_text_parts(package);
  for (std::size_t part_index = 0; part_index < text_parts.size(); ++part_index) {
    const auto& text_part = text_parts[part_index];
    // A part the scan left unchecked is inflated and read once, checked as its text is read.
    const bool check = left_unchecked(package, text_part.name, checked);
    auto xml = check ? read_package_part(package, text_part.name) : read_xml_part(package, text_part.name);
    if (!xml) return std::unexpected(std::move(xml).error());
    // Relationship ids are local to a part, so each part's hyperlinks are resolved against its own
    // relationships.
    auto relationships = read_part_relationships(package, text_part.name);
    if (!relationships) return std::unexpected(std::move(relationships).error());
    auto content = check ? parse_and_check_word_part(text_part.name, *xml, *styles, *numbering, *relationships)
                         : parse_word_part(text_part.name, *xml, *styles, *numbering, *relationships);
    if (!content) return std::unexpected(std::move(content).error());
    // Entered only after a successful read, so a part that failed stays open to the check that
    // follows the reading.
    if (check) checked.insert(text_part.name);
    // Room for the Markdown of the main part, which is shorter than its XML; room left unused is never
    // touched.
    if (part_index == 0) markdown.reserve(std::min<std::size_t>(xml->size(), 4 * kWordExtractBudgetChars));
    xml->clear();
    // One such name among the parts with blocks is enough to give up the measured shortcut at the
    // end for the whole result.
    if (!content->blocks.empty() && !oxv::text::is_valid_utf8(text_part.name)) blocks_measured = false;
    counters.add(*content);
    // These headings were dropped by the part parser and are not among its blocks, so the count
    // made at a budget cut below does not take them twice.
    cut.omitted_section_headings += content->dropped_section_headings;
    if (content->truncated) {
      // Reaching a part limit does not itself end the loop; the blocks that were kept are still
      // rendered and later parts may still be read.
      truncated = true;
      omitted.push_back(fmt::format("{} 中超出单个部件上限的内容", text_part.name));
    }

    // Each part with blocks gets its own heading, so two header parts give "Headers" twice. A
    // heading that does not fit is left out, yet the blocks are still tried.
    if (text_part.section != "body" && !content->blocks.empty()) {
      const std::string heading = fmt::format("\n## {}\n\n", wx_section_title(text_part.section));
      const uint64_t heading_chars = oxv::text::char_count(heading);
      if (markdown_chars + heading_chars < kWordExtractBudgetChars) {
        markdown += heading;
        markdown_chars += heading_chars;
      }
    }
    oxv::Json part = oxv::Json::object();
    part["part"] = text_part.name;
    part["section"] = text_part.section;
    // Records each part that was read, even one that gave no blocks; parts skipped by the early
    // stop do not appear.
    parts.push_back(std::move(part));

    const std::size_t block_count = content->blocks.size();
    blocks.reserve(blocks.size() + block_count);
    for (std::size_t block_index = 0; block_index < block_count; ++block_index) {
      auto& block = content->blocks[block_index];
      const uint64_t json_chars = content->block_json_chars[block_index];
      // Must run while the remaining blocks are still intact, as it inspects them. The block that
      // failed is included: a cut at index 4 is reported as starting from block 5, and its own
      // heading counts if it has text.
      const auto cut_here = [&] {
        truncated = true;
        omitted.push_back(fmt::format("{}（{}）从第 {} 块起的内容", text_part.name, text_part.section, block_index + 1));
        for (std::size_t rest = block_index; rest < block_count; ++rest) {
          const auto* paragraph = std::get_if<WordParagraph>(&content->blocks[rest]);
          if (paragraph && !paragraph->text.empty() && word_starts_section(paragraph->kind, paragraph->heading_level)) {
            ++cut.omitted_section_headings;
          }
        }
      };
      // Measured before rendering: a block whose JSON alone cannot fit is dropped unrendered.
      if (wx_saturating_add(markdown_chars + blocks_json_chars, json_chars) > kWordExtractBudgetChars) {
        cut_here();
        break;
      }
      // Rendered in place and taken back when it does not fit.
      const std::size_t block_start = markdown.size();
      wx_append_block(markdown, block, scratch);
      const uint64_t md_chars = oxv::text::char_count(std::string_view(markdown).substr(block_start));
      // The second test adds the rendered size. With 700,000 characters of Markdown, 790,000 of
      // block JSON and a block of 7,000 in JSON and 4,000 in Markdown, the first test sees
      // 1,497,000 and passes, and this one sees 1,501,000 and cuts.
      if (wx_saturating_add(markdown_chars + md_chars + blocks_json_chars, json_chars) > kWordExtractBudgetChars) {
        // The running count has not been raised yet, so shortening the string is all it takes to
        // undo the block.
        markdown.resize(block_start);
        cut_here();
        break;
      }
      // Both counts rise only after both tests pass, which keeps them equal to what the Markdown
      // and the block list hold.
      markdown_chars += md_chars;
      blocks_json_chars += json_chars;
      marks.add(block);
      blocks.push_back(word_block_json(std::move(block)));
    }
    // Both conditions are needed. A large block may be cut with the Markdown at 600,000, and a
    // short header or footer can still fit, so reading goes on; from 750,000 the remaining parts
    // are only named as omitted.
    if (truncated && markdown_chars >= kWxStopReadingChars) {
      for (std::size_t rest = part_index + 1; rest < text_parts.size(); ++rest) {
        omitted.push_back(fmt::format("{}（{}）全部内容", text_parts[rest].name, text_parts[rest].section));
      }
      break;
    }
  }

  uint64_t comments_parsed = 0;
  std::vector<WordComment> comments;
  // Read even after the text was cut, because comments are also returned in structured form.
  auto comments_xml = read_optional_xml_part(package, "word/comments.xml");
  if (!comments_xml) return std::unexpected(std::move(comments_xml).error());
  if (*comments_xml) {
    auto parsed = parse_word_comments(**comments_xml);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    comments = std::move(*parsed);
    // Taken before the list is shortened: 300 comments are reported as 300 found and 128 returned,
    // with numbers 129 to 300 named as omitted.
    comments_parsed = comments.size();
    if (comments.size() > kWxMaxReturnedComments) {
      omitted.push_back(fmt::format("批注第 {}–{} 条", kWxMaxReturnedComments + 1, comments.size()));
      comments.resize(kWxMaxReturnedComments);
      truncated = true;
    }
    if (!comments.empty()) {
      std::string section = "\n## Comments\n\n";
      for (const auto& comment : comments) {
        section += provenance_comment(comment.provenance);
        section += "- [" + escape_markdown(comment.id) + "] " + escape_markdown(comment.text);
        if (comment.author) section += " (" + escape_markdown(*comment.author) + ")";
        section += "\n";
      }
      const uint64_t section_chars = oxv::text::char_count(section);
      // The section goes in whole or not at all, and is compared with the Markdown count alone.
      // When it does not fit, the structured comments remain.
      if (markdown_chars + section_chars <= kWordExtractBudgetChars) {
        markdown += section;
        markdown_chars += section_chars;
      } else {
        truncated = true;
        omitted.push_back(fmt::format("Comments 段落（{} 条批注，仍在结构化 comments 中）", comments.size()));
      }
    }
  }

  oxv::Json result = json_object_with_room(13);
  result["ok"] = true;
  result["format"] = "docx";
  result["source"] = source_json(input);
  // Two brackets, a comma between neighbours and the blocks themselves: blocks of 10, 20 and 30
  // characters give 1 + 3 + 60 = 64. This has to come before the move below, which takes the array
  // away.
  const uint64_t block_list_chars = blocks.empty() ? 2 : 1 + blocks.size() + blocks_json_chars;
  result["blocks"] = std::move(block_list);
  result["hyperlinks"] = std::move(marks.hyperlinks);
  oxv::Json comment_list = oxv::Json::array();
  for (const auto& comment : comments) comment_list.push_back(comment.to_json());
  result["comments"] = std::move(comment_list);
  result["revisions"] = std::move(marks.revisions);
  result["parts"] = std::move(parts);
  oxv::Json summary = oxv::Json::object();
  summary["paragraphs"] = counters.paragraphs;
  summary["titles_and_headings"] = counters.titles_and_headings;
  summary["list_items"] = counters.list_items;
  summary["tables"] = counters.tables;
  summary["hyperlinks"] = counters.hyperlinks;
  // The number found, as against the number returned in the next field.
  summary["comments"] = comments_parsed;
  summary["returned_comments"] = comments.size();
  summary["comment_anchors"] = counters.comment_anchors;
  summary["revisions"] = counters.revisions;
  result["summary"] = std::move(summary);
  result["risks"] = package.risk.to_json();
  result["truncated"] = truncated;
  oxv::Json limits = oxv::Json::object();
  limits["output_chars"] = kOutputLimitChars;
  limits["zip_entries"] = kZipMaxEntries;
  limits["zip_total_uncompressed_bytes"] = kZipMaxTotalBytes;
  limits["zip_part_bytes"] = kPartMaxBytes;
  limits["compression_ratio"] = kMaxCompressionRatio;
  result["limits"] = std::move(limits);
  // Copied before the notice is appended, so the structured field holds the Markdown without the
  // notice and the text block holds it with the notice.
  result["markdown"] = markdown;

  cut.truncated = truncated;
  // The model reads only the Markdown: a cut result says so there, not only in "truncated".
  if (truncated) markdown += wx_truncation_notice(omitted);
  std::vector<agent_records::tool::ContentBlock> text_blocks;
  text_blocks.push_back(agent_records::tool::TextBlock{std::move(markdown)});
  // Without a reliable measure, the overload that takes no character count is used.
  if (!blocks_measured) return apply_output_limit(std::move(result), std::move(text_blocks));
  // The blocks were measured as they were kept: the rest of the result is measured around an empty list.
  oxv::Json& block_member = result["blocks"];
  oxv::Json kept_blocks = std::exchange(block_member, oxv::Json::array());
  // The 2 is the empty list's own brackets, replaced by the real list's size. If the rest measures
  // 5,002 with "[]" in place and the list 64, the total is 5,064.
  const uint64_t result_chars = wx_saturating_add(json_compact_chars(result) - 2, block_list_chars);
  // The blocks must be back in place before the result is moved, and nothing may be added to the
  // result while this reference is in use.
  block_member = std::move(kept_blocks);
  return apply_output_limit(std::move(result), result_chars, std::move(text_blocks));
}

}  // namespace

// For callers that do not need to know what was cut; the details are discarded.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> extract_docx(const OoxmlPackage& package, const InputDocument& input) {
  WordExtractionCut cut;
  return extract_docx(package, input, cut);
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> extract_docx(const OoxmlPackage& package, const InputDocument& input,
                                                WordExtractionCut& cut) {
  std::set<std::string, std::less<>> checked;
  // Reset first, so a caller may pass the same object again without old counts adding up.
  cut = {};
  // The outcome is not looked at yet: a failed check below takes precedence over a successful
  // reading and over the reading's own error alike.
  auto output = wx_read_docx(package, input, checked, cut);
  // Whatever the reading gave, a part left unchecked that fails its check is the answer, as it would
  // have been when the package was opened.
  if (auto left = check_parts_left_to_reader(package, checked); !left) return std::unexpected(std::move(left).error());
  return output;
}

}  // namespace document_readers

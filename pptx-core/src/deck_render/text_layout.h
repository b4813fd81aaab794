// The rendered-text audit: compares the PDF the renderer wrote with the deck's own text slots, using the
// line geometry, fonts and colours an extraction program reads from the PDF, and reports only what it can
// prove: Chinese line breaks that start a line with closing punctuation or leave one Han character alone,
// low-contrast table-cell and brand text confirmed by pixels, the faces and sizes the converter used, and
// text boxes whose rendered lines are not the lines the deck wrote or leave the box (a host face wider
// than the one the deck was measured for wraps a written line again and pushes text out of its box), and
// text boxes whose rendered words are not the words the deck wrote (a number the page shows that the
// deck does not say), compared word for word (deck_render/word_compare) so that text laid out in other
// lines is not a difference.
// It also finds right-to-left text (Hebrew, Arabic, Persian) that the slide writes in left-to-right
// paragraphs and the page draws so: bullets at the left, mixed lines out of order, flush left.
// The deck visual review calls audit_pdf after each render and enforce_findings on its page verdicts;
// page repair reads the report. The audit never fails: a report that cannot be made says why.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "deck_render/chart_text.h"
#include "deck_render/drawn_glyphs.h"
#include "deck_render/render.h"

namespace deck_render::text_layout {

using Box = std::array<double, 4>;  // x0, y0, x1, y1 in PDF points, origin top left

struct PdfSpan {
  std::string text;
  std::string font;
  double size = 0;
  Box bbox{};
};

struct PdfLine {
  std::string text;
  Box bbox{};
  std::array<double, 2> direction{};
  double font_size = 0;
  std::optional<uint32_t> color;
  std::optional<uint32_t> uniform_background;
  // The flat colour the line stands on, light or dark; none where the area is not flat.
  std::optional<uint32_t> flat_background;
  std::vector<PdfSpan> spans;
  // A line holding right-to-left letters as it is drawn, left to right, one character per glyph (the
  // extractor's own text keeps the order the converter wrote the runs in); none for other lines.
  std::optional<std::string> visual_text;
  // Texts the line holds that stand apart (the cells of a table row, a chart's labels, which the
  // extractor joins when they share a baseline): each with its own text, box and drawn order. Empty when
  // the line is one text.
  struct Piece {
    std::string text;
    Box bbox{};
    std::optional<std::string> visual_text;
  };
  std::vector<Piece> pieces;
};

struct PdfBlock {
  std::vector<PdfLine> lines;
};

struct PdfBackground {
  Box bbox{};
  uint64_t color = 0;
  bool pixel_verified = false;
};

// Two lines whose characters are drawn on one another.
struct TextOverlap {
  std::string text;
  Box bbox{};
  std::string other_text;
  Box other_bbox{};
};

struct PdfPage {
  double width = 0;
  double height = 0;
  std::vector<PdfBlock> blocks;
  std::vector<PdfBackground> backgrounds;
  // What the page's glyphs draw; none in evidence written without it.
  std::optional<drawn_glyphs::PageGlyphs> glyphs;
  // The pictures the page draws; none in evidence written without it.
  std::optional<uint64_t> images;
  std::vector<TextOverlap> text_overlaps;
};

// The extraction program, run by a PyMuPDF interpreter as "-c <program> <pdf> <evidence file>".
std::string_view extraction_program();

// --- The second extraction ---
// Poppler's word boxes ("pdftotext -bbox-layout") of each page: the words of each line it reads, in the
// order they stand on the line. The word comparison reads a text box through them where the extraction
// program reads less of it or other characters (a glyph that LibreOffice marks with the text it stands
// for, /ActualText, as it does for a CJK glyph drawn for two characters, is read by PyMuPDF as the first
// character that glyph was drawn for; a font whose characters PyMuPDF cannot map): the box is compared
// in the reading that shows its written words best. audit_pdf runs pdftotext only when some box does
// not show its written words through the extraction program; the report's "word_second_extraction"
// says whether it ran ("pdftotext_word_boxes"), was not needed ("not_needed"), is not installed
// ("unavailable") or failed ("failed").
struct WordBoxLine {
  std::string text;  // the words joined by one space, left to right
  Box bbox{};
  bool right_to_left = false;  // holds right-to-left letters: `text` is then as drawn
  struct Word {
    std::string text;
    Box bbox{};
  };
  std::vector<Word> words;  // left to right
};
struct WordBoxPage {
  double width = 0;
  double height = 0;
  std::vector<WordBoxLine> lines;
};
// The XHTML pdftotext writes with -bbox-layout.
oxv::Result<std::vector<WordBoxPage>> parse_word_boxes(std::string_view xhtml);

// Reads the evidence file's JSON: every key required, only the two line colours may be null or absent.
oxv::Result<std::vector<PdfPage>> parse_evidence(std::string_view json);

// How long the extractor may run before its process group is killed.
inline constexpr std::chrono::seconds kExtractionTimeout{15};
inline constexpr uint64_t kMaxEvidenceBytes = 8'388'608;

oxv::Json audit_pdf(const std::filesystem::path& pdf, const std::filesystem::path& pptx, const RenderTools& tools = {});

// The pages of `pdf` as the extraction program reads them, run by the PyMuPDF `interpreter` in a /tmp
// of its own; the evidence file it wrote stays beside the PDF. The error is the audit's not-run reason.
struct ExtractedPages {
  std::vector<PdfPage> pages;
  std::filesystem::path evidence;
};
oxv::Result<ExtractedPages> extract_pdf_pages(const std::filesystem::path& pdf, const std::string& interpreter);

// The analysis over extracted pages and each slide's text slots (page n is slide n); an error is the
// not-run reason. A slot may carry "word_check_limits", reasons read from the slide's XML why its box's
// words cannot be matched; `other_text_areas` are the areas of each slide whose text is not in any slot
// (charts, diagrams), in points. `word_boxes`, when given, is the second extraction of the same pages;
// `charts` the charts of each slide (deck_render/chart_text), compared with the words drawn in their frames.
oxv::Result<oxv::Json> analyze(const std::vector<PdfPage>& pages, const std::vector<std::vector<oxv::Json>>& slides,
                               double canvas_width_pt, double canvas_height_pt,
                               const std::vector<std::vector<Box>>& other_text_areas = {},
                               const std::vector<WordBoxPage>* word_boxes = nullptr,
                               const std::vector<std::vector<chart_text::ChartText>>& charts = {});

oxv::Json not_run_report(std::string reason);

// What is done about words a page shows other than written (a word mismatch, reason "text_mismatch"):
// the text is written again; the box is not what is wrong.
inline constexpr std::string_view kTextMismatchHint =
    "页面上显示的文字与写入的文字不同（text_mismatch）：这不是文本框大小的问题，不要加高文本框、缩小字号或调用 "
    "repair_marked_pages。核对该文本框应有的文字并用文字编辑写入：ppt_edit 的 set_object_text（或 set_title / "
    "set_subtitle / set_bullets；PageIR 页用 patch_page_ir 改该元素的 text），然后重新逐页审校。文字本已正确而页面仍显示别的文字时，"
    "是渲染环境的字体或转换问题，如实告诉用户，不要反复改写。";

// What is done about a right-to-left text drawn as a left-to-right paragraph, or a right-to-left table
// drawn left to right ("text_direction_mismatch"): the paragraph or table is written again as
// right-to-left; its words and its box are not what is wrong.
inline constexpr std::string_view kTextDirectionHint =
    "从右向左的文字被排成了从左向右的段落，或从右向左的表格被画成了从左向右（text_direction_mismatch）：这不是文字或文本框大小的问题，不要改写文字、加高文本框或缩小字号。"
    "通过文稿写入器重新写入该段落或表格：重新生成该页，PageIR 页用 patch_page_ir 以原文重写该元素的 text 或 rows；写入器会把从右向左的段落写成 rtl=\"1\"、"
    "右对齐，把从右向左的表格写成 rtl=\"1\"（第一列在右侧）。只替换文字的编辑保留段落原来的方向，不能修复此问题。然后重新逐页审校。";

// What is done about a right-to-left line whose bullet or number the host drew mid-line
// ("text_direction_mismatch", reason "line_start_drawn_mid_line"): the text is written again by the deck
// writer, which gives such a line a paragraph of its own; its words and its box are not what is wrong.
inline constexpr std::string_view kLineStartHint =
    "从右向左段落中换行后的一行，其开头的项目符号或编号被排到了行中间（text_direction_mismatch）：上一行以拉丁文字结尾时，"
    "同一段落内换行（<a:br/>）后的符号和数字随之按从左向右排列。这不是文字或文本框大小的问题，不要改写文字、加高文本框或缩小字号。"
    "通过文稿写入器重新写入该文本：重新生成该页，PageIR 页用 patch_page_ir 以原文重写该元素的 text；写入器会把这样的行写成独立的段落。"
    "然后重新逐页审校。";

// Turns the report's findings into failing verdicts of the visual review's page verdicts (changed in
// place), keeping the review's own verdict as "model_verdict".
void enforce_findings(oxv::Json& page_verdicts, const oxv::Json& report);

// WCAG contrast ratio of two 0xRRGGBB colours.
double contrast_ratio(uint32_t a, uint32_t b);

}  // namespace deck_render::text_layout

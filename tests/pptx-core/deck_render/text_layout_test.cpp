#include "deck_render/text_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"
#include "deck_render/chart_text.h"
#include "deck_render/word_compare.h"
#include "pptx_gen/page_repair/line_fit.h"
#include "pptx_gen/text_script.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using namespace deck_render::text_layout;
using namespace deck_render::word_compare;
using namespace deck_render::chart_text;
using namespace render_test;

// Builds a horizontal line with a single span that repeats the line's text, size and box. Tests
// that change the line box, the span box or the font afterwards have to keep the two in step, or
// the typography check rejects the line. An absent background means that no uniform colour is
// known behind the line.
PdfLine line(std::string text, Box bbox, double size = 20, std::optional<uint32_t> color = 0x1E293B,
             std::optional<uint32_t> background = std::nullopt) {
  PdfLine l;
  l.text = text;
  l.bbox = bbox;
  l.direction = {1, 0};
  l.font_size = size;
  l.color = color;
  l.uniform_background = background;
  l.spans.push_back(PdfSpan{text, "NotoSansCJKsc-Regular", size, bbox});
  return l;
}

// The page measures 960 by 540, the same canvas size the analyze calls pass, so a report that
// fails here fails for its text and not for the page size.
PdfPage page_of(std::vector<PdfBlock> blocks, std::vector<PdfBackground> backgrounds = {}) {
  return PdfPage{960, 540, std::move(blocks), std::move(backgrounds), std::nullopt, std::nullopt, {}};
}

// A slot whose box is [x, y, x + w, y + h] in points.
Json slot(std::string text, double x, double y, double w, double h, Json extra = Json::object()) {
  // Bounds are stored in EMU at 12700 to the point, so an x of 90 becomes 1143000. The analysis
  // has to convert them back before it can compare a slot with PDF boxes. The single run carries
  // the whole text at 20 points.
  Json s{{"replacement_key", "shape:2/p:1"}, {"text", text}, {"explicit_line_breaks", 0},
         {"table_cell", nullptr}, {"shape_name", "Text 1"}, {"shape_id", "2"},
         {"bounds", {{"unit", "emu"}, {"x", x * 12700}, {"y", y * 12700}, {"w", w * 12700}, {"h", h * 12700}}},
         {"runs", Json::array({Json{{"text", text}, {"font_size", 20}, {"font_size_source", "run"}, {"font_bindings", Json::object()}}})}};
  // Keys in extra replace the default value whole; nothing is merged below the top level. A case
  // that passes table_cell or shape_name overrides that one key and leaves the others as built
  // above.
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// Runs one page with one slot against a matching canvas, so page 1 and slot 0 are the subject of
// the whole report. A failed analysis is recorded here with its error text.
Json analyzed(const PdfPage& page, const Json& s) {
  auto r = analyze({page}, {{s}}, 960, 540);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json();
}

// Long enough to pass the line-break rules' minimum of ten Han characters, which the eligibility
// test below pins with texts of nine and ten.
const std::string kLong = "我们的季度营收持续增长并且利润率稳定";  // 18 Han characters

TEST(TextLayoutRules, LineBreakFindings) {
  struct Case {
    std::string first, second;
    // second_y is the distance from the top of the first line to the top of the second. With 24
    // the second line runs from 124 to 144, 4 points below the first line's bottom at 120; with 60
    // it starts at 160, a gap of 40, and is no longer taken as the next line of the same
    // paragraph.
    double second_y, second_x;
    // No kind means the pair of lines must give no finding at all.
    std::optional<std::string> kind;
  } cases[] = {
      {"我们的季度营收持续", "，增长并且利润率稳定", 24, 100, "forbidden_line_start"},
      {"我们的季度营收持续。", "，增长并且利润率稳定", 24, 100, std::nullopt},  // previous line ends a sentence
      {"我们的季度营收持续增长并且利润率稳", "定。", 24, 100, "single_han_tail"},
      {"我们的季度营收持续增长并且利润率", "稳定", 24, 100, std::nullopt},
      {"我们的季度营收持续", "，增长并且利润率稳定", 60, 100, std::nullopt},   // too far below
      {"我们的季度营收持续", "，增长并且利润率稳定", 24, 120, std::nullopt},  // not aligned left
  };
  for (const auto& c : cases) {
    const std::string text = c.first + c.second;
    // Both lines lie inside the slot's box, which runs from 90,90 to 390,190, even when the second
    // is 60 points down or starts at 120. That keeps the slot matched in each case, so the
    // line-break rule alone decides the outcome.
    PdfBlock block{{line(c.first, {100, 100, 300, 120}), line(c.second, {c.second_x, 100 + c.second_y, 300, 120 + c.second_y})}};
    const Json report = analyzed(page_of({block}), slot(text, 90, 90, 300, 100));
    // Checked for the quiet cases too: an empty findings list proves something only if the slot
    // was eligible and its lines were found.
    EXPECT_EQ(report["eligible_slots"], 1) << text;
    EXPECT_EQ(report["matched_slots"], 1) << text;
    if (!c.kind) {
      EXPECT_TRUE(report["findings"].empty()) << text << report["findings"].dump();
      continue;
    }
    // Stops the test here on a wrong count, because the checks below read element 0.
    ASSERT_EQ(report["findings"].size(), 1u) << text;
    const Json& f = report["findings"][0];
    EXPECT_EQ(f["kind"], *c.kind);
    // Line numbers count from 1, and the finding points at the line that starts badly, not at the
    // one before it.
    EXPECT_EQ(f["line_number"], 2);
    EXPECT_EQ(f["line_text"], c.second);
    EXPECT_EQ(f["previous_line"], c.first);
    EXPECT_EQ(f["unit"], "pdf_pt");
  }
}

TEST(TextLayoutRules, EligibilityAndMatching) {
  // One line of 18 Han characters that ends at x 400 and y 120. The usual slot reaches 410 and
  // 150, so the line fits; narrowing the slot to 100 points moves its right edge to 190 and the
  // same line sticks out.
  const PdfBlock one{{line(kLong, {100, 100, 400, 120})}};
  struct Case {
    Json slot;
    std::vector<PdfBlock> blocks;
    // Eligible depends on the slot's own text: at least ten Han characters and no written line
    // break, whether flagged in explicit_line_breaks or present as a newline. Matched also needs
    // exactly one block with that text inside the box. The last case shows that outer spaces are
    // ignored and that lines of nine characters each are joined before comparing.
    int eligible, matched;
  } cases[] = {
      {slot(kLong, 90, 90, 320, 60), {one}, 1, 1},
      {slot("我们的季度营收持续", 90, 90, 320, 60), {PdfBlock{{line("我们的季度营收持续", {100, 100, 400, 120})}}}, 0, 0},  // 9 Han
      {slot("我们的季度营收持续增", 90, 90, 320, 60), {PdfBlock{{line("我们的季度营收持续增", {100, 100, 400, 120})}}}, 1, 1},
      {slot(kLong, 90, 90, 320, 60, {{"explicit_line_breaks", 1}}), {one}, 0, 0},
      {slot(kLong + "\n", 90, 90, 320, 60), {one}, 0, 0},
      {slot(kLong, 90, 90, 320, 60), {one, one}, 1, 0},                          // two blocks match: ambiguous
      {slot(kLong, 90, 90, 100, 60), {one}, 1, 0},                               // the line leaves the box
      {slot(" " + kLong + " ", 90, 90, 320, 60), {PdfBlock{{line("我们的季度营收持续", {100, 100, 250, 120}),
                                                          line("增长并且利润率稳定", {100, 124, 250, 144})}}}, 1, 1},
  };
  for (const auto& c : cases) {
    const Json report = analyzed(page_of(c.blocks), c.slot);
    EXPECT_EQ(report["eligible_slots"], c.eligible) << c.slot.dump();
    EXPECT_EQ(report["matched_slots"], c.matched) << c.slot.dump();
  }
  // Vertical text never fits a slot.
  PdfBlock vertical{{line(kLong, {100, 100, 400, 120})}};
  // Text and box are those of the plain matching case; the direction vector alone turns the match
  // into a miss.
  vertical.lines[0].direction = {0, 1};
  EXPECT_EQ(analyzed(page_of({vertical}), slot(kLong, 90, 90, 320, 60))["matched_slots"], 0);

  // Two pages against three slot lists: the counts must agree, since pages and lists are paired by
  // position. A wrong canvas size shares this error name.
  auto mismatch = analyze({page_of({}), page_of({})}, {{}, {}, {}}, 960, 540);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "rendered_text_canvas_or_page_mismatch");
  // The page size may differ from the canvas a little: 962 against 960 is refused while 960.9 is
  // accepted, so the tolerance lies somewhere from 0.9 to below 2 points.
  EXPECT_FALSE(analyze({PdfPage{962, 540, {}, {}, std::nullopt, std::nullopt, {}}}, {{}}, 960, 540));
  EXPECT_TRUE(analyze({PdfPage{960.9, 540, {}, {}, std::nullopt, std::nullopt, {}}}, {{}}, 960, 540));
}

TEST(TextLayoutRules, TableCellAndBrandContrast) {
  // A table cell whose area runs from 100,100 to 300,140. Its text has no Han characters, which
  // shows that contrast eligibility does not depend on the line-break rule's minimum.
  const Json cell = slot("Revenue", 100, 100, 200, 40, {{"table_cell", {{"row", 1}, {"column", 1}}}});
  struct Case {
    uint32_t ink;
    Box background;
    // Verified means that exactly one background could be tied to the cell, which is what
    // contrast_matched_slots counts. Without that there can be no finding either, however faint
    // the ink.
    bool verified;
    bool finding;
  } cases[] = {
      {0x999999, {100, 100, 300, 140}, true, true},    // 2.85:1
      {0x949494, {100, 100, 300, 140}, true, false},   // 3.03:1
      {0x999999, {88, 100, 300, 140}, true, true},     // 12 points wider on the left qualifies
      {0x999999, {87, 100, 300, 140}, false, false},   // 13 does not
  };
  for (const auto& c : cases) {
    PdfBlock block{{line("Revenue", {110, 110, 180, 126}, 14, c.ink)}};
    // The white rectangle may overhang the cell a little and still count as its background.
    // Starting at 88 it is 12 points wider than the cell on the left and is used; starting at 87
    // it is 13 wider and is ignored, so the cell stays unverified.
    const Json report = analyzed(page_of({block}, {PdfBackground{c.background, 0xFFFFFF, true}}), cell);
    EXPECT_EQ(report["contrast_eligible_slots"], 1);
    EXPECT_EQ(report["contrast_matched_slots"], c.verified ? 1 : 0) << c.ink;
    ASSERT_EQ(report["contrast_findings"].size(), c.finding ? 1u : 0u) << c.ink;
    if (c.finding) {
      const Json& f = report["contrast_findings"][0];
      EXPECT_EQ(f["foreground"], "#999999");
      EXPECT_EQ(f["background"], "#FFFFFF");
      EXPECT_EQ(f["threshold"], 3.0);
      EXPECT_EQ(f["kind"], "low_contrast");
      // Grey 0x999999 has a relative luminance of about 0.32, so against white the ratio is 1.05 /
      // 0.37, about 2.85, just under the limit of 3. The slightly darker 0x949494 reaches 3.03 and
      // passes.
      EXPECT_NEAR(f["ratio"].get<double>(), 2.85, 0.01);
      // The first key is line_number although background sorts before it, so the record keeps its
      // keys in insertion order. A switch to a sorted JSON type would be caught here.
      EXPECT_EQ(f.begin().key(), "line_number");
    }
  }
  // Two qualifying backgrounds prove nothing.
  PdfBlock block{{line("Revenue", {110, 110, 180, 126}, 14, 0x999999)}};
  // The same rectangle given twice still counts as two backgrounds: duplicates are not merged,
  // even though both have the same colour and would give the same ratio.
  const PdfBackground bg{{100, 100, 300, 140}, 0xFFFFFF, true};
  EXPECT_EQ(analyzed(page_of({block}, {bg, bg}), cell)["contrast_matched_slots"], 0);

  // The shape's name puts this slot under the brand contrast check. It is no table cell, and its
  // background comes from the line's own uniform_background instead of a rectangle on the page.
  const Json title = slot("Quarterly review", 100, 100, 400, 60, {{"shape_name", "OXVANTIS_TITLE"}});
  struct Brand {
    uint32_t ink;
    bool finding;
  } brands[] = {{0xFFFFFF, true}, {0x1E293B, false}};
  for (const auto& b : brands) {
    // White on 0xF5F7FA gives about 1.07 to 1 and is reported. The dark ink 0x1E293B gives about
    // 13.6 to 1 on the same ground and passes, and it is also the colour the finding proposes as
    // replacement.
    PdfBlock t{{line("Quarterly review", {110, 110, 400, 140}, 28, b.ink, 0xF5F7FA)}};
    const Json report = analyzed(page_of({t}), title);
    ASSERT_EQ(report["brand_contrast_findings"].size(), b.finding ? 1u : 0u);
    if (b.finding) {
      const Json& f = report["brand_contrast_findings"][0];
      EXPECT_EQ(f["replacement"], "#1E293B");
      EXPECT_EQ(f["background"], "#F5F7FA");
      EXPECT_EQ(f["pixel_verified"], true);
      EXPECT_NEAR(f["ratio"].get<double>(), 1.07, 0.01);
    }
  }
}

TEST(TextLayoutRules, TypographyRecords) {
  // A short Latin title is enough here: typography records have their own eligibility count, apart
  // from the one that asks for ten Han characters.
  PdfBlock block{{line("Quarterly review", {110, 110, 400, 140}, 28)}};
  const Json report = analyzed(page_of({block}), slot("Quarterly review", 100, 100, 400, 60));
  EXPECT_EQ(report["typography_eligible_slots"], 1);
  ASSERT_EQ(report["typography_matched_slots"], 1);
  // The record sets what the slide asked for, the requested runs, beside what the PDF holds, the
  // lines with their spans.
  const Json& rec = report["verified_typography_slots"][0];
  EXPECT_EQ(rec["requested_text_complete"], true);
  EXPECT_EQ(rec["requested_runs"][0]["font_size_source"], "run");
  EXPECT_EQ(rec["lines"][0]["spans"][0], (Json{{"text", "Quarterly review"}, {"font", "NotoSansCJKsc-Regular"}, {"size", 28.0},
                                              {"bbox", Json::array({110.0, 110.0, 400.0, 140.0})}}));
  // A font name read from the PDF is recorded as evidence but is not claimed to be the family the
  // slide asked for.
  EXPECT_EQ(rec["font_family_equivalence"], "not_proven");
  // A span outside its line by more than half a point, or with a blank font, makes the slot unverified.
  block.lines[0].spans[0].bbox = {109, 110, 400, 140};
  // The span now starts at 109 while its line starts at 110, a full point outside and so beyond
  // the half point allowed.
  EXPECT_EQ(analyzed(page_of({block}), slot("Quarterly review", 100, 100, 400, 60))["typography_matched_slots"], 0);
  // Puts the span's box back first, so that the blank font name is the one reason left for the
  // next rejection.
  block.lines[0].spans[0].bbox = {110, 110, 400, 140};
  block.lines[0].spans[0].font = "  ";
  EXPECT_EQ(analyzed(page_of({block}), slot("Quarterly review", 100, 100, 400, 60))["typography_matched_slots"], 0);
}

// A title written as two measured lines in a box [36, 36, 596, 113] and what a host made of it.
TEST(TextLayoutRules, RenderedLinesThatAreNotTheWrittenOnes) {
  // The newline is a written break, so this title has two written lines, and a host that draws
  // three has wrapped it again.
  const std::string two = "Regional Operating Model Redesign\nDrives Margin Expansion";
  // Sits below the title's box, whose bottom is 113, yet is placed in the same PDF block as the
  // title in the cases that use it. It must not be counted as a title line: the wrapped case
  // expects three rendered lines, not four.
  const PdfLine bullet = line("First bullet of the page", {43, 126, 221, 146}, 18);
  struct Case {
    std::string name, text;
    std::vector<PdfLine> lines;
    // Text out of the box takes the kind text_outside_box even if the line count differs as well.
    // rendered_lines_differ is left for text that stays inside. A paragraph without written breaks
    // may wrap freely in its box, so two lines for one written line give no finding.
    std::optional<std::string> kind;
    // Counts lines after fragments on one baseline are joined: two pieces that meet at x 300 with
    // the same top and bottom make one line. Cases without a kind leave this at zero, and it is
    // not read for them.
    std::size_t rendered = 0;
  } cases[] = {
      {"as written", two,
       {line("Regional Operating Model Redesign", {43, 48, 557, 81}, 30), line("Drives Margin Expansion", {43, 89, 401, 122}, 30), bullet},
       std::nullopt},
      {"wrapped again and over the bullet", two,
       {line("Regional Operating Model ", {43, 47, 494, 82}, 30), line("Redesign", {43, 88, 199, 123}, 30),
        line("Drives Margin Expansion", {43, 130, 462, 165}, 30), bullet},
       "text_outside_box", 3},
      {"wrapped again inside the box", two,
       {line("Regional Operating Model ", {43, 40, 494, 60}, 16), line("Redesign", {43, 62, 199, 82}, 16),
        line("Drives Margin Expansion", {43, 84, 462, 104}, 16)},
       "rendered_lines_differ", 3},
      {"one written line split on its baseline", two,
       {line("Regional Operating ", {43, 48, 300, 81}, 30), line("Model Redesign", {300, 48, 557, 81}, 30),
        line("Drives Margin Expansion", {43, 89, 401, 122}, 30)},
       std::nullopt},
      {"a paragraph the host wraps inside its box", "Drives margin expansion across every unit",
       {line("Drives margin expansion", {43, 48, 400, 81}, 30), line("across every unit", {43, 89, 300, 122}, 30)},
       std::nullopt},
      {"a paragraph the host wraps out of its box", "Drives margin expansion across every unit",
       {line("Drives margin", {43, 48, 400, 81}, 30), line("expansion across", {43, 89, 400, 122}, 30),
        line("every unit", {43, 130, 300, 163}, 30)},
       "text_outside_box", 3},
  };
  for (const auto& c : cases) {
    // The box ends at 36 + 77 = 113. In the case drawn as written the last line reaches 122, 9
    // points lower, and is still accepted, so a small overhang of the line box is not an overflow.
    // The break count is taken from the text itself to keep slot and text consistent.
    const Json s = slot(c.text, 36, 36, 560, 77,
                        Json{{"explicit_line_breaks", std::count(c.text.begin(), c.text.end(), '\n')}, {"shape_name", "OXVANTIS_TITLE"}});
    const Json report = analyzed(page_of({PdfBlock{c.lines}}), s);
    EXPECT_EQ(report["rendered_line_mismatch_scope"], "text_slots_whose_rendered_lines_differ_from_written_lines_or_leave_the_box");
    // The exact-match evidence keeps its scope: none of these slots is in it.
    EXPECT_TRUE(report["verified_slots"].empty()) << c.name;
    const Json& found = report["rendered_line_mismatches"];
    if (!c.kind) {
      EXPECT_TRUE(found.empty()) << c.name << found.dump();
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    const Json& m = found[0];
    EXPECT_EQ(m["kind"], *c.kind) << c.name;
    EXPECT_EQ(m["page"], 1);
    EXPECT_EQ(m["replacement_key"], "shape:2/p:1");
    // Written lines come from splitting at the newline: two for the title, one for the paragraph,
    // however many lines the host drew.
    EXPECT_EQ(m["written_lines"].size(), c.text.find('\n') == std::string::npos ? 1u : 2u) << c.name;
    EXPECT_EQ(m["rendered_line_count"], c.rendered) << c.name;
    EXPECT_EQ(m["rendered_lines"].size(), c.rendered) << c.name;
    EXPECT_EQ(m["outside_box"], *c.kind == "text_outside_box") << c.name;
    EXPECT_EQ(m["box_width"], 560.0);
    if (*c.kind == "text_outside_box") {
      // The overflow is measured from the bottom of the box. The last lines end at 165 and 163
      // against 113, which gives 52 and 50, clear of the 9 points accepted above.
      EXPECT_GT(m["overflow"].get<double>(), 40.0) << c.name;
    }
  }
}

// Right-to-left lines as LibreOffice draws them (visual texts read off its PDFs: letters left to right,
// a ligature's letters as drawn one by one) read back in reading order, in a left-to-right paragraph or
// a right-to-left one; a page that shows other words, or the same letters in another order, differs.
TEST(TextLayoutWords, RightToLeftLinesReadInReadingOrder) {
  struct Case {
    // The written text is in logical order, as typed. The visual text lists the glyphs from left
    // to right as they stand on the page, so right-to-left words appear reversed while numbers and
    // Latin words keep their own order.
    std::string name, written, visual;
  } cases[] = {
      {"Arabic", "السوق العربية", "ةيبرعلا قوسلا"},
      {"Arabic with numbers, a percent sign and a mark", "نمو السوق في دبي بنسبة 18% عام 2027 شكراً",
       "ًاركش 2027 ماع %18 ةبسنب يبد يف قوسلا ومن"},
      {"lam-alef ligatures and Latin after the Arabic", "سلام الإمارات GCC 2027", "تارامإلا مالس GCC 2027"},
      {"Latin inside the Arabic", "مرحبا بكم في Dubai Expo لا", "يف مكب ابحرم Dubai Expo ال"},
      {"Hebrew", "שוק ישראלי", "ילארשי קוש"},
      {"Hebrew ending in a number", "צמיחה של 12% בתל אביב בשנת 2026", "2026 תנשב ביבא לתב 12% לש החימצ"},
      {"Persian digits", "بازار ایران ۱۴۰۳", "۱۴۰۳ ناریا رازاب"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A drawn line does not tell which direction its paragraph had, and the direction changes
    // where numbers and Latin words belong. The function therefore returns several candidate
    // readings, and the written text has to be among them.
    const std::vector<std::string> readings = reading_orders(c.visual);
    EXPECT_NE(std::find(readings.begin(), readings.end(), c.written), readings.end()) << oxv::Json(readings).dump();
    // In this overload each line comes with its list of readings, and a line agrees if one of them
    // does. The plain overload used below takes a line's text as it stands.
    auto same = compare_words(c.written, std::vector<std::vector<std::string>>{readings});
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->empty()) << c.visual;
    // Read as the extractor's text stands, the line is other words.
    auto as_extracted = compare_words(c.written, std::vector<std::string>{c.visual});
    ASSERT_TRUE(as_extracted);
    EXPECT_FALSE(as_extracted->empty());
  }
  // A line without right-to-left letters has exactly one reading, the text unchanged, so ordinary
  // lines are not given extra chances to match.
  EXPECT_EQ(reading_orders("GCC 2027 Dubai"), std::vector<std::string>{"GCC 2027 Dubai"});
  // Other words, and the same letters in another order, are caught whichever reading is taken.
  auto other = compare_words("السوق العربية", std::vector<std::vector<std::string>>{reading_orders("ةيجيلخلا قوسلا")});
  ASSERT_TRUE(other);
  // One word of two was exchanged, and the comparison reports just that word. Trying several
  // readings must not let it pass.
  EXPECT_EQ(other->size(), 1u);
  // The second word holds the written word's letters with two of them swapped. Comparing letters
  // as a set would accept it; the comparison has to respect their order.
  auto reordered = compare_words("في دبي", std::vector<std::vector<std::string>>{reading_orders("يدب يف")});
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->size(), 1u);
  // Each line of a box in its own reading: the first as in a left-to-right paragraph, the second not.
  auto box = compare_words("سلام الإمارات GCC 2027\nצמיחה של 12% בתל אביב בשנת 2026",
                           std::vector<std::vector<std::string>>{reading_orders("تارامإلا مالس GCC 2027"),
                                                                 reading_orders("2026 תנשב ביבא לתב 12% לש החימצ")});
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->empty());

  // Numbers and Latin words in the place the bidirectional algorithm gives them, on both sides: lines as
  // LibreOffice draws them in a left-to-right paragraph (read off its PDFs).
  struct Drawn {
    std::string name, written;
    // One string for each drawn line, from top to bottom. The paragraph over two lines is compared
    // as a whole, so the place where the host wrapped it makes no difference.
    std::vector<std::string> drawn;
    // Counts difference entries, not wrong words: the changed year and the changed Persian number
    // come out as two entries, while the changed Arabic word is a single one. Code that reads this
    // number should not take it for a count of words.
    std::size_t differences;
  } drawn_cases[] = {
      {"a year and Latin words after Arabic", "خطة السوق 2027 Market Plan", {"2027 قوسلا ةطخ Market Plan"}, 0},
      {"a year and Latin words after Hebrew", "מפת דרכים 2027 Roadmap", {"2027 םיכרד תפמ Roadmap"}, 0},
      {"Persian digits", "برنامه بازار ۱۴۰۶", {"۱۴۰۶ رازاب همانرب"}, 0},
      {"Persian percent and a Latin name", "رشد فروش ۱۸٪ در سال ۱۴۰۳ با Tehran Expo", {"اب ۱۴۰۳ لاس رد ٪۱۸ شورف دشر Tehran Expo"}, 0},
      {"harakat and a year", "خُطَّةُ العَمَلِ 2027", {"2027 ِلَمَعلا ُةَّطُخ"}, 0},
      {"a paragraph over two lines", "نمو المبيعات بنسبة 18% في عام 2026 شكراً لكم",
       {"2026 ماع يف %18 ةبسنب تاعيبملا ومن", "مكل ًاركش"}, 0},
      {"another year", "خطة السوق 2027 Market Plan", {"2028 قوسلا ةطخ Market Plan"}, 2},
      {"another Persian number", "برنامه بازار ۱۴۰۶", {"۱۴۰۷ رازاب همانرب"}, 2},
      {"another Arabic word", "نمو المبيعات بنسبة 18%", {"%18 ةبسنب حابرألا ومن"}, 1},
  };
  for (const auto& c : drawn_cases) {
    auto found = compare_drawn_lines(c.written, c.drawn);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->size(), c.differences) << c.name;
  }

  // Through the audit: the extractor's line text keeps the converter's run order; its drawn order is read.
  PdfLine arabic = line(" ةبسنب يبد يف قوسلا ومن18 ماع %2027ًاركش ", {60, 130, 480, 158});
  // When visual_text is set, the comparison reads it in place of the line's text. In the text
  // above the numbers 18 and 2027 have moved away from their words, and reading that would report
  // an honest line as wrong.
  arabic.visual_text = "ًاركش 2027 ماع %18 ةبسنب يبد يف قوسلا ومن";
  // The second pair writes 81% where the page shows 18%. Reversing digits along with the letters
  // would make the two look alike, so this case guards the handling of numbers inside
  // right-to-left text.
  for (const auto& [written, mismatches] : std::vector<std::pair<std::string, std::size_t>>{
           {"نمو السوق في دبي بنسبة 18% عام 2027 شكراً", 0}, {"نمو السوق في دبي بنسبة 81% عام 2027 شكراً", 1}}) {
    const Json report = analyzed(page_of({PdfBlock{{arabic}}}), slot(written, 50, 120, 500, 60));
    EXPECT_EQ(report["word_covered_boxes"], 1) << written;
    // Mismatches are counted by box, so one wrong number in the paragraph gives one record.
    EXPECT_EQ(report["rendered_word_mismatches"].size(), mismatches) << report["rendered_word_mismatches"].dump();
  }
}

// A right-to-left paragraph the slide writes left to right and the page draws from the box's left side is
// a finding; the page decides where the XML alone would be wrong (a direction the shape inherits).
TEST(TextLayoutWords, RightToLeftParagraphsDrawnLeftToRight) {
  const std::string hebrew = "צמיחה של 12% בתל אביב", hebrew_drawn = "ביבא לתב 12% לש החימצ";
  // Mostly English with a short Hebrew name in it. The paragraph as a whole reads left to right,
  // so starting at the left is right for it, although it contains right-to-left letters.
  const std::string quoting = "We met Yael Cohen (יעל כהן) in Tel Aviv", quoting_drawn = "We met Yael Cohen (ןהכ לעי) in Tel Aviv";
  struct Case {
    std::string name, written, drawn;
    // The sides of the box show where the line hangs. From 60 to 250 leaves 10 points on the left
    // and 300 on the right, which is drawn from the left; 350 to 540 is the mirror image. From 205
    // to 395 leaves 155 on both sides and from 55 to 545 leaves 5, and neither of those says
    // anything about direction.
    double x0, x1;  // the drawn line, in a box from 50 to 550
    // written_right_to_left has three states. False together with a line hanging at the left gives
    // the finding, true does not, and a missing key means that the slide's direction is unknown,
    // so nothing is claimed.
    Json extra;     // slot keys
    bool finding;
  } cases[] = {
      {"written left to right, drawn from the left", hebrew, hebrew_drawn, 60, 250, {{"written_right_to_left", false}}, true},
      {"written right to left", hebrew, hebrew_drawn, 60, 250, {{"written_right_to_left", true}}, false},
      {"direction not read from the slide", hebrew, hebrew_drawn, 60, 250, Json::object(), false},
      {"drawn from the right (an inherited direction)", hebrew, hebrew_drawn, 350, 540, {{"written_right_to_left", false}}, false},
      {"centred", hebrew, hebrew_drawn, 205, 395, {{"written_right_to_left", false}}, false},
      {"filling the box", hebrew, hebrew_drawn, 55, 545, {{"written_right_to_left", false}}, false},
      {"an English sentence quoting a Hebrew name", quoting, quoting_drawn, 60, 400, {{"written_right_to_left", false}}, false},
      {"a table cell", hebrew, hebrew_drawn, 60, 250,
       {{"written_right_to_left", false}, {"table_cell", {{"row", 1}, {"column", 1}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PdfLine drawn = line(c.drawn, {c.x0, 130, c.x1, 150}, 18);
    // The drawn order is given for the English sentence as well; the comparison has to cope with a
    // mixed line either way.
    drawn.visual_text = c.drawn;
    const Json report = analyzed(page_of({PdfBlock{{drawn}}}), slot(c.written, 50, 120, 500, 60, c.extra));
    ASSERT_EQ(report["text_direction_findings"].size(), c.finding ? 1u : 0u) << report["text_direction_findings"].dump();
    // Every other case is judged: its words were found in the box.
    if (!c.extra.contains("table_cell")) { EXPECT_EQ(report["word_covered_boxes"], 1) << report["word_unmatched_boxes"].dump(); }
    // What follows inspects the one finding and its effect on a verdict, so quiet cases end here.
    if (!c.finding) continue;
    const Json& f = report["text_direction_findings"][0];
    EXPECT_EQ(f["kind"], "text_direction_mismatch");
    EXPECT_EQ(f["replacement_keys"], Json::array({"shape:2/p:1"}));
    // The page starts as a pass of low severity. enforce_findings must turn it to fail, raise the
    // severity to medium, keep the old verdict under model_verdict and create the issues list,
    // which is missing here.
    Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}}});
    enforce_findings(verdicts, report);
    EXPECT_EQ(verdicts[0]["verdict"], "fail");
    EXPECT_EQ(verdicts[0]["model_verdict"], "pass");
    EXPECT_EQ(verdicts[0]["severity"], "medium");
    EXPECT_EQ(verdicts[0]["issues"], Json::array({"misaligned"}));
    EXPECT_NE(verdicts[0]["visual_observation"].get<std::string>().find("text_direction_mismatch"), std::string::npos);
    EXPECT_EQ(verdicts[0]["rendered_text_direction_findings"].size(), 1u);
  }
}

// A right-to-left table: its cells' boxes put column 1 at the right. Drawn so, it passes; drawn left to
// right (column 1 at the left) it is one direction finding, and its cells' words are still read where
// they were drawn; a cell paragraph written right to left but drawn from the cell's left is a finding
// of its own.
TEST(TextLayoutWords, RightToLeftTablesDrawnLeftToRight) {
  // Right-to-left words as the extraction gives them: drawn order.
  auto drawn_line = [](const std::string& logical, double x0, double y0) {
    // Reverses the text by code point, not by byte, since reversing UTF-8 bytes would break the
    // characters. Numbers and Latin letters would be reversed as well, so this works for cells
    // that are purely right-to-left, as the Arabic ones below are.
    std::u32string chars = oxv::text::to_chars32(logical);
    std::string visual;
    for (auto c = chars.rbegin(); c != chars.rend(); ++c) oxv::text::append_utf8(visual, *c);
    // A left-to-right cell such as "NPS +47" keeps its order and gets no visual_text.
    const bool rtl = pptx_gen::paragraph_is_rtl(logical);
    PdfLine l = line(rtl ? visual : logical, {x0, y0, x0 + 60, y0 + 18}, 16);
    if (rtl) l.visual_text = visual;
    return l;
  };
  struct Cell {
    std::string text;
    uint64_t row, column;
  };
  // Row and column are logical positions: column 1 is the first one read, which in a right-to-left
  // table stands at the right.
  const std::vector<Cell> cells = {{"المنطقة", 1, 1}, {"الحصة", 1, 2}, {"دبي", 2, 1}, {"NPS +47", 2, 2}};
  // Cell text areas: column 1 from 300 to 500, column 2 from 100 to 300; rows at 100 and 140.
  auto cell_slots = [&](bool table_rtl, bool written_rtl) {
    // The four slots share one shape id, which makes them cells of one table. Their key names row
    // and column, so a finding can be traced back to its cell.
    std::vector<Json> out;
    for (const auto& c : cells)
      out.push_back(slot(c.text, c.column == 1 ? 300 : 100, c.row == 1 ? 100 : 140, 200, 40,
                         {{"replacement_key", fmt::format("shape:7/tbl:r{}c{}/p:1", c.row, c.column)},
                          {"shape_id", "7"}, {"shape_name", "OXVANTIS_TABLE"},
                          {"table_cell", {{"row", c.row}, {"column", c.column}}},
                          {"table_right_to_left", table_rtl}, {"written_right_to_left", written_rtl}, {"written_align", "r"}}));
    return out;
  };
  // Where each cell's line starts: flush right in its own cell, or in the other column's.
  enum class Drawn { AsWritten, LeftToRight, CellFromLeft };
  auto page_drawn = [&](Drawn how) {
    PdfBlock block;
    for (const auto& c : cells) {
      const bool first = c.column == 1;
      // Drawing the table left to right swaps the columns' places but leaves the words as they
      // are. The slots still describe the written layout, so each cell's words then lie in the
      // other column's area.
      const bool at_right = how == Drawn::LeftToRight ? !first : first;
      double x0 = (at_right ? 500 : 300) - 70;
      // Moves a single Arabic cell to the left side of its own column: 305 to 365 in an area from
      // 300 to 500, with 5 points free on the left and 135 on the right. The columns themselves
      // stay in place, so this is a fault of the paragraph and not of the table.
      if (how == Drawn::CellFromLeft && c.text == "دبي") x0 = 305;
      block.lines.push_back(drawn_line(c.text, x0, c.row == 1 ? 110 : 150));
    }
    return page_of({block});
  };
  struct Case {
    std::string name;
    bool table_rtl, written_rtl;
    Drawn how;
    std::size_t findings;
    // Separates the two kinds of finding: one for the table as a whole, or one for a paragraph in
    // a single cell. Swapped columns must give the first kind alone and not a further finding for
    // each cell.
    bool table_finding;
  } cases[] = {
      {"drawn as written", true, true, Drawn::AsWritten, 0, false},
      {"drawn left to right", true, true, Drawn::LeftToRight, 1, true},
      {"a cell paragraph drawn from the left", true, true, Drawn::CellFromLeft, 1, false},
      {"a cell paragraph written left to right, drawn from the left", true, false, Drawn::CellFromLeft, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = analyze({page_drawn(c.how)}, {cell_slots(c.table_rtl, c.written_rtl)}, 960, 540);
    ASSERT_TRUE(r) << r.error();
    const Json& report = *r;
    // All four cells must be compared even when the columns are swapped. If the words were looked
    // up in the written places, a change of direction would also show as wrong text in each cell.
    EXPECT_EQ(report["word_covered_boxes"], 4) << report["word_unmatched_boxes"].dump();
    EXPECT_TRUE(report["rendered_word_mismatches"].empty()) << report["rendered_word_mismatches"].dump();
    const Json& found = report["text_direction_findings"];
    ASSERT_EQ(found.size(), c.findings) << found.dump();
    if (c.findings == 0) continue;
    const Json& f = found[0];
    EXPECT_EQ(f["kind"], "text_direction_mismatch");
    EXPECT_EQ(f["shape_name"], "OXVANTIS_TABLE");
    if (c.table_finding) {
      EXPECT_EQ(f["table"], true);
      // The table finding lists the cells of column 1, the column found on the wrong side, and
      // joins their texts with a newline in row order.
      EXPECT_EQ(f["replacement_keys"], Json::array({"shape:7/tbl:r1c1/p:1", "shape:7/tbl:r2c1/p:1"}));
      EXPECT_EQ(f["written_text"], "المنطقة\nدبي");
    } else {
      EXPECT_EQ(f["table_cell"], (Json{{"row", 2}, {"column", 1}}));
      EXPECT_EQ(f["replacement_keys"], Json::array({"shape:7/tbl:r2c1/p:1"}));
    }
    Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}}});
    enforce_findings(verdicts, report);
    EXPECT_EQ(verdicts[0]["verdict"], "fail");
    const std::string said = verdicts[0]["visual_observation"].get<std::string>();
    EXPECT_NE(said.find("表格OXVANTIS_TABLE"), std::string::npos) << said;
    // The sentence put into the verdict has to tell the two findings apart: the table's says that
    // the first column is at the left, the paragraph's speaks of a cell.
    EXPECT_NE(said.find(c.table_finding ? "第一列在左侧" : "单元格"), std::string::npos) << said;
  }
}

// Poppler's word boxes as pdftotext -bbox-layout writes them.
TEST(TextLayoutWords, ReadsWordBoxes) {
  // The first line lists its right-hand word before its left-hand one and uses an entity, and the
  // second page is empty. Each of these would go wrong in a parser that copied the words as they
  // come.
  const std::string xhtml =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"x.dtd\">"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title></title></head><body><doc>"
      "<page width=\"960\" height=\"540\"><flow><block xMin=\"60\" yMin=\"40\" xMax=\"300\" yMax=\"90\">"
      "<line xMin=\"60\" yMin=\"40\" xMax=\"300\" yMax=\"90\"><word xMin=\"150\" yMin=\"40\" xMax=\"300\" yMax=\"90\">R&amp;D</word>"
      "<word xMin=\"60\" yMin=\"42\" xMax=\"140\" yMax=\"88\">目录</word></line>"
      "<line xMin=\"60\" yMin=\"100\" xMax=\"200\" yMax=\"120\"><word xMin=\"60\" yMin=\"100\" xMax=\"200\" yMax=\"120\">ملاس</word></line>"
      "</block></flow></page><page width=\"960\" height=\"540\"></page></doc></body></html>";
  auto pages = parse_word_boxes(xhtml);
  ASSERT_TRUE(pages) << pages.error();
  ASSERT_EQ(pages->size(), 2u);
  ASSERT_EQ((*pages)[0].lines.size(), 2u);
  // Words are put in order of their left edge, 60 before 150, and joined by a space, with the
  // entity decoded.
  EXPECT_EQ((*pages)[0].lines[0].text, "目录 R&D");
  EXPECT_EQ((*pages)[0].lines[0].bbox, (Box{60, 40, 300, 90}));
  EXPECT_FALSE((*pages)[0].lines[0].right_to_left);
  EXPECT_TRUE((*pages)[0].lines[1].right_to_left);
  // A page without words still gets an entry. Dropping it would shift the pages after it against
  // the slides.
  EXPECT_TRUE((*pages)[1].lines.empty());
  // Input that is not the expected markup gives an error, not an empty list that would look like
  // pages without text.
  EXPECT_FALSE(parse_word_boxes("not xhtml"));
}

// Where poppler reads words of a box that the extraction program does not, the box is compared in the
// reading that shows its written words: a title the program lost or misread passes, a page that shows
// other words still fails, and words no extraction reads leave the box unmatched, not failed.
TEST(TextLayoutWords, SecondExtraction) {
  auto box_slot = [](std::string text, int id, double y) {
    Json s = slot(std::move(text), 50, y, 600, 60);
    s["replacement_key"] = fmt::format("@shape:{}/p:1", id);
    s["shape_id"] = std::to_string(id);
    return s;
  };
  // Takes the same vertical place as the primary line: with y at 100 the box runs from 105 to 145,
  // inside the slot's 100 to 160. Both extractions therefore describe the same spot on the page.
  auto second_line = [](std::string text, double y) { return WordBoxLine{std::move(text), Box{60, y + 5, 400, y + 45}, false, {}}; };
  struct Case {
    std::string name, written;
    std::optional<std::string> primary;  // the extraction program's line, if any
    std::string second;                  // poppler's
    // A reason means the box was not judged: it counts as unmatched and must not appear among the
    // mismatches. An empty string means that it was compared, with the result given in mismatches.
    std::string reason;                  // "" when compared
    // Names the extraction whose reading was used. If both read the same words the primary one,
    // pymupdf, stays in charge, also when those words are wrong. The second is used where it reads
    // something that the first lost, misread or could not map.
    std::string extraction;
    std::size_t mismatches;
  } cases[] = {
      {"part of the line lost", "目录 Contents", "Contents", "目录 Contents", "", "pdftotext_word_boxes", 0},
      {"the whole line lost", "2027 年三项重点", std::nullopt, "2027 年三项重点", "", "pdftotext_word_boxes", 0},
      {"a glyph misread", "目录 Contents", "⽬录 Contents", "目录 Contents", "", "pdftotext_word_boxes", 0},
      {"a twin shows another title", "目录 Contents", "Contents", "目次 Contents", "", "pdftotext_word_boxes", 1},
      {"a twin, the whole line lost", "2027 年三项重点", std::nullopt, "2026 年三项重点", "", "pdftotext_word_boxes", 1},
      {"words no extraction reads", "重点 Plan Contents", "Contents", "Plan Contents", "words_not_extracted", "", 0},
      {"both read the same", "Revenue grew 18%", "Revenue grew 18%", "Revenue grew 18%", "", "pymupdf", 0},
      {"both read other words", "Revenue grew 18%", "Revenue grew 81%", "Revenue grew 81%", "", "pymupdf", 1},
      {"words both miss are missing", "Cost down 6%", "Cost 6%", "Cost 6%", "", "pymupdf", 1},
      {"unmapped glyphs poppler reads", "Tall words", "Tall \xEF\xBF\xBD words", "Tall words", "", "pdftotext_word_boxes", 0},
      // Glyphs the program cannot map: poppler's reading decides.
      {"unmapped glyphs poppler reads otherwise", "Tall words", "Tall \xEF\xBF\xBD words", "Tall wards", "", "pdftotext_word_boxes", 1},
      {"unmapped glyphs in both readings", "Tall words", "Tall \xEF\xBF\xBD words", "Tall \xEF\xBF\xBD wards", "unmapped_glyphs", "", 0},
  };
  // Two cases lie close together. For "Cost down 6%" both extractions read "Cost 6%", so the
  // missing word is taken as missing from the page and fails. For the Chinese and Latin title the
  // second reading finds a word the first one lost, yet a written word is in neither, so
  // extraction itself is in doubt and the box is left unmatched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PdfBlock> blocks;
    // Without a primary line the page has no blocks at all, so the second extraction is the only
    // source of text for the box.
    if (c.primary) blocks.push_back(PdfBlock{{line(*c.primary, {60, 105, 400, 145}, 30)}});
    const std::vector<WordBoxPage> second{WordBoxPage{960, 540, {second_line(c.second, 100)}}};
    // The empty argument is the list of chart areas; the second extraction comes after it as a
    // pointer, one entry for each page.
    auto r = analyze({page_of(blocks)}, {{box_slot(c.written, 2, 100)}}, 960, 540, {}, &second);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["word_second_extraction"], "pdftotext_word_boxes");
    if (!c.reason.empty()) {
      EXPECT_EQ((*r)["word_unmatched_box_reasons"], (Json{{c.reason, 1}})) << r->dump();
      EXPECT_TRUE((*r)["rendered_word_mismatches"].empty());
      continue;
    }
    ASSERT_EQ((*r)["verified_word_boxes"].size(), 1u) << (*r)["word_unmatched_boxes"].dump();
    EXPECT_EQ((*r)["verified_word_boxes"][0]["extraction"], c.extraction);
    EXPECT_EQ((*r)["rendered_word_mismatches"].size(), c.mismatches) << (*r)["rendered_word_mismatches"].dump();
  }
  // Without a second extraction a box the program reads nothing of cannot be matched, as before.
  auto alone = analyze({page_of({})}, {{box_slot("2027 年三项重点", 2, 100)}}, 960, 540);
  ASSERT_TRUE(alone);
  // With no second extraction the report says "none", which lets a reader tell a run without
  // poppler from one where poppler found nothing.
  EXPECT_EQ((*alone)["word_second_extraction"], "none");
  EXPECT_EQ((*alone)["word_unmatched_box_reasons"], (Json{{"no_rendered_lines_in_box", 1}}));
}

// Pages of boxes as the extractor reports them: which boxes the comparison covers, why the rest cannot
// be matched, and the one box whose page shows other words.
TEST(TextLayoutWords, Boxes) {
  auto body = [](std::string text, std::string key, double x, double y, double w, double h, Json extra = Json::object()) {
    Json s = slot(text, x, y, w, h, extra);
    s["replacement_key"] = key;
    // Cuts the shape id out of the key: "@shape:" is seven characters long and the id ends at the
    // first slash. For "@shape:10/p:1" the slash is at index 9, so two characters are taken, "10".
    s["shape_id"] = key.substr(7, key.find('/') - 7);
    return s;
  };
  // A CJK face's line box reaches far above and below its glyphs: the line's middle places it.
  PdfLine title = line("全年要点 Highlights", {67, 17, 408, 119}, 36);
  PdfBlock body_lines{{line("Revenue grew 100% year", {60, 130, 400, 150}), line("over year", {60, 155, 200, 175})}};
  // The two lines belong to two slots of the same shape with the same bounds. Such slots are
  // merged into one box, which then lists both keys.
  PdfBlock two_paragraphs{{line("Results", {500, 130, 600, 150}), line("Channels", {500, 155, 600, 175})}};
  // The slot's box ends at 320 where the first line ends; the second line, from 325 to 345, lies
  // wholly below it.
  PdfBlock spilled{{line("Review pricing with the", {60, 300, 400, 320}), line("top twenty accounts", {60, 325, 400, 345})}};
  PdfBlock chart{{line("Q1 Q2 Q3", {720, 450, 900, 470})}};
  // The three escaped bytes are U+FFFD, the replacement character an extractor writes for a glyph
  // it cannot map to text. With no second extraction to ask, the box cannot be judged.
  PdfLine unmapped = line("Tall \xEF\xBF\xBD words", {60, 400, 300, 420});
  const std::vector<Json> slots = {
      body("全年要点 Highlights", "@shape:2/p:1", 60, 40, 840, 64),
      body("Revenue grew 0% year over year", "@shape:3/p:1", 50, 125, 500, 100),
      body("Results", "@shape:4/p:1", 490, 125, 300, 100),
      body("Channels", "@shape:4/p:2", 490, 125, 300, 100),
      // Grown past its box: the next lines below, across the box, count.
      body("Review pricing with the top twenty accounts", "@shape:5/p:1", 50, 295, 500, 25),
      body("Tall words", "@shape:6/p:1", 50, 395, 500, 30),
      body("Revenue Q1", "@shape:7/p:1", 700, 440, 220, 40),                                   // over a chart
      body("Page 7", "@shape:8/p:1", 300, 480, 300, 40, {{"word_check_limits", {"field_text"}}}),
      body("华东", "@shape:9/cell:1:1/p:1", 60, 480, 100, 30, {{"table_cell", {{"row", 1}, {"column", 1}}}}),
      body("Nowhere", "@shape:10/p:1", 600, 300, 100, 30),
      body("  ", "@shape:11/p:1", 600, 350, 100, 30),                                           // no text: no box
      body("No box", "@shape:12/p:1", 0, 0, 0, 0),
  };
  PdfBlock loose{{title, unmapped}};
  // The last argument gives the chart areas by page. The slot "Revenue Q1" covers the same
  // rectangle, so the words found there could be the chart's, and the box is set aside as
  // overlapping.
  auto r = analyze({page_of({loose, body_lines, two_paragraphs, spilled, chart})}, {slots}, 960, 540, {{Box{700, 440, 920, 480}}});
  ASSERT_TRUE(r) << r.error();
  const Json& report = *r;
  EXPECT_EQ(report["rendered_word_scope"], "horizontal_text_boxes_whose_rendered_words_differ_from_the_written_words");
  // Twelve slots make ten boxes: the two paragraphs of shape 4 count once and the blank slot drops
  // out. Four are covered, and the six reasons below account for the rest, so no box disappears
  // without being counted.
  EXPECT_EQ(report["word_eligible_boxes"], 10);
  EXPECT_EQ(report["word_covered_boxes"], 4);
  EXPECT_EQ(report["word_unmatched_box_reasons"],
            (Json{{"unmapped_glyphs", 1}, {"overlapping_text", 1}, {"field_text", 1},
                  {"no_rendered_lines_in_box", 2}, {"no_text_box_bounds", 1}}));
  std::vector<std::string> covered;
  for (const Json& b : report["verified_word_boxes"]) covered.push_back(b["replacement_keys"].dump());
  EXPECT_EQ(covered, (std::vector<std::string>{R"(["@shape:2/p:1"])", R"(["@shape:3/p:1"])", R"(["@shape:4/p:1","@shape:4/p:2"])",
                                               R"(["@shape:5/p:1"])"}));
  // Index 3 is the text that grew past its box. It passes the word comparison, but the record
  // notes that lines below the box were used.
  EXPECT_EQ(report["verified_word_boxes"][3]["ran_out_of_box"], true);
  const Json& found = report["rendered_word_mismatches"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["replacement_keys"], Json::array({"@shape:3/p:1"}));
  // Words are compared as whole tokens. "0%" is a part of "100%", so a search for the written text
  // inside the rendered text would miss this change.
  EXPECT_EQ(found[0]["differences"], Json::array({Json{{"written", "0%"}, {"rendered", "100%"}}}));
  EXPECT_EQ(found[0]["difference_count"], 1);
  EXPECT_EQ(found[0]["rendered_lines"], Json::array({"Revenue grew 100% year", "over year"}));
  EXPECT_EQ(found[0]["written_text"], "Revenue grew 0% year over year");
  EXPECT_EQ(found[0]["unit"], "pdf_pt");
}

// A chart part: a title, two categories, a legend and value labels in one decimal with a unit.
const char* const kTlChart =
    R"(<c:chartSpace><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>매출 (억 원)</a:t></a:r></a:p></c:rich></c:tx></c:title>)"
    R"(<c:autoTitleDeleted val="0"/><c:plotArea><c:barChart><c:ser><c:idx val="0"/><c:tx><c:strRef><c:strCache><c:pt idx="0"><c:v>Revenue</c:v></c:pt></c:strCache></c:strRef></c:tx>)"
    R"(<c:dLbls><c:dLbl><c:idx val="1"/><c:delete val="1"/></c:dLbl><c:numFmt formatCode="0.0 &quot;εκ. €&quot;" sourceLinked="0"/><c:showVal val="1"/></c:dLbls>)"
    R"(<c:cat><c:strRef><c:strCache><c:pt idx="0"><c:v>1분기</c:v></c:pt><c:pt idx="1"><c:v>2분기</c:v></c:pt><c:pt idx="2"><c:v>3분기</c:v></c:pt></c:strCache></c:strRef></c:cat>)"
    R"(<c:val><c:numRef><c:numCache><c:formatCode>General</c:formatCode><c:pt idx="0"><c:v>4.2</c:v></c:pt><c:pt idx="1"><c:v>3</c:v></c:pt><c:pt idx="2"><c:v>1200</c:v></c:pt></c:numCache></c:numRef></c:val>)"
    R"(</c:ser></c:barChart><c:catAx><c:delete val="0"/></c:catAx><c:valAx><c:delete val="0"/></c:valAx></c:plotArea>)"
    R"(<c:legend><c:legendPos val="b"/></c:legend></c:chart></c:chartSpace>)";

TEST(TextLayoutWords, TableCellsAndCharts) {
  auto cell = [](std::string text, int row, int column, double x, double y) {
    // The cells share shape id 20 and are 140 by 30 points. Column 1 covers x 60 to 200 and column
    // 2 x 220 to 360, which leaves a gap between them.
    Json s = slot(text, x, y, 140, 30, {{"table_cell", {{"row", row}, {"column", column}}}, {"shape_id", "20"}});
    s["replacement_key"] = fmt::format("@shape:20/cell:{}:{}/p:1", row, column);
    return s;
  };
  const std::vector<Json> table = {cell("매출", 1, 1, 60, 100), cell("42억 원", 1, 2, 220, 100), cell("Q1", 2, 1, 60, 140),
                                   cell("", 2, 2, 220, 140)};
  // Each cell is compared with the lines drawn in it.
  PdfBlock cells{{line("매출", {64, 105, 120, 125}), line("24 억 원", {224, 105, 300, 125}), line("Q1", {64, 145, 100, 165})}};
  auto r = analyze({page_of({cells})}, {table}, 960, 540);
  ASSERT_TRUE(r) << r.error();
  // The fourth cell is empty and makes no box, so three of the four slots are covered.
  EXPECT_EQ((*r)["word_covered_boxes"], 3);
  ASSERT_EQ((*r)["rendered_word_mismatches"].size(), 1u) << (*r)["rendered_word_mismatches"].dump();
  EXPECT_EQ((*r)["rendered_word_mismatches"][0]["replacement_keys"], Json::array({"@shape:20/cell:1:2/p:1"}));
  // The number is compared apart from the unit after it: "42억" against "24 억" differs in the
  // digits alone, and the added space is no difference.
  EXPECT_EQ((*r)["rendered_word_mismatches"][0]["differences"], Json::array({Json{{"written", "42"}, {"rendered", "24"}}}));
  // Rows the host grew: the second row drawn below its written place is still read as that row.
  PdfBlock grown{{line("매출", {64, 105, 120, 125}), line("42억 원", {224, 105, 300, 125}), line("Q1", {64, 165, 100, 185})}};
  // The second row was written at 140 to 170 but is drawn from 165 to 185. Its middle, 175, lies
  // outside the written cell, so the row has to be placed by the drawn layout and not by the
  // written bounds.
  auto g = analyze({page_of({grown})}, {table}, 960, 540);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)["word_covered_boxes"], 3);
  EXPECT_TRUE((*g)["rendered_word_mismatches"].empty()) << (*g)["rendered_word_mismatches"].dump();
  // A cell spanning both columns is read where the grid puts it: a line inside the table or just below
  // it that no cell holds leaves every cell unmatched.
  std::vector<Json> merged = table;
  merged[3] = cell("Total", 3, 1, 60, 180);
  // Widens the cell to x 60 to 360, from the left edge of column 1 to the right edge of column 2.
  // It also takes the place of the empty cell, so nothing is declared at row 2, column 2 any more.
  merged[3]["bounds"]["w"] = 300 * 12700;
  // The first box lies in that undeclared spot inside the table; the second starts at 212, just
  // below the merged row's bottom at 210. Either one means that the lines cannot be assigned to
  // cells with certainty.
  for (const Box& loose : {Box{224, 145, 280, 165}, Box{64, 212, 120, 230}}) {
    PdfBlock moved = cells;
    moved.lines.push_back(line("Total", {64, 185, 120, 205}));
    moved.lines.push_back(line("9", loose));
    auto m = analyze({page_of({moved})}, {merged}, 960, 540);
    ASSERT_TRUE(m) << m.error();
    // The block still holds the wrong "24", which was reported above. Once the table cannot be
    // read reliably, that is no longer reported either.
    EXPECT_TRUE((*m)["rendered_word_mismatches"].empty());
    EXPECT_EQ((*m)["word_unmatched_box_reasons"], (Json{{"table_text_outside_cells", 4}}));
  }

  ChartText chart = read_chart_text(kTlChart);
  EXPECT_EQ(chart.titles, std::vector<std::string>{"매출 (억 원)"});
  EXPECT_EQ(chart.categories, (std::vector<std::string>{"1분기", "2분기", "3분기"}));
  EXPECT_EQ(chart.series_names, std::vector<std::string>{"Revenue"});
  ASSERT_EQ(chart.labels.size(), 2u);  // the second point's label is deleted
  // The label keeps the raw number from the cache and its format beside it. The text on the page
  // can vary with the host's number style, so the two are matched later.
  EXPECT_EQ(chart.labels[0].value, "4.2");
  // The format is stored with its entities decoded. The second label belongs to the third point,
  // since the deleted one is skipped and leaves no gap in the list.
  EXPECT_EQ(chart.labels[1].format, "0.0 \"εκ. €\"");
  EXPECT_FALSE(chart.host_words);
  // The chart part says nothing about its place on the slide, so the caller fills in the frame and
  // the shape's id and name after reading it.
  chart.area = Box{500, 100, 900, 400};
  chart.shape_id = "30";
  chart.shape_name = "Chart 1";
  struct Case {
    std::string name;
    std::vector<PdfLine> lines;
    // An empty array stands for an honest chart, which must give no mismatch record.
    Json differences;
  };
  auto drawn = [](std::string title, std::string first, std::string label) {
    // Categories drawn one by one on a baseline, the third wrapped; ticks the host wrote.
    return std::vector<PdfLine>{line(title, {600, 110, 800, 130}), line(first, {540, 350, 580, 365}, 10),
                                line("2분기", {640, 350, 680, 365}, 10), line("3", {740, 350, 750, 365}, 10),
                                line("분기", {735, 362, 760, 377}, 10), line("Revenue", {680, 380, 740, 395}, 10),
                                line(label + " εκ. €", {540, 200, 600, 212}, 10), line("1.200,0 εκ. €", {740, 150, 800, 162}, 10),
                                line("0", {510, 340, 520, 350}, 10), line("5", {510, 200, 520, 210}, 10)};
  };
  // The value 4.2 matches both "4.2" and "4,2", since hosts differ in their decimal sign, and 1200
  // is found as "1.200,0". The axis numbers 0 and 5 come from the host and are not reported. For
  // the same reason the stray number in the category and label cases is not listed as extra; there
  // the finding is the missing written text. The extra word in the title case is listed.
  const std::vector<Case> cases = {
      {"honest", drawn("매출 (억 원)", "1분기", "4.2"), Json::array()},
      {"comma decimal sign", drawn("매출 (억 원)", "1분기", "4,2"), Json::array()},
      {"title", drawn("매출 (조 원)", "1분기", "4.2"),
       Json::array({Json{{"written", "매출 (억 원)"}, {"rendered", ""}}, Json{{"written", ""}, {"rendered", "조"}}})},
      {"category", drawn("매출 (억 원)", "5 분기", "4.2"), Json::array({Json{{"written", "1분기"}, {"rendered", ""}}})},
      {"data label", drawn("매출 (억 원)", "1분기", "2,4"), Json::array({Json{{"written", "4.2"}, {"rendered", ""}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page has no slots, and the chart's area is passed both as a chart area and inside the
    // chart. The one covered box expected below is therefore the chart itself.
    auto a = analyze({page_of({PdfBlock{c.lines}})}, {{}}, 960, 540, {{chart.area}}, nullptr, {{chart}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ((*a)["word_covered_boxes"], 1) << (*a)["word_unmatched_boxes"].dump();
    const Json& found = (*a)["rendered_word_mismatches"];
    if (c.differences.empty()) {
      EXPECT_TRUE(found.empty()) << found.dump();
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["shape_name"], "Chart 1");
    EXPECT_EQ(found[0]["reason"], "text_mismatch");
    EXPECT_EQ(found[0]["differences"], c.differences);
  }
  // Without lines in its frame a chart is counted unmatched.
  auto empty = analyze({page_of({})}, {{}}, 960, 540, {{chart.area}}, nullptr, {{chart}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["word_unmatched_box_reasons"], (Json{{"no_rendered_lines_in_box", 1}}));
}

TEST(TextLayoutRules, EnforceFindings) {
  // Written by hand with a single kind of finding on each page, so that each verdict below shows
  // the effect of one rule. The records hold just the keys that the resulting sentences need.
  const Json report{{"status", "completed"},
                    {"findings", Json::array({Json{{"page", 1}, {"replacement_key", "k"}, {"kind", "forbidden_line_start"},
                                                   {"line_number", 2}, {"line_text", "，好"}}})},
                    {"contrast_findings", Json::array({Json{{"page", 2}, {"replacement_key", "c"}, {"line_text", "Revenue"},
                                                            {"foreground", "#999999"}, {"background", "#FFFFFF"}, {"ratio", 2.8466}}})},
                    {"brand_contrast_findings", Json::array({Json{{"page", 3}}})},
                    {"rendered_line_mismatches", Json::array({Json{{"page", 4}, {"replacement_key", "t"}, {"written_line_count", 2},
                                                                   {"rendered_line_count", 3}, {"outside_box", true}}})},
                    {"rendered_word_mismatches",
                     Json::array({Json{{"page", 5}, {"shape_id", "3"}, {"shape_name", "Body"}, {"replacement_keys", {"@shape:3/p:1", "@shape:3/p:2"}},
                                       {"differences", Json::array({Json{{"written", "0%"}, {"rendered", "100%"}},
                                                                    Json{{"written", ""}, {"rendered", "net"}},
                                                                    Json{{"written", "东"}, {"rendered", ""}}})}}})}};
  // The starting verdicts differ on purpose: with and without an issues list, a severity or an
  // observation, and one already at high severity. That shows which values are kept, raised or
  // created.
  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}, {"visual_observation", "fine"}},
                               Json{{"page", 2}, {"verdict", "warn"}, {"severity", "high"}, {"visual_observation", "dense"},
                                    {"issues", Json::array({"low_contrast"})}},
                               Json{{"page", 3}, {"verdict", "warn"}},
                               Json{{"page", 4}, {"verdict", "pass"}},
                               Json{{"page", 5}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}}});
  enforce_findings(verdicts, report);
  EXPECT_EQ(verdicts[0]["verdict"], "fail");
  EXPECT_EQ(verdicts[0]["model_verdict"], "pass");
  EXPECT_EQ(verdicts[0]["severity"], "medium");
  EXPECT_EQ(verdicts[0]["issues"], Json::array({"crowded_text"}));
  // The page was a pass, so its observation "fine" is replaced by the finding's sentence; praise
  // beside a failure would contradict it.
  EXPECT_EQ(verdicts[0]["visual_observation"], "实际渲染PDF中槽k第2行为“，好”，禁则标点位于行首。");
  // Severity is raised to at least medium and not lowered, so a page already at high stays there.
  EXPECT_EQ(verdicts[1]["severity"], "high");
  // An issue that is already listed is not added a second time.
  EXPECT_EQ(verdicts[1]["issues"], Json::array({"low_contrast"}));
  // This page was a warning, so its observation still holds and the new sentence is appended after
  // a space. The ratio 2.8466 is rounded to two decimals.
  EXPECT_EQ(verdicts[1]["visual_observation"], "dense 实际渲染PDF中槽c的“Revenue”为#999999字色配#FFFFFF实色底，对比度2.85:1，低于3:1。");
  // The brand finding adds no sentence and the page had no observation, so the joining space is
  // what remains of the two empty parts.
  EXPECT_EQ(verdicts[2]["visual_observation"], " ");
  EXPECT_EQ(verdicts[2]["issues"], Json::array({"low_contrast"}));
  // A box whose host lines are not the written ones fails its page.
  EXPECT_EQ(verdicts[3]["verdict"], "fail");
  EXPECT_EQ(verdicts[3]["model_verdict"], "pass");
  EXPECT_EQ(verdicts[3]["severity"], "medium");
  EXPECT_EQ(verdicts[3]["issues"], Json::array({"text_overflow"}));
  EXPECT_EQ(verdicts[3]["visual_observation"], "实际渲染PDF中槽t写为2行，宿主排成3行，文字超出文本框。");
  EXPECT_EQ(verdicts[3]["rendered_line_mismatches"].size(), 1u);
  // A page receives the finding list only if it has findings of that kind; the key is not added
  // empty.
  EXPECT_FALSE(verdicts[0].contains("rendered_line_mismatches"));
  // So does a box whose page shows other words than the deck wrote: which box, which words. It is a
  // rendered-text finding of its own, a mismatch of the text, not text out of its box.
  EXPECT_EQ(verdicts[4]["verdict"], "fail");
  EXPECT_EQ(verdicts[4]["model_verdict"], "pass");
  EXPECT_EQ(verdicts[4]["severity"], "medium");
  EXPECT_EQ(verdicts[4]["issues"], Json::array({"crowded_text"}));
  // Three forms of difference become three phrases: both sides filled means one text was shown for
  // another, an empty written side means an extra word, and an empty rendered side means a missing
  // one.
  EXPECT_EQ(verdicts[4]["visual_observation"],
            "实际渲染PDF中文本框Body（@shape:3/p:1、@shape:3/p:2）显示的文字与写入的不同（text_mismatch）：写的是“0%”，页面上是“100%”；多出“net”；缺少“东”。");
  EXPECT_EQ(verdicts[4]["rendered_word_mismatches"], report["rendered_word_mismatches"]);
  ASSERT_EQ(verdicts[4]["rendered_text_findings"].size(), 1u);
  // The finding passed in has no reason of its own, so text_mismatch is supplied here.
  EXPECT_EQ(verdicts[4]["rendered_text_findings"][0]["reason"], "text_mismatch");
  EXPECT_FALSE(verdicts[3].contains("rendered_word_mismatches"));
  Json untouched = Json::array({Json{{"page", 1}}});
  // A report that did not run changes nothing, even though this one holds a finding for page 1.
  // The status is checked before the findings.
  enforce_findings(untouched, Json{{"status", "not_run"}, {"findings", report["findings"]}});
  EXPECT_EQ(untouched, Json::array({Json{{"page", 1}}}));
}

TEST(TextLayoutAudit, NotRunReasons) {
  oxv::testing::TempHome home;
  // The deck has one slide, so evidence with a single 960 by 540 page is what completes at the end
  // of the case table.
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
  const stdfs::path pdf = home.root() / "deck.pdf";
  pptx_test::write_file(pdf, "%PDF-1.4 stand-in");
  // In copy mode this file's content becomes the evidence. Rewriting it between audits changes
  // what the audit reads without a new extractor.
  const stdfs::path source = home.root() / "evidence-source.json";
  // The stand-in in one of its modes, told where its evidence comes from.
  const auto extractor_in = [&](const char* mode) {
    return tools_of({}, {{deck_render::RasterizerKind::PyMuPdf,
                          stand_in_with(home.root(), stand_in("stand_in_extractor"),
                                        {{"OXV_EXTRACTOR_SOURCE", source.string()}, {"OXV_EXTRACTOR_MODE", mode}})}});
  };
  auto extractor = extractor_in("");
  // Reduces an audit to one word for comparing and also checks that a report that did not run has
  // exactly five fields, so partial results cannot slip into it.
  auto reason = [&](const deck_render::RenderTools& tools, const stdfs::path& pptx = {}) {
    const Json report = audit_pdf(pdf, pptx.empty() ? deck : pptx, tools);
    EXPECT_EQ(report["schema"], "oxvantis.rendered_text_qa.v1");
    if (report["status"] != "not_run") return std::string("completed");
    EXPECT_EQ(report.size(), 5u);
    return report["reason"].get<std::string>();
  };
  EXPECT_EQ(audit_pdf(home.root() / "none.pdf", deck, extractor)["reason"], "rendered_pdf_unavailable");
  EXPECT_EQ(reason(tools_of({}, {{deck_render::RasterizerKind::Pdftoppm, stand_in("stand_in_extractor")}})),
            "rendered_text_extractor_unavailable");
  EXPECT_FALSE(reason(extractor, home.root() / "none.pptx").empty());
  const stdfs::path no_size = write_deck(home.root() / "nosize.pptx", {"One"}, [](pptx_gen::PptxDocument& d) {
    // Renames the slide size element to another name of equal length. The deck can still be
    // opened, but no canvas size can be read from it.
    d.replace_part("ppt/presentation.xml", std::string(*d.part_text("ppt/presentation.xml")).replace(
                                               d.part_text("ppt/presentation.xml")->find("sldSz"), 5, "sldQz"));
  });
  EXPECT_EQ(reason(extractor, no_size), "rendered_text_canvas_missing");

  EXPECT_EQ(reason(extractor_in("fail")), "rendered_text_extraction_failed");
  extractor = extractor_in("copy");
  struct Case {
    std::string evidence;
    // A prefix, because errors for invalid evidence go on with a detail after the colon.
    std::string reason_start;
  } cases[] = {
      {"", "rendered_text_evidence_size"},
      {std::string(kMaxEvidenceBytes + 1, ' '), "rendered_text_evidence_size"},
      {"not json", "rendered_text_evidence_invalid: "},
      {R"({"width": 960})", "rendered_text_evidence_invalid: "},
      {R"([{"width": 960, "height": 540, "blocks": []}])", "rendered_text_evidence_invalid: "},
      {R"([{"width": 960, "height": 540, "blocks": [{"lines": [{"text": "a", "bbox": [1,2,3], "direction": [1,0], "font_size": 1, "spans": []}]}], "backgrounds": []}])",
       "rendered_text_evidence_invalid: "},
      {R"([{"width": 960, "height": 540, "blocks": [], "backgrounds": []}, {"width": 960, "height": 540, "blocks": [], "backgrounds": []}])",
       "rendered_text_canvas_or_page_mismatch"},
      {R"([{"width": 960, "height": 540, "blocks": [], "backgrounds": []}])", "completed"},
  };
  for (const auto& c : cases) {
    pptx_test::write_file(source, c.evidence);
    // GoogleTest evaluates the streamed message on failure alone, so a passing case runs a single
    // audit and a failing one runs a second audit for its message.
    EXPECT_TRUE(reason(extractor).starts_with(c.reason_start)) << c.evidence.substr(0, 80) << " -> " << reason(extractor);
  }
  // The evidence files sit next to the PDF, one per audit; nothing else is written.
  std::size_t evidence_files = 0;
  for (const auto& entry : stdfs::directory_iterator(home.root()))
    evidence_files += entry.path().filename().string().starts_with("deck.text-layout-");
  // The loop runs eight audits and each needs a file name of its own. A shared name would leave
  // one file, far below this bound.
  EXPECT_GE(evidence_files, 7u);
}

TEST(TextLayoutAudit, SlowExtractorIsKilled) {
  oxv::testing::TempHome home;
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
  const stdfs::path pdf = home.root() / "deck.pdf";
  pptx_test::write_file(pdf, "%PDF-1.4 stand-in");
  // The sleeping extractor has to be stopped by the audit's own time limit, so this test takes as
  // long as that limit. The reason's prefix covers both a timeout and a failed wait, which is why
  // the detail after it is not compared.
  const Json report = audit_pdf(
      pdf, deck,
      tools_of({}, {{deck_render::RasterizerKind::PyMuPdf,
                     stand_in_with(home.root(), stand_in("stand_in_extractor"), {{"OXV_EXTRACTOR_MODE", "sleep"}})}}));
  EXPECT_TRUE(report["reason"].get<std::string>().starts_with("rendered_text_extraction_timeout_or_wait_error: ")) << report.dump();
}

TEST(TextLayoutAudit, ExtractorRefusesEncryptedAndHugePdfs) {
  oxv::testing::TempHome home;
  // Without the module the test fails with an install hint instead of being skipped, so a machine
  // that lacks it cannot appear to have checked the limits.
  if (!deck_render::probe_pymupdf("/usr/bin/python3")) {
    ADD_FAILURE() << "python3 cannot import fitz: apt-get install python3-fitz";
    return;
  }
  const stdfs::path deck = write_deck(home.root() / "deck.pptx", {"One"});
  // Makes a PDF that needs a password, one with 501 pages and one with 500. With -c, Python puts
  // the script marker at argv[0], so the three paths start at argv[1].
  const std::string make = R"(import sys, fitz
def pages(n, path, **kw):
    doc = fitz.open()
    for _ in range(n):
        doc.new_page(width=8, height=8)
    doc.save(path, **kw)
pages(1, sys.argv[1], encryption=fitz.PDF_ENCRYPT_AES_256, owner_pw="o", user_pw="u")
pages(501, sys.argv[2])
pages(500, sys.argv[3])
)";
  const stdfs::path locked = home.root() / "locked.pdf", huge = home.root() / "huge.pdf", most = home.root() / "most.pdf";
  pptx_test::run({"/usr/bin/python3", "-c", make, locked.string(), huge.string(), most.string()});
  const auto tools = rasterizers_only({{deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  EXPECT_EQ(audit_pdf(locked, deck, tools)["reason"], "rendered_text_extraction_failed");
  EXPECT_EQ(audit_pdf(huge, deck, tools)["reason"], "rendered_text_extraction_failed");
  // 500 pages are read (tiny ones, so the run stays well inside the extractor's time limit); the deck has
  // one slide.
  EXPECT_EQ(audit_pdf(most, deck, tools)["reason"], "rendered_text_canvas_or_page_mismatch");
}

// A slide with a Chinese sentence in a text box (centred in a tall box) and a two-by-one table whose
// first cell holds light grey text on white.
std::string audit_slide() {
  const std::string ns = pptx_test::kPmlNs;
  // Text ink and cell fill are both written as explicit colours, so the rendered PDF has a solid
  // rectangle behind the text for the contrast check to find.
  auto cell = [](const std::string& text, const std::string& ink) {
    return R"(<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="1800"><a:solidFill><a:srgbClr val=")" + ink +
           R"("/></a:solidFill></a:rPr><a:t>)" + text +
           R"(</a:t></a:r></a:p></a:txBody><a:tcPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></a:tcPr></a:tc>)";
  };
  // The text box lies 72 points from the left and 36 from the top and is 720 by 216 points. The
  // sentence has 20 Han characters, enough for the line-break rules. The table starts at 324
  // points, below the box's bottom at 252, so the two do not overlap.
  return std::string(pptx_test::kDecl) + "<p:sld " + ns + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="OXVANTIS_BODY"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
         R"(<p:spPr><a:xfrm><a:off x="914400" y="457200"/><a:ext cx="9144000" cy="2743200"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>)"
         R"(<p:txBody><a:bodyPr wrap="square" anchor="ctr"/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="2400"><a:solidFill><a:srgbClr val="1E293B"/></a:solidFill></a:rPr><a:t>我们的季度营收持续增长并且利润率保持稳定</a:t></a:r></a:p></p:txBody></p:sp>)"
         R"(<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="OXVANTIS_TABLE"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>)"
         R"(<p:xfrm><a:off x="914400" y="4114800"/><a:ext cx="6096000" cy="741680"/></p:xfrm><a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/table">)"
         R"(<a:tbl><a:tblPr/><a:tblGrid><a:gridCol w="3048000"/><a:gridCol w="3048000"/></a:tblGrid><a:tr h="741680">)" +
         cell("Faint revenue", "999999") + cell("Solid costs", "1E293B") +
         "</a:tr></a:tbl></a:graphicData></a:graphic></p:graphicFrame></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

// A slide with two Chinese bodies at 20 pt, 300 pt wide: "Spill", anchored at its top, holds four lines
// in a box 40 pt high; "Fit", anchored at its bottom, two lines in a box with a line's room above them,
// so that the face's FontBBox would put the first line inside the box and the last one 17 pt below it.
std::string cjk_box_slide() {
  // The width of 3810000 EMU is 300 points. Less the default insets of 7.2 points on both sides
  // that leaves 285.6, room for 14 characters at 20 points. The 55 characters of "Spill" thus need
  // four lines and the 26 of "Fit" need two. The names are used later to look up the findings.
  auto body = [](int id, const std::string& name, int x, int cy, const std::string& anchor, const std::string& text) {
    return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="{}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                       R"(<p:spPr><a:xfrm><a:off x="{}" y="914400"/><a:ext cx="3810000" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>)"
                       R"(<p:txBody><a:bodyPr wrap="square"{}/><a:lstStyle/><a:p><a:r><a:rPr lang="zh-CN" sz="2000"><a:solidFill><a:srgbClr val="1E293B"/></a:solidFill></a:rPr><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp>)",
                       id, name, x, cy, anchor, text);
  };
  return std::string(pptx_test::kDecl) + "<p:sld " + pptx_test::kPmlNs + "><p:cSld><p:spTree>" + pptx_test::empty_tree() +
         body(2, "Spill", 914400, 508000, R"( anchor="t")", "渠道覆盖扩展到十二个城市转化率持续提升客单价保持稳定新客户数量稳步增长老客户复购率明显提高库存周转天数继续下降") +
         body(3, "Fit", 6096000, 1016000, R"( anchor="b")", "渠道覆盖扩展到十二个城市转化率持续提升客单价保持稳定") +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
}

TEST(LibreOffice, AuditOfARenderedDeck) {
  oxv::testing::TempHome home;
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pdftoppm) return;
  if (!deck_render::probe_pymupdf("/usr/bin/python3")) {
    ADD_FAILURE() << "python3 cannot import fitz: apt-get install python3-fitz";
    return;
  }
  // Both generated slides are replaced, by index from zero, so the titles given here do not reach
  // the page.
  const stdfs::path deck = write_deck(home.root() / "audit.pptx", {"One", "Two"}, [](pptx_gen::PptxDocument& d) {
    ASSERT_TRUE(d.replace_slide_xml(0, audit_slide()));
    ASSERT_TRUE(d.replace_slide_xml(1, cjk_box_slide()));
  });
  // The PDF text audit needs the PyMuPDF entry: a pdftoppm entry alone gives
  // rendered_text_extractor_unavailable, as the test of reasons shows.
  const auto tools = rasterizers_only({{deck_render::RasterizerKind::Pdftoppm, *pdftoppm},
                                   {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json report = audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report["status"], "completed") << report.dump();
  EXPECT_EQ(report["page_count"], 2);
  // The sentence of the first slide and both bodies of the second; "Spill" runs out of its box, so no
  // block lies wholly in it.
  EXPECT_EQ(report["eligible_slots"], 3) << report.dump();
  // On failure the evidence file is printed, which holds the lines as extracted and is the
  // quickest way to see why a slot found no block.
  EXPECT_EQ(report["matched_slots"], 2) << pptx_test::read_file(report["evidence_path"].get<std::string>());
  ASSERT_GE(report["typography_matched_slots"].get<int>(), 1) << report.dump();
  bool real_font = false;
  for (const Json& rec : report["verified_typography_slots"])
    for (const Json& l : rec["lines"])
      for (const Json& span : l["spans"]) real_font = real_font || !span["font"].get<std::string>().empty();
  EXPECT_TRUE(real_font);
  // The second cell uses dark ink on the same white fill, so a count of one also shows that
  // readable cells are left alone.
  ASSERT_EQ(report["contrast_findings"].size(), 1u) << report.dump();
  EXPECT_EQ(report["contrast_findings"][0]["line_text"], "Faint revenue");
  EXPECT_EQ(report["contrast_findings"][0]["foreground"], "#999999");
  EXPECT_EQ(report["contrast_findings"][0]["background"], "#FFFFFF");
  EXPECT_TRUE(stdfs::exists(report["evidence_path"].get<std::string>()));
  // Every glyph of the Chinese and Latin text is drawn.
  EXPECT_EQ(report["glyph_checked_pages"], 2);
  EXPECT_EQ(report["glyph_findings"], Json::array()) << report["glyph_findings"].dump();

  // The CJK face's line boxes hold its glyphs, not its FontBBox: the body that runs out of its box is
  // reported by as much as its lines run past the box's bottom, the one that fits is not reported.
  std::map<std::string, Json> mismatches;
  // Keyed by shape name, so the checks do not depend on the order of the findings.
  for (const Json& m : report["rendered_line_mismatches"]) mismatches[m["shape_name"].get<std::string>()] = m;
  EXPECT_FALSE(mismatches.contains("Fit")) << report["rendered_line_mismatches"].dump();
  ASSERT_TRUE(mismatches.contains("Spill")) << report["rendered_line_mismatches"].dump();
  const Json& spill = mismatches["Spill"];
  EXPECT_EQ(spill["kind"], "text_outside_box");
  EXPECT_EQ(spill["rendered_line_count"], 4) << spill.dump();
  for (const Json& line : spill["rendered_lines"]) {
    // Bounds are left, top, right and bottom, so this is the line's height. At 20 points it must
    // lie between 18 and 24, about the height of the glyphs; a box taken from the font's overall
    // extent would be taller.
    const double height = line["bounds"][3].get<double>() - line["bounds"][1].get<double>();
    EXPECT_GT(height, 0.9 * 20) << line.dump();
    EXPECT_LT(height, 1.2 * 20) << line.dump();
  }
  // Four lines in a box 40 pt high: three more line pitches (1.2 to 1.6 em) than the box holds.
  const double overflow = spill["overflow"].get<double>();
  // The lower bound is three pitches of 24 less 20, which is 52 points; the upper bound below is
  // three pitches of 32, which is 96. The range allows for different fonts but not for a missing
  // or an extra line.
  EXPECT_GT(overflow, 3 * 1.2 * 20 - 20) << spill.dump();
  EXPECT_LT(overflow, 3 * 1.6 * 20) << spill.dump();
  // Ties the reported overflow to its definition: the bottom of the fourth line minus the bottom
  // of the box, in points.
  EXPECT_NEAR(overflow, spill["rendered_lines"][3]["bounds"][3].get<double>() - spill["bounds"][3].get<double>(), 0.01);

  // The line fit measures the host from these lines: its pitch is the engine's 1.2 em, and the lines it
  // predicts are about as tall as the engine's own, so the box grows into the free space below by what
  // the lines need.
  auto fit = pptx_gen::page_repair::fit_rendered_lines(cjk_box_slide(), spill, {}, {12192000, 6858000});
  ASSERT_TRUE(fit) << fit.error();
  ASSERT_TRUE(fit->fitted) << fit->reason;
  EXPECT_TRUE(fit->box_grown);
  // The factor is relative to the engine's own pitch, so about 1.0 means that the host's line
  // spacing agrees with 1.2 em.
  EXPECT_NEAR(fit->pitch_factor, 1.0, 0.05);
  // The font stays at 20 points: there is free space below, so the box grows and the text is not
  // made smaller.
  EXPECT_EQ(fit->font_size, 20);
  // For four lines the bound is 4.25 × 24 = 102 points. A height built on the tall line boxes of a
  // CJK font would exceed it and make the box grow too far.
  EXPECT_LT(fit->host_height, (double(fit->lines.size()) + 0.25) * 1.2 * 20) << fit->host_height;
}

// Scripts shaped into clusters, drawn by the machine's fonts: a cluster may be one glyph for several
// characters, or a glyph whose text is no character at all, and none of it is a missing glyph.
TEST(LibreOffice, ShapedScriptsDrawnByTheirFontsAreNotMissing) {
  oxv::testing::TempHome home;
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pdftoppm) return;
  // Asks fontconfig for families that cover Hindi. An empty answer means Devanagari would be drawn
  // as missing glyphs, and the check below would then fail because of the machine's fonts.
  auto fonts = pptx_test::run({"fc-list", ":lang=hi", "family"});
  if (oxv::text::trim(fonts.out).empty()) {
    ADD_FAILURE() << "no font draws Devanagari: apt-get install fonts-noto-core";
    return;
  }
  // The title mixes Devanagari, Thai, Bengali and Tamil with a digit. Conjuncts and vowel signs
  // mean that glyphs and characters do not pair off one to one, which a check that counts them
  // would take for missing glyphs.
  const stdfs::path deck = write_deck(home.root() / "shaped.pptx",
                                      {"क्षत्रिय मुंबई और दिल्ली में 6 नए स्टोर · น้ำ สวัสดีครับ · বাংলা ভাষা · தமிழ் நாடு"});
  const auto tools = rasterizers_only({{deck_render::RasterizerKind::Pdftoppm, *pdftoppm},
                                       {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json report = audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report["status"], "completed") << report.dump();
  // Shows that the page was really examined, so the empty findings list below means that no glyph
  // is missing and not that none was looked at.
  EXPECT_EQ(report["glyph_checked_pages"], 1);
  EXPECT_EQ(report["glyph_findings"], Json::array()) << pptx_test::read_file(report["evidence_path"].get<std::string>());
}

}  // namespace

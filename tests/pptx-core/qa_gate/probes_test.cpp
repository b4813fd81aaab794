/*
 * Checks the QA probes against small literal inputs and decks built in memory. Canvas size, PDF
 * page count and geometry are table-driven, with the input or expected message printed to identify
 * a failing row. The deck-level checks go through a parsed document, while the raw text helper
 * takes bare XML strings. No test depends on state left by another.
 */
#include "pptx_gen/qa_gate/probes.h"
#include "pptx_gen/qa_gate/placeholder_text.h"

#include <gtest/gtest.h>

#include "pptx_gen/document.h"
#include "pptx-core/pptx_gen/pptx_test_deck.h"

namespace {

using namespace pptx_gen::qa_gate;

TEST(QaProbes, CanvasFromPresentation) {
  struct Case {
    std::string xml;
    // Namespace prefixes count on attributes but not on the element: x:sldSz is accepted, yet
    // x:cx="-5" is passed over for cx="9", and "+7" reads as 7. The first sldSz decides, so one
    // lacking cy gives nullopt even when a complete one follows.
    std::optional<Canvas> canvas;
  } cases[] = {
      {R"(<p:presentation xmlns:p="urn:p"><p:sldSz cx="12192000" cy="6858000"/></p:presentation>)", Canvas{12192000, 6858000}},
      {R"(<presentation><x:sldSz xmlns:x="urn:x" x:cx="-5" cy="+7" cx="9"/></presentation>)", Canvas{9, 7}},
      {R"(<p:presentation xmlns:p="urn:p"><p:sldSz cx="12192000"/><p:sldSz cx="1" cy="2"/></p:presentation>)", std::nullopt},
      {R"(<p:presentation xmlns:p="urn:p"><p:sldSz cx="12x" cy="1"/></p:presentation>)", std::nullopt},
      {R"(<p:presentation xmlns:p="urn:p"><p:sldSz cx="99999999999999999999" cy="1"/></p:presentation>)", std::nullopt},
      {R"(<p:presentation xmlns:p="urn:p"><p:notesSz cx="1" cy="2"/>)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canvas_from_presentation_xml(c.xml), c.canvas) << c.xml;
  auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"A"}));
  ASSERT_TRUE(document);
  EXPECT_EQ(document_canvas_size(*document), (Canvas{12192000, 6858000}));
  // Must follow the size check above, since the canvas is read from this part.
  document->remove_part("ppt/presentation.xml");
  EXPECT_EQ(document_canvas_size(*document), std::nullopt);
}

TEST(QaProbes, PdfPageCount) {
  struct Case {
    std::string pdf;
    // A /Page name counts at the end of input or before a non-ASCII byte, but /Pages does not.
    uint64_t pages;
  } cases[] = {{"1 0 obj <</Type /Page>> 2 0 obj <</Type/Page>> 3 0 obj <</Type /Pages /Kids []>>", 2},
               {"<</Type\r\n\t /Page/Parent 3 0 R>>", 1},
               {"<</Type /Pages>> <</Type /Catalog>>", 0},
               {std::string("<</Type /Page\xff>>"), 1},
               {"/Type /Page", 1},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(count_pdf_pages(c.pdf), c.pages) << c.pdf;
}

TEST(QaProbes, PagesNeedingTextFix) {
  auto document = pptx_gen::PptxDocument::from_bytes(pptx_test::deck_bytes({"Clean", "TODO: 待补充", "ok", "Lorem Ipsum dolor"}));
  ASSERT_TRUE(document);
  // Page numbers start at 1.
  EXPECT_EQ(pages_needing_text_fix(*document), (std::vector<uint64_t>{2, 4}));
  // Table tags begin with "<a:t" too: the markup up to the next "</a:t>" joins the collected text.
  EXPECT_EQ(raw_run_text(R"(<a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>xxx</a:t></a:r></a:p></a:txBody></a:tc></a:tr></a:tbl>)"),
            "<a:tr><a:tc><a:txBody><a:p><a:r><a:t>xxx");
  EXPECT_FALSE(pptx_gen::qa_gate::is_placeholder_text(raw_run_text("<a:tbl><a:tc><a:t>why</a:t>")).empty());
  // Entities stay escaped, runs are joined by a newline, and a run without its closing tag is
  // dropped.
  EXPECT_EQ(raw_run_text("<a:t>a &amp; b</a:t><a:t>c</a:t><a:t>unclosed"), "a &amp; b\nc");
}

TEST(QaProbes, GeometryAgainstCanvas) {
  const Canvas wide{12192000, 6858000};
  struct Case {
    std::vector<PageDimensions> pages;
    Canvas canvas;
    // Both stay empty when there are no pages. 1280/720 equals 12192000/6858000 (1.778), while
    // 1270/720 (1.764) already needs a fix; zero sizes fail outright.
    std::optional<QaStatus> status;
    std::optional<std::string> message;
  } cases[] = {
      {{}, wide, std::nullopt, std::nullopt},
      {{{1280, 720}, {1280, 720}}, wide, QaStatus::Passed,
       "PNG 1280x720 与 PPTX 画布比例一致，2 页尺寸一致；此项不代替文字重叠检查"},
      {{{1270, 720}}, wide, QaStatus::NeedsFix, "PNG 比例 1270x720 与 PPTX 画布 12192000x6858000 不符"},
      {{{1280, 960}}, wide, QaStatus::NeedsFix, "PNG 比例 1280x960 与 PPTX 画布 12192000x6858000 不符"},
      {{{1280, 720}, {1280, 721}}, wide, QaStatus::NeedsFix, "逐页 PNG 尺寸不一致"},
      {{{0, 720}}, wide, QaStatus::Failed, "页面尺寸为 0"},
      {{{1280, 720}}, Canvas{0, 6858000}, QaStatus::Failed, "PPTX 画布尺寸无效"},
  };
  for (const auto& c : cases) {
    auto r = geometry_from_dimensions_for_canvas(c.pages, c.canvas);
    EXPECT_EQ(r.status, c.status) << c.message.value_or("");
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace

// What a rendered page shows that no text box check sees, on a deck this machine's LibreOffice draws: a
// slide with nothing on it, white text on a white box, a box whose text runs over another box's text,
// each found with its reason, and a page of honest text (grey body text, a title over a coloured band)
// with none of them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/xml.h"
#include "deck_render/page_checks.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/xml_static.h"
#include "support/render_tools.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// A text box in points; `fill` is its fill colour ("" for none), `color` its text colour.
std::string pck_box(int id, double x, double y, double w, double h, const std::string& fill, const std::string& color,
                    const std::string& text) {
  auto emu = [](double pt) { return static_cast<int64_t>(pt * 12700); };
  const std::string fill_xml = fill.empty() ? "<a:noFill/>" : fmt::format(R"(<a:solidFill><a:srgbClr val="{}"/></a:solidFill>)", fill);
  return fmt::format(R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="Box {}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                     R"(<p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>)"
                     R"(</a:prstGeom>{}</p:spPr><p:txBody><a:bodyPr wrap="square" anchor="t"/><a:lstStyle/><a:p><a:r>)"
                     R"(<a:rPr lang="en-US" sz="2400"><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:latin typeface="Liberation Sans"/>)"
                     R"(</a:rPr><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp>)",
                     id, id, emu(x), emu(y), emu(w), emu(h), fill_xml, color, oxv::xml::escape_markup(text));
}

// Needs LibreOffice, Poppler and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, EmptyPagesTextOverTextAndInvisibleTextAreFound) {
  oxv::testing::TempHome home;
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  auto pdftoppm = oxv::process::find_in_path("pdftoppm");
  ASSERT_TRUE(pdftoppm);
  ASSERT_TRUE(deck_render::probe_pymupdf("/usr/bin/python3")) << "/usr/bin/python3 cannot import fitz: apt-get install python3-fitz";
  const auto tools = render_test::rasterizers_only(
      {{deck_render::RasterizerKind::Pdftoppm, pdftoppm->string()}, {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  const stdfs::path deck = render_test::write_deck(home.root() / "pages.pptx", {"a", "b", "c", "d"}, [](pptx_gen::PptxDocument& d) {
    ASSERT_TRUE(d.replace_slide_xml(0, pptx_test::slide_with(pck_box(2, 40, 30, 400, 60, "", "1F2937", ""))));
    ASSERT_TRUE(d.replace_slide_xml(1, pptx_test::slide_with(pck_box(2, 40, 30, 400, 60, "", "1F2937", "Quarterly results") +
                                                             pck_box(3, 40, 120, 500, 80, "FFFFFF", "FFFFFF", "Revenue grew 18%"))));
    ASSERT_TRUE(d.replace_slide_xml(2, pptx_test::slide_with(pck_box(2, 40, 120, 500, 60, "", "1F2937", "Open a second delivery centre") +
                                                             pck_box(3, 60, 124, 500, 60, "", "DC2626", "Red note across the bullets"))));
    ASSERT_TRUE(d.replace_slide_xml(3, pptx_test::slide_with(pck_box(2, 0, 0, 720, 90, "1E3A8A", "FFFFFF", "Next steps") +
                                                             pck_box(3, 40, 120, 500, 80, "", "6B7280", "Review pricing with the top accounts"))));
  });
  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "render", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json report = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(report.value("status", ""), "completed") << report.dump();
  EXPECT_EQ(report["empty_page_findings"], Json::array({Json{{"page", 1}, {"kind", "empty_page"}}}));
  ASSERT_EQ(report["invisible_text_findings"].size(), 1u) << report["invisible_text_findings"].dump();
  EXPECT_EQ(report["invisible_text_findings"][0]["page"], 2);
  EXPECT_EQ(report["invisible_text_findings"][0]["line_text"], "Revenue grew 18%");
  EXPECT_EQ(report["invisible_text_findings"][0]["background"], "#FFFFFF");
  ASSERT_EQ(report["text_overlap_findings"].size(), 1u) << report["text_overlap_findings"].dump();
  EXPECT_EQ(report["text_overlap_findings"][0]["page"], 3);

  // Each fails its page, with the taxonomy's issue for it, whatever the reviewer said.
  Json verdicts = Json::array();
  for (int page = 1; page <= 4; ++page)
    verdicts.push_back(Json{{"page", page}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}});
  deck_render::text_layout::enforce_findings(verdicts, report);
  const std::pair<const char*, const char*> failed[] = {
      {"excess_whitespace", "页面是空的"}, {"low_contrast", "读者看不见"}, {"unexpected_overlap", "两段文字互相压住"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(verdicts[i]["verdict"], "fail");
    EXPECT_EQ(verdicts[i]["issues"], Json::array({failed[i].first}));
    EXPECT_NE(verdicts[i]["visual_observation"].get<std::string>().find(failed[i].second), std::string::npos)
        << verdicts[i]["visual_observation"];
  }
  EXPECT_EQ(verdicts[3]["verdict"], "pass") << verdicts[3].dump();
}

}  // namespace

// A deck whose titles the engine measured for one face, opened by this machine's LibreOffice with the
// machine's own fonts: the face the deck names is missing here, the host draws a wider one, and a title
// written as two lines wraps a third time over the text below it. The render and its audit must see what
// the host shows, fail that page, and the page repair must fit the title so that the host shows it whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.h"
#include "common/font_catalog.h"
#include "common/fs.h"
#include "common/settings.h"
#include "deck_render/render.h"
#include "deck_render/text_layout.h"
#include "pptx-core/deck_render/deck_render_test_support.h"
#include "pptx_gen/page_repair/repair.h"
#include "pptx_gen/page_repair/snapshot.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace stdfs = std::filesystem;

// Two pages: a long title written as the engine measured it, a rule and a first bullet right below; and
// a short title that fits any face.
void hf_pages(pptx_gen::PptxDocument& document) {
  const std::string bullet =
      R"(<p:sp><p:nvSpPr><p:cNvPr id="3" name="OXVANTIS_BODY"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
      R"(<p:spPr><a:xfrm><a:off x="457200" y="1540000"/><a:ext cx="7302500" cy="1500000"/></a:xfrm><a:prstGeom prst="rect">)"
      R"(<a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr wrap="square" lIns="91440" rIns="91440" tIns="45720")"
      R"( bIns="45720"><a:noAutofit/></a:bodyPr><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="1800"><a:latin typeface="Arial"/>)"
      R"(</a:rPr><a:t>First bullet of the page</a:t></a:r></a:p></p:txBody></p:sp>)";
  ASSERT_TRUE(document.replace_slide_xml(
      0, pptx_test::slide_with(pptx_test::measured_text_box(2, "OXVANTIS_TITLE", 36, 36, 575, 78,
                                                            {"Regional Operating Model Redesign", "Drives Margin Expansion"}) +
                               bullet)));
  ASSERT_TRUE(document.replace_slide_xml(
      1, pptx_test::slide_with(pptx_test::measured_text_box(2, "OXVANTIS_TITLE", 36, 36, 575, 78, {"Next Steps"}))));
}

Json hf_mismatches(const Json& report, int64_t page) {
  Json out = Json::array();
  for (const Json& m : report["rendered_line_mismatches"])
    if (m["page"] == page) out.push_back(m);
  return out;
}

// Needs LibreOffice, Poppler and PyMuPDF; the suite holds the "libreoffice" lock.
TEST(LibreOffice, TitlesTheHostDrawsWiderFailTheirPageAndAreFittedAgain) {
  oxv::testing::TempHome home;
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pdftoppm) return;
  if (!deck_render::probe_pymupdf("/usr/bin/python3")) {
    ADD_FAILURE() << "python3 cannot import fitz: apt-get install python3-fitz";
    return;
  }
  const auto families = oxv::font_catalog::fontconfig_families();
  ASSERT_EQ(std::find(families.begin(), families.end(), "Helvetica Neue"), families.end())
      << "this host has Helvetica Neue: the deck must name a face the host lacks";
  ASSERT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end())
      << "DejaVu Sans is missing: apt-get install fonts-dejavu-core";
  // The host's own font configuration picks the substitute, as a user's may: here DejaVu Sans, wider
  // than the face the titles were measured for. Left to fontconfig's defaults the substitute would be
  // whichever sans-serif the machine has first, Noto Sans where fonts-noto-core is installed, which the
  // first title line fits.
  const stdfs::path host_fonts = home.root() / "host-fonts.conf";
  ASSERT_TRUE(oxv::fs::write_file_atomic(host_fonts, R"(<?xml version="1.0"?>
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <alias binding="same"><family>Helvetica Neue</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
)"));
  oxv::settings::ScopedOverrides host_font_setting;
  host_font_setting.set("FONTCONFIG_FILE", host_fonts.string());
  const auto tools = render_test::rasterizers_only(
      {{deck_render::RasterizerKind::Pdftoppm, *pdftoppm}, {deck_render::RasterizerKind::PyMuPdf, "/usr/bin/python3"}});
  const stdfs::path deck = render_test::write_deck(home.root() / "titles.pptx", {"One", "Two"}, hf_pages);

  auto rendered = deck_render::render_deck_to_pngs(deck, home.root() / "before", {}, tools);
  ASSERT_TRUE(rendered) << rendered.error().message;
  const Json before = deck_render::text_layout::audit_pdf(rendered->pdf, deck, tools);
  ASSERT_EQ(before["status"], "completed") << before.dump();
  const Json seen = hf_mismatches(before, 1);
  ASSERT_EQ(seen.size(), 1u) << "the host's wider face should wrap the title again: " << before.dump();
  EXPECT_EQ(seen[0]["replacement_key"], "@shape:2/p:1");
  EXPECT_EQ(seen[0]["written_line_count"], 2);
  EXPECT_GE(seen[0]["rendered_line_count"].get<int>(), 3) << seen.dump();
  EXPECT_EQ(seen[0]["kind"], "text_outside_box") << seen.dump();
  EXPECT_TRUE(hf_mismatches(before, 2).empty()) << before.dump();

  // The review's pass on that page does not stand.
  Json verdicts = Json::array({Json{{"page", 1}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}},
                               Json{{"page", 2}, {"verdict", "pass"}, {"severity", "low"}, {"issues", Json::array()}}});
  deck_render::text_layout::enforce_findings(verdicts, before);
  EXPECT_EQ(verdicts[0]["verdict"], "fail");
  // The wrapped line runs over the body's first line too.
  EXPECT_EQ(verdicts[0]["issues"], Json::array({"text_overflow", "unexpected_overlap"}));
  EXPECT_EQ(verdicts[1]["verdict"], "pass");

  // The page repair fits the title from what the review saw on these bytes.
  auto document = pptx_gen::PptxDocument::open(deck).value();
  auto bytes = oxv::fs::read_regular_file(deck, 1 << 24);
  ASSERT_TRUE(bytes);
  auto record = [&](std::size_t i, std::string status) {
    return Json{{"page", i + 1}, {"edit_index", i},
                {"page_xml_sha256", pptx_gen::page_repair::sha256_hex(document.slide_xml(i).value_or(""))},
                {"qa_status", std::move(status)}};
  };
  Json failed = record(0, "failed");
  failed["rendered_line_mismatches"] = seen;
  failed["rendered_line_revision"] = oxv::crypto::sha256_hex(*bytes);
  const Json state{{"schema", "oxvantis.ppt_run_state.v1"},
                   {"qa_accepted", false},
                   {"next_step", "ppt_edit"},
                   {"artifacts", {{"pptx_sha256", oxv::crypto::sha256_hex(*bytes)}}},
                   {"pages", {failed, record(1, "passed")}}};
  auto repaired = pptx_gen::page_repair::repair_placeholder_pages(document, state, Json::object());
  ASSERT_TRUE(repaired) << repaired.error();
  ASSERT_EQ((*repaired)["repaired"].size(), 1u) << repaired->dump();
  const double size = (*repaired)["repaired"][0]["fitted_boxes"][0]["font_size"].get<double>();
  EXPECT_GE(size, 20.0);
  EXPECT_LT(size, 30.0);
  ASSERT_TRUE(document.save(deck));

  // What the host shows now is what the deck wrote, inside its box.
  auto again = deck_render::render_deck_to_pngs(deck, home.root() / "after", {}, tools);
  ASSERT_TRUE(again) << again.error().message;
  const Json after = deck_render::text_layout::audit_pdf(again->pdf, deck, tools);
  ASSERT_EQ(after["status"], "completed") << after.dump();
  EXPECT_TRUE(after["rendered_line_mismatches"].empty()) << after["rendered_line_mismatches"].dump();
}

}  // namespace

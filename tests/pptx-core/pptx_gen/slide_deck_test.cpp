// A deck with one slide of every page type and one of every layout variant, drawn by the slide renderer
// with a real picture and logo, must open in LibreOffice, convert to a PDF of one page per slide, and
// every page rendered by pdftoppm must show more than its background.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>

#include "pptx_gen/layout_variant.h"
#include "pptx_gen/map.h"
#include "pptx_gen/master.h"
#include "pptx_gen/package.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/xml_static.h"
#include "pptx_test_deck.h"
#include "pptx_test_images.h"
#include "pptx_test_office.h"
#include "pptx_test_slides.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

// One slide of the deck: a page type and, when set, the layout variant drawn on it. An empty
// variant asks for the type's default layout.
struct DeckSlide {
  pptx_gen::PageType type;
  std::optional<pptx_gen::LayoutVariant> variant;
};

// Picks bullets in the syntax a diagram variant reads, so that it draws its diagram instead of
// falling back to plain content cards. The returned views point at string literals and so stay
// valid after the call.
std::vector<std::string_view> deck_bullets(const DeckSlide& s) {
  using V = pptx_gen::LayoutVariant;
  // Two spaces of indent make one level: CTO and CFO sit under CEO, and Dev under CTO.
  if (s.variant == V::OrgChart) return {"CEO", "  CTO", "    Dev", "  CFO"};
  if (s.variant == V::Swimlane) return {"设计：原型", "开发：接口", "设计：评审"};
  // Three ways to write weeks: a range with 第 and 周, a bare range, and a single week.
  if (s.variant == V::Gantt) return {"调研：第1-3周", "开发：4-8", "上线：9"};
  if (s.variant == V::MatrixQuadrant) return {"增长：新客", "成本：下降", "风险：可控", "团队：扩张"};
  return {"目标：提升转化", "渠道覆盖 12 个城市", "客户满意度 35%", "交付周期缩短"};
}

}  // namespace

TEST(LibreOffice, EveryPageLayoutRendersOnePagePerSlide) {
  oxv::testing::TempHome home;
  pptx_test::LibreOfficeRunner office(home);
  auto pdftoppm = pptx_test::program("pdftoppm", "poppler-utils");
  auto pdftotext = pptx_test::program("pdftotext", "poppler-utils");
  // Without LibreOffice or one of the two poppler tools the test returns here and checks nothing
  // about rendering.
  if (!office.available() || !pdftoppm || !pdftotext) return;

  std::vector<DeckSlide> slides;
  // The first ten slides take page types 0 to 9 with no variant.
  for (int t = 0; t < 10; ++t) slides.push_back({pptx_gen::PageType(pptx_gen::PageType::Value(t)), std::nullopt});
  for (std::size_t v = 0; v < pptx_gen::LayoutVariant::kCount; ++v) {
    const pptx_gen::LayoutVariant variant{pptx_gen::LayoutVariant::Value(v)};
    pptx_gen::PageType type = pptx_gen::PageType::Content;
    // A variant is drawn on the first page type that accepts it; Content stays if none of the ten
    // does.
    for (int t = 0; t < 10; ++t)
      if (variant.is_valid_for(pptx_gen::PageType(pptx_gen::PageType::Value(t)))) {
        type = pptx_gen::PageType(pptx_gen::PageType::Value(t));
        break;
      }
    slides.push_back({type, variant});
  }
  // Fixed before the loop because the deck frame and every slide's rendering need the final total.
  const auto count = static_cast<uint32_t>(slides.size());

  const pptx_gen::Master master = pptx_gen::Master::preset("showcase", "");
  const std::string png = pptx_test::solid_png(160, 90, 30, 90, 200);
  const std::vector<std::vector<std::string_view>> table = {{"指标", "之前", "之后"}, {"效率", "3 天", "1 天"}, {"成本", "100", "60"}};
  std::vector<pptx_gen::MapRegion> regions = {{"广东", 12}, {"浙江", 30}, {"四川", 7}, {"北京", 20}, {"新疆", 3}};

  pptx_gen::PackageBuilder b;
  const char* ct = pptx_test::kCt;
  pptx_test::add_deck_frame(b, count, master.theme.to_xml(), {{"ppt/media/image1.png", png}});

  // A deque leaves its strings in place as it grows, so the view in page.title stays valid. The
  // last loop reads the titles again for its messages.
  std::deque<std::string> titles;
  for (uint32_t i = 0; i < count; ++i) {
    const DeckSlide& s = slides[i];
    pptx_gen::SlideRels rels;
    // Picture and logo get separate relationships to the same media part, which is stored once.
    const std::string image_rel = rels.add_image("image1.png");
    const std::string logo_rel = rels.add_image("image1.png");
    pptx_gen::SlidePage page;
    page.page_type = s.type;
    page.layout_variant = s.variant;
    titles.push_back(std::string("Slide ") + std::to_string(i + 1) + " " + std::string(s.type.as_slug()) + " " +
                     (s.variant ? std::string(s.variant->as_slug()) : "default"));
    page.title = titles.back();
    page.subtitle = "季度复盘与下一步";
    page.caption = "来源：内部数据";
    page.bullets = deck_bullets(s);
    page.logo_rel_id = logo_rel;
    page.logo_size = std::pair{uint32_t{160}, uint32_t{90}};
    // Pictures on every other slide, tables and a map on a few, requested visuals elsewhere.
    if (i % 2 == 0) {
      page.image_rel_id = image_rel;
      page.image_size = std::pair{uint32_t{160}, uint32_t{90}};
      page.fit = pptx_gen::PictureFit::Cover;
    } else {
      page.visual_requested = true;
    }
    // i counts from 0, so i % 7 == 3 selects slides 4, 11, 18 and so on. BeforeAfter needs these
    // three-cell rows wherever it falls.
    if (i % 7 == 3 || s.variant == pptx_gen::LayoutVariant::BeforeAfter) page.table_rows = table;
    // The only slide with regions. The later search for 广东省 depends on it: the input says 广东, the
    // drawn label carries the full name.
    if (i == 4) page.map_regions = regions;
    const std::string xml = pptx_gen::slide::render_with_master(page, master, i + 1, count);
    const auto facts = pptx_test::read_slide(xml);
    // Checked before packaging, so that broken XML is reported with its slide's title and not as a
    // failed conversion.
    ASSERT_TRUE(facts.well_formed) << titles.back() << ": " << facts.error;
    ASSERT_TRUE(facts.duplicate_ids().empty()) << titles.back();
    const std::string name = "ppt/slides/slide" + std::to_string(i + 1) + ".xml";
    b.add_xml(name, xml);
    // Each slide needs three entries that agree on its number: the part, its relationships and its
    // content type.
    b.add_xml("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels", rels.finish());
    b.set_ct_override(name, std::string(ct) + "presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  ASSERT_TRUE(bytes) << bytes.error();
  const stdfs::path deck = home.root() / "layouts.pptx";
  pptx_test::write_file(deck, *bytes);

  const stdfs::path pdf = office.convert(deck, "pdf", home.root() / "out");
  ASSERT_TRUE(pptx_test::read_file(pdf).starts_with("%PDF-"));
  const std::string text = pptx_test::run({*pdftotext, pdf.string(), "-"}).out;
  EXPECT_NE(text.find("Slide 1"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("广东省"), std::string::npos) << "the map's province labels";

  const auto files = pptx_test::pdf_pages(*pdftoppm, pdf, home.root() / "pages");
  // Must be fatal: the loop below indexes titles by page, which is in range only if the counts
  // match.
  ASSERT_EQ(files.size(), count) << "one PDF page per slide";
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto image = pptx_test::read_ppm(pptx_test::read_file(files[i]));
    ASSERT_TRUE(image) << files[i];
    EXPECT_GT(pptx_test::ink_share(*image), 0.02) << titles[i] << " renders blank";
  }
}

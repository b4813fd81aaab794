// A small deck of the engine for the edit tests: the package builder's frame around slides drawn by the
// slide renderer (a cover with title and subtitle, a bullet page with a picture, a page with a native chart
// and its workbook, a page with a table), with the resolved params that describe it; and helpers to
// compare documents part by part.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../chart/chart_test_support.h"
#include "../pptx_test_deck.h"
#include "../pptx_test_images.h"
#include "../pptx_test_slides.h"
#include "common/json.h"
#include "pptx_gen/chart/render.h"
#include "pptx_gen/chart/workbook.h"
#include "pptx_gen/document.h"
#include "pptx_gen/package.h"
#include "pptx_gen/slide.h"
#include "pptx_gen/theme.h"
#include "pptx_gen/xml_static.h"

namespace edit_test {

inline constexpr const char* kOldChart =
    R"({"type":"column","title":"Revenue by region","categories":["North","South","East"],"series":[{"name":"Plan","values":[12,15,9]}]})";

// The same function as the chart tests' (not a second one), so suites built in one unit never see two.
using chart_test::json;

inline oxv::Json engine_params() {
  return json(std::string(R"({"outline":[)") +
              R"({"title":"Quarterly review","subtitle":"Plan and results"},)"
              R"({"title":"Growth drivers","bullets":["Old bullet one","Old bullet two"],"visual":{"prompt":"team"}},)"
              R"({"title":"Revenue","chart":)" + kOldChart + "}," +
              R"({"title":"Metrics","table":{"rows":[["Metric","Before","After"],["Speed","3 days","1 day"]]}}]})");
}

// The bytes of the four-slide engine deck.
inline std::string engine_deck_bytes() {
  const pptx_gen::Theme theme = pptx_gen::Theme::preset("executive-clean");
  pptx_gen::PackageBuilder b;
  pptx_test::add_deck_frame(b, 4, theme.to_xml(), {{"ppt/media/image1.png", pptx_test::solid_png(160, 90, 30, 90, 200)}});
  const auto spec = chart_test::spec(kOldChart);
  auto book = pptx_gen::chart::render_workbook(spec);
  EXPECT_TRUE(book);
  b.add_xml("ppt/charts/chart1.xml", pptx_gen::chart::render_chart(spec));
  b.add_xml("ppt/charts/_rels/chart1.xml.rels", pptx_gen::chart::render_chart_relationships("Microsoft_Excel_Worksheet1.xlsx"));
  b.add_binary("ppt/embeddings/Microsoft_Excel_Worksheet1.xlsx", book ? *book : "");
  b.set_ct_override("ppt/charts/chart1.xml", "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
  const std::vector<std::vector<std::string_view>> table = {{"Metric", "Before", "After"}, {"Speed", "3 days", "1 day"}};
  for (uint32_t i = 0; i < 4; ++i) {
    pptx_gen::SlideRels rels;
    pptx_gen::SlidePage page;
    std::string image_rel, chart_rel;
    switch (i) {
      case 0:
        page.page_type = pptx_gen::PageType::Cover;
        page.title = "Quarterly review";
        page.subtitle = "Plan and results";
        break;
      case 1:
        page.title = "Growth drivers";
        page.bullets = {"Old bullet one", "Old bullet two"};
        image_rel = rels.add_image("image1.png");
        page.image_rel_id = image_rel;
        page.image_size = std::pair{uint32_t{160}, uint32_t{90}};
        break;
      case 2:
        page.title = "Revenue";
        chart_rel = rels.add_chart("chart1.xml");
        page.chart_rel_id = chart_rel;
        break;
      default:
        page.title = "Metrics";
        page.table_rows = table;
        break;
    }
    const std::string name = "ppt/slides/slide" + std::to_string(i + 1) + ".xml";
    b.add_xml(name, pptx_gen::slide::render(page, theme, i + 1, 4));
    b.add_xml("ppt/slides/_rels/slide" + std::to_string(i + 1) + ".xml.rels", rels.finish());
    b.set_ct_override(name, std::string(pptx_test::kCt) + "presentationml.slide+xml");
  }
  auto bytes = std::move(b).build_zip();
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? std::move(*bytes) : std::string();
}

inline pptx_gen::PptxDocument engine_deck() {
  static const std::string bytes = engine_deck_bytes();
  auto doc = pptx_gen::PptxDocument::from_bytes(bytes);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  return doc ? std::move(*doc) : pptx_gen::PptxDocument{};
}

inline std::vector<std::string> slide_xmls(const pptx_gen::PptxDocument& doc) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < doc.slides.size(); ++i) out.emplace_back(doc.slide_xml(i).value_or(""));
  return out;
}

// Names of the parts whose bytes differ, or that only one document has.
inline std::vector<std::string> changed_parts(const pptx_gen::PptxDocument& a, const pptx_gen::PptxDocument& b) {
  std::map<std::string, std::pair<const std::string*, const std::string*>> all;
  for (const auto& [name, bytes] : a.parts) all[name].first = &bytes;
  for (const auto& [name, bytes] : b.parts) all[name].second = &bytes;
  std::vector<std::string> out;
  for (const auto& [name, pair] : all)
    if (!pair.first || !pair.second || *pair.first != *pair.second) out.push_back(name);
  return out;
}

inline std::size_t count(std::string_view haystack, std::string_view needle) { return chart_test::count(haystack, needle); }

}  // namespace edit_test

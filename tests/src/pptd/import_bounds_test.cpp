// What keeps one PPTX import bounded: a chart part shared by many frames is parsed once, a layout and
// master shared by many slides are parsed once, charts that give no element still count against a
// slide's element cap, the whole import has a time budget, a failure report is written however many
// losses the walk found, and a cancelled import publishes nothing and leaves no folder behind. Decks are
// written by the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/settings.h"
#include "convert_fixture.h"
#include "pptd/import.h"
#include "support/padded_pptx.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using pptd_convert_test::MiniSlide;

std::string bounds_frame(const std::string& name, const std::string& rel_id) {
  return "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"9\" name=\"" + name +
         "\"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x=\"0\" y=\"0\"/>"
         "<a:ext cx=\"1270000\" cy=\"635000\"/></p:xfrm><a:graphic><a:graphicData><c:chart r:id=\"" +
         rel_id + "\"/></a:graphicData></a:graphic></p:graphicFrame>";
}

std::string bounds_shape(int n) {
  return pptd_convert_test::text_box("S", n, "<a:p><a:r><a:t>x</a:t></a:r></a:p>");
}

// A clustered column chart with one series over two categories; `filler` goes inside the plot area.
std::string bounds_chart(const std::string& series_name, const std::string& filler = "") {
  return "<c:chartSpace" + pptd_convert_test::kNs + "><c:chart><c:plotArea>" + filler +
         "<c:barChart><c:barDir val=\"col\"/><c:ser><c:idx val=\"0\"/><c:tx><c:strRef><c:strCache>"
         "<c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>" + series_name + "</c:v></c:pt></c:strCache></c:strRef></c:tx>"
         "<c:cat><c:strRef><c:strCache><c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>A</c:v></c:pt>"
         "<c:pt idx=\"1\"><c:v>B</c:v></c:pt></c:strCache></c:strRef></c:cat>"
         "<c:val><c:numRef><c:numCache><c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt>"
         "<c:pt idx=\"1\"><c:v>2</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser></c:barChart>"
         "</c:plotArea></c:chart></c:chartSpace>";
}

// A bar and a line plot in one chart: never converted ("complex_chart"), so it gives no element.
std::string bounds_combined_chart(const std::string& filler = "") {
  return "<c:chartSpace" + pptd_convert_test::kNs + "><c:chart><c:plotArea>" + filler +
         "<c:barChart/><c:lineChart/></c:plotArea></c:chart></c:chartSpace>";
}

std::vector<Json> bounds_elements(const fs::path& page) {
  const Json parsed = oxv::json::parse(oxv::testing::read_file(page)).value();
  return parsed["elements"].get<std::vector<Json>>();
}

std::vector<std::string> bounds_staging_folders(const fs::path& parent) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(parent)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".pptd-import-")) out.push_back(name);
  }
  return out;
}

TEST(PptdImportCharts, AChartPartIsParsedOnceForEveryFrameThatNamesIt) {
  oxv::testing::TempHome home;
  MiniSlide first;
  first.tree = bounds_frame("Sales", "rIdC") + bounds_frame("Sales", "rIdC") + bounds_frame("Sales", "rIdC");
  first.rels = {{"rIdC", "chart", "../charts/chart1.xml"}};
  MiniSlide second;  // the same part through a relationship of its own, and a second chart
  second.tree = bounds_frame("Again", "rIdX") + bounds_frame("Other", "rIdY");
  second.rels = {{"rIdX", "chart", "../charts/chart1.xml"}, {"rIdY", "chart", "/ppt/charts/chart2.xml"}};
  const auto parts = pptd_convert_test::mini_deck(
      {first, second}, pptd_convert_test::theme_xml(),
      {{"ppt/charts/chart1.xml", bounds_chart("North")}, {"ppt/charts/chart2.xml", bounds_chart("South")}});
  auto run = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(parts), home.root() / "out");
  ASSERT_TRUE(run.summary) << run.summary.error();
  EXPECT_EQ(run.context->chart_parts_parsed, 2u);

  // Every frame still gets its own element from the shared tree: own id, the same chart.
  const auto one = bounds_elements(home.root() / "out/pages/page-1.page");
  const auto two = bounds_elements(home.root() / "out/pages/page-2.page");
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 2u);
  std::vector<std::string> ids;
  for (const auto* list : {&one, &two})
    for (const Json& e : *list) ids.push_back(e["elementId"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"Sales", "Sales-2", "Sales-3", "Again", "Other"}));
  for (const Json& e : {one[1], one[2], two[0]}) {
    EXPECT_EQ(e["elementType"], "chart");
    EXPECT_EQ(e["data"], one[0]["data"]);
    EXPECT_EQ(e["series"], one[0]["series"]);
  }
  EXPECT_EQ(one[0]["data"]["cols"], Json::array({"category", "North"}));
  EXPECT_EQ(two[1]["data"]["cols"], Json::array({"category", "South"}));
  // Each converted frame records its own closing entry.
  std::size_t defaults = 0;
  for (const auto& code : pptd_convert_test::loss_codes(*run.context)) defaults += code == "chart_visual_defaults";
  EXPECT_EQ(defaults, 5u);
}

TEST(PptdImportCharts, ChartsThatGiveNoElementCountAgainstTheSlideCap) {
  oxv::testing::TempHome home;
  struct Case {
    std::string name;
    int dropped, external, shapes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"dropped_500", 500, 0, 0, true},
      {"dropped_501", 501, 0, 0, false},
      {"dropped_and_external", 499, 2, 0, false},
      {"shapes_and_dropped", 2, 0, 499, false},
      {"shapes_and_dropped_at_cap", 2, 0, 498, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniSlide slide;
    for (int i = 0; i < c.shapes; ++i) slide.tree += bounds_shape(i + 2);
    for (int i = 0; i < c.dropped; ++i) slide.tree += bounds_frame("C", "rIdC");
    for (int i = 0; i < c.external; ++i) slide.tree += bounds_frame("E", "rIdE");
    slide.rels = {{"rIdC", "chart", "../charts/chart1.xml"}, {"rIdE", "chart", "https://example.com/c.xml", true}};
    const auto parts = pptd_convert_test::mini_deck({slide}, pptd_convert_test::theme_xml(),
                                                    {{"ppt/charts/chart1.xml", bounds_combined_chart()}});
    auto run = pptd_convert_test::convert_bytes(pptd_convert_test::zip_of(parts), home.root() / c.name);
    EXPECT_EQ(run.summary ? "ok" : run.summary.error(), c.ok ? "ok" : "Converted slide exceeds 500 elements");
    EXPECT_EQ(run.context->chart_parts_parsed, c.dropped > 0 ? 1u : 0u);
  }
}

TEST(PptdImportBudget, SettingDefaultAndBounds) {
  struct Case {
    std::optional<std::string> value;
    uint64_t secs;
  } cases[] = {{std::nullopt, 120}, {"45", 45}, {" 7 ", 7}, {"0", 1}, {"999999", 3600}, {"soon", 120}};
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides overrides;
    overrides.set(std::string(pptd::convert::kImportTimeBudgetSetting), c.value);
    EXPECT_EQ(pptd::convert::import_time_budget_secs(), c.secs) << c.value.value_or("<unset>");
  }
}

struct PptdImportStop : ::testing::Test {
  oxv::testing::TempHome home;
  fs::path source;

  void SetUp() override {
    MiniSlide slide;
    slide.tree = bounds_shape(2) + bounds_frame("Chart", "rIdC") + bounds_shape(3);
    slide.rels = {{"rIdC", "chart", "../charts/chart1.xml"}};
    const auto parts = pptd_convert_test::mini_deck({slide, slide, slide}, pptd_convert_test::theme_xml(),
                                                    {{"ppt/charts/chart1.xml", bounds_chart("North")}});
    source = home.root() / "deck.pptx";
    oxv::testing::write_file(source, pptd_convert_test::zip_of(parts));
    fs::create_directories(home.root() / "work");
  }

  // A cancel flag that comes up at its `at`-th look (never when 0), counting every look.
  static std::function<bool()> cancel_at(std::shared_ptr<int> looks, int at) {
    return [looks, at] { return ++*looks == at; };
  }
};

TEST_F(PptdImportStop, ATimeBudgetThatRunsOutFailsWithAClearReport) {
  pptd::convert::ImportOptions options;
  options.time_budget = std::chrono::seconds(0);
  auto report = pptd::convert::convert_project(source, home.root() / "work/deck", options);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_EQ((*report)["published"], false);
  EXPECT_EQ((*report)["error"], "PPTX import exceeded its time budget of 0 seconds");
  EXPECT_FALSE(fs::exists(home.root() / "work/deck"));
  // Like every other failed conversion, the attempt stays as its own audit.
  const auto staging = bounds_staging_folders(home.root() / "work");
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(oxv::json::parse(oxv::testing::read_file(home.root() / "work" / staging[0] / "import-report.json"))
                .value()["error"],
            (*report)["error"]);

  // The setting is the budget when the caller names none; a fair one lets a small deck through.
  oxv::settings::ScopedOverrides overrides;
  overrides.set(std::string(pptd::convert::kImportTimeBudgetSetting), "60");
  auto fine = pptd::convert::convert_project(source, home.root() / "work/fine");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ((*fine)["ok"], true) << oxv::json::compact(*fine);
}

TEST_F(PptdImportStop, ACancelledImportPublishesNothingAndLeavesNoFolder) {
  // A run that is never cancelled, counting the looks at the flag: between slides, elements and charts.
  auto looks = std::make_shared<int>(0);
  pptd::convert::ImportOptions counting;
  counting.cancelled = cancel_at(looks, 0);
  auto whole = pptd::convert::convert_project(source, home.root() / "work/whole", counting);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ((*whole)["ok"], true);
  const int total = *looks;
  ASSERT_GE(total, 3 * 4);  // at least every slide and every element of it

  // Cancelled at the first look, in the middle of the walk, and at the very last look before publication.
  for (const int at : {1, total / 2, total - 1, total}) {
    SCOPED_TRACE(at);
    const fs::path target = home.root() / "work" / ("cancelled-" + std::to_string(at));
    pptd::convert::ImportOptions options;
    *looks = 0;
    options.cancelled = cancel_at(looks, at);
    auto got = pptd::convert::convert_project(source, target, options);
    ASSERT_FALSE(got) << oxv::json::compact(*got);
    EXPECT_EQ(got.error(), "Conversion cancelled");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(bounds_staging_folders(home.root() / "work"), std::vector<std::string>{});
  }
}

// About 100 KB on disk: one chart part of some 90,000 elements named by 3,000 frames of one slide. Parsing
// the part for every frame took minutes; the import now parses it once and refuses the slide at its cap.
TEST(PptdImportCharts, ThousandsOfFramesOnOneHeavyChartAreRefusedQuickly) {
  oxv::testing::TempHome home;
  std::string filler;
  for (int i = 0; i < 90000; ++i) filler += "<c:spPr/>";
  MiniSlide slide;
  for (int i = 0; i < 3000; ++i) slide.tree += bounds_frame("Chart " + std::to_string(i), "rIdC");
  slide.rels = {{"rIdC", "chart", "../charts/chart1.xml"}};
  const auto parts = pptd_convert_test::mini_deck({slide}, pptd_convert_test::theme_xml(),
                                                  {{"ppt/charts/chart1.xml", bounds_combined_chart(filler)}});
  const std::string bytes = pptd_convert_test::zip_of(parts);
  ASSERT_LT(bytes.size(), 160'000u);
  const fs::path source = home.root() / "heavy.pptx";
  oxv::testing::write_file(source, bytes);

  const auto started = std::chrono::steady_clock::now();
  auto report = pptd::convert::convert_project(source, home.root() / "heavy");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_EQ((*report)["error"], "Converted slide exceeds 500 elements");
  EXPECT_EQ((*report)["loss_count"], 501u);
  EXPECT_FALSE(fs::exists(home.root() / "heavy"));
  // Does not hang: a generous bound where the unshared parse took minutes.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Slides on one layout padded with hundreds of long placeholders (master likewise) and a few objects
// without a PPTD form: each part is parsed once and their shapes converted once for the whole deck; the
// pages hold the slides' own shapes with what they inherit, and every slide records the layout's losses.
TEST(PptdImportLayouts, ALayoutAndMasterSharedByEverySlideAreParsedOnce) {
  oxv::testing::TempHome home;
  oxv::testing::PaddedLayoutDeck deck;
  deck.slides = 60;
  deck.padding_shapes = 300;
  deck.padding_text_bytes = 400;
  deck.layout_objects = 3;
  const std::string bytes = oxv::testing::padded_layout_pptx(deck);
  auto run = pptd_convert_test::convert_bytes(bytes, home.root() / "walk");
  ASSERT_TRUE(run.summary) << run.summary.error();
  EXPECT_EQ((*run.summary)["page_count"], 60u);
  EXPECT_EQ(run.context->slide_parts_parsed, 2u);
  EXPECT_EQ(run.context->slide_parts.size(), 2u);
  EXPECT_EQ(run.context->backdrops_converted, 1u);
  std::vector<std::string> first, last;
  for (const Json& loss : run.context->losses) {
    // The layout's entries name the same elements on every slide; the slide's own name its shapes.
    const std::string element = loss["element"].get<std::string>();
    const std::string line = loss["code"].get<std::string>() + (element.ends_with("-layout") ? "|" + element : "");
    if (loss["slide"] == 1 && loss["part"] == "ppt/slides/slide1.xml") first.push_back(line);
    if (loss["slide"] == 60 && loss["part"] == "ppt/slides/slide60.xml") last.push_back(line);
  }
  EXPECT_EQ(run.context->losses.size(), 60 * first.size());
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], "unsupported_slide_object|Ink 0-layout");
  EXPECT_EQ(first[2], "unsupported_slide_object|Ink 2-layout");
  EXPECT_EQ(last, first);
  for (const int n : {1, 60}) {
    const auto elements = bounds_elements(home.root() / ("walk/pages/page-" + std::to_string(n) + ".page"));
    ASSERT_EQ(elements.size(), 2u) << n;  // placeholders of the layout and master never reach a page
    EXPECT_EQ(elements[0]["elementId"], "Title " + std::to_string(n));
    EXPECT_NE(elements[0]["content"].dump().find("Slide " + std::to_string(n)), std::string::npos);
    EXPECT_EQ(elements[1]["elementId"], "Body " + std::to_string(n));
  }

  // The same deck through the importer is published.
  const fs::path source = home.root() / "padded.pptx";
  oxv::testing::write_file(source, bytes);
  auto report = pptd::convert::convert_project(source, home.root() / "padded");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], true) << (*report).value("error", Json(""));
  EXPECT_EQ((*report)["page_count"], 60u);
}

// A layout of objects without a PPTD form gives every slide as many loss entries; over 500 slides the
// report would outgrow the 20 MiB document limit. The import is refused by that name as soon as the
// losses alone pass it, not after the whole walk, and its failure report is still written: the first
// losses that fit, with the count of all found.
TEST(PptdImportLayouts, AReportTooLargeForOneDocumentIsRefusedByNameWithItsAuditWritten) {
  oxv::testing::TempHome home;
  oxv::testing::PaddedLayoutDeck deck;
  deck.slides = 500;
  deck.padding_shapes = 2;
  deck.padding_text_bytes = 10;
  deck.layout_objects = 240;
  const fs::path source = home.root() / "lossy.pptx";
  oxv::testing::write_file(source, oxv::testing::padded_layout_pptx(deck));
  fs::create_directories(home.root() / "work");
  auto report = pptd::convert::convert_project(source, home.root() / "work/lossy");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_EQ((*report)["status"], "failed");
  EXPECT_EQ((*report)["error"], "Generated document exceeds 20 MiB limit");
  // Every slide adds the layout's 240 entries and two of its own text; the walk stops short of the last slide.
  const auto found = (*report)["loss_count"].get<std::size_t>();
  EXPECT_GT(found, 50000u);
  EXPECT_LT(found, 499u * 242u);
  EXPECT_FALSE(report->contains("page_count"));
  const std::size_t kept = (*report)["loss_report"].size();
  EXPECT_GT(kept, 50000u);
  EXPECT_LE(kept, found);
  EXPECT_EQ((*report)["loss_report"][0]["code"], "unsupported_slide_object");
  EXPECT_FALSE(fs::exists(home.root() / "work/lossy"));

  const auto staging = bounds_staging_folders(home.root() / "work");
  ASSERT_EQ(staging.size(), 1u);
  const fs::path audit = home.root() / "work" / staging[0] / "import-report.json";
  EXPECT_LE(fs::file_size(audit), pptd::convert::kMaxGeneratedDocumentBytes);
  const Json written = oxv::json::parse(oxv::testing::read_file(audit)).value();
  EXPECT_EQ(written["error"], "Generated document exceeds 20 MiB limit");
  EXPECT_EQ(written["loss_report"].size(), kept);
  EXPECT_EQ(written["loss_count"], found);
}

}  // namespace

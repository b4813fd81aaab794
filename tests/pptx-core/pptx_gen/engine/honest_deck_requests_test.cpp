// The new-deck requests the benchmarks and end-to-end tests share are decks the engine takes as they
// are: they pass the page IR preflight and are written with every page, chart kind and table they ask
// for; their rounds differ in the cover's title only.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/json.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/engine/preflight.h"
#include "support/honest_deck_requests.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace eng = pptx_gen::engine;
namespace stdfs = std::filesystem;

TEST(HonestDeckRequests, PassPreflightAndAreWrittenWhole) {
  struct Case {
    int pages;
    std::map<std::string, int> chart_kinds;  // chart XML element → charts of that kind
    int tables;
  } cases[] = {{3, {}, 0},
               {15, {{"<c:barChart>", 2}, {"<c:lineChart>", 1}, {"<c:pieChart>", 1}, {"<c:doughnutChart>", 1}}, 2}};
  oxv::testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    const stdfs::path deck = home.root() / ("deck-" + std::to_string(c.pages) + ".pptx");
    const Json request = oxv::testing::honest_deck_request(c.pages, deck.string(), 3);
    auto checked = eng::preflight_page_ir(request, static_cast<std::size_t>(c.pages));
    ASSERT_TRUE(checked) << checked.error();
    for (const auto& issue : checked->errors) ADD_FAILURE() << "page " << issue.page.value_or(0) << ": " << issue.message;

    auto out = eng::create_deck(request, deck);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->slide_count, static_cast<uint64_t>(c.pages));
    auto doc = pptx_gen::PptxDocument::open(out->path);
    ASSERT_TRUE(doc) << doc.error();
    std::map<std::string, int> kinds;
    int tables = 0;
    for (const auto& [name, bytes] : doc->parts) {
      if (name.starts_with("ppt/charts/chart") && name.ends_with(".xml"))
        for (const char* kind : {"<c:barChart>", "<c:lineChart>", "<c:pieChart>", "<c:doughnutChart>", "<c:areaChart>"})
          kinds[kind] += bytes.find(kind) != std::string::npos;
      if (name.starts_with("ppt/slides/slide") && name.ends_with(".xml")) tables += bytes.find("<a:tbl>") != std::string::npos;
    }
    std::erase_if(kinds, [](const auto& k) { return k.second == 0; });
    EXPECT_EQ(kinds, c.chart_kinds);
    EXPECT_EQ(tables, c.tables);
    // The agenda is written at the size it asks for, in four lines.
    const std::string agenda = doc->parts.at("ppt/slides/slide2.xml");
    EXPECT_NE(agenda.find("sz=\"1600\""), std::string::npos);
    EXPECT_NE(agenda.find("4. 明年工作计划"), std::string::npos);
  }
}

TEST(HonestDeckRequests, RoundsDifferInTheCoverTitleOnly) {
  const auto without_cover_title = [](Json request) {
    request["outline"][0].erase("title");
    request["page_ir"]["pages"][0].erase("title");
    request["page_ir"]["pages"][0]["elements"][0].erase("text");
    return request;
  };
  const Json first = oxv::testing::honest_deck_request(15, "deck.pptx");
  std::string titles = first["outline"][0]["title"].get<std::string>();
  for (int round : {1, 2, 12}) {
    const Json other = oxv::testing::honest_deck_request(15, "deck.pptx", round);
    EXPECT_EQ(without_cover_title(other), without_cover_title(first)) << round;
    const std::string title = other["outline"][0]["title"].get<std::string>();
    EXPECT_EQ(other["page_ir"]["pages"][0]["title"], title);
    EXPECT_EQ(other["page_ir"]["pages"][0]["elements"][0]["text"], title);
    EXPECT_EQ(titles.find(title), std::string::npos) << title;
    titles += "|" + title;
  }
}

}  // namespace

#include "office_engine/ppt_repair.h"

#include <gtest/gtest.h>

namespace {

using oxv::Json;

Json pr_action(Json outline) { return Json{{"action", "ppt_create"}, {"params", {{"outline", std::move(outline)}}}}; }

TEST(PptEvidenceCounts, CountsChartAndTablePages) {
  const Json waterfall = Json::parse(
      R"({"data":{"cols":["step","delta"],"rows":[["Start",10],["Costs",-4]]},)"
      R"("series":[{"type":"waterfall","name":"Bridge","encode":{"x":"step","y":"delta"}}]})");
  struct Case {
    const char* name;
    Json page;
    std::size_t charts;
    std::size_t tables;
  } cases[] = {
      {"series chart", Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1,null]}]}})"), 1, 0},
      {"lookup in data",
       Json::parse(R"({"chart":{"data":{"categories":["a"],"series":[{"name":"x","values":[2.5]}]}}})"), 1, 0},
      {"one series matches",
       Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1]},{"values":[1,2]}]}})"), 1, 0},
      {"length differs", Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1]}]}})"), 0, 0},
      {"text value", Json::parse(R"({"chart":{"categories":["a"],"series":[{"values":["1"]}]}})"), 0, 0},
      {"no categories", Json::parse(R"({"chart":{"categories":[],"series":[]}})"), 0, 0},
      {"chart not an object", Json::parse(R"({"chart":"bar"})"), 0, 0},
      {"encoded chart", Json{{"chart", waterfall}}, 1, 0},
      {"encoded chart that breaks", Json::parse(R"({"chart":{"data":{"cols":["a"],"rows":[]},"series":[]}})"), 0, 0},
      {"table", Json::parse(R"({"table":{"headers":["h"],"rows":[[],["x"]]}})"), 0, 1},
      {"table of empty rows", Json::parse(R"({"table":{"rows":[[],[]]}})"), 0, 0},
      {"table rows not arrays", Json::parse(R"({"table":{"rows":["x"]}})"), 0, 0},
      {"both", Json::parse(R"({"chart":{"categories":["a"],"series":[{"values":[1]}]},"table":{"rows":[[1]]}})"), 1, 1},
      {"not an object", Json("page"), 0, 0},
  };
  for (const Case& c : cases) {
    const auto counts = ppt_repair::ppt_evidence_counts(pr_action(Json::array({c.page})));
    EXPECT_EQ(counts.first, c.charts) << c.name;
    EXPECT_EQ(counts.second, c.tables) << c.name;
  }
  for (const Json& action : {Json(nullptr), Json{{"params", {{"outline", "x"}}}}, Json{{"params", Json::array()}},
                             pr_action(Json::array())}) {
    EXPECT_EQ(ppt_repair::ppt_evidence_counts(action), (std::pair<std::size_t, std::size_t>{0, 0})) << action;
  }
  EXPECT_EQ(ppt_repair::ppt_evidence_counts(std::nullopt), (std::pair<std::size_t, std::size_t>{0, 0}));
  const Json two = pr_action(Json::array({cases[0].page, cases[9].page, cases[12].page}));
  EXPECT_EQ(ppt_repair::ppt_evidence_counts(two), (std::pair<std::size_t, std::size_t>{2, 2}));
}

}  // namespace

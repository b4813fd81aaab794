// CSV geodata through the workbench and the converter program together: `oxvantis --headless` paired
// with a running `oxvantis-converter` converts a CSV of points; a row whose latitude is not a number
// fails the conversion naming the row (nothing written), one whose coordinates are empty converts with
// a warning naming the row in both reports, and one outside longitude and latitude fails saying so.
#include <gtest/gtest.h>


#include "common/process.h"
#include "support/converter_pair.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

TEST(ConverterCsvEndToEnd, RowsWithoutAPointAreNamed) {
  for (const char* tool : {"ogr2ogr", "ogrinfo", "gdalsrsinfo"})
    ASSERT_TRUE(oxv::process::find_in_path(tool)) << tool << " is missing: apt-get install gdal-bin";
  oxv::testing::TempHome home;
  oxv::testing::ConverterPair pair;
  ASSERT_NO_FATAL_FAILURE(oxv::testing::start_converter_pair(home, pair));
  oxv::testing::HeadlessApp& app = *pair.app;

  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  auto convert = [&](const std::string& name, const std::string& csv) {
    oxv::testing::write_file(work / (name + ".csv"), csv);
    return app.request("format_converter_engine",
                       {{"action", "convert"}, {"workspace", work.string()}, {"inputPath", (work / (name + ".csv")).string()},
                        {"outputPath", (work / (name + ".gpkg")).string()}, {"targetType", "gpkg"}},
                       std::chrono::seconds(180));
  };

  struct Refusal {
    std::string name, csv, error;
  } refusals[] = {
      {"text", "name,lon,lat\nA,10,45\nB,11,north\n",
       R"(岩舟转换任务失败: row 2 (name "B") has no valid geometry: its "lat" cell "north" is not a number)"},
      {"half", "name,lon,lat\nA,10,\n", R"(岩舟转换任务失败: row 1 (name "A") has no valid geometry: its "lat" cell is empty)"},
      {"range", "name,lon,lat\nA,500000,45\n",
       R"(岩舟转换任务失败: row 1 (name "A") has no valid geometry: its "lon" value "500000" is outside -180 to 180 (give src_crs when the coordinates are not longitude and latitude))"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto refused = convert(r.name, r.csv);
    ASSERT_FALSE(refused.ok()) << refused.value().dump();
    EXPECT_EQ(refused.error(), r.error);
    EXPECT_FALSE(fs::exists(work / (r.name + ".gpkg")));
  }

  const auto gaps = convert("gaps", "id,name,lon,lat\n1,A,10,45\n2,B,,\n3,C,12,47\n");
  ASSERT_TRUE(gaps.ok()) << gaps.error();
  EXPECT_EQ(gaps.value()["status"], "succeeded");
  for (const Json& items : {gaps.value()["validation"]["report"], gaps.value()["report"]["items"]}) {
    const auto warning = std::find_if(items.begin(), items.end(), [](const Json& i) { return i["code"] == "features_without_geometry"; });
    ASSERT_NE(warning, items.end()) << items.dump();
    EXPECT_EQ((*warning)["level"], "warning");
    EXPECT_EQ((*warning)["message"],
              R"(1 feature(s) of the input have no geometry and were written without one: row 2 (id "2", name "B"))");
  }
  auto info = oxv::process::run({"ogrinfo", "-ro", "-so", "-al", (work / "gaps.gpkg").string()});
  ASSERT_TRUE(info && info->success());
  EXPECT_NE(info->out.find("Feature Count: 3"), std::string::npos) << info->out;

  oxv::testing::stop_converter_pair(pair);
}

}  // namespace

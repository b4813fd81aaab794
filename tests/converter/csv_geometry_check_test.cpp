// The rows of a CSV looked at before GDAL makes points of them: a row whose coordinates cannot make a
// point fails the conversion naming the row, one without coordinates is counted, and GDAL's own reading
// of the same files agrees with the count.
#include <gtest/gtest.h>

#include <atomic>

#include "common/json.h"
#include "converter/csv_geometry_check.h"
#include "converter/engines.h"
#include "converter/engines_tools.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace converter::csv_geometry {
namespace {

namespace fs = std::filesystem;
using oxv::Json;

TEST(CsvGeometryCheck, RowsWhoseCoordinatesMakeNoPointFailNamingTheRow) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name,lon,lat\nA,10,45\nB,11,abc\n", R"(row 2 (name "B") has no valid geometry: its "lat" cell "abc" is not a number)"},
      {"id,name,Longitude,Latitude\n7,A,east,45\n", R"(row 1 (id "7", name "A") has no valid geometry: its "Longitude" cell "east" is not a number)"},
      {"lon,lat\n10,45\n,45\n", R"(row 2 has no valid geometry: its "lon" cell is empty)"},
      {"lon,lat\n10\n", R"(row 1 has no valid geometry: its "lat" cell is empty)"},
      {"lon,lat\n10,45.5.1\n", R"(its "lat" cell "45.5.1" is not a number)"},
      {"lon,lat\n10,nan\n", R"(its "lat" cell "nan" is not a number)"},
      {"lon,lat\n10,1e999\n", R"(its "lat" cell "1e999" is not a number)"},
      {"lon,lat\n10,\"45,5\"\n", R"(its "lat" cell "45,5" is not a number)"},
      {"lon,lat\n190,45\n", R"(row 1 has no valid geometry: its "lon" value "190" is outside -180 to 180 (give src_crs when the coordinates are not longitude and latitude))"},
      {"lon,lat\n10,-90.5\n", R"(its "lat" value "-90.5" is outside -90 to 90)"},
      // The separator as GDAL guesses it, quoted cells holding separators and line breaks, a BOM, CR LF.
      {"name;x;y\n\"a;b\";1;zz\n", R"(row 1 (name "a;b") has no valid geometry: its "y" cell "zz" is not a number)"},
      {"\xEF\xBB\xBFname,lng,lat_deg\r\n\"two\nlines\",1,2\r\nC,1,?\r\n", R"(row 2 (name "C") has no valid geometry: its "lat_deg" cell "?" is not a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto check = check_rows(c.text, true);
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().find(c.error), std::string::npos) << check.error();
  }
}

TEST(CsvGeometryCheck, RowsWithoutCoordinatesAreCountedOthersPass) {
  struct Case {
    std::string text;
    bool longitude_latitude;
    std::uint64_t without;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"name,lon,lat\nA,10.5,45.2\nB,+11,-46\nC,-1e1,4.5E1\n", true, 0, {}},
      {"name,lon,lat\nA,10,45\nB,,\nC, , \n\nD,1,2\n", true, 2, {R"(row 2 (name "B"))", R"(row 3 (name "C"))"}},
      // Metres of a projected system: no range to keep to.
      {"easting,northing\n500000,5000000\n", false, 0, {}},
      // No point columns, or a WKT column GDAL takes instead: nothing for this check to say.
      {"name,size\nA,x\n", true, 0, {}},
      {"WKT,lon,lat\n\"POINT (1 2)\",abc,def\n", true, 0, {}},
      {"", true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto check = check_rows(c.text, c.longitude_latitude);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->without_geometry, c.without);
    EXPECT_EQ(check->named, c.named);
  }
  // Many rows without coordinates: all counted, the first few named.
  std::string many = "lon,lat\n";
  for (int i = 0; i < 25; ++i) many += ",\n";
  auto check = check_rows(many, true);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->without_geometry, 25u);
  EXPECT_EQ(check->named.size(), geojson::kNamedFeatures);
}

// Through the geodata engine with GDAL itself: the refused CSV writes nothing, and the one with an
// empty row converts with its rows all there and the warning naming the row GDAL wrote without a point.
TEST(CsvGeometryCheck, GdalConversionFailsOrWarns) {
  ASSERT_TRUE(converter::testing::have_gdal());
  oxv::testing::TempHome home;
  const auto engines = engines::discover(home.root() / "profile");
  auto within = [] { return engines::RunControl{nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(60)}; };
  for (const char* dst : {"gpkg", "geojson"}) {
    SCOPED_TRACE(dst);
    auto route = engines->route("csv", dst, {});
    ASSERT_TRUE(route) << route.error();
    const fs::path bad = home.root() / "bad.csv";
    oxv::testing::write_file(bad, "name,lon,lat\nA,10,45\nB,11,n/a\n");
    const fs::path work = home.root() / (std::string("bad-") + dst);
    fs::create_directories(work);
    auto refused = engines->run(*route, bad, work, std::string("out.") + dst, within());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, engines::RunFailure::Kind::failed);
    EXPECT_EQ(refused.error().message, R"(row 2 (name "B") has no valid geometry: its "lat" cell "n/a" is not a number)");
    EXPECT_FALSE(fs::exists(work / (std::string("out.") + dst)));

    const fs::path gaps = home.root() / "gaps.csv";
    oxv::testing::write_file(gaps, "id,name,lon,lat\n1,A,10,45\n2,B,,\n3,C,12,47\n");
    const fs::path work2 = home.root() / (std::string("gaps-") + dst);
    fs::create_directories(work2);
    auto produced = engines->run(*route, gaps, work2, std::string("out.") + dst, within());
    ASSERT_TRUE(produced) << produced.error().message;
    const Json* warning = nullptr;
    for (const auto& item : produced->report)
      if (item["code"] == "features_without_geometry") warning = &item;
    ASSERT_NE(warning, nullptr) << produced->report.dump();
    EXPECT_EQ((*warning)["level"], "warning");
    EXPECT_EQ((*warning)["message"],
              R"(1 feature(s) of the input have no geometry and were written without one: row 2 (id "2", name "B"))");
    EXPECT_EQ((*warning)["feature_count"], 1);
    auto facts = engines->describe(work2 / (std::string("out.") + dst), dst);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ((*facts)["layers"][0]["feature_count"], 3);
  }
}

}  // namespace
}  // namespace converter::csv_geometry

// The converter program and the workbench together, as a user runs them: `oxvantis-converter` started
// in the home's temporary folder prints its deep link, `oxvantis --headless` pairs through that link
// given at start-up, and the format converter engine lists, probes and converts through the real
// converter: a DOCX to PDF (pdftotext reads it), a GeoJSON to a Shapefile in another coordinate system
// (ogrinfo reads it), a GeoJSON with a geometry GDAL cannot read (refused, naming the feature) and one
// with a null geometry (converted, with a warning naming the feature), and every example case of the
// shipped tool pack, checked by the pack's own engine script. A refused input is named and the session
// goes on; the workbench disconnects and the converter quits cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include "common/process.h"
#include "support/converter_pair.h"
#include "support/headless.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

const fs::path kCpePack = fs::path(OXV_SOURCE_DIR) / "tool-packs" / "format-converter";

std::string cpe_tool(const std::vector<std::string>& argv) {
  if (!oxv::process::find_in_path(argv[0])) {
    ADD_FAILURE() << argv[0] << " is missing: install the Debian packages poppler-utils and gdal-bin";
    return {};
  }
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto out = oxv::process::run(argv, options);
  EXPECT_TRUE(out && out->success()) << argv[0] << ": " << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

TEST(LibreOffice, ConverterProgramPairsAndConvertsForTheWorkbench) {
  for (const char* tool : {"soffice", "ogr2ogr", "pdftotext", "ogrinfo"})
    ASSERT_TRUE(oxv::process::find_in_path(tool)) << tool << " is missing: run scripts/setup.sh (libreoffice, gdal-bin, poppler-utils)";
  oxv::testing::TempHome home;
  oxv::testing::ConverterPair pair;
  ASSERT_NO_FATAL_FAILURE(oxv::testing::start_converter_pair(home, pair));
  oxv::testing::HeadlessApp& app = *pair.app;
  const Json& paired = pair.paired;
  EXPECT_EQ(paired["status"]["connected"], true);
  EXPECT_EQ(paired["status"]["socket_path"], (home.tmp_dir() / "talqconverter" / "agent.sock").string());

  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  const Json base = {{"workspace", work.string()}};
  auto engine = [&](Json args) {
    args.update(base);
    return app.request("format_converter_engine", args, std::chrono::seconds(180));
  };

  const auto list = engine({{"action", "list"}});
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list.value()["engine"], "oxvantis-converter");
  Json names = Json::array();
  const Json listed = list.value();
  for (const auto& adapter : listed["adapters"]) names.push_back(adapter["name"]);
  for (const char* format : {"docx", "pdf", "geojson", "shp", "gpkg"})
    EXPECT_NE(std::find(names.begin(), names.end(), format), names.end()) << format << " in " << names.dump();

  // Every shipped example case, with its request and its check made by the pack's engine script.
  const Json catalog = app.ok("format_converter_examples");
  ASSERT_EQ(catalog, Json::parse(oxv::testing::read_file(kCpePack / "examples" / "catalog.json")));
  const std::string script = (kCpePack / "python" / "format_engine.py").string();
  for (const auto& example : catalog["cases"]) {
    const std::string id = example["id"];
    const Json request = Json::parse(cpe_tool({"/usr/bin/python3", script, "request", id, "--out", work.string()}));
    const auto converted = engine(request);
    ASSERT_TRUE(converted.ok()) << id << ": " << converted.error();
    EXPECT_EQ(converted.value()["status"], "succeeded") << id;
    EXPECT_GT(converted.value()["size_bytes"].get<std::int64_t>(), 0) << id;
    cpe_tool({"/usr/bin/python3", script, "verify", id, "--out", work.string()});
  }

  // A DOCX (the one the memo case wrote) to PDF, probed first.
  const auto probe = engine({{"action", "probe"}, {"inputPath", (work / "memo.docx").string()}});
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_EQ(probe.value()["format"], "docx");
  const fs::path pdf = work / "from-docx.pdf";
  const auto to_pdf = engine({{"action", "convert"}, {"inputPath", (work / "memo.docx").string()},
                              {"outputPath", pdf.string()}, {"targetType", "pdf"}});
  ASSERT_TRUE(to_pdf.ok()) << to_pdf.error();
  EXPECT_EQ(to_pdf.value()["size_bytes"], fs::file_size(pdf));
  EXPECT_NE(cpe_tool({"pdftotext", pdf.string(), "-"}).find("Station N3"), std::string::npos);

  // A GeoJSON to a Shapefile in UTM zone 32N.
  const fs::path shp = work / "utm" / "stations.shp";
  fs::create_directories(shp.parent_path());
  const auto to_shp = engine({{"action", "convert"}, {"inputPath", (kCpePack / "examples" / "data" / "stations.geojson").string()},
                              {"outputPath", shp.string()}, {"targetType", "shp"}, {"dstCrs", "EPSG:32632"}});
  ASSERT_TRUE(to_shp.ok()) << to_shp.error();
  const std::string layers = cpe_tool({"ogrinfo", "-ro", "-so", "-al", shp.string()});
  EXPECT_NE(layers.find("Feature Count: 6"), std::string::npos) << layers;
  EXPECT_NE(layers.find("UTM zone 32N"), std::string::npos) << layers;

  // A GeoJSON whose Point has a string for coordinates fails naming the feature, and nothing is
  // written; one whose feature has a null geometry converts, with a warning naming it in both reports.
  const std::string good_point = R"({"type":"Feature","properties":{"name":"good"},"geometry":{"type":"Point","coordinates":[1,2]}})";
  oxv::testing::write_file(work / "bad.geojson", R"({"type":"FeatureCollection","features":[)" + good_point +
                                                    R"(,{"type":"Feature","properties":{"name":"bad"},"geometry":{"type":"Point","coordinates":"x"}}]})");
  const auto bad_geo = engine({{"action", "convert"}, {"inputPath", (work / "bad.geojson").string()},
                               {"outputPath", (work / "bad.gpkg").string()}, {"targetType", "gpkg"}});
  ASSERT_FALSE(bad_geo.ok());
  EXPECT_EQ(bad_geo.error(), R"(岩舟转换任务失败: feature 2 (name "bad") has no valid geometry: the Point's coordinates "x" are not an array)");
  EXPECT_FALSE(fs::exists(work / "bad.gpkg"));
  oxv::testing::write_file(work / "nulls.geojson", R"({"type":"FeatureCollection","features":[)" + good_point +
                                                      R"(,{"type":"Feature","id":7,"properties":{"name":"none"},"geometry":null}]})");
  const auto null_geo = engine({{"action", "convert"}, {"inputPath", (work / "nulls.geojson").string()},
                                {"outputPath", (work / "nulls.gpkg").string()}, {"targetType", "gpkg"}});
  ASSERT_TRUE(null_geo.ok()) << null_geo.error();
  EXPECT_EQ(null_geo.value()["status"], "succeeded");
  for (const Json& items : {null_geo.value()["validation"]["report"], null_geo.value()["report"]["items"]}) {
    const auto warning = std::find_if(items.begin(), items.end(), [](const Json& i) { return i["code"] == "features_without_geometry"; });
    ASSERT_NE(warning, items.end()) << items.dump();
    EXPECT_EQ((*warning)["level"], "warning");
    EXPECT_NE((*warning)["message"].get<std::string>().find(R"(feature 2 (id 7, name "none"))"), std::string::npos) << warning->dump();
  }
  EXPECT_NE(cpe_tool({"ogrinfo", "-ro", "-so", "-al", (work / "nulls.gpkg").string()}).find("Feature Count: 2"), std::string::npos);

  // A picture named like a Word document is refused by name; nothing is written and the next call
  // goes on on the resumed session.
  const fs::path fake = work / "not-really.docx";
  oxv::testing::write_file(fake, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  const auto refused = engine({{"action", "convert"}, {"inputPath", fake.string()},
                               {"outputPath", (work / "not-really.pdf").string()}, {"targetType", "pdf"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("png"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(work / "not-really.pdf"));
  EXPECT_TRUE(engine({{"action", "list"}}).ok());
  EXPECT_EQ(app.ok("converter_bridge_disconnect")["connected"], false);

  oxv::testing::stop_converter_pair(pair);
}

}  // namespace

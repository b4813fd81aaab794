/*
 * Exercises the engine set from the list of conversions it offers to what a run leaves in its work
 * folder. The usual path is discover, then route, which checks formats and parameters without an
 * input file, then run, which converts a file and returns file names with a report or a failure of
 * a certain kind, and sometimes describe on the output. Tests that replace a program set the
 * override first and then call discover, since each engine set is built from the settings in
 * force. Scripts stand in for the real programs where a hang or a failure is needed.
 */
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/settings.h"
#include "converter/engines.h"
#include "converter/engines_tools.h"
#include "support/process_probe.h"
#include "support/temp_home.h"

namespace converter::engines {
namespace {

namespace fs = std::filesystem;
using converter::testing::kTwoPointsGeoJson;
using oxv::testing::write_file;
using converter::testing::write_script;
using oxv::Json;

// The deadline is fixed when this is called, so it belongs in the call to run and should not be
// prepared in advance. The flag is only pointed to, so it must outlive the run; null means that
// the run cannot be cancelled.
RunControl within(std::chrono::seconds seconds, const std::atomic<bool>* cancelled = nullptr) {
  return RunControl{cancelled, std::chrono::steady_clock::now() + seconds};
}

// An empty pair of braces leaves a coordinate system unset. src_crs and src_epsg both describe the
// source, and route refuses them together, which one of the cases below relies on.
Params crs(std::optional<std::string> src_crs, std::optional<std::string> dst_crs,
           std::optional<std::uint32_t> src_epsg = std::nullopt) {
  Params p;
  p.src_crs = std::move(src_crs);
  p.dst_crs = std::move(dst_crs);
  p.src_epsg = src_epsg;
  return p;
}

// The three values must meet in one entry: the same pair of formats offered by another engine does
// not count.
bool has_direction(const Json& manifest, const std::string& from, const std::string& to, const std::string& engine) {
  for (const auto& d : manifest["metadata"]["capability_directions"]) {
    if (d["from"] == from && d["to"] == to && d["engine"] == engine) return true;
  }
  return false;
}

bool has_item(const Json& report, const std::string& code) {
  for (const auto& item : report) {
    if (item["code"] == code) return true;
  }
  return false;
}

// The pointer leads into the report that was passed in, so that report must stay alive and
// unchanged while it is used. Null means that no item has this code.
const Json* find_item(const Json& report, const std::string& code) {
  for (const auto& item : report) {
    if (item["code"] == code) return &item;
  }
  return nullptr;
}

TEST(ConverterEngines, ManifestListsOnlyWhatThisMachineConverts) {
  if (!converter::testing::have_gdal() || !converter::testing::have_imagemagick()) return;
  oxv::testing::TempHome home;
  // The engine set is a temporary that ends with this statement; the manifest is kept as a value
  // of its own.
  const Json full = discover(home.root() / "profile")->manifest();
  EXPECT_EQ(full["engine_id"], "oxvantis-converter");
  EXPECT_TRUE(has_direction(full, "geojson", "shp", "gdal"));
  EXPECT_TRUE(has_direction(full, "csv", "gpkg", "gdal"));
  EXPECT_TRUE(has_direction(full, "png", "jpeg", "imagemagick"));
  // A format is not offered as a conversion to itself.
  EXPECT_FALSE(has_direction(full, "png", "png", "imagemagick"));
  EXPECT_FALSE(has_direction(full, "csv", "csv", "gdal"));
  EXPECT_EQ(full["metadata"]["families"]["shp"], "geodata");
  EXPECT_EQ(full["metadata"]["engines"]["gdal"]["available"], true);

  // Without ogr2ogr no geodata route is offered; the other engines stay.
  oxv::settings::ScopedOverrides overrides;
  // Set only now, so the manifest above was made with the usual program. The discover call below
  // builds a new set, which finds nothing at this path.
  overrides.set("OXVANTIS_OGR2OGR", (home.root() / "no-such-ogr2ogr").string());
  const Json without = discover(home.root() / "profile")->manifest();
  for (const auto& d : without["metadata"]["capability_directions"]) EXPECT_NE(d["engine"], "gdal") << d.dump();
  EXPECT_EQ(without["metadata"]["engines"]["gdal"]["available"], false);
  EXPECT_TRUE(has_direction(without, "png", "webp", "imagemagick"));
  const auto inputs = without["formats"]["inputs"];
  // Besides the directions, the list of inputs shrinks too: with GDAL gone, geojson is not offered
  // as a source.
  EXPECT_EQ(std::find(inputs.begin(), inputs.end(), "geojson"), inputs.end());
  auto refused = discover(home.root() / "profile")->route("geojson", "shp", {});
  ASSERT_FALSE(refused);
  // The refusal names the package that is missing, so the reader learns what to install rather
  // than only that the pair is not possible.
  EXPECT_NE(refused.error().find("gdal-bin"), std::string::npos) << refused.error();
}

// These refusals come from route, before there is an input file or a work folder.
TEST(ConverterEngines, RoutesRefuseWhatCannotBeDone) {
  if (!converter::testing::have_gdal() || !converter::testing::have_imagemagick()) return;
  oxv::testing::TempHome home;
  const auto engines = discover(home.root() / "profile");
  struct Case {
    // Given as a caller would write them; route turns them into its own names.
    std::string src, dst;
    Params params;
    std::string error;  // a part of the refusal
  } cases[] = {
      {"png", "docx", {}, "cannot convert png to docx"},
      {"xyz", "pdf", {}, "unknown source format: xyz"},
      {"geojson", "3dtiles", {}, "3D tiles"},
      {"las", "b3dm", {}, "3D tiles"},
      {"geojson", "geojson", {}, "nothing to convert"},
      {"geojson", "shp", crs({}, "EPSG:999999999"), "unknown coordinate system: EPSG:999999999"},
      {"geojson", "shp", crs("not a crs", {}), "unknown coordinate system: not a crs"},
      {"geojson", "shp", crs({}, "/etc/passwd"), "unknown coordinate system"},
      {"geojson", "kml", crs("EPSG:4326", {}, 4326), "not both"},
      {"png", "jpeg", crs({}, "EPSG:4326"), "dst_crs applies only to geodata"},
  };
  for (const auto& c : cases) {
    auto route = engines->route(c.src, c.dst, c.params);
    // Stops at the first case that is accepted, since there would be no error text to compare.
    ASSERT_FALSE(route) << c.src << " -> " << c.dst;
    EXPECT_NE(route.error().find(c.error), std::string::npos) << route.error();
  }
  // Upper case and the short form are settled before an engine is picked, so the route carries
  // jpeg and not JPG.
  auto picture = engines->route("JPG", "png", {});
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->src, "jpeg");
  EXPECT_EQ(picture->engine, "imagemagick");
  // A source given by number goes together with a target given by text; only two descriptions of
  // the source exclude each other. The spaces around EPSG:3857 are gone from the route's
  // parameters.
  auto geo = engines->route("geojson", "shp", crs({}, " EPSG:3857 ", 4326));
  ASSERT_TRUE(geo) << geo.error();
  EXPECT_EQ(geo->engine, "gdal");
  EXPECT_EQ(geo->params.dst_crs, "EPSG:3857");
  EXPECT_EQ(geo->params.src_epsg, 4326u);
}

TEST(ConverterEngines, GeoJsonToShapefileReprojected) {
  if (!converter::testing::have_gdal()) return;
  oxv::testing::TempHome home;
  const auto engines = discover(home.root() / "profile");
  const fs::path input = home.root() / "points.geojson";
  write_file(input, kTwoPointsGeoJson);
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  auto route = engines->route("geojson", "shp", crs({}, "EPSG:3857"));
  ASSERT_TRUE(route) << route.error();
  auto produced = engines->run(*route, input, work, "roads.shp", within(std::chrono::seconds(60)));
  ASSERT_TRUE(produced) << produced.error().message;
  // The .shp and its three companions make four. The bound is open upwards because GDAL may add
  // more, such as a file naming the character set.
  ASSERT_GE(produced->files.size(), 4u);
  // The file that was asked for comes first and its companions after it, so front() is the main
  // output.
  EXPECT_EQ(produced->files.front(), "roads.shp");
  for (const auto* companion : {"roads.shx", "roads.dbf", "roads.prj"}) {
    EXPECT_NE(std::find(produced->files.begin(), produced->files.end(), companion), produced->files.end()) << companion;
  }
  // With equal counts, no file is left in the work folder beyond those reported.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), static_cast<long>(produced->files.size()));
  EXPECT_TRUE(has_item(produced->report, "engine"));
  // Two points go in and two come out, so neither warning has a reason to appear.
  EXPECT_FALSE(has_item(produced->report, "feature_count_changed")) << produced->report.dump();
  EXPECT_FALSE(has_item(produced->report, "features_without_geometry")) << produced->report.dump();

  auto facts = engines->describe(work / "roads.shp", "shp");
  ASSERT_TRUE(facts) << facts.error();
  ASSERT_EQ((*facts)["layers"].size(), 1u) << facts->dump();
  const Json& layer = (*facts)["layers"][0];
  EXPECT_EQ(layer["feature_count"], 2);
  EXPECT_EQ(layer["geometry_type"], "Point");
  // Only a part of the name is looked for, which leaves the rest of the wording to GDAL. Finding
  // it shows that the output was reprojected and not just copied.
  EXPECT_NE(layer["crs"].get<std::string>().find("Pseudo-Mercator"), std::string::npos) << layer.dump();
}

// GDAL reads a Point whose coordinates are a string as a feature without geometry: the conversion
// fails naming that feature. A feature whose geometry is null is converted, and the report says so.
TEST(ConverterEngines, GeoJsonGeometriesGdalWouldLoseAreNamed) {
  // A missing GDAL fails this test, where the neighbouring ones return early.
  ASSERT_TRUE(converter::testing::have_gdal());
  oxv::testing::TempHome home;
  const auto engines = discover(home.root() / "profile");
  // The rule must hold for each target format, so the same two inputs run against three of them,
  // with separate work folders.
  for (const char* dst : {"gpkg", "shp", "kml"}) {
    SCOPED_TRACE(dst);
    auto route = engines->route("geojson", dst, {});
    ASSERT_TRUE(route) << route.error();
    const fs::path bad = home.root() / "bad.geojson";
    write_file(bad, R"({"type":"FeatureCollection","features":[)"
                    R"({"type":"Feature","properties":{"name":"good"},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                    R"({"type":"Feature","properties":{"name":"bad"},"geometry":{"type":"Point","coordinates":"x"}}]})");
    const fs::path work = home.root() / (std::string("bad-") + dst);
    fs::create_directories(work);
    auto refused = engines->run(*route, bad, work, std::string("out.") + dst, within(std::chrono::seconds(60)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RunFailure::Kind::failed);
    // Features are counted from 1 in the message: the bad one is second in the list and so becomes
    // feature 2. The whole text is compared, including the name property and the offending value.
    EXPECT_EQ(refused.error().message,
              R"(feature 2 (name "bad") has no valid geometry: the Point's coordinates "x" are not an array)");
    // One good feature is not enough to keep the output: the conversion fails as a whole.
    EXPECT_FALSE(fs::exists(work / (std::string("out.") + dst)));

    const fs::path nulls = home.root() / "nulls.geojson";
    write_file(nulls, R"({"type":"FeatureCollection","features":[)"
                      R"({"type":"Feature","properties":{"name":"good"},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                      R"({"type":"Feature","id":7,"properties":{"name":"none"},"geometry":null}]})");
    const fs::path work2 = home.root() / (std::string("nulls-") + dst);
    fs::create_directories(work2);
    auto produced = engines->run(*route, nulls, work2, std::string("out.") + dst, within(std::chrono::seconds(60)));
    ASSERT_TRUE(produced) << produced.error().message;
    const Json* warning = find_item(produced->report, "features_without_geometry");
    ASSERT_NE(warning, nullptr) << produced->report.dump();
    EXPECT_EQ((*warning)["level"], "warning");
    // Where a feature has an id, it is named before the name property.
    EXPECT_EQ((*warning)["message"], R"(1 feature(s) of the input have no geometry and were written without one: feature 2 (id 7, name "none"))");
    // Counts the features without geometry, here 1 of 2, and not the features of the file.
    EXPECT_EQ((*warning)["feature_count"], 1);
  }
}

TEST(ConverterEngines, CsvWithCoordinatesToGeoPackage) {
  if (!converter::testing::have_gdal()) return;
  oxv::testing::TempHome home;
  const auto engines = discover(home.root() / "profile");
  auto route = engines->route("csv", "gpkg", {});
  ASSERT_TRUE(route) << route.error();
  // Named .txt: GDAL is told it is a CSV whatever its name.
  const fs::path input = home.root() / "stops.txt";
  // No coordinate system is given with the route or in the file. The points come from the lon and
  // lat columns, and the layer is expected to be in WGS 84.
  write_file(input, "name,lon,lat\nA,10.5,45.2\nB,11,46\nC,12,47\n");
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  auto produced = engines->run(*route, input, work, "stops.gpkg", within(std::chrono::seconds(60)));
  ASSERT_TRUE(produced) << produced.error().message;
  EXPECT_EQ(produced->files, std::vector<std::string>{"stops.gpkg"});
  EXPECT_EQ(detect_format(work / "stops.gpkg").value_or(""), "gpkg");
  auto facts = engines->describe(work / "stops.gpkg", "gpkg");
  ASSERT_TRUE(facts) << facts.error();
  const Json& layer = (*facts)["layers"][0];
  EXPECT_EQ(layer["feature_count"], 3);
  EXPECT_EQ(layer["geometry_type"], "Point");
  EXPECT_EQ(layer["crs"], "WGS 84");

  // A CSV without coordinate columns gives no geometry: that is no geodata conversion.
  const fs::path plain = home.root() / "plain.csv";
  write_file(plain, "name,size\nA,1\nB,2\n");
  const fs::path work2 = home.root() / "work2";
  fs::create_directories(work2);
  // The same route is used again. Whether a CSV has coordinate columns shows only in its content,
  // so the refusal comes from run and not from route.
  auto refused = engines->run(*route, plain, work2, "plain.gpkg", within(std::chrono::seconds(60)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RunFailure::Kind::failed);
  EXPECT_NE(refused.error().message.find("no coordinate columns"), std::string::npos) << refused.error().message;
}

TEST(ConverterEngines, PicturesConvertWithinThePixelCap) {
  if (!converter::testing::have_imagemagick()) return;
  oxv::testing::TempHome home;
  const auto engines = discover(home.root() / "profile");
  // A name ImageMagick would otherwise read as a format prefix and a glob.
  const fs::path input = home.root() / "png:shot*[1].png";
  auto made = oxv::process::run({"convert", "-size", "40x30", "gradient:red-blue", input.string()});
  ASSERT_TRUE(made && made->success());
  // Guards the set-up: had convert taken the name for a pattern or a prefix, the checks below
  // would have no file to look at.
  ASSERT_TRUE(fs::exists(input)) << "convert wrote elsewhere";
  auto facts = engines->describe(input, "png");
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["width"], 40);
  EXPECT_EQ((*facts)["height"], 30);
  for (const std::string dst : {"webp", "jpeg"}) {
    auto route = engines->route("png", dst, {});
    ASSERT_TRUE(route) << route.error();
    const fs::path work = home.root() / ("work-" + dst);
    fs::create_directories(work);
    // ImageMagick replaces %d in an output name with a picture number, so out%d.webp could become
    // out0.webp. The name must come out letter for letter.
    const std::string name = "out%d." + dst;
    auto produced = engines->run(*route, input, work, name, within(std::chrono::seconds(60)));
    ASSERT_TRUE(produced) << produced.error().message;
    EXPECT_EQ(produced->files, std::vector<std::string>{name});
    // Judged by content, so a PNG merely renamed to .webp would be noticed.
    EXPECT_EQ(detect_format(work / name).value_or(""), dst);
    const Json* size = find_item(produced->report, "picture_size");
    ASSERT_NE(size, nullptr) << produced->report.dump();
    EXPECT_EQ((*size)["width"], 40);
    EXPECT_EQ((*size)["height"], 30);
  }

  // A picture that claims 12000 x 12000 pixels (144 MP) is refused before it is decoded.
  const fs::path huge = home.root() / "huge.png";
  // A real 2 x 2 picture is made first, and then only its header is changed.
  made = oxv::process::run({"convert", "-size", "2x2", "xc:white", huge.string()});
  ASSERT_TRUE(made && made->success());
  // The first 12 bytes are the signature (8) and the chunk length (4). The script writes a new
  // type, width and height, keeps the five bytes at 24 to 28, computes the CRC again and goes on
  // with the old data from byte 33 (12 + 4 + 13 + 4). Without a matching CRC the file could be
  // refused as damaged instead of too large.
  auto grown = oxv::process::run({"python3", "-c",
                                  "import struct,sys,zlib\n"
                                  "d=open(sys.argv[1],'rb').read()\n"
                                  "h=b'IHDR'+struct.pack('>II',12000,12000)+d[24:29]\n"
                                  "open(sys.argv[1],'wb').write(d[:12]+h+struct.pack('>I',zlib.crc32(h))+d[33:])\n",
                                  huge.string()});
  ASSERT_TRUE(grown && grown->success()) << (grown ? grown->err : grown.error());
  const fs::path work = home.root() / "work-huge";
  fs::create_directories(work);
  // The route is used without a check because the loop above has already asserted png to webp on
  // the same engine set.
  auto refused = engines->run(*engines->route("png", "webp", {}), huge, work, "huge.webp", within(std::chrono::seconds(60)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RunFailure::Kind::failed);
  EXPECT_NE(refused.error().message.find("megapixels"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(work));
}

// A conversion program that never ends: the deadline or the cancel flag kill it and all it started.
TEST(ConverterEngines, HangingProgramEndsAtDeadlineOrCancel) {
  if (!converter::testing::have_gdal()) return;
  oxv::testing::TempHome home;
  // Process id 12345 gives 7345, so the sleep lasts about two hours and cannot end by itself
  // during the test. The number also serves as the argument by which the process is found, and
  // tests running side by side seldom share it.
  const std::string marker = std::to_string(7000 + ::getpid() % 1000);
  const fs::path script = write_script(home.root() / "ogr2ogr-hangs", "sleep " + marker + "\n");
  oxv::settings::ScopedOverrides overrides;
  overrides.set("OXVANTIS_OGR2OGR", script.string());
  const auto engines = discover(home.root() / "profile");
  const fs::path input = home.root() / "points.geojson";
  write_file(input, kTwoPointsGeoJson);
  auto route = engines->route("geojson", "gpkg", {});
  ASSERT_TRUE(route) << route.error();

  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  auto started = std::chrono::steady_clock::now();
  auto timed_out = engines->run(*route, input, work, "out.gpkg", within(std::chrono::seconds(2)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, RunFailure::Kind::timed_out) << timed_out.error().message;
  // The margin over the two seconds allows for a slow machine, yet stays far below the length of
  // the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  // The probe looks for the sleep and not for the shell that started it, so killing the shell
  // alone would not pass.
  EXPECT_TRUE(oxv::testing::processes_with_argument_gone(marker, std::chrono::seconds(5)));

  // Written by one thread while run reads it in another, hence atomic. It is declared before the
  // thread that uses it and outlives both.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = true;
  });
  started = std::chrono::steady_clock::now();
  // The deadline is 300 seconds away, so an end within 15 can only come from the flag, which is
  // set after half a second.
  auto stopped = engines->run(*route, input, work, "out.gpkg", within(std::chrono::seconds(300), &cancelled));
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, RunFailure::Kind::cancelled) << stopped.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_TRUE(oxv::testing::processes_with_argument_gone(marker, std::chrono::seconds(5)));
}

TEST(ConverterEngines, FailingProgramIsAFailureWithItsMessage) {
  if (!converter::testing::have_gdal()) return;
  oxv::testing::TempHome home;
  const fs::path input = home.root() / "points.geojson";
  write_file(input, kTwoPointsGeoJson);
  // The exit status alone does not decide. A program that exits 0 has still failed if its output
  // is missing or empty, and what it printed then becomes part of the message.
  struct Case {
    std::string setting;
    std::string dst;
    // The body of a shell script that takes the program's place. In the case with the empty
    // output, "$3" is the argument that holds the output path.
    std::string script;
    // A part of the failure's message, not the whole of it.
    std::string message;
  } cases[] = {
      {"OXVANTIS_OGR2OGR", "gpkg", "echo 'ERROR 1: the layer is broken' >&2\nexit 1", "the layer is broken"},
      {"OXVANTIS_OGR2OGR", "gpkg", "echo 'all done'\nexit 0", "ended without writing out.gpkg"},
      {"OXVANTIS_OGR2OGR", "gpkg", ": > \"$3\"\nexit 0", "ended without writing out.gpkg"},  // an empty output
      // LibreOffice says on standard output that it could not load a file, and exits 0.
      {"OXVANTIS_SOFFICE", "pdf", "echo 'Error: source file could not be loaded'\nexit 0",
       "without writing the pdf output: Error: source file could not be loaded"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path script = write_script(home.root() / ("program-" + std::to_string(n)), c.script);
    // Declared inside the loop so that it ends with its case, before the next one replaces another
    // program.
    oxv::settings::ScopedOverrides overrides;
    overrides.set(c.setting, script.string());
    const auto engines = discover(home.root() / "profile");
    // The counter rises here, after the script was named, so program-0 belongs to work-0.
    const fs::path work = home.root() / ("work-" + std::to_string(n++));
    fs::create_directories(work);
    // The target tells which program the case replaces: pdf needs a document as its source, gpkg
    // needs geodata.
    auto route = engines->route(c.dst == "pdf" ? "docx" : "geojson", c.dst, {});
    ASSERT_TRUE(route) << route.error();
    auto produced = engines->run(*route, input, work, "out." + c.dst, within(std::chrono::seconds(30)));
    ASSERT_FALSE(produced) << c.script;
    EXPECT_EQ(produced.error().kind, RunFailure::Kind::failed);
    EXPECT_NE(produced.error().message.find(c.message), std::string::npos) << produced.error().message;
    // Scratch folders are told by a leading dot. Nothing else left in the work folder is judged
    // here, only that no such name remains after a failure.
    for (const auto& entry : fs::directory_iterator(work)) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << "a program's scratch folder stayed: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace converter::engines

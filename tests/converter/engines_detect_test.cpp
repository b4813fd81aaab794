/*
 * Checks how a file's format is told by its content and by its name, and what a probe reads out of
 * office packages. The detection tests build small inputs in memory, write each into a temporary
 * home and compare the answer of detect_format with a format name, where an empty name means that
 * nothing was recognised. The zip and byte-order helpers let the table hold real containers and
 * binary headers. The last test goes through discover and describe instead, with the office
 * program set to a path where nothing exists.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/settings.h"
#include "common/zip.h"
#include "converter/engines.h"
#include "converter/engines_tools.h"
#include "support/temp_home.h"

namespace converter::engines {
namespace {

namespace fs = std::filesystem;
using oxv::testing::write_file;

// Members are added in the order given, so a package that needs its mimetype member first must
// list it first. A failing writer is recorded as a test failure, but the function still returns
// whatever bytes there are.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : members) {
    oxv::zip::EntryOptions options;
    // OpenDocument packages keep this member uncompressed, so the type can be read as plain text
    // near the start of the file.
    if (name == "mimetype") options.method = oxv::zip::Method::stored;
    EXPECT_TRUE(writer.add_file(name, data, options));
  }
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// Most significant byte first: be32(13) gives 00 00 00 0D. The braces build the string from four
// separate characters, so zero bytes are kept and do not end it.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Least significant byte first: le32(1000) gives E8 03 00 00.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG signature and header chunk (with its CRC) claiming this size.
std::string png_header(uint32_t width, uint32_t height) {
  // The explicit length 5 keeps the zero bytes of the literal, which would otherwise end it after
  // two characters.
  std::string data = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // A PNG chunk's CRC covers the type letters and the data but not the length field, which is why
  // data starts with IHDR and the length is added afterwards.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  // The length field counts the data without the four type letters: 4 + 4 + 5 = 13.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + data + be32(static_cast<uint32_t>(crc));
}

// Names and contents disagree in several cases on purpose: really-png.docx must come out as png
// and semicolon.txt as csv, so the content decides and not the extension.
TEST(ConverterDetect, TellsFormatsByContent) {
  oxv::testing::TempHome home;
  // 16 bytes of signature, its zero included, and 84 of padding make 100 bytes, the size of an
  // SQLite file header.
  std::string sqlite = std::string("SQLite format 3\0", 16) + std::string(84, '\0');
  std::string geopackage = sqlite;
  // SQLite keeps an application id at offset 68. It is the only difference between the a.gpkg and
  // plain.sqlite cases, so the signature alone must not give gpkg.
  geopackage.replace(68, 4, "GPKG");
  // A shapefile's 100-byte header mixes byte orders: the file code at offset 0 is big-endian, the
  // version at offset 28 (4 + 24) little-endian. 4 + 24 + 4 + 68 = 100.
  const std::string shapefile = be32(9994) + std::string(24, '\0') + le32(1000) + std::string(68, '\0');
  // The filler puts the value 40 at offset 14 (2 + 12), where a bitmap's second header states its
  // own size. BMW.txt also starts with BM, so those two letters are not enough.
  const std::string bitmap = "BM" + std::string(12, '\0') + le32(40) + std::string(40, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    // Empty for content that is no known format. That is still a successful answer, since the loop
    // asserts that detect_format returned a value.
    std::string format;
  } cases[] = {
      {"a.docx", zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}}), "docx"},
      {"a.xlsx", zip_of({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}}), "xlsx"},
      {"a.pptx", zip_of({{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<p/>"}}), "pptx"},
      {"a.odt", zip_of({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", "<x/>"}}), "odt"},
      {"a.ods", zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}), "ods"},
      {"a.odp", zip_of({{"mimetype", "application/vnd.oasis.opendocument.presentation"}}), "odp"},
      {"plain.zip", zip_of({{"readme.txt", "hello"}}), ""},
      {"a.pdf", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n", "pdf"},
      {"a.rtf", "{\\rtf1\\ansi hello}", "rtf"},
      {"a.html", "<!DOCTYPE html>\n<html><body>hi</body></html>", "html"},
      {"fragment.htm", "<div><body>hi</body></div>", "html"},
      {"a.geojson", converter::testing::kTwoPointsGeoJson, "geojson"},
      {"point.json", R"(  {"coordinates": [1, 2], "type": "Point"})", "geojson"},
      {"other.json", R"({"properties": {"type": "Feature"}, "kind": "x"})", ""},
      {"a.kml", "<?xml version=\"1.0\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document/></kml>", "kml"},
      {"a.gpx", "<?xml version=\"1.0\"?><!-- track --><gpx version=\"1.1\"><wpt lat=\"1\" lon=\"2\"/></gpx>", "gpx"},
      {"a.gpkg", geopackage, "gpkg"},
      {"plain.sqlite", sqlite, ""},
      {"a.shp", shapefile, "shp"},
      {"a.png", png_header(40, 30), "png"},
      {"really-png.docx", png_header(4, 4), "png"},
      {"a.jpg", "\xFF\xD8\xFF\xE0rest", "jpeg"},
      {"a.gif", "GIF89a....", "gif"},
      {"a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {"a.tif", std::string("II*\0\x08\0\0\0", 8), "tiff"},
      {"a.bmp", bitmap, "bmp"},
      {"BMW.txt", "BMW cars are fast\nand loud\n", ""},
      {"a.csv", "name,lon,lat\n\"x, y\",10.5,45.2\nb,11,46\n", "csv"},
      {"semicolon.txt", "a;b;c\n1;2;3\n4;5;6\n", "csv"},
      {"prose.txt", "Hello there, friend.\nThis is not a table\n", ""},
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    const fs::path file = home.root() / c.name;
    write_file(file, c.bytes);
    auto format = detect_format(file);
    ASSERT_TRUE(format) << c.name << ": " << format.error();
    EXPECT_EQ(*format, c.format) << c.name;
  }
}

// What counts here is the kind of file, not its content or name: the pipe is called .csv and is
// refused all the same.
TEST(ConverterDetect, RefusesWhatIsNotARegularFile) {
  oxv::testing::TempHome home;
  const fs::path fifo = home.root() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = home.root() / "real.csv";
  // The target is a readable CSV, so the refusal of the link can only come from its being a link.
  write_file(target, "a,b\n1,2\n");
  const fs::path link = home.root() / "link.csv";
  fs::create_symlink(target, link);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {{fifo, fifo.string() + " is not a regular file"},
               {"/dev/null", "/dev/null is not a regular file"},
               {home.root(), home.root().string() + " is not a regular file"},
               {link, link.string() + " is a symbolic link"}};
  for (const auto& c : cases) {
    auto format = detect_format(c.path);  // a FIFO with no writer must not block here
    ASSERT_FALSE(format) << c.path;
    EXPECT_EQ(format.error(), c.error);
  }
  // Only the failure is checked for a missing file, not its wording.
  EXPECT_FALSE(detect_format(home.root() / "missing.csv"));
}

// Upper case and aliases lead to one name, so a.JPG and a.jpeg both give jpeg. A name that is only
// a dot and letters, such as .csv, has no extension, and a dot in a folder name does not count.
TEST(ConverterDetect, NamesFormatsByExtension) {
  struct Case {
    std::string name;
    std::string format;
  } cases[] = {{"a.JPG", "jpeg"}, {"a.jpeg", "jpeg"}, {"b.HTM", "html"},    {"c.tif", "tiff"},
               {"d.json", "geojson"}, {"e.Shp", "shp"}, {"f.gpkg", "gpkg"}, {"g.docx", "docx"},
               {"noext", ""},       {"h.xyz", ""},      {".csv", ""},       {"dir.d/readme", ""}};
  for (const auto& c : cases) EXPECT_EQ(format_of_extension(c.name), c.format) << c.name;
}

// A probe of an office package reads the counts it states and its sheet names; LibreOffice never runs
// (OXVANTIS_SOFFICE names nothing).
TEST(ConverterDescribe, OfficePackagesTellTheirCounts) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  // Set before discover, so that the engine set is built with this value in force.
  overrides.set("OXVANTIS_SOFFICE", (home.root() / "no-soffice").string());
  const auto engines = discover(home.root() / "profile");
  // One properties part states both counts. The docx case must report 3 pages and the pptx case 4
  // slides, so the format decides which one is read.
  const std::string app = "<?xml version=\"1.0\"?><Properties xmlns=\"http://schemas.openxmlformats.org/"
                          "officeDocument/2006/extended-properties\"><Pages>3</Pages><Slides>4</Slides></Properties>";
  // The second pptx has no properties part, so its slides are counted from the package members:
  // slide1.xml and slide2.xml give 2, and the .rels member is not counted. The xlsx case expects
  // the sheet names in workbook order, with &amp; turned back into &.
  struct Case {
    std::string format;
    std::string bytes;
    std::string member;
    oxv::Json value;
  } cases[] = {
      {"docx", zip_of({{"word/document.xml", "<w:document/>"}, {"docProps/app.xml", app}}), "pages", 3},
      {"pptx", zip_of({{"ppt/presentation.xml", "<p/>"}, {"docProps/app.xml", app}}), "slides", 4},
      {"pptx", zip_of({{"ppt/slides/slide1.xml", "<s/>"}, {"ppt/slides/slide2.xml", "<s/>"}, {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}}),
       "slides", 2},
      {"xlsx", zip_of({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Q1 &amp; Q2\" sheetId=\"1\"/>"
                                           "<sheet name=\"总结\" sheetId=\"2\"/></sheets></workbook>"}}),
       "sheets", oxv::Json::array({"Q1 & Q2", "总结"})},
  };
  for (const auto& c : cases) {
    const fs::path file = home.root() / ("doc." + c.format);
    write_file(file, c.bytes);
    auto facts = engines->describe(file, c.format);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ((*facts)[c.member], c.value) << facts->dump();
    EXPECT_EQ((*facts)["size_bytes"], c.bytes.size());
  }
}

}  // namespace
}  // namespace converter::engines

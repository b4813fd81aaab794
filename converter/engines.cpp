// The real engines: LibreOffice for documents, workbooks and slides, GDAL's ogr2ogr for geodata and
// ImageMagick's convert for pictures. discover() looks once for the programs and for what they can read
// and write; the routes offered are exactly those, so a conversion this machine cannot do is refused
// when it is planned, not when it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/child_environment.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/command_sandbox.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/xml.h"
#include "common/zip.h"
#include "converter/csv_geometry_check.h"
#include "converter/engines.h"
#include "converter/engines_programs.h"
#include "converter/folders.h"
#include "converter/geojson_check.h"

namespace converter::engines {
namespace {

namespace fs = std::filesystem;
using oxv::Json;

constexpr std::string_view kLibreOffice = "libreoffice";
constexpr std::string_view kGdal = "gdal";
constexpr std::string_view kImageMagick = "imagemagick";
// The largest GeoJSON or CSV whose geometries are checked before conversion: it is read whole in memory.
constexpr uint64_t kGeoJsonCheckLimit = 256ull << 20;

// A picture larger than this is refused before ImageMagick decodes it, and ImageMagick itself is held
// to it, so a huge or lying picture fails cleanly instead of filling memory and disk.
constexpr uint64_t kMaxPicturePixels = 128ull * 1000 * 1000;
// How long a conversion waits for LibreOffice while another conversion holds it, between looks at its
// own cancel flag and deadline.
constexpr std::chrono::milliseconds kOfficeWaitStep{200};

const std::vector<std::string> kDocumentFormats = {"docx", "odt", "rtf", "html"};
const std::vector<std::string> kSpreadsheetFormats = {"xlsx", "ods", "csv"};
const std::vector<std::string> kGeoFormats = {"geojson", "shp", "kml", "gpkg", "gpx", "csv"};
const std::vector<std::string> kPictureFormats = {"png", "jpeg", "webp", "tiff", "gif", "bmp"};

std::string family_of(const std::string& format) {
  if (format == "pdf" || format == "docx" || format == "odt" || format == "rtf" || format == "html") return "document";
  if (format == "xlsx" || format == "ods" || format == "csv") return "spreadsheet";
  if (format == "pptx" || format == "odp") return "presentation";
  if (std::find(kGeoFormats.begin(), kGeoFormats.end(), format) != kGeoFormats.end()) return "geodata";
  if (std::find(kPictureFormats.begin(), kPictureFormats.end(), format) != kPictureFormats.end()) return "picture";
  return {};
}

// GDAL's driver for each geodata format; KML is written by LIBKML where GDAL has it.
const std::map<std::string, std::vector<std::string>> kGdalDrivers = {
    {"geojson", {"GeoJSON"}}, {"shp", {"ESRI Shapefile"}}, {"kml", {"LIBKML", "KML"}},
    {"gpkg", {"GPKG"}},       {"gpx", {"GPX"}},            {"csv", {"CSV"}}};

struct Capability {
  bool read = false;
  bool write = false;
};

// The programs found and what they handle.
struct Tools {
  std::optional<fs::path> soffice;
  std::optional<fs::path> ogr2ogr;
  std::optional<fs::path> ogrinfo;
  std::optional<fs::path> gdalsrsinfo;
  std::optional<fs::path> convert;
  std::optional<fs::path> pdfinfo;
  std::map<std::string, Capability> gdal_drivers;    // by GDAL driver name
  std::map<std::string, Capability> magick_formats;  // by lower-case ImageMagick format name
};

// Every pair the engines know, whether or not this machine has the program: a refusal then names
// what is missing instead of calling the pair unknown.
std::vector<Route> all_routes() {
  std::vector<Route> routes;
  const auto add = [&](const std::string& src, const std::string& dst, std::string_view engine) {
    if (src != dst) routes.push_back(Route{src, dst, std::string(engine), {}});
  };
  for (const auto& src : kDocumentFormats) {
    for (const auto* dst : {"pdf", "docx", "odt"}) add(src, dst, kLibreOffice);
  }
  for (const auto& src : kSpreadsheetFormats) {
    for (const auto* dst : {"xlsx", "ods", "csv", "pdf"}) add(src, dst, kLibreOffice);
  }
  for (const auto* src : {"pptx", "odp"}) add(src, "pdf", kLibreOffice);
  add("pptx", "odp", kLibreOffice);
  add("odp", "pptx", kLibreOffice);
  for (const auto& src : kGeoFormats) {
    for (const auto& dst : kGeoFormats) {
      if (src != "csv" || dst != "csv") add(src, dst, kGdal);
    }
  }
  for (const auto& src : kPictureFormats) {
    for (const auto& dst : kPictureFormats) add(src, dst, kImageMagick);
  }
  return routes;
}

std::string debian_package(std::string_view program) {
  if (program == "soffice") return "libreoffice-writer-nogui, libreoffice-calc-nogui, libreoffice-impress-nogui";
  if (program == "ogr2ogr" || program == "ogrinfo" || program == "gdalsrsinfo") return "gdal-bin";
  if (program == "pdfinfo") return "poppler-utils";
  return "imagemagick";
}

std::string missing_program(std::string_view program) {
  return fmt::format("{} is not installed (Debian package {})", program, debian_package(program));
}

// "/home/a b" as a file URL for LibreOffice's -env:UserInstallation.
std::string file_url(const fs::path& path) {
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

// What the profile gets before LibreOffice first starts on it. The last version it has seen is higher
// than any release, so no start counts as the first after an upgrade (which runs a graphics self-test of
// about four seconds before the document opens). Macros are off altogether: a converted document is
// anyone's, and none of its macros or event scripts may run.
constexpr std::string_view kProfileSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\">"
    "<value>99.9</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"MacroSecurityLevel\" "
    "oor:op=\"fuse\"><value>3</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"DisableMacrosExecution\" "
    "oor:op=\"fuse\"><value>true</value></prop></item>\n"
    "</oor:items>\n";

// Makes the kept profile a folder of our own and gives it the settings above when LibreOffice has not
// written its own, or when they lost the macro switch. The file is replaced whole, never written through
// a link.
oxv::Status prepare_profile(const fs::path& folder) {
  OXV_TRY_VOID(folders::ensure_private_folder(folder));
  OXV_TRY_VOID(folders::ensure_private_folder(folder / "user"));
  const fs::path settings = folder / "user" / "registrymodifications.xcu";
  static const std::regex kMacrosOff(R"(oor:name="DisableMacrosExecution"[^>]*>\s*<value>true</value>)");
  struct stat info {};
  if (::lstat(settings.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    auto text = oxv::fs::read_regular_file(settings, 16u << 20);
    if (text && std::regex_search(*text, kMacrosOff)) return {};
  }
  return oxv::fs::write_file_atomic(settings, kProfileSettings, {.sync = false});
}

// Where LibreOffice is installed when no PATH folder has it.
constexpr std::string_view kFixedSoffice[] = {"/usr/bin/soffice", "/usr/local/bin/soffice", "/opt/homebrew/bin/soffice",
                                              "/Applications/LibreOffice.app/Contents/MacOS/soffice",
                                              "/Applications/LibreOfficeDev.app/Contents/MacOS/soffice"};

// Whether `program` answers for its version, as a LibreOffice does.
bool answers_version(const fs::path& program) {
  constexpr std::chrono::seconds kVersionTimeout{30};
  return lookup_output({program.string(), "--version"}, kVersionTimeout).has_value();
}

// LibreOffice as the workbench's slide renders pick it: OXVANTIS_SOFFICE wherever it leads; else soffice,
// then libreoffice, from the PATH folders no other program of this user could rewrite, then the usual
// install places; and when everything is writable (root), the first of them PATH finds that answers for
// its version.
std::optional<fs::path> find_soffice() {
  if (oxv::settings::get_trimmed("OXVANTIS_SOFFICE")) return find_program("OXVANTIS_SOFFICE", "soffice");
  for (const std::string_view name : {std::string_view("soffice"), std::string_view("libreoffice")}) {
    if (auto kept = oxv::process::unreplaceable_on_path(name); kept && answers_version(*kept)) return kept;
  }
  for (const std::string_view place : kFixedSoffice) {
    if (auto any = oxv::process::find_in_path(place); any && !oxv::process::commands_can_replace(*any)) return any;
  }
  for (const std::string_view name : {std::string_view("soffice"), std::string_view("libreoffice")}) {
    if (auto any = oxv::process::find_in_path(name); any && answers_version(*any)) return any;
  }
  for (const std::string_view place : kFixedSoffice) {
    if (auto any = oxv::process::find_in_path(place)) return any;
  }
  return std::nullopt;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

RunFailure failed(std::string message) { return RunFailure{RunFailure::Kind::failed, std::move(message)}; }

Json item(std::string_view level, std::string_view code, std::string message) {
  return Json{{"level", level}, {"code", code}, {"message", std::move(message)}};
}

// A folder inside the work folder for one program's own files, gone when the run ends.
class Scratch {
 public:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  ~Scratch() { (void)oxv::fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  oxv::Status create() const {
    std::error_code error;
    if (!fs::create_directory(path_, error)) return oxv::fail(fmt::format("cannot create {}: {}", path_.string(), error.message()));
    return {};
  }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------------------------
// Reading what the programs print

// `ogrinfo --formats`: "  ESRI Shapefile -vector- (rw+v): ESRI Shapefile".
std::map<std::string, Capability> parse_gdal_formats(const std::string& text) {
  static const std::regex kLine(R"(^\s*(.+?) -([a-z, ]+)- \(([a-z+]+)\):)");
  std::map<std::string, Capability> drivers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kLine) || match[2].str().find("vector") == std::string::npos) continue;
    const std::string flags = match[3].str();
    drivers[match[1].str()] = Capability{flags.find('r') != std::string::npos, flags.find('w') != std::string::npos};
  }
  return drivers;
}

// `convert -list format`: "     PNG* PNG       rw-   Portable Network Graphics".
std::map<std::string, Capability> parse_magick_formats(const std::string& text) {
  static const std::regex kLine(R"(^\s*([A-Za-z0-9-]+)\*?\s+\S+\s+([r-])([w-])[+-]\s)");
  std::map<std::string, Capability> formats;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kLine)) continue;
    formats[oxv::text::ascii_lower(match[1].str())] = Capability{match[2] == "r", match[3] == "w"};
  }
  return formats;
}

struct Layer {
  std::string name;
  std::optional<uint64_t> feature_count;
  std::string geometry_type;
  std::optional<std::string> crs;
};

// `ogrinfo -ro -so -al`: each "Layer name:" starts a layer; the CRS name is the first quoted name of
// the WKT after "Layer SRS WKT:".
std::vector<Layer> parse_layers(const std::string& text) {
  std::vector<Layer> layers;
  std::istringstream lines(text);
  bool srs_next = false;
  for (std::string line; std::getline(lines, line);) {
    if (srs_next && !layers.empty()) {
      srs_next = false;
      const auto open = line.find('"');
      const auto close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close != std::string::npos) layers.back().crs = line.substr(open + 1, close - open - 1);
      continue;
    }
    if (line.rfind("Layer name: ", 0) == 0) {
      layers.push_back(Layer{line.substr(12), std::nullopt, "", std::nullopt});
    } else if (layers.empty()) {
      continue;
    } else if (line.rfind("Geometry: ", 0) == 0) {
      layers.back().geometry_type = line.substr(10);
    } else if (line.rfind("Feature Count: ", 0) == 0) {
      try {
        layers.back().feature_count = std::stoull(line.substr(15));
      } catch (const std::exception&) {
      }
    } else if (line.rfind("Layer SRS WKT:", 0) == 0) {
      srs_next = true;
    }
  }
  return layers;
}

uint64_t total_features(const std::vector<Layer>& layers) {
  uint64_t total = 0;
  for (const auto& layer : layers) total += layer.feature_count.value_or(0);
  return total;
}

// A CSV is read by GDAL with its coordinate columns found by name; the "CSV:" prefix makes GDAL take a
// file whose name does not end in .csv.
std::vector<std::string> gdal_source_args(const fs::path& input, const std::string& format) {
  if (format != "csv") return {input.string()};
  const bool csv_name = oxv::text::ascii_lower(input.extension().string()) == ".csv";
  // The same names the rows are checked by before GDAL reads them.
  return {"-oo", "X_POSSIBLE_NAMES=" + csv_geometry::possible_names(csv_geometry::kLongitudeNames),
          "-oo", "Y_POSSIBLE_NAMES=" + csv_geometry::possible_names(csv_geometry::kLatitudeNames),
          "-oo", "KEEP_GEOM_COLUMNS=NO",
          csv_name ? input.string() : "CSV:" + input.string()};
}

oxv::Result<std::string> zip_member(const oxv::zip::Reader& zip, std::string_view name) {
  const auto index = zip.find(name);
  if (!index) return oxv::fail(fmt::format("no {}", name));
  return zip.read(*index, 16u << 20);
}

// The text of the first element named `local` in an XML part, or nothing.
std::optional<std::string> element_text(std::string_view xml, std::string_view local) {
  oxv::xml::Tokenizer tokens(xml);
  bool inside = false;
  while (true) {
    auto event = tokens.next();
    if (!event || (*event)->kind == oxv::xml::EventKind::end_of_input) return std::nullopt;
    const auto& e = **event;
    if (e.kind == oxv::xml::EventKind::start_element && e.name.local == local) {
      inside = true;
    } else if (inside && e.kind == oxv::xml::EventKind::text) {
      return std::string(e.text);
    } else if (inside) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> sheet_names(std::string_view workbook) {
  std::vector<std::string> names;
  oxv::xml::Tokenizer tokens(workbook);
  while (true) {
    auto event = tokens.next();
    if (!event || (*event)->kind == oxv::xml::EventKind::end_of_input) break;
    const auto& e = **event;
    if ((e.kind == oxv::xml::EventKind::empty_element || e.kind == oxv::xml::EventKind::start_element) &&
        e.name.local == "sheet") {
      if (const auto* name = e.attribute("name")) names.emplace_back(name->value);
    }
  }
  return names;
}

std::optional<uint64_t> count_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return std::stoull(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------------

class RealEngines final : public EngineSet {
 public:
  RealEngines(fs::path profile_dir, Tools tools) : profile_dir_(std::move(profile_dir)), tools_(std::move(tools)) {
    for (auto& route : all_routes()) {
      if (available(route)) routes_.push_back(std::move(route));
    }
  }

  Json manifest() const override {
    std::set<std::string> inputs;
    std::set<std::string> outputs;
    Json directions = Json::array();
    Json families = Json::object();
    for (const auto& route : routes_) {
      inputs.insert(route.src);
      outputs.insert(route.dst);
      directions.push_back({{"from", route.src}, {"to", route.dst}, {"engine", route.engine}});
    }
    for (const auto& format : inputs) families[format] = family_of(format);
    for (const auto& format : outputs) families[format] = family_of(format);
    const auto engine = [](const std::optional<fs::path>& program) {
      return Json{{"available", program.has_value()}, {"program", program ? Json(program->string()) : Json()}};
    };
    Json engines = Json::object();
    engines[std::string(kLibreOffice)] = engine(tools_.soffice);
    engines[std::string(kGdal)] = engine(gdal_ready() ? tools_.ogr2ogr : std::nullopt);
    engines[std::string(kImageMagick)] = engine(tools_.magick_formats.empty() ? std::nullopt : tools_.convert);
    return Json{{"engine_id", "oxvantis-converter"},
                {"version", "1.0.0"},
                {"formats", {{"inputs", Json(inputs)}, {"outputs", Json(outputs)}}},
                {"metadata", {{"capability_directions", std::move(directions)}, {"engines", std::move(engines)},
                              {"families", std::move(families)}}}};
  }

  oxv::Result<Json> describe(const fs::path& file, const std::string& format) const override {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) return oxv::fail(fmt::format("cannot read {}: {}", file.string(), error.message()));
    Json facts{{"format", format}, {"family", family_of(format)}, {"size_bytes", size}};
    const fs::path input = fs::absolute(file);
    if (format == "pdf") {
      if (!tools_.pdfinfo) return oxv::fail(missing_program("pdfinfo"));
      OXV_TRY(auto pages, pdf_pages(input));
      facts["pages"] = pages;
    } else if (format == "docx" || format == "xlsx" || format == "pptx") {
      describe_ooxml(input, format, facts);
    } else if (family_of(format) == "geodata" && format != "csv") {
      if (!tools_.ogrinfo) return oxv::fail(missing_program("ogrinfo"));
      OXV_TRY(auto layers, read_layers(input, format));
      Json list = Json::array();
      for (const auto& layer : layers) {
        list.push_back({{"name", layer.name},
                        {"feature_count", layer.feature_count ? Json(*layer.feature_count) : Json()},
                        {"geometry_type", layer.geometry_type},
                        {"crs", layer.crs ? Json(*layer.crs) : Json()}});
      }
      facts["layers"] = std::move(list);
    } else if (family_of(format) == "picture") {
      if (!tools_.convert) return oxv::fail(missing_program("convert"));
      OXV_TRY(auto size_px, picture_size(input, format));
      facts["width"] = size_px.first;
      facts["height"] = size_px.second;
    }
    return facts;
  }

  oxv::Result<Route> route(const std::string& src_in, const std::string& dst_in, const Params& params) const override {
    const std::string src = canonical_format(src_in);
    const std::string dst = canonical_format(dst_in);
    for (const auto& tiled : {src, dst}) {
      if (tiled == "3dtiles" || tiled == "b3dm") {
        return oxv::fail(fmt::format(
            "tiled 3D output ({}) is not available: this converter has no engine that writes 3D tiles", tiled));
      }
    }
    if (family_of(src).empty()) return oxv::fail(fmt::format("unknown source format: {}", src_in));
    if (family_of(dst).empty()) return oxv::fail(fmt::format("unknown target format: {}", dst_in));
    if (src == dst) return oxv::fail(fmt::format("the file is already {}: nothing to convert", src));

    const auto known = all_routes();
    const auto pair = std::find_if(known.begin(), known.end(), [&](const Route& r) { return r.src == src && r.dst == dst; });
    if (pair == known.end()) return oxv::fail(fmt::format("cannot convert {} to {}", src, dst));
    const auto offered = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.src == src && r.dst == dst; });
    if (offered == routes_.end()) {
      return oxv::fail(fmt::format("cannot convert {} to {} on this machine: {}", src, dst, why_unavailable(*pair)));
    }

    Route route = *offered;
    const bool geo = route.engine == kGdal;
    for (const auto& [name, set] : {std::pair{"src_crs", params.src_crs.has_value()},
                                    std::pair{"dst_crs", params.dst_crs.has_value()},
                                    std::pair{"src_epsg", params.src_epsg.has_value()}}) {
      if (set && !geo) return oxv::fail(fmt::format("{} applies only to geodata conversions, not {} to {}", name, src, dst));
    }
    if (params.src_crs && params.src_epsg) return oxv::fail("give either src_crs or src_epsg, not both");
    if (params.src_crs) {
      OXV_TRY_VOID(check_crs(*params.src_crs));
      route.params.src_crs = std::string(oxv::text::trim(*params.src_crs));
    }
    if (params.src_epsg) {
      OXV_TRY_VOID(check_crs(fmt::format("EPSG:{}", *params.src_epsg)));
      route.params.src_epsg = params.src_epsg;
    }
    if (params.dst_crs) {
      OXV_TRY_VOID(check_crs(*params.dst_crs));
      route.params.dst_crs = std::string(oxv::text::trim(*params.dst_crs));
    }
    return route;
  }

  std::expected<Produced, RunFailure> run(const Route& route, const fs::path& input_in, const fs::path& work_dir,
                                          const std::string& output_name, const RunControl& control) const override {
    if (!is_plain_name(output_name)) return std::unexpected(failed(fmt::format("invalid output file name: {}", output_name)));
    std::error_code error;
    const fs::path input = fs::absolute(input_in, error);
    if (error) return std::unexpected(failed(fmt::format("cannot resolve {}: {}", input_in.string(), error.message())));
    const bool offered = std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
      return r.src == route.src && r.dst == route.dst && r.engine == route.engine;
    });
    if (!offered) {
      return std::unexpected(failed(fmt::format("cannot convert {} to {} with {} on this machine", route.src, route.dst, route.engine)));
    }
    Produced produced;
    std::expected<void, RunFailure> ran;
    if (route.engine == kLibreOffice) {
      ran = run_office(route, input, work_dir, output_name, control, produced);
    } else if (route.engine == kGdal) {
      ran = run_gdal(route, input, work_dir, output_name, control, produced);
    } else {
      ran = run_magick(route, input, work_dir, output_name, control, produced);
    }
    if (!ran) return std::unexpected(ran.error());
    return produced;
  }

 private:
  bool gdal_ready() const { return tools_.ogr2ogr && tools_.ogrinfo && !tools_.gdal_drivers.empty(); }

  std::optional<std::string> gdal_driver(const std::string& format, bool write) const {
    const auto names = kGdalDrivers.find(format);
    if (names == kGdalDrivers.end()) return std::nullopt;
    for (const auto& name : names->second) {
      const auto found = tools_.gdal_drivers.find(name);
      if (found != tools_.gdal_drivers.end() && (write ? found->second.write : found->second.read)) return name;
    }
    return std::nullopt;
  }

  bool magick_can(const std::string& format, bool write) const {
    const auto found = tools_.magick_formats.find(format);
    return found != tools_.magick_formats.end() && (write ? found->second.write : found->second.read);
  }

  bool available(const Route& route) const {
    if (route.engine == kLibreOffice) return tools_.soffice.has_value();
    if (route.engine == kGdal) return gdal_ready() && gdal_driver(route.src, false) && gdal_driver(route.dst, true);
    return tools_.convert && magick_can(route.src, false) && magick_can(route.dst, true);
  }

  std::string why_unavailable(const Route& route) const {
    if (route.engine == kLibreOffice) return missing_program("soffice");
    if (route.engine == kGdal) {
      if (!tools_.ogr2ogr) return missing_program("ogr2ogr");
      if (!tools_.ogrinfo || tools_.gdal_drivers.empty()) return missing_program("ogrinfo");
      if (!gdal_driver(route.src, false)) return fmt::format("GDAL has no driver that reads {}", route.src);
      return fmt::format("GDAL has no driver that writes {}", route.dst);
    }
    if (!tools_.convert) return missing_program("convert");
    if (!magick_can(route.src, false)) return fmt::format("ImageMagick cannot read {}", route.src);
    return fmt::format("ImageMagick cannot write {}", route.dst);
  }

  static std::string canonical_format(const std::string& format) {
    const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(format));
    if (lowered == "3dtiles" || lowered == "b3dm" || lowered.empty()) return lowered;
    const std::string by_extension = format_of_extension("x." + lowered);
    return by_extension.empty() ? lowered : by_extension;
  }

  // A coordinate system GDAL knows. A text that reads as an option or as a path is refused before GDAL
  // sees it: GDAL would read the file it names.
  oxv::Status check_crs(const std::string& crs_in) const {
    const std::string crs(oxv::text::trim(crs_in));
    if (crs.empty() || crs.front() == '-' || crs.front() == '/' || crs.front() == '.' || crs.front() == '~') {
      return oxv::fail(fmt::format("unknown coordinate system: {}", crs_in));
    }
    if (!tools_.gdalsrsinfo) return oxv::fail(fmt::format("cannot check the coordinate system {}: {}", crs, missing_program("gdalsrsinfo")));
    auto checked = lookup_output({tools_.gdalsrsinfo->string(), "-o", "wkt2", crs});
    if (!checked) return oxv::fail(fmt::format("unknown coordinate system: {} ({})", crs, output_tail(checked.error(), 300)));
    return {};
  }

  oxv::Result<uint64_t> pdf_pages(const fs::path& pdf) const {
    OXV_TRY(auto info, lookup_output({tools_.pdfinfo->string(), pdf.string()}));
    static const std::regex kPages(R"((^|\n)Pages:\s+(\d+))");
    std::smatch match;
    if (!std::regex_search(info, match, kPages)) return oxv::fail(fmt::format("pdfinfo gave no page count for {}", pdf.string()));
    return std::stoull(match[2].str());
  }

  // Counts an office package states itself (docProps/app.xml) and an XLSX's sheet names: no
  // LibreOffice run for a probe.
  static void describe_ooxml(const fs::path& file, const std::string& format, Json& facts) {
    oxv::zip::ReadOptions options;
    options.max_entries = 200000;
    auto zip = oxv::zip::Reader::open(file, options);
    if (!zip) return;
    if (auto app = zip_member(*zip, "docProps/app.xml")) {
      if (format == "docx") {
        if (auto pages = count_of(element_text(*app, "Pages"))) facts["pages"] = *pages;
      } else if (format == "pptx") {
        if (auto slides = count_of(element_text(*app, "Slides"))) facts["slides"] = *slides;
      }
    }
    if (format == "pptx" && !facts.contains("slides")) {
      static const std::regex kSlide(R"(^ppt/slides/slide\d+\.xml$)");
      facts["slides"] = std::count_if(zip->entries().begin(), zip->entries().end(),
                                      [](const auto& entry) { return std::regex_match(entry.name, kSlide); });
    }
    if (format == "xlsx") {
      if (auto workbook = zip_member(*zip, "xl/workbook.xml")) facts["sheets"] = sheet_names(*workbook);
    }
  }

  oxv::Result<std::vector<Layer>> read_layers(const fs::path& file, const std::string& format) const {
    std::vector<std::string> argv = {tools_.ogrinfo->string(), "-ro", "-so", "-al"};
    for (auto& arg : gdal_source_args(file, format)) argv.push_back(std::move(arg));
    OXV_TRY(auto text, lookup_output(argv));
    return parse_layers(text);
  }

  // Width and height without decoding the pixels. ImageMagick reads the picture through a link of a
  // fixed name: it would take globs, "[...]" frame lists and "format:" prefixes in the real name.
  oxv::Result<std::pair<uint64_t, uint64_t>> picture_size(const fs::path& file, const std::string& format) const {
    OXV_TRY(auto temp, oxv::fs::private_temp_dir());
    Scratch scratch(temp / ("picture-" + oxv::ids::new_id("probe")));
    OXV_TRY_VOID(scratch.create());
    std::error_code error;
    fs::create_symlink(file, scratch.path() / "in", error);
    if (error) return oxv::fail(fmt::format("cannot read {}: {}", file.string(), error.message()));
    return picture_size_in(scratch.path(), format + ":in[0]");
  }

  oxv::Result<std::pair<uint64_t, uint64_t>> picture_size_in(const fs::path& folder, const std::string& name) const {
    auto output = lookup_output({tools_.convert->string(), "-ping", name, "-format", "%w %h", "info:"}, kLookupTimeout, folder);
    if (!output) return oxv::fail(fmt::format("ImageMagick cannot read the picture (damaged, or beyond its size limits): {}", output.error()));
    uint64_t width = 0;
    uint64_t height = 0;
    std::istringstream numbers(*output);
    if (!(numbers >> width >> height)) return oxv::fail(fmt::format("ImageMagick gave no picture size: {}", output_tail(*output, 200)));
    return std::pair{width, height};
  }

  // The main file first, then what the program wrote beside it (a shapefile's .shx, .dbf, .prj, .cpg).
  static std::expected<std::vector<std::string>, RunFailure> produced_files(const fs::path& work_dir,
                                                                            const std::string& output_name,
                                                                            const std::string& program) {
    struct stat info {};
    if (::lstat((work_dir / output_name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
      return std::unexpected(failed(fmt::format("{} ended without writing {}", program, output_name)));
    }
    std::vector<std::string> files = {output_name};
    std::vector<std::string> others;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work_dir, error)) {
      const std::string name = entry.path().filename().string();
      if (name != output_name && entry.is_regular_file(error) && !entry.is_symlink(error)) others.push_back(name);
    }
    std::sort(others.begin(), others.end());
    files.insert(files.end(), others.begin(), others.end());
    return files;
  }

  std::expected<void, RunFailure> wait_for_office(std::unique_lock<std::timed_mutex>& lock, const RunControl& control) const {
    const bool has_deadline = control.deadline != std::chrono::steady_clock::time_point{};
    while (!lock.try_lock_for(kOfficeWaitStep)) {
      if (control.cancelled != nullptr && control.cancelled->load()) {
        return std::unexpected(RunFailure{RunFailure::Kind::cancelled, "the conversion was cancelled"});
      }
      if (has_deadline && std::chrono::steady_clock::now() >= control.deadline) {
        return std::unexpected(RunFailure{RunFailure::Kind::timed_out, "LibreOffice stayed busy with another conversion until the deadline"});
      }
    }
    return {};
  }

  std::expected<void, RunFailure> run_office(const Route& route, const fs::path& input, const fs::path& work_dir,
                                             const std::string& output_name, const RunControl& control,
                                             Produced& produced) const {
    static const std::map<std::string, std::string> kFilters = {
        {"pdf", "pdf"},
        {"docx", "docx:MS Word 2007 XML"},
        {"odt", "odt:writer8"},
        {"xlsx", "xlsx:Calc MS Excel 2007 XML"},
        {"ods", "ods:calc8"},
        {"csv", "csv:Text - txt - csv (StarCalc):44,34,76"},  // comma, double quote, UTF-8
        {"pptx", "pptx:Impress MS PowerPoint 2007 XML"},
        {"odp", "odp:impress8"}};
    std::unique_lock<std::timed_mutex> lock(office_lock_, std::defer_lock);
    OXV_TRY_VOID(wait_for_office(lock, control));
    std::error_code error;
    if (auto prepared = prepare_profile(profile_dir_); !prepared)
      return std::unexpected(failed("the LibreOffice profile cannot be used: " + prepared.error()));
    Scratch out(work_dir / ".soffice-out");
    if (auto made = out.create(); !made) return std::unexpected(failed(made.error()));

    std::vector<std::string> argv = {tools_.soffice->string(), "--headless", "--norestore", "--nologo",
                                     "-env:UserInstallation=" + file_url(fs::absolute(profile_dir_))};
    // A CSV is read as UTF-8 with commas whatever its name; an HTML page as a Writer document, which
    // every document filter can export (the web view cannot write DOCX or ODT).
    if (route.src == "csv") argv.push_back("--infilter=Text - txt - csv (StarCalc):44,34,76,1");
    if (route.src == "html") argv.push_back("--infilter=HTML (StarWriter)");
    argv.insert(argv.end(), {"--convert-to", kFilters.at(route.dst), "--outdir", out.path().string(), input.string()});
    // LibreOffice listens on a single-instance pipe in /tmp that takes a command line from whoever
    // connects, a command of the workbench's run included: where the kernel allows it, its /tmp and
    // /var/tmp are a folder of this program's private area instead, which those commands see empty.
    oxv::process::SpawnOptions spawn;
    std::optional<Scratch> tmp;
    if (!oxv::process::private_tmp_refusal()) {
      if (auto area = oxv::fs::instance_private_dir()) {
        tmp.emplace(*area / ("office-tmp-" + oxv::ids::new_id("run")));
        if (auto made = tmp->create(); !made) return std::unexpected(failed(made.error()));
        spawn.private_tmp = tmp->path();
        spawn.private_tmp_keep = {work_dir, profile_dir_, input};
        // The suite draws with the user's fonts, as the user's own office programs do.
        spawn.environment = oxv::process::own_child_environment(
            {.home = oxv::process::OwnChildEnvironment::Home::user, .desktop = false, .settings = {}});
        oxv::process::set_environment_value(*spawn.environment, "TMPDIR", tmp->path().string());
      }
    }
    OXV_TRY(const std::string said, run_controlled(argv, out.path(), control, std::move(spawn)));

    std::optional<fs::path> written;
    for (const auto& entry : fs::directory_iterator(out.path(), error)) {
      if (entry.is_regular_file(error) && entry.path().extension() == "." + route.dst) written = entry.path();
    }
    // LibreOffice exits 0 when it cannot load the input ("Error: source file could not be loaded").
    if (!written) {
      return std::unexpected(failed(fmt::format("LibreOffice ended without writing the {} output: {}", route.dst,
                                                said.empty() ? "it gave no reason" : said)));
    }
    if (oxv::fs::rename_no_replace(*written, work_dir / output_name) != 0) {
      return std::unexpected(failed(fmt::format("cannot move the output to {}", (work_dir / output_name).string())));
    }
    OXV_TRY(produced.files, produced_files(work_dir, output_name, "LibreOffice"));
    produced.report.push_back(
        Json{{"level", "info"}, {"code", "engine"}, {"message", fmt::format("converted by LibreOffice ({} to {})", route.src, route.dst)},
             {"engine", kLibreOffice}, {"program", tools_.soffice->string()}});
    if (route.dst == "pdf") check_pdf(work_dir / output_name, produced);
    return {};
  }

  void check_pdf(const fs::path& pdf, Produced& produced) const {
    if (!tools_.pdfinfo) {
      produced.report.push_back(item("warning", "pdf_not_checked", "the PDF's pages were not counted: " + missing_program("pdfinfo")));
      return;
    }
    auto pages = pdf_pages(pdf);
    if (!pages) {
      produced.report.push_back(item("warning", "pdf_unreadable", "pdfinfo cannot read the PDF written: " + pages.error()));
    } else {
      Json pages_item = item("info", "pdf_pages", fmt::format("the PDF has {} page(s)", *pages));
      pages_item["pages"] = *pages;
      produced.report.push_back(std::move(pages_item));
    }
  }

  std::expected<void, RunFailure> run_gdal(const Route& route, const fs::path& input, const fs::path& work_dir,
                                           const std::string& output_name, const RunControl& control,
                                           Produced& produced) const {
    // These drivers make a folder of files for any other name.
    if ((route.dst == "shp" || route.dst == "csv" || route.dst == "kml") &&
        oxv::text::ascii_lower(fs::path(output_name).extension().string()) != "." + route.dst) {
      return std::unexpected(failed(fmt::format("a {} output is written to a name ending in .{}, not {}", route.dst, route.dst, output_name)));
    }
    const std::string driver = gdal_driver(route.dst, true).value_or(route.dst);
    std::vector<std::string> argv = {tools_.ogr2ogr->string(), "-f", driver};
    if (route.dst == "csv") argv.insert(argv.end(), {"-lco", "GEOMETRY=AS_XY"});
    if (route.dst == "gpx") argv.insert(argv.end(), {"-dsco", "GPX_USE_EXTENSIONS=YES"});
    std::optional<std::string> source_crs = route.params.src_crs;
    if (!source_crs && route.params.src_epsg) source_crs = fmt::format("EPSG:{}", *route.params.src_epsg);
    // A CSV's coordinates carry no coordinate system: longitude and latitude unless told otherwise.
    if (!source_crs && route.src == "csv") source_crs = "EPSG:4326";
    if (route.params.dst_crs) {
      if (source_crs) argv.insert(argv.end(), {"-s_srs", *source_crs});
      argv.insert(argv.end(), {"-t_srs", *route.params.dst_crs});
    } else if (source_crs) {
      // Without a target there is nothing to reproject: the source system is stated on the output.
      argv.insert(argv.end(), {"-a_srs", *source_crs});
    }
    argv.push_back((work_dir / output_name).string());
    for (auto& arg : gdal_source_args(input, route.src)) argv.push_back(std::move(arg));
    std::optional<geojson::GeometryCheck> geometries;
    if (route.src == "geojson") {
      OXV_TRY(geometries, check_geojson(input, produced));
    } else if (route.src == "csv") {
      // Coordinates with no coordinate system given are longitude and latitude (see above): out of
      // their range they are no position on the earth.
      const bool longitude_latitude = oxv::text::equal_ignoring_ascii_case(oxv::text::trim(*source_crs), "EPSG:4326");
      OXV_TRY(geometries, check_csv(input, longitude_latitude, produced));
    }
    OXV_TRY_VOID(run_controlled(argv, work_dir, control));
    OXV_TRY(produced.files, produced_files(work_dir, output_name, "ogr2ogr"));
    produced.report.push_back(Json{{"level", "info"}, {"code", "engine"},
                                   {"message", fmt::format("converted by GDAL ogr2ogr ({} to {}, driver {})", route.src, route.dst, driver)},
                                   {"engine", kGdal}, {"program", tools_.ogr2ogr->string()}});
    if (geometries && geometries->without_geometry > 0) report_without_geometry(*geometries, produced);
    return check_features(route, input, work_dir / output_name, produced);
  }

  // A GeoJSON's geometries before GDAL reads it, which would turn one it cannot read into none without
  // a word. A file too large to look at whole is converted unchecked, and the report says so.
  static std::expected<std::optional<geojson::GeometryCheck>, RunFailure> check_geojson(const fs::path& input,
                                                                                        Produced& produced) {
    auto text = oxv::fs::read_regular_file(input, kGeoJsonCheckLimit);
    if (!text) {
      if (text.error().kind == oxv::fs::ReadErrorKind::too_large) {
        produced.report.push_back(item("warning", "geometry_not_checked",
                                       fmt::format("the GeoJSON is larger than {} MiB, so its geometries were not checked: a "
                                                   "feature whose geometry GDAL cannot read is written without one",
                                                   kGeoJsonCheckLimit >> 20)));
      }
      return std::nullopt;  // unreadable: GDAL says why
    }
    auto check = geojson::check_geometries(*text);
    if (!check) return std::unexpected(failed(check.error()));
    return *check;
  }

  // A CSV's rows before GDAL reads them, which would turn a row whose coordinates are not numbers
  // into one without geometry without a word.
  static std::expected<std::optional<geojson::GeometryCheck>, RunFailure> check_csv(const fs::path& input,
                                                                                    bool longitude_latitude,
                                                                                    Produced& produced) {
    auto text = oxv::fs::read_regular_file(input, kGeoJsonCheckLimit);
    if (!text) {
      if (text.error().kind == oxv::fs::ReadErrorKind::too_large) {
        produced.report.push_back(item("warning", "geometry_not_checked",
                                       fmt::format("the CSV is larger than {} MiB, so its coordinates were not checked: a "
                                                   "row whose coordinates GDAL cannot read is written without geometry",
                                                   kGeoJsonCheckLimit >> 20)));
      }
      return std::nullopt;  // unreadable: GDAL says why
    }
    auto check = csv_geometry::check_rows(*text, longitude_latitude);
    if (!check) return std::unexpected(failed(check.error()));
    return *check;
  }

  static void report_without_geometry(const geojson::GeometryCheck& check, Produced& produced) {
    std::string names;
    for (const auto& name : check.named) names += (names.empty() ? "" : ", ") + name;
    if (check.without_geometry > check.named.size()) names += fmt::format(" and {} more", check.without_geometry - check.named.size());
    Json warning = item("warning", "features_without_geometry",
                        fmt::format("{} feature(s) of the input have no geometry and were written without one: {}",
                                    check.without_geometry, names));
    warning["feature_count"] = check.without_geometry;
    warning["features"] = check.named;
    produced.report.push_back(std::move(warning));
  }

  // Features per layer of the output, compared with the input's: a difference is worth a warning, a
  // CSV that gave no geometry at all is a failure (it had no coordinate columns).
  std::expected<void, RunFailure> check_features(const Route& route, const fs::path& input, const fs::path& output,
                                                 Produced& produced) const {
    auto written = read_layers(output, route.dst);
    if (!written) {
      produced.report.push_back(item("warning", "features_not_checked", "ogrinfo cannot read the output: " + written.error()));
      return {};
    }
    for (const auto& layer : *written) {
      Json layer_item = item("info", "layer_features", fmt::format("layer {} has {} feature(s)", layer.name, layer.feature_count.value_or(0)));
      layer_item["layer"] = layer.name;
      layer_item["feature_count"] = layer.feature_count ? Json(*layer.feature_count) : Json();
      layer_item["geometry_type"] = layer.geometry_type;
      layer_item["crs"] = layer.crs ? Json(*layer.crs) : Json();
      produced.report.push_back(std::move(layer_item));
    }
    if (route.src == "csv" && route.dst != "csv" &&
        std::all_of(written->begin(), written->end(), [](const Layer& l) { return l.geometry_type == "None"; })) {
      return std::unexpected(failed("the CSV has no coordinate columns (such as lon/lat or x/y), so no geometry was written"));
    }
    auto read = read_layers(input, route.src);
    if (read && total_features(*read) != total_features(*written)) {
      Json warning = item("warning", "feature_count_changed",
                          fmt::format("the input has {} feature(s), the output {}", total_features(*read), total_features(*written)));
      warning["input_features"] = total_features(*read);
      warning["output_features"] = total_features(*written);
      produced.report.push_back(std::move(warning));
    }
    return {};
  }

  std::expected<void, RunFailure> run_magick(const Route& route, const fs::path& input, const fs::path& work_dir,
                                             const std::string& output_name, const RunControl& control,
                                             Produced& produced) const {
    // ImageMagick works on fixed names in a folder of its own: the real names could hold globs, frame
    // lists, "%d" patterns or "format:" prefixes it would act on.
    Scratch scratch(work_dir / ".convert");
    if (auto made = scratch.create(); !made) return std::unexpected(failed(made.error()));
    std::error_code error;
    fs::create_symlink(input, scratch.path() / "in", error);
    if (error) return std::unexpected(failed(fmt::format("cannot read {}: {}", input.string(), error.message())));
    const std::string source = route.src + ":in";
    auto size = picture_size_in(scratch.path(), source + "[0]");
    if (!size) return std::unexpected(failed(size.error()));
    if (size->first * size->second > kMaxPicturePixels) {
      return std::unexpected(failed(fmt::format("the picture has {}x{} pixels, more than the limit of {} megapixels",
                                                size->first, size->second, kMaxPicturePixels / 1000000)));
    }
    // Formats that hold one picture get the first frame of an animation or a multi-page TIFF.
    const bool single_frame = route.dst == "png" || route.dst == "jpeg" || route.dst == "bmp";
    const std::vector<std::string> argv = {tools_.convert->string(), "-limit", "area", "128MP", "-limit", "memory", "256MiB",
                                           "-limit", "map", "512MiB", "-limit", "disk", "1GiB",
                                           single_frame ? source + "[0]" : source, route.dst + ":out"};
    OXV_TRY_VOID(run_controlled(argv, scratch.path(), control));
    struct stat info {};
    if (::lstat((scratch.path() / "out").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(failed(fmt::format("ImageMagick ended without writing the {} picture", route.dst)));
    }
    if (oxv::fs::rename_no_replace(scratch.path() / "out", work_dir / output_name) != 0) {
      return std::unexpected(failed(fmt::format("cannot move the output to {}", (work_dir / output_name).string())));
    }
    OXV_TRY(produced.files, produced_files(work_dir, output_name, "ImageMagick"));
    produced.report.push_back(Json{{"level", "info"}, {"code", "engine"},
                                   {"message", fmt::format("converted by ImageMagick ({} to {})", route.src, route.dst)},
                                   {"engine", kImageMagick}, {"program", tools_.convert->string()}});
    fs::remove(scratch.path() / "in", error);
    fs::create_symlink(work_dir / output_name, scratch.path() / "in", error);
    auto written = picture_size_in(scratch.path(), route.dst + ":in[0]");
    if (!written) {
      produced.report.push_back(item("warning", "picture_unreadable", "ImageMagick cannot read the picture written: " + written.error()));
    } else {
      Json size_item = item("info", "picture_size", fmt::format("the picture is {}x{} pixels", written->first, written->second));
      size_item["width"] = written->first;
      size_item["height"] = written->second;
      produced.report.push_back(std::move(size_item));
    }
    return {};
  }

  fs::path profile_dir_;
  Tools tools_;
  std::vector<Route> routes_;
  // One LibreOffice at a time: two instances on one profile would fight over it.
  mutable std::timed_mutex office_lock_;
};

}  // namespace

std::unique_ptr<EngineSet> discover(const fs::path& profile_dir) {
  Tools tools;
  tools.soffice = find_soffice();
  tools.ogr2ogr = find_program("OXVANTIS_OGR2OGR", "ogr2ogr");
  tools.ogrinfo = find_program("OXVANTIS_OGRINFO", "ogrinfo");
  tools.convert = find_program("OXVANTIS_IMAGEMAGICK", "convert");
  tools.pdfinfo = oxv::process::find_in_path("pdfinfo");
  // gdalsrsinfo comes with ogrinfo: beside it first, so a chosen GDAL is asked about its own systems.
  if (tools.ogrinfo) tools.gdalsrsinfo = oxv::process::find_in_path((tools.ogrinfo->parent_path() / "gdalsrsinfo").string());
  if (!tools.gdalsrsinfo) tools.gdalsrsinfo = oxv::process::find_in_path("gdalsrsinfo");

  constexpr std::chrono::seconds kDiscoveryTimeout{15};
  if (tools.ogrinfo) {
    if (auto formats = lookup_output({tools.ogrinfo->string(), "--formats"}, kDiscoveryTimeout)) {
      tools.gdal_drivers = parse_gdal_formats(*formats);
    }
  }
  if (tools.convert) {
    if (auto formats = lookup_output({tools.convert->string(), "-list", "format"}, kDiscoveryTimeout)) {
      tools.magick_formats = parse_magick_formats(*formats);
    }
  }
  return std::make_unique<RealEngines>(profile_dir, std::move(tools));
}

}  // namespace converter::engines

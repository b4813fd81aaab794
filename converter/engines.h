// The converter's engines: what a file is (by its content), what it holds, which conversions this
// machine can really do, and running one of them into a work folder. Documents go through LibreOffice,
// geodata through GDAL's ogr2ogr, pictures through ImageMagick; a conversion whose program is missing is
// not offered.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace converter::engines {

// The format a file's content shows: "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "rtf", "html",
// "csv", "geojson", "kml", "gpx", "gpkg", "shp", "png", "jpeg", "webp", "tiff", "gif", "bmp"; empty when
// none of these. The file must be a regular file (it is opened without following a link, without
// blocking, and checked to be one); otherwise an error text names the fault.
oxv::Result<std::string> detect_format(const std::filesystem::path& file);

// The format a path's extension names (".jpg" and ".jpeg" both "jpeg", ".htm" "html", ".tif" "tiff",
// ".json" "geojson"...), empty when none; compared without case.
std::string format_of_extension(const std::filesystem::path& file);

// Conversion parameters as the workbench sends them in a plan (absent or null members are not set).
struct Params {
  std::optional<std::string> src_crs;
  std::optional<std::string> dst_crs;
  std::optional<std::uint32_t> src_epsg;
};

// One conversion this machine can do.
struct Route {
  std::string src;     // format id
  std::string dst;     // format id
  std::string engine;  // "libreoffice", "gdal" or "imagemagick"
  Params params;
};

// Stops a running conversion: cancelled when set, failed when the deadline passes.
struct RunControl {
  const std::atomic<bool>* cancelled = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// What a conversion wrote into its work folder: the files by name (the main one first, then companions
// such as a shapefile's .shx/.dbf/.prj/.cpg), and report items
// ({"level": "info"|"warning"|"error", "code", "message", ...} objects).
struct Produced {
  std::vector<std::string> files;
  oxv::Json report = oxv::Json::array();
};

// How a run ended when it did not produce: cancelled, timed out or failed, with the text to show.
struct RunFailure {
  enum class Kind { failed, cancelled, timed_out };
  Kind kind = Kind::failed;
  std::string message;
};

// The conversions a converter offers. The protocol side holds one of these; discover() gives the real
// one, tests may give another.
class EngineSet {
 public:
  virtual ~EngineSet() = default;

  // {"engine_id": "oxvantis-converter", "version", "formats": {"inputs": [...], "outputs": [...]},
  //  "metadata": {"capability_directions": [{"from", "to", "engine"}...], "engines": {name: {"available",
  //  "program"}}, "families": {format: family}}} listing only what this machine converts.
  virtual oxv::Json manifest() const = 0;

  // What the file holds, for a probe: {"format", "family", "size_bytes", and per family "pages"
  // (pdf, office documents when known), "sheets", "slides", "layers": [{"name", "feature_count",
  // "geometry_type", "crs"}] (geodata), "width"/"height" (pictures)}. Bounded in time.
  virtual oxv::Result<oxv::Json> describe(const std::filesystem::path& file, const std::string& format) const = 0;

  // The route from src to dst with these parameters, or the reason there is none (an unknown format, a
  // pair this machine cannot convert, a coordinate system GDAL does not know, a parameter that does not
  // apply to the route).
  virtual oxv::Result<Route> route(const std::string& src, const std::string& dst, const Params& params) const = 0;

  // Converts `input` into `work_dir` (an empty folder on the output's file system) as `output_name`
  // (the final file name, e.g. "roads.shp"). Child processes get their own process group and are killed
  // on cancel or deadline. The report says what ran and what was checked on the output (pages, feature
  // counts).
  virtual std::expected<Produced, RunFailure> run(const Route& route, const std::filesystem::path& input,
                                                  const std::filesystem::path& work_dir,
                                                  const std::string& output_name, const RunControl& control) const = 0;
};

// The real engines: looks for soffice, ogr2ogr/ogrinfo/gdalsrsinfo and convert/identify (their
// OXVANTIS_SOFFICE, OXVANTIS_OGR2OGR, OXVANTIS_OGRINFO, OXVANTIS_IMAGEMAGICK settings, else PATH) and the
// drivers and formats they really offer. `profile_dir` is where LibreOffice keeps its profile (made when
// first needed).
std::unique_ptr<EngineSet> discover(const std::filesystem::path& profile_dir);

}  // namespace converter::engines

/*
 * Parses the text once and walks it downwards: check_geometries picks the entry point from the
 * top-level "type", check_feature takes one feature, read_geometry one geometry object, and
 * coordinates_fault the nested arrays down to the positions. Faults travel back up as text, each
 * level adding where it was found, and the first one ends the check, so no count is returned with
 * it. Features without a geometry are no fault: they gather in the one GeometryCheck that is
 * passed along by reference.
 */
#include "converter/geojson_check.h"

#include <expected>
#include <optional>

#include <fmt/format.h>

#include "common/json.h"

namespace converter::geojson {

namespace {

using oxv::Json;

// Nesting of "coordinates" above the positions, by geometry type.
int coordinate_depth(std::string_view type) {
  if (type == "Point") return 0;
  if (type == "MultiPoint" || type == "LineString") return 1;
  if (type == "Polygon" || type == "MultiLineString") return 2;
  if (type == "MultiPolygon") return 3;
  // Also the answer for "GeometryCollection", which has no coordinates of its own, so callers must
  // test for that name before they take -1 as an unknown type.
  return -1;
}

// A value as it appears in the file, cut short: enough to find it there.
std::string shown(const Json& value) {
  std::string text = oxv::json::compact(value);
  // The result stays within 60 bytes: a text of 61 becomes its first 57 and three dots.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

std::string feature_name(const Json& feature, std::size_t index) {
  // The index counts from 0 and the text from 1: index 2 with id 7 and the name Mill gives:
  // feature 3 (id 7, name "Mill"). Strings keep their JSON quotes, so the id 7 and the id "7" can
  // be told apart.
  std::string name = fmt::format("feature {}", index + 1);
  std::vector<std::string> details;
  if (feature.is_object()) {
    if (auto id = feature.find("id"); id != feature.end() && (id->is_string() || id->is_number())) {
      details.push_back("id " + shown(*id));
    }
    if (auto properties = feature.find("properties"); properties != feature.end() && properties->is_object()) {
      if (auto label = properties->find("name"); label != properties->end() && label->is_string()) {
        details.push_back("name " + shown(*label));
      }
    }
  }
  for (std::size_t i = 0; i < details.size(); ++i) name += (i == 0 ? " (" : ", ") + details[i];
  if (!details.empty()) name += ")";
  return name;
}

// What is wrong with `coordinates` nested `depth` arrays above its positions, or nothing.
std::optional<std::string> coordinates_fault(const Json& coordinates, int depth) {
  if (!coordinates.is_array()) return fmt::format("coordinates {} are not an array", shown(coordinates));
  if (depth == 0) {
    // Two is only the lower bound: further numbers, such as a height, pass as long as they are
    // numbers too.
    if (coordinates.size() < 2) return fmt::format("position {} has fewer than two numbers", shown(coordinates));
    for (const auto& number : coordinates) {
      if (!number.is_number()) return fmt::format("position {} holds {}, not a number", shown(coordinates), shown(number));
    }
    return std::nullopt;
  }
  for (const auto& inner : coordinates) {
    // Each level takes one array off: a Polygon starts at 2, its rings are read at 1 and their
    // positions at 0, so [[[0,0],[1,"x"]]] is reported as position [1,"x"] holding "x".
    if (auto fault = coordinates_fault(inner, depth - 1)) return fault;
  }
  return std::nullopt;
}

// The two good results of read_geometry; a malformed geometry is neither and comes back as the
// error text.
enum class Shape { present, empty };

// A geometry object: what is wrong with it, else whether it holds anything.
std::expected<Shape, std::string> read_geometry(const Json& geometry) {
  if (!geometry.is_object()) return std::unexpected(fmt::format("the geometry {} is not an object", shown(geometry)));
  auto type = geometry.find("type");
  if (type == geometry.end() || !type->is_string()) return std::unexpected(std::string("the geometry has no \"type\""));
  const std::string name = type->get<std::string>();
  if (name == "GeometryCollection") {
    auto members = geometry.find("geometries");
    if (members == geometry.end() || !members->is_array()) {
      return std::unexpected(std::string("the GeometryCollection has no \"geometries\" array"));
    }
    Shape shape = Shape::empty;
    for (const auto& member : *members) {
      auto inner = read_geometry(member);
      if (!inner) return std::unexpected("in its GeometryCollection, " + inner.error());
      // One member that holds something makes the whole collection present, but the loop goes on,
      // since a later member may still be malformed. A collection without members stays empty.
      if (*inner == Shape::present) shape = Shape::present;
    }
    return shape;
  }
  const int depth = coordinate_depth(name);
  if (depth < 0) return std::unexpected(fmt::format("the geometry type {} is not a GeoJSON geometry type", shown(*type)));
  auto coordinates = geometry.find("coordinates");
  if (coordinates == geometry.end()) return std::unexpected(fmt::format("the {} has no \"coordinates\"", name));
  // Empty coordinates are an empty geometry, which GeoJSON readers may take as none.
  if (coordinates->is_array() && coordinates->empty()) return Shape::empty;
  if (auto fault = coordinates_fault(*coordinates, depth)) return std::unexpected(fmt::format("the {}'s {}", name, *fault));
  return Shape::present;
}

// One feature: fails on a geometry that is not one, counts one without any.
oxv::Status check_feature(const Json& feature, std::size_t index, GeometryCheck& check) {
  if (!feature.is_object()) return {};
  auto geometry = feature.find("geometry");
  // Stays empty when "geometry" is missing or null, so both are counted below just like empty
  // coordinates.
  Shape shape = Shape::empty;
  if (geometry != feature.end() && !geometry->is_null()) {
    auto read = read_geometry(*geometry);
    if (!read) return oxv::fail(fmt::format("{} has no valid geometry: {}", feature_name(feature, index), read.error()));
    shape = *read;
  }
  if (shape == Shape::empty) {
    ++check.without_geometry;
    // The count goes on past the names: 12 such features give a count of 12 and 10 names.
    if (check.named.size() < kNamedFeatures) check.named.push_back(feature_name(feature, index));
  }
  return {};
}

}  // namespace

oxv::Result<GeometryCheck> check_geometries(std::string_view text) {
  GeometryCheck check;
  auto doc = oxv::json::parse(text);
  if (!doc || !doc->is_object()) return check;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return check;
  const std::string name = type->get<std::string>();
  if (name == "FeatureCollection") {
    auto features = doc->find("features");
    if (features == doc->end() || !features->is_array()) return check;
    for (std::size_t i = 0; i < features->size(); ++i) OXV_TRY_VOID(check_feature((*features)[i], i, check));
  } else if (name == "Feature") {
    OXV_TRY_VOID(check_feature(*doc, 0, check));
  } else if (name == "GeometryCollection" || coordinate_depth(name) >= 0) {
    // A bare geometry of an unknown type never gets here, because its depth is -1; inside a
    // feature the same type is a failure.
    auto read = read_geometry(*doc);
    if (!read) return oxv::fail("the GeoJSON's geometry is not valid: " + read.error());
    if (*read == Shape::empty) {
      ++check.without_geometry;
      check.named.push_back("the file's only geometry");
    }
  }
  return check;
}

}  // namespace converter::geojson

#pragma once
// The geometries of a GeoJSON input, looked at before GDAL reads it: GDAL takes a geometry it cannot
// read (a Point whose coordinates are a string, an unknown type) as no geometry at all and converts
// on without a word. The geodata engine fails on such a feature and reports the features that have
// no geometry to begin with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace converter::geojson {

// Features with a null, absent or empty geometry, which are written without one.
struct GeometryCheck {
  std::uint64_t without_geometry = 0;
  std::vector<std::string> named;  // the first few of them, named as in the failure texts
};

// How many features without geometry are named; the count covers all of them.
inline constexpr std::size_t kNamedFeatures = 10;

// Fails with a text naming the first feature (1-based, with its "id" and properties.name when it has
// them) whose geometry is not a GeoJSON geometry, and what is wrong with it. Text that is not a
// FeatureCollection, Feature or geometry is left to GDAL: it passes with nothing counted.
oxv::Result<GeometryCheck> check_geometries(std::string_view text);

}  // namespace converter::geojson

#pragma once
// The point geometries of a CSV input, looked at before GDAL reads it: GDAL builds a row's point from
// the columns whose names it is given, takes a row whose coordinate cells are empty or not numbers as a
// row without geometry, and converts on without a word. The geodata engine fails on a row whose
// coordinates cannot make a point and reports the rows that have no coordinates at all, as it does for
// the features of a GeoJSON.
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "converter/geojson_check.h"

namespace converter::csv_geometry {

// The column names GDAL is told to take the coordinates from, in its pattern form (a trailing "*"
// matches any rest, case is ignored). The first column of the header that matches is the one used.
inline constexpr std::string_view kLongitudeNames[] = {"lon", "lng", "long", "longitude", "lon*", "x", "easting"};
inline constexpr std::string_view kLatitudeNames[] = {"lat", "latitude", "lat*", "y", "northing"};

// The names joined with commas, as GDAL's X_POSSIBLE_NAMES and Y_POSSIBLE_NAMES options take them.
std::string possible_names(std::span<const std::string_view> names);

// Fails with a text naming the first row (1-based, below the header, with its "id" and "name" cells
// when it has them) whose coordinate cells do not make a point, and why: one of the two empty, a cell
// that is not a decimal number, or, when `longitude_latitude`, a value outside -180..180 or -90..90.
// Rows whose two coordinate cells are both empty are counted. A CSV without both coordinate columns, or
// with a WKT column GDAL would take the geometry from, passes with nothing counted.
oxv::Result<geojson::GeometryCheck> check_rows(std::string_view text, bool longitude_latitude);

}  // namespace converter::csv_geometry

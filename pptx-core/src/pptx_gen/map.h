// Region maps of generated slides: the provinces of China as simplified outlines, the matching of the
// region names an outline page gives to provinces, and the choropleth drawing (filled outlines whose
// colour deepens with the value, province labels and a five-step legend). The slide renderer's map
// page calls it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/page_model.h"

namespace pptx_gen::map {

// x grows to the east and y to the north, both in [0, 1] over the whole country.
struct MapPoint {
  double x = 0.0;
  double y = 0.0;
};

struct Province {
  std::string_view full_name;
  std::vector<std::vector<MapPoint>> outlines;
};

struct ResolvedRegion {
  std::string name;  // the province's full name
  std::span<const MapPoint> outline;  // points into the built-in province table
  double value = 0.0;
};

// The 34 provinces in their fixed order.
const std::vector<Province>& china_provinces();

// In input order; names that match no province, blank names and non-finite values are dropped.
std::vector<ResolvedRegion> resolve_china_regions(std::span<const MapRegion> regions);

// The map's shapes over the frame: 2 ids per drawn region, then 7 for the legend. Nothing when no
// region has an outline of at least three points.
std::string render_region_map(const std::vector<ResolvedRegion>& regions, const Rect& frame, const Color& base,
                              const Color& text, uint32_t first_id);

// A value within 1e-9 of a whole number as that number, any other in its shortest decimal form.
std::string format_map_value(double value);

}  // namespace pptx_gen::map

// One Page IR page drawn as the XML of one slide part, with a report of what was drawn. Every element
// becomes one top-level shape named "OXVANTIS_PAGEIR_<id>" at its declared bounds and stacking order;
// what cannot be drawn as declared (text that does not fit at a readable size, a table needing a second
// page, a missing picture or chart part) fails the page with a coded error instead of being adapted.
// The deck engine calls it for every Page IR page after adding the page's pictures and chart parts.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/core.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/host_lines.h"
#include "pptx_gen/theme.h"

namespace pptx_gen::page_ir {

// The name of every shape drawn from a Page IR element begins so; the element id follows.
inline constexpr std::string_view kShapeNamePrefix = "OXVANTIS_PAGEIR_";

struct PageImage {
  std::string relationship_id;
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
};

struct PageRenderResources {
  std::map<std::string, PageImage> images;              // element id -> picture in the package
  std::map<std::string, std::string> native_charts;     // element id -> relationship id of its chart part
  std::map<std::string, chart::ChartSpec> shape_charts;  // element id -> chart drawn as shapes
  bool keep_layout_background = false;                   // a page without background shows the layout's
  // The host's measures the texts are broken and sized by where they cover their faces (text_fit.h).
  const HostLineTable* host_lines = nullptr;
};

struct RenderedPage {
  std::string slide_xml;
  std::vector<oxv::Json> elements;  // the element report, in drawing order
};

oxv::Result<RenderedPage> render_page(const oxv::Json& page, const Theme& theme,
                                      const PageRenderResources& resources);

// The style's colour member: a theme token gives the theme's colour, HEX its colour, absent the default;
// any other string "page_ir_color_unsupported: <value>".
oxv::Result<Color> resolve_style_colour(const oxv::Json* style, std::string_view member, const Color& fallback,
                                        const Theme& theme);

// The element's z_index when it is a non-negative integer, else its position.
uint64_t z_order_key(const oxv::Json& element, std::size_t position);

// Points to EMU per side, rounded half away from zero, saturating; NaN gives 0.
Rect rect_points_to_emu(double x, double y, double w, double h);

}  // namespace pptx_gen::page_ir

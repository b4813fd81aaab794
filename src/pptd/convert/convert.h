// The PPTX to PPTD walk: the presentation and its slides become page files and the main file in an
// empty output folder. Deck-level operations (theme, placeholders, element ids and bounds), colours,
// fills and pictures, text bodies, shapes, the shape-tree walk with groups and graphic frames, charts
// and tables. What PPTD cannot hold becomes a loss entry of the context; structural faults and the
// reader's limits end the conversion with a plain English sentence.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptd/convert/context.h"
#include "pptd/convert/ooxml.h"

namespace pptd::convert {

using Bounds = std::array<double, 4>;  // x, y, width, height in points

// Where a group tree puts its children: a point p of the child space lands at origin + p * scale, per
// axis; widths and heights are scaled. The identity at the top of a tree; nested groups compose.
struct GroupTransform {
  double origin_x = 0, origin_y = 0;
  double scale_x = 1, scale_y = 1;

  Bounds apply(const Bounds& b) const {
    return {origin_x + b[0] * scale_x, origin_y + b[1] * scale_y, b[2] * scale_x, b[3] * scale_y};
  }
};

// ---- deck-level operations ----
ThemeInfo parse_theme(const XmlNode& root);
std::string resolve_theme_font(std::string_view typeface, const ThemeInfo& theme);
std::optional<std::pair<std::string, std::string>> placeholder_key(const XmlNode& shape);
// The placeholder of a layout or master a slide shape inherits from: the first of the part's shape tree
// with the shape's index, else the first with its type.
const XmlNode* find_inherited_placeholder(const ConversionContext& context, const XmlNode& shape,
                                          const XmlNode* part_root);
std::string element_id(ConversionContext& context, const XmlNode& shape, std::string_view suffix);
std::optional<Bounds> element_bounds(const XmlNode& node);
double emu_to_points(double emu);  // truncated toward zero at four decimals
std::vector<std::string> collect_text(const XmlNode& node);
oxv::Result<std::vector<std::string>> source_slide_parts(std::string bytes);

// ---- colour, fill and image ----
std::optional<std::array<uint8_t, 3>> parse_hex_rgb(std::string_view text);
std::optional<std::string> convert_color(const ThemeInfo& theme, const XmlNode& node);
oxv::Result<std::optional<oxv::Json>> convert_fill(ConversionContext& context, const XmlNode& node,
                                                   std::string_view element, const Relationships& relationships);
oxv::Result<oxv::Json> convert_image(ConversionContext& context, const XmlNode& blip_fill,
                                     const Relationships& relationships, std::string_view element);

// ---- text ----
oxv::Json convert_run_properties(ConversionContext& context, const XmlNode& properties, std::string_view element);
oxv::Json convert_text_body(ConversionContext& context, const XmlNode& body,
                            const std::vector<const XmlNode*>& inherited, const XmlNode* master,
                            std::string_view placeholder_type, const Relationships& relationships,
                            std::string_view element);

// ---- shapes ----
std::optional<oxv::Json> convert_border(ConversionContext& context, const XmlNode& shape_properties,
                                        std::string_view element);
void apply_rotation_flip(const XmlNode& node, oxv::Json& element);
oxv::Result<std::vector<oxv::Json>> convert_shape(ConversionContext& context, const XmlNode& shape,
                                                  const Relationships& relationships, const XmlNode* layout,
                                                  const XmlNode* master, const GroupTransform& group,
                                                  std::string_view suffix);

// ---- shape tree ----
oxv::Result<std::vector<oxv::Json>> convert_shape_tree(ConversionContext& context, const XmlNode& tree,
                                                       const Relationships& relationships, const XmlNode* layout,
                                                       const XmlNode* master, const GroupTransform& group,
                                                       std::string_view suffix, bool skip_placeholders);

// ---- charts ----
std::optional<std::vector<oxv::Json>> read_chart_cache(const XmlNode& series_child, bool numbers);
oxv::Json convert_data_labels(ConversionContext& context, const XmlNode& labels, std::string_view element,
                              std::string_view chart_type);
std::optional<std::string> convert_number_format(ConversionContext& context, std::string_view code,
                                                 std::string_view element);
oxv::Result<std::optional<oxv::Json>> convert_chart(ConversionContext& context, const XmlNode& root,
                                                    std::string_view element, const Bounds& bounds);

// ---- tables ----
oxv::Result<uint64_t> span_attribute(const XmlNode& cell, std::string_view name);
oxv::Result<std::vector<double>> normalize_track_sizes(const std::vector<double>& sizes);
oxv::Result<oxv::Json> convert_table(ConversionContext& context, const XmlNode& frame, const XmlNode& table,
                                     const Relationships& relationships, const Bounds& bounds,
                                     std::string_view element);

// ---- presentation ----
oxv::Result<oxv::Json> convert_presentation(ConversionContext& context);

// JSON of a bounds array.
oxv::Json bounds_json(const Bounds& b);

}  // namespace pptd::convert

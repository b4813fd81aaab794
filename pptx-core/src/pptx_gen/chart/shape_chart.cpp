/*
 * Draws heatmaps, treemaps, sunbursts and sankey diagrams as one group of ordinary slide shapes.
 * render_shape_chart picks the drawing by the type of data the spec holds, and the drawing appends
 * rectangles, free-form regions and labels to a canvas that hands out ids and counts shapes.
 * Positions are worked out as fractions of the plot area and scaled to it when a shape is written.
 * Hierarchies and sankey links are validated before their graphs are built, because the lookups
 * and loops after that rely on it. Shapes are appended from back to front, since later ones cover
 * earlier ones.
 */
#include "pptx_gen/chart/shape_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "common/text.h"
#include "common/xml.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/plot.h"
#include "pptx_gen/chart/values.h"
#include "pptx_gen/shape.h"

namespace pptx_gen::chart {

namespace {

// The part of `parent` given by fractions of it; products are truncated, sizes kept at least 1 EMU.
Rect shape_sub(const Rect& parent, double fx, double fy, double fw, double fh) {
  // Offsets and sizes are truncated separately, so neighbours may end up an EMU apart: thirds of a
  // width of 1000 start at 0, 333 and 666, and the last one ends at 999.
  auto part = [](double f, int64_t whole) { return static_cast<int64_t>(f * static_cast<double>(whole)); };
  return {parent.x + part(fx, parent.w), parent.y + part(fy, parent.h), std::max<int64_t>(part(fw, parent.w), 1),
          std::max<int64_t>(part(fh, parent.h), 1)};
}

// Colour on a scale of colours at t in [0, 1], channels interpolated linearly.
Color shape_scale_color(const std::vector<Color>& scale, double t) {
  if (scale.empty()) return Color::from_hex("245BDB");
  if (scale.size() == 1) return scale[0];
  t = std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0);
  // With three colours, t = 0.75 gives x = 1.5, halfway between the second and the third. At t = 1
  // the lower index is held at size - 2, so scale[i + 1] still exists and f becomes 1.
  const double x = static_cast<double>(scale.size() - 1) * t;
  const std::size_t i = std::min(static_cast<std::size_t>(std::floor(x)), scale.size() - 2);
  const double f = x - static_cast<double>(i);
  auto channel = [](const Color& c, int k) {
    return oxv::text::hex_digit_value(c.as_hex()[2 * k]) * 16 + oxv::text::hex_digit_value(c.as_hex()[2 * k + 1]);
  };
  std::string hex;
  for (int k = 0; k < 3; ++k) {
    const double a = channel(scale[i], k), b = channel(scale[i + 1], k);
    const int v = static_cast<int>(std::clamp(std::round(a + (b - a) * f), 0.0, 255.0));
    hex += fmt::format("{:02X}", v);
  }
  return Color::from_hex(hex);
}

// The shapes of one chart as they are drawn, with the next free id.
struct ShapeCanvas {
  std::string xml;
  uint32_t next_id = 0;
  std::size_t count = 0;
  std::string latin, ea;
  Color text;

  void cell(std::string_view name, const Rect& rect, const Color& color) {
    xml += decor_rect_named(next_id++, name, rect, color);
    ++count;
  }
  void label(const Rect& rect, std::string_view content, uint32_t size, TextAlign align,
             std::optional<Color> color = std::nullopt) {
    xml += text_box_with_font(next_id++, "OXVANTIS_CHART_LABEL", rect, content, size, false, color ? *color : text, latin,
                              ea, align);
    ++count;
  }
  // The path is ready markup and goes in unescaped; only the description is escaped. Its points
  // lie in a square of 100000 by 100000 that is stretched over rect, so 50000 is the middle
  // whatever the size. The fill is 85% opaque, which lets overlapping regions show through each
  // other.
  void region(const Rect& rect, std::string_view path, std::string_view description, const Color& color) {
    xml += fmt::format(
        R"(<p:sp><p:nvSpPr><p:cNvPr id="{}" name="OXVANTIS_CHART_REGION" descr="{}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:custGeom><a:avLst/><a:gdLst/><a:ahLst/><a:cxnLst/><a:rect l="0" t="0" r="r" b="b"/><a:pathLst><a:path w="100000" h="100000">{}</a:path></a:pathLst></a:custGeom><a:solidFill>{}</a:solidFill><a:ln w="12700"><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill></a:ln></p:spPr></p:sp>)",
        next_id++, oxv::xml::escape_markup(description), rect.x, rect.y, rect.w, rect.h, path, color_element(color, 85000));
    ++count;
  }
};

void shape_heatmap(ShapeCanvas& canvas, const ChartSpec& spec, const HeatmapData& data, const Rect& plot) {
  const double grid_width = data.show_colorbar ? 0.72 : 0.83;
  const Rect grid = shape_sub(plot, 0.15, 0, grid_width, 0.85);
  // Without a given domain the range is taken from the cells. With no cells the bounds stay
  // infinite, but they are then not written out: the cell loop is empty and the colour bar is
  // skipped.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  if (data.domain) {
    lo = data.domain->first, hi = data.domain->second;
  } else {
    for (const auto& c : data.cells) lo = std::min(lo, c.value), hi = std::max(hi, c.value);
  }
  const double nx = static_cast<double>(std::max<std::size_t>(data.x_labels.size(), 1));
  const double ny = static_cast<double>(std::max<std::size_t>(data.y_labels.size(), 1));
  for (const auto& c : data.cells) {
    // A range without width puts every cell at the middle colour. A value outside a given domain
    // gives t outside 0 to 1, which shape_scale_color clamps.
    const double t = hi > lo ? (c.value - lo) / (hi - lo) : 0.5;
    const Rect r = shape_sub(grid, static_cast<double>(c.x) / nx, static_cast<double>(c.y) / ny, 1 / nx, 1 / ny);
    canvas.cell("OXVANTIS_HEATMAP_CELL", r, shape_scale_color(data.colors, t));
    if (spec.show_data_labels && r.w > 300000 && r.h > 200000) {
      const bool light = hi > lo && t > 0.55;
      canvas.label(r, decimal_text(c.value), 850, TextAlign::Center,
                   light ? std::optional<Color>(Color::from_hex("FFFFFF")) : std::nullopt);
    }
  }
  // The labels repeat the grid's own sums: columns start at 0.15 + i * grid_width / nx, and the
  // rows below share its height of 0.85. A change to the grid has to be made here too.
  for (std::size_t i = 0; i < data.x_labels.size(); ++i)
    canvas.label(shape_sub(plot, 0.15 + static_cast<double>(i) * grid_width / nx, 0.86, grid_width / nx, 0.12),
                 data.x_labels[i], 850, TextAlign::Center);
  for (std::size_t j = 0; j < data.y_labels.size(); ++j)
    canvas.label(shape_sub(plot, 0, static_cast<double>(j) * 0.85 / ny, 0.145, 0.85 / ny), data.y_labels[j], 850,
                 TextAlign::Right);
  if (data.show_colorbar && !data.cells.empty()) {
    // Drawn from top to bottom, so k = 0 takes the highest colour (t = 1) and k = 23 the lowest (t
    // = 0). The extra 0.001 in height makes the strips overlap a little and hides gaps from
    // truncation.
    for (int k = 0; k < 24; ++k)
      canvas.cell("OXVANTIS_HEATMAP_COLORBAR", shape_sub(plot, 0.89, 0.08 + k * 0.7 / 24, 0.025, 0.7 / 24 + 0.001),
                  shape_scale_color(data.colors, 1 - k / 23.0));
    canvas.label(shape_sub(plot, 0.92, 0.06, 0.08, 0.12), decimal_text(hi), 800, TextAlign::Left);
    canvas.label(shape_sub(plot, 0.92, 0.7, 0.08, 0.12), decimal_text(lo), 800, TextAlign::Left);
  }
}

// The tree of a hierarchy: children in node order, values of parents without their own value summed.
struct ShapeTree {
  const std::vector<HierarchyNode>& nodes;
  std::vector<std::vector<std::size_t>> children;
  std::vector<std::size_t> roots;
  std::vector<double> value;
  std::vector<std::size_t> depth;  // the node itself and its ancestors

  // All names are indexed before a parent is looked up, so a child may come before its parent in
  // the list. index.at throws on an unknown parent name, so the list must have passed
  // validate_hierarchy.
  explicit ShapeTree(const std::vector<HierarchyNode>& n) : nodes(n), children(n.size()), value(n.size(), -1), depth(n.size(), 0) {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].name, i);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].parent)
        children[index.at(*nodes[i].parent)].push_back(i);
      else
        roots.push_back(i);
    }
    for (std::size_t r : roots) settle(r, 1);
  }

  // Depth is bounded by the validated 32 levels, so the recursion is too.
  double settle(std::size_t i, std::size_t d) {
    depth[i] = d;
    double sum = 0;
    for (std::size_t c : children[i]) sum += settle(c, d + 1);
    // A positive value of the node's own wins over its children: with children 3 and 4, a node
    // with value 0 gets 7, while one with value 10 keeps 10. The children are settled in either
    // case, because they are drawn too.
    value[i] = nodes[i].value > 0 ? nodes[i].value : sum;
    return value[i];
  }

  double sum(const std::vector<std::size_t>& siblings) const {
    double s = 0;
    for (std::size_t i : siblings) s += value[i];
    return s;
  }
};

std::string shape_node_label(const ShapeTree& tree, std::size_t i, std::string_view separator) {
  return fmt::format("{}{}{}", tree.nodes[i].name, separator, decimal_text(tree.value[i]));
}

void shape_treemap_level(ShapeCanvas& canvas, const ChartSpec& spec, const ShapeTree& tree,
                         const std::vector<std::size_t>& siblings, const Rect& area, std::size_t depth,
                         std::size_t max_depth, std::optional<Color> parent_color) {
  const double total = tree.sum(siblings);
  // Ends the recursion at the level limit, below leaves (an empty list sums to 0) and for groups
  // with nothing to show; written as a negation, the test also stops on NaN.
  if (depth >= max_depth || !(total > 0)) return;
  double offset = 0;
  for (std::size_t k = 0; k < siblings.size(); ++k) {
    const std::size_t i = siblings[k];
    const double share = tree.value[i] / total;
    if (!(share > 0)) continue;
    // Cuts across the longer side to avoid thin strips. In an area of 400 by 200, values 3 and 1
    // give slices 300 and 100 wide, side by side; in a tall area they are stacked.
    const Rect slice = area.w < area.h ? shape_sub(area, 0, offset, 1, share) : shape_sub(area, offset, 0, share, 1);
    offset += share;
    const Rect cell{slice.x + 12700, slice.y + 12700, std::max<int64_t>(slice.w - 25400, 1), std::max<int64_t>(slice.h - 25400, 1)};
    const Color color = parent_color ? parent_color->lighten(0.12) : point_color(spec, k);
    canvas.cell("OXVANTIS_TREEMAP_NODE", cell, color);
    const bool has_children = !tree.children[i].empty();
    if (cell.w > 500000 && cell.h > 280000)
      canvas.label(shape_sub(cell, 0.01, 0.01, 0.98, has_children ? 0.16 : 1), shape_node_label(tree, i, " · "), 900,
                   TextAlign::Center, Color::from_hex("FFFFFF"));
    // Children are drawn over the parent's rectangle from 0.2 of its height down, clear of the
    // label band, which ends at 0.17.
    shape_treemap_level(canvas, spec, tree, tree.children[i], shape_sub(cell, 0.01, 0.2, 0.98, 0.79), depth + 1, max_depth,
                        color);
  }
}

std::string shape_point(double rho, double theta) {
  // The radius rho is a fraction of the square's side, measured from its centre. y grows
  // downwards, so growing angles run clockwise and -pi/2 points straight up.
  const auto x = static_cast<int64_t>(50000 + rho * 100000 * std::cos(theta));
  const auto y = static_cast<int64_t>(50000 + rho * 100000 * std::sin(theta));
  return fmt::format(R"(<a:pt x="{}" y="{}"/>)", x, y);
}

void shape_sunburst_ring(ShapeCanvas& canvas, const ChartSpec& spec, const ShapeTree& tree,
                         const std::vector<std::size_t>& siblings, const Rect& square, std::size_t ring,
                         std::size_t rings, double start, double span, std::optional<Color> parent_color) {
  const double total = tree.sum(siblings);
  if (ring >= rings || !(total > 0)) return;
  // The rings share the radii from 0.12 to 0.49, leaving a hole in the middle and a margin of 0.01
  // at the edge. With two rings the first goes from 0.12 to 0.305.
  const double inner = static_cast<double>(ring) * 0.37 / static_cast<double>(rings) + 0.12;
  const double outer = static_cast<double>(ring + 1) * 0.37 / static_cast<double>(rings) + 0.12;
  double a = start;
  for (std::size_t k = 0; k < siblings.size(); ++k) {
    const std::size_t i = siblings[k];
    const double u = tree.value[i] * span / total;
    if (!(u > 0)) continue;
    // Arcs are drawn as straight pieces, 24 per radian and no fewer than two: a full circle gets
    // 151.
    const int steps = std::max(static_cast<int>(std::ceil(24 * u)), 2);
    std::string path = "<a:moveTo>" + shape_point(outer, a) + "</a:moveTo>";
    for (int s = 1; s <= steps; ++s) path += "<a:lnTo>" + shape_point(outer, a + s * u / steps) + "</a:lnTo>";
    for (int s = steps; s >= 0; --s) path += "<a:lnTo>" + shape_point(inner, a + s * u / steps) + "</a:lnTo>";
    path += "<a:close/>";
    const Color color = parent_color ? parent_color->lighten(0.18) : point_color(spec, k);
    canvas.region(square, path, shape_node_label(tree, i, ": "), color);
    // Segments narrower than about 20 degrees get no label. The box of 0.2 by 0.07 is centred on
    // the middle of the segment, hence 0.4 and 0.465 in place of 0.5.
    if (u > 0.35) {
      const double mid = (inner + outer) / 2, angle = a + u / 2;
      canvas.label(shape_sub(square, std::cos(angle) * mid + 0.4, std::sin(angle) * mid + 0.465, 0.2, 0.07),
                   tree.nodes[i].name, 750, TextAlign::Center);
    }
    shape_sunburst_ring(canvas, spec, tree, tree.children[i], square, ring + 1, rings, a, u, color);
    a += u;
  }
}

oxv::Status shape_hierarchy(ShapeCanvas& canvas, const ChartSpec& spec, const HierarchyData& data, const Rect& plot) {
  if (auto error = validate_hierarchy(data.nodes)) return oxv::fail(*error);
  const ShapeTree tree(data.nodes);
  if (spec.chart_type == ChartType::Treemap) {
    const std::size_t max_depth = data.levels ? static_cast<std::size_t>(*data.levels) : SIZE_MAX;
    shape_treemap_level(canvas, spec, tree, tree.roots, plot, 0, max_depth, std::nullopt);
    return {};
  }
  const int64_t side = std::min(plot.w, plot.h);
  const Rect square{plot.x + (plot.w - side) / 2, plot.y + (plot.h - side) / 2, side, side};
  std::size_t deepest = 0;
  for (std::size_t d : tree.depth) deepest = std::max(deepest, d);
  // The levels setting can reduce the rings but not add empty ones: depth 3 with levels 5 gives 3.
  // Keeping at least one makes the division by rings valid.
  std::size_t rings = data.levels ? std::min<std::size_t>(deepest, static_cast<std::size_t>(*data.levels)) : deepest;
  rings = std::max<std::size_t>(rings, 1);
  shape_sunburst_ring(canvas, spec, tree, tree.roots, square, 0, rings, -std::numbers::pi / 2, 2 * std::numbers::pi,
                      std::nullopt);
  return {};
}

// Longest-path layers of a DAG, over node indices in first-appearance order.
struct ShapeSankeyGraph {
  std::vector<std::string> names;
  std::vector<std::vector<std::size_t>> in, out;
  std::vector<std::pair<std::size_t, std::size_t>> links;  // source, target per input link
};

oxv::Status shape_sankey(ShapeCanvas& canvas, const ChartSpec& spec, const SankeyData& data, const Rect& plot) {
  if (auto error = validate_sankey(data.links)) return oxv::fail(*error);
  ShapeSankeyGraph g;
  g.names = sankey_node_names(data.links);
  const std::size_t count = g.names.size();
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) index.emplace(g.names[i], i);
  g.in.resize(count);
  g.out.resize(count);
  std::vector<double> flow_in(count, 0), flow_out(count, 0);
  for (const auto& link : data.links) {
    const std::size_t s = index.at(link.source), t = index.at(link.target);
    g.links.emplace_back(s, t);
    g.out[s].push_back(t);
    g.in[t].push_back(s);
    flow_out[s] += link.flow;
    flow_in[t] += link.flow;
  }
  // Passes over the nodes place every node whose sources are all placed; the acyclic check above ends them.
  std::vector<std::size_t> order;
  std::vector<bool> placed(count, false);
  std::vector<std::size_t> layer(count, 0);
  while (order.size() < count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      // A node's layer is one more than the highest among its sources: with links A to B, B to C
      // and A to C, the layers are 0, 1 and 2.
      std::size_t l = 0;
      for (std::size_t s : g.in[i]) {
        ready = ready && placed[s];
        if (placed[s]) l = std::max(l, layer[s] + 1);
      }
      if (!ready) continue;
      placed[i] = true;
      layer[i] = l;
      order.push_back(i);
    }
  }
  std::size_t last = 0;
  for (std::size_t l : layer) last = std::max(last, l);
  if (data.node_align == "justify") {
    for (std::size_t i = 0; i < count; ++i)
      if (g.out[i].empty()) layer[i] = last;
  } else if (data.node_align == "right") {
    // Going backwards through the placing order settles the targets of a node before the node
    // itself. With links A to B, B to C and D to C, D has height 1 and moves from layer 0 to layer
    // 1, next to C.
    std::vector<std::size_t> height(count, 0);  // longest path down to a sink, settled in reverse order
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      for (std::size_t t : g.out[*it]) height[*it] = std::max(height[*it], height[t] + 1);
    for (std::size_t i = 0; i < count; ++i) layer[i] = last - height[i];
  } else if (data.node_align != "left") {
    return oxv::fail("nodeAlign must be left/right/justify");
  }
  last = 1;
  for (std::size_t l : layer) last = std::max(last, l);

  std::vector<double> value(count);
  // A node is as tall as its busier side needs: 5 in and 3 out gives 5, so the ribbons fit on both
  // sides.
  for (std::size_t i = 0; i < count; ++i) value[i] = std::max(flow_in[i], flow_out[i]);
  std::unordered_map<std::size_t, std::size_t> per_layer;
  std::unordered_map<std::size_t, double> layer_sum;
  std::size_t crowded = 0;
  double heaviest = 0;
  for (std::size_t i : order) {
    crowded = std::max(crowded, ++per_layer[layer[i]]);
    heaviest = std::max(heaviest, layer_sum[layer[i]] += value[i]);
  }
  if (!(heaviest > 0)) return oxv::fail("sankey must contain positive flow");
  // Gaps of 0.035 between the nodes of the fullest layer are taken off before flow is scaled to
  // height: four nodes leave 0.88 - 0.105 = 0.775. From 18 nodes on the floor of 0.3 applies, so
  // that the nodes do not shrink to nothing.
  const double available = std::max(0.88 - static_cast<double>(crowded - 1) * 0.035, 0.3);
  const double scale = available / heaviest;

  std::vector<double> x(count), y(count), height(count);
  std::unordered_map<std::size_t, double> stack_top;
  for (std::size_t i : order) {
    x[i] = 0.12 + static_cast<double>(layer[i]) * 0.74 / static_cast<double>(last);
    // Each layer starts at 0.04 and grows downwards; heights of 0.2 and 0.1 put the nodes at 0.04
    // and 0.275.
    auto [top, fresh] = stack_top.try_emplace(layer[i], 0.04);
    y[i] = top->second;
    height[i] = value[i] * scale;
    top->second += height[i] + 0.035;
  }
  std::vector<std::size_t> position(count);
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = k;

  // Height already taken by ribbons on the right and left side of each node, in path units. Links
  // are stacked in input order: of two ribbons 20000 and 10000 high leaving one node, the second
  // starts 20000 below the first.
  std::vector<int64_t> used_out(count, 0), used_in(count, 0);
  for (std::size_t k = 0; k < data.links.size(); ++k) {
    const auto [s, t] = g.links[k];
    auto scaled = [](double f) { return static_cast<int64_t>(f * 100000); };
    const int64_t x0 = scaled(x[s] + 0.025), x1 = scaled(x[t]);
    const int64_t w = scaled(data.links[k].flow * scale);
    const int64_t ys = scaled(y[s]) + used_out[s], yt = scaled(y[t]) + used_in[t];
    used_out[s] += w;
    used_in[t] += w;
    const int64_t xm = (x0 + x1) / 2;
    const std::string path = fmt::format(
        R"(<a:moveTo><a:pt x="{0}" y="{1}"/></a:moveTo><a:cubicBezTo><a:pt x="{2}" y="{1}"/><a:pt x="{2}" y="{3}"/><a:pt x="{4}" y="{3}"/></a:cubicBezTo><a:lnTo><a:pt x="{4}" y="{5}"/></a:lnTo><a:cubicBezTo><a:pt x="{2}" y="{5}"/><a:pt x="{2}" y="{6}"/><a:pt x="{0}" y="{6}"/></a:cubicBezTo><a:close/>)",
        x0, ys, xm, yt, x1, yt + w, ys + w);
    canvas.region(plot, path,
                  fmt::format("{} → {}: {}", data.links[k].source, data.links[k].target, decimal_text(data.links[k].flow)),
                  point_color(spec, position[s]).lighten(0.25));
  }
  // Nodes come after the ribbons so that they lie on top of them. Labels stand to the left of
  // their node, except in the last layer, where they go to the right.
  for (std::size_t i : order) {
    canvas.cell("OXVANTIS_SANKEY_NODE", shape_sub(plot, x[i], y[i], 0.025, height[i]), point_color(spec, position[i]));
    const double label_height = std::max(height[i], 0.05);
    const bool last_layer = layer[i] == last;
    canvas.label(shape_sub(plot, last_layer ? x[i] + 0.026 : x[i] - 0.12, y[i], 0.12, label_height),
                 g.names[i] + "\n" + decimal_text(value[i]), 800, last_layer ? TextAlign::Left : TextAlign::Right);
  }
  return {};
}

}  // namespace

oxv::Result<std::string> render_shape_chart(const ChartSpec& spec, uint32_t shape_id, const Rect& frame,
                                            std::string_view latin, std::string_view ea) {
  if (std::holds_alternative<std::monostate>(spec.shape_data)) return oxv::fail("controlled chart data missing");
  if (shape_id > kMaxShapeChartId) return oxv::fail("shape chart ID range exhausted");

  ShapeCanvas canvas;
  // A chart gets a block of 200000 ids by its own shape id: 3 starts at 1600000 and 4 at 1800000.
  // The blocks stay apart as long as no chart uses more ids than that.
  canvas.next_id = 1000000 + 200000 * shape_id;
  ChartFonts fonts = chart_fonts(spec, latin, ea);
  canvas.latin = std::move(fonts.latin);
  canvas.ea = std::move(fonts.ea);
  canvas.text = spec.text_color ? *spec.text_color : Color::from_hex(kTextColor);

  if (spec.frame_fill) canvas.cell("OXVANTIS_CHART_BACKGROUND", frame, *spec.frame_fill);
  Rect plot = shape_sub(frame, 0.01, 0.01, 0.98, 0.98);
  if (!spec.title.empty()) {
    canvas.label(shape_sub(frame, 0, 0, 1, 0.1), spec.title, 1200, TextAlign::Center);
    plot = shape_sub(frame, 0.01, 0.12, 0.98, 0.87);
  }
  if (const auto* heatmap = std::get_if<HeatmapData>(&spec.shape_data)) {
    shape_heatmap(canvas, spec, *heatmap, plot);
  } else if (const auto* hierarchy = std::get_if<HierarchyData>(&spec.shape_data)) {
    OXV_TRY_VOID(shape_hierarchy(canvas, spec, *hierarchy, plot));
  } else if (const auto* sankey = std::get_if<SankeyData>(&spec.shape_data)) {
    OXV_TRY_VOID(shape_sankey(canvas, spec, *sankey, plot));
  }
  if (canvas.count >= kMaxShapeChartPrimitives) return oxv::fail("shape chart primitive limit exceeded");
  // The child offset and extent equal the group's own, so the shapes inside keep their slide
  // coordinates without shift or scaling.
  return fmt::format(
      R"(<p:grpSp><p:nvGrpSpPr><p:cNvPr id="{}" name="OXVANTIS_CHART_NATIVE_SHAPES_{}" descr="rendering=native_shapes; Zive export uses raster fallback"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/><a:chOff x="{}" y="{}"/><a:chExt cx="{}" cy="{}"/></a:xfrm></p:grpSpPr>{}</p:grpSp>)",
      shape_id, oxv::text::ascii_upper(spec.chart_type.name()), frame.x, frame.y, frame.w, frame.h, frame.x, frame.y,
      frame.w, frame.h, canvas.xml);
}

}  // namespace pptx_gen::chart

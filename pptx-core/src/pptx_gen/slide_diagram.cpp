// Diagram layouts that turn a page's bullets into an org chart, a Venn diagram, swimlanes or a Gantt
// chart; bullets without the form a diagram needs leave the page to the content layout.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.h"
#include "fmt/format.h"
#include "pptx_gen/main_visual.h"
#include "pptx_gen/slide_layouts.h"
#include "pptx_gen/title_block.h"

namespace pptx_gen::slide_layouts {

namespace {

// One box of the org chart. The text is a view into the page's bullets, so a node must not outlive
// them. Children are held as indexes into the node vector, which stay valid when that vector
// reallocates.
struct DiagramNode {
  std::string_view text;
  std::size_t level = 0;
  std::vector<std::size_t> children;
  // Horizontal centre as a fraction from 0 to 1 of the chart's width, filled in only once the
  // whole tree is known.
  double position = 0.0;
};

// Builds the tree from indentation in one pass and then assigns horizontal positions. It gives
// nullopt for a second root, a skipped level, more than three levels, more than twelve nodes, or
// no text at all.
std::optional<std::vector<DiagramNode>> diagram_org_tree(const std::vector<std::string_view>& bullets) {
  std::size_t unit = 0;
  for (std::string_view bullet : bullets) {
    const auto [spaces, indented] = leading_space_count(bullet);
    // The smallest indentation found counts as one level, so authors may indent by any step.
    // Indents of 0, 4 and 8 give levels 0, 1 and 2, and an indent of 6 would round down to level
    // 1.
    if (indented && (unit == 0 || spaces < unit)) unit = spaces;
  }
  // Without any indentation the unit would stay zero and the division below would fail.
  if (unit == 0) unit = 1;
  std::vector<DiagramNode> nodes;
  // Indexes of the nodes from the root down to the latest one, with the entry at position n being
  // the current node of level n.
  std::vector<std::size_t> path;
  for (std::string_view bullet : bullets) {
    const std::string_view text = oxv::text::trim(bullet);
    if (text.empty()) continue;
    const std::size_t level = leading_space_count(bullet).first / unit;
    if (level == 0) {
      if (!nodes.empty()) return std::nullopt;  // a second root
      path = {0};
    } else {
      // A bullet of level n needs a node of level n - 1 before it. This refuses a grandchild
      // directly under the root, and also an indented bullet that comes before any root.
      if (path.size() < level) return std::nullopt;
      // nodes.size() is the index this bullet will get when it is pushed below, so the link has to
      // be made before the push.
      nodes[path[level - 1]].children.push_back(nodes.size());
      // Cutting the path drops the previous sibling and its descendants. After root, A, A1 the
      // path is 0, 1, 2; a second child B of the root cuts it to 0 and then adds 3.
      path.resize(level);
      path.push_back(nodes.size());
    }
    if (nodes.empty() && level != 0) return std::nullopt;
    nodes.push_back({text, level, {}, 0.0});
  }
  if (nodes.empty() || nodes.size() >= 13) return std::nullopt;
  for (const auto& node : nodes)
    if (node.level > 2) return std::nullopt;
  std::size_t leaves = 0;
  for (const auto& node : nodes) leaves += node.children.empty();
  // Depth first from the root: leaves spread evenly, parents centred over their children.
  std::size_t reached = 0;
  // The lambda receives itself as a parameter in order to recurse. The node reference stays valid
  // because the vector no longer grows. With A holding A1 and A2 beside a leaf B, the leaves land
  // at 1/6, 1/2 and 5/6, A at 1/3 and the root at 7/12.
  auto place = [&](auto& self, std::size_t index) -> void {
    DiagramNode& node = nodes[index];
    if (node.children.empty()) {
      node.position = (static_cast<double>(reached++) + 0.5) / static_cast<double>(leaves);
      return;
    }
    double sum = 0.0;
    for (std::size_t child : node.children) {
      self(self, child);
      sum += nodes[child].position;
    }
    node.position = sum / static_cast<double>(node.children.size());
  };
  place(place, 0);
  return nodes;
}

// Parses the whole tree before drawing. When it returns false, out and next_id are untouched and
// the caller can still choose another layout.
bool diagram_org_chart(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  auto tree = diagram_org_tree(ctx.page.bullets);
  if (!tree) return false;
  const auto& nodes = *tree;
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, ctx.page, ctx.master);
  auto centre = [](const DiagramNode& node) { return node.position * 0.88 + 0.06; };
  auto top = [](std::size_t level) { return static_cast<double>(level) * 0.16 + 0.34; };
  // Connectors come before the cards, so the cards lie on top of the line ends.
  for (const auto& node : nodes) {
    if (node.children.empty()) continue;
    // pb is the lower edge of the parent card, whose height is 0.062 of the slide, and m lies
    // halfway to the children's top. For the root that is 0.402, 0.50 and 0.451. The card height
    // is repeated as 425196 further down, and both must change together.
    const double pb = top(node.level) + 0.062, ct = top(node.level + 1), m = (pb + ct) / 2.0;
    // Positions were handed out in child order, so the first and last child are the outermost ones
    // and span the horizontal line.
    const double first = centre(nodes[node.children.front()]), last = centre(nodes[node.children.back()]);
    out += decor_rect(next_id++, ctx.remap(Rect{of_w(std::min(first, last)), of_h(m - 0.0015), of_w(std::abs(last - first)), 20574}),
                      t.faint);
    out += decor_rect(next_id++, ctx.remap(Rect{of_w(centre(node) - 0.0015), of_h(pb), 36576, of_h(m - pb)}), t.faint);
    for (std::size_t child : node.children)
      out += decor_rect(next_id++, ctx.remap(Rect{of_w(centre(nodes[child]) - 0.0015), of_h(m), 36576, of_h(ct - m)}),
                        t.faint);
  }
  const uint32_t s = std::min<uint32_t>(t.body_size, 1200);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const bool root = i == 0;
    const Rect card = ctx.remap(Rect{of_w(centre(nodes[i]) - 0.08), of_h(top(nodes[i].level)), 1950720, 425196});
    if (root) {
      out += decor_shape_gradient(next_id++, card, "rect", t.chart_palette[0], t.chart_palette[0].darken(0.35));
    } else {
      out += decor_card(next_id++, card, t.faint);
    }
    const TextLayout layout = measure_slide_text(nodes[i].text, s, TextRole::Body, root, 0.14, 1.1, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", card, join_lines(layout), s, root, root ? white() : t.title, false,
                   TextAlign::Center);
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
  return true;
}

// Draws two circles for fewer than three bullets and three otherwise. Unlike the other diagrams it
// places no demand on the bullets; those after the third are not drawn.
void diagram_venn(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, ctx.page, ctx.master);
  const auto& bullets = ctx.page.bullets;
  const std::vector<std::pair<int64_t, int64_t>> centres =
      bullets.size() < 3 ? std::vector<std::pair<int64_t, int64_t>>{{4876800, 3703320}, {7315200, 3703320}}
                         : std::vector<std::pair<int64_t, int64_t>>{{6096000, 2743200}, {4389120, 4526280}, {7802880, 4526280}};
  for (std::size_t i = 0; i < centres.size(); ++i) {
    const auto [cx, cy] = centres[i];
    out += decor_shape_alpha(next_id++, ctx.remap(Rect{cx - 1097280, cy - 1097280, 2194560, 2194560}), "ellipse",
                             t.chart_palette[i], 55000);
  }
  const uint32_t s = std::min<uint32_t>(t.body_size, 1300);
  // The labels get a pass of their own after all circles, so that no later circle covers an
  // earlier label.
  for (std::size_t i = 0; i < std::min(centres.size(), bullets.size()); ++i) {
    const auto [cx, cy] = centres[i];
    const TextLayout layout = measure_slide_text(bullets[i], s, TextRole::Body, true, 0.24, 1.1, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", ctx.remap(Rect{cx - 1463040, cy - 205740, 2926080, 411480}),
                   join_lines(layout), s, true, t.title, false, TextAlign::Center);
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
}

// Groups the bullets by the first half of each pair, with lanes in order of first appearance and
// tasks in bullet order. One bullet that cannot be split rejects the page before anything is
// written.
bool diagram_swimlane(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  if (ctx.page.bullets.empty()) return false;
  std::vector<std::pair<std::string, std::vector<std::string>>> lanes;
  for (std::string_view bullet : ctx.page.bullets) {
    auto pair = split_pair(bullet);
    if (!pair) return false;
    auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const auto& l) { return l.first == pair->first; });
    if (lane == lanes.end()) {
      lanes.push_back({pair->first, {}});
      // push_back may reallocate and invalidate the iterator, so it is taken afresh from the end.
      lane = lanes.end() - 1;
    }
    lane->second.push_back(pair->second);
  }
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, ctx.page, ctx.master);
  const double p = 0.52 / static_cast<double>(lanes.size());
  const int64_t lh = of_h(p * 0.86);
  const uint32_t s = std::min<uint32_t>(t.body_size, 1200);
  const Color black = Color::from_hex("000000");
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const int64_t y = of_h(static_cast<double>(i) * p + 0.32);
    const Color& header = t.chart_palette[i % 6];
    out += decor_rect(next_id++, ctx.remap(Rect{731520, y, 10485120, lh}), t.faint);
    const Rect head = ctx.remap(Rect{975360, y, 1950720, lh});
    out += decor_rect(next_id++, head, header);
    // The lane name is white or black, whichever contrasts more with the lane's palette colour; a
    // tie goes to white.
    const Color& ink = Theme::contrast_ratio(white(), header) >= Theme::contrast_ratio(black, header) ? white() : black;
    const TextLayout name = measure_slide_text(lanes[i].first, s, TextRole::Body, true, 0.14, 1.1, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", head, join_lines(name), s, true, ink, true, TextAlign::Center);
    const auto& tasks = lanes[i].second;
    const double m = static_cast<double>(tasks.size());
    // The tasks of a lane share 0.64 of the width with gaps of 0.012, so three tasks get about
    // 0.205 each. The floor also keeps tw - 0.02, the width used for measuring, above zero.
    const double tw = std::max((0.64 - (m - 1.0) * 0.012) / m, 0.08);
    for (std::size_t j = 0; j < tasks.size(); ++j) {
      const Rect cell = ctx.remap(Rect{of_w(static_cast<double>(j) * (tw + 0.012) + 0.28), y, of_w(tw), lh});
      out += decor_rect(next_id++, cell, t.background);
      const TextLayout layout = measure_slide_text(tasks[j], s, TextRole::Body, false, tw - 0.02, 1.1, t);
      out += text_in(t, next_id++, "OXVANTIS_BODY", cell, join_lines(layout), s, false, t.text, false, TextAlign::Center);
    }
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
  return true;
}

// Accepts only text that is a number from start to end, apart from surrounding blanks. "12a" stops
// from_chars early, and a sign, an empty string or a value beyond 64 bits fails as well.
std::optional<uint64_t> diagram_unsigned(std::string_view text) {
  text = oxv::text::trim(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "第1-3周", "4-8" or "5": first and last week, 1 ≤ first ≤ last.
std::optional<std::pair<uint64_t, uint64_t>> diagram_week_range(std::string_view range) {
  // The week marks are stripped only at the two ends, so "第1-3周" becomes "1-3", while a mark next
  // to the dash makes the number parse fail.
  range = oxv::text::trim(range);
  while (range.starts_with("第")) range.remove_prefix(std::string_view("第").size());
  while (range.ends_with("周")) range.remove_suffix(std::string_view("周").size());
  const std::size_t dash = range.find('-');
  if (dash != std::string_view::npos) {
    auto a = diagram_unsigned(range.substr(0, dash)), b = diagram_unsigned(range.substr(dash + 1));
    // Refusing a reversed range here lets diagram_gantt subtract unsigned weeks without wrapping
    // around.
    if (!a || !b || *a < 1 || *a > *b) return std::nullopt;
    return std::pair{*a, *b};
  }
  auto n = diagram_unsigned(range);
  if (!n || *n < 1) return std::nullopt;
  return std::pair{*n, *n};
}

// Reads every bullet as a task name with a week range, scales the time axis to the earliest and
// latest week, and draws the grid before the bars. All refusals happen before the title is
// written.
bool diagram_gantt(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  const auto& bullets = ctx.page.bullets;
  if (bullets.empty() || bullets.size() > 10) return false;
  struct Task {
    std::string name;
    uint64_t first, last;
  };
  std::vector<Task> tasks;
  for (std::string_view bullet : bullets) {
    auto pair = split_pair(bullet);
    if (!pair) return false;
    auto range = diagram_week_range(pair->second);
    if (!range) return false;
    tasks.push_back({pair->first, range->first, range->second});
  }
  uint64_t s0 = tasks.front().first, end = tasks.front().last;
  for (const auto& task : tasks) {
    s0 = std::min(s0, task.first);
    end = std::max(end, task.last);
  }
  // The span is limited to 53 weeks. Week numbers can be any 64-bit value, so this also bounds the
  // grid loop below.
  if (end - s0 >= 53) return false;
  const Theme& t = ctx.theme;
  render_title_block(out, next_id, ctx.page, ctx.master);
  // Both end weeks count: weeks 3 to 6 make four columns of 0.155 each.
  const double columns = static_cast<double>(end - s0 + 1);
  for (uint64_t k = 0; k <= end - s0; ++k) {
    const double x = static_cast<double>(k) * 0.62 / columns + 0.3;
    out += decor_rect(next_id++, ctx.remap(Rect{of_w(x), 2160270, 12192, 3326130}), t.faint);
    // The label shows the actual week number and is centred on the line at the week's start, its
    // width being twice the 0.02 offset.
    out += text_in(t, next_id++, "OXVANTIS_DECOR", ctx.remap(Rect{of_w(x - 0.02), 2125980, 487680, 137160}),
                   fmt::format("{}", k + s0), 800, false, t.text, false, TextAlign::Center);
  }
  const double p = 0.46 / static_cast<double>(tasks.size());
  // The floor matters only for ten tasks, where 0.72 of the pitch is about 0.033; 0.035 still fits
  // inside the pitch of 0.046.
  const int64_t bh = of_h(std::max(0.72 * p, 0.035));
  const uint32_t s = std::min<uint32_t>(t.body_size, 1100);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const int64_t y = of_h(static_cast<double>(i) * p + 0.34);
    const TextLayout name = measure_slide_text(tasks[i].name, s, TextRole::Body, false, 0.18, 1.1, t);
    out += text_in(t, next_id++, "OXVANTIS_BODY", ctx.remap(Rect{853440, y, 2438400, bh}), join_lines(name), s, false,
                   t.text, false);
    const double x = static_cast<double>(tasks[i].first - s0) * 0.62 / columns + 0.3;
    // The last week is included, hence the + 1, so a bar ends where the following week begins.
    // With weeks 3 to 6, a task in weeks 4 to 5 starts at 0.455 and is 0.31 wide.
    const double w = std::max(static_cast<double>(tasks[i].last - s0 + 1) * 0.62 / columns + 0.3 - x, 0.01);
    const Color& color = t.chart_palette[i % 6];
    out += decor_shape_gradient(next_id++, ctx.remap(Rect{of_w(x), y, of_w(w), bh}), "rect", color, color.darken(0.3));
  }
  render_footer(out, next_id, ctx.master, ctx.number, ctx.count);
  return true;
}

}  // namespace

// Returns true only if the page has been drawn completely, from title to footer. On false nothing
// has been appended and no id used, whether the variant is absent, is no diagram, or its bullets
// do not fit.
bool layout_diagram(std::string& out, uint32_t& next_id, const PageContext& ctx) {
  if (!ctx.page.layout_variant) return false;
  switch (*ctx.page.layout_variant) {
    case LayoutVariant::OrgChart: return diagram_org_chart(out, next_id, ctx);
    case LayoutVariant::Venn: diagram_venn(out, next_id, ctx); return true;
    case LayoutVariant::Swimlane: return diagram_swimlane(out, next_id, ctx);
    case LayoutVariant::Gantt: return diagram_gantt(out, next_id, ctx);
    default: return false;
  }
}

}  // namespace pptx_gen::slide_layouts

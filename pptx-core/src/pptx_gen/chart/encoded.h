// The encoded chart form: a table of named columns and rows ("data": {"cols", "rows"}) and series that
// map columns to channels ("encode"). It describes every chart kind, the shape-drawn ones included, and it
// is strict: whatever the native renderers cannot draw faithfully is refused with a fixed English message
// rather than approximated. The deck engine's chart reader, the Page IR checks and the refined deck
// action checks call it. The hierarchy and sankey checks are shared with the shape-drawn charts.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/chart/spec.h"

namespace pptx_gen::chart {

// At most this many data rows per chart, nodes per hierarchy or sankey diagram and levels per hierarchy.
inline constexpr std::size_t kMaxChartRows = 10000;
inline constexpr std::size_t kMaxGraphNodes = 512;
inline constexpr std::size_t kMaxHierarchyLevels = 32;

// The first rule the chart breaks decides the message ("chart.data.rows exceeds 10000",
// "unsupported series option: color", "NonNumericValueError: sales", ...). The input is not changed.
oxv::Result<ChartSpec> parse_encoded_spec(const oxv::Json& chart);

// Node count, unique non-empty names, non-negative finite values, then every ancestor chain: no cycle, at
// most 32 levels, no parent that names no node.
std::optional<std::string> validate_hierarchy(const std::vector<HierarchyNode>& nodes);

// Named nodes and non-negative finite flows, at most 512 nodes, no cycle.
std::optional<std::string> validate_sankey(const std::vector<SankeyLink>& links);

// The distinct node names of the links in order of first appearance, each link's source before its target.
std::vector<std::string> sankey_node_names(const std::vector<SankeyLink>& links);

}  // namespace pptx_gen::chart

// What the chart tests share: specs read from JSON texts, a sample chart of every native and shape-drawn
// kind, and readers of the parts we write: well-formedness through our own XML reader and the order of
// every child element against a table of the DrawingML chart schema's sequences.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/xml.h"
#include "pptx_gen/chart/encoded.h"
#include "pptx_gen/chart/spec.h"
#include "pptx_gen/engine/chart_spec.h"

namespace chart_test {

// A parse failure is recorded with the error and the text, and the caller gets a default Json. It
// cannot end the test itself, because the ASSERT macros do not work in a function that returns a
// value.
inline oxv::Json json(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << text;
  return parsed ? std::move(*parsed) : oxv::Json();
}

// A spec read by the deck engine's chart reader; an empty column chart when it reads nothing.
inline pptx_gen::chart::ChartSpec spec(std::string_view text) {
  // Takes simple samples and those with data and encode blocks alike, so every sample passes
  // through this one reader. A refusal marks the test as failed, and the fallback lets the caller
  // carry on without a check of its own.
  auto parsed = pptx_gen::engine::parse_chart_spec(json(text));
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : pptx_gen::chart::ChartSpec{};
}

// The error of the encoded reader, or "" when it accepts the chart.
inline std::string encoded_error(std::string_view text) {
  // The text must still be valid JSON, since json() records a failure of its own otherwise. Tests
  // of refused charts should therefore break the chart's content, not its syntax.
  auto parsed = pptx_gen::chart::parse_encoded_spec(json(text));
  return parsed ? std::string() : parsed.error();
}

// The search moves on by one character after each hit, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty needle matches at every position and at the end, which gives 4 for
// "abc".
inline std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The texts need not list everything in the JSON. The line sample expects W1 and W4 but not W2 and
// W3, and the treemap only its title and "People". A text listed here has to be found on the
// rendered page, so add only what is sure to be drawn.
struct Sample {
  std::string name;
  std::string json;
  std::vector<std::string> texts;  // title, categories and legend names the rendered chart shows
};

// One chart of every kind with a native form: the simple kinds, then encoded bubble, candlestick, waterfall
// and a chart with a secondary value axis.
inline std::vector<Sample> native_samples() {
  // Returned by value, so a caller can append samples of its own, as the deck builder does. In the
  // encoded samples a row follows the order of cols and encode picks columns by name: the bubble
  // row [2,14,9] is the point at x 2, y 14 with size 9. In the last sample yAxisIndex 1 picks the
  // second entry of yAxis, which keeps growth near 0.1 off the scale of sales near 100. "Target"
  // in the bar sample is no series in its JSON; it comes with the target_value option.
  return {
      {"column",
       R"({"type":"column","title":"Revenue by region","categories":["North","South","East"],"series":[{"name":"Plan","values":[12,15,9]},{"name":"Actual","values":[14,13,11]}]})",
       {"Revenue by region", "North", "South", "East", "Plan", "Actual"}},
      {"bar",
       R"({"type":"bar","title":"Channel reach","categories":["Search","Social","Email"],"series":[{"name":"Reach","values":[30,22,17]}],"options":{"target_value":25,"show_data_labels":true}})",
       {"Channel reach", "Search", "Social", "Email", "Reach", "Target"}},
      {"stacked",
       R"({"type":"stacked-column","title":"Headcount mix","categories":["Q1","Q2","Q3"],"series":[{"name":"Engineers","values":[40,44,50]},{"name":"Designers","values":[8,9,11]}]})",
       {"Headcount mix", "Q1", "Q2", "Q3", "Engineers", "Designers"}},
      {"line",
       R"({"type":"line","title":"Weekly users","categories":["W1","W2","W3","W4"],"series":[{"name":"Mobile","values":[5,7,6,9]},{"name":"Desktop","values":[4,4,5,6]}],"options":{"highlight_category":"W3"}})",
       {"Weekly users", "W1", "W4", "Mobile", "Desktop"}},
      {"pie",
       R"({"type":"pie","title":"Market share","categories":["Alpha","Beta","Gamma","Delta"],"series":[{"name":"Share","values":[40,30,20,10]}],"options":{"show_data_labels":true}})",
       {"Market share", "Alpha", "Beta", "Gamma", "Delta"}},
      {"doughnut",
       R"({"type":"doughnut","title":"Budget split","categories":["Labs","Sales","Admin"],"series":[{"name":"Budget","values":[50,35,15]}]})",
       {"Budget split", "Labs", "Sales", "Admin"}},
      {"area",
       R"({"type":"area","title":"Storage used","categories":["Jan","Feb","Mar","Apr"],"series":[{"name":"Hot","values":[3,4,6,7]},{"name":"Cold","values":[8,9,9,12]}]})",
       {"Storage used", "Jan", "Apr", "Hot", "Cold"}},
      {"combo",
       R"({"type":"combo","title":"Orders and margin","categories":["Mon","Tue","Wed"],"series":[{"name":"Orders","values":[120,140,100]},{"name":"Returns","values":[12,10,9]},{"name":"Margin","values":[30,35,28]}]})",
       {"Orders and margin", "Mon", "Tue", "Wed", "Orders", "Returns", "Margin"}},
      {"scatter",
       R"({"type":"scatter","title":"Price against demand","categories":["1","2","3","4"],"series":[{"name":"Demand","values":[9,7,4,2]},{"name":"Supply","values":[1,3,6,8]}]})",
       {"Price against demand", "Demand", "Supply"}},
      {"radar",
       R"({"type":"radar","title":"Team skills","categories":["Speed","Quality","Cost","Scope"],"series":[{"name":"Team A","values":[4,3,5,2]},{"name":"Team B","values":[3,5,2,4]}]})",
       {"Team skills", "Speed", "Quality", "Team A", "Team B"}},
      {"bubble",
       R"({"title":"Deals by size","data":{"cols":["win","value","size"],"rows":[[1,10,4],[2,14,9],[3,8,16]]},"series":[{"type":"bubble","name":"Deals","encode":{"x":"win","y":"value","size":"size"}}]})",
       {"Deals by size", "Deals"}},
      {"candlestick",
       R"({"title":"Share price","data":{"cols":["day","open","high","low","close"],"rows":[["Mon",10,14,9,12],["Tue",12,15,11,11],["Wed",11,13,8,12.5]]},"series":[{"type":"candlestick","encode":{"x":"day","open":"open","high":"high","low":"low","close":"close"}}]})",
       {"Share price", "Mon", "Tue", "Wed"}},
      {"waterfall",
       R"({"title":"Profit bridge","data":{"cols":["step","delta"],"rows":[["Start",10],["Costs",-4],["Upsell",6]]},"series":[{"type":"waterfall","name":"Bridge","encode":{"x":"step","y":"delta"}}]})",
       {"Profit bridge", "Start", "Costs", "Upsell"}},
      {"secondary",
       R"({"title":"Sales and growth","data":{"cols":["month","sales","growth"],"rows":[["Jan",100,0.1],["Feb",120,0.2],["Mar",90,-0.05]]},"yAxis":[{"title":"Sales"},{"title":"Growth"}],"series":[{"type":"column","name":"Sales","encode":{"x":"month","y":"sales"}},{"type":"line","name":"Growth","yAxisIndex":1,"encode":{"x":"month","y":"growth"}}]})",
       {"Sales and growth", "Jan", "Feb", "Mar", "Sales", "Growth"}},
  };
}

inline std::vector<Sample> shape_samples() {
  // Treemap and sunburst rows name their parent, with null for a top-level item: "Ops" has the
  // value 0 itself, and its children bring 60 and 25. The sankey rows balance at "Power", where 40
  // and 20 come in and 35 and 25 go out. The heatmap gives one row for each pair of day and hour.
  return {
      {"heatmap",
       R"({"title":"Load by hour","data":{"cols":["day","hour","load"],"rows":[["Mon","9h",3],["Mon","10h",7],["Tue","9h",5],["Tue","10h",1]]},"series":[{"type":"heatmap","encode":{"x":"hour","y":"day","value":"load"},"dataLabels":{"show":true}}]})",
       {"Load by hour", "Mon", "Tue", "9h", "10h"}},
      {"treemap",
       R"({"title":"Cost tree","data":{"cols":["name","parent","value"],"rows":[["Ops",null,0],["Cloud","Ops",60],["Office","Ops",25],["People",null,90]]},"series":[{"type":"treemap","encode":{"category":"name","parent":"parent","value":"value"}}]})",
       {"Cost tree", "People"}},
      {"sunburst",
       R"({"title":"Traffic sources","data":{"cols":["name","parent","value"],"rows":[["Web",null,0],["Search","Web",50],["Ads","Web",30],["Store",null,40]]},"series":[{"type":"sunburst","encode":{"category":"name","parent":"parent","value":"value"}}]})",
       {"Traffic sources", "Web", "Store"}},
      {"sankey",
       R"({"title":"Energy flow","data":{"cols":["from","to","amount"],"rows":[["Coal","Power",40],["Gas","Power",20],["Power","Homes",35],["Power","Industry",25]]},"series":[{"type":"sankey","encode":{"source":"from","target":"to","flow":"amount"}}]})",
       {"Energy flow", "Coal", "Power", "Homes"}},
  };
}

// Empty when the text is well-formed for our XML reader, else its error.
inline std::string xml_error(std::string_view xml) {
  // Reads the whole text token by token, because an error late in a part only shows once the
  // reader gets there. Only the end-of-input event counts as success.
  oxv::xml::Tokenizer tokenizer(xml);
  while (true) {
    auto event = tokenizer.next();
    if (!event) return event.error();
    if ((*event)->kind == oxv::xml::EventKind::end_of_input) return "";
  }
}

// The child sequences of the DrawingML chart schema for the elements we write. Series are keyed by their
// plot ("ser@barChart"), since each plot has its own series type.
inline const std::map<std::string, std::vector<std::string>>& chart_schema() {
  // Built once on first use and shared from then on. Callers get a const reference, so no test can
  // change the table for another.
  static const std::map<std::string, std::vector<std::string>> schema = [] {
    // Each entry lists the allowed children in order, and the position in the list is what gets
    // compared. Optional children are listed whether or not a chart uses them. An element without
    // an entry is still checked as a child, but its own children are not.
    std::map<std::string, std::vector<std::string>> s;
    s["chartSpace"] = {"date1904", "lang", "roundedCorners", "AlternateContent", "style", "clrMapOvr", "pivotSource",
                       "protection", "chart", "spPr", "txPr", "externalData", "printSettings", "userShapes", "extLst"};
    s["chart"] = {"title", "autoTitleDeleted", "pivotFmts", "view3D", "floor", "sideWall", "backWall", "plotArea",
                  "legend", "plotVisOnly", "dispBlanksAs", "showDLblsOverMax", "extLst"};
    // "@plot" and "@axis" are slots, not element names. schema_order_error maps each plot element
    // to the first and both axis elements to the second, so a combined chart may hold several
    // plots in any order, as long as they all come before the axes.
    s["plotArea"] = {"layout", "@plot", "@axis", "dTable", "spPr", "extLst"};
    s["barChart"] = {"barDir", "grouping", "varyColors", "ser", "dLbls", "gapWidth", "overlap", "serLines", "axId", "extLst"};
    // The marker in this list is a direct child of the plot. It shares its name with the marker of
    // a series, which has a table entry of its own below.
    s["lineChart"] = {"grouping", "varyColors", "ser", "dLbls", "dropLines", "hiLowLines", "upDownBars", "marker",
                      "smooth", "axId", "extLst"};
    s["areaChart"] = {"grouping", "varyColors", "ser", "dLbls", "dropLines", "axId", "extLst"};
    s["pieChart"] = {"varyColors", "ser", "dLbls", "firstSliceAng", "extLst"};
    s["doughnutChart"] = {"varyColors", "ser", "dLbls", "firstSliceAng", "holeSize", "extLst"};
    s["radarChart"] = {"radarStyle", "varyColors", "ser", "dLbls", "axId", "extLst"};
    s["scatterChart"] = {"scatterStyle", "varyColors", "ser", "dLbls", "axId", "extLst"};
    s["bubbleChart"] = {"varyColors", "ser", "dLbls", "bubble3D", "bubbleScale", "showNegBubbles", "sizeRepresents",
                        "axId", "extLst"};
    s["stockChart"] = {"ser", "dLbls", "dropLines", "hiLowLines", "upDownBars", "axId", "extLst"};
    // Line and stock plots use one list for their series, so a change here affects both.
    const std::vector<std::string> line_ser = {"idx", "order", "tx", "spPr", "marker", "dPt", "dLbls", "trendline",
                                               "errBars", "cat", "val", "smooth", "extLst"};
    s["ser@barChart"] = {"idx", "order", "tx", "spPr", "invertIfNegative", "pictureOptions", "dPt", "dLbls",
                         "trendline", "errBars", "cat", "val", "shape", "extLst"};
    s["ser@lineChart"] = line_ser;
    s["ser@stockChart"] = line_ser;
    s["ser@areaChart"] = {"idx", "order", "tx", "spPr", "pictureOptions", "dPt", "dLbls", "trendline", "errBars",
                          "cat", "val", "extLst"};
    s["ser@pieChart"] = {"idx", "order", "tx", "spPr", "explosion", "dPt", "dLbls", "cat", "val", "extLst"};
    // Has to come after the pie entry. Reading a key that is not there yet would quietly create an
    // empty list, and every child of a doughnut series would then be refused.
    s["ser@doughnutChart"] = s["ser@pieChart"];
    s["ser@radarChart"] = {"idx", "order", "tx", "spPr", "marker", "dPt", "dLbls", "cat", "val", "extLst"};
    s["ser@scatterChart"] = {"idx", "order", "tx", "spPr", "marker", "dPt", "dLbls", "trendline", "errBars", "xVal",
                             "yVal", "smooth", "extLst"};
    s["ser@bubbleChart"] = {"idx", "order", "tx", "spPr", "invertIfNegative", "dPt", "dLbls", "trendline", "errBars",
                            "xVal", "yVal", "bubbleSize", "bubble3D", "extLst"};
    // Entries for single labels come before the settings for the whole series. A single label has
    // a list of its own, which also allows idx, layout and tx.
    s["dLbls"] = {"dLbl", "delete", "numFmt", "spPr", "txPr", "dLblPos", "showLegendKey", "showVal", "showCatName",
                  "showSerName", "showPercent", "showBubbleSize", "separator", "showLeaderLines", "leaderLines", "extLst"};
    s["dLbl"] = {"idx", "delete", "layout", "tx", "numFmt", "spPr", "txPr", "dLblPos", "showLegendKey", "showVal",
                 "showCatName", "showSerName", "showPercent", "showBubbleSize", "separator", "extLst"};
    s["catAx"] = {"axId", "scaling", "delete", "axPos", "majorGridlines", "minorGridlines", "title", "numFmt",
                  "majorTickMark", "minorTickMark", "tickLblPos", "spPr", "txPr", "crossAx", "crosses", "auto",
                  "lblAlgn", "lblOffset", "tickLblSkip", "tickMarkSkip", "noMultiLvlLbl", "extLst"};
    // Agrees with the category axis up to crosses and differs after it, so the two lists cannot be
    // merged.
    s["valAx"] = {"axId", "scaling", "delete", "axPos", "majorGridlines", "minorGridlines", "title", "numFmt",
                  "majorTickMark", "minorTickMark", "tickLblPos", "spPr", "txPr", "crossAx", "crosses",
                  "crossBetween", "majorUnit", "minorUnit", "dispUnits", "extLst"};
    s["scaling"] = {"logBase", "orientation", "max", "min", "extLst"};
    s["dPt"] = {"idx", "invertIfNegative", "marker", "bubble3D", "explosion", "spPr", "pictureOptions", "extLst"};
    // Applies to markers inside a series or a data point. The walk below clears the key for a
    // marker found elsewhere.
    s["marker"] = {"symbol", "size", "spPr", "extLst"};
    s["legend"] = {"legendPos", "legendEntry", "layout", "overlay", "spPr", "txPr", "extLst"};
    s["title"] = {"tx", "layout", "overlay", "spPr", "txPr", "extLst"};
    s["upDownBars"] = {"gapWidth", "upBars", "downBars", "extLst"};
    return s;
  }();
  return schema;
}

// Empty when every child of every element of the tables above comes in schema order and is known to the
// schema; else a description of the first misplaced child.
inline std::string schema_order_error(std::string_view xml) {
  // The plots that may fill the "@plot" slot. A plot left out here keeps its own name as slot and
  // is reported as no child of plotArea, so a new kind needs an entry here as well as its lists in
  // the table.
  static const std::vector<std::string> kPlots = {"areaChart", "lineChart", "stockChart", "radarChart", "scatterChart",
                                                  "pieChart", "doughnutChart", "barChart", "bubbleChart"};
  const auto& schema = chart_schema();
  // One record for each element still open. It remembers how far its children have got, so nested
  // elements do not disturb the check of their parent.
  struct Open {
    std::string key;  // the table entry governing the children, "" when not checked
    // Position of the latest child in the sequence. The next child may have the same position,
    // which lets repeated elements such as ser or axId pass, but not a lower one.
    std::size_t last = 0;
  };
  // Both stacks are pushed and popped together, so their tops describe the same element: the list
  // that governs its children and its plain name.
  std::vector<Open> open;
  std::vector<std::string> names;
  oxv::xml::Tokenizer tokenizer(xml);
  while (true) {
    auto event = tokenizer.next();
    if (!event) return event.error();
    const auto& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return "";
    // Only start elements were pushed. An empty element such as <c:overlap/> gets no end event of
    // its own, so the stacks stay in step.
    if (e.kind == oxv::xml::EventKind::end_element) {
      open.pop_back();
      names.pop_back();
      continue;
    }
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    const std::string local(e.name.local);
    const bool chart_ns = e.name.prefix == "c";
    // Elements are told apart by the literal prefix "c", so children with another prefix are
    // passed over. Anything inside such an element is not checked against the outer list either,
    // because the element is pushed with an empty key.
    if (!open.empty() && !open.back().key.empty() && chart_ns) {
      // The lookup cannot fail, since a key that is not in the table was cleared before it was
      // pushed.
      const auto& sequence = schema.at(open.back().key);
      std::string slot = local;
      if (open.back().key == "plotArea" && std::find(kPlots.begin(), kPlots.end(), local) != kPlots.end()) slot = "@plot";
      if (open.back().key == "plotArea" && (local == "catAx" || local == "valAx")) slot = "@axis";
      auto at = std::find(sequence.begin(), sequence.end(), slot);
      if (at == sequence.end()) return "c:" + local + " is no child of " + open.back().key;
      const std::size_t index = static_cast<std::size_t>(at - sequence.begin());
      // In a barChart, ser stands at 3 and grouping at 1. Two series in a row leave last at 3, but
      // a grouping after them gives 1 < 3 and is reported. Only names and order are tested: a
      // child that is left out raises no error.
      if (index < open.back().last) return "c:" + local + " comes too late in " + open.back().key;
      open.back().last = index;
    }
    std::string key;
    if (chart_ns) {
      // This element is not on the stack yet, so names.back() is its parent. A ser inside barChart
      // therefore looks up "ser@barChart". The stack holds plain names, which is why the marker
      // test below can compare with "ser" whatever the plot.
      key = local == "ser" && !names.empty() ? "ser@" + names.back() : local;
      // c:marker inside a line plot is a flag, not a marker element; c:title inside an axis is a title.
      if (!schema.contains(key) || (local == "marker" && !names.empty() && names.back() != "ser" && names.back() != "dPt"))
        key.clear();
    }
    // An empty element has been checked against its parent above and has no children, so it must
    // not be pushed; no end event would ever remove it.
    if (e.kind == oxv::xml::EventKind::start_element) {
      open.push_back({key, 0});
      // Elements with another prefix are stored as an empty name, so they cannot be mistaken for a
      // plot or a series when a child looks up its parent.
      names.push_back(chart_ns ? local : "");
    }
  }
}

}  // namespace chart_test

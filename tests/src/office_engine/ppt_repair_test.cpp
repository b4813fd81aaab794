/*
 * Checks the repair step that compares a refined deck action with the initial one, along with the
 * evidence counts and the small predicates on single records. The tests build actions as JSON,
 * with the pages under params.outline, and read back the repaired action and the notes about it.
 * Fatal problems come back as an error; other defects are repaired in place and noted in the
 * report, with chart notes in a list of their own. Note lists are mostly compared whole, so their
 * wording and order are part of the contract.
 */
#include "office_engine/ppt_repair.h"

#include <gtest/gtest.h>

namespace {

using oxv::Json;

// The outline is not checked here, so a test can wrap an empty or odd one just as well.
Json pr_action(Json outline) { return Json{{"action", "ppt_create"}, {"params", {{"outline", std::move(outline)}}}}; }

TEST(PptEvidenceCounts, CountsChartAndTablePages) {
  // The encoded form: the data is a table with named columns, and the series picks its columns by
  // name through encode. The two raw strings join into one text.
  const Json waterfall = Json::parse(
      R"({"data":{"cols":["step","delta"],"rows":[["Start",10],["Costs",-4]]},)"
      R"("series":[{"type":"waterfall","name":"Bridge","encode":{"x":"step","y":"delta"}}]})");
  // A chart counts once a single series has as many values as there are categories, each a number
  // or null: [1,null] fits a and b, [1] does not, and the string "1" is no number. A table counts
  // when at least one row has a cell, so [[],["x"]] counts and [[],[]] does not. A page can count
  // for both.
  struct Case {
    const char* name;
    Json page;
    std::size_t charts;
    std::size_t tables;
  } cases[] = {
      {"series chart", Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1,null]}]}})"), 1, 0},
      {"lookup in data",
       Json::parse(R"({"chart":{"data":{"categories":["a"],"series":[{"name":"x","values":[2.5]}]}}})"), 1, 0},
      {"one series matches",
       Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1]},{"values":[1,2]}]}})"), 1, 0},
      {"length differs", Json::parse(R"({"chart":{"categories":["a","b"],"series":[{"values":[1]}]}})"), 0, 0},
      {"text value", Json::parse(R"({"chart":{"categories":["a"],"series":[{"values":["1"]}]}})"), 0, 0},
      {"no categories", Json::parse(R"({"chart":{"categories":[],"series":[]}})"), 0, 0},
      {"chart not an object", Json::parse(R"({"chart":"bar"})"), 0, 0},
      {"encoded chart", Json{{"chart", waterfall}}, 1, 0},
      {"encoded chart that breaks", Json::parse(R"({"chart":{"data":{"cols":["a"],"rows":[]},"series":[]}})"), 0, 0},
      {"table", Json::parse(R"({"table":{"headers":["h"],"rows":[[],["x"]]}})"), 0, 1},
      {"table of empty rows", Json::parse(R"({"table":{"rows":[[],[]]}})"), 0, 0},
      {"table rows not arrays", Json::parse(R"({"table":{"rows":["x"]}})"), 0, 0},
      {"both", Json::parse(R"({"chart":{"categories":["a"],"series":[{"values":[1]}]},"table":{"rows":[[1]]}})"), 1, 1},
      {"not an object", Json("page"), 0, 0},
  };
  for (const Case& c : cases) {
    const auto counts = ppt_repair::ppt_evidence_counts(pr_action(Json::array({c.page})));
    EXPECT_EQ(counts.first, c.charts) << c.name;
    EXPECT_EQ(counts.second, c.tables) << c.name;
  }
  // An action of the wrong shape gives zero for both counts instead of throwing.
  for (const Json& action : {Json(nullptr), Json{{"params", {{"outline", "x"}}}}, Json{{"params", Json::array()}},
                             pr_action(Json::array())}) {
    EXPECT_EQ(ppt_repair::ppt_evidence_counts(action), (std::pair<std::size_t, std::size_t>{0, 0})) << action;
  }
  EXPECT_EQ(ppt_repair::ppt_evidence_counts(std::nullopt), (std::pair<std::size_t, std::size_t>{0, 0}));
  // Rows are picked by position: 0 has a chart, 9 a table and 12 both, which makes two of each. A
  // row inserted above them shifts these indexes.
  const Json two = pr_action(Json::array({cases[0].page, cases[9].page, cases[12].page}));
  EXPECT_EQ(ppt_repair::ppt_evidence_counts(two), (std::pair<std::size_t, std::size_t>{2, 2}));
}

}  // namespace

namespace {

using oxv::Json;

// One page through the refined-action checks; the initial action holds `initial_page` (or a plain page).
ppt_repair::RefinedActionReport prt_one(const Json& page, const Json& initial_page = Json{{"title", "t"}}) {
  // One page on each side keeps the page counts equal, so no count note mixes with the notes under
  // test.
  const Json initial = {{"action", "ppt_create"}, {"params", {{"outline", Json::array({initial_page})}}}};
  const Json refined = {{"action", "ppt_create"}, {"params", {{"outline", Json::array({page})}}}};
  auto report = ppt_repair::validate_refined_ppt_action(initial, refined);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // good report. After a failure the test goes on with an empty report.
  EXPECT_TRUE(report) << report.error();
  return report ? *report : ppt_repair::RefinedActionReport{};
}

// Three defects are fatal: a refined action other than ppt_create, an initial action without
// pages, and a refined outline that is not an array. A differing page count is repaired, and the
// initial count wins.
TEST(RefinedActionValidation, FatalChecksAndPageCount) {
  const Json ten = [] {
    Json pages = Json::array();
    for (int i = 0; i < 10; ++i) pages.push_back({{"title", "p" + std::to_string(i + 1)}, {"page_type", "content"}});
    return Json{{"action", "ppt_create"}, {"params", {{"outline", pages}}}, {"say", "好"}};
  }();
  EXPECT_EQ(ppt_repair::validate_refined_ppt_action(ten, Json{{"action", "ppt_edit"}}).error(),
            "design planner response is not ppt_create");
  EXPECT_EQ(ppt_repair::validate_refined_ppt_action(Json::object(), ten).error(),
            "initial ppt_create outline is missing or empty");
  EXPECT_EQ(ppt_repair::validate_refined_ppt_action(ten, Json{{"action", "ppt_create"}, {"params", {{"outline", "x"}}}}).error(),
            "design planner outline is missing or invalid");

  Json twelve = ten;
  twelve["params"]["outline"].push_back({{"title", "p11"}});
  twelve["params"]["outline"].push_back({{"title", "p12"}});
  // With "say" removed from the refined action, the "好" found in the result can only come from the
  // initial one.
  twelve.erase("say");
  auto cut = ppt_repair::validate_refined_ppt_action(ten, twelve);
  EXPECT_EQ(cut->validation_issues[0], "outline page count repaired: refined=12, initial=10; truncated");
  EXPECT_EQ(cut->action["params"]["outline"].size(), 10u);
  EXPECT_EQ(cut->action["say"], "好");
  Json eight = ten;
  // Erasing from the end keeps the second index valid; pages p1 to p8 remain.
  eight["params"]["outline"].erase(9);
  eight["params"]["outline"].erase(8);
  eight["params"]["outline"][2] = "page three";
  // Two repairs meet here: p9 and p10 are taken back from the initial outline, and the string in
  // third place is replaced by the initial p3. The note on the page count comes first in the list.
  auto restored = ppt_repair::validate_refined_ppt_action(ten, eight);
  EXPECT_EQ(restored->validation_issues[0], "outline page count repaired: refined=8, initial=10; restored initial slides");
  EXPECT_EQ(restored->action["params"]["outline"][9]["title"], "p10");
  EXPECT_EQ(restored->action["params"]["outline"][2]["title"], "p3");
  const Json meta = restored->action["params"]["generation_metadata"];
  std::vector<std::string> keys;
  for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
  // The keys are checked in order, and they are present even if there is nothing to report under
  // them, as with the charts here.
  EXPECT_EQ(keys, (std::vector<std::string>{"validation_issues", "chart_validation_issues", "chart_pages", "table_pages",
                                            "image_budget_pruned_pages"}));
}

TEST(RefinedActionValidation, PagesVisualsAndLayouts) {
  // The notes must match in full, whereas expect names only the members to compare. A type is
  // trimmed silently, but "Cover" is not put in lower case and falls back to the initial page's
  // type. A visual with only a prompt is filled in step by step: source, asset type, treatment,
  // then fit. A logo without a path is removed rather than generated, and the screenshot's
  // reference_path becomes its path without a note.
  struct Case {
    const char* name;
    Json page;
    Json initial;
    std::vector<std::string> notes;
    Json expect;  // members of the repaired page that must hold
  } cases[] = {
      {"non-object with non-object initial", "x", 7,
       {"slide 1: replaced non-object slide with initial content"}, {{"title", "第1页"}, {"page_type", "content"}}},
      {"trimmed type", {{"page_type", " cover "}}, Json::object(), {}, {{"page_type", "cover"}}},
      {"capital type", {{"page_type", "Cover"}}, {{"page_type", "closing"}},
       {"slide 1: invalid page_type Some(\"Cover\"); fell back to closing"}, {{"page_type", "closing"}}},
      {"venn on process", {{"page_type", "process"}, {"layout_variant", "venn"}}, Json::object(),
       {"slide 1: invalid layout_variant Some(\"venn\") for process; removed"}, {{"page_type", "process"}}},
      {"prompt only", {{"page_type", "content"}, {"visual", {{"prompt", "a lab"}}}}, Json::object(),
       {"slide 1: inferred visual.source=generated", "slide 1: inferred visual.asset_type=product-render",
        "slide 1: inferred visual.asset_treatment=regenerate", "slide 1: repaired visual.fit None to cover for regenerate"},
       {{"visual", {{"prompt", "a lab"}, {"source", "generated"}, {"asset_type", "product-render"},
                    {"asset_treatment", "regenerate"}, {"fit", "cover"}, {"focal_point", "center"}}}}},
      {"logo without path", {{"page_type", "content"}, {"visual", {{"asset_type", "logo"}, {"source", "local"}}}},
       Json::object(), {"slide 1: inferred visual.asset_treatment=preserve",
                        "slide 1: removed generated logo because protected assets require a real local source"},
       {{"page_type", "content"}}},
      {"screenshot reference", {{"page_type", "content"},
                                {"visual", {{"asset_type", "screenshot"}, {"reference_path", "/s.png"},
                                            {"asset_treatment", "preserve"}, {"source", "local"}, {"fit", "contain"}}}},
       Json::object(), {},
       {{"visual", {{"asset_type", "screenshot"}, {"path", "/s.png"}, {"asset_treatment", "preserve"},
                    {"source", "local"}, {"fit", "contain"}, {"focal_point", "center"}}}}},
      {"visual beside a valid chart",
       {{"page_type", "data-report"}, {"visual", {{"path", "/a.png"}}},
        {"chart", {{"type", "column"}, {"title", "c"}, {"categories", {"a", "b"}}, {"series", {{{"values", {1, 2}}}}}}}},
       Json::object(), {"slide 1: removed visual because chart/table is primary evidence"}, Json::object()},
  };
  for (const Case& c : cases) {
    auto report = prt_one(c.page, c.initial);
    EXPECT_EQ(report.validation_issues, c.notes) << c.name;
    const Json& page = report.action["params"]["outline"][0];
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
      EXPECT_TRUE(oxv::json::same_json(page[it.key()], it.value())) << c.name << ": " << page;
  }
  // Row 7 expects no particular members, so the loop checks only its note; the removal of the
  // visual is checked here.
  EXPECT_FALSE(prt_one(cases[7].page).action["params"]["outline"][0].contains("visual"));
}

// A pie turns into a column chart if a value is null, even with a source, and also if its values
// are complete but source_refs is absent. An area chart becomes a line for a negative value and a
// column for a single point. Nine categories call for a bar chart even when the labels are one
// character long. An accepted alias such as 环形图 stays as written.
TEST(RefinedActionValidation, ChartRepairs) {
  struct Case {
    const char* name;
    Json chart;
    std::vector<std::string> notes;
    std::string type;  // empty: chart removed
  } cases[] = {
      {"dropped categories",
       {{"title", "t"}, {"categories", {"a", "", nullptr, 3, true}}, {"series", {{{"values", {1, 2, 3, 4, 5}}}, {{"values", {1, 2, 3}}}}}},
       {"slide 1: removed empty or unsupported chart categories",
        "slide 1: removed chart series with non-numeric or mismatched values"},
       "column"},
      {"aligned pie",
       {{"title", "t"}, {"type", "pie"}, {"categories", {"a", "b", "c"}}, {"series", {{{"values", {1, nullptr, 3}}}}},
        {"source_refs", {"r"}}},
       {"slide 1: changed chart type pie to column: requires values aligned to common categories"}, "column"},
      {"nine short categories",
       {{"title", "t"}, {"categories", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"series", {{{"values", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}}}},
       {"slide 1: changed chart type column (default) to bar: long or numerous categories need horizontal labels"}, "bar"},
      {"unsourced pie",
       {{"title", "t"}, {"type", "pie"}, {"categories", {"a", "b", "c", "d"}}, {"series", {{{"values", {1, 2, 3, 4}}}}}},
       {"slide 1: changed chart type pie to column: proportion/share semantics require chart.source_refs (source strength=none)"},
       "column"},
      {"negative area", {{"title", "t"}, {"type", "area"}, {"categories", {"a", "b"}}, {"series", {{{"values", {1, -2}}}}}},
       {"slide 1: changed chart type area to line: area with negative values is ambiguous"}, "line"},
      {"one-point area", {{"title", "t"}, {"type", "area"}, {"categories", {"a"}}, {"series", {{{"values", {1}}}}}},
       {"slide 1: changed chart type area to column: area requires at least two points per series"}, "column"},
      {"radar", {{"title", "t"}, {"type", "radar"}, {"categories", {"a", "b"}}, {"series", {{{"values", {1, 2}}}}}},
       {"slide 1: changed chart type radar to column: unknown chart type"}, "column"},
      {"donut hole",
       {{"title", "t"}, {"type", "环形图"}, {"categories", {"a", "b", "c"}}, {"series", {{{"values", {1, 2, 3}}}}},
        {"source_refs", {"r"}}, {"options", {{"donut_hole_size", 95}}}},
       {"slide 1: clamped donut_hole_size from 95 to 90"}, "环形图"},
      {"combo selectors",
       {{"title", "t"}, {"type", "combo"}, {"categories", {"a", "b"}},
        {"series", {{{"name", "Revenue"}, {"values", {1, 2}}}, {{"values", {1, 2}}}, {{"values", {3, 4}}}}},
        {"options", {{"combo_line_series", {"Revenue", 1, "Revenue"}}}}},
       {"slide 1: normalized invalid combo_line_series selectors"}, "combo"},
      {"title filled", {{"categories", {"a", "b"}}, {"series", {{{"values", {1, 2}}}}}},
       {"slide 1: filled empty chart title from slide title"}, "column"},
      {"no series", {{"title", "t"}, {"categories", {"a"}}, {"series", {{{"values", {"x"}}}}}},
       {"slide 1: removed chart series with non-numeric or mismatched values",
        "slide 1: removed chart without a valid numeric series"},
       ""},
  };
  for (const Case& c : cases) {
    auto report = prt_one(Json{{"title", "页"}, {"page_type", "data-report"}, {"chart", c.chart}});
    // Chart repairs are read from chart_validation_issues, not from the list used for pages and
    // visuals.
    EXPECT_EQ(report.chart_validation_issues, c.notes) << c.name;
    const Json& page = report.action["params"]["outline"][0];
    if (c.type.empty()) {
      EXPECT_FALSE(page.contains("chart")) << c.name;
      continue;
    }
    // A chart without a type counts as a column chart, so rows that never set one can still expect
    // "column".
    const Json* type = ppt_repair::chart_member(page["chart"], "type");
    EXPECT_EQ(type ? type->get<std::string>() : std::string("column"), c.type) << c.name;
  }
  // The repeated "Revenue" is dropped while the name and the number 1 both stay as selectors. The
  // parentheses around the expected Json keep its comma from splitting the macro's arguments.
  EXPECT_EQ(prt_one(Json{{"title", "页"}, {"chart", cases[8].chart}}).action["params"]["outline"][0]["chart"]["options"]
                ["combo_line_series"],
            (Json{"Revenue", 1}));
  // The title comes from the page that the loop and this line both use, "页".
  EXPECT_EQ(prt_one(Json{{"title", "页"}, {"chart", cases[9].chart}}).action["params"]["outline"][0]["chart"]["title"], "页");
}

TEST(RefinedActionValidation, ImageBudgetAndPruning) {
  // Both actions hold the same pages, so only the budget can cause a note. A null budget means
  // that no design_plan is written at all.
  auto with_budget = [](std::size_t pages, const Json& budget) {
    Json outline = Json::array();
    for (std::size_t i = 0; i < pages; ++i) outline.push_back({{"title", "p"}, {"page_type", "content"}});
    const Json initial = {{"action", "ppt_create"}, {"params", {{"outline", outline}}}};
    Json refined = initial;
    if (!budget.is_null()) refined["params"]["design_plan"] = {{"image_budget", budget}};
    return *ppt_repair::validate_refined_ppt_action(initial, refined);
  };
  // Twenty slides allow at most 8 images. The string "12" is first read as 12 and then capped,
  // which gives two notes, while 3 is kept as it is. A negative number, a fraction or a boolean is
  // invalid and gives 8 with a note; a missing plan gives 8 without one.
  struct Case {
    Json budget;
    std::uint64_t result;
    std::vector<std::string> notes;
  } cases[] = {
      {"12", 8, {"normalized design_plan.image_budget String(\"12\") to 12", "capped design_plan.image_budget at 8 for 20 slides"}},
      {3, 3, {}},
      {-1, 8, {"invalid design_plan.image_budget Number(-1); fell back to 8"}},
      {2.5, 8, {"invalid design_plan.image_budget Number(2.5); fell back to 8"}},
      {true, 8, {"invalid design_plan.image_budget Bool(true); fell back to 8"}},
      {nullptr, 8, {}},
  };
  for (const Case& c : cases) {
    auto report = with_budget(20, c.budget);
    EXPECT_EQ(report.validation_issues, c.notes) << c.budget;
    EXPECT_EQ(report.action["params"]["design_plan"]["image_budget"], c.result) << c.budget;
  }
  // The limit follows the size of the deck: five slides get 4. The default is added although the
  // refined action had no design_plan.
  EXPECT_EQ(with_budget(5, nullptr).action["params"]["design_plan"]["image_budget"], 4);

  // Pages are served in the order cover, closing, content. A budget of 2 is used up by pages 1 and
  // 3, so only page 2 is pruned. A budget of 0 prunes them in that same order, which gives 1, 3, 2
  // and not the page order. Page 2 is last both times, so one expected note fits both.
  for (std::uint64_t budget : {2u, 0u}) {
    Json outline = Json::array();
    for (const char* type : {"cover", "content", "closing"})
      outline.push_back({{"title", "p"}, {"page_type", type}, {"visual", {{"prompt", "pic"}}}});
    const Json initial = {{"action", "ppt_create"}, {"params", {{"outline", outline}}}};
    Json refined = initial;
    refined["params"]["design_plan"] = {{"image_budget", budget}};
    auto report = ppt_repair::validate_refined_ppt_action(initial, refined);
    const Json pruned = report->action["params"]["generation_metadata"]["image_budget_pruned_pages"];
    EXPECT_EQ(pruned, budget == 2 ? Json{2} : (Json{1, 3, 2})) << budget;
    EXPECT_EQ(report->validation_issues.back(),
              "slide 2: removed lower-priority generated visual to enforce image_budget=" + std::to_string(budget));
  }
}

TEST(OfficeRecordPredicates, FixedKeysAndValueSets) {
  // The index must be a whole JSON number: the string "2" does not match 2, and a negative or
  // fractional value matches nothing.
  for (const Json& index : {Json("2"), Json(-1), Json(2.5)})
    EXPECT_FALSE(ppt_repair::edit_index_matches(Json{{"edit_index", index}}, 2)) << index;
  EXPECT_TRUE(ppt_repair::edit_index_matches(Json{{"edit_index", 2}}, 2));
  // An image is requested by a query or prompt that is not blank, unless the visual has a path or
  // its source rules it out. The source is compared without regard to case or outer spaces, so
  // "Upload" and " NONE " both count.
  struct Visual {
    Json visual;
    bool generated;
  } visuals[] = {{{{"query", "q"}}, true}, {{{"query", "q"}, {"source", "Upload"}}, false},
                 {{{"prompt", "p"}, {"path", "/a.png"}}, false}, {{{"prompt", " "}}, false},
                 {{{"prompt", "p"}, {"source", " NONE "}}, false}};
  for (const Visual& v : visuals)
    EXPECT_EQ(ppt_repair::requests_generated_image(Json{{"visual", v.visual}}), v.generated) << v.visual;
  // A null is a gap that keeps its place, so it is allowed; a string or a wrong length is not.
  EXPECT_TRUE(ppt_repair::is_well_formed_series(Json{{"values", {1, nullptr, 3}}}, 3));
  EXPECT_FALSE(ppt_repair::is_well_formed_series(Json{{"values", {1, "2", 3}}}, 3));
  EXPECT_FALSE(ppt_repair::is_well_formed_series(Json{{"values", {1, 2}}}, 3));
  // Unlike the check above, this one skips what is not a number. The result can be shorter than
  // the list, so its positions no longer line up with the categories. Values that are no array
  // give no result at all.
  EXPECT_EQ(*ppt_repair::series_numbers(Json{{"values", {1, "x", nullptr, 2.5}}}), (std::vector<double>{1, 2.5}));
  EXPECT_FALSE(ppt_repair::series_numbers(Json{{"values", "x"}}));
  // The boolean false is content, while blank text and an empty array are not.
  EXPECT_FALSE(ppt_repair::is_meaningful_cell("   "));
  EXPECT_TRUE(ppt_repair::is_meaningful_cell(false));
  EXPECT_FALSE(ppt_repair::is_meaningful_cell(Json::array()));
  Json overrides = Json::parse(R"([{"page":1},{"page":0},{"x":1},{"page":"1"}])");
  // The list is changed in place. Only the entry whose page is the number 1 goes; the string "1",
  // page 0 and the entry without a page stay.
  ppt_repair::remove_page_entries(overrides, 1);
  EXPECT_EQ(overrides, Json::parse(R"([{"page":0},{"x":1},{"page":"1"}])"));
  EXPECT_FALSE(ppt_repair::is_counted_issue_code("render_font_missing"));
  EXPECT_TRUE(ppt_repair::is_counted_issue_code("overlap"));
  // Outer spaces and case are ignored, but the whole word must match, so "Titles" is refused.
  EXPECT_TRUE(ppt_repair::is_title_column(" Title "));
  EXPECT_TRUE(ppt_repair::is_title_column("标题"));
  EXPECT_FALSE(ppt_repair::is_title_column("Titles"));
  EXPECT_TRUE(ppt_repair::is_object_edit_op(Json{{"op", "patch_page_ir"}}));
  EXPECT_FALSE(ppt_repair::is_object_edit_op(Json{{"op", "set_title"}}));
  EXPECT_TRUE(ppt_repair::replacement_key_match(Json{{"replacement_key", "@s1"}}, "@s1"));
  // The key must be a string; the number 1 is not converted to match "1".
  EXPECT_FALSE(ppt_repair::replacement_key_match(Json{{"replacement_key", 1}}, "1"));
  const Json slide = Json::parse(R"({"slide_index":2,"objects":[{"object_id":"a"},{"object_id":"b","n":1}]})");
  EXPECT_EQ((*ppt_repair::manifest_object(slide, 2, "b"))["n"], 1);
  // The slide's own index is checked as well as the object id, so "b" is not found when slide 1 is
  // asked for. Callers must test the result before they dereference it.
  EXPECT_FALSE(ppt_repair::manifest_object(slide, 1, "b"));
}

}  // namespace

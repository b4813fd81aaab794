// Preflight and pagination planning: acceptance page IR, page IR against the outline, page-count bounds,
// the declared exact page count, outline page parsing, rhythm and table pagination with continuation
// titles.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json.h"
#include "engine_test_support.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/temp_home.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/engine/preflight.h"

namespace {

using oxv::Json;
namespace eng = pptx_gen::engine;

// Valid JSON is a precondition, since the parse result is dereferenced directly.
Json pf_json(std::string_view text) { return *oxv::json::parse(text); }

// A CheckResult holds a value when the check failed, so an empty one means the check passed.
// Mapping that to an empty string lets a test compare the text without dereferencing nothing, and
// a check that wrongly passes shows up as a mismatch.
std::string pf_error(eng::CheckResult r) { return r ? *r : std::string(); }

// Row r gets region r + 1, a quarter that cycles through four, and 100 + r: the first row is 华东 1,
// Q1, 100 and the fortieth 华东 40, Q4, 139. The third cell is a number on purpose, so that its
// later conversion to text can be seen.
Json pf_table_rows(int rows) {
  Json table = {{"headers", {"地区", "季度", "收入（万元）", "说明"}}, {"rows", Json::array()}};
  for (int r = 0; r < rows; ++r)
    table["rows"].push_back({"华东 " + std::to_string(r + 1), "Q" + std::to_string(r % 4 + 1), 100 + r,
                             "渠道扩张带来的新增收入与续约"});
  return table;
}

TEST(DeckPreflight, AcceptancePageIr) {
  // The policy word is matched without regard to case. A required policy with no page_ir fails,
  // while best_effort lets the same request through.
  EXPECT_TRUE(pf_error(eng::require_acceptance_page_ir(pf_json(R"({"qa_policy":"Required"})"))).starts_with("page_ir_required: "));
  EXPECT_FALSE(eng::require_acceptance_page_ir(pf_json(R"({"qa_policy":"best_effort"})")));
  // A text without a size or a colour is named by its id, or "text"; a size compile_design refuses
  // comes back as the compiler's own error.
  struct Case {
    const char* element;
    const char* error;
  } cases[] = {{R"({"id":"t1","kind":"text","text":"x","style":{"role":"body","color":"#112233"}})",
                "page_ir_text_style_required: 第 1 页元素 t1 必须声明"},
               {R"({"kind":"text","text":"x","style":{"role":"body","font_size":12}})",
                "page_ir_text_style_required: 第 1 页元素 text 必须声明"},
               {R"({"kind":"text","text":"x","style":{"role":"body","font_size":0,"color":"#112233"}})",
                "page_ir_design_style: "}};
  for (const auto& c : cases) {
    // Literal braces are doubled for fmt. The element is passed as an argument, so its own braces
    // stay single and reach the parser unchanged.
    const Json request = pf_json(fmt::format(
        R"({{"qa_policy":"required","page_ir":{{"schema":"oxvantis.page_ir.v1","pages":[{{"elements":[{}]}}]}}}})", c.element));
    const std::string e = pf_error(eng::require_acceptance_page_ir(request));
    // Only the start of the message is compared, which fixes the code, the page and the element's
    // name but leaves the rest of the wording free.
    EXPECT_TRUE(e.starts_with(c.error)) << c.element << "\n" << e;
  }
}

TEST(DeckPreflight, BlankTemplatePathNamesNoTemplate) {
  Json request = pf_json(R"({"outline":[{"title":"A"}],"page_ir":{"schema":"oxvantis.page_ir.v1","pages":[{"elements":[)"
                         R"({"id":"title","kind":"text","overflow":"fail","bounds":{"x":48,"y":30,"w":864,"h":60},)"
                         R"("text":"A","style":{"role":"title"}}]}]}})");
  for (const char* blank : {"", "  "}) {
    // Each round replaces the template entry, so the empty path and the path of blanks are checked
    // separately. Both have to act like a request without a template.
    request["template"] = {{"path", blank}};
    auto checked = eng::preflight_page_ir(request, 1);
    EXPECT_TRUE(checked) << checked.error();
  }
  request["template"] = {{"path", "/nowhere/brand.pptx"}};
  // A path that is really given and cannot be loaded stops the preflight with an error. Deck look
  // resolution, by contrast, turns the same failure into a warning and carries on with the
  // built-in look.
  EXPECT_TRUE(eng::preflight_page_ir(request, 1).error().starts_with("page_ir_template_load_failed: 模板加载失败"));
}

// A picture that generation cannot read or decode is the preflight's finding, with generation's code, on
// its page; the whole picture passes both.
TEST(DeckPreflight, PicturesGenerationWouldRefuse) {
  oxv::testing::TempHome home;
  const std::string png = pptx_test::solid_png(16, 16, 10, 20, 30);
  const std::filesystem::path whole = home.root() / "whole.png", cut = home.root() / "cut.png";
  pptx_test::write_file(whole, png);
  // Half of the file can still be opened and starts like a PNG, but its image data is incomplete.
  // It stands for the picture that cannot be decoded; the missing path used below stands for the
  // one that cannot be read.
  pptx_test::write_file(cut, png.substr(0, png.size() / 2));
  // The picture sits on the second of two pages, so a finding that reports page 2 shows the page
  // was really counted. The title elements have to be pushed first, because the picture is
  // appended to an entry of pages that must already exist.
  auto request_with = [](const std::filesystem::path& picture) {
    Json request = pf_json(R"({"outline":[{"title":"A"},{"title":"B"}],"page_ir":{"schema":"oxvantis.page_ir.v1","pages":[]}})");
    // The extra pair of braces makes elements a list with one object in it; without it the JSON
    // initialiser would build the object itself.
    for (const char* title : {"A", "B"})
      request["page_ir"]["pages"].push_back(
          {{"elements",
            {{{"id", "title"}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", 30}, {"w", 864}, {"h", 60}}},
              {"text", title}, {"style", {{"role", "title"}}}}}}});
    request["page_ir"]["pages"][1]["elements"].push_back({{"id", "pic"}, {"kind", "image"}, {"overflow", "fail"}, {"fit", "contain"},
                                                          {"bounds", {{"x", 48}, {"y", 120}, {"w", 400}, {"h", 300}}},
                                                          {"path", picture.string()}});
    return request;
  };
  for (const auto& picture : {cut, home.root() / "missing.png"}) {
    // A bad picture does not make the call fail: the result is valid and carries the finding in
    // its error list. The result is asserted before it is dereferenced, and the list size before
    // it is indexed.
    auto checked = eng::preflight_page_ir(request_with(picture), 2);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_EQ(checked->errors.size(), 1u) << picture;
    EXPECT_EQ(checked->errors[0].code, "page_ir_image_unavailable");
    EXPECT_EQ(checked->errors[0].page, 2u);
    EXPECT_EQ(checked->errors[0].message, "第 2 个图片无法读取或解码：" + picture.string());
    // Generation refuses outright and returns one string, the shared code followed by the path,
    // while the preflight keeps code, page and message apart.
    auto made = eng::create_deck(request_with(picture), home.root() / "refused.pptx");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "page_ir_image_unavailable: " + picture.string());
  }
  // The control case: the request is the same apart from an intact file, so the refusals above
  // come from the picture and not from the page layout.
  auto checked = eng::preflight_page_ir(request_with(whole), 2);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->errors.empty()) << checked->errors[0].text();
  EXPECT_TRUE(eng::create_deck(request_with(whole), home.root() / "made.pptx"));
}

TEST(DeckPreflight, PageIrAgainstOutline) {
  Json request = pf_json(R"({"outline":[{},{}],"page_ir":{"pages":[{},{},{}]}})");
  EXPECT_EQ(pf_error(eng::reconcile_page_ir_with_outline(request)),
            "page_ir_outline_count_mismatch: page_ir 为 3 页，outline 为 2 页");
  // Reconciling also writes to the request. A source_slide declared only in the page IR is copied
  // to the matching outline page.
  request = pf_json(R"({"outline":[{"title":"a"}],"page_ir":{"pages":[{"source_slide":4}]}})");
  EXPECT_FALSE(eng::reconcile_page_ir_with_outline(request));
  EXPECT_EQ(request["outline"][0]["source_slide"], 4);
  // When both sides name a slide and the numbers differ, neither wins and the run stops.
  request = pf_json(R"({"outline":[{"source_slide":5}],"page_ir":{"pages":[{"source_slide":4}]}})");
  EXPECT_EQ(pf_error(eng::reconcile_page_ir_with_outline(request)),
            "page_ir_outline_conflict: 第 1 页的 source_slide 在 page_ir 与 outline 中不一致");
  request = pf_json(R"({"page_ir":{"pages":[{}]}})");
  EXPECT_EQ(pf_error(eng::reconcile_page_ir_with_outline(request)), "page_ir_outline_missing: page_ir 需要与 outline 一起提供");
}

TEST(DeckPreflight, PageCounts) {
  // Zero is refused as a bound in its own right, before any comparison; an output of 3 pages would
  // otherwise satisfy a minimum of 0.
  EXPECT_EQ(pf_error(eng::check_page_count_bounds(pf_json(R"({"min_page_count":0})"), 3)),
            "page_count_bounds_invalid: min_page_count 必须为正整数");
  EXPECT_EQ(pf_error(eng::check_page_count_bounds(pf_json(R"({"max_page_count":5})"), 6)),
            "page_count_bounds_mismatch: 输出 6 页不满足 max_page_count=5");
  // Both bounds are inclusive: 6 pages pass with a maximum of 6, where the check above refused 6
  // against 5.
  EXPECT_FALSE(eng::check_page_count_bounds(pf_json(R"({"min_page_count":2,"max_page_count":6})"), 6));
  // The value nested under quality decides here, 8 and not the "5" at the top level. In the next
  // line exact_page_count goes ahead of expected_pages and gives 3.
  EXPECT_EQ(eng::declared_exact_page_count(pf_json(R"({"expected_page_count":"5","quality":{"expected_pages":8}})")), 8u);
  EXPECT_EQ(eng::declared_exact_page_count(pf_json(R"({"exact_page_count":3,"expected_pages":9})")), 3u);
  // A fractional count is treated as not declared, not rounded.
  EXPECT_FALSE(eng::declared_exact_page_count(pf_json(R"({"expected_page_count":2.5})")));
}

TEST(DeckOutline, ParsesPages) {
  // One page packed with partly bad values. Unusable entries are dropped one at a time and the
  // rest is kept: the number among the bullets, the map region with a blank name, the one whose
  // value is text, and the replacements with an empty key or a non-string value.
  const auto page = eng::parse_outline_page(pf_json(
      R"({"page_type":"cover","title":"T","bullets":["a",3,"b"],"visual":{"path":" ","focal_point":[0.3,70],"source":"Generated","prompt":"x"},"table":{"rows":[]},"map":{"regions":[{"name":"广东","value":3},{"name":" ","value":1},{"name":"浙江","value":"x"}]},"template_text_replacements":{" k ":"v","":"x","n":1}})"));
  EXPECT_EQ(page.page_type, pptx_gen::PageType::Cover);
  EXPECT_EQ(page.bullets, (std::vector<std::string>{"a", "b"}));
  // The blank path gives no picture, yet the visual still counts as requested, because the entry
  // also names a generated source and a prompt.
  EXPECT_FALSE(page.visual_path);
  EXPECT_TRUE(page.visual_requested);
  EXPECT_EQ(page.fit, pptx_gen::PictureFit::Cover);
  // The two focal values use different scales: 0.3 is taken as a fraction and 70 as a percentage,
  // which gives 0.3 and 0.7.
  EXPECT_EQ(page.focus, pptx_gen::PictureFocus::from_normalized(0.3, 0.7));
  // A table without rows counts as no table.
  EXPECT_FALSE(page.table);
  ASSERT_TRUE(page.map_regions);
  EXPECT_EQ(page.map_regions->size(), 1u);
  EXPECT_EQ(page.template_text_replacements, (std::map<std::string, std::string>{{"k", "v"}}));
  // Headers and cells are converted differently: a number in the header becomes an empty string, a
  // number in a cell its text. Null becomes empty, nested values become compact JSON, and a row
  // that is not a list is left out.
  const auto cells = eng::parse_outline_table(pf_json(R"({"headers":["a",1],"rows":[[null,true,2.5,"s",[1],{"k":1}],"skip"]})"));
  ASSERT_TRUE(cells);
  EXPECT_EQ(*cells, (pptx_gen::table_layout::Rows{{"a", ""}, {"", "true", "2.5", "s", "[1]", "{\"k\":1}"}}));
}

TEST(DeckOutline, Rhythm) {
  const Json plan = pf_json(R"({"rhythm":["Hero","pain","DEMO","results","road_map","cta"]})");
  EXPECT_FALSE(eng::rhythm_roles(&plan, 6));  // "road_map" is no rhythm word
  // The words are matched without regard to case, and there must be exactly one for each page: six
  // words serve six pages and are refused for seven.
  const Json good = pf_json(R"({"rhythm":["Hero","pain","DEMO","results","journey","cta"]})");
  ASSERT_TRUE(eng::rhythm_roles(&good, 6));
  EXPECT_FALSE(eng::rhythm_roles(&good, 7));
}

TEST(DeckOutline, TablePagination) {
  Json request = {{"outline", Json::array()}};
  // The chart beside the long table and the visual beside the short one are there to be removed,
  // since a page of a paginated table carries the table alone.
  request["outline"].push_back({{"title", "区域收入明细"}, {"table", pf_table_rows(40)}, {"chart", {{"type", "bar"}}}});
  request["outline"].push_back({{"title", "Small table"}, {"table", pf_table_rows(2)}, {"visual", {{"path", "x.png"}}}});
  // The look is resolved before pagination, which needs its content area and then rewrites the
  // request's outline.
  const auto look = eng::resolve_deck_look(request);
  std::vector<eng::OutlinePage> pages;
  for (const auto& p : request["outline"]) pages.push_back(eng::parse_outline_page(p));
  std::vector<std::string> warnings;
  const auto paginated = eng::paginate_outline_tables(std::move(pages), request, look, warnings);
  // The short table stays on a single last page, so every page but one belongs to the long table,
  // and n is also the index of the short table's page in the rewritten outline.
  const std::size_t n = paginated.pages.size() - 1;
  ASSERT_GE(n, 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], fmt::format("表格“区域收入明细”超出单页可读容量，已拆为 {} 页并重复表头", n));
  const Json& outline = request["outline"];
  ASSERT_EQ(outline.size(), n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(outline[k]["table_pagination"]["page"], k + 1);
    EXPECT_EQ(outline[k]["table_pagination"]["header_repeated"], k > 0);
    EXPECT_EQ(outline[k]["table"]["headers"][0], "地区");
    EXPECT_FALSE(outline[k].contains("chart"));
  }
  EXPECT_EQ(outline[1]["title"], fmt::format("区域收入明细（续 2/{}）", n));
  std::size_t rows = 0;
  // The sum proves that the split neither loses nor repeats a row.
  for (std::size_t k = 0; k < n; ++k) rows += outline[k]["table"]["rows"].size();
  EXPECT_EQ(rows, 40u);
  // The cell went in as the number 100 and comes back as text, because the outline is written back
  // from the parsed rows, whose cells are strings.
  EXPECT_EQ(outline[0]["table"]["rows"][0][2], "100");
  // A table that fits is marked too, as page set of one, so a reader need not handle a missing
  // entry.
  EXPECT_EQ(outline[n]["table_pagination"]["pages"], 1);
  EXPECT_FALSE(outline[n].contains("visual"));
  // source_index leads from an output page back to the outline entry it came from; the last page
  // came from entry 1 however many pages the first table took.
  EXPECT_EQ(paginated.source_index.back(), 1u);

  // A page without a table still counts as one page, so the plan comes out as 1 and 1.
  const auto planned = eng::plan_table_pagination(pf_json(R"({"outline":[{"title":"x"}]})"));
  ASSERT_TRUE(planned);
  EXPECT_EQ(*planned, (std::pair<std::size_t, std::size_t>{1, 1}));
  // In clone mode there is nothing to copy without the template, so the fallback that is elsewhere
  // a warning becomes an error with its own code in front of the same text.
  EXPECT_TRUE(eng::plan_table_pagination(pf_json(R"({"outline":[{}],"template":{"mode":"clone","path":"t.pptx"}})"))
                  .error()
                  .starts_with("template_clone_load_failed: 模板加载失败，已回落到内置外观："));
  EXPECT_EQ(eng::plan_table_pagination(pf_json(R"({"outline":[]})")).error(), "outline 不能为空");
}

TEST(DeckOutline, EnglishContinuationTitle) {
  Json request = {{"outline", Json::array({{{"title", "Revenue detail"}, {"table", pf_table_rows(40)}}})}};
  const auto look = eng::resolve_deck_look(request);
  std::vector<std::string> warnings;
  // The returned pages are not needed; the test reads the outline that the call rewrote inside the
  // request. An English title gets the English suffix instead of the Chinese one.
  eng::paginate_outline_tables({eng::parse_outline_page(request["outline"][0])}, request, look, warnings);
  ASSERT_GE(request["outline"].size(), 2u);
  EXPECT_EQ(request["outline"][1]["title"], fmt::format("Revenue detail (cont. 2/{})", request["outline"].size()));
}

}  // namespace

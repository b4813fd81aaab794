/*
 * Writes small presentation projects under a temporary home, runs pptd::check_project on them and
 * compares the reports as exact JSON, as flattened issue lines or by single fields. Faulty content
 * still yields a report, with ok set to false and the issues listed; a root that cannot be reached
 * yields an error result instead. Issue texts, their line numbers and their order are all pinned,
 * so a change of wording or of the sequence of checks shows up here.
 */
#include "pptd/check.h"

#include <gtest/gtest.h>

#include "pptd_fixture.h"
#include "pptd/yaml.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using pptd_test::kPage;
using pptd_test::write_project;

// Flattens each issue to code|path|line|message, for example
// "invalid_theme|presentation.pptd|3|theme 必须是对象", so a failed comparison prints readable text.
// The order of the list is kept and is therefore compared too.
std::vector<std::string> check_issue_lines(const Json& list) {
  std::vector<std::string> out;
  for (const auto& i : list) {
    out.push_back(i["code"].get<std::string>() + "|" + i["path"].get<std::string>() + "|" +
                  std::to_string(i["line"].get<uint64_t>()) + "|" + i["message"].get<std::string>());
  }
  return out;
}

TEST(ProjectCheck, ValidReportIsPinned) {
  oxv::testing::TempHome home;
  const fs::path root = write_project(home, pptd_test::kMain, {{"pages/p1.page", kPage}});
  auto report = pptd::check_project(root);
  ASSERT_TRUE(report) << report.error();
  // The report holds resolved paths, so the expected text needs them as well; a temporary
  // directory reached through a symbolic link would otherwise not match.
  const std::string canonical = fs::canonical(root).string();
  // Paths, the page size in bytes and the parser name are spliced in because they depend on the
  // machine, the fixture and the build; the rest is literal.
  const std::string expected =
      R"({"ok":true,"status":"valid","format":"pptd-v2","validation_scope":"core_contract","path":")" + canonical +
      R"(/presentation.pptd","project_root":")" + canonical +
      R"(","page_count":1,"size":[960,540],"pages":[{"index":0,"path":"pages/p1.page","status":"valid","bytes":)" +
      std::to_string(kPage.size()) +
      R"(,"element_count":1}],"errors":[],"warnings":[],"contract":{"yaml_parser":")" + pptd::yaml::parser_name() +
      R"(","max_yaml_depth":64,"max_yaml_nodes":100000,"validates":["yaml_syntax","core_types_paths_bounds","table_merge_grid","table_cell_and_theme_styles","text_table_style_references","animation_types_references_parameters","bounded_chart_data_series","bounded_rich_text_tags_styles","custom_font_declarations","theme_color_alias_cycles"],"does_not_validate":["complete_chart_dsl","rich_text_formula_rendering","shape_geometry","motion_path_geometry","font_loading","unknown_fields","style_cascade_rendering","visual_layout"],"table_max_grid_cells":100000,"table_ratio_sum_tolerance":1e-06,"max_animations_per_page":1000,"main_entry":true,"relative_paths":true,"supported_element_types":["text","shape","line","image","icon","table","chart"],"max_pages":500,"text_limit_bytes":20971520,"image_limit_bytes":10485760},"next":"PPTD 核心合同校验通过；完整 DSL 和视觉验收仍需另外完成。"})";
  // Comparing the serialized text pins the order of the keys and the number format, such as 1e-06,
  // as well as the values.
  EXPECT_EQ(oxv::json::compact(*report), expected);
}

TEST(ProjectCheck, MainFileRules) {
  oxv::testing::TempHome home;
  oxv::testing::write_file(home.root() / "fonts-src" / "x", "");
  struct Case {
    std::string main;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {"version: 2\npages: [pages/p1.page]\n",
       {"invalid_version|presentation.pptd|1|version 必须是字符串 v2"},
       {"default_size|presentation.pptd|1|未声明 size，将按 [960,540] 检查页面边界"}},
      {"version: v2\nsize: [0, 540]\ntheme: 5\npages: [pages/p1.page]\n",
       {"invalid_size|presentation.pptd|2|size 必须包含两个有限正数", "invalid_theme|presentation.pptd|3|theme 必须是对象"},
       {}},
      {"version: v2\nsize: [960, 540]\ntheme:\n  colors:\n    a: $b\n    b: $a\n    c: $a\n    d: red\npages: [pages/p1.page]\n",
       {"cyclic_theme_color|presentation.pptd|5|/theme/colors/a: 主题色引用形成循环，无法解析到颜色",
        "cyclic_theme_color|presentation.pptd|6|/theme/colors/b: 主题色引用形成循环，无法解析到颜色",
        "cyclic_theme_color|presentation.pptd|7|/theme/colors/c: 主题色引用形成循环，无法解析到颜色",
        "invalid_color|presentation.pptd|8|/theme/colors/d: 颜色必须是 HEX6、HEX8 或 $themeToken"},
       {}},
      {"version: v2\nsize: [960, 540]\ncustomFonts:\n  - {family: Inter, src: 'https://fonts.example.com/i.woff2'}\n"
       "  - {family: ' Inter ', src: 'https://user:pw@fonts.example.com/i.woff2'}\n  - 5\n"
       "  - {family: B, src: fonts/missing.ttf}\npages: [pages/p1.page]\n",
       {"invalid_custom_font|presentation.pptd|5|/customFonts/1/family: family 必须非空且不能重复",
        "invalid_custom_font_source|presentation.pptd|5|/customFonts/1/src: src 必须是 HTTPS 字体地址或项目内可读取的字体文件",
        "invalid_custom_font|presentation.pptd|6|/customFonts/2: 字体声明必须是对象",
        "invalid_custom_font_source|presentation.pptd|7|/customFonts/3/src: src 必须是 HTTPS 字体地址或项目内可读取的字体文件"},
       {}},
      {"version: v2\nsize: [960, 540]\ntheme: {textStyles: 1, tableStyles: {z: 5}}\n",
       {"invalid_theme|presentation.pptd|3|/theme/textStyles: textStyles 必须是对象",
        "invalid_table_style|presentation.pptd|3|/theme/tableStyles/z: 表格样式必须是对象",
        "missing_pages|presentation.pptd|1|主文件需要 pages 数组", "empty_pages|presentation.pptd|1|pages 清单不能为空"},
       {}},
      {"version: v2\nsize: [960, 540]\npages:\n  - pages/p1.page\n  - 5\n  - ../x.page\n  - pages/none.page\n",
       {"invalid_pages|presentation.pptd|5|pages 清单只能包含非空字符串路径",
        "invalid_page_path|presentation.pptd|6|页面路径必须是项目目录内的相对 .page 文件：../x.page",
        "page_not_found|presentation.pptd|7|文件不存在或无法访问：pages/none.page (No such file or directory)"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a directory of its own, case0, case1 and so on, so no file of an earlier case
    // can affect a later one.
    const fs::path root = write_project(home, c.main, {{"pages/p1.page", kPage}}, "case" + std::to_string(n++));
    auto report = pptd::check_project(root);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(check_issue_lines((*report)["errors"]), c.errors) << c.main;
    EXPECT_EQ(check_issue_lines((*report)["warnings"]), c.warnings) << c.main;
    // Warnings play no part in this comparison: ok is expected to follow the errors alone.
    EXPECT_EQ((*report)["ok"], c.errors.empty());
  }
}

TEST(ProjectCheck, ShortReportsAndPageRecords) {
  oxv::testing::TempHome home;
  const fs::path unreadable = write_project(home, "", {}, "unreadable");
  // With presentation.pptd gone, the check falls back to Deck.pptd. The report's path names that
  // file, while the issue still uses the standard name.
  fs::remove(unreadable / "presentation.pptd");
  // The byte 0xFF cannot occur in UTF-8, so reading fails before any YAML is parsed, and the
  // report stays short, without project_root or pages.
  oxv::testing::write_file(unreadable / "Deck.pptd", "a: \xff\n");
  auto a = pptd::check_project(unreadable);
  ASSERT_TRUE(a);
  EXPECT_EQ(oxv::json::compact(*a),
            R"({"ok":false,"status":"invalid","format":"pptd-v2","path":")" + fs::canonical(unreadable / "Deck.pptd").string() +
                R"(","page_count":0,"size":[960,540],"errors":[{"code":"main_read_error","path":"presentation.pptd","line":1,"message":"文件不是有效 UTF-8 文本"}],"warnings":[]})");

  // The bracket is left open, so the file reads as text but not as YAML. This report has
  // project_root and pages, but neither contract nor next.
  const fs::path not_yaml = write_project(home, "a: [\n", {}, "notyaml");
  auto b = pptd::check_project(not_yaml);
  ASSERT_TRUE(b);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "format", "path", "project_root", "page_count", "pages",
                                            "size", "validation_scope", "errors", "warnings"}));

  // Lists one page 600 times to pass the limit of 500. page_count gives the number declared, while
  // page records stop at 500, and too_many_pages comes ahead of the errors found in the pages.
  std::string six_hundred = "version: v2\nsize: [960, 540]\npages:\n";
  for (int i = 0; i < 600; ++i) six_hundred += "  - pages/p1.page\n";
  const fs::path big = write_project(home, six_hundred, {{"pages/p1.page", "elements: [1]\n"},
                                                          {"pages/p2.page", "- not a mapping\n"}}, "big");
  auto c = pptd::check_project(big);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["page_count"], 600);
  EXPECT_EQ((*c)["pages"].size(), 500u);
  EXPECT_EQ((*c)["pages"][0]["status"], "invalid");
  // The element is a number and thus invalid, yet it is counted: element_count is the length of
  // the list, not the number of good elements.
  EXPECT_EQ((*c)["pages"][0]["element_count"], 1);
  EXPECT_EQ((*c)["errors"][0]["code"], "too_many_pages");
  EXPECT_EQ((*c)["errors"][1]["path"], "pages/p1.page");
  EXPECT_EQ((*c)["next"], "请先修复 errors 中的问题，再重新调用 pptd_check。");

  // rfind with position 0 can match at the start alone, which makes this a prefix test; the text
  // after the prefix is left open.
  EXPECT_EQ(pptd::check_project(home.root() / "nothing").error().rfind("PPTD 项目无法访问：", 0), 0u);
}

}  // namespace

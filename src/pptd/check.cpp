/*
 * Checks a presentation project and reports the result as JSON. The main file is located, read and
 * parsed, then its header, theme, fonts and page list are checked, and finally the listed pages,
 * which receive the size and theme names found in the main file. Problems are gathered in shared
 * error and warning lists, so one run reports as many as it can. An unreadable or unparsable main
 * file still gives a report, a shorter one; a failed Result comes only from resolving the entry or
 * its root, or from before_page.
 */
#include "pptd/check.h"

#include <cmath>

#include "common/text.h"
#include "common/url.h"
#include "pptd/project.h"
#include "pptd/validate/page.h"
#include "pptd/validate/table.h"
#include "pptd/validate/values.h"

namespace pptd {

namespace fs = std::filesystem;
using validate::child;

// Tells the reader of a report what a pass covers and what it leaves open. The limits are
// literals, not taken from the constants that the checks use, so a change to kMaxPages, for
// example, has to be repeated here.
oxv::Json check_contract() {
  oxv::Json c = oxv::Json::object();
  c["yaml_parser"] = yaml::parser_name();
  c["max_yaml_depth"] = 64;
  c["max_yaml_nodes"] = 100000;
  c["validates"] = {"yaml_syntax",
                    "core_types_paths_bounds",
                    "table_merge_grid",
                    "table_cell_and_theme_styles",
                    "text_table_style_references",
                    "animation_types_references_parameters",
                    "bounded_chart_data_series",
                    "bounded_rich_text_tags_styles",
                    "custom_font_declarations",
                    "theme_color_alias_cycles"};
  c["does_not_validate"] = {"complete_chart_dsl",     "rich_text_formula_rendering", "shape_geometry",
                            "motion_path_geometry",   "font_loading",                "unknown_fields",
                            "style_cascade_rendering", "visual_layout"};
  c["table_max_grid_cells"] = 100000;
  c["table_ratio_sum_tolerance"] = 0.000001;
  c["max_animations_per_page"] = 1000;
  c["main_entry"] = true;
  c["relative_paths"] = true;
  c["supported_element_types"] = {"text", "shape", "line", "image", "icon", "table", "chart"};
  c["max_pages"] = 500;
  c["text_limit_bytes"] = 20971520;
  c["image_limit_bytes"] = 10485760;
  return c;
}

namespace {

oxv::Json check_size_json(double w, double h) {
  oxv::Json size = oxv::Json::array();
  for (double v : {w, h}) {
    // Whole numbers are written as integers: 960.0 becomes 960, while 540.5 stays a double. The
    // bound lies just under 2^53, where doubles still hold every integer exactly, and it keeps
    // infinity and huge values out of the cast.
    if (std::floor(v) == v && std::fabs(v) < 9e15) {
      size.push_back(static_cast<int64_t>(v));
    } else {
      size.push_back(v);
    }
  }
  return size;
}

// The common start of both early failure reports; the callers add the fields they can fill.
oxv::Json check_short_report(const std::string& main_path) {
  oxv::Json r = oxv::Json::object();
  r["ok"] = false;
  r["status"] = "invalid";
  r["format"] = "pptd-v2";
  r["path"] = main_path;
  return r;
}

bool check_font_source_ok(const YamlValue* src, const fs::path& root) {
  if (!validate::is_non_blank(src)) return false;
  // Text that parses as a URL is judged as a URL only and is not tried as a file afterwards. It
  // needs https and a host, and must carry no user name or password.
  if (auto url = oxv::url::Url::parse(src->text)) {
    return url->scheme() == "https" && url->has_host() && url->username().empty() && !url->has_password();
  }
  auto file = resolve_project_path(root, src->text);
  if (!file) return false;
  // With an error code, a file system failure counts as not a regular file instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) return false;
  // Lower-casing lets "A.TTF" pass. Only the extension is compared; the font's content is not
  // read.
  const std::string ext = oxv::text::ascii_lower(file->extension().native());
  return ext == ".ttf" || ext == ".otf" || ext == ".woff" || ext == ".woff2";
}

void check_add_names(const YamlValue* table, std::set<std::string, std::less<>>& names) {
  // A missing or mistyped table adds no names; reporting the wrong type is left to the caller.
  if (table == nullptr || !table->is_mapping()) return;
  for (const auto& [key, value] : table->entries) names.insert(key);
}

}  // namespace

// Runs through its checks without stopping at a problem. A missing or invalid size leaves width
// and height at the defaults of MainFileFacts, so the page checks have bounds to work with.
MainFileFacts check_main_file(const YamlValue& doc, const LineIndex& lines, const fs::path& root,
                              std::string_view name, IssueList& errors, IssueList& warnings) {
  MainFileFacts facts;
  validate::ThemeNames& theme = facts.theme;
  validate::ValidationContext cx{root, std::string(name), &lines, &theme, &errors, &warnings};

  // 1-3: version and size.
  if (const YamlValue* version = doc.get("version"); !(version && version->is_string() && version->text == "v2")) {
    cx.plain("invalid_version", "/version", "version 必须是字符串 v2");
  }
  double& width = facts.width;
  double& height = facts.height;
  if (const YamlValue* size = doc.get("size")) {
    auto pair = validate::number_list(size, 2);
    // Both numbers must be above zero, so [960, 0] is an invalid size.
    if (pair && (*pair)[0] > 0 && (*pair)[1] > 0) {
      width = (*pair)[0];
      height = (*pair)[1];
    } else {
      cx.plain("invalid_size", "/size", "size 必须包含两个有限正数");
    }
  } else {
    // Only a warning: a project without a size can still pass.
    push_issue(warnings, "default_size", std::string(name), 1, "未声明 size，将按 [960,540] 检查页面边界");
  }
  // 4-5: the theme and its colours.
  const YamlValue* theme_value = doc.get("theme");
  if (theme_value && !theme_value->is_mapping()) cx.plain("invalid_theme", "/theme", "theme 必须是对象");
  const YamlValue* colors = theme_value ? theme_value->get("colors") : nullptr;
  if (colors && !colors->is_mapping()) cx.plain("invalid_theme", "/theme/colors", "theme.colors 必须是对象");
  const YamlValue* text_styles = theme_value ? theme_value->get("textStyles") : nullptr;
  const YamlValue* table_styles = theme_value ? theme_value->get("tableStyles") : nullptr;
  // The context points at this theme, so the names have to be gathered before the colour and style
  // checks below, which receive that context.
  check_add_names(colors, theme.colors);
  check_add_names(text_styles, theme.text_styles);
  check_add_names(table_styles, theme.table_styles);
  // 6-9: custom fonts.
  if (const YamlValue* fonts = doc.get("customFonts")) {
    // Exactly 256 fonts are accepted; with more, the list gets one error and its entries are not
    // checked.
    if (!fonts->is_sequence() || fonts->items.size() > 256) {
      cx.error("invalid_custom_fonts", "/customFonts", "必须为最多 256 项的字体声明数组");
    } else {
      std::set<std::string, std::less<>> families;
      for (size_t i = 0; i < fonts->items.size(); ++i) {
        const YamlValue& font = fonts->items[i];
        const std::string font_path = child("/customFonts", i);
        if (!font.is_mapping()) {
          cx.error("invalid_custom_font", font_path, "字体声明必须是对象");
          continue;
        }
        const YamlValue* family = font.get("family");
        // The blank test comes first because it guards the read of family->text. Names are trimmed
        // before insertion, so "Inter" and " Inter " count as duplicates, and the failed insertion
        // is what reveals them.
        const bool family_ok = validate::is_non_blank(family) &&
                               families.insert(std::string(oxv::text::trim(family->text))).second;
        if (!family_ok) cx.error("invalid_custom_font", child(font_path, "family"), "family 必须非空且不能重复");
        if (!check_font_source_ok(font.get("src"), root)) {
          cx.error("invalid_custom_font_source", child(font_path, "src"),
                   "src 必须是 HTTPS 字体地址或项目内可读取的字体文件");
        }
      }
    }
  }
  // 10-11: colour alias cycles, then every colour.
  if (colors && colors->is_mapping()) {
    for (const auto& [key, value] : colors->entries) {
      // Follows the aliases from each colour with a fresh visited set. With a = "$b" and b = "$a",
      // starting at a visits a and b, then fails to insert a again and reports a; b is reported on
      // its own turn. A colour that merely leads into the loop is reported too. The walk ends
      // without an error at a plain colour or an unknown name.
      std::set<std::string, std::less<>> visited;
      std::string current = key;
      while (true) {
        const YamlValue* v = colors->get(current);
        if (v == nullptr || !v->is_string() || !v->text.starts_with('$')) break;
        if (!visited.insert(current).second) {
          cx.error("cyclic_theme_color", child("/theme/colors", key), "主题色引用形成循环，无法解析到颜色");
          break;
        }
        current = v->text.substr(1);
      }
    }
    for (const auto& [key, value] : colors->entries) validate::check_color(cx, &value, child("/theme/colors", key));
  }
  // 12-13: text and table styles.
  if (text_styles) {
    if (!text_styles->is_mapping()) {
      cx.error("invalid_theme", "/theme/textStyles", "textStyles 必须是对象");
    } else {
      for (const auto& [key, value] : text_styles->entries) {
        validate::check_style(cx, &value, child("/theme/textStyles", key), validate::StyleForm::text);
      }
    }
  }
  if (table_styles) {
    if (!table_styles->is_mapping()) {
      cx.error("invalid_theme", "/theme/tableStyles", "tableStyles 必须是对象");
    } else {
      for (const auto& [key, value] : table_styles->entries) {
        validate::table::check_table_style(cx, &value, child("/theme/tableStyles", key));
      }
    }
  }
  // 14-17: the pages manifest.
  facts.manifest = read_manifest(doc, name, lines, errors);
  const Manifest& manifest = facts.manifest;
  if (manifest.entries.empty()) cx.plain("empty_pages", "/pages", "pages 清单不能为空");
  // The entries are kept despite the error; check_project limits how many it examines.
  if (manifest.entries.size() > kMaxPages) cx.plain("too_many_pages", "/pages", "PPTD 最多支持 500 页");

  return facts;
}

// before_page, if given, runs before each page and lets the caller stop the check; its failure is
// returned in place of the report, and the findings so far are dropped.
oxv::Result<oxv::Json> check_project(const fs::path& entry, const std::function<oxv::Status()>& before_page) {
  OXV_TRY(const fs::path main, resolve_main_file(entry));
  OXV_TRY(const fs::path root, project_root_of(main));
  const std::string main_path = path_text(main);
  IssueList errors, warnings;

  auto text = read_text_bounded(main);
  if (!text) {
    push_issue(errors, "main_read_error", std::string(kDefaultMainName), 1, text.error());
    oxv::Json r = check_short_report(main_path);
    r["page_count"] = 0;
    // No size has been read at this point, so the default one is reported.
    r["size"] = check_size_json(960, 540);
    r["errors"] = issues_to_json(errors);
    r["warnings"] = issues_to_json(warnings);
    return r;
  }
  const std::string name = main_file_name(main);
  auto loaded = yaml::load_safe(*text, name, errors);
  // Nothing is pushed here: load_safe was given the error list and is relied on to have recorded
  // the reason.
  if (!loaded) {
    oxv::Json r = check_short_report(main_path);
    r["project_root"] = path_text(root);
    r["page_count"] = 0;
    r["pages"] = oxv::Json::array();
    r["size"] = check_size_json(960, 540);
    r["validation_scope"] = "core_contract";
    r["errors"] = issues_to_json(errors);
    r["warnings"] = issues_to_json(warnings);
    return r;
  }
  const MainFileFacts facts = check_main_file(loaded->root, loaded->lines, root, name, errors, warnings);
  const Manifest& manifest = facts.manifest;
  const double width = facts.width, height = facts.height;
  const validate::ThemeNames& theme = facts.theme;
  validate::ValidationContext cx{root, name, &loaded->lines, &theme, &errors, &warnings};
  oxv::Json pages = oxv::Json::array();
  // With a limit of 500 and 501 entries, 500 pages are examined and page_count still says 501; the
  // too_many_pages error already makes the result invalid.
  const size_t examined = std::min(manifest.entries.size(), kMaxPages);
  for (size_t index = 0; index < examined; ++index) {
    if (before_page) {
      OXV_TRY_VOID(before_page());
    }
    const std::string& page_path = manifest.entries[index];
    // Issues point at the entry's place in the pages list, taken from positions, while the
    // record's index counts manifest entries.
    const std::string position = child("/pages", manifest.positions[index]);
    oxv::Json record = oxv::Json::object();
    record["index"] = index;
    record["path"] = page_path;
    // Each branch needs the one before: the path's form is checked before the disk is touched, and
    // the file is found before it is read. Bad or missing paths are reported against the main
    // file, a failed read against the page.
    if (!is_usable_page_path(page_path)) {
      cx.plain("invalid_page_path", position, "页面路径必须是项目目录内的相对 .page 文件：" + page_path);
      record["status"] = "invalid";
    } else if (auto file = resolve_project_path(root, page_path); !file) {
      cx.plain("page_not_found", position, file.error());
      record["status"] = "invalid";
    } else if (auto page = read_text_bounded(*file); !page) {
      push_issue(errors, "page_read_error", page_path, 1, page.error());
      record["status"] = "invalid";
    } else {
      // The error list is shared, so the page is judged by whether it grew: 3 errors before and 3
      // after means valid, whatever warnings were added.
      const size_t before = errors.size();
      validate::PageInputs inputs{root, page_path, *page, width, height, &theme, &errors, &warnings};
      const size_t elements = validate::validate_page(inputs);
      record["status"] = errors.size() == before ? "valid" : "invalid";
      record["bytes"] = page->size();
      record["element_count"] = elements;
    }
    pages.push_back(std::move(record));
  }

  // Warnings do not count, and an error from the main file fails the project even when all pages
  // are valid.
  const bool ok = errors.empty();
  oxv::Json r = oxv::Json::object();
  r["ok"] = ok;
  r["status"] = ok ? "valid" : "invalid";
  r["format"] = "pptd-v2";
  r["validation_scope"] = "core_contract";
  r["path"] = main_path;
  r["project_root"] = path_text(root);
  r["page_count"] = manifest.entries.size();
  r["size"] = check_size_json(width, height);
  r["pages"] = std::move(pages);
  r["errors"] = issues_to_json(errors);
  r["warnings"] = issues_to_json(warnings);
  r["contract"] = check_contract();
  r["next"] = ok ? "PPTD 核心合同校验通过；完整 DSL 和视觉验收仍需另外完成。" : "请先修复 errors 中的问题，再重新调用 pptd_check。";
  return r;
}

}  // namespace pptd

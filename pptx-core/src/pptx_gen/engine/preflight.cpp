/*
 * Checks a deck request before slides are made and fills in the parts that can be derived. A
 * CheckResult is empty on success and otherwise holds the message of the first problem, mostly led
 * by a code. For page_ir, the document is compiled, matched with the outline and validated against
 * the deck's theme, template and pictures. For a clone request the order is fixed: template
 * profile, contract, clone plan, contract check, page count, and then a trial fill of each page.
 * Functions that take the request by non-const reference write their results into it.
 */
#include "pptx_gen/engine/preflight.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "common/text.h"
#include "pptx_gen/engine/images.h"
#include "pptx_gen/engine/outline.h"
#include "pptx_gen/clone_plan/clone_plan.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/template/clone_pages.h"
#include "pptx_gen/template_contract/validate.h"

namespace pptx_gen::engine {

namespace {

// The style must declare all three parts: one of four roles, a positive finite size and a colour.
// The colour only has to be a string that is not blank; its format is not looked at here.
bool pf_text_style_ok(const oxv::Json& element) {
  const oxv::Json* role = oxv::json::pointer(element, "/style/role");
  if (!role || !role->is_string()) return false;
  const std::string& r = role->get_ref<const std::string&>();
  if (r != "title" && r != "subtitle" && r != "body" && r != "caption") return false;
  const oxv::Json* size = oxv::json::pointer(element, "/style/font_size");
  if (!size || !size->is_number()) return false;
  const double s = size->get<double>();
  if (!std::isfinite(s) || !(s > 0.0)) return false;
  const oxv::Json* color = oxv::json::pointer(element, "/style/color");
  return color && color->is_string() && !is_blank(color->get_ref<const std::string&>());
}

}  // namespace

// Either sign is enough: the mode "clone" in any letter case, or clone_slides set to true. Another
// mode does not cancel clone_slides.
bool is_clone_request(const oxv::Json& request) {
  const oxv::Json* mode = oxv::json::pointer(request, "/template/mode");
  if (mode && mode->is_string() && oxv::text::equal_ignoring_ascii_case(mode->get_ref<const std::string&>(), "clone"))
    return true;
  const oxv::Json* clone = oxv::json::pointer(request, "/template/clone_slides");
  return clone && clone->is_boolean() && clone->get<bool>();
}

// Carries the warnings gathered while the look was resolved, as they are what tells the caller why
// the template did not load.
std::string template_clone_load_failed(const ResolvedDeckLook& look) {
  std::string joined;
  for (const auto& w : look.warnings) {
    if (!joined.empty()) joined += "; ";
    joined += w;
  }
  return "template_clone_load_failed: " + joined;
}

// Applies only under qa_policy "required", in any letter case; other requests pass untouched.
CheckResult require_acceptance_page_ir(const oxv::Json& request) {
  auto policy = string_member(request, "qa_policy");
  if (!policy || !oxv::text::equal_ignoring_ascii_case(*policy, "required")) return std::nullopt;
  const oxv::Json* page_ir = member(request, "page_ir");
  // A null page_ir counts as missing.
  if (!page_ir || page_ir->is_null())
    return "page_ir_required: qa_policy=required 必须提供 page_ir={schema:'oxvantis.page_ir.v1',pages:[...]}，与 outline "
           "同页数；非 clone 页必须有真实元素，clone 页保留 source_slide 并使用空 elements。请先 ppt_preflight，再生成；未写入 PPTX。";
  // Works on a copy, and judges the elements as compile_design leaves them, so what compiling does
  // to a style is taken into account.
  oxv::Json document = *page_ir;
  if (member(document, "pages")) {
    auto compiled = page_ir::design_system::compile_design(document);
    if (!compiled) return compiled.error();
    document = std::move(*compiled);
  }
  const oxv::Json* pages = member(document, "pages");
  // A document without a pages array passes here; this function looks at text styles only.
  if (!pages || !pages->is_array()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& page : *pages) {
    ++n;
    const oxv::Json* elements = member(page, "elements");
    if (!elements || !elements->is_array()) continue;
    for (const auto& element : *elements) {
      auto kind = string_member(element, "kind");
      // Other kinds of element need no text style. The first text element that falls short ends
      // the check.
      if (!kind || *kind != "text" || pf_text_style_ok(element)) continue;
      auto id = string_member(element, "id");
      return fmt::format(
          "page_ir_text_style_required: 第 {} 页元素 {} 必须声明 style={{role:'title|subtitle|body|caption',font_size:数字,"
          "color:'#RRGGBB'}}。不能删除报错样式字段后让所有文字回退为14pt正文；请用受支持的 snake_case "
          "字段，按模板底色规划对比与字体层级。未写入 PPTX。",
          n, id ? *id : std::string_view("text"));
    }
  }
  return std::nullopt;
}

oxv::Result<page_ir::PageIrValidation> preflight_page_ir(const oxv::Json& request, std::size_t expected_pages) {
  // The stricter policy check comes first, so its message about a missing page_ir wins over the
  // plain one below.
  if (auto error = require_acceptance_page_ir(request)) return oxv::fail(*error);
  const oxv::Json* document = member(request, "page_ir");
  if (!document) return oxv::fail("缺少 page_ir");
  const ResolvedDeckLook look = resolve_deck_look(request);
  const std::optional<HostLineTable> host_lines = host_lines_of(request);
  // A blank path names no template, as in generation.
  const oxv::Json* template_path = oxv::json::pointer(request, "/template/path");
  // Only a blank string counts as no template; a path of another type still counts as naming one,
  // and the request then fails unless a template was loaded.
  const bool names_template =
      template_path && !(template_path->is_string() && is_blank(template_path->get_ref<const std::string&>()));
  if (names_template && !look.template_loaded) {
    std::string joined;
    for (const auto& w : look.warnings) {
      if (!joined.empty()) joined += "; ";
      joined += w;
    }
    return oxv::fail("page_ir_template_load_failed: " + joined);
  }
  // The number of source slides comes from the loaded template if there is one, then from the
  // profile's slide list, then from its slide_count. It stays unset when none of them tells.
  std::optional<std::size_t> source_pages;
  if (look.template_bundle)
    source_pages = look.template_bundle->source_slides.size();
  else if (const oxv::Json* slides = oxv::json::pointer(request, "/template_profile/source_slides");
      slides && slides->is_array())
    source_pages = slides->size();
  else if (const oxv::Json* count = oxv::json::pointer(request, "/template_profile/slide_count"))
    if (auto n = oxv::json::as_u64(*count)) source_pages = static_cast<std::size_t>(*n);
  const Theme& t = look.master.theme;
  // Whether the count is known is passed apart from the count itself, so an unknown count is not
  // mistaken for zero slides.
  page_ir::PageIrValidation findings =
      page_ir::validate_with_theme(*document, expected_pages, source_pages.has_value(), source_pages.value_or(0),
                                   {t.heading_latin, t.heading_ea, t.body_latin, t.body_ea},
                                   host_lines ? &*host_lines : nullptr);
  // Adds unreadable pictures to the same findings, so the caller gets them in one list with the
  // validation errors.
  check_page_ir_images(*document, findings);
  return findings;
}

// Lists each pair of Latin and East Asian fonts used by text elements once, in order of first use.
// A missing page_ir or one that does not compile gives an empty list rather than an error.
std::vector<std::pair<std::string, std::string>> page_ir_text_faces(const oxv::Json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const oxv::Json* document = member(request, "page_ir");
  if (!document) return out;
  auto compiled = page_ir::design_system::compile_design(*document);
  if (!compiled) return out;
  // Binding the reference to a member of the returned look keeps the whole look alive until the
  // function ends.
  const Theme& t = resolve_deck_look(request, tmpl::SourceSlideDetail::Layout).master.theme;
  const page_ir::ThemeFonts fonts{t.heading_latin, t.heading_ea, t.body_latin, t.body_ea};
  const auto face = [](const oxv::Json& style, std::string_view key) {
    const oxv::Json* v = member(style, key);
    return v && v->is_string() ? std::string(oxv::text::trim(v->get_ref<const std::string&>())) : std::string();
  };
  auto pages = compiled->find("pages");
  if (pages == compiled->end() || !pages->is_array()) return out;
  for (oxv::Json& page : *pages) {
    // Must run before the styles are read, so that the pairs show the fonts after the theme has
    // been applied. This is why the loop takes the page by non-const reference.
    page_ir::apply_theme_fonts(page, fonts);
    for (const auto& element : array_items(member(page, "elements"))) {
      auto kind = string_member(element, "kind");
      const oxv::Json* style = member(element, "style");
      if (!kind || *kind != "text" || !style || !style->is_object()) continue;
      std::pair<std::string, std::string> pair{face(*style, "latin_font"), face(*style, "east_asian_font")};
      // A pair counts only when both fonts are named.
      if (pair.first.empty() || pair.second.empty()) continue;
      if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
    }
  }
  return out;
}

void check_page_ir_images(const oxv::Json& document, page_ir::PageIrValidation& findings) {
  const oxv::Json* pages = member(document, "pages");
  if (!pages || !pages->is_array()) return;
  // One registry serves the whole document, so pictures of all pages are registered in the same
  // place.
  DeckImageRegistry registry;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    std::size_t k = 0;
    for (const auto& element : array_items(member((*pages)[i], "elements"))) {
      ++k;
      auto kind = string_member(element, "kind");
      if (!kind || *kind != "image") continue;
      // A picture without one path is the validation's finding already.
      const oxv::Json* path = member(element, "path") ? member(element, "path") : member(element, "src");
      if (!path || !path->is_string() || is_blank(path->get_ref<const std::string&>())) continue;
      const std::string& p = path->get_ref<const std::string&>();
      // An empty result means the picture was registered; anything else becomes an error on this
      // page.
      if (!register_page_ir_image(registry, p)) continue;
      findings.errors.push_back({static_cast<uint32_t>(i + 1), fmt::format("第 {} 个图片无法读取或解码：{}", k, p),
                                 "page_ir_image_unavailable"});
    }
  }
}

// Brings page_ir and outline into agreement page by page. It compiles page_ir in place and copies
// missing clone fields into the outline, so even a call that ends in an error may have changed the
// request.
CheckResult reconcile_page_ir_with_outline(oxv::Json& request) {
  // The contains test comes first because the index operator would add an empty page_ir to a
  // request that has none.
  oxv::Json* page_ir = request.is_object() && request.contains("page_ir") ? &request["page_ir"] : nullptr;
  if (!page_ir || page_ir->is_null()) return std::nullopt;
  auto compiled = page_ir::design_system::compile_design(*page_ir);
  if (!compiled) return compiled.error();
  *page_ir = std::move(*compiled);
  const oxv::Json* pages = member(*page_ir, "pages");
  if (!pages || !pages->is_array()) return std::nullopt;
  oxv::Json* outline = request.contains("outline") ? &request["outline"] : nullptr;
  if (!outline || !outline->is_array()) return "page_ir_outline_missing: page_ir 需要与 outline 一起提供";
  // Pages are matched by index from here on, so the two lists must be of equal length.
  if (pages->size() != outline->size())
    return fmt::format("page_ir_outline_count_mismatch: page_ir 为 {} 页，outline 为 {} 页", pages->size(), outline->size());
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const oxv::Json& ir_page = (*pages)[i];
    if (!ir_page.is_object()) continue;
    const std::size_t n = i + 1;
    oxv::Json& page = (*outline)[i];
    if (!page.is_object()) return fmt::format("page_ir_outline_page_invalid: outline 第 {} 页必须是对象", n);
    // These fields may stand on either side. One given only in page_ir is copied to the outline,
    // and one given on both sides must have the same value.
    for (const char* key : {"source_slide", "template_text_replacements"}) {
      const oxv::Json* ir_value = member(ir_page, key);
      if (!ir_value) continue;
      if (const oxv::Json* own = member(page, key)) {
        if (!oxv::json::same_json(*own, *ir_value))
          return fmt::format("page_ir_outline_conflict: 第 {} 页的 {} 在 page_ir 与 outline 中不一致", n, key);
      } else {
        page[key] = *ir_value;
      }
    }
    const oxv::Json* elements = member(ir_page, "elements");
    // Looked up after the loop above, since adding a key to the page may move its members.
    const oxv::Json* table = member(page, "table");
    // The table is compared only where the page has page_ir elements; a page without them has
    // nothing that could contradict the outline.
    if (!elements || !elements->is_array() || elements->empty() || !table || table->is_null()) continue;
    auto rows = parse_outline_table(*table);
    if (!rows) return fmt::format("page_ir_outline_table_invalid: 第 {} 页大纲表格无效", n);
    // The rows as page_ir must hold them: the header first, then the data, each cell as text. A
    // number 12 in the outline is expected as "12".
    oxv::Json expected = oxv::Json::array();
    for (const auto& row : *rows) {
      oxv::Json r = oxv::Json::array();
      for (const auto& cell : row) r.push_back(cell);
      expected.push_back(std::move(r));
    }
    bool kept = false;
    for (const auto& element : *elements) {
      auto kind = string_member(element, "kind");
      const oxv::Json* element_rows = member(element, "rows");
      // One table element with exactly these rows is enough; the page may hold further tables.
      if (kind && *kind == "table" && element_rows && oxv::json::same_json(*element_rows, expected)) kept = true;
    }
    if (!kept)
      return fmt::format(
          "page_ir_outline_table_conflict: 第 {} 页必须在 PageIR table.rows 完整保留大纲的表头与数据行；不能因分页冲突而删除证据", n);
  }
  return std::nullopt;
}

// Puts the contract derived from the template file into the request. A contract sent by the caller
// is only compared with it and never kept in its place.
CheckResult hydrate_template_contract(oxv::Json& request) {
  const bool declared = member(request, "template_contract") || member(request, "template_contract_policy");
  // With nothing declared, a contract is still derived for a clone request whose qa_policy is
  // "required"; otherwise the request is left alone.
  if (!declared) {
    const oxv::Json* policy = member(request, "qa_policy");
    const bool required = policy && policy->is_string() && policy->get_ref<const std::string&>() == "required";
    if (!(is_clone_request(request) && required)) return std::nullopt;
  }
  const oxv::Json* path = oxv::json::pointer(request, "/template/path");
  if (!path || !path->is_string()) return "template_contract_source_path_required";
  auto derived = template_contract::derive(path->get<std::string>(), request);
  if (!derived) return derived.error();
  if (const oxv::Json* given = member(request, "template_contract")) {
    oxv::Json copy = *given;
    const oxv::Json* given_max = oxv::json::pointer(copy, "/policy/max_pages");
    const oxv::Json* derived_max = oxv::json::pointer(*derived, "/policy/max_pages");
    // A caller may ask for more pages than the user allows; the user's limit wins without a refusal.
    if (given_max && derived_max) {
      auto g = oxv::json::as_u64(*given_max);
      auto d = oxv::json::as_u64(*derived_max);
      // If the caller gives 30 and the derived limit is 20, the copy is lowered to 20 and can
      // match. A caller's 10 is left as it is and ends in the mismatch below.
      if (g && d && *g >= *d) copy["policy"]["max_pages"] = *d;
    }
    if (!oxv::json::same_json(copy, *derived))
      return "template_contract_authority_mismatch: 模板合同与实际源文件或页数约束不一致";
  }
  request["template_contract"] = std::move(*derived);
  return std::nullopt;
}

// Empty means the request holds no contract, which both callers treat as a pass.
std::optional<oxv::Json> template_contract_review(const oxv::Json& request) {
  const oxv::Json* contract = member(request, "template_contract");
  if (!contract) return std::nullopt;
  auto path = oxv::json::pointer(request, "/template/path");
  const std::string text = path && path->is_string() ? path->get<std::string>() : std::string();
  return template_contract::validate(text, *contract, request);
}

namespace {

CheckResult contract_refusal(const oxv::Json& review) {
  const oxv::Json* ok = member(review, "ok");
  // Only an explicit true passes; a review without an ok member is refused like a failed one.
  if (ok && *ok == true) return std::nullopt;
  const oxv::Json* errors = member(review, "errors");
  return fmt::format("template_contract_failed: {}", errors ? oxv::json::compact(*errors) : "null");
}

}  // namespace

CheckResult check_template_contract(oxv::Json& request) {
  auto review = template_contract_review(request);
  if (!review) return std::nullopt;
  if (auto refused = contract_refusal(*review)) return refused;
  // The report is stored only for a contract that passed, so a refused request does not gain one.
  request["template_contract_report"] = std::move(*review);
  return std::nullopt;
}

// The same verdict as check_template_contract for callers that may not change the request, so no
// report is stored.
CheckResult refuse_template_contract(const oxv::Json& request) {
  auto review = template_contract_review(request);
  return review ? contract_refusal(*review) : std::nullopt;
}

// The profile is written first so that the contract and plan steps see the one made from the
// loaded template, not one the caller sent. A later step that fails leaves the earlier results in
// the request.
CheckResult apply_clone_profile_and_plan(oxv::Json& request, const tmpl::TemplateBundle& bundle) {
  request["template_profile"] = tmpl::clone_profile(bundle);
  if (auto error = hydrate_template_contract(request)) return error;
  if (auto error = clone_plan::apply_clone_plan(request)) {
    // Recognises the ordering error by its wording. If the text in the clone plan code changes,
    // this search has to change with it, or the code in front of the message is lost.
    if (error->find("source_slide 必须严格递增") != std::string::npos)
      return fmt::format("template_sequence_order_mismatch: {}", *error);
    return error;
  }
  return std::nullopt;
}

namespace {

// Null, blank strings and empty containers carry nothing that could be lost. Numbers and booleans
// count as content, even 0 and false.
bool pf_counts_as_content(const oxv::Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !is_blank(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// An enforced contract lets a content page that is not protected follow itself.
bool pf_repeatable_body_page(const oxv::Json& request, uint64_t s) {
  const oxv::Json* enforced = oxv::json::pointer(request, "/template_contract/enforced");
  if (!enforced || *enforced != true) return false;
  const oxv::Json* pages = oxv::json::pointer(request, "/template_contract/source_pages");
  if (!pages || !pages->is_array()) return false;
  for (const auto& entry : *pages) {
    const oxv::Json* slide = member(entry, "source_slide");
    auto type = string_member(entry, "page_type");
    const oxv::Json* protected_flag = member(entry, "protected");
    // The slide must match, be of type "content" and not be marked protected; a missing protected
    // flag counts as unprotected. A source_slide that is not a whole number matches nothing.
    if (slide && oxv::json::as_u64(*slide) == s && type && *type == "content" && !(protected_flag && *protected_flag == true))
      return true;
  }
  return false;
}

}  // namespace

// Refuses whatever a cloned slide would not show, so that content is reported rather than silently
// left out. Pages are checked in order, and the first problem ends the run.
CheckResult check_clone_pages(const oxv::Json& request, const std::vector<oxv::Json>& outline,
                              const tmpl::TemplateBundle& bundle, const TemplateOptions& options) {
  const oxv::Json* logo = member(request, "logo_path");
  // logo.path is read only when there is no logo_path, so a blank logo_path hides it.
  if (!logo) logo = oxv::json::pointer(request, "/logo/path");
  if (logo && logo->is_string() && !is_blank(logo->get_ref<const std::string&>()))
    return "template_clone_logo_unsupported: clone 保留模板原 Logo，不能忽略新 Logo";
  const oxv::Json* ir_pages = oxv::json::pointer(request, "/page_ir/pages");
  // Starts at 0, so under page_sequence the first page must name slide 1 or higher.
  uint64_t previous = 0;
  for (std::size_t i = 0; i < outline.size(); ++i) {
    const std::size_t n = i + 1;
    const oxv::Json& page = outline[i];
    if (ir_pages && ir_pages->is_array() && i < ir_pages->size()) {
      const oxv::Json* elements = member((*ir_pages)[i], "elements");
      if (elements && elements->is_array() && !elements->empty())
        return fmt::format("template_clone_elements_unsupported: 第 {} 页只能原位替换或 template_body 填充，不能忽略 PageIR 元素", n);
    }
    // Empty values of these keys are let through, so an outline page may carry an empty bullets
    // array and still be cloned.
    for (const char* key : {"bullets", "subtitle", "chart", "table", "map", "visual", "elements"})
      if (const oxv::Json* value = member(page, key); value && pf_counts_as_content(*value))
        return fmt::format(
            "template_clone_content_unsupported: 第 {} 页的 {} 不会被克隆渲染，须改用 template_text_replacements 或 probe 支持的 "
            "template_body；不能静默丢弃",
            n, key);
    const oxv::Json* slide = member(page, "source_slide");
    auto s = slide ? oxv::json::as_u64(*slide) : std::nullopt;
    if (!s) return fmt::format("template_clone_source_slide_missing: 第 {} 页必须声明 source_slide", n);
    // With page_sequence on, the slides 1, 3, 3, 5 pass only if slide 3 may be repeated, and 1, 3,
    // 2 fails in any case.
    if (options.page_sequence && !(*s > previous || (*s == previous && pf_repeatable_body_page(request, *s))))
      return fmt::format("template_sequence_order_mismatch: clone 页 {} 的 source_slide {} 必须严格递增且不可重复", n, *s);
    if (const oxv::Json* replacements = member(page, "template_text_replacements")) {
      bool valid = replacements->is_object();
      // An empty map is valid. Bad entries must be refused here because string_map_from_object
      // would drop them without a word.
      if (valid)
        for (const auto& [key, value] : replacements->items()) valid = valid && !is_blank(key) && value.is_string();
      if (!valid) return fmt::format("template_clone_replacements_invalid: 第 {} 页替换映射必须为非空键到字符串", n);
    }
    auto body = template_body_of(page);
    if (!body) return body.error();
    // A trial run: the filled page is thrown away, and only the error is used, with the output
    // page and source slide added to it.
    auto filled = tmpl::fill_clone_page(bundle, *s, string_map_from_object(member(page, "template_text_replacements")), *body);
    if (!filled) return fmt::format("{}（输出第 {} 页，模板源第 {} 页）", filled.error(), n, *s);
    previous = *s;
  }
  return std::nullopt;
}

// A page without template_body gives an empty list, which is no error. One blank or non-string
// item rejects the whole list.
oxv::Result<std::vector<std::string>> template_body_of(const oxv::Json& page) {
  std::vector<std::string> body;
  const oxv::Json* items = member(page, "template_body");
  if (!items) return body;
  if (!items->is_array()) return std::unexpected(std::string("template_clone_body_invalid: template_body 必须为字符串数组"));
  for (const auto& item : *items) {
    if (!item.is_string() || is_blank(item.get_ref<const std::string&>()))
      return std::unexpected(std::string("template_clone_body_invalid: 正文必须为非空字符串"));
    body.push_back(item.get<std::string>());
  }
  return body;
}

// Runs the full set of clone checks on a copy, so the caller's request does not change. Requests
// that do not clone pass at once.
CheckResult preflight_clone_params(const oxv::Json& request) {
  if (!is_clone_request(request)) return std::nullopt;
  oxv::Json copy = request;
  if (auto error = reconcile_page_ir_with_outline(copy)) return error;
  const ResolvedDeckLook look = resolve_deck_look(copy);
  if (!look.template_bundle) return template_clone_load_failed(look);
  if (auto error = apply_clone_profile_and_plan(copy, *look.template_bundle)) return error;
  if (auto error = check_template_contract(copy)) return error;
  // Looked up after the steps that write to the copy, so the pointer is fresh and the page count
  // is the one left by the clone plan.
  const oxv::Json* outline = member(copy, "outline");
  if (!outline || !outline->is_array()) return "template_clone_outline_missing";
  if (auto error = check_page_count_bounds(copy, outline->size())) return error;
  return check_clone_pages(copy, array_items(outline), *look.template_bundle, *look.template_options);
}

// Does the profile, contract and plan steps on the caller's own request, without the page checks
// of preflight_clone_params.
CheckResult hydrate_clone_params(oxv::Json& request) {
  if (!is_clone_request(request)) return std::nullopt;
  const ResolvedDeckLook look = resolve_deck_look(request);
  if (!look.template_bundle) return template_clone_load_failed(look);
  return apply_clone_profile_and_plan(request, *look.template_bundle);
}

// Both bounds are inclusive and each may be left out. With a minimum of 5 and a maximum of 10, ten
// pages pass and eleven are refused.
CheckResult check_page_count_bounds(const oxv::Json& request, uint64_t page_count) {
  for (const char* key : {"min_page_count", "max_page_count"}) {
    const oxv::Json* value = member(request, key);
    if (!value) continue;
    auto bound = oxv::json::as_u64(*value);
    // Zero is refused as a bound, just like a value that is not a whole number.
    if (!bound || *bound == 0) return fmt::format("page_count_bounds_invalid: {} 必须为正整数", key);
    const bool is_min = std::string_view(key) == "min_page_count";
    if ((is_min && page_count < *bound) || (!is_min && page_count > *bound))
      return fmt::format("page_count_bounds_mismatch: 输出 {} 页不满足 {}={}", page_count, key, *bound);
  }
  return std::nullopt;
}

// The keys are tried in this order and the first usable integer wins. A value of another type,
// such as "12" or 12.0, is passed over and the next key is tried.
std::optional<uint64_t> declared_exact_page_count(const oxv::Json& request) {
  for (const char* key : {"expected_page_count", "exact_page_count", "expected_pages"})
    if (const oxv::Json* v = member(request, key); v && v->is_number_integer())
      if (auto n = oxv::json::as_u64(*v)) return n;
  // Asked last, so a count at the top level of the request wins over the one under quality.
  if (const oxv::Json* v = oxv::json::pointer(request, "/quality/expected_pages"); v && v->is_number_integer())
    return oxv::json::as_u64(*v);
  return std::nullopt;
}

std::map<std::string, std::string> string_map_from_object(const oxv::Json* value) {
  std::map<std::string, std::string> out;
  if (!value || !value->is_object()) return out;
  for (const auto& [key, v] : value->items()) {
    // Entries with a blank key or a value that is not a string are left out without an error.
    if (is_blank(key) || !v.is_string()) continue;
    // Keys are trimmed, so "a" and " a " fall together and the one read later stays. Values keep
    // their blanks.
    out[std::string(oxv::text::trim(key))] = v.get<std::string>();
  }
  return out;
}

}  // namespace pptx_gen::engine

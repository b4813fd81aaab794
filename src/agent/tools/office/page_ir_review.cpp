/*
 * Runs deck generation's own checks on a request's page_ir before anything is generated, and
 * carries an outline edit onto the element that shows the same text. The whole-deck error and the
 * check of an edit both go through check_generation, which works on a copy, so checking alone
 * leaves the caller's request as it was. An edit is written into the caller's request first,
 * checked there and taken back if it brings a new finding, so nothing else may use that request
 * during the call.
 */
#include "agent/tools/office/page_ir_review.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pptx_gen/engine/look.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/page_ir/design_system.h"
#include "pptx_gen/page_ir/validate.h"
#include "pptx_gen/template/bundle.h"

namespace agent::tools::office {

namespace {

using oxv::Json;

// An absent page_ir and an explicit null both give nullptr, so callers need one test. The pointer
// leads into `request` and is good only while that value stands unchanged.
const Json* page_ir_of(const Json& request) {
  const Json* page_ir = oxv::json::pointer(request, "/page_ir");
  return page_ir && !page_ir->is_null() ? page_ir : nullptr;
}

// What deck generation would say about the page_ir: the reconciliation with the outline stops it at its
// first error; otherwise the validation lists every finding (page is 1-based, none for the document).
struct Finding {
  std::optional<uint32_t> page;
  std::string text;
};
struct GenerationCheck {
  std::optional<std::string> stopped;
  std::vector<Finding> findings;
};

GenerationCheck check_generation(const Json& request) {
  // Everything below reads this copy, so what the reconciliation changes is seen by the validation
  // and does not reach the caller.
  Json working = request;
  if (auto error = pptx_gen::engine::reconcile_page_ir_with_outline(working)) return {std::move(error), {}};
  const auto look = pptx_gen::engine::resolve_deck_look(working);
  // Borrowed from `look`, which has to outlive the validation call. Null stands for no loaded
  // template, and the slide count passed on is then 0.
  const auto* bundle = look.template_loaded ? look.template_bundle.get() : nullptr;
  const Json* outline = oxv::json::pointer(working, "/outline");
  const std::size_t pages = outline && outline->is_array() ? outline->size() : 0;
  const auto& theme = look.master.theme;
  const auto validation = pptx_gen::page_ir::validate_with_theme(
      working["page_ir"], pages, bundle != nullptr, bundle ? bundle->source_slides.size() : 0,
      {theme.heading_latin, theme.heading_ea, theme.body_latin, theme.body_ea});
  GenerationCheck check;
  for (const auto& issue : validation.errors) check.findings.push_back({issue.page, issue.text()});
  return check;
}

// The findings that concern page `n` or the whole document.
std::vector<std::string> findings_on_page(const Json& request, uint32_t n) {
  auto check = check_generation(request);
  if (check.stopped) return {std::move(*check.stopped)};
  std::vector<std::string> texts;
  // A finding without a page is kept for whichever page is asked: of findings on none, 2 and 3,
  // page 2 gets the first two.
  for (auto& finding : check.findings)
    if (!finding.page || *finding.page == n) texts.push_back(std::move(finding.text));
  return texts;
}

std::string_view role_of(const Json& element) {
  const Json* role = oxv::json::pointer(element, "/style/role");
  // The renderer draws a text without a role as body text.
  return role && role->is_string() ? std::string_view(role->get_ref<const std::string&>()) : "body";
}

// `value` must be a string or an array of strings. ["a", "b"] becomes "a", a line feed and "b"; an
// empty array gives an empty text.
std::string joined_lines(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string text;
  for (const auto& line : value) {
    if (!text.empty()) text += '\n';
    text += line.get<std::string>();
  }
  return text;
}

}  // namespace

std::optional<std::string> page_ir_generation_error(const Json& request) {
  if (!page_ir_of(request)) return std::nullopt;
  auto check = check_generation(request);
  if (check.stopped) return check.stopped;
  if (check.findings.empty()) return std::nullopt;
  std::string issues;
  for (const auto& finding : check.findings) {
    if (!issues.empty()) issues += "; ";
    issues += finding.text;
  }
  return "page_ir_invalid: " + issues;
}

bool drawn_from_page_ir(const Json& request, std::size_t index) {
  const Json* page_ir = page_ir_of(request);
  const Json* pages = page_ir ? oxv::json::pointer(*page_ir, "/pages") : nullptr;
  // `index` counts from 0. An index past the Page IR's pages is answered with false, as is a page
  // whose elements are missing or empty.
  if (!pages || !pages->is_array() || index >= pages->size()) return false;
  const Json* elements = oxv::json::pointer((*pages)[index], "/elements");
  return elements && elements->is_array() && !elements->empty();
}

std::optional<std::string> land_on_page_ir(Json& request, std::size_t index, std::string_view field,
                                           const Json& value) {
  // Findings and messages number pages from 1, so index 0 is page 1.
  const auto n = static_cast<uint32_t>(index + 1);
  const std::string_view role = field == "title"      ? "title"
                                : field == "subtitle" ? "subtitle"
                                : field == "bullets"  ? "body"
                                                      : "";
  if (role.empty()) return fmt::format("page_ir 第 {} 页按元素排版，没有承载 {} 的元素", n, field);
  // Roles may come from named text styles: they are read from the compiled copy, whose elements keep
  // their order.
  auto compiled = pptx_gen::page_ir::design_system::compile_design(request["page_ir"]);
  if (!compiled) return compiled.error();
  std::vector<std::size_t> found;
  const Json* elements = oxv::json::pointer(*compiled, fmt::format("/pages/{}/elements", index));
  for (std::size_t i = 0; elements && elements->is_array() && i < elements->size(); ++i) {
    const Json& element = (*elements)[i];
    const Json* kind = oxv::json::pointer(element, "/kind");
    if (kind && *kind == "text" && role_of(element) == role) found.push_back(i);
  }
  if (found.empty()) return fmt::format("page_ir 第 {} 页没有 style.role={} 的文本元素", n, role);
  if (found.size() > 1)
    return fmt::format("page_ir 第 {} 页有 {} 个 style.role={} 的文本元素，无法确定修改哪一个", n, found.size(), role);

  // Taken before the element changes: findings the page already had are not held against the edit,
  // only a text that is not in this list is.
  const auto before = findings_on_page(request, n);
  // The position was found in the compiled copy, but the edit goes into the source page_ir.
  Json& element = request["page_ir"]["pages"][index]["elements"][found.front()];
  Json old_text = element["text"];
  element["text"] = joined_lines(value);
  // A text its element cannot hold would only fail the deck after the user approved it.
  for (const auto& finding : findings_on_page(request, n))
    if (std::find(before.begin(), before.end(), finding) == before.end()) {
      element["text"] = std::move(old_text);
      return finding;
    }
  return std::nullopt;
}

}  // namespace agent::tools::office

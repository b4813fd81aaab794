/*
 * Turns a finished deck into a list of pass, fail, needs-fix or not-run steps and one overall
 * status, that of the worst step. evidence_from_local_render comes first: it renders a private
 * copy of the deck and records page counts, blank pages, geometry and the host's verdict. evaluate
 * then combines that evidence with the request JSON and the opened document, one helper per check.
 * A check whose input is absent tends to report not_run, which still keeps the overall status from
 * being passed. The report is finally written as JSON, or folded into a run state that names the
 * next thing to work on.
 */
#include "pptx_gen/qa_gate/gate.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "deck_render/render.h"
#include "pptx_gen/document.h"
#include "pptx_gen/emu.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/font_audit.h"
#include "pptx_gen/opc.h"
#include "pptx_gen/template/page_pictures.h"
#include "pptx_gen/template/slot_edit.h"

namespace pptx_gen::qa_gate {

namespace {

using oxv::Json;

// Severity order used by aggregate. NotRun ranks above Passed, so one check that did not run is
// enough to keep the deck from passing, yet it does not hide a NeedsFix or Failed step.
int gate_rank(QaStatus s) {
  switch (s) {
    case QaStatus::Passed: return 0;
    case QaStatus::NotRun: return 1;
    case QaStatus::NeedsFix: return 2;
    case QaStatus::Failed: return 3;
  }
  // A value outside the enumerators counts as the worst, so it cannot raise a report to passed.
  return 3;
}

QaStep gate_step(std::string_view id, QaStatus status, std::string detail, std::vector<Json> issues = {}) {
  return QaStep{std::string(id), status, std::move(detail), std::move(issues)};
}

// The JSON value may be stored as signed or unsigned, so both are tried. 7 gives 7 in either form;
// -1, 7.0, "7" and a null pointer give none.
std::optional<uint64_t> gate_non_negative(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// Keeps the sign, unlike gate_non_negative, and leaves range checks to the caller.
std::optional<int64_t> gate_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

// Null for a missing key and also for a value that is not an object, so callers can look into
// request JSON of unknown shape. The pointer refers into the object and holds as long as that
// object is neither changed nor destroyed.
const Json* gate_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The separator depends on what has been written so far, not on the position: {"a", "b"} with "; "
// gives "a; b", while an empty first part adds no leading separator.
std::string gate_join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// NotRun when the request has no page_ir. Otherwise an error from the preflight itself and a
// report that lists errors both end as Failed, but only the second carries structured issues.
QaStep gate_page_ir(const Json& request, const PptxDocument& document) {
  static constexpr std::string_view kId = "page_ir_contract";
  if (!gate_member(request, "page_ir")) return gate_step(kId, QaStatus::NotRun, "未提供 PageIR，合同检查未运行");
  const Json* outline = gate_member(request, "outline");
  // The planned page count wins over the real one: an outline of 12 pages with a deck of 10 slides
  // passes 12 to the preflight. A missing, empty or non-array outline falls back to the slide
  // count.
  const std::size_t expected = outline && outline->is_array() && !outline->empty() ? outline->size() : document.slides.size();
  auto report = engine::preflight_page_ir(request, expected);
  if (!report) return gate_step(kId, QaStatus::Failed, report.error());
  if (report->errors.empty()) return gate_step(kId, QaStatus::Passed, "PageIR 合同通过");
  std::vector<std::string> first;
  std::vector<Json> issues;
  for (const auto& issue : report->errors) {
    // The detail line quotes at most three errors to stay readable, while the issues list keeps
    // them all: five errors give three in the detail and five issues.
    if (first.size() < 3) first.push_back(issue.code + ": " + issue.message);
    issues.push_back(Json{{"page", issue.page ? Json(*issue.page) : Json(nullptr)},
                          {"code", issue.code},
                          {"message", issue.message}});
  }
  return gate_step(kId, QaStatus::Failed, gate_join(first, "; "), std::move(issues));
}

// A clone deck keeps the template's canvas, or has the engine's canvas when the clone road scaled a
// template of the same aspect ratio onto it.
bool gate_clone_canvas_allowed(const Canvas& deck, int64_t template_cx, int64_t template_cy) {
  if (deck.cx == template_cx && deck.cy == template_cy) return true;
  // The deck must match the engine's canvas exactly; the ratio test is applied to the template's
  // size. A deck of some third size is refused even when its ratio is right.
  return deck.cx == kSlideWidthEmu && deck.cy == kSlideHeightEmu &&
         tmpl::canvas_aspect_matches(template_cx, template_cy, kSlideWidthEmu, kSlideHeightEmu);
}

// The template contract the clone deck was made under, when it is enforced.
const Json* gate_enforced_contract(const Json& request) {
  const Json* contract = gate_member(request, "template_contract");
  const Json* enforced = contract ? gate_member(*contract, "enforced") : nullptr;
  // The comparison is with the JSON boolean, so the string "true" or the number 1 does not enforce
  // the contract.
  return enforced && *enforced == true ? contract : nullptr;
}

// Whether the contract lets source page n follow itself: its policy repeats content pages, and n is a
// content page that it neither protects nor locks.
bool gate_contract_repeatable(const Json& contract, uint64_t n) {
  // Repeating is opt-in: without the policy flag set to the boolean true, no page may repeat.
  const Json* repeat = oxv::json::pointer(contract, "/policy/repeat_content_pages");
  if (!repeat || *repeat != true) return false;
  if (const Json* list = gate_member(contract, "protected_pages"); list && list->is_array())
    for (const Json& entry : *list)
      if (gate_non_negative(gate_member(entry, "source_slide")) == n) return false;
  // Entries here are bare page numbers, while those of protected_pages are objects with a
  // source_slide. An entry without a readable number compares unequal to n and so locks nothing.
  if (const Json* locked = oxv::json::pointer(contract, "/policy/locked_source_pages"); locked && locked->is_array())
    for (const Json& entry : *locked)
      if (gate_non_negative(&entry) == n) return false;
  if (const Json* list = gate_member(contract, "source_pages"); list && list->is_array())
    for (const Json& entry : *list) {
      // The first entry for page n decides, and later entries for the same page are not looked at.
      if (gate_non_negative(gate_member(entry, "source_slide")) != n) continue;
      const Json* type = gate_member(entry, "page_type");
      const Json* guarded = gate_member(entry, "protected");
      return type && *type == "content" && !(guarded && *guarded == true);
    }
  // A page the contract does not list has no known type, so it may not repeat.
  return false;
}

// Problems are collected rather than returned one at a time, so a single run reports them
// together. Without a presentation part the slide, canvas and relationship checks are skipped, as
// that problem alone fails the step.
QaStep gate_package(const Json& request, const PptxDocument& document) {
  static constexpr std::string_view kId = "pptx_package";
  std::vector<std::string> problems;
  // Each branch relies on the one before it, so this part yields at most one problem. The
  // normaliser serves as a detector: if its result differs from the stored text, the text held
  // something to merge.
  if (!document.part_bytes("[Content_Types].xml")) {
    problems.push_back("缺少 [Content_Types].xml");
  } else if (auto text = document.part_text("[Content_Types].xml"); !text) {
    problems.push_back("[Content_Types].xml 不是 UTF-8 XML");
  } else if (auto normalized = normalize_content_type_defaults(*text); !normalized) {
    problems.push_back(normalized.error());
  } else if (*normalized != *text) {
    problems.push_back("duplicate content-type default");
  }
  std::optional<Canvas> canvas;
  const auto presentation = document.part_text("ppt/presentation.xml");
  if (!presentation) {
    problems.push_back("缺少 ppt/presentation.xml");
  } else {
    if (document.slides.empty()) problems.push_back("演示文稿没有幻灯片");
    canvas = canvas_from_presentation_xml(*presentation);
    if (!canvas) {
      problems.push_back("ppt/presentation.xml 缺少可解析的 p:sldSz");
    } else if (canvas->cx <= 0 || canvas->cy <= 0) {
      problems.push_back(fmt::format("画布尺寸必须为正数：{}x{}", canvas->cx, canvas->cy));
    } else if (is_clone_mode(request)) {
      // The template comparison needs both dimensions as integers. If the profile lacks one, the
      // clone's canvas is held only to the positive-size rule above.
      const auto tcx = gate_integer(oxv::json::pointer(request, "/template_profile/source_canvas/cx"));
      const auto tcy = gate_integer(oxv::json::pointer(request, "/template_profile/source_canvas/cy"));
      if (tcx && tcy && !gate_clone_canvas_allowed(*canvas, *tcx, *tcy))
        problems.push_back(fmt::format("clone 画布为 {}x{}，模板为 {}x{}", canvas->cx, canvas->cy, *tcx, *tcy));
    }
    for (const auto& [name, bytes] : document.parts) {
      // Relationship parts that are not valid UTF-8, or whose name gives no owner part, are passed
      // over. For the others the owner is needed because relationship targets are resolved
      // relative to it.
      if (!name.ends_with(".rels") || !oxv::text::is_valid_utf8(bytes)) continue;
      auto owner = owner_part_for_rels(name);
      if (!owner) continue;
      auto has_part = [&document](std::string_view part) { return document.parts.contains(std::string(part)); };
      for (const auto& missing : missing_relationship_targets(*owner, bytes, has_part))
        problems.push_back(fmt::format("悬空关系 {}: {}", name, missing));
    }
  }
  // A missing canvas has already added a problem by this point; testing it again guards the
  // dereferences in the message.
  if (problems.empty() && canvas)
    return gate_step(kId, QaStatus::Passed,
                     fmt::format("PPTX 包完整，{} 页，画布 {}x{}", document.slides.size(), canvas->cx, canvas->cy));
  return gate_step(kId, QaStatus::Failed, gate_join(problems, "; "));
}

// Compares the outline with the deck by page count and then walks its source_slide numbers,
// stopping at the first page that breaks the order. Decks not made by cloning pass, since they
// have no source pages to follow.
QaStep gate_source_order(const Json& request, const PptxDocument& document) {
  static constexpr std::string_view kId = "source_page_order";
  if (!is_clone_mode(request)) return gate_step(kId, QaStatus::Passed, "非 clone 模式，源页序不适用");
  const Json* outline = gate_member(request, "outline");
  if (!outline || !outline->is_array()) return gate_step(kId, QaStatus::Failed, "clone 模式缺少 outline");
  const std::size_t slides = document.slides.size();
  if (outline->size() != slides)
    return gate_step(kId, QaStatus::Failed, fmt::format("outline {} 页，PPTX {} 页", outline->size(), slides));
  // An enforced contract whose policy keeps the source order non-decreasing lets the content pages it
  // does not protect repeat; without one every source page comes once, in order.
  const Json* contract = gate_enforced_contract(request);
  const Json* order = contract ? oxv::json::pointer(*contract, "/policy/source_order") : nullptr;
  // From here on a non-null contract means that repeats may be allowed. An enforced contract with
  // another source_order is treated like no contract, which brings back the strictly increasing
  // rule.
  if (!order || *order != "nondecreasing") contract = nullptr;
  // Source pages count from 1, so starting at 0 lets page 1 through and rejects a first value of
  // 0. Under a contract where page 2 is repeatable, 1, 2, 2, 5 passes; 1, 3, 2 fails at the third
  // page with or without one.
  uint64_t previous = 0;
  std::size_t i = 0;
  for (const Json& page : *outline) {
    ++i;
    const auto value = gate_non_negative(gate_member(page, "source_slide"));
    if (!value) return gate_step(kId, QaStatus::Failed, fmt::format("第 {} 页缺少 source_slide", i));
    // The test against 0 keeps a first source_slide of 0 out of the repeat branch, so it falls
    // through to the order check below and fails there.
    if (contract && previous != 0 && *value == previous) {
      if (gate_contract_repeatable(*contract, *value)) continue;
      return gate_step(kId, QaStatus::Failed,
                       fmt::format("第 {} 页 source_slide {} 重复，模板合同只允许未保护的正文页重复", i, *value));
    }
    if (*value <= previous)
      return gate_step(kId, QaStatus::Failed,
                       contract ? fmt::format("第 {} 页 source_slide {} 必须按模板合同非递减", i, *value)
                                : fmt::format("第 {} 页 source_slide {} 必须严格递增", i, *value));
    previous = *value;
  }
  if (contract)
    return gate_step(kId, QaStatus::Passed,
                     fmt::format("源页序符合模板合同（非递减，仅未保护的正文页重复），覆盖 {} 页", slides));
  return gate_step(kId, QaStatus::Passed, fmt::format("源页序严格递增，覆盖 {} 页", slides));
}

// Looks for template agenda and section pages that are absent from the outline and have no stated
// reason for being dropped. Such a gap gives NeedsFix rather than Failed.
QaStep gate_page_roles(const Json& request) {
  static constexpr std::string_view kId = "page_roles";
  if (!is_clone_mode(request)) return gate_step(kId, QaStatus::Passed, "非 clone 模式，目录页和章节页不适用");
  std::vector<std::pair<uint64_t, std::string>> sources;
  if (const Json* list = oxv::json::pointer(request, "/template_profile/source_slides"); list && list->is_array()) {
    for (const Json& entry : *list) {
      const auto index = gate_non_negative(gate_member(entry, "source_index"));
      if (!index) continue;
      const Json* type = gate_member(entry, "page_type");
      // A page without a string type is kept with an empty one. It matches neither group, but it
      // does make the profile count as provided, so the step can run.
      sources.emplace_back(*index, type && type->is_string() ? type->get<std::string>() : std::string());
    }
  }
  if (sources.empty())
    return gate_step(kId, QaStatus::NotRun, "未提供带页型的 TemplateProfile，无法核对目录页和章节页");
  const Json* outline = gate_member(request, "outline");
  const Json* dropped = gate_member(request, "dropped_source_slides");
  // Without an outline array no source page counts as present, so each agenda or section page then
  // needs a reason in the dropped list.
  auto present = [&](uint64_t n) {
    if (!outline || !outline->is_array()) return false;
    for (const Json& page : *outline)
      if (gate_non_negative(gate_member(page, "source_slide")) == n) return true;
    return false;
  };
  auto excused = [&](uint64_t n) {
    if (!dropped || !dropped->is_array()) return false;
    for (const Json& entry : *dropped) {
      if (gate_non_negative(gate_member(entry, "source_slide")) != n) continue;
      const Json* reason = gate_member(entry, "reason");
      // A blank reason does not excuse the page, but the search goes on, so a later entry for the
      // same page with a real reason still does.
      if (reason && reason->is_string() && !oxv::text::trim(reason->get_ref<const std::string&>()).empty()) return true;
    }
    return false;
  };
  struct Group {
    std::string_view label;
    std::vector<std::string_view> types;
  };
  const Group groups[] = {{"目录", {"agenda", "toc", "catalog", "directory"}}, {"章节", {"section", "chapter", "divider"}}};
  std::vector<std::string> records;
  for (const auto& group : groups) {
    for (const auto& [n, type] : sources) {
      // The type must match one of the names exactly, case included. A template page 2 of type
      // "toc" that is neither present nor excused is recorded as 目录（模板第 2 页）.
      if (std::find(group.types.begin(), group.types.end(), type) == group.types.end()) continue;
      if (present(n) || excused(n)) continue;
      records.push_back(fmt::format("{}（模板第 {} 页）", group.label, n));
    }
  }
  if (!records.empty())
    return gate_step(kId, QaStatus::NeedsFix, fmt::format("clone 成稿缺少{}页，且删页清单没有给出理由", gate_join(records, "、")));
  return gate_step(kId, QaStatus::Passed, "目录页和章节页已保留，或已在删页清单中说明");
}

// Reports each page with leftover placeholders together with its current text slots as compact
// JSON, so the detail tells whoever edits the deck what to replace.
QaStep gate_placeholders(const PptxDocument& document) {
  static constexpr std::string_view kId = "placeholder_residue";
  const std::vector<uint64_t> pages = pages_needing_text_fix(document);
  if (pages.empty()) return gate_step(kId, QaStatus::Passed, "未发现占位符残留");
  std::vector<std::string> parts;
  for (uint64_t page : pages) {
    std::string slots;
    // Page numbers count from 1 and slide_xml takes an index from 0. If the slide cannot be read,
    // the page is still reported, with its slot list left blank.
    if (auto xml = document.slide_xml(page - 1)) {
      Json list = Json::array();
      for (auto& slot : tmpl::residual_text_slots(*xml)) list.push_back(std::move(slot));
      slots = oxv::json::compact(list);
    }
    parts.push_back(fmt::format("第 {} 页有占位符残留，当前文本槽：{}", page, slots));
  }
  return gate_step(kId, QaStatus::NeedsFix, gate_join(parts, "; "));
}

// Shared by the PDF and PNG steps. A known count settles the step by itself; only without one do
// the render error, then the reason for not running, and then a generic text apply. With 12
// slides, a count of 10 fails and an absent count without an error is not_run.
QaStep gate_render(std::string_view id, std::string_view label, std::optional<uint64_t> count, std::size_t slides,
                   const QaEvidence& evidence) {
  if (count) {
    if (*count == slides) return gate_step(id, QaStatus::Passed, fmt::format("{} {} 页，与 PPTX 一致", label, *count));
    return gate_step(id, QaStatus::Failed, fmt::format("{} {} 页，PPTX {} 页", label, *count, slides));
  }
  if (evidence.render_error) return gate_step(id, QaStatus::Failed, *evidence.render_error);
  if (evidence.not_run_reason) return gate_step(id, QaStatus::NotRun, *evidence.not_run_reason);
  return gate_step(id, QaStatus::NotRun, fmt::format("{} 渲染尚未运行", label));
}

// A slide with at least one non-empty text run.
bool gate_slide_has_text(const PptxDocument& document, std::size_t index) {
  const std::string_view xml = document.slide_xml(index).value_or(std::string_view{});
  // Looks at the character right after the opening tag: in <a:t></a:t> it is '<', so the run is
  // empty, while <a:t>A</a:t> counts as text. A run of spaces also counts.
  for (std::size_t at = xml.find("<a:t>"); at != std::string_view::npos; at = xml.find("<a:t>", at + 5))
    if (at + 5 < xml.size() && xml[at + 5] != '<') return true;
  return false;
}

// A page count that matches is not enough: a page drawn without any ink where the slide has text means
// the viewer could not draw the deck.
QaStep gate_png_render(const PptxDocument& document, const QaEvidence& evidence) {
  QaStep step = gate_render("png_render", "PNG", evidence.png_pages, document.slides.size(), evidence);
  if (step.status != QaStatus::Passed) return step;
  std::vector<std::string> blank;
  // Inkless pages count from 1, and a number outside the deck is ignored. A blank page whose slide
  // has no text is accepted, since nothing was expected on it.
  for (uint64_t page : evidence.inkless_pages)
    if (page >= 1 && page <= document.slides.size() && gate_slide_has_text(document, page - 1))
      blank.push_back(std::to_string(page));
  if (blank.empty()) return step;
  return gate_step("png_render", QaStatus::Failed,
                   fmt::format("PNG 第 {} 页渲染为空白，但 PPTX 该页有文字", gate_join(blank, ", ")));
}

QaStep gate_fonts(const PptxDocument& document, const QaEvidence& evidence) {
  static constexpr std::string_view kId = "font_audit";
  std::vector<std::string> missing;
  // A list in the evidence replaces the local audit, even when it is empty: an empty list means
  // nothing is missing, while an absent one means the fonts are checked here.
  if (evidence.missing_fonts) {
    missing = *evidence.missing_fonts;
  } else {
    const std::set<std::string> typefaces = font_audit::typefaces_in_document(document);
    if (typefaces.empty()) return gate_step(kId, QaStatus::Passed, "包内没有具体字体名");
    const std::set<std::string>& families = font_audit::system_font_families();
    // An empty family list means this machine's fonts could not be read. Comparing against it
    // would say nothing about the deck, so the step is not_run.
    if (families.empty()) return gate_step(kId, QaStatus::NotRun, "未能读取本机字体清单，字体检查未运行");
    for (const auto& name : font_audit::audit_typefaces(typefaces, families)) missing.push_back(name);
  }
  if (missing.empty()) return gate_step(kId, QaStatus::Passed, "未发现缺失字体");
  return gate_step(kId, QaStatus::Failed, "缺失字体：" + gate_join(missing, ", "));
}

// A recorded host observation takes precedence over the plain repair_dialog flag, which is read
// only when there is no observation. Passing on an observation needs both a NotShown verdict and a
// hash equal to the deck's.
QaStep gate_host_step(const QaEvidence& evidence, std::string_view deck_sha256) {
  static constexpr std::string_view kId = "host_repair_dialog";
  if (evidence.host_check) {
    const deck_render::HostObservation& seen = *evidence.host_check;
    // Tested before the hash so that the observation's own reason, such as a render that was
    // unavailable, reaches the report instead of the general text.
    if (seen.verdict == deck_render::HostVerdict::NotObserved)
      return gate_step(kId, QaStatus::NotRun, seen.reason.empty() ? std::string(kHostNotObservedText) : seen.reason);
    // An observation of other bytes says nothing about this deck.
    if (deck_sha256.empty() || seen.pptx_sha256 != deck_sha256)
      return gate_step(kId, QaStatus::NotRun, std::string(kHostNotObservedText));
    if (seen.verdict == deck_render::HostVerdict::NotShown)
      return gate_step(kId, QaStatus::Passed, std::string(kHostNotShownText));
    return gate_step(kId, QaStatus::Failed, host_shown_detail(seen.reason));
  }
  switch (evidence.repair_dialog) {
    case RepairDialog::NotObserved: return gate_step(kId, QaStatus::NotRun, std::string(kHostNotObservedText));
    case RepairDialog::NotShown: return gate_step(kId, QaStatus::Passed, std::string(kHostNotShownText));
    case RepairDialog::Shown: return gate_step(kId, QaStatus::Failed, std::string(kHostShownText));
  }
  return gate_step(kId, QaStatus::NotRun, std::string(kHostNotObservedText));
}

}  // namespace

// These strings are the status values in the JSON output, so changing one changes what readers of
// the report see. An unknown value reads as failed, in line with gate_rank.
std::string_view status_text(QaStatus status) {
  switch (status) {
    case QaStatus::Passed: return "passed";
    case QaStatus::NotRun: return "not_run";
    case QaStatus::NeedsFix: return "needs_fix";
    case QaStatus::Failed: return "failed";
  }
  return "failed";
}

// NotRun has no default wording; where evaluate finds no status at all, it supplies its own
// sentence.
std::string_view status_default_message(QaStatus status) {
  switch (status) {
    case QaStatus::Passed: return "通过";
    case QaStatus::NeedsFix: return "需要修复";
    case QaStatus::Failed: return "失败";
    case QaStatus::NotRun: return "";
  }
  return "";
}

// Either location is enough, and a different value in the first does not stop the second from
// being read. The match is exact, so "Clone" is not clone mode.
bool is_clone_mode(const Json& request) {
  for (std::string_view pointer : {"/template/mode", "/template_clone/mode"}) {
    const Json* mode = oxv::json::pointer(request, pointer);
    if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "clone") return true;
  }
  return false;
}

QaEvidence evidence_from_local_render(const std::filesystem::path& pptx, const std::filesystem::path& output_dir,
                                      std::string_view expected_sha256) {
  // The folder is created inside the callback, which runs only after a successful render. A failed
  // or unavailable render therefore leaves no new output directory behind.
  return evidence_from_local_render(
      pptx,
      [&output_dir]() -> std::expected<oxv::fs::BeneathDir, std::string> {
        std::error_code ec;
        std::filesystem::create_directories(output_dir, ec);
        if (ec) return std::unexpected("创建输出目录失败：" + ec.message());
        return oxv::fs::BeneathDir::open(output_dir);
      },
      expected_sha256);
}

// Each early return leaves later fields unset, and the gate reads unset fields as not_run or, when
// render_error is set, as failed for the page counts. An empty expected_sha256 skips the
// comparison with the saved deck.
QaEvidence evidence_from_local_render(const std::filesystem::path& pptx, const OpenRenderFolder& open_folder,
                                      std::string_view expected_sha256) {
  QaEvidence evidence;
  // Everything below looks at one private copy of the deck: the render, the host's load and the canvas
  // are of the same bytes, whatever the deck's path holds meanwhile.
  auto snapshot = deck_render::DeckSnapshot::take(pptx);
  // A hash mismatch is turned into a failed snapshot, so a changed deck and an unreadable one
  // leave through the same branch and neither is rendered.
  if (snapshot && !expected_sha256.empty() && snapshot->sha256() != expected_sha256)
    snapshot = oxv::fail(std::string("PPTX 在检查前已被改动，不是本次保存的内容"));
  if (!snapshot) {
    evidence.render_error = snapshot.error();
    evidence.host_check =
        deck_render::HostObservation{deck_render::HostVerdict::NotObserved, "", "", "宿主打开检查未运行：" + snapshot.error()};
    return evidence;
  }
  // The host's load of these bytes (below) starts now, beside the render.
  deck_render::start_host_check(snapshot->file());
  // Drawn once at the review's resolution, which the review of these bytes then takes; the gate's own
  // 72 dpi pages are scaled from them.
  auto rendered = deck_render::render_snapshot_to_pngs(
      *snapshot, snapshot->dir() / "render",
      {.dpi = 72, .montage_tile_width = 320, .montage = false, .draw_dpi = deck_render::kReviewRenderDpi});
  // The note exists on both the result and the error, so it is kept whether or not the render
  // succeeded.
  evidence.converter_setting_note = rendered ? rendered->converter_setting_note : rendered.error().converter_setting_note;
  // Having no renderer is no verdict on the deck: not_run_reason is set instead of render_error,
  // so the render steps become not_run rather than failed. Other kinds of error go on to the host
  // check first.
  if (!rendered && rendered.error().kind == deck_render::DeckRenderError::Kind::Unavailable) {
    evidence.not_run_reason = rendered.error().message;
    evidence.host_check = deck_render::HostObservation{deck_render::HostVerdict::NotObserved, "", "",
                                                       "宿主打开检查未运行：" + rendered.error().message};
    return evidence;
  }
  // One more load of the deck, in the office application the render just used.
  evidence.host_check = deck_render::host_check_deck(snapshot->file());
  evidence.review_not_shielded = deck_render::review_not_shielded_reason();
  if (rendered) evidence.render_locale = rendered->locale;
  // This return comes after the host check, so a deck that failed to render still carries the
  // host's verdict.
  if (!rendered) {
    evidence.render_error = rendered.error().message;
    return evidence;
  }
  // The user's copy of the render; the checks below read the private one. A copy that did not land in
  // the folder is no render the gate may count.
  auto folder = open_folder();
  if (!folder) {
    evidence.render_error = folder.error();
    return evidence;
  }
  if (auto published = deck_render::copy_rendered_deck(*rendered, *folder); !published) {
    evidence.render_error = deck_render::publish_failure_text(*folder, published.error());
    return evidence;
  }
  std::optional<Canvas> canvas;
  // The canvas is read from the snapshot rather than from the caller's path, so it belongs to the
  // same bytes as the pages measured below.
  if (auto document = PptxDocument::open(snapshot->file())) canvas = document_canvas_size(*document);
  if (!rendered->pdf.empty())
    if (auto bytes = oxv::fs::read_regular_file(rendered->pdf)) evidence.pdf_pages = count_pdf_pages(*bytes);
  evidence.png_pages = rendered->pages.size();
  std::vector<PageDimensions> dims;
  for (std::size_t i = 0; i < rendered->pages.size(); ++i) {
    if (auto size = deck_render::png_dimensions(rendered->pages[i])) dims.push_back({size->first, size->second});
    // Page numbers are stored from 1. A page whose ink could not be determined is not counted as
    // blank.
    if (auto ink = deck_render::png_has_ink(rendered->pages[i]); ink && !*ink) evidence.inkless_pages.push_back(i + 1);
  }
  // With no pages there is nothing to measure, so the geometry stays unset and is reported as
  // not_run, while png_pages is already 0 and fails against a deck that has slides.
  if (rendered->pages.empty()) return evidence;
  // An unreadable page adds no entry, so from there on dims would no longer line up with the
  // pages. Nine sizes from ten pages therefore fail here instead of being compared.
  if (dims.size() < rendered->pages.size()) {
    evidence.geometric_status = QaStatus::Failed;
    evidence.geometric_message = "有 PNG 无法读取尺寸";
  } else if (!canvas) {
    evidence.geometric_status = QaStatus::Failed;
    evidence.geometric_message = "无法读取实际 PPTX 画布";
  } else {
    auto geometry = geometry_from_dimensions_for_canvas(dims, *canvas);
    evidence.geometric_status = geometry.status;
    evidence.geometric_message = geometry.message;
  }
  return evidence;
}

// The order of the steps matters to next_agent_step, which acts on the first one that has not
// passed: checks of the request and the deck's content come before those that depend on rendering,
// fonts or the host. deck_sha256 serves the host step alone.
QaGateReport evaluate(std::string_view policy, const Json& request, const PptxDocument& document,
                      const QaEvidence& evidence, std::string_view deck_sha256) {
  QaGateReport report;
  report.policy = std::string(policy);
  const std::size_t slides = document.slides.size();
  auto& steps = report.steps;
  steps.push_back(gate_page_ir(request, document));
  steps.push_back(gate_package(request, document));
  steps.push_back(gate_source_order(request, document));
  steps.push_back(gate_page_roles(request));
  steps.push_back(gate_placeholders(document));
  steps.push_back(gate_render("pdf_render", "PDF", evidence.pdf_pages, slides, evidence));
  steps.push_back(gate_png_render(document, evidence));
  if (!evidence.geometric_status)
    steps.push_back(gate_step("geometric_qa", QaStatus::NotRun, evidence.geometric_message.value_or("几何检查尚未运行")));
  else
    steps.push_back(gate_step("geometric_qa", *evidence.geometric_status,
                              evidence.geometric_message.value_or(std::string(status_default_message(*evidence.geometric_status)))));
  steps.push_back(gate_fonts(document, evidence));
  if (!evidence.visual_status)
    steps.push_back(gate_step("visual_qa", QaStatus::NotRun, "视觉检查尚未运行"));
  else
    steps.push_back(gate_step("visual_qa", *evidence.visual_status, std::string(status_default_message(*evidence.visual_status))));
  steps.push_back(gate_host_step(evidence, deck_sha256));
  report.status = aggregate(steps);
  return report;
}

// Appends the reason to the fixed text after a full-width colon, or gives the fixed text alone
// when there is no reason.
std::string host_shown_detail(std::string_view reason) {
  if (reason.empty()) return std::string(kHostShownText);
  return std::string(kHostShownText) + "：" + std::string(reason);
}

// Records the observation as it was made, without comparing its hash with a deck as gate_host_step
// does. An unobserved load stays not_run, an empty hash becomes null, and locale is present only
// when known.
Json host_check_value(const deck_render::HostObservation& observation) {
  std::string_view status = "not_run";
  if (observation.verdict == deck_render::HostVerdict::NotShown) status = "passed";
  if (observation.verdict == deck_render::HostVerdict::Shown) status = "failed";
  Json record{{"status", std::string(status)},
              {"application", observation.application},
              {"pptx_sha256", observation.pptx_sha256.empty() ? Json(nullptr) : Json(observation.pptx_sha256)},
              {"reason", observation.reason}};
  if (observation.locale) record["locale"] = observation.locale->to_json();
  return record;
}

// Takes the highest rank: passed, not_run and needs_fix rank 0, 1 and 2, so the result is
// needs_fix. An empty list is NotRun, because nothing was checked.
QaStatus aggregate(const std::vector<QaStep>& steps) {
  if (steps.empty()) return QaStatus::NotRun;
  QaStatus worst = QaStatus::Passed;
  for (const auto& step : steps)
    if (gate_rank(step.status) > gate_rank(worst)) worst = step.status;
  return worst;
}

namespace {

// Shared by the full report and the open steps of the run state, so a step looks the same in both.
// issues is an array even when there are none.
Json gate_step_value(const QaStep& step) {
  Json issues = Json::array();
  for (const auto& issue : step.issues) issues.push_back(issue);
  return Json{{"id", step.id}, {"status", std::string(status_text(step.status))}, {"detail", step.detail}, {"issues", std::move(issues)}};
}

}  // namespace

Json QaGateReport::to_value() const {
  Json list = Json::array();
  for (const auto& step : steps) list.push_back(gate_step_value(step));
  return Json{{"schema", "oxvantis.qa_gate.v1"},
              {"policy", policy},
              {"status", std::string(status_text(status))},
              {"accepted", accepted()},
              {"claim", accepted() ? "已验收通过" : "未验收"},
              {"steps", std::move(list)}};
}

// Only the first step that has not passed counts. If page_roles and pdf_render are both open the
// answer is "page_roles"; if png_render comes first it is "inspect_deck", whatever follows. With
// no open step it is "done".
std::string_view next_agent_step(const QaGateReport& report) {
  for (const auto& step : report.steps) {
    if (step.status == QaStatus::Passed) continue;
    // Returns the matching literal rather than step.id, so the view stays valid after the report
    // is gone.
    for (std::string_view own : {"page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue"})
      if (step.id == own) return own;
    return "inspect_deck";
  }
  return "done";
}

// Reads the deck at pptx_path again for its hash and canvas, so these describe the file as it is
// now. If either cannot be read, its value is null and the state is still produced.
Json run_state_with_pages(const QaGateReport& report, const std::filesystem::path& pptx_path,
                          const std::filesystem::path& resolved_path, const Json& pages) {
  std::optional<std::string> revision;
  if (auto digest = oxv::crypto::sha256_file_hex(pptx_path)) revision = *digest;
  Json canvas = nullptr;
  if (auto document = PptxDocument::open(pptx_path))
    if (auto size = document_canvas_size(*document)) canvas = Json::array({size->cx, size->cy});
  Json completed = Json::array(), open = Json::array();
  for (const auto& step : report.steps) {
    // Passed steps are listed by id alone; the others keep their detail and issues, which are
    // needed to act on them.
    if (step.status == QaStatus::Passed)
      completed.push_back(step.id);
    else
      open.push_back(gate_step_value(step));
  }
  const Json revision_value = revision ? Json(*revision) : Json(nullptr);
  // File paths can hold bytes that are not valid UTF-8, which JSON text cannot carry, so both
  // paths are converted first. The deck's hash appears twice, as artifact_revision and beside the
  // path, from the same value.
  return Json{{"schema", "oxvantis.ppt_run_state.v1"},
              {"phase", report.accepted() ? "accepted" : "qa"},
              {"qa_status", std::string(status_text(report.status))},
              {"qa_accepted", report.accepted()},
              {"next_step", std::string(next_agent_step(report))},
              {"completed_steps", std::move(completed)},
              {"open_steps", std::move(open)},
              {"pages", pages},
              {"artifact_revision", revision_value},
              {"canvas_emu", std::move(canvas)},
              {"artifacts", Json{{"pptx", oxv::text::to_valid_utf8(pptx_path.native())},
                                 {"pptx_sha256", revision_value},
                                 {"resolved", oxv::text::to_valid_utf8(resolved_path.native())}}}};
}

// Sets or clears the mark: without a reason an earlier one is removed, so a record used again does
// not keep a stale note. A record that is not an object is left alone.
void note_review_shielding(Json& record, const std::optional<std::string>& reason) {
  if (!record.is_object()) return;
  const std::string key(kReviewNotShieldedKey);
  // Removed first, so a reason set again goes to the end, after every key the record had.
  record.erase(key);
  if (reason) record[key] = *reason;
}

// Replaces the locale, or removes it when the pointer is null or the value is not an object.
void note_render_locale(Json& record, const Json* locale) {
  if (!record.is_object()) return;
  const std::string key(kRenderLocaleKey);
  record.erase(key);
  if (locale != nullptr && locale->is_object()) record[key] = *locale;
  // The shielding mark stays the last key.
  const std::string shield(kReviewNotShieldedKey);
  // Adding the locale to {status, shield} gives {status, shield, locale}; taking the mark out and
  // adding it again gives {status, locale, shield}. The value is copied first because the erase
  // invalidates the iterator.
  if (auto it = record.find(shield); it != record.end()) {
    Json why = *it;
    record.erase(shield);
    record[shield] = std::move(why);
  }
}

}  // namespace pptx_gen::qa_gate

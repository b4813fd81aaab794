/*
 * Replaces the repair advice of a finished review, editing the summary and the analysis in place.
 * The work runs in passes over the fixable pages: hints for native or clone decks, current text
 * slots for clone decks, a copy of the hints into the analysis, then the brand pages. The copying
 * pass has to follow the one that sets the hints, or the analysis would receive the old ones. A
 * native deck takes the native hint whatever its template mode says.
 */
#include "agent/tools/inspect_deck/summary_adjust.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "agent/tools/inspect_deck/json_fields.h"
#include "pptx_gen/engine/look.h"
#include "pptx_gen/template/bundle.h"
#include "pptx_gen/template/clone_pages.h"

namespace agent::tools::inspect_deck {

namespace {

using oxv::Json;

// Width and height handed to TemplateBundle::load when a clone deck is opened; 12192000 to 6858000
// is a 16:9 ratio.
constexpr std::int64_t kTemplateCanvasCx = 12'192'000;
constexpr std::int64_t kTemplateCanvasCy = 6'858'000;

// Given to every fixable page of a native deck. It limits the model to the edit_ops in the
// manifest, which the same pass lists as the page's targets.
constexpr std::string_view kNativeEditHint =
    "原稿接续编辑只能用本页对象清单声明的 edit_ops，携带当前 expected_sha256；单 run 用 set_object_text，富文本用 "
    "set_text_runs 且与源 run 数量一一对应，讲稿用 set_notes 并带 object_id。改字色使用 "
    "{op:'set_text_color',index,object_id,color:'#1E293B'}，仅改该段全部文字片段的颜色，保留原文字、字体、字号、位置与强"
    "调。自动修复低对比时仅使用当前渲染证据命中的槽及其建议色，禁止全稿盲目改色或改动深底白字。布局和复杂对象仍不可改；禁止 "
    "rebuild_slide、重新 ppt_create 或改造母版。保存后改用返回的新路径与 SHA，并重新 inspect_deck；写入成功不代表视觉验收通过。";
// The default for clone pages. It refers to template_text_slots, which a later pass fills from the
// deck file when that loads.
constexpr std::string_view kCloneHint =
    "克隆页只能用 ppt_edit ops.replace_template_text，index 取 edit_index，template_text_replacements 用当前 "
    "template_text_slots 的 replacement_key。保留字体、字号、原框、家具和显式换行数量，先凝练不损失事实的文案。禁止新增换"
    "行、缩字、set_bullets/set_title、整页重画或重新 ppt_create。";
// Chosen for excess_whitespace, where the answer is more sourced content and not a shorter text.
constexpr std::string_view kCloneContentHint =
    "克隆正文页信息不足时，先核对本地资料和模板提示，再用 ppt_edit ops.replace_template_text "
    "在当前稳定正文槽补充有依据的具体内容；须通过原槽容量预检，保留原字体、字号、位置和显式换行数量。源资料不足则明确缺口并交"
    "人工补充，不能编造事实、添加装饰、重画模板或重新 ppt_create。";
// Chosen for low_contrast when no finding points at a coloured table header, since rewriting words
// cannot change a colour.
constexpr std::string_view kCloneContrastHint =
    "克隆页低对比不能靠改文案修复。白底表格继承浅灰提示色时，可用 ppt_edit "
    "ops=[{op:'repair_template_prompt_contrast',index:<edit_index>,slots:['<当前 replacement_key>']}]，"
    "params.expected_sha256 必须绑定当前 "
    "PPTX。只修已填充的原槽，系统仅复用同一表格已有的可读正文色；其他颜色问题拒绝修改。保留内容、字体、字号、原框、家具和换"
    "行，禁止重画、缩字、重新 ppt_create。改文案仍仅用 ops.replace_template_text；渲染字体缺失不能通过该操作解决。";
// Chosen for low_contrast when a rendered finding lies in a table's first row on a background
// other than white.
constexpr std::string_view kCloneHeaderHint =
    "正文克隆页第一行有色表头的当前rendered_contrast_findings可用 ppt_edit "
    "ops=[{op:'repair_template_header_contrast',index:<edit_index>,slots:['<已证实 replacement_key>']}] "
    "定向恢复提示字色，params.expected_sha256绑定当前PPTX。须先有最新完整审校保存的当前槽证据；系统仅复用同一行、同底色、"
    "同字号/粗细表头已有的唯一可读填充。拒绝证据缺失、保护页、正文单元格、混合字色和歧义配色，不传自定义颜色或字体。只改原有"
    "浅灰填充，内容、字号、字库、几何和换行不变；修后重新读回/inspect_deck，不用白底操作修蓝底，不重画或重新ppt_create。";
// Head and tail enclose the page number, so for page 4 the hint opens with "第 4 页".
constexpr std::string_view kLegacyBrandHintHead = "第 ";
constexpr std::string_view kLegacyBrandHintTail =
    " 页是没有原生 PageIR "
    "合同的旧品牌稿，当前不能单页重建。先用 inspect "
    "读取真实文本槽；唯一命名文字仅可做已声明的对象编辑，重复正文框须用实际 replacement_key "
    "精确修改。文字编辑保留原框和字号，不能解决布局或配色缺陷；这些缺陷须先补齐受控迁移能力。不要重跑 ppt_create，也不要反复调用"
    "不支持的 rebuild_slide。";

std::string legacy_brand_hint(std::uint64_t page) {
  return std::string(kLegacyBrandHintHead) + std::to_string(page) + std::string(kLegacyBrandHintTail);
}

// Takes both numberings: the page, counted from 1, goes into the sentence and the index, counted
// from 0, into the operation. Page 3 is passed with index 2.
std::string brand_contrast_hint(std::uint64_t page, std::uint64_t index) {
  return "第 " + std::to_string(page) +
         " 页没有原生 PageIR，不能整页重画。当前渲染中仅已证明底色均匀的命名文字槽可调用 ppt_edit "
         "ops=[{op:'repair_brand_text_contrast',index:" +
         std::to_string(index) +
         ",slots:['<rendered_brand_contrast_findings.replacement_key>']}]，并传当前 "
         "expected_sha256；只能使用证据列出的槽，系统固定改为深色且保留字体、字号和几何。图片背景不均、重叠、裁切仍须人工处理并"
         "重新逐页审校。";
}

// False when the page has no issues array; items that are not strings are ignored.
bool sa_issues_contain(const Json& page, std::string_view issue) {
  const Json& issues = member_or_null(page, "issues");
  if (!issues.is_array()) return false;
  return std::any_of(issues.begin(), issues.end(), [&](const Json& item) { return item.is_string() && item == issue; });
}

// A page that shows other words than written keeps its mode's way of editing text, and is told that
// the text is what is written again.
constexpr std::string_view kTextMismatchModeNote =
    " 页面上显示的文字与写入的不同（text_mismatch）：按上面的编辑方式重新写入该文本框应有的文字，不要加高文本框、缩小字号或重画；"
    "文字本已正确而页面仍显示别的文字时，是渲染环境的字体或转换问题，如实告诉用户。";

// Overwrites whatever hint the page had. The mismatch note is added only for a non-empty array of
// mismatches.
void sa_set_hint(Json& page, std::string_view hint) {
  const Json& words = member_or_null(page, "rendered_word_mismatches");
  page["fix_hint"] = std::string(hint) + (words.is_array() && !words.empty() ? std::string(kTextMismatchModeNote) : "");
}

// An absent or non-string mode gives an empty string, which equals neither "clone" nor "brand", so
// those passes are skipped.
std::string sa_mode(const Json& document) {
  const Json& mode = member_or_null(member_or_null(document, "template"), "mode");
  return mode.is_string() ? mode.get<std::string>() : std::string();
}

}  // namespace

void adjust_fixable_pages(Json& summary, Json& analysis, const Json& document, bool native,
                          const std::vector<std::string>* slides, std::string_view deck_path) {
  // The key is tested before operator[], which on a mutable object would add it when absent.
  if (summary.is_object() && summary.contains("fixable_pages") && summary["fixable_pages"].is_array()) {
    Json& fixable = summary["fixable_pages"];
    const std::string mode = sa_mode(document);
    if (native) {
      const Json& manifest_slides = member_or_null(member_or_null(document, "slide_object_manifest"), "slides");
      for (Json& page : fixable) {
        // An explicit edit_index wins; otherwise the index is the page minus one, so page 5 gives
        // 4. Page 0 or no page leaves it empty, and the page then gets an empty target list.
        std::optional<std::uint64_t> k = oxv::json::as_u64(member_or_null(page, "edit_index"));
        if (!k) {
          auto number = oxv::json::as_u64(member_or_null(page, "page"));
          if (number && *number > 0) k = *number - 1;
        }
        Json targets = Json::array();
        // An index past the manifest's slides yields no targets instead of reading out of range.
        if (k && manifest_slides.is_array() && *k < manifest_slides.size()) {
          const Json& objects = member_or_null(manifest_slides[*k], "objects");
          if (objects.is_array())
            for (const Json& object : objects) {
              const Json& ops = member_or_null(object, "edit_ops");
              if (!ops.is_array()) continue;
              // One target for each declared operation: an object with three edit_ops gives three
              // targets that share its object_id and index.
              for (const Json& op : ops) {
                Json target = Json::object();
                target["op"] = op;
                target["object_id"] = member_or_null(object, "object_id");
                target["index"] = *k;
                target["source_part"] = member_or_null(object, "source_part");
                target["slot_key"] = member_or_null(object, "slot_key");
                targets.push_back(std::move(target));
              }
            }
        }
        // Replaces the list as a whole, so earlier targets the manifest does not declare are gone.
        page["targets"] = std::move(targets);
        page["rebuild_supported"] = false;
        page["repair_reason_code"] = "native_pptx_source_preserving_edit";
        sa_set_hint(page, kNativeEditHint);
      }
    } else if (mode == "clone") {
      for (Json& page : fixable) {
        // Later tests override earlier ones: a page with both excess_whitespace and low_contrast
        // gets a contrast hint.
        std::string_view hint = kCloneHint;
        if (sa_issues_contain(page, "excess_whitespace")) hint = kCloneContentHint;
        if (sa_issues_contain(page, "low_contrast")) {
          hint = kCloneContrastHint;
          const Json& findings = member_or_null(page, "rendered_contrast_findings");
          if (findings.is_array())
            for (const Json& finding : findings) {
              const Json& kind = member_or_null(finding, "kind");
              const Json& background = member_or_null(finding, "background");
              const Json& key = member_or_null(finding, "replacement_key");
              // The closing colon in the search text keeps the match to row 1: a key with
              // "/cell:1:2" matches, one with "/cell:11:2" does not. The colour is compared as
              // exact text. One such finding settles the hint.
              if (kind == "low_contrast" && background.is_string() && background != "#FFFFFF" && key.is_string() &&
                  key.get<std::string>().find("/cell:1:") != std::string::npos) {
                hint = kCloneHeaderHint;
                break;
              }
            }
        }
        sa_set_hint(page, hint);
        // Clone pages are edited through replacement keys, so object targets would contradict the
        // hint just set.
        page.erase("targets");
      }
    }
    // Separate from the branch above, so a native deck whose mode is "clone" gets its slots too.
    // If the deck cannot be loaded, the pages keep what they had.
    if (mode == "clone") {
      // The bundle keeps the deck's own slides only when asked to: without them every slot list is empty.
      pptx_gen::engine::TemplateOptions options;
      options.clone_slides = true;
      if (auto bundle = pptx_gen::tmpl::TemplateBundle::load(std::string(deck_path), options, kTemplateCanvasCx, kTemplateCanvasCy)) {
        for (Json& page : fixable)
          if (auto number = oxv::json::as_u64(member_or_null(page, "page"))) {
            Json slots = Json::array();
            for (auto& slot : pptx_gen::tmpl::current_clone_text_slots(*bundle, *number)) slots.push_back(std::move(slot));
            page["template_text_slots"] = std::move(slots);
          }
      }
    }
    // Carries the hint to analysis entries of the same page. Their targets are dropped, so for a
    // native deck the target list stands in the summary alone.
    if (mode == "clone" || native) {
      for (const Json& page : fixable) {
        auto number = oxv::json::as_u64(member_or_null(page, "page"));
        const Json& hint = member_or_null(page, "fix_hint");
        if (!number || !hint.is_string()) continue;
        for (Json& entry : analysis)
          if (oxv::json::as_u64(member_or_null(entry, "page")) == number) {
            entry["fix_hint"] = hint;
            if (entry.is_object()) entry.erase("targets");
          }
      }
    }
    // Without readable slide XML no brand page can be judged, and the brand pass leaves them all
    // alone.
    if (slides && mode == "brand") {
      const Json& page_ir_pages = member_or_null(member_or_null(document, "page_ir"), "pages");
      for (Json& page : fixable) {
        auto number = oxv::json::as_u64(member_or_null(page, "page"));
        if (!number) continue;
        const std::uint64_t p = *number;
        // Page 0 maps to index 0 because the unsigned subtraction would wrap to a huge number.
        const std::uint64_t k = p == 0 ? 0 : p - 1;
        // A page stays rebuildable only with both halves of its contract: the marker in its slide
        // XML and a non-null Page IR entry at the same index. Losing either one leads to the
        // restrictions below.
        const bool keeps = k < slides->size() &&
                           (*slides)[k].find("name=\"OXVANTIS_PAGEIR_") != std::string::npos &&
                           page_ir_pages.is_array() && k < page_ir_pages.size() && !page_ir_pages[k].is_null();
        if (keeps) continue;
        page["rebuild_supported"] = false;
        page["repair_reason_code"] = "legacy_brand_page_ir_missing";
        const Json& contrast = member_or_null(page, "rendered_brand_contrast_findings");
        // The contrast operation is offered only where the renderer listed findings, because the
        // hint tells the model to use their keys.
        page["fix_hint"] = contrast.is_array() && !contrast.empty() ? brand_contrast_hint(p, k) : legacy_brand_hint(p);
        if (page.contains("targets") && page["targets"].is_array()) {
          Json kept = Json::array();
          // Filters out rebuild_slide and keeps the rest in order: set_object_text, rebuild_slide
          // becomes set_object_text. Moving items out is fine, as the array is replaced right
          // after.
          for (auto& target : page["targets"])
            if (member_or_null(target, "op") != "rebuild_slide") kept.push_back(std::move(target));
          page["targets"] = std::move(kept);
        }
        // The analysis gets the same hint and reason so the two views of a page agree.
        for (Json& entry : analysis)
          if (oxv::json::as_u64(member_or_null(entry, "page")) == p) {
            entry["fix_hint"] = page["fix_hint"];
            entry["rebuild_supported"] = false;
            entry["repair_reason_code"] = "legacy_brand_page_ir_missing";
          }
      }
    }
  }

}

}  // namespace agent::tools::inspect_deck

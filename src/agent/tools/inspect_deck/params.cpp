/*
 * Holds the text and schema the model is shown for a deck review, decodes a call's arguments into
 * InspectDeckParams and checks them against the workspace before a run starts. The schema only
 * tells the model what to send, while the record in record_fields maps the JSON onto the struct,
 * so a changed argument has to be changed in both. The decoded record goes through
 * check_inspect_deck_params, which returns a CheckedInspectDeck or stops at the first refusal.
 * Description, schema and record are constants or function statics, built once and shared by all
 * callers.
 */
#include "agent/tools/inspect_deck/params.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/tools/tool_args.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace agent::tools::inspect_deck {

namespace {

// Adjacent literals join with nothing between them, so a break between pieces adds no space to
// what the model reads. The 0-based index promised here beside 1-based page numbers is the one
// repair_edit_index computes: page 3 has index 2.
constexpr std::string_view kInspectDeckDescription =
    "把刚生成的 .pptx 渲染成逐页图片，再用多模态模型按统一 taxonomy 审校版面（裁切/越界/重叠、视觉重心、空间锚点、蓝图一致性、图表可读性、视觉形变与字体渲染伪影），普通 20 页稿会按每批最多 6 页自动分批并合并完整结果，整稿覆盖不变，返回逐页 verdict、可并入 DeckFacts 评分的 page_facts、无需修改页面比例，以及机器可读的 summary{needs_fix, needs_reinspect, inspection_complete, fixable_pages[{page,edit_index,issues,fix_hint,targets[{object_id,role,op}]}], worst_severity, manifest_source}。"
    "needs_reinspect=true 时必须重新调用审校，禁止把部分结果当作整稿 clean。工具自行读取同目录 <stem>.resolved.json（回退 params.resolved.json）侧车清单，调用方不必粘贴 manifest；"
    "也可传 slide_object_manifest 或 office_deck_document（inline 优先）。summary.fixable_pages[].targets 只绑定该页 manifest 已声明的 object_id 与 edit_ops，缺 manifest 时省略 targets、禁止按页码拼接。"
    "summary.manifest_source 为 inline|sidecar|missing|unreadable|stale；"
    "仅 sidecar 时带 summary.manifest_path。文件绝对路径的 direct file edit 支持 set_object_text / set_title / set_subtitle / set_bullets / set_notes / set_chart_data / set_visual_crop / add_slide / delete_slide / rebuild_slide，所有 index 都是 0-based；"
    "报告页码仍是 1-based。对象级文字优先使用 set_object_text，object_id 从侧车清单或 inline 的 slide_object_manifest / office_deck_document.objects 读取，禁止按页码自行拼接；"
    "页面重排后仍以稳定 object_id 为准。图表使用 set_chart_data，图片安全裁切使用 set_visual_crop，二者都必须使用 manifest 声明的 object_id 与 edit_ops，禁止伪造 ID、禁止把 chart/visual/table 混用或用于其他对象。"
    "低风险样式问题只记录；中高风险文字问题优先用 set_*，图表数据问题优先 set_chart_data，明确裁切问题优先 set_visual_crop，其余中高风险布局、图片、图表或表格问题可用 rebuild_slide 按 params.resolved.json 单页重建。"
    "品牌模板下的原生 PageIR 页可以定向 rebuild_slide，但须提供完整 page_ir 且保留原模板和依赖闭包；"
    "clone/strict 页禁止重画。渲染使用 LibreOffice 与 PDF 光栅化器；渲染失败或缺少依赖都返回结构化未审校状态，不得当作视觉 QA 通过。";

// The schema as written for the model; 0.02 stays a float, the bounds stay integers.
constexpr std::string_view kInspectDeckSchemaText = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "要渲染自检的 .pptx 路径（通常是刚产出的成稿）"},
    "objective": {"type": "string", "description": "本次演示的版面目标/关注点"},
    "max_pages": {"type": "integer", "minimum": 1, "maximum": 60, "description": "最多审校多少页（默认整册、上限 60；每批最多 6 页并自动合并，不减少整稿覆盖）"},
    "resume_from": {"type": "string", "description": "中断后续审：latest在当前工作区同源SHA证据目录有界查找合法未完成断点；或明确指定visual-review.json。核验源/同渲染器/页序/PNG/JPEG/逐页和批次收据，自动续审仅同review_contract_version与objective复用，旧证据仅显式路径并标记legacy。latest无合法候选正常全审；显式路径无效拒绝。none或fresh强制重审，不复用完整失败稿。续审不能组合compare_path/max_pages"},
    "compare_path": {"type": "string", "description": "可选基准PPTX路径，同一渲染器输出对照截图、差异图，再把当前图与基准图交给LLM；像素变化只定位变化、不自动判缺陷"},
    "compare_pages": {"type": "array", "items": {"type": "integer", "minimum": 1}, "description": "可选逐页基准页码映射，长度必须等于当前整册页数；源模板页数不同时必须明确提供，禁止猜测映射"},
    "diff_threshold": {"type": "number", "minimum": 0, "maximum": 1, "default": 0.02, "description": "差异像素比例阈值，仅作为变化定位，不替代视觉门禁"},
    "renderer": {"type": "string", "enum": ["auto"], "description": "使用 LibreOffice 与 PDF 光栅化器进行渲染审校"},
    "slide_object_manifest": {"type": "object", "description": "可选 inline 清单，优先于同目录侧车。本次 slide_object_manifest；提供后 summary.fixable_pages[].targets 只绑定其中的稳定 object_id"},
    "office_deck_document": {"type": "object", "description": "可选 inline OfficeDeckDocument 或 projection，使用 objects[].object_id；禁止按页码拼接。未提供时工具自行读取 <stem>.resolved.json"}
  },
  "required": ["path"]
})";

}  // namespace

const oxv::EnumWords<InspectRenderer>& enum_words(oxv::Of<InspectRenderer>) {
  static const oxv::EnumWords<InspectRenderer> words{{InspectRenderer::automatic, "auto"}};
  return words;
}

const oxv::Record<InspectDeckParams>& record_fields(oxv::Of<InspectDeckParams>) {
  using P = InspectDeckParams;
  // The order of these entries has to follow the struct, because the array form of the arguments
  // is read by position. The threshold default comes from the constant the struct also uses, but
  // the schema text spells out its own 0.02, so a new default has to be written there too.
  static const oxv::Record<P> record(
      "InspectDeckParams", {}, oxv::required("path", &P::path), oxv::optional("objective", &P::objective),
      oxv::optional("max_pages", &P::max_pages).usize(), oxv::optional("resume_from", &P::resume_from),
      oxv::optional("compare_path", &P::compare_path), oxv::optional("compare_pages", &P::compare_pages).usize(),
      oxv::defaulted("diff_threshold", &P::diff_threshold, kDefaultDiffThreshold),
      oxv::optional("renderer", &P::renderer), oxv::optional("slide_object_manifest", &P::slide_object_manifest),
      oxv::optional("office_deck_document", &P::office_deck_document));
  return record;
}

std::string_view inspect_deck_description() { return kInspectDeckDescription; }

const oxv::Json& inspect_deck_params_schema() {
  // Parsed on the first call and kept. The parse result is dereferenced without a check, so the
  // literal has to stay valid JSON after every edit.
  static const oxv::Json schema = *oxv::json::parse(kInspectDeckSchemaText);
  return schema;
}

std::vector<std::string> inspect_deck_capabilities() { return tool::inferred_capabilities(kInspectDeckToolName); }

agent_records::tool::ToolResult<InspectDeckParams> decode_inspect_deck_params(const oxv::Json& args) {
  return decode_tool_args<InspectDeckParams>(args);
}

agent_records::tool::ToolResult<InspectDeckParams> decode_inspect_deck_params_text(std::string_view args_text) {
  auto decoded = oxv::decode_text<InspectDeckParams>(args_text);
  if (!decoded) return agent_records::tool::tool_error("参数无效：" + decoded.error());
  return std::move(*decoded);
}

// Works on its own copy of the arguments and moves it into the result last, so views taken from it
// stay valid until then. Each deck path goes through resolve_in_read_roots before its file is
// read, and OXV_TRY returns the refusal from here when a path does not resolve.
agent_records::tool::ToolResult<CheckedInspectDeck> check_inspect_deck_params(InspectDeckParams params,
                                                               const std::filesystem::path& workspace,
                                                               const std::vector<std::filesystem::path>& read_roots) {
  CheckedInspectDeck out;
  OXV_TRY(const std::filesystem::path deck_path, path_guard::resolve_in_read_roots(workspace, read_roots, params.path));
  auto deck = read_deck_fingerprint(deck_path);
  if (!deck) return agent_records::tool::tool_error(std::move(deck).error());
  out.deck = std::move(*deck);

  // An absent and a blank resume_from both become an empty view, which leaves the request at
  // Kind::fresh.
  const std::string_view resume = params.resume_from ? oxv::text::trim(*params.resume_from) : std::string_view();
  // The words are compared exactly, after trimming: " latest " asks for the latest run, while
  // "Latest" is taken as a path.
  if (!resume.empty() && resume != "none" && resume != "fresh") {
    // Reached only for a real resume, so "fresh" together with max_pages or compare_path is
    // accepted.
    if (params.compare_path || params.max_pages) return agent_records::tool::tool_error(std::string(kResumeCombinationError));
    if (resume == "latest") {
      out.resume.kind = ResumeRequest::Kind::latest;
    } else {
      OXV_TRY(out.resume.checkpoint, path_guard::resolve_in_read_roots(workspace, read_roots, resume));
      out.resume.kind = ResumeRequest::Kind::path;
    }
  }

  if (params.compare_path) {
    OXV_TRY(const std::filesystem::path baseline_path,
            path_guard::resolve_in_read_roots(workspace, read_roots, *params.compare_path));
    auto baseline = read_deck_fingerprint(baseline_path);
    if (!baseline) return agent_records::tool::tool_error(std::move(baseline).error());
    out.baseline = std::move(*baseline);
  }

  const double threshold = params.diff_threshold;
  // The finite test refuses NaN and infinities; both ends of the range are allowed, so 0 and 1
  // pass.
  const bool threshold_ok = std::isfinite(threshold) && threshold >= 0.0 && threshold <= 1.0;
  // A page mapping means nothing without a baseline deck to map to, so it is refused even when the
  // threshold is fine.
  if (!threshold_ok || (params.compare_pages && !params.compare_path)) {
    return agent_records::tool::tool_error(std::string(kCompareSettingsError));
  }

  const std::string_view objective = params.objective ? oxv::text::trim(*params.objective) : std::string_view();
  // The objective view points into params, so it has to be copied out before params is moved on
  // the next line.
  out.objective = std::string(objective.empty() ? kDefaultReviewObjective : objective);
  out.params = std::move(params);
  return out;
}

std::optional<std::uint64_t> effective_max_pages(std::optional<std::uint64_t> max_pages) {
  if (!max_pages) return std::nullopt;
  // A request for 0 pages becomes 1 and one for 75 becomes 60. The checks above leave
  // params.max_pages as it was given, so a caller that wants the bounded number has to come
  // through here.
  return std::clamp<std::uint64_t>(*max_pages, 1, kMaxReviewPages);
}

}  // namespace agent::tools::inspect_deck

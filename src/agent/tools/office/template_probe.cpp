/*
 * Turns one template path into a single report on that template. The path is decoded and resolved
 * against the workspace and the read roots, then the same file is analysed twice, by the engine's
 * probe and by the contract derivation. The derived contract is attached to the probe's report,
 * which becomes the structured output. A failure at any step ends the call with an error, so an
 * answer holds both analyses.
 */
#include "agent/tools/office/template_probe.h"

#include "agent/tools/office/ppt_preflight.h"
#include "common/record.h"
#include "common/text.h"
#include "pptx_gen/template/probe.h"
#include "pptx_gen/template_contract/derive.h"

namespace agent::tools::office {

namespace {

struct TemplateProbeParams {
  std::string path;
};

const oxv::Record<TemplateProbeParams>& record_fields(oxv::Of<TemplateProbeParams>) {
  using P = TemplateProbeParams;
  static const oxv::Record<P> record("TemplateProbeParams", {}, oxv::required("path", &P::path));
  return record;
}

// The canvas handed to the probe. The two values belong together at a ratio of 16:9 (6858000 × 16
// / 9 = 12192000), so changing one alone changes the shape.
constexpr int64_t kProbeCanvasCx = 12192000;
constexpr int64_t kProbeCanvasCy = 6858000;

}  // namespace

std::string TemplateProbeTool::description() const {
  return "只读分析一份 .pptx/.potx 企业模板：列出模板原始页数与 source_slides 页序、全部版式（名称/类型/模板作者的真实使用"
         "次数/占位符/安全区）、封面与正文会自动选中哪个版式、品牌色从哪提取（theme-palette=模板主题定制色 | "
         "layout-histogram=主题是 Office 出厂色因此改从版式图形取色 | none=无品牌信号）、字体、以及需要告知用户的 warnings。"
         "在 ppt_create 带 template 之前先调用它；要求严格遵循目录/页序时传 template.page_sequence=true：brand/strict 必须让 "
         "outline 页数等于 probe.slide_count，clone 可使用明确的 source_slide 子序列压缩页数，但必须严格递增且不得重复；默认"
         "信任 probe 的 cover_hint 和各角色自动选版。只有用户明确点名某个模板版式时，才在 template 中传 cover_layout/"
         "section_layout/content_layout/closing_layout（填 probe 返回的版式文件名或 cSld 名称），不得凭版式名称或模型直觉覆盖"
         "自动结果。";
}

oxv::Json TemplateProbeTool::params_schema() const {
  oxv::Json path = {{"type", "string"},
                    {"description", "模板文件路径，必须位于工作区、引用目录或 ~/.oxvantis/office/templates/ 模板库"}};
  return {{"type", "object"}, {"properties", {{"path", path}}}, {"required", {"path"}}};
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> TemplateProbeTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<TemplateProbeParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());
  auto resolved = resolve_template_path(context.workspace, context.read_roots, params->path);
  // Passed on without a prefix, so the resolver's own wording reaches the caller.
  if (!resolved) return std::unexpected(resolved.error());
  const std::string native = resolved->string();
  // The derivation request carries the path as JSON text: a path that is not UTF-8 cannot be named there.
  if (!oxv::text::is_valid_utf8(native)) return agent_records::tool::tool_error("模板路径不是有效的 UTF-8：" + oxv::text::to_valid_utf8(native));
  // Default options: the path is the tool's only parameter, so no layout choice of the model
  // enters the analysis.
  auto report = pptx_gen::tmpl::probe(native, pptx_gen::tmpl::TemplateOptions{}, kProbeCanvasCx, kProbeCanvasCy);
  if (!report) return agent_records::tool::tool_error("模板分析失败：" + report.error());
  // The mode is fixed to "clone" here, and the caller has no parameter to change it.
  oxv::Json request = oxv::Json::object();
  request["template"] = oxv::Json{{"path", native}, {"mode", "clone"}};
  auto contract = pptx_gen::template_contract::derive(native, request);
  if (!contract) return agent_records::tool::tool_error(contract.error());
  (*report)["template_contract"] = std::move(*contract);
  agent_records::tool::ToolOutput output;
  output.structured = std::move(*report);
  return output;
}

}  // namespace agent::tools::office

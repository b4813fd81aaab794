#include "agent/tools/office/office_job.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/office/asset_tools.h"
#include "agent/tools/office/deck_commit.h"
#include "agent/tools/office/deck_patch.h"
#include "agent/tools/office/design_review.h"
#include "agent/tools/office/office_checks.h"
#include "agent/tools/office/office_rules.h"
#include "agent/tools/office/office_schema.h"
#include "agent/tools/office/ppt_preflight.h"
#include "agent_records/presentation_engine.h"
#include "agent_records/service_registry.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/office_job.h"
#include "office_engine/ppt_design_planner.h"
#include "office_engine/ppt_reference_style.h"
#include "office_engine/utilities.h"
#include "path_guard/tool_paths.h"
#include "pptx_gen/design_contract.h"
#include "pptx_gen/engine/preflight.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_blueprint.h"
#include "pptx_gen/template/bundle.h"

namespace agent::tools::office {

namespace {

using oxv::Json;
using tool::ToolContext;
using tool::ToolError;

// What a step answers: go on, end the call with this result object, or fail with this error.
struct Ending {
  std::optional<Json> result;
  std::optional<ToolError> error;
};
using Step = std::optional<Ending>;

Step end_with(Json result) { return Ending{std::move(result), std::nullopt}; }
Step fail_with(ToolError error) { return Ending{std::nullopt, std::move(error)}; }
Step fail_with(std::string message) { return fail_with(ToolError(std::move(message))); }

Step stage(const ToolContext& context, std::string_view name) {
  if (auto cancelled = stage_cancellation(context.cancel, name)) return end_with(std::move(*cancelled));
  return std::nullopt;
}

Step early(EarlyStop stop) {
  if (stop) return end_with(std::move(*stop));
  return std::nullopt;
}

bool is_snake_case_code(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::string> trimmed_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = oxv::text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Everything one call carries from preparation to the engine and back.
struct Job {
  std::string action;
  Json params;
  std::optional<std::filesystem::path> verified_template;
  bool strict = false;
  uint64_t expected_pages = 0;
  // The workspace deck a "ppt_edit" names, pinned before the job and checked again after it.
  std::optional<DeckFileFacts> edit_target;
  // The state transaction a deck_patch prepared; committed only after the job attested every operation.
  std::optional<Json> transaction;
};

// ---- paths

// An image the model names for a deck: inside the allowed roots it becomes the canonical path; an
// existing file outside them ends the call; a file that is not there stays as given, and the engine
// draws its fallback.
Step confine_image_path(const ToolContext& context, Json& holder, std::string_view key) {
  auto it = holder.is_object() ? holder.find(key) : holder.end();
  if (!holder.is_object() || it == holder.end() || !it->is_string()) return std::nullopt;
  const std::string given = it->get<std::string>();
  if (oxv::text::trim(given).empty()) return std::nullopt;
  auto resolved = tool::resolve_in_read_roots(context.workspace, context.read_roots, given);
  if (resolved) {
    *it = resolved->string();
    return std::nullopt;
  }
  auto lexical = tool::lexical_join(context.workspace, given);
  std::error_code ec;
  if (lexical && !std::filesystem::exists(*lexical, ec) && !ec) return std::nullopt;
  return fail_with(resolved.error());
}

// outline[].visual.path / reference_path and logo_path / logo.path.
Step confine_visual_paths(const ToolContext& context, Json& params) {
  if (!params.is_object()) return std::nullopt;
  if (auto outline = params.find("outline"); outline != params.end() && outline->is_array())
    for (auto& page : *outline) {
      if (!page.is_object() || !page.contains("visual")) continue;
      for (const char* key : {"path", "reference_path"})
        if (auto step = confine_image_path(context, page["visual"], key)) return step;
    }
  if (auto step = confine_image_path(context, params, "logo_path")) return step;
  if (params.contains("logo"))
    if (auto step = confine_image_path(context, params["logo"], "path")) return step;
  return std::nullopt;
}

Step confine_page_ir_images(const ToolContext& context, Json& params) {
  Json* pages = params.is_object() ? oxv::json::pointer(params, "/page_ir/pages") : nullptr;
  if (!pages || !pages->is_array()) return std::nullopt;
  for (auto& page : *pages) {
    if (!page.is_object() || !page.contains("elements") || !page["elements"].is_array()) continue;
    for (auto& element : page["elements"]) {
      if (!element.is_object() || !element.contains("kind") || element["kind"] != "image") continue;
      const Json* source = element.contains("path") ? &element["path"] : element.contains("src") ? &element["src"] : nullptr;
      if (!source || !source->is_string()) return fail_with("PageIR image 缺少本地 path/src");
      auto resolved = tool::resolve_in_read_roots(context.workspace, context.read_roots, source->get<std::string>());
      if (!resolved) return fail_with(resolved.error());
      element["path"] = resolved->string();
    }
  }
  return std::nullopt;
}

// ---- ppt_create, block A

Step prepare_block_a(const ToolContext& context, Job& job) {
  Json& params = job.params;
  apply_requested_pages(context.requested_pages, params);
  if (auto step = confine_page_ir_images(context, params)) return step;
  if (auto step = confine_visual_paths(context, params)) return step;
  // The run's own scene profile; a model-supplied one never stands in for it.
  if (params.is_object()) {
    if (context.scene_profile) {
      params["scene_profile"] = context.scene_profile->to_json();
    } else {
      params.erase("scene_profile");
    }
  }
  if (params.is_object() && params.contains("template") && params["template"].is_object()) {
    Json& templ = params["template"];
    const bool has_mode = templ.contains("mode") && !templ["mode"].is_null();
    std::optional<std::string> mode;
    if (!has_mode) {
      if (trimmed_text(templ, "path")) mode = "clone";
    } else {
      const Json& given = templ["mode"];
      const std::string lower =
          given.is_string() ? oxv::text::ascii_lower(oxv::text::trim(given.get_ref<const std::string&>())) : std::string();
      if (lower != "clone" && lower != "brand" && lower != "strict")
        return fail_with("template.mode 只允许 brand、strict 或 clone；按原模板填充默认 clone，借品牌重排须显式传 brand");
      mode = lower;
    }
    if (templ.contains("clone_slides")) {
      const Json& clone = templ["clone_slides"];
      if (!clone.is_boolean() || clone.get<bool>() != (mode == "clone"))
        return fail_with("template.mode 与 template.clone_slides 冲突，不能静默切换模板制作路径");
    }
    if (mode) templ["mode"] = *mode;
    if (auto path = trimmed_text(templ, "path")) {
      auto resolved = resolve_template_path(context.workspace, context.read_roots, templ["path"].get<std::string>());
      if (!resolved) return fail_with(resolved.error());
      templ["path"] = resolved->string();
      job.verified_template = *resolved;
    }
  }
  if (auto policy = normalize_qa_policy(params); !policy) return fail_with(policy.error());
  if (auto error = pptx_gen::engine::hydrate_clone_params(params)) return fail_with(std::move(*error));
  if (auto attached = pptx_gen::page_blueprint::attach_page_blueprints(params); !attached)
    return fail_with(attached.error());
  return std::nullopt;
}

// ---- ppt_create, block B

struct OutputChoice {
  std::filesystem::path file;
  bool on_desktop = false;
};

std::string default_file_name(const Json& params) {
  std::string title = "沃凡缇演示";
  if (const Json* first = oxv::json::pointer(params, "/outline/0/title"); first && first->is_string())
    title = first->get<std::string>();
  std::string kept;
  for (char32_t c : oxv::text::to_chars32(title)) {
    if (c == U'\t' || c == U'\n' || c == U'\r' || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' ||
        c == U'>' || c == U'?' || c == U'\\' || c == U'|')
      continue;
    oxv::text::append_utf8(kept, c);
  }
  std::string name(oxv::text::trim(oxv::text::first_chars(kept, 48)));
  if (name.empty()) name = "沃凡缇演示";
  return name + ".pptx";
}

tool::ToolResult<OutputChoice> resolve_output(const ToolContext& context, const std::filesystem::path& workspace,
                                              std::optional<std::string> destination, const std::string& requested) {
  const auto& desktop = context.desktop_output.value;
  const auto* folder = std::get_if<tool::DesktopOutput::Folder>(&desktop);
  const auto* unavailable = std::get_if<tool::DesktopOutput::Unavailable>(&desktop);
  auto unavailable_error = [&] { return std::unexpected(coded_refusal("desktop_output_unavailable", unavailable->message)); };
  auto in_desktop = [&]() -> tool::ToolResult<std::filesystem::path> {
    return tool::resolve_in_named_root(folder->path, requested, "桌面目录");
  };
  if (destination == "workspace") {
    auto resolved = tool::resolve_in_workspace(workspace, requested);
    if (resolved) return OutputChoice{*resolved, false};
    if (unavailable) return unavailable_error();
    if (folder && in_desktop())
      return std::unexpected(coded_refusal("output_destination_conflict", "output_destination=workspace 与显式桌面路径冲突"));
    return std::unexpected(resolved.error());
  }
  if (destination == "desktop") {
    if (unavailable) return unavailable_error();
    if (!folder)
      return std::unexpected(coded_refusal("desktop_output_not_authorized",
                                           "当前用户提示词未明确授权保存到桌面；请改为 workspace，或让用户明确要求保存到桌面"));
    auto resolved = in_desktop();
    if (resolved) return OutputChoice{*resolved, true};
    if (tool::resolve_in_workspace(workspace, requested))
      return std::unexpected(coded_refusal("output_destination_conflict", "output_destination=desktop 与显式工作区路径冲突"));
    return std::unexpected(resolved.error());
  }
  if (auto resolved = tool::resolve_in_workspace(workspace, requested)) return OutputChoice{*resolved, false};
  if (unavailable) return unavailable_error();
  if (folder)
    if (auto resolved = in_desktop()) return OutputChoice{*resolved, true};
  return std::unexpected(coded_refusal("output_path_outside_allowed_roots",
                                       "ppt_create 输出路径既不在工作区也不在本次授权的桌面目录内：" + requested));
}

Json execution_record(std::string_view reason) {
  Json record = Json::object();
  record["status"] = "preserved";
  record["applied"] = false;
  record["reason"] = reason;
  return record;
}

// The keys the planned request takes from the request before the planner (removed when it lacked them).
void carry_over(const Json& before, Json& planned, const Json& record, bool pagination_allowed) {
  auto restore = [&](const char* key) {
    if (before.contains(key)) planned[key] = before[key];
    else planned.erase(key);
  };
  restore("min_page_count");
  restore("max_page_count");
  planned["design_planner_execution"] = record;
  restore("design_contract");
  restore("template");
  planned.erase("output_path");
  restore("save_path");
  restore("output_destination");
  restore("qa_policy");
  if (pagination_allowed) {
    planned["allow_table_pagination"] = true;
  } else {
    planned.erase("allow_table_pagination");
    if (planned.contains("table_options") && planned["table_options"].is_object())
      planned["table_options"].erase("allow_pagination");
  }
}

// Titles longer than the template's title band would push their pages off the template look; the call
// ends before any picture is generated or rendered. A template that does not load skips the check.
Step check_template_title_capacity(const Json& params) {
  const Json* path = oxv::json::pointer(params, "/template/path");
  if (!path || !path->is_string()) return std::nullopt;
  auto bundle = pptx_gen::tmpl::TemplateBundle::load(path->get_ref<const std::string&>(), {}, 12192000, 6858000);
  if (!bundle) return std::nullopt;
  Json pages = Json::array();
  const Json* outline = oxv::json::pointer(params, "/outline");
  for (std::size_t i = 0; outline && outline->is_array() && i < outline->size(); ++i) {
    const Json& page = (*outline)[i];
    const Json* title_value = oxv::json::pointer(page, "/title");
    const std::string title = title_value && title_value->is_string() ? title_value->get<std::string>() : "";
    const Json* type_value = oxv::json::pointer(page, "/page_type");
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "content";
    if (type == "cover" || type == "封面") continue;
    const auto role = type == "section" || type == "章节"   ? pptx_gen::tmpl::TemplateLayoutRole::Section
                      : type == "closing" || type == "结束" ? pptx_gen::tmpl::TemplateLayoutRole::Closing
                                                            : pptx_gen::tmpl::TemplateLayoutRole::Content;
    const auto budget = bundle->layout_for(role, {}).title_char_budget(6858000);
    if (!budget) continue;
    double width = 0.0;
    for (char32_t c : oxv::text::to_chars32(title)) width += c < 0x2E80 ? 0.55 : 1.0;
    const auto actual = static_cast<uint64_t>(std::ceil(width));
    if (actual <= *budget) continue;
    pages.push_back({{"page", i + 1}, {"page_type", type}, {"title", title}, {"budget_chars", *budget}, {"actual_chars", actual}});
  }
  if (pages.empty()) return std::nullopt;
  Json error = Json::object();
  error["code"] = "template_title_too_long";
  error["message"] = "有 " + std::to_string(pages.size()) +
                     " 页标题超出模板标题带的容量，套模板时这些页会被迫回落成非模板外观。请把这些标题改成模板设计语言里的短标题（一句结论式短语，不是整句），再重新调用；本次未生图、未渲染。";
  error["pages"] = std::move(pages);
  return end_with(early_stop(std::move(error)));
}

Step prepare_block_b(const ToolContext& context, Job& job) {
  Json& params = job.params;
  if (auto error = pptx_gen::engine::preflight_clone_params(params)) return fail_with(std::move(*error));
  if (auto policy = normalize_qa_policy(params); !policy) return fail_with(policy.error());
  if (auto error = pptx_gen::engine::require_acceptance_page_ir(params)) return fail_with(*error);
  if (!params.is_object()) return fail_with("ppt_create params 必须是对象");
  std::error_code ec;
  const auto workspace = std::filesystem::canonical(context.workspace, ec);
  if (ec) return fail_with("工作区路径无法规范化：" + context.workspace.string() + " (" + ec.message() + ")");

  std::optional<std::string> destination;
  if (params.contains("output_destination") && !params["output_destination"].is_null()) {
    const Json& d = params["output_destination"];
    if (!d.is_string() || (d != "workspace" && d != "desktop"))
      return fail_with(coded_refusal("invalid_output_destination", "ppt_create.output_destination 只能是 workspace 或 desktop"));
    destination = d.get<std::string>();
  }
  const auto save_path = trimmed_text(params, "save_path");
  const auto output_path = trimmed_text(params, "output_path");
  if (save_path && output_path && *save_path != *output_path)
    return fail_with(coded_refusal("output_path_conflict", "ppt_create 的 save_path 与 output_path 同时存在且不一致"));
  const std::string requested = save_path ? *save_path : output_path ? *output_path : default_file_name(params);
  auto output = resolve_output(context, workspace, destination, requested);
  if (!output) return fail_with(output.error());
  if (!has_pptx_extension(output->file)) return fail_with("ppt_create 的 output_path/save_path 必须以 .pptx 结尾");
  params["save_path"] = output->file.string();
  params.erase("output_path");
  params["output_destination"] = output->on_desktop ? "desktop" : "workspace";

  if (auto step = check_template_title_capacity(params)) return step;
  if (auto step = stage(context, "before_reference_style")) return step;
  // Reference pictures or an older deck become a controlled style profile; without one nothing is written.
  const ppt_reference_style::ReferenceRun reference_run{context.workspace, context.read_roots, context.cancel};
  if (auto profile = ppt_reference_style::analyze_style_references(params, context.gateway_token, reference_run,
                                                                   [&context] { return !context.cancel.is_cancelled(); }))
    params["_reference_style"] = profile->to_json();
  if (auto step = stage(context, "before_design_planner")) return step;
  const bool pagination_allowed = table_pagination_allowed(params);
  Json planned;
  Json record;
  if (pptx_gen::engine::is_clone_request(params) || params.contains("page_ir")) {
    planned = params;
    record = execution_record(pptx_gen::engine::is_clone_request(params) ? "template_clone_authoritative"
                                                                         : "explicit_page_ir");
  } else {
    // The planner may rewrite the outline, style and visuals; what the caller owns is put back below.
    auto pass = ppt_design_planner::run_design_planner(
        context.gateway_token, params, job.strict, job.expected_pages, context.model, context.reasoning_effort,
        [&context] { return !context.cancel.is_cancelled(); });
    planned = std::move(pass.params);
    record = std::move(pass.execution);
  }
  if (auto step = stage(context, "after_design_planner")) return step;
  carry_over(params, planned, record, pagination_allowed);
  params = std::move(planned);
  if (auto step = confine_visual_paths(context, params)) return step;

  if (auto step = early(check_page_count_bounds(job.action, params))) return step;
  if (job.strict) params["expected_page_count"] = job.expected_pages;
  if (auto step = early(check_strict_page_count(job.action, params, job.strict, job.expected_pages))) return step;
  if (auto step = early(check_chart_provenance(job.action, params))) return step;
  Json review = pptx_gen::design_contract::validate(params);
  if (review.is_object() && review.contains("ok") && review["ok"] == false) {
    Json result = Json::object();
    result["ok"] = false;
    result["status"] = "needs_fix";
    result["reason_code"] = "design_contract_failed";
    result["design_review"] = std::move(review);
    return end_with(std::move(result));
  }
  if (auto step = early(check_data_report_chart_variety(job.action, params))) return step;
  if (auto step = early(check_table_page_capacity(job.action, params, job.strict, job.expected_pages))) return step;
  auto reviewed = run_design_review(context, params, job.strict, job.expected_pages);
  if (!reviewed) return fail_with(reviewed.error());
  if (*reviewed) return end_with(std::move(**reviewed));
  return std::nullopt;
}

// ---- inspect_ppt

Step normalize_inspect_target(const ToolContext& context, Json& params) {
  if (!params.is_object()) return fail_with("inspect_ppt params 必须是对象");
  auto target = inspect_string_member(params, "target");
  if (!target) return fail_with(target.error());
  auto path = inspect_string_member(params, "path");
  if (!path) return fail_with(path.error());
  if (*target && *path && **target != **path) return fail_with("inspect_ppt target 与 path 冲突，请只指定一个目标");
  const std::optional<std::string> chosen = *target ? *target : *path;
  if (!chosen) return fail_with("inspect_ppt 必须指定本地 target 文件路径");
  if (oxv::text::equal_ignoring_ascii_case(*chosen, "active")) return fail_with("inspect_ppt 只支持本地文件目标");
  auto resolved = tool::resolve_in_read_roots(context.workspace, context.read_roots, *chosen);
  if (!resolved) return fail_with(resolved.error());
  params["target"] = resolved->string();
  params.erase("path");
  return std::nullopt;
}

// ---- ppt_edit

bool edit_same_file(const std::string& recorded, const std::filesystem::path& canonical) {
  if (oxv::text::trim(recorded).empty()) return false;
  auto resolved = oxv::fs::canonical_lenient(std::filesystem::path(recorded));
  return resolved && *resolved == canonical;
}

// The deck a "ppt_edit" names is pinned to a workspace PPTX with a known hash; edits the session's canvas
// does not allow, or that would overwrite a deck changed outside the application, end here. Template-bound
// edits also fix the template they were generated from as the only one the engine may open.
Step prepare_edit_road(const ToolContext& context, Job& job) {
  Json& params = job.params;
  auto materialized = materialize_deck_patch(params, context);
  if (!materialized) return fail_with(std::move(materialized.error()));
  if (*materialized) job.transaction = std::move((*materialized)->transaction);
  if (!job.transaction && params.is_object() && params.contains("state_transaction"))
    return fail_with(coded_refusal("deck_patch_invalid", "state_transaction 只能由本次 deck_patch materialize 生成"));
  const std::optional<std::string> target = trimmed_text(params, "target");
  // With a pending transaction every refusal of the target also reports the transaction as aborted.
  auto pending = [&](std::string_view code, std::string message) {
    if (!job.transaction) return fail_with(std::move(message));
    return fail_with(transaction_aborted_error(code, std::move(message), false, context.identity.session_id, target));
  };
  if (target && *target != "active") {
    auto resolved = tool::resolve_in_workspace(context.workspace, *target);
    if (!resolved) {
      if (job.transaction) return pending("deck_patch_target_invalid", resolved.error().message);
      return fail_with(resolved.error());
    }
    if (!has_pptx_extension(*resolved)) return fail_with("ppt_edit target 必须是工作区内的 .pptx 文件");
    auto facts = deck_file_facts(*resolved);
    if (!facts) return pending("deck_patch_target_unavailable", facts.error());
    if (const auto& session = context.identity.session_id) {
      const auto store = deck_state_store();
      auto loaded = store->load(*session);
      if (!loaded) {
        if (job.transaction) return fail_with(artifact_state_read_error(loaded.error(), session, target));
        return fail_with(loaded.error());
      }
      if (*loaded && edit_same_file((*loaded)->output_path, facts->path)) {
        const auto& state = **loaded;
        static const Json no_ops = Json::array();
        const Json& ops = params.is_object() && params.contains("ops") ? params["ops"] : no_ops;
        if (auto refused = first_op_outside_canvas(ops, params, state.canvas_mode, state.canvas_capabilities)) {
          std::string capabilities;
          for (const auto& capability : state.canvas_capabilities)
            capabilities += (capabilities.empty() ? "" : ", ") + capability;
          return fail_with("当前演示画布不允许 `" + *refused + "`；可用能力：" + capabilities);
        }
      }
      auto conflict = store->conflict_status(*session);
      if (!conflict) return fail_with(conflict.error());
      if (conflict->kind == "conflict" && edit_same_file(conflict->path, facts->path))
        return fail_with("当前演示已被外部修改，请先在画布中选择重新载入或另存沃凡缇版本");
    }
    if (!params.is_object()) return fail_with("ppt_edit params 必须是对象");
    params["target"] = facts->path.string();
    job.edit_target = std::move(*facts);
  }
  if (!params.is_object() || !office_engine::is_template_restore_or_content_revision(params)) return std::nullopt;
  if (!job.edit_target) return fail_with("模板源页核验只支持工作区文件");
  auto bound = office_engine::load_bound_resolved_params(job.edit_target->path, job.edit_target->sha256);
  if (!bound) return fail_with(bound.error());
  const Json* recorded = oxv::json::pointer(*bound, "/template/path");
  if (recorded == nullptr || !recorded->is_string()) return fail_with("模板源页核验缺少原模板路径");
  auto verified = resolve_template_path(context.workspace, context.read_roots, recorded->get<std::string>());
  if (!verified) return fail_with(verified.error());
  job.verified_template = *verified;
  if (!params.contains("expected_sha256")) params["expected_sha256"] = job.edit_target->sha256;
  return std::nullopt;
}

// ---- ppt_open_existing

// The user's own PPTX (from any read root, never changed) becomes a new versioned project in a workspace
// folder, the session's deck, announced like a generated one.
Step open_existing_road(const ToolContext& context, const Job& job) {
  const Json& params = job.params;
  const Json* path = params.is_object() && params.contains("path") ? &params["path"] : nullptr;
  if (!path || !path->is_string()) return fail_with("ppt_open_existing 需要 path");
  auto source = tool::resolve_in_read_roots(context.workspace, context.read_roots, path->get_ref<const std::string&>());
  if (!source) return fail_with(source.error());
  const Json* output_dir = params.contains("output_dir") ? &params["output_dir"] : nullptr;
  if (!output_dir || !output_dir->is_string()) return fail_with("ppt_open_existing 需要 output_dir");
  auto project = tool::resolve_in_workspace(context.workspace, output_dir->get_ref<const std::string&>());
  if (!project) return fail_with(project.error());
  std::optional<office_store::OfficeArtifactState> prior;
  if (context.identity.session_id) {
    auto loaded = deck_state_store()->load(*context.identity.session_id);
    if (!loaded) return fail_with(loaded.error());
    prior = std::move(*loaded);
  }
  auto opened = pptx_gen::native_edit::open_existing(*source, *project,
                                                     [&context] { return context.cancel.is_cancelled(); });
  if (!opened) return fail_with(opened.error());
  Json result = std::move(*opened);
  // A run stopped while the import was publishing gets no deck: the new project is removed before
  // anything records it.
  if (auto step = stage(context, "after_open_existing")) {
    (void)oxv::fs::remove_all(*project);
    return step;
  }
  if (auto noted = office_engine::note_native_version(result, context.identity.session_id); !noted)
    return fail_with(noted.error());
  if (auto committed = commit_office_artifact_state(context, job.action, prior, result); !committed)
    return fail_with(std::move(committed.error()));
  notify_ppt_ready(context, job.action, result);
  return end_with(std::move(result));
}

tool::ToolResult<tool::ToolOutput> finish(Step step) {
  if (step->error) return std::unexpected(std::move(*step->error));
  tool::ToolOutput output;
  output.structured = std::move(*step->result);
  return output;
}

}  // namespace

oxv::Json engine_error_object(std::string_view text) {
  std::string code = "office_engine_error";
  const std::size_t colon = text.find(": ");
  const std::string_view head = colon == std::string_view::npos ? text : text.substr(0, colon);
  if (is_snake_case_code(head)) code = std::string(head);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = text;
  return error;
}

OfficeEngineCall application_office_engine() {
  return [](std::string_view action, oxv::Json params, const std::optional<std::filesystem::path>& verified_template,
            const tool::ToolContext& context, const PresentationEngineHandle& engine) -> oxv::Result<oxv::Json> {
    office_engine::OfficeAuth auth;
    auth.token = context.gateway_token;
    // The template path this call verified is the only one the engine may open for it.
    return office_engine::execute_office_job(action, std::move(params), auth,
                                             office_engine::TemplateTrust::agent_handle(verified_template),
                                             &context.cancel, engine, context.identity.session_id);
  };
}

OfficeTool::OfficeTool() : OfficeTool(application_office_engine()) {}

OfficeTool::OfficeTool(OfficeEngineCall engine) : BuiltinTool("office_job"), engine_(std::move(engine)) {}

std::string OfficeTool::description() const { return office_job_description(); }

oxv::Json OfficeTool::params_schema() const { return office_job_params_schema(); }

tool::ToolResult<tool::ToolOutput> OfficeTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto decoded = decode_office_params(args);
  if (!decoded) return std::unexpected(decoded.error());
  if (auto step = stage(context, "before_preflight")) return finish(std::move(step));
  Job job;
  job.action = std::move(decoded->action);
  job.params = decoded->params.is_null() ? Json::object() : std::move(decoded->params);
  // The model can never waive the open-document lock.
  if (job.params.is_object()) {
    job.params.erase("ignore_open_lock");
    if (job.params.contains("canvas_context") && job.params["canvas_context"].is_object())
      job.params["canvas_context"].erase("ignore_open_lock");
  }
  const std::string& action = job.action;
  if (action == "ppt_open_existing") return finish(open_existing_road(context, job));
  if (action == "inspect_ppt") {
    if (auto step = normalize_inspect_target(context, job.params)) return finish(std::move(step));
  } else if (action == "ppt_create") {
    if (auto step = prepare_block_a(context, job)) return finish(std::move(step));
  }
  if (action != "inspect_ppt") {
    std::optional<uint64_t> exact = context.requested_pages.exact;
    if (!exact) exact = pptx_gen::engine::declared_exact_page_count(job.params);
    job.strict = exact.has_value();
    job.expected_pages = exact.value_or(0);
    if (auto step = early(check_page_count_bounds(action, job.params))) return finish(std::move(step));
    if (auto step = early(check_strict_page_count(action, job.params, job.strict, job.expected_pages)))
      return finish(std::move(step));
    if (auto step = early(check_chart_provenance(action, job.params))) return finish(std::move(step));
    if (action == "ppt_create")
      if (auto step = prepare_block_b(context, job)) return finish(std::move(step));
  }
  if (auto step = stage(context, "before_input_inspection")) return finish(std::move(step));
  if (action == "ppt_edit")
    if (auto step = prepare_edit_road(context, job)) return finish(std::move(step));
  if (auto step = stage(context, "before_asset_policy")) return finish(std::move(step));
  if (auto policy = assets::apply_asset_policy(action, job.params, context); !policy)
    return std::unexpected(policy.error());
  for (const char* name : {"after_asset_policy", "before_office_job"})
    if (auto step = stage(context, name)) return finish(std::move(step));

  PresentationEngineHandle engine;
  if (action == "ppt_create" && context.services) {
    engine = context.services->resolve<plugin_runtime::host_plugins::PresentationEngine>("presentation.engine");
    if (!engine)
      return tool::tool_error("service presentation.engine unavailable; the desktop host must compose the kernel");
  }
  std::optional<office_store::OfficeArtifactState> prior;
  if ((action == "ppt_create" || action == "ppt_edit") && context.identity.session_id) {
    auto loaded = deck_state_store()->load(*context.identity.session_id);
    if (!loaded) return tool::tool_error(loaded.error());
    prior = std::move(*loaded);
  }
  auto answered = engine_(action, std::move(job.params), job.verified_template, context, engine);
  if (!answered) {
    if (auto step = stage(context, "after_office_job")) return finish(std::move(step));
    Json result = Json::object();
    result["ok"] = false;
    result["error"] = engine_error_object(answered.error());
    return finish(end_with(std::move(result)));
  }
  Json result = std::move(*answered);
  const bool in_flight = result.is_object() && result.contains("cancel_requested_while_in_flight") &&
                         result["cancel_requested_while_in_flight"] == true;
  if (!job_succeeded(result) && !in_flight)
    if (auto step = stage(context, "after_office_job")) return finish(std::move(step));
  if (context.cancel.is_cancelled() && result.is_object()) result["cancel_observed_after_office_job"] = true;
  if (job_succeeded(result) && (action == "ppt_create" || action == "ppt_edit"))
    if (auto verified = verify_job_output(action, result, job.edit_target); !verified)
      return std::unexpected(verified.error());
  if (job.transaction)
    if (auto committed = commit_state_transaction(*job.transaction, result); !committed)
      return std::unexpected(committed.error());
  if (auto committed = commit_office_artifact_state(context, action, prior, result); !committed)
    return std::unexpected(committed.error());
  notify_ppt_ready(context, action, result);
  return finish(end_with(std::move(result)));
}

}  // namespace agent::tools::office

// The texts, required tools, residue contract and call guard derived from a run's deck state.
#include <algorithm>

#include <fmt/format.h>

#include "agent/run/deck_services.h"
#include "agent/run/model_step.h"
#include "agent/run/ppt_json.h"
#include "agent/run/ppt_state.h"
#include "common/fs.h"
#include "common/text.h"
#include "pptx_gen/document.h"
#include "pptx_gen/template/slot_edit.h"

namespace agent {
namespace {

using oxv::Json;




Json prompts_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A missing or non-string action becomes the empty text, which equals none of the action names
// check_tool_call compares with, so such a call is treated as an unknown action rather than
// failing.
std::string prompts_action(const Json& args) {
  const Json* action = ppt_json::member(args, "/action");
  return action && action->is_string() ? action->get<std::string>() : std::string();
}



// "/params/ops" is an array of exactly one op named `op`.
bool prompts_single_op(const Json& args, std::string_view op) {
  // The count must be exactly one: with two ops in the list a permitted first op could carry
  // another edit along in the same transaction.
  const Json* ops = ppt_json::member(args, "/params/ops");
  return ops && ops->is_array() && ops->size() == 1 && ppt_json::is_string((*ops)[0], "/op", op);
}

// These tools stay open in the diagnosis and restore turns of check_tool_call, where the material
// may be read while the deck itself is limited to a few named actions.
bool prompts_is_read_tool(std::string_view tool) {
  return tool == "read" || tool == "ls" || tool == "glob" || tool == "grep" || tool == "plan";
}

// The prompt and the call guard both take the op from here, so what the model is told to run and
// what is let through stay the same. With the print settings flag set that op is chosen; otherwise
// it is the media one.
std::string_view prompts_restore_op(const PptContinuationState& state) {
  return state.restore_print_settings ? "restore_template_print_settings" : "restore_template_media";
}

// Whether an op fits one of the residue contract's variants.
bool prompts_op_matches(const Json& op, const Json& variants) {
  // The variants come from residue_repair_contract, one for a failing page. An op with index 3
  // fits when a variant has index enum [3] and lists each replacement key the op uses; a missing
  // or empty replacement object fits none.
  if (!ppt_json::is_string(op, "/op", "replace_template_text")) return false;
  const Json* replacements = ppt_json::member(op, "/template_text_replacements");
  if (!replacements || !replacements->is_object() || replacements->empty()) return false;
  const auto index = oxv::json::as_u64(ppt_json::copy(op, "/index"));
  return std::any_of(variants.begin(), variants.end(), [&](const Json& variant) {
    const auto wanted = oxv::json::as_u64(ppt_json::copy(variant, "/properties/index/enum/0"));
    // An op without a usable index yields none here, which differs from the number the contract
    // writes into its variants, so it is turned down rather than matched to some page.
    if (index != wanted) return false;
    const Json* keys = ppt_json::member(variant, "/properties/template_text_replacements/properties");
    if (!keys || !keys->is_object()) return false;
    for (const auto& [key, value] : replacements->items()) {
      // One foreign key or one non-string value spoils the match with this variant, even when the
      // other replacements are right: a key belongs to the page it was found on and may not be
      // used for another.
      if (!value.is_string() || !keys->contains(key)) return false;
    }
    return true;
  });
}

// The measure the answer to an edit that changed nothing on the deck as it is now named after the page
// repair the run state asks for: the breakpoint gives it in place of sending the model back to that
// edit. None without such an edit, or when its answer names none.
std::optional<std::pair<std::string, std::string>> prompts_after_no_op(const PptContinuationState& state) {
  // The result pairs the next step with the hint text. breakpoint_prompt uses both parts, while
  // required_next_tool looks at the first to see whether the step is report_unresolved.
  const auto unchanged = state.unchanged_on_current_deck();
  if (!unchanged) return std::nullopt;
  const auto next = ppt_json::string_at(*unchanged, "/answer/next_step");
  if (!next) return std::nullopt;
  std::string ops;
  if (const Json* list = ppt_json::member(*unchanged, "/params/ops"); list && list->is_array())
    for (const Json& op : *list)
      if (auto name = ppt_json::string_at(op, "/op"); name && ops.find(*name) == std::string::npos)
        ops += (ops.empty() ? "" : "、") + *name;
  // The op names are joined into the sentence that tells the model what not to repeat, and a
  // general phrase stands in when the parameters named none. The message of the answer's error is
  // appended, or nothing when it has none.
  return std::pair<std::string, std::string>(
      *next, fmt::format("上一次 ppt_edit（{}）在当前文件版本上没有改变任何内容，不要再重复它。{}", ops.empty() ? "同一编辑" : ops,
                         ppt_json::string_at(*unchanged, "/answer/error/message").value_or(std::string())));
}

// Sent by check_tool_call when an edit does not fit the residue contract. It shows a full call
// because the model has to see the nesting: the fourth slide is index 3, and slots of one page
// share one replacement object.
constexpr std::string_view kResidueSlotRefusal =
    R"(克隆页残留修复参数格式或未命中槽：office_job {"action":"ppt_edit","params":{"target":"当前PPTX绝对路径","ops":[{"op":"replace_template_text","index":3,"template_text_replacements":{"@shape:ID/cell:R:C/p:N":"业务文案"}}]}}。index 是成稿 0-based 页码；同页多个槽合并到一个 template_text_replacements，不同页分开 op。只能使用当前失败页和命中的 replacement_key，不能用 params.op、params.replacements 或 op.replacement_key/text。)";

}  // namespace

std::optional<std::string> PptContinuationState::breakpoint_prompt() const {
  // The special turns are tested first and return their own text, so the general breakpoint at the
  // end is reached by ordinary continuations alone. Without a deck or a readable run state there
  // is no breakpoint, and gate_prompt falls back to its fixed texts.
  if (!deck_path) return std::nullopt;
  auto run_state = current_run_state();
  if (!run_state) return std::nullopt;
  const Json& r = *run_state;
  const std::string deck = deck_path->string();
  // Both sidecar paths are dereferenced without a test, which relies on them having a value
  // whenever deck_path is set.
  const std::string run_state_file = run_state_path()->string();
  const std::string resolved_file = resolved_path()->string();

  if (in_bounded_review_turn()) {
    return fmt::format(
        "# 本轮限定结构读回与视觉审校\n目标：{}\n当前SHA={}\n只按顺序执行inspect_ppt一次，再inspect_deck一次，随后停止并"
        "报告真实未完成项。历史next_step={}仅用于报告，不授权编辑；视觉失败、部分覆盖或外部门禁均不扩大本轮范围，不重复工具。",
        deck, oxv::json::compact(ppt_json::copy(r, "/artifacts/pptx_sha256")), oxv::json::compact(ppt_json::copy(r, "/next_step")));
  }
  if (read_only_diagnosis) {
    // The hash is taken from the file as it stands, while qa_accepted and the steps come from the
    // run state. Members the run state lacks appear as null, so the model sees that they are
    // unknown.
    const Json object{{"target", deck},
                      {"pptx_sha256", prompts_text_or_null(deck_file_sha256())},
                      {"qa_accepted", ppt_json::copy(r, "/qa_accepted")},
                      {"next_step", ppt_json::copy(r, "/next_step")},
                      {"open_steps", ppt_json::copy(r, "/open_steps")},
                      {"run_state_path", run_state_file},
                      {"resolved_path", resolved_file}};
    return fmt::format(
        "# 当前PPT只读诊断\n{}\n本轮用户只授权诊断，next_step仅用于报告未完成项，不授权执行修复或视觉复检。按用户要求读取当前"
        "文件，不重复研究、模板探测、生成、编辑、渲染、inspect_deck或宿主调用，不写回run_state/resolved。诊断结果不能称为整稿"
        "验收通过。",
        oxv::json::compact(object));
  }
  if (restore_only) {
    // The lead follows the progress of the restore: not done asks for the edit, done but not read
    // back asks for inspect_ppt, and done and read back asks for the report. restore_done is
    // tested first because a verified structure alone does not mean the restore ran.
    std::string_view lead;
    if (!restore_done) lead = "先office_job/ppt_edit，expected_template_sha256使用已核验原模板SHA，expected_sha256绑定当前稿。";
    else if (structure_verified) lead = "本轮受限恢复操作已成功执行且已读回新版本。只报告真实结果，不得声称未执行，不再重复操作。";
    else lead = "本轮受限恢复操作已成功执行，接下来只读inspect_ppt，不再重复恢复操作。";
    return fmt::format(
        "# 当前PPT限定模板依赖修复\n目标：{}\n本轮操作为 {}。{} 保留所有幻灯片、讲稿、字号与页序，不能借此改任意关系。"
        "不继续渲染或宿主验收。依赖写回使旧字体、视觉与宿主门禁失效，整稿不能宣布验收完成。",
        deck, prompts_restore_op(*this), lead);
  }
  // Native decks leave before the residue scan below, so prompt-like text in a user's own slides
  // does not turn their next step into placeholder_residue.
  if (deck_services()->is_native(r)) {
    const Json object{{"target", deck},
                      {"pptx_sha256", ppt_json::copy(r, "/artifacts/pptx_sha256")},
                      {"next_step", ppt_json::copy(r, "/next_step")},
                      {"pages", ppt_json::copy(r, "/pages")},
                      {"resolved_path", resolved_file},
                      {"run_state_path", run_state_file}};
    return fmt::format(
        "# 原稿 PPTX 接续断点\n{}\n原 PPTX 是权威文件，不套新模板、不重建。只按当前 next_step 继续；文字修复只取当前清单的 "
        "object_id/edit_ops，携带 expected_sha256。富文本必须逐 run 修改；禁止将模板提示残留当成重做整稿的授权。每次事务保存后"
        "切换到返回的新路径与 SHA，随后结构读回和 inspect_deck；检查已完成时报告实际宿主/字体限制，不反复审校或重新 ppt_create。",
        oxv::json::compact(object));
  }

  // The residue is read from the deck itself instead of the page records of the run state, so the
  // step reflects the text now on the slides. A deck that cannot be opened gives no breakpoint.
  auto document = pptx_gen::PptxDocument::open(*deck_path);
  if (!document) return std::nullopt;
  Json residue = Json::array();
  for (std::size_t i = 0; i < document->slides.size(); ++i) {
    auto xml = document->slide_xml(i);
    if (!xml) continue;
    std::vector<Json> slots = pptx_gen::tmpl::residual_text_slots(*xml);
    if (slots.empty()) continue;
    // Two countings are given side by side: the fourth slide has page 4 for the report and
    // edit_index 3 for the edit op. Slides with no residue, or whose XML cannot be read, get no
    // entry.
    residue.push_back(Json{{"page", i + 1}, {"edit_index", i}, {"text_residual_slots", Json(std::move(slots))}});
  }
  // Residue found in the file outranks the recorded next step, and inspect_deck stands when
  // neither gives one. If the run state says ppt_edit but one slide still has residue, the step is
  // placeholder_residue and the no-op answer below is not consulted.
  std::string step = "inspect_deck";
  if (!residue.empty()) step = "placeholder_residue";
  else if (const Json* next = ppt_json::member(r, "/next_step"); next && next->is_string()) step = next->get<std::string>();
  // A page repair that changed nothing on this version is not asked for again: its answer's measure is.
  const auto after_no_op = step == "ppt_edit" ? prompts_after_no_op(*this) : std::nullopt;
  if (after_no_op) step = after_no_op->first;
  // next_step holds the step worked out above, which may differ from the one in the run state. The
  // residue list is moved into this object, so its emptiness has to be tested before this point.
  const Json object{{"target", deck},
                    {"pptx_sha256", prompts_text_or_null(deck_file_sha256())},
                    {"next_step", step},
                    {"qa_accepted", ppt_json::copy(r, "/qa_accepted")},
                    {"open_steps", ppt_json::copy(r, "/open_steps")},
                    {"current_text_residue", std::move(residue)},
                    {"pages", ppt_json::copy(r, "/pages")},
                    {"run_state_path", run_state_file},
                    {"resolved_path", resolved_file}};
  std::string hint;
  // The order matters: the answer to an edit without effect comes first, then the case where only
  // external conditions remain, and then the step. The external notice is tested before the step
  // names so that a finished deck is not sent back into a check or an edit.
  if (after_no_op) {
    hint = after_no_op->second;
  } else if (external_conditions_notice()) {
    hint = "当前只剩字体或宿主条件。不要重复已通过的渲染、合同或视觉检查，不主动修改PPT；诚实报告外部门禁未完成。用户明确要求的"
           "只读诊断可以执行一次。用户指定补写讲稿时，可仅用稳定 notes 对象执行 set_notes，保留全部幻灯片原样，编辑后读回并重新"
           "验收当前SHA。";
  } else if (step == "page_ir_contract") {
    hint = "当前合同检查失败。调用 ppt_preflight(target=当前文件) 取得具体页码和错误，再按错误只修命中页；已通过的检查不要重复运行。";
  } else if (step == "placeholder_residue") {
    hint = "当前模板提示残留尚未清除。按命中页及精确文本槽调用 office_job action=ppt_edit / replace_template_text，填写真实业务"
           "内容，保留模板原框和字号。";
  } else if (step == "ppt_edit") {
    hint = "当前失败项是页面修复。依据 pages 中的 contract_issues、visual_issues 和 visual_observation 只修失败页；合同已通过时"
           "不要重复 ppt_preflight。品牌 PageIR 页用完整对应 slide/page_ir 定向修复，保留原 layout/master/theme；clone/strict "
           "页只能按原槽编辑，禁止重画。若审校理由不明确，可对当前图片重新审校，不把历史结论当作当前事实。";
  } else if (step == "inspect_deck") {
    hint = "当前步骤是 inspect_deck，全册审校同一文件版本；不要重复已通过的合同预检。";
  } else {
    hint = "按当前未完成项继续检查，不重复已通过的检查。";
  }
  return fmt::format(
      "# 当前 PPT 续作断点（来自当前文件，不是历史回复）\n{}\n按这个 next_step 继续，不得重新创建或先跳去宿主桥。{} 修复后必须"
      "重新 inspect_deck。页面内容或版式只改失败页，保留原模板；指定的纯讲稿补写不重画页面。不能把字体或宿主门禁说成唯一未完成项，"
      "除非当前 open_steps 确实只剩这些外部条件。用户约束下无法安全修复时诚实报告未完成及具体原因，不重复工具或最终回复。",
      oxv::json::compact(object), hint);
}

std::optional<std::string> PptContinuationState::gate_prompt() const {
  // No gate text is due when nothing about the delivery has failed, when the turn only diagnoses a
  // bound deck, or when a refusal is the expected outcome. Past this line delivery_failure() holds
  // a value, which the dereference below depends on.
  if ((read_only_diagnosis && deck_path) || rejection_validation || !delivery_failure()) return std::nullopt;
  constexpr std::string_view kT1 =
      "# PPT 交付完整性门禁\n尚未得到成功且已落盘的 office_job(action=ppt_create) 结果。不得给出完成结论；请修正参数后调用 "
      "office_job(action=ppt_create)，直到返回 ok=true 与真实 .pptx output_path。";
  constexpr std::string_view kT2 =
      "# PPT 交付完整性门禁\n当前 PPTX 尚未被结构读取验证。不得给出完成结论；请对刚才成功创建的同一绝对路径调用 "
      "office_job(action=inspect_ppt)，并根据结果继续处理。";
  constexpr std::string_view kT3 =
      "# PPT 验收门禁\n读取已生成 PPTX 的同名 run_state.json，从 next_step 恢复；检查使用 inspect_deck，修复只修改已标记失败的"
      "页面。全部门禁通过前不得声明完成；禁止重新调用 ppt_create。";
  if (failed_review && !deck_path) return "# PPT 验收门禁\n" + *delivery_failure();
  // The residue contract opens this branch even before the structure was read back, because the
  // repair it describes is already known and should not wait for another inspect_ppt.
  if (qa_required && (structure_verified || residue_repair_contract())) {
    if (auto breakpoint = breakpoint_prompt()) return breakpoint;
    // A run state the sidecar ledger does not vouch for (rewritten by another hand, or sealed under a key
    // that is no longer in use) proves nothing: the deck is reviewed again, which writes it anew.
    if (deck_path && structure_verified && run_state_trust() && run_state_trust() != office_store::SidecarTrust::recorded) {
      return fmt::format(
          "# PPT 验收门禁\n{} 旁的 run_state 不是本次程序写入后未被改动的记录（例如程序重启前写入），不能作为验收凭据，其中的"
          "qa_accepted 也不算数。请对这个文件重新调用 inspect_deck 审校当前版本，按新的结果修复或如实报告未完成；全部门禁通过前"
          "不得声明完成，禁止重新调用 ppt_create。",
          deck_path->string());
    }
    if (!deck_path) return std::string(kT1);
    // Reached when no breakpoint could be built. A deck that was read back is sent to its run
    // state and inspect_deck; one that was not is first sent to inspect_ppt.
    return std::string(structure_verified ? kT3 : kT2);
  }
  return std::string(deck_path ? kT2 : kT1);
}

// A result here also closes the turn for tools: check_tool_call refuses further calls while it
// holds. The turns excluded first have their own end conditions and messages.
std::optional<std::string> PptContinuationState::review_complete_report() const {
  if (single_review_turn || (read_only_diagnosis && deck_path) || restore_only || !last_review || !deck_path) {
    return std::nullopt;
  }
  const auto sha = deck_file_sha256();
  if (!sha) return std::nullopt;
  const Json& review = *last_review;
  // The hash of the file now, the hash the review names and the bound deck_sha256 must all agree,
  // so an edit saved after the review withdraws this report. A missing inspection_complete reads
  // as null, which is not true, and withholds it as well.
  if (!ppt_json::is_string(review, "/status", "inspected") || ppt_json::copy(review, "/inspection_complete") != Json(true) ||
      !ppt_json::is_string(review, "/pptx_sha256", *sha) || deck_sha256 != sha) {
    return std::nullopt;
  }
  // Without this notice something other than fonts or the host is still open, and the deck must
  // not be reported as having only external conditions left.
  auto notice = external_conditions_notice();
  if (!notice) return std::nullopt;
  return fmt::format("{}\n当前 SHA-256：{}\n视觉结果：通过 {} 页、警告 {} 页、失败 {} 页。\n{}\n当前 qa_accepted=false，"
                     "不继续重复读回、审校或编辑。",
                     edited ? "本轮已执行PPT原位编辑，成功读回当前文件，并完成当前版本的逐页视觉审校。"
                            : "本轮已完成当前版本的逐页视觉审校，同版本文件结构读回已核实。",
                     *sha, oxv::json::compact(ppt_json::copy(review, "/passed")),
                     oxv::json::compact(ppt_json::copy(review, "/warned")), oxv::json::compact(ppt_json::copy(review, "/failed")),
                     *notice);
}

// None means that no tool is forced, not that tools are forbidden; refusing calls is the work of
// check_tool_call.
std::optional<std::string> PptContinuationState::required_next_tool(bool past_first_step) const {
  if (in_bounded_review_turn() && deck_path) {
    // The bounded turn runs in a fixed order: office_job until there is a readback, then
    // inspect_deck while that readback is current and no review exists, then nothing. A readback
    // that is no longer current forces no review, since the two would describe different versions.
    if (!last_readback) return "office_job";
    if (readback_current() && !last_review) return "inspect_deck";
    return std::nullopt;
  }
  if (!run_state_open || (read_only_diagnosis && deck_path) || restore_only || external_conditions_notice()) {
    return std::nullopt;
  }
  auto run_state = current_run_state();
  // After the first step the model is left to choose, except when it has edited the deck and the
  // run state asks for inspect_deck, so that the new version does not go unreviewed.
  if (past_first_step) {
    if (edited && run_state && ppt_json::is_string(*run_state, "/next_step", "inspect_deck")) return "inspect_deck";
    return std::nullopt;
  }
  if (!run_state) return "inspect_deck";
  if (ppt_json::is_string(*run_state, "/next_step", "page_ir_contract")) return "ppt_preflight";
  // After a repair that changed nothing and left only the report of the unresolved page, no tool is forced.
  if (auto after_no_op = prompts_after_no_op(*this); after_no_op && after_no_op->first == "report_unresolved") {
    return std::nullopt;
  }
  // The step alone is not enough to force an edit: a page must be marked needs_fix or failed. With
  // next_step ppt_edit and no page so marked, control falls through to inspect_deck, which judges
  // the pages again.
  if (ppt_json::is_string(*run_state, "/next_step", "ppt_edit") || ppt_json::is_string(*run_state, "/next_step", "placeholder_residue")) {
    if (const Json* pages = ppt_json::member(*run_state, "/pages"); pages && pages->is_array()) {
      for (const Json& page : *pages) {
        if (ppt_json::is_string(page, "/qa_status", "needs_fix") || ppt_json::is_string(page, "/qa_status", "failed")) return "office_job";
      }
    }
  }
  return "inspect_deck";
}

// Builds a JSON schema that permits replacing the residue slots of the failing pages and nothing
// else. check_tool_call reads its variants back to judge the actual call, so a change in the
// layout here must be matched by the pointers used there.
std::optional<Json> PptContinuationState::residue_repair_contract() const {
  if (!run_state_open || !deck_path || read_only_diagnosis || single_review_turn || in_bounded_review_turn()) {
    return std::nullopt;
  }
  auto run_state = current_run_state();
  if (!run_state) return std::nullopt;
  auto resolved = program_sidecar(resolved_path());
  const Json* bound = ppt_json::member(*run_state, "/artifacts/pptx_sha256");
  const Json* resolved_sha = resolved ? ppt_json::member(*resolved, "/pptx_sha256") : nullptr;
  // Both sidecars must name the same PPTX hash; otherwise the slots could belong to another
  // version of the file. The contract is limited to decks made in clone mode.
  if (!resolved || !bound || !resolved_sha || *bound != *resolved_sha || !ppt_json::is_string(*resolved, "/template/mode", "clone")) {
    return std::nullopt;
  }
  Json variants = Json::array();
  if (const Json* pages = ppt_json::member(*run_state, "/pages"); pages && pages->is_array()) {
    for (const Json& page : *pages) {
      const auto index = oxv::json::as_u64(ppt_json::copy(page, "/edit_index"));
      const Json* slots = ppt_json::member(page, "/text_residual_slots");
      // The page must be marked needs_fix; failed does not qualify here, unlike in
      // required_next_tool. Without an index or any slot there would be nothing to address.
      if (!ppt_json::is_string(page, "/qa_status", "needs_fix") || !index || !slots || !slots->is_array() || slots->empty()) continue;
      Json properties = Json::object();
      for (const Json& slot : *slots) {
        const Json* key = ppt_json::member(slot, "/replacement_key");
        if (!key || !key->is_string()) continue;
        const Json text = ppt_json::copy(slot, "/text");
        // The replacement key becomes a property name, so the schema itself lists the permitted
        // slots. The description carries the slot's current text, letting the model see what it is
        // replacing.
        properties[key->get<std::string>()] = Json{
            {"type", "string"},
            {"description", fmt::format("当前原文：{}。按已读取资料将写作提示改成业务内容，保留事实并适应源字号容量，不得只删词或改成"
                                        "另一句提示。",
                                        text.is_string() ? text.get<std::string>() : oxv::json::compact(text))}};
      }
      // A page with edit_index 3 and two keyed slots becomes a variant with index enum [3] and two
      // permitted properties. At least one must be filled, so the slots of a page may be repaired
      // over several calls.
      variants.push_back(Json{
          {"type", "object"},
          {"properties",
           {{"op", {{"type", "string"}, {"enum", {"replace_template_text"}}}},
            {"index", {{"type", "integer"}, {"enum", {*index}}}},
            {"template_text_replacements",
             {{"type", "object"}, {"properties", std::move(properties)}, {"minProperties", 1}, {"additionalProperties", false}}}}},
          {"required", {"op", "index", "template_text_replacements"}},
          {"additionalProperties", false}});
    }
  }
  if (variants.empty()) return std::nullopt;
  // The target is pinned to the bound deck, so the edit cannot name another file. Several pages
  // can be repaired in one call, since each op is matched against the variants by itself.
  return Json{{"type", "object"},
              {"properties",
               {{"action", {{"type", "string"}, {"enum", {"ppt_edit"}}}},
                {"params",
                 {{"type", "object"},
                  {"properties",
                   {{"target", {{"type", "string"}, {"enum", {deck_path->string()}}}},
                    {"ops", {{"type", "array"}, {"minItems", 1}, {"items", {{"anyOf", std::move(variants)}}}}},
                    {"qa_policy", {{"type", "string"}, {"enum", {"required"}}}}}},
                  {"required", {"target", "ops"}},
                  {"additionalProperties", false}}},
                {"timeout_ms", {{"type", "integer"}}}}},
              {"required", {"action", "params"}},
              {"additionalProperties", false}};
}

// The result is the refusal to give the model, or none when the call may proceed. The blocks run
// from special turns to the general case and mostly return on their own, so moving one changes
// which rule decides a call.
std::optional<std::string> PptContinuationState::check_tool_call(std::string_view tool, const Json& args) const {
  // The user kept the deck they changed outside the program: the run stops there, and no later call of
  // the same reply asks them again.
  if (external_edit_kept) return "用户没有采用外部修改后的演示，本轮已停止，不再调用工具。";
  const std::string action = prompts_action(args);
  const auto target = office_job_target_path(args, workspace);
  if (rejection_validation) {
    if (tool == "template_probe") return std::nullopt;
    if (tool == "office_job") {
      if (action == "inspect_ppt" && target) return std::nullopt;
      // The edit and the creation are each let through until their rejection receipt exists, so a
      // refusal already obtained is not provoked again. Both are held to a single item, one op
      // here and one content page below.
      if (action == "ppt_edit" && !edit_rejection_receipt && target && ppt_json::is_string(args, "/params/edit_mode", "content_revision") &&
          prompts_single_op(args, "replace_template_text")) {
        return std::nullopt;
      }
      const Json* outline = ppt_json::member(args, "/params/outline");
      if (action == "ppt_create" && !create_rejection_receipt && ppt_json::is_string(args, "/params/template/mode", "clone") && outline &&
          outline->is_array() && outline->size() == 1 && ppt_json::is_string((*outline)[0], "/page_type", "content")) {
        return std::nullopt;
      }
    }
    return "本轮仅执行模板页型拒绝验证，预期拒绝后停止。不重试、不制作成稿、不探活或启用外部宿主。";
  }
  if (tool == "office_job" && action == "ppt_edit") {
    // Tested ahead of the turn rules below, so an edit refused as a repeat gets that more specific
    // answer. Rejection validation has already returned by then.
    if (auto repeated = repeated_refusal(args)) return repeated;
  }
  if (in_bounded_review_turn() && deck_path) {
    constexpr std::string_view kRefusal =
        "本轮仅按顺序读回当前PPT一次、视觉审校一次，然后报告真实结果。不编辑、重建或重复检查；审校失败也不扩大本轮范围。";
    if (!last_readback) {
      if (tool == "office_job" && action == "inspect_ppt" && is_deck(target)) return std::nullopt;
      return std::string(kRefusal);
    }
    if (tool == "inspect_deck" && !last_review && readback_current() && is_deck(ppt_json::canonical_at(args, "/path", workspace))) {
      return std::nullopt;
    }
    return std::string(kRefusal);
  }
  // This refuses every tool, reading tools included. The single review, diagnosis and restore
  // turns are not caught, because review_complete_report gives none for them.
  if (review_complete_report()) {
    return "当前版本已完成结构读回与逐页视觉审校，只剩字体或宿主外部门禁。本轮停止重复读回、审校或编辑，保留未完成结论。";
  }
  if (single_review_turn && deck_path) {
    if (tool == "inspect_deck" && !last_review && is_deck(ppt_json::canonical_at(args, "/path", workspace))) return std::nullopt;
    return "本轮只允许对当前文件执行一次inspect_deck并报告结果，不编辑、重建或重复审校。";
  }
  if (read_only_diagnosis && deck_path) {
    if (tool == "office_job" && action == "inspect_ppt" && is_deck(target)) return std::nullopt;
    if (tool == "ppt_preflight" && is_deck(ppt_json::canonical_at(args, "/target", workspace))) return std::nullopt;
    if (prompts_is_read_tool(tool)) return std::nullopt;
    return "本次用户仅授权只读诊断。只可读取当前PPT及资料或执行当前文件的inspect_ppt/ppt_preflight，不运行inspect_deck、写回验收"
           "状态、编辑、重新创建、研究或宿主桥。未通过的整稿门禁仍保留。";
  }
  // Without an open run state the remaining deck rules do not apply and the call passes.
  if (!run_state_open) return std::nullopt;
  if (restore_only) {
    if (tool == "office_job" && is_deck(target)) {
      // The two permitted calls exclude each other: the restore op until it is done, inspect_ppt
      // afterwards. This keeps the restore from being repeated.
      if (restore_done && action == "inspect_ppt") return std::nullopt;
      if (!restore_done && action == "ppt_edit" && prompts_single_op(args, prompts_restore_op(*this))) return std::nullopt;
    }
    if (prompts_is_read_tool(tool)) return std::nullopt;
    return fmt::format("本轮仅执行受限模板依赖恢复 {}，成功后只读inspect_ppt。不重做、不编辑正文、不渲染、不走宿主桥；整稿仍未验收。",
                       prompts_restore_op(*this));
  }
  if (tool == "office_job") {
    if (auto contract = residue_repair_contract()) {
      // While the contract holds, even inspect_ppt on the right deck is refused, because reading
      // again would not clear the residue.
      if (action != "ppt_edit") {
        return "当前真实断点是克隆页提示残留；请按当前工具参数合同执行 ppt_edit/replace_template_text，不能反复 inspect_ppt 或重新创建。";
      }
      const Json* variants = ppt_json::member(*contract, "/properties/params/properties/ops/items/anyOf");
      const Json* ops = ppt_json::member(args, "/params/ops");
      // Each op must fit some variant, so one wrong op refuses the whole call and no part of it is
      // applied. An empty list is tested separately, as all_of is true for it.
      const bool fits = is_deck(target) && variants && ops && ops->is_array() && !ops->empty() &&
                        std::all_of(ops->begin(), ops->end(), [&](const Json& op) { return prompts_op_matches(op, *variants); });
      if (!fits) return std::string(kResidueSlotRefusal);
    }
  }
  // Probing is refused both as its own tool and as an office_job action, since either would begin
  // template work anew beside the bound deck. Rejection validation, which needs such calls, was
  // handled at the top.
  if (deck_path && (tool == "template_probe" ||
                    (tool == "office_job" && (action == "ppt_create" || action == "template_probe")))) {
    return fmt::format("继续任务须复用 {} 及其 run_state；按 next_step 进行验收或单页修复。", deck_path->string());
  }
  return std::nullopt;
}

}  // namespace agent

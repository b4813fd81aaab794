/*
 * Steers a run that works on a PPT deck, from the deck's recorded state and not from what the
 * model says. bind_ppt_continuation finds the deck a session is bound to and fills a
 * PptContinuationState, which the other functions only read. The report functions end a turn with
 * a fixed text once that state settles it, and restrict_ppt_tool_surface and narrow_office_job cut
 * the offered tools and the office_job schema down to what the turn allows. ppt_progress_signature
 * and ppt_compaction_keep serve a long run: one makes its progress comparable, the other picks the
 * messages that stay in a request.
 */
#include "agent/run/ppt_driver.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/run/deck_services.h"
#include "agent/run/ppt_json.h"
#include "agent/run/run_intent.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/message.h"

namespace agent {

using oxv::Json;
using agent_records::message::AgentMessage;

// The extern is needed because a const at namespace scope is otherwise local to its translation
// unit.
extern const std::string_view kPptCompactionNotice =
    "较早的助手/工具往返已从本次模型请求中省略，完整记录仍保存在会话。用户指令完整保留，不能据此重新创建PPT或宣称历史检查已通"
    "过。以当前文件、SHA绑定的resolved/run_state和下面的续作断点为准；需要旧资料时读取原文件。";
extern const std::string_view kRestoredPrintSettingsPhrase = "已由内置引擎恢复原模板讲义依赖和备注纸张设置";
extern const std::string_view kRestoredMediaPhrase = "已由内置引擎恢复原模板历史矢量素材关系";

namespace {

// An absent value gives JSON null, so a report or signature built without a run state still has
// all its fields.
Json driver_copy(const std::optional<Json>& value, std::string_view pointer) {
  return value ? ppt_json::copy(*value, pointer) : Json(nullptr);
}


// An enum of one value pins the argument: the model can repeat the given string but not choose
// another.
Json driver_string_enum(std::string value) { return Json{{"type", "string"}, {"enum", {std::move(value)}}}; }

// {"type":"object","properties":{"action","params","timeout_ms"},"required":["action","params"],...}
Json driver_office_job_schema(std::string action, Json params) {
  // timeout_ms is offered but not required, and any further key is refused by
  // additionalProperties.
  return Json{{"type", "object"},
              {"properties",
               {{"action", driver_string_enum(std::move(action))},
                {"params", std::move(params)},
                {"timeout_ms", {{"type", "integer"}}}}},
              {"required", {"action", "params"}},
              {"additionalProperties", false}};
}

// The strict inspect_ppt schema of a bounded review (path first) or a read-only diagnosis (target first).
Json driver_strict_inspect_schema(const std::string& deck, bool path_first) {
  // Both names are pinned to the same deck, and oneOf accepts a call that gives exactly one of
  // them: neither or both does not match.
  const char* first = path_first ? "path" : "target";
  const char* second = path_first ? "target" : "path";
  Json params{{"type", "object"},
              {"properties", {{first, driver_string_enum(deck)}, {second, driver_string_enum(deck)}}},
              {"oneOf", {{{"required", {first}}}, {{"required", {second}}}}},
              {"additionalProperties", false}};
  return driver_office_job_schema("inspect_ppt", std::move(params));
}

// The view points into the tool's own JSON, so it must not outlive the tool or a change to its
// name. A tool without a string name gives an empty view.
std::string_view driver_tool_name(const Json& tool) {
  const Json* name = ppt_json::member(tool, "/function/name");
  return name && name->is_string() ? std::string_view(name->get_ref<const std::string&>()) : std::string_view();
}

// A tool whose name can't be read has the empty name, which is in none of the lists passed here,
// so it is removed too.
void driver_keep_only(std::vector<Json>& tools, std::initializer_list<std::string_view> names) {
  std::erase_if(tools, [&](const Json& tool) {
    return std::find(names.begin(), names.end(), driver_tool_name(tool)) == names.end();
  });
}

void driver_set_office_job(std::vector<Json>& tools, const Json& schema, std::string_view description) {
  for (Json& tool : tools) {
    // The contains test comes before the indexing because operator[] on a non-const object would
    // insert a null "function".
    if (driver_tool_name(tool) != "office_job" || !tool.contains("function") || !tool["function"].is_object()) continue;
    tool["function"]["parameters"] = schema;
    tool["function"]["description"] = description;
  }
}

// Completion here is that of the turn and not of the deck: a finished single-page edit reports
// "complete" and stops as finished even while whole_deck_accepted is false. Any other review ends
// as incomplete with StopReason::error.
PptReport driver_review_report(const PptContinuationState& state, std::string reply, std::string kind) {
  const bool repaired = state.single_edit_turn_complete();
  PptReport report;
  report.reply = std::move(reply);
  report.kind = std::move(kind);
  report.name = repaired ? "native_page_repair_complete" : "bounded_review_unaccepted_deck";
  report.metadata = Json{{"completion_state", repaired ? "complete" : "incomplete"},
                         {"completion_scope", repaired ? "native_page_repair" : "review"},
                         {"whole_deck_accepted", state.run_state_accepted()},
                         {"report_source", "current_correlated_inspect_deck_result"}};
  report.stop = repaired ? StopReason::finished : StopReason::error;
  return report;
}

// Three outcomes: no receipt yet, a receipt as expected, and a receipt against expectation.
std::string driver_receipt_verdict(const std::optional<bool>& receipt) {
  if (!receipt) return "未验证";
  return *receipt ? "符合预期" : "不符合预期";
}

}  // namespace

// Works in three stages: a state from the messages passed in, then one rebuilt from the session's
// stored messages, then the stored artifact record of a natively edited deck. A failure result
// means the deck can't be continued; a returned state without a deck_path means no deck is bound.
oxv::Result<PptContinuationState> bind_ppt_continuation(bool new_deck_requested, std::string_view prompt,
                                                        std::span<const AgentMessage> history,
                                                        const std::optional<std::string>& session_id,
                                                        const std::filesystem::path& workspace) {
  PptContinuationState state =
      PptContinuationState::from_prompt_and_history(new_deck_requested, prompt, history, session_id, workspace);
  if (state.rejection_validation || !session_id) return state;

  // The session's stored messages, whichever process wrote them, and the deck's files as they are now:
  // the same record a run of the same process would have built. Its run state counts only while the
  // sidecar ledger vouches for its bytes under the seal in use: after a restart too where the seal key is
  // the application home's, and only within this process where it is the process's own, so that a deck
  // accepted before the restart is reviewed again before a run may call it done.
  auto stored = office_store::office_messages(*session_id);
  // A run that does not continue a deck is not refused for a history it cannot read; it carries no deck.
  if (!stored && !is_ppt_continuation(prompt)) return state;
  if (!stored) return oxv::fail(std::move(stored.error()));
  std::vector<AgentMessage> messages;
  messages.reserve(stored->size());
  for (auto& message : *stored) messages.push_back(std::move(message.msg));
  std::error_code ec;
  if (!is_ppt_continuation(prompt)) {
    // A run that does not continue the deck is held by it only once it touches or claims it.
    auto carried = std::make_shared<PptContinuationState>(
        PptContinuationState::from_session_history(messages, session_id, workspace));
    // The refusal log is taken over even when the deck itself is not carried because its file is
    // gone or lies outside the workspace.
    state.refusal_log = carried->refusal_log;
    if (carried->deck_path && std::filesystem::is_regular_file(*carried->deck_path, ec)) {
      auto root = oxv::fs::canonical(workspace);
      // A workspace that can't be resolved only leaves the deck uncarried, whereas a run that does
      // continue a deck fails on it below.
      if (root && oxv::fs::is_within(*carried->deck_path, *root)) state.carried = std::move(carried);
    }
    return state;
  }
  PptContinuationState rebuilt =
      PptContinuationState::from_prompt_and_history(new_deck_requested, prompt, messages, session_id, workspace);
  // A deck outside the workspace refuses the run, but one whose file no longer exists does not:
  // the state built from the passed history then stays in place.
  if (rebuilt.deck_path) {
    OXV_TRY(auto root, oxv::fs::canonical(workspace));
    if (!oxv::fs::is_within(*rebuilt.deck_path, root)) return oxv::fail("ppt_continuation_target_outside_workspace");
    if (std::filesystem::is_regular_file(*rebuilt.deck_path, ec)) state = std::move(rebuilt);
  } else if (!rebuilt.refusal_log.empty()) {
    state.refusal_log = rebuilt.refusal_log;
  }

  // A natively edited deck binds only when the file, its binding and its run state still agree.
  const auto services = deck_services();
  auto artifact = services->artifact_state(*session_id);
  // An unreadable, absent or non-object record counts as no natively edited deck, so the state
  // found so far stands. From the is_native test on, a mismatch is an error instead.
  if (!artifact || !*artifact || !(*artifact)->is_object()) return state;
  const Json& record = **artifact;
  const Json resolved = driver_copy(record, "/resolved_params");
  if (!services->is_native(resolved)) return state;
  const std::string output = ppt_json::string_at(record, "/output_path").value_or(std::string());
  OXV_TRY(auto output_path, oxv::fs::canonical(std::filesystem::path(output)));
  OXV_TRY(auto root, oxv::fs::canonical(workspace));
  if (ppt_json::string_at(record, "/canvas_mode") != "editable_ooxml" || !oxv::fs::is_within(output_path, root)) {
    return oxv::fail("native_pptx_continuation_target_unavailable");
  }
  auto existing = services->read_existing(output_path);
  if (!existing) return oxv::fail("native_pptx_continuation_target_unavailable");
  const auto artifact_sha = ppt_json::string_at(record, "/artifact_revision");
  // The binding may stand in the resolved parameters or at the top of the record; the first place
  // wins and the second is read only when the first gives null.
  Json binding = driver_copy(record, "/resolved_params/native_pptx_binding");
  if (binding.is_null()) binding = driver_copy(record, "/native_pptx_binding");
  // The test for a missing artifact_sha is needed on its own, since two absent optionals compare
  // equal and a record and file both without a hash would otherwise agree.
  if (!artifact_sha || ppt_json::string_at(*existing, "/pptx_sha256") != artifact_sha ||
      !oxv::json::same_json(driver_copy(*existing, "/native_pptx_binding"), binding)) {
    return oxv::fail("native_pptx_continuation_binding_conflict");
  }
  // The deck is put into the state before current_run_state is called, because that call takes no
  // arguments and has only the state to go by. qa_required is set whatever the record says about
  // earlier checks.
  state.deck_path = std::move(output_path);
  state.deck_sha256 = artifact_sha;
  state.deck_attempted = true;
  state.qa_required = true;
  auto run_state = state.current_run_state();
  if (!run_state) return oxv::fail("native_pptx_continuation_state_conflict");
  // Only a literal true closes the run state. A missing, null or non-boolean qa_accepted leaves it
  // open, so the deck still counts as unaccepted.
  const Json* accepted = ppt_json::member(*run_state, "/qa_accepted");
  if (!(accepted && accepted->is_boolean() && accepted->get<bool>())) state.run_state_open = true;
  return state;
}

// The cases are tried in order: the rejection diagnosis, which never reaches the later ones, then
// a review turn, then a review whose remaining blockers are external. No value means that none of
// them is settled yet.
std::optional<PptReport> ppt_deterministic_report(const PptContinuationState& state) {
  if (state.rejection_validation) {
    const auto& e = state.edit_rejection_receipt;
    const auto& c = state.create_rejection_receipt;
    // Here !e means that no receipt has come, not that it was false. The report waits while a pass
    // is still possible: with e true and c absent, or with e absent and c absent or true. One
    // false receipt is enough to report, so e absent with c false gives a failed report at once.
    if ((e == true && !c) || (!e && c != false)) return std::nullopt;
    const bool passed = e == true && c == true;
    PptReport report;
    report.reply = fmt::format(
        "本轮模板页型拒绝验证{}。\n封面正文修订拒绝：{}。\n克隆源页改标拒绝：{}。\n诊断已停止，不继续制作、修复或调用宿主桥。此结论仅限"
        "拒绝验证，不代表PPT整稿通过验收。",
        passed ? "通过" : "未通过", driver_receipt_verdict(e), driver_receipt_verdict(c));
    report.kind = "ppt_template_rejection_diagnostic_report";
    report.metadata = Json{{"completion_state", passed ? "complete" : "incomplete"},
                           {"diagnostic_only", true},
                           {"whole_deck_accepted", false},
                           {"report_source", "current_correlated_tool_rejections"}};
    report.stop = passed ? StopReason::finished : StopReason::error;
    return report;
  }

  const bool bounded = state.in_bounded_review_turn();
  if (state.single_review_turn || bounded) {
    const bool single_edit = state.in_single_edit_turn();
    // A readback turn takes precedence over a single edit when both hold; a plain visual review is
    // what remains.
    const std::string kind = state.readback_review_turn ? "ppt_bounded_readback_review_report"
                             : single_edit              ? "ppt_bounded_post_edit_review_report"
                                                        : "ppt_single_visual_review_report";
    // A readback that was tried but does not match the current file ends the turn here, before the
    // visual result is looked at.
    if (bounded && state.last_readback && !state.readback_current()) {
      return driver_review_report(state,
                                  "本轮已尝试一次结构读回，但未取得当前PPT版本的成功回执，不继续视觉审校或重复工具。文件未获完整验收，"
                                  "保留未完成结论。",
                                  kind);
    }
    const auto sha = state.deck_file_sha256();
    // A bounded turn needs its readback before its review can be reported, while a plain single
    // review needs only the review. Without a deck path or a readable file hash there is nothing
    // to tie the result to, and control falls through to the last case.
    if ((!bounded || state.last_readback) && state.last_review && state.deck_path && sha) {
      const Json& review = *state.last_review;
      const auto run_state = state.current_run_state();
      std::string a;
      if (single_edit && state.edited) a = "已完成原位编辑，成功结构读回当前文件，并";
      else if (state.readback_review_turn) a = "已成功结构读回当前文件，并";
      // The review counts for the current file only if it was carried out, was complete and names
      // the hash the file has now. Otherwise the report is still given, but says that the verdict
      // can't be used.
      const bool review_current = ppt_json::string_at(review, "/status") == "inspected" &&
                                  driver_copy(review, "/inspection_complete") == Json(true) &&
                                  ppt_json::string_at(review, "/pptx_sha256") == sha;
      const std::string b = review_current ? "当前版本的逐页视觉审校已完成" : "当前版本的视觉审校未完成或版本已变化，不能沿用审校结论";
      // Without recorded open steps a substitute is built from the next step and the pages not
      // passed. An empty list is not null and is shown as it is. A page without qa_status counts
      // as open: of three pages marked "passed", "failed" and nothing, the last two are listed.
      Json open = driver_copy(run_state, "/open_steps");
      if (open.is_null()) {
        Json pages = Json::array();
        if (const Json* all = run_state ? ppt_json::member(*run_state, "/pages") : nullptr; all && all->is_array()) {
          for (const Json& page : *all) {
            if (ppt_json::string_at(page, "/qa_status") != "passed") pages.push_back(page);
          }
        }
        open = Json{{"next_step", driver_copy(run_state, "/next_step")}, {"pages_needing_review_or_repair", std::move(pages)}};
      }
      // The default says that nothing was edited. A completed single edit is tested before a
      // merely attempted one, because the weaker sentence would fit both.
      std::string t = "本轮没有编辑或重新创建PPT";
      if (state.single_edit_turn_complete()) t = "本轮指定页面修订已完成，整稿仍需继续验收";
      else if (single_edit && state.edited) t = "本轮原位修订子步骤已结束，整稿验收结论仍以当前门禁为准";
      // "unknown" covers both an absent run state and one without a next_step text.
      const std::string next = run_state ? ppt_json::string_at(*run_state, "/next_step").value_or("unknown") : "unknown";
      std::string reply = fmt::format(
          "本轮{}已执行一次 inspect_deck，{}。\n文件：{}\n当前 SHA-256：{}\n视觉结果：通过 {} 页、警告 {} 页、失败 {} 页。\n当前整稿 "
          "qa_accepted={}，下一步={}，未完成项={}。{}，不继续重复读回、审校或编辑；视觉审校不替代字体或原生宿主门禁。",
          a, b, state.deck_path->string(), *sha, oxv::json::compact(driver_copy(review, "/passed")),
          oxv::json::compact(driver_copy(review, "/warned")), oxv::json::compact(driver_copy(review, "/failed")),
          oxv::json::compact(driver_copy(run_state, "/qa_accepted")), next, oxv::json::compact(open), t);
      return driver_review_report(state, std::move(reply), kind);
    }
  }
  if (auto text = state.review_complete_report()) {
    return driver_review_report(state, std::move(*text), "ppt_fresh_review_external_blockers");
  }
  return std::nullopt;
}

// Ends a run that could not go on: the state demands a tool that is not among the offered ones. No
// value when nothing is demanded or the tool is there. The report's name is the tool that was
// lacking.
std::optional<PptReport> ppt_unavailable_step_report(const PptContinuationState& state, const std::vector<Json>& offered) {
  const auto tool = state.required_next_tool(false);
  if (!tool || std::any_of(offered.begin(), offered.end(), [&](const Json& t) { return driver_tool_name(t) == *tool; })) {
    return std::nullopt;
  }
  PptReport report;
  report.reply = fmt::format("PPTX 已保存，仍未通过完整验收。下一步需要调用 {}，但本次运行没有提供这个工具，无法继续检查或修复，"
                             "已停止而不重复调用。保留当前文件和未完成门禁。文件：{}",
                             *tool, state.deck_path ? state.deck_path->string() : std::string("未知"));
  report.kind = "ppt_qa_unavailable_step";
  report.name = *tool;
  report.metadata = Json{{"completion_state", "incomplete"}};
  report.stop = StopReason::error;
  return report;
}

std::optional<PptReport> ppt_restore_report(const PptContinuationState& state) {
  if (!state.restore_only || !state.restore_done || !state.structure_verified || state.read_only_diagnosis ||
      !state.deck_path) {
    return std::nullopt;
  }
  // The file is hashed now and compared with the hash held in the state, so a file changed since
  // that hash was recorded gets no report of a finished repair.
  const auto sha = state.deck_file_sha256();
  if (!sha || state.deck_sha256 != sha) return std::nullopt;
  const auto run_state = state.current_run_state();
  if (!run_state) return std::nullopt;
  std::string_view phrase;
  // The wording differs by what was restored and by whether the file had to be changed; the two
  // phrases for a real change are the constants above.
  if (state.restore_print_settings) {
    phrase = state.restore_no_changes ? "已确认原模板讲义依赖和备注纸张，不需要重复修改" : kRestoredPrintSettingsPhrase;
  } else {
    phrase = state.restore_no_changes ? "已确认原模板矢量素材关系，不需要重复修改" : kRestoredMediaPhrase;
  }
  PptReport report;
  report.reply = fmt::format(
      "本轮{}，并成功读回当前 PPT 文件。\n文件：{}\n当前 SHA-256：{}\n模板依赖修复子步骤已完成，幻灯片与讲稿未重做。整稿仍未通过完整"
      "验收，下一步为 {}；本轮未运行视觉或宿主复检，不能沿用旧版验收结论。",
      phrase, state.deck_path->string(), *sha, ppt_json::string_at(*run_state, "/next_step").value_or("inspect_deck"));
  report.kind = "ppt_template_media_step_report";
  report.name = "repair_step_finished_unaccepted_deck";
  report.metadata = Json{{"repair_step_finished", true},
                         {"completion_state", "incomplete"},
                         {"report_source", "correlated_tool_results_and_current_revision"}};
  // The repair step is finished but the deck is not accepted, hence repair_step_finished true
  // beside "incomplete" and an error stop.
  report.stop = StopReason::error;
  return report;
}

// Narrows the list by the first mode that fits: rejection diagnosis, bounded review, single
// review, read-only diagnosis, restore. A turn in none of these keeps its list unchanged.
void restrict_ppt_tool_surface(const PptContinuationState& state, std::vector<Json>& tools) {
  const bool deck = state.deck_path.has_value();
  if (state.rejection_validation) {
    driver_keep_only(tools, {"template_probe", "office_job"});
    for (Json& tool : tools) {
      if (driver_tool_name(tool) != "office_job") continue;
      // The action's enum is replaced in place and the rest of the office_job schema is left
      // alone. The pointer is tested first because a tool may lack that path.
      if (Json* action = oxv::json::pointer(tool, "/function/parameters/properties/action"); action && action->is_object()) {
        (*action)["enum"] = Json{"inspect_ppt", "ppt_edit", "ppt_create"};
      }
    }
    return;
  }
  const bool bounded = state.in_bounded_review_turn();
  if (bounded && deck) {
    // A bounded turn offers just the tool its state asks for next. When nothing is asked for, the
    // list becomes empty and the model can only answer in text.
    const auto tool = state.required_next_tool(false);
    std::erase_if(tools, [&](const Json& t) { return !tool || driver_tool_name(t) != *tool; });
    if (tool == "office_job") {
      driver_set_office_job(tools, driver_strict_inspect_schema(state.deck_path->string(), true),
                            "本轮先读回当前文件一次，然后视觉审校一次并停止，不编辑或重复读回。历史修复断点不扩大当前范围。");
    }
    return;
  }
  if (!bounded && state.single_review_turn && deck) {
    // Before the review only inspect_deck is left; once a result is stored nothing is left, which
    // holds the turn to one review.
    std::erase_if(tools, [&](const Json& t) { return state.last_review || driver_tool_name(t) != "inspect_deck"; });
    return;
  }
  const bool diagnosis = deck && state.read_only_diagnosis;
  if (!diagnosis) {
    // Outside a diagnosis, a restore with an open run state loses every tool but office_job, the
    // reading tools and plan.
    if (state.run_state_open && state.restore_only) driver_keep_only(tools, {"office_job", "read", "ls", "glob", "grep", "plan"});
    return;
  }
  driver_keep_only(tools, {"office_job", "ppt_preflight", "read", "ls", "glob", "grep", "plan"});
  driver_set_office_job(tools, driver_strict_inspect_schema(state.deck_path->string(), false),
                        "本次为只读诊断：仅用inspect_ppt读取当前文件，通过target或path指定，不走 active/外部宿主，不编辑PPT或验收"
                        "状态。用户要求执行一次时只执行一次，随后如实报告未完成的整稿门禁。历史生成和修复指令不扩大本次授权。");
}

// Binds office_job to the one step the state calls for, with restoring first, residue repair
// second and reading the file last. The result tells whether a step was chosen; it is true even if
// the list holds no office_job to change.
bool narrow_office_job(const PptContinuationState& state, std::vector<Json>& tools) {
  std::optional<Json> schema;
  std::string description;
  const auto sha = state.deck_path ? state.deck_file_sha256() : std::nullopt;
  // The hash is a condition because the schema pins expected_sha256 to it. With an unreadable file
  // this branch is passed over and the later ones are tried.
  if (state.run_state_open && state.restore_only && !state.restore_done && state.deck_path && !state.read_only_diagnosis &&
      sha) {
    const std::string op = state.restore_print_settings ? "restore_template_print_settings" : "restore_template_media";
    // The operation is fixed, so the model supplies only the template's hash as 64 hexadecimal
    // digits; minItems and maxItems of 1 allow a single operation per call.
    Json item{{"type", "object"},
              {"properties",
               {{"op", driver_string_enum(op)},
                {"expected_template_sha256", {{"type", "string"}, {"pattern", "^[a-fA-F0-9]{64}$"}}}}},
              {"required", {"op", "expected_template_sha256"}},
              {"additionalProperties", false}};
    Json params{{"type", "object"},
                {"properties",
                 {{"target", driver_string_enum(state.deck_path->string())},
                  {"expected_sha256", driver_string_enum(*sha)},
                  {"ops", {{"type", "array"}, {"minItems", 1}, {"maxItems", 1}, {"items", std::move(item)}}}}},
                {"required", {"target", "expected_sha256", "ops"}},
                {"additionalProperties", false}};
    schema = driver_office_job_schema("ppt_edit", std::move(params));
    description = fmt::format(
        "本轮仅恢复原模板依赖。执行 {}，使用原模板 SHA 和当前稿 expected_sha256，保持所有幻灯片/讲稿不变；完整克隆合同由当前 SHA "
        "绑定侧车恢复。写回后只读 inspect_ppt，旧字体、视觉与宿主验收不能沿用。",
        op);
  } else if (auto contract = state.residue_repair_contract()) {
    schema = std::move(*contract);
    description =
        "当前 PPT 续作断点是克隆页提示残留修复。必须按给定目标文件、失败页 index 和精确文本槽执行 ppt_edit / "
        "replace_template_text，保留模板原框和字号。根据已读取资料将写作提示改成凝练的业务内容，保留事实，不得仅删词或改写成另一句"
        "提示；完整生成参数由后端恢复，无需重建。编辑后再进行同一文件新版本审校。";
  } else if (state.deck_path && !state.structure_verified && !state.read_only_diagnosis && !state.single_review_turn &&
             !state.readback_review_turn) {
    // Only target is accepted here, unlike the schemas of a bounded review or diagnosis, which
    // take path or target.
    Json params{{"type", "object"},
                {"properties", {{"target", driver_string_enum(state.deck_path->string())}}},
                {"required", {"target"}},
                {"additionalProperties", false}};
    schema = driver_office_job_schema("inspect_ppt", std::move(params));
    description =
        "当前 PPTX 尚未完成同一文件版本的结构读取。必须调用 inspect_ppt 读取给定 target；使用本地 DirectEngine，不修改或重新创建 "
        "PPT。读取后按真实 run_state 继续；外部字体或宿主条件仍保留未验收。";
  }
  if (!schema) return false;
  driver_set_office_job(tools, *schema, description);
  return true;
}

// Two equal texts mean that the file's bytes, its inspected flag and the listed parts of the run
// state are all unchanged between two calls. An edit alters artifact_revision and a first
// successful readback alters inspected. An unreadable file or missing run state gives nulls, not a
// failure.
std::string ppt_progress_signature(const PptContinuationState& state) {
  const auto sha = state.deck_file_sha256();
  const auto run_state = state.current_run_state();
  return oxv::json::compact(Json{{"artifact_revision", sha ? Json(*sha) : Json(nullptr)},
                                 {"inspected", state.structure_verified},
                                 {"next_step", driver_copy(run_state, "/next_step")},
                                 {"completed_steps", driver_copy(run_state, "/completed_steps")},
                                 {"open_steps", driver_copy(run_state, "/open_steps")},
                                 {"pages", driver_copy(run_state, "/pages")}});
}

// Gives one flag per message, in the form RequestMessages::body_text takes as keep, or no value
// when nothing is to be left out. size_of receives an index into messages.
std::optional<std::vector<char>> ppt_compaction_keep(const std::vector<AgentMessage>& messages,
                                                     const std::function<std::size_t(std::size_t)>& size_of) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Only assistant and tool messages count, since only they can be dropped; long user
    // instructions never trigger compaction. A total exactly at the budget is still sent whole.
    if (messages[i].role == "assistant" || messages[i].role == "tool") total += size_of(i);
  }
  if (total <= kPptRecentExecutionBudget) return std::nullopt;

  // An exchange: an assistant message and the tool messages right after it.
  struct Exchange {
    std::size_t begin, end, size;
  };
  std::vector<Exchange> exchanges;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Messages outside an exchange, such as user messages or a tool message with no assistant
    // message before it, are never listed here and so are kept. For user, assistant, tool, tool,
    // user the one exchange has begin 1 and end 4.
    if (messages[i].role != "assistant") continue;
    Exchange exchange{i, i + 1, size_of(i)};
    while (exchange.end < messages.size() && messages[exchange.end].role == "tool") exchange.size += size_of(exchange.end++);
    exchanges.push_back(exchange);
    // Steps to the last tool message, so that the loop's own increment lands on the first message
    // after the exchange.
    i = exchange.end - 1;
  }
  // The result of a call in its exchange: the tool message with the call's id and name.
  auto result_of = [&](const Exchange& exchange, const agent_records::message::ToolCall& call) -> const AgentMessage* {
    for (std::size_t i = exchange.begin + 1; i < exchange.end; ++i) {
      const AgentMessage& m = messages[i];
      // A tool message without a name is matched by its id alone; one with a different name is not
      // taken as the result.
      if (m.tool_call_id == call.id && (!m.name || *m.name == call.function.name)) return &m;
    }
    return nullptr;
  };
  auto has_call = [&](const Exchange& exchange, const std::function<bool(const agent_records::message::ToolCall&, const AgentMessage*)>& test) {
    for (const auto& call : messages[exchange.begin].tool_calls) {
      if (test(call, result_of(exchange, call))) return true;
    }
    return false;
  };
  auto office_action = [](const agent_records::message::ToolCall& call) {
    return ppt_json::string_at(call.parsed_args(), "/action").value_or(std::string());
  };
  auto succeeded = [](const AgentMessage* result) { return result && tool_result_ok(result->content.value_or("")); };
  // Each test picks the newest exchange that meets it: the last of all, the last with tool calls,
  // the last successful create or edit, the last successful inspect_ppt, and the last inspect_deck
  // and plan with a result. For those final two a failed result counts as well, as only its
  // presence is tested.
  const std::vector<std::function<bool(const Exchange&)>> pins = {
      [](const Exchange&) { return true; },
      [&](const Exchange& e) { return !messages[e.begin].tool_calls.empty(); },
      [&](const Exchange& e) {
        return has_call(e, [&](const agent_records::message::ToolCall& c, const AgentMessage* r) {
          const std::string action = office_action(c);
          return c.function.name == "office_job" && (action == "ppt_create" || action == "ppt_edit") && succeeded(r);
        });
      },
      [&](const Exchange& e) {
        return has_call(e, [&](const agent_records::message::ToolCall& c, const AgentMessage* r) {
          return c.function.name == "office_job" && office_action(c) == "inspect_ppt" && succeeded(r);
        });
      },
      [&](const Exchange& e) {
        return has_call(e, [](const agent_records::message::ToolCall& c, const AgentMessage* r) { return c.function.name == "inspect_deck" && r; });
      },
      [&](const Exchange& e) {
        return has_call(e, [](const agent_records::message::ToolCall& c, const AgentMessage* r) { return c.function.name == "plan" && r; });
      },
  };
  std::vector<char> kept_exchange(exchanges.size(), 0);
  std::size_t budget = kPptRecentExecutionBudget;
  auto take = [&](std::size_t i) {
    kept_exchange[i] = 1;
    // The subtraction stops at zero because the budget is unsigned and would wrap round to a huge
    // value. Pinned exchanges are kept even beyond it: with 100 left, sizes 70 and 60 leave 30 and
    // then 0.
    budget -= std::min(budget, exchanges[i].size);
  };
  bool any = false;
  for (const auto& pin : pins) {
    // Searches from the newest back and stops at the first match. An exchange already kept by an
    // earlier test satisfies this one without being charged again.
    for (std::size_t i = exchanges.size(); i-- > 0;) {
      if (!pin(exchanges[i])) continue;
      if (!kept_exchange[i]) take(i);
      any = true;
      break;
    }
  }
  // Fills what is left of the budget from the newest back and stops at the first exchange that
  // does not fit, even if an older one would. With 50 left and sizes 30, 40 and 10 from newest to
  // oldest, only the 30 is added, so the unpinned part has no gaps.
  for (std::size_t i = exchanges.size(); i-- > 0;) {
    if (kept_exchange[i]) continue;
    if (exchanges[i].size > budget && any) break;
    take(i);
    any = true;
  }
  std::vector<char> keep(messages.size(), 1);
  bool dropped = false;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (kept_exchange[i]) continue;
    // An exchange is dropped as a whole, so no tool result stays in the request without the
    // assistant message that called it.
    for (std::size_t m = exchanges[i].begin; m < exchanges[i].end; ++m) keep[m] = 0;
    dropped = true;
  }
  // Possible even over the budget, when the pinned exchanges are all there are.
  if (!dropped) return std::nullopt;
  return keep;
}

}  // namespace agent

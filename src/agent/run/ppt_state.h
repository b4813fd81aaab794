// What a deck-making run knows about its deck (path and SHA-256), what the user limited the turn to,
// and which proofs exist for the current file version: the structure read-back, the visual review and
// the acceptance the deck engine records in the deck's run-state sidecar. From it come the texts that
// steer the model (continuation breakpoint, delivery gates, review reports), the tool it must call next,
// the narrowed office_job schemas and the guard that refuses calls outside the turn. The run loop builds
// one per run and the settle stage feeds it every tool exchange. Every verdict re-reads the deck and its
// sidecars as they are now; nothing is cached and nothing is written. A sidecar counts only while its
// bytes are the ones the program last wrote for the run's session (its sidecar ledger): a file rewritten
// by the model, through any tool, proves nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"
#include "office_store/sidecar_ledger.h"

namespace agent {

// Step identifiers of the deck's acceptance pipeline, in order; the last-but-two and the last are the
// external conditions.
inline constexpr std::string_view kPptPipelineSteps[] = {
    "page_ir_contract", "pptx_package", "source_page_order", "page_roles", "placeholder_residue", "pdf_render",
    "png_render",       "geometric_qa", "font_audit",        "visual_qa",  "host_repair_dialog"};
inline constexpr std::string_view kPptRunStateSchema = "oxvantis.ppt_run_state.v1";
// How the deck review's error begins when its model kept answering in a form that cannot be read; the
// run stops on it instead of asking for the same review again.
inline constexpr std::string_view kReviewUnreadableLead = "审校模型没有按要求的格式作答";
// How office_job's refusal opens when the session's deck was changed outside the program and the user
// did not take that version over: the run ends on that refusal.
inline constexpr std::string_view kExternalEditKeptLead = "这份演示在上一轮之后已在其他程序中被修改";
// The delivery failure of a deck whose acceptance was recorded under a seal that no longer verifies:
// where the program's seal key is its process's own (office_store/sidecar_ledger.h), acceptance does
// not outlive a restart.
inline constexpr std::string_view kReviewAgainAfterRestart =
    "本次 PPT 的文件此前已通过验收，但那是程序重启前的结论；重启后验收只对本次运行有效，须在本次运行中对同一文件重新执行 "
    "inspect_deck 审校当前版本，通过后才能标记任务完成。";

struct PptContinuationState {
  std::vector<uint64_t> edited_pages;
  std::optional<std::filesystem::path> deck_path;
  std::optional<std::string> deck_sha256;
  std::optional<oxv::Json> last_review;
  std::optional<oxv::Json> last_readback;
  bool deck_requested = false;
  bool deck_attempted = false;
  std::string attempted_action;  // the deck-producing office_job action last called: "ppt_create" or "ppt_open_existing"
  bool structure_verified = false;
  bool qa_required = false;
  bool run_state_open = false;
  bool read_only_diagnosis = false;
  bool restore_only = false;
  bool restore_print_settings = false;
  bool restore_done = false;
  bool restore_no_changes = false;
  bool edited = false;
  bool single_review_turn = false;
  bool readback_review_turn = false;
  bool content_revision_turn = false;
  bool single_edit_turn = false;
  bool rejection_validation = false;
  // The reason of the last ppt_preflight that refused the request (its first error code, or its error
  // text), cleared by one that passes: a run that stops there is told the preflight refused, not that a
  // deck creation it never called failed.
  std::optional<std::string> preflight_refusal;
  std::optional<bool> edit_rejection_receipt;
  std::optional<bool> create_rejection_receipt;
  // The session whose sidecar ledger vouches for the deck's sidecars; without one none is trusted.
  std::optional<std::string> session_id;
  // The session's workspace: a relative path in a tool's arguments names a file there, as the tools
  // themselves resolve it.
  std::optional<std::filesystem::path> workspace;
  // Edits of the deck that its editor refused, each {"op", "page", "object_id", "reason"}, and the edits
  // that stand, each {"op", "page", "object_id"}, in call order. A refused edit stays until an edit with
  // the same op on the same page is applied. Carried from the history: a continuation of the same
  // request has not done what was refused before.
  // A refusal is recorded whichever layer refused the op: the native editor (its own judgement of each
  // op), the office_job gates or the deck engine (the refusal's text; the ops it names, else every op
  // of the call). The run's own call guard is not a refusal of the edit.
  // Only the run's own: the history's edits were reported by the runs that asked for them (its refusals
  // still turn a repeat away, and a repeat turned away is this run's refused edit again).
  // An entry may also hold "object", the object as the user sees it ("标题「…」"), when the editor named it.
  std::vector<oxv::Json> refused_edits;
  std::vector<oxv::Json> standing_edits;
  // Edits of the run that were not applied only because another op of their batch was refused (the batch
  // is one transaction), each {"op", "page", "object_id"} and maybe "object"; settled like a refused edit.
  std::vector<oxv::Json> unapplied_edits;
  // The run's edits since its last edit that changed or was refused anything, that each changed nothing
  // (the editor's unchanged answer), each {"ops", "output_path", "output_sha256"}; and whether the run's
  // last final answer claims an edit made. Together they question a reply that claims a repair.
  std::vector<oxv::Json> trailing_unchanged;
  bool reply_claims_edit = false;
  // Every refusal seen, by the run and in the replayed history, each {"tool_call_id", "target",
  // "deck_sha256", "op", "refusal"} as office_store/refused_edits.h stores them: the same op on the same
  // deck version is turned away before it runs. `stored_refusals` are the session's stored entries the
  // replay takes in place of judging a stored call again; `unstored_refusals` are the run's new ones,
  // which the caller stores and clears (a replay adds none).
  std::vector<oxv::Json> refusal_log;
  std::vector<oxv::Json> stored_refusals;
  std::vector<oxv::Json> unstored_refusals;
  // Edits of a deck that ran and changed nothing (the editor's unchanged answer, nothing refused), each
  // {"target", "deck_sha256", "run_state_sha256", "params", "answer"}: the canonical deck path, the deck
  // version and the run-state bytes the edit ran on (null without a run state), the call's params without
  // "target" and "expected_sha256", and the answer as the editor gave it. Not refusals (nothing was
  // refused) and not edits that stand; the same edit on the same deck version under the same run state
  // is answered with the earlier answer and a stop hint instead of running again. The answer names both
  // digests, so the replayed history carries these without a store of their own.
  std::vector<oxv::Json> unchanged_edits;
  // A review of the run that failed pages of a deck the record does not follow (the record may have no
  // deck at all): {"path", "pptx_sha256", "failed"}. It holds the run until a later review of the same
  // file passes.
  std::optional<oxv::Json> failed_review;
  // The session's deck as its stored history and run-state file leave it, for a run whose prompt does
  // not continue it: such a run is held by it only once it touches the deck (a tool call naming the deck
  // or its sidecars) or its final reply claims a deck done. Then the record takes it over.
  std::shared_ptr<const PptContinuationState> carried;
  // The deck review's error when its model did not answer in the required form; set by the exchange
  // that reported it, never carried over from the history.
  std::optional<std::string> review_unreadable;
  // office_job's refusal when the deck was changed outside the program and the user did not take that
  // version over; set by the exchange that reported it, never carried over from the history.
  std::optional<std::string> external_edit_kept;

  static PptContinuationState from_prompt_and_history(bool new_deck_requested, std::string_view prompt,
                                                      std::span<const agent_records::message::AgentMessage> history,
                                                      std::optional<std::string> session_id = std::nullopt,
                                                      std::optional<std::filesystem::path> workspace = std::nullopt);
  // The record of the session's history alone, with no turn limits: its deck, proofs and refusals.
  static PptContinuationState from_session_history(std::span<const agent_records::message::AgentMessage> history,
                                                   std::optional<std::string> session_id = std::nullopt,
                                                   std::optional<std::filesystem::path> workspace = std::nullopt);
  void observe_tool_exchange(std::string_view tool, const oxv::Json& args, const agent_records::message::AgentMessage& result);
  // Takes over the carried deck when the final reply claims a deck done; notes whether it claims an edit.
  void observe_final_reply(std::string_view reply);
  // Takes over the carried deck (when the record has none of its own); nothing without one.
  void adopt_carried();
  // The earlier refusal of one of a ppt_edit call's ops on the same deck version, as the text that turns
  // the call away; none when no op repeats a refusal.
  std::optional<std::string> repeated_refusal(const oxv::Json& args) const;
  // The earlier answer to an office_job ppt_edit call that changed nothing on the deck version and run
  // state as they are now, with "repeated_no_op": true and a "stop_hint"; none when it repeats no such edit.
  std::optional<oxv::Json> repeated_no_op(std::string_view tool, const oxv::Json& args) const;
  // The last edit of the run's deck that changed nothing on the deck version and run state as they are now.
  std::optional<oxv::Json> unchanged_on_current_deck() const;

  // The deck's run state when it is bound to the deck file as it is now (read twice around the
  // judgement: a file rewritten meanwhile gives none).
  std::optional<oxv::Json> current_run_state() const;
  bool run_state_accepted() const;
  bool readback_current() const;
  bool in_single_edit_turn() const;
  bool in_bounded_review_turn() const;
  bool single_edit_turn_complete() const;
  // The short text that keeps a run incomplete; none when the deck (or the absence of deck work) passes.
  std::optional<std::string> delivery_failure() const;
  // The deck's run state accepts the deck file as it is now, but the session's ledger names its bytes
  // under a seal that does not verify (an earlier process's, whose key was its own): an acceptance this
  // run cannot rely on, so the deck has to be reviewed again in this run.
  bool accepted_before_restart() const;
  // What the run must say when edits the user asked for were refused: each refused edit with its
  // reason, the edits that were not applied only because their batch was refused, and the edits that
  // stand; none when nothing of the run was refused or left unapplied. Such a run is not complete.
  std::optional<std::string> refused_edits_report() const;
  // What the run must say when its last edits changed nothing and its reply claims an edit made: those
  // edits and the file as it stays; none otherwise. Such a run is not complete.
  std::optional<std::string> unchanged_edits_report() const;
  // The report given when only the font check and the host dialog remain open.
  std::optional<std::string> external_conditions_notice() const;

  std::optional<std::string> breakpoint_prompt() const;
  std::optional<std::string> gate_prompt() const;
  std::optional<std::string> review_complete_report() const;
  std::optional<std::string> required_next_tool(bool past_first_step) const;
  std::optional<oxv::Json> residue_repair_contract() const;
  // The refusal of a call outside the turn's limits; none when it may run.
  std::optional<std::string> check_tool_call(std::string_view tool, const oxv::Json& args) const;

  // The two sidecars beside the deck.
  std::optional<std::filesystem::path> run_state_path() const;
  std::optional<std::filesystem::path> resolved_path() const;
  // A sidecar's JSON when its bytes are what the program last wrote there for the session (read once,
  // judged and parsed from the same bytes); none otherwise.
  std::optional<oxv::Json> program_sidecar(const std::optional<std::filesystem::path>& path) const;
  // How the run-state file beside the deck stands against the session's ledger; none without a deck or
  // without a run-state file.
  std::optional<office_store::SidecarTrust> run_state_trust() const;
  // The SHA-256 of the deck file now; none without a deck or when it cannot be read.
  std::optional<std::string> deck_file_sha256() const;
  // The path equals the deck once made canonical.
  bool is_deck(const std::optional<std::filesystem::path>& path) const;
};

// The sidecar of a deck: its extension replaced by `suffix` ("run_state.json", "resolved.json").
std::filesystem::path deck_sidecar(const std::filesystem::path& deck, std::string_view suffix);
// The target of an office_job call: params.target, target, or (inspect_ppt only) params.path; blank or
// "active" gives none, as does a path that cannot be made canonical. A relative one is taken from
// `workspace` when given.
std::optional<std::filesystem::path> office_job_target_path(
    const oxv::Json& args, const std::optional<std::filesystem::path>& workspace = std::nullopt);
bool tool_result_ok(std::string_view result);
// The saved .pptx (any letter case) an ok result names, canonical; none for anything else.
std::optional<std::filesystem::path> created_deck_path(std::string_view result);
bool inspect_ppt_succeeded(std::string_view result, const std::filesystem::path& deck);

}  // namespace agent

#include "agent/tools/inspect_deck/report.h"

#include <functional>

#include "common/fs.h"
#include "office_store/sidecar_ledger.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/page_repair/inspect_merge.h"
#include "pptx_gen/page_repair/plan.h"

namespace agent::tools::inspect_deck {

namespace {

using oxv::Json;

// A run state is a small JSON document; the cap is the one of the native paths that write and read it,
// so the review never reports from a run state the merge below would refuse to read.
constexpr uint64_t kReportRunStateMaxBytes = pptx_gen::native_edit::kMaxSidecarBytes;

Json report_not_run_qa() {
  Json qa = Json::object();
  qa["status"] = "not_run";
  qa["inspection_complete"] = false;
  return qa;
}

void report_add_missing_keys(Json& result) {
  if (!result.contains("report_path")) result["report_path"] = nullptr;
  if (!result.contains("resume_from")) result["resume_from"] = nullptr;
  if (!result.contains("reviewed_pages")) result["reviewed_pages"] = Json::array();
  if (!result.contains("unreviewed_pages")) result["unreviewed_pages"] = Json::array();
  if (!result.contains("review_coverage_known")) result["review_coverage_known"] = false;
  if (!result.contains("resume_available")) result["resume_available"] = false;
}

// Whether the deck lies in the workspace, where the tool may write beside it.
bool report_deck_in_workspace(const std::filesystem::path& deck, const std::filesystem::path& workspace) {
  if (workspace.empty()) return false;
  auto root = oxv::fs::canonical(workspace);
  if (!root) return false;
  auto canonical_deck = oxv::fs::canonical(deck);
  if (!canonical_deck) return false;
  return oxv::fs::is_within(*canonical_deck, *root);
}

void report_read_run_state(Json& result, const std::filesystem::path& pptx_path, const std::string& sha256) {
  auto text = oxv::fs::read_regular_file(run_state_path_for(pptx_path), kReportRunStateMaxBytes);
  if (!text) return;
  auto state = oxv::json::parse(*text);
  if (!state || !state->is_object()) return;
  auto revision = state->find("artifact_revision");
  if (revision == state->end() || !revision->is_string() || revision->get<std::string>() != sha256) return;
  result["qa_gate_status"] = state->contains("qa_status") ? (*state)["qa_status"] : Json("not_run");
  result["qa_accepted"] = state->contains("qa_accepted") ? (*state)["qa_accepted"] : Json(false);
  result["next_repair_step"] = state->contains("next_step") ? (*state)["next_step"] : Json("inspect_deck");
  if (state->contains("pages")) result["page_ir_hash"] = (*state)["pages"];
  if (auto plan = pptx_gen::page_repair::plan_page_repair(*state)) result["repair_plan"] = std::move(*plan);
  // The host check of exactly these bytes, as the program recorded it in the run state.
  const auto record = state->find("host_check");
  if (record != state->end() && record->is_object() && record->contains("pptx_sha256") &&
      (*record)["pptx_sha256"] == sha256) {
    const Json status = record->contains("status") ? (*record)["status"] : Json("not_run");
    Json host = Json::object();
    host["status"] = status;
    host["reason_code"] = "host_check_" + (status.is_string() ? status.get<std::string>() : std::string("not_run"));
    host["accepts_external_sidecar"] = false;
    for (const char* key : {"application", "pptx_sha256", "reason"})
      host[key] = record->contains(key) ? (*record)[key] : Json(nullptr);
    result["host_observation"] = std::move(host);
  }
}

}  // namespace

Json failure_result(std::string_view status, std::string_view reason_code, std::string_view detail) {
  Json out = Json::object();
  out["status"] = status;
  out["reason_code"] = reason_code;
  out["detail"] = detail;
  out["visual_qa"] = report_not_run_qa();
  return out;
}

Json inspection_failed_result(std::string_view reason_code, std::string_view detail) {
  return failure_result("inspection_failed", reason_code, detail);
}

std::filesystem::path run_state_path_for(const std::filesystem::path& pptx_path) {
  std::filesystem::path path = pptx_path;
  path.replace_extension("run_state.json");
  return path;
}

Json finalize_inspection_result(Json result, const DeckFingerprint& recorded, const std::filesystem::path& workspace,
                                const std::optional<std::string>& session_id) {
  if (result.is_object()) report_add_missing_keys(result);
  auto now = read_deck_fingerprint(recorded.path);
  const bool stale = !now || now->path != recorded.path || now->sha256 != recorded.sha256;
  if (stale) {
    if (!result.is_object()) result = Json::object();
    result["status"] = "inspection_stale";
    result["reason_code"] = "pptx_changed_during_inspection";
    result["detail"] = "审校期间 PPTX 已修改或无法读取，本次结果不能用于当前文件验收，请重新审校。";
    result["path"] = recorded.path;
    result["pptx_path"] = recorded.path;
    result["pptx_sha256"] = recorded.sha256;
    result["observed_pptx_sha256"] = now ? Json(now->sha256) : Json(nullptr);
    result["visual_qa"] = report_not_run_qa();
    if (!result.contains("summary") || !result["summary"].is_object()) result["summary"] = Json::object();
    result["summary"]["needs_reinspect"] = true;
    result["summary"]["inspection_complete"] = false;
    if (result.contains("visual_evidence") && result["visual_evidence"].is_object())
      result["visual_evidence"]["inspection_complete"] = false;
    result["inspection_complete"] = false;
    result["resume_available"] = false;
    result["evidence_verified"] = false;
    result["qa_accepted"] = false;
    result["qa_gate_status"] = "not_run";
    return result;
  }
  if (!result.is_object()) return result;

  result["path"] = recorded.path;
  result["pptx_path"] = recorded.path;
  result["pptx_sha256"] = recorded.sha256;
  if (result.contains("summary") && result["summary"].is_object()) {
    result["summary"]["pptx_path"] = recorded.path;
    result["summary"]["pptx_sha256"] = recorded.sha256;
  }
  if (result.contains("visual_qa") && result["visual_qa"].is_object()) result["visual_qa"]["pptx_sha256"] = recorded.sha256;

  // The run state beside a deck is only ever written inside the workspace; a deck read from the
  // reference folders keeps the defaults below.
  const std::filesystem::path pptx_path = recorded.path;
  std::string written;
  // In a session the review builds only on a run state whose bytes the program wrote there itself (its
  // sealed sidecar ledger); one rewritten by another hand, or sealed under a key no longer in use, is
  // replaced by a fresh check of the deck. Without a session no gate trusts the run state at all.
  std::function<bool(std::string_view)> vouched;
  if (session_id) {
    vouched = [&](std::string_view bytes) {
      return office_store::sidecar_trust(*session_id, run_state_path_for(pptx_path), bytes) ==
             office_store::SidecarTrust::recorded;
    };
  }
  const bool merged = report_deck_in_workspace(pptx_path, workspace) &&
                      pptx_gen::page_repair::persist_inspect_merge(pptx_path, result, &written, vouched);
  if (merged && session_id && !written.empty())
    (void)office_store::record_sidecar_write(*session_id, run_state_path_for(pptx_path), written);

  result["qa_accepted"] = false;
  result["qa_gate_status"] = "not_run";
  result["next_repair_step"] = "inspection_pending";
  Json host = Json::object();
  host["status"] = "not_run";
  host["reason_code"] = "native_host_observer_unavailable";
  host["accepts_external_sidecar"] = false;
  result["host_observation"] = std::move(host);
  if (merged) report_read_run_state(result, pptx_path, recorded.sha256);
  return result;
}

}  // namespace agent::tools::inspect_deck

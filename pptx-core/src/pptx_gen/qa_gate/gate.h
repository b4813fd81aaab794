// The QA gate: eleven fixed checks over a deck request, its saved package and the evidence of a render,
// each with a status and a one-line Chinese explanation, folded into one status that decides whether the
// deck may be called accepted. The office engine's deck creation calls it after saving and rendering a
// deck, page repair after a repair (with empty evidence); both derive the agent's next step and the QA
// part of the deck run state from the report. The gate reads only and never fails: every problem is a
// step outcome.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "deck_render/host_check.h"
#include "pptx_gen/qa_gate/probes.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::qa_gate {

std::string_view status_text(QaStatus status);
std::string_view status_default_message(QaStatus status);

struct QaStep {
  std::string id;
  QaStatus status = QaStatus::NotRun;
  std::string detail;
  std::vector<oxv::Json> issues;
};

enum class RepairDialog { NotObserved, Shown, NotShown };

// What the gate knows of a render; every field optional. The empty record is what page repair passes.
struct QaEvidence {
  std::optional<uint64_t> pdf_pages;
  std::optional<uint64_t> png_pages;
  std::optional<QaStatus> geometric_status;
  std::optional<std::string> geometric_message;
  std::optional<std::string> not_run_reason;
  std::optional<std::string> render_error;
  std::optional<std::vector<std::string>> missing_fonts;
  // Numbers (from 1) of the PNG pages that hold nothing but their background.
  std::vector<uint64_t> inkless_pages;
  std::optional<QaStatus> visual_status;
  RepairDialog repair_dialog = RepairDialog::NotObserved;
  // The host check of the deck's bytes. When present it decides step 11 instead of repair_dialog: its
  // verdict counts only for a deck with the same SHA-256; a check that did not run gives its reason.
  std::optional<deck_render::HostObservation> host_check;
  // Where the render ran: why it and the host check were not shielded from the run's commands
  // (deck_render::review_not_shielded_reason); none when they were, or nothing ran.
  std::optional<std::string> review_not_shielded;
  // The locale the render ran in (deck_render::render_locale); none when nothing was rendered.
  std::optional<deck_render::RenderLocale> render_locale;
  // Which converter setting the render passed over, and the converter it used instead
  // (deck_render::converter_setting_note); none when no setting was passed over, or nothing was tried.
  std::optional<std::string> converter_setting_note;
};

struct QaGateReport {
  std::string policy;
  std::vector<QaStep> steps;
  QaStatus status = QaStatus::NotRun;

  bool accepted() const { return status == QaStatus::Passed; }
  // "oxvantis.qa_gate.v1"
  oxv::Json to_value() const;
};

// "/template/mode" or else "/template_clone/mode" is exactly "clone".
bool is_clone_mode(const oxv::Json& request);

// The render folder a gate publishes into, opened by the caller when the render has something to
// publish (so a render that cannot run leaves no folder behind); the error is the caller's refusal text
// (a link or a swapped folder met on the way, or why the folder could not be made).
using OpenRenderFolder = std::function<std::expected<oxv::fs::BeneathDir, std::string>()>;

// Renders a private copy of the deck at 72 DPI without montage and publishes the render into the folder
// `open_folder` gives (deck_render::copy_rendered_deck); a render that cannot run or fails becomes the
// not-run reason or the render error, and so does a folder that cannot be opened or a publish that is
// refused: the evidence never counts pages that are not in the folder. Where the render ran, the host
// check of the same copy follows, and whether both were shielded is noted. With `expected_sha256`, a deck whose bytes are no longer
// those is not rendered: the render error says so.
QaEvidence evidence_from_local_render(const std::filesystem::path& pptx, const OpenRenderFolder& open_folder,
                                      std::string_view expected_sha256 = {});
// The same into `output_dir`, a folder the caller names and trusts (made with its parents, opened as
// itself).
QaEvidence evidence_from_local_render(const std::filesystem::path& pptx, const std::filesystem::path& output_dir,
                                      std::string_view expected_sha256 = {});

// `deck_sha256` is the SHA-256 of the deck file the document was read from, when the caller knows it.
// A clone deck is judged by what the clone road may make of its template: the template's canvas or the
// engine's canvas it was scaled onto, and, under an enforced template contract, repeats of the content
// pages the contract does not protect.
QaGateReport evaluate(std::string_view policy, const oxv::Json& request, const PptxDocument& document,
                      const QaEvidence& evidence, std::string_view deck_sha256 = {});

// Step 11's texts.
inline constexpr std::string_view kHostNotObservedText = "尚未在 WPS 或 PowerPoint 中确认修复对话框";
inline constexpr std::string_view kHostNotShownText = "宿主打开时没有修复对话框";
inline constexpr std::string_view kHostShownText = "宿主打开时出现修复对话框";

// Step 11's detail when the host showed a dialog: the fixed text, then what was seen.
std::string host_shown_detail(std::string_view reason);

// The record of a host check kept in the run state and the gate's result: {"status": "passed" |
// "failed" | "not_run", "application", "pptx_sha256" (null when no bytes were read), "reason"}, and
// "locale" (RenderLocale::to_json) when the office application was started.
oxv::Json host_check_value(const deck_render::HostObservation& observation);

// The most severe status (failed > needs fix > not run > passed); none at all is not run.
QaStatus aggregate(const std::vector<QaStep>& steps);

// "done", "inspect_deck" or the id of the first open structural step.
std::string_view next_agent_step(const QaGateReport& report);

// The QA fields of "oxvantis.ppt_run_state.v1" for the deck at pptx_path.
oxv::Json run_state_with_pages(const QaGateReport& report, const std::filesystem::path& pptx_path,
                               const std::filesystem::path& resolved_path, const oxv::Json& pages);

// The key of a deck's acceptance record (its run state) that says why the review behind its verdicts was
// not shielded from the run's commands.
inline constexpr std::string_view kReviewNotShieldedKey = "review_not_shielded";

// Sets that key to `reason` as the record's last key, or removes it when there is none (the review was
// shielded). A record that is no object is left as it is.
void note_review_shielding(oxv::Json& record, const std::optional<std::string>& reason);

// The key of a deck's acceptance record that says in which locale the render behind its verdicts ran
// (deck_render::RenderLocale::to_json: asked for, used, why it fell back).
inline constexpr std::string_view kRenderLocaleKey = "render_locale";

// Sets that key to `locale` when it is an object, removes it otherwise (the review behind the verdicts
// did not say). It goes before "review_not_shielded", which stays the last key. A record that is no
// object is left as it is.
void note_render_locale(oxv::Json& record, const oxv::Json* locale);

}  // namespace pptx_gen::qa_gate

// The "ppt_create" action: generates the deck with the deck engine, stamps its semantic identity and
// typography, saves it, runs the QA gate when the parameters ask for one ("required", "best_effort"),
// writes the run state and the resolved sidecar beside the deck, and answers with a result that says what
// was produced and whether the deck may be called accepted. The QA gate and the sidecars shape the
// result but never fail the job.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "office_engine/deck_folder.h"

namespace agent_records {
class CancelToken;
}
namespace agent_records::host_plugins {
struct PresentationEngine;
}

namespace office_engine {

using PresentationEngineHandle = std::shared_ptr<agent_records::host_plugins::PresentationEngine>;

// Told, on the job's thread, as each long stage of a deck job begins: "deck_build" (the visuals resolved
// and the deck generated and saved), "deck_render" (the QA gate's render and the host's load of the
// saved bytes), "quality_gate" (the gate's checks and the run state). Empty: nobody is told.
using JobStageNotice = std::function<void(std::string_view stage)>;

// "ignore_open_lock" when boolean, else "/canvas_context/ignore_open_lock" when boolean, else false.
bool ignore_open_lock(const oxv::Json& params);

// "save_path" when present, else "output_path", as a "~/"-expanded non-empty text; otherwise
// <home>/Documents/<stem>_<YYYYMMDD_HHMMSS>.pptx for the UTC time `now_secs`.
std::filesystem::path ppt_output_path(const oxv::Json& params, uint64_t now_secs);

// Adds design_planner, design_system, typography / typography_usage, layout_variants, chart_count,
// table_count, image_generation, generated_visuals and image_failures as their sources exist. Nothing
// happens when `result` is not an object.
void summarize_deck_result(oxv::Json& result, const oxv::Json& resolved, const oxv::Json* typography);

// With a session, the sidecars written beside the deck are noted in the session's sidecar ledger.
// `deck_root`: the root the output path was resolved in; the deck's folder is reached below it without
// following a link, and the deck and its sidecars are written only through that folder. The engine
// builds the deck in the program's private area; the workspace only ever sees the finished file.
oxv::Result<oxv::Json> run_ppt_create(oxv::Json params, const agent_records::CancelToken* cancel,
                                      const PresentationEngineHandle& engine,
                                      const std::optional<std::string>& session_id = std::nullopt,
                                      const JobStageNotice& stage_notice = {},
                                      const std::optional<DeckRoot>& deck_root = std::nullopt);

}  // namespace office_engine

// Where every office job enters the engine. The office_job command comes through the session entry,
// which trusts templates in the session's workspace and reference roots; the agent's office tool calls
// the dispatcher directly with its trusted template handle and its run's cancel token. The dispatcher
// checks the action and target, settles template trust, checks for cancellation between stages and hands
// the job to its runner; every runner answers one JSON object on the caller's thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "office_engine/ppt_create.h"
#include "office_engine/template_trust.h"

namespace office_engine {

// Exactly "ppt_create".
bool needs_presentation_engine(std::string_view action);

// The account context a job runs with: the gateway token of the signed-in account, or why there is none.
struct OfficeAuth {
  std::string token;                  // empty when nobody is signed in or the refresh failed
  std::optional<std::string> reason;  // the refresh error when a signed-in account has no token
  std::optional<oxv::Json> context;   // passed through to the image resolver
};

// `session_id`: the session whose sidecar ledger notes the deck sidecars the job writes. `stage_notice`
// hears the long stages of a "ppt_create". `deck_root`: the root the deck path was resolved in (the
// workspace, the desktop folder); the deck's folder is reached below it without following a link.
oxv::Result<oxv::Json> execute_office_job(std::string_view action, oxv::Json params, const OfficeAuth& auth,
                                          const TemplateTrust& trust, const agent_records::CancelToken* cancel,
                                          const PresentationEngineHandle& engine,
                                          const std::optional<std::string>& session_id = std::nullopt,
                                          const JobStageNotice& stage_notice = {},
                                          const std::optional<DeckRoot>& deck_root = std::nullopt);

// The command's entry: template roots from the session (workspace and reference roots) for a
// "ppt_create" that names a template, no cancel source.
oxv::Result<oxv::Json> office_job_with_session_auth_context_and_engine(
    std::string_view action, oxv::Json params, std::optional<uint64_t> timeout_ms, const OfficeAuth& auth,
    const std::optional<std::string>& session_id, const PresentationEngineHandle& engine);

}  // namespace office_engine
